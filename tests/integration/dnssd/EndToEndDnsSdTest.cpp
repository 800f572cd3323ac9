// The whole road from discovery on: avahi announces hubsim with its simulated
// devices (TLS), the window-less manager finds it by DNS-SD alone, the command tool
// plugs the loopback device into velm3hc, whose USB stack enumerates it and echoes
// bytes through it. Runs inside scripts/with-avahi like the other DNS-SD tests.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "driver/usbstack/ControlText.h"
#include "tests/support/AvahiPublisher.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/DriverHostProcess.h"
#include "tests/support/FileText.h"
#include "tests/support/HubSimProcess.h"
#include "tests/support/ServiceInstance.h"
#include "tests/support/TestCertificates.h"
#include "tests/support/TestEnv.h"

using namespace std::chrono_literals;

TEST(EndToEndDnsSd, AnAnnouncedHubsDeviceIsEnumeratedAndEchoesItsBytes) {
    // Removes any file left at the path named by VELM_PIPE_PATH, so the run starts without a
    // leftover one.
    std::filesystem::remove(std::getenv("VELM_PIPE_PATH"));
    const auto cert = TestCertificates::selfSigned("announced-usb-hub", "announced-usb-hub");
    HubSimProcess hub(HubSimProcess::simulatedDevicesOverTls(cert.cert, cert.key));
    ASSERT_TRUE(hub.start()) << hub.logText();
    // The announcement carries the simulator's own port, so DNS-SD is the only way the manager can
    // learn where the hub listens.
    auto announcement = AvahiPublisher::hub("USB hub", hub.port(), "HUBSIMUSB01");
    ASSERT_TRUE(announcement.start());

    testenv::DriverHostProcess host("velm3hc");
    ASSERT_TRUE(host.start()) << host.errText();

    const std::string folder = testenv::path("e2e-dnssd");
    std::filesystem::create_directories(folder);
    const std::string ini = folder + "/velm.ini", log = folder + "/velm.log";
    // Settings of the manager's own: a 4-second lookup pass and a fixed client id.
    std::ofstream(ini) << "[General]\nBonjourLookupTimeout=4\n[Settings]\nClientId=e2e-dnssd\n";
    testenv::ChildProcess manager({testenv::buildDir() + "/velmmanager", "-n", "-c", ini, "-l", log},
                                  testenv::ChildOptions().environment(testenv::headless()));
    auto tool = [](const std::string& request) { return testenv::commandTool({"-t", request}).out; };
    // Polls the command tool until its list shows the simulated device, which needs discovery, the
    // TLS link and login to have worked.
    ASSERT_TRUE(testenv::waitFor([&] { return tool("LIST").find("(hubsim-usb.10101)") != std::string::npos; }))
        << tool("LIST") << readFile(log);
    EXPECT_NE(readFile(log).find(" (secure)"), std::string::npos) << readFile(log);

    ASSERT_EQ(tool("CONNECT DEVICE,hubsim-usb.10101"), "OK\n") << readFile(log);
    testenv::UsbControlClient control(host.controlPath());
    unsigned device = 0;
    // Keeps asking the driver host for its devices until one is configured at high speed; an id of
    // 0 means none yet.
    ASSERT_TRUE(testenv::waitFor(
        [&] {
            const auto devices = control.list();
            if (devices)
                for (const auto& d : *devices)
                    if (d.state == "configured" && d.speed == usbstack::Speed::High) device = d.id;
            return device != 0;
        }))
        << host.errText() << readFile(log);

    usbstack::SubmitRequest out;
    out.device = device;
    // Endpoint 0x01 is the loopback's OUT side and 0x81 its IN side; bit 7 marks the direction in
    // USB.
    out.endpoint = 0x01;
    // The byte pattern wraps at 256, for example i = 20 gives 260, kept as 4.
    for (int i = 0; i < 3000; ++i) out.data.push_back(uint8_t(i * 13));
    usbstack::SubmitRequest in;
    in.device = device;
    in.endpoint = 0x81;
    // The read asks for more than is sent, so only the short packet can end it.
    in.length = 4096;
    std::string why;
    // Both transfers are queued before either is waited on, so the read is pending while the write
    // goes through; why keeps the failure text.
    const auto outUrb = control.submit(out, &why);
    const auto inUrb = control.submit(in, &why);
    ASSERT_TRUE(outUrb && inUrb) << why;
    const auto sent = control.wait(*outUrb, testenv::kPatience, &why);
    const auto back = control.wait(*inUrb, testenv::kPatience, &why);
    ASSERT_TRUE(sent && back) << why << host.errText();
    EXPECT_EQ(sent->status, 0u);
    EXPECT_EQ(back->status, 0u);
    // 3000 bytes end in a short packet, which ends the read.
    EXPECT_EQ(back->data, out.data);

    // Stops the manager through the tool, then expects a clean exit from it and from the driver
    // host.
    EXPECT_EQ(tool("STOP_SVC"), "OK\n");
    EXPECT_EQ(manager.waitExit(testenv::kPatience), std::optional<int>(0)) << readFile(log);
    EXPECT_EQ(host.stop(), 0) << host.errText();
}
