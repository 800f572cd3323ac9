// The manager beside the real driver host: a window-less instance uses a device of
// a stand-in hub (over TLS) through the command tool, and its relay logs in to
// velm3hc, which runs the driver; the stop logs out and the host ends cleanly.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "tests/support/ChildProcess.h"
#include "tests/support/DriverHostProcess.h"
#include "tests/support/FileText.h"
#include "tests/support/HubSimProcess.h"
#include "tests/support/ServiceInstance.h"
#include "tests/support/TestCertificates.h"
#include "tests/support/TestEnv.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

testenv::RunResult tool(const std::string& request) { return testenv::commandTool({"-t", request}); }

}  // namespace

TEST(ManagerWithDriverHost, UsesADeviceLogsInToTheDriverAndStopsCleanly) {
    const auto cert = TestCertificates::selfSigned("with-host", "with-host-hub");
    HubSimProcess hub("[hub]\nserial = HOSTHUB001\nname = HostHub\n[listen]\naddress = 127.0.0.1\nport = 0\ntls = 1\n"
                      "cert = " + cert.cert + "\nkey = " + cert.key +
                      "\n[groups]\ngroup = number=1 flags=1 portmask=1\n[devices]\n"
                      "device = address=1201 vendor_id=0x1234 product_id=0x5678 product=Disk group=1 serial=SN1\n");
    ASSERT_TRUE(hub.start()) << hub.logText();

    // The driver host publishes its interface where the manager looks ($VELM_DEVICE_DIR).
    const std::string hostLog = testenv::path("velm3hc.log");
    testenv::ChildProcess host({testenv::buildDir() + "/velm3hc"},
                               testenv::ChildOptions().environment(testenv::headless()).output(hostLog, hostLog));
    ASSERT_TRUE(testenv::waitFor([&] { return readFile(hostLog).find("listening path=") != std::string::npos; }))
        << readFile(hostLog);

    const std::string folder = testenv::path("with-host");
    fs::create_directories(folder);
    const std::string ini = folder + "/velm.ini";
    writeFile(ini, "[General]\nAutoFind=0\n[Settings]\nClientId=host-pc\nManualHubs=" + hub.manualHubList() + "\n");
    fs::permissions(ini, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
    // A client certificate in place: generating a key takes seconds under the sanitizers.
    writeFile(folder + "/velm_client_cert.pem", readFile(cert.combined));
    fs::permissions(folder + "/velm_client_cert.pem", fs::perms::owner_read | fs::perms::owner_write,
                    fs::perm_options::replace);
    testenv::ServiceInstance manager("with-host");
    ASSERT_EQ(manager.settingsPath(), ini);
    ASSERT_TRUE(manager.ready()) << manager.log();
    ASSERT_TRUE(testenv::waitFor([&] { return tool("LIST").out.find("Disk (HostHub.1201)") != std::string::npos; }))
        << tool("LIST").out << manager.log() << hub.logText();

    // The first use creates the relay: it logs in to the driver, then the hub binds.
    const auto use = tool("CONNECT DEVICE,HostHub.1201");
    EXPECT_EQ(use.out, "OK\n") << manager.log();
    EXPECT_NE(tool("LIST").out.find("Disk (HostHub.1201) (In-use by you)"), std::string::npos);
    EXPECT_TRUE(testenv::waitFor([&] { return manager.log().find("Connected to the Velmora Manager Driver (Version 3)") !=
                                              std::string::npos; }))
        << manager.log();
    EXPECT_NE(readFile(hostLog).find("ProcessHubLogin"), std::string::npos) << readFile(hostLog);

    EXPECT_EQ(tool("DISCONNECT DEVICE,HostHub.1201").out, "OK\n") << manager.log();

    // The instance's stop logs out of the driver and closes its handle.
    EXPECT_EQ(tool("STOP_SVC").out, "OK\n");
    EXPECT_EQ(manager.process().waitExit(testenv::kPatience), std::optional<int>(0)) << manager.log();
    EXPECT_TRUE(testenv::waitFor([&] { return readFile(hostLog).find("connection closed") != std::string::npos; }))
        << readFile(hostLog);
    EXPECT_NE(readFile(hostLog).find("ProcessHubLogout"), std::string::npos) << readFile(hostLog);

    // The host ends cleanly on SIGTERM.
    EXPECT_EQ(host.stop(), 0) << readFile(hostLog);
}

// The driver's session ends under a running instance (its host goes away): a use
// that cannot reach a driver fails with the driver's "not available" text and
// leaves the hub's device free; once a driver is there again, the next use opens
// it anew and the device enumerates on it.
TEST(ManagerWithDriverHost, AnEndedDriverSessionIsOpenedAgainByTheNextUse) {
    const auto cert = TestCertificates::selfSigned("host-again", "hubsim-usb");
    HubSimProcess hub(HubSimProcess::simulatedDevicesOverTls(cert.cert, cert.key));
    ASSERT_TRUE(hub.start()) << hub.logText();
    auto host = std::make_unique<testenv::DriverHostProcess>();
    ASSERT_TRUE(host->start()) << host->errText();

    const std::string folder = testenv::path("host-again");
    fs::create_directories(folder);
    writeFile(folder + "/velm.ini",
              "[General]\nAutoFind=0\n[Settings]\nClientId=again-pc\nManualHubs=" + hub.manualHubList() + "\n");
    // A client certificate in place: generating a key takes seconds under the sanitizers.
    writeFile(folder + "/velm_client_cert.pem", readFile(cert.combined));
    for (const char* file : {"/velm.ini", "/velm_client_cert.pem"})
        fs::permissions(folder + file, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
    testenv::ServiceInstance manager("host-again");
    ASSERT_TRUE(manager.ready()) << manager.log();
    const std::string device = "Loopback (hubsim-usb.10101)";
    ASSERT_TRUE(testenv::waitFor([&] { return tool("LIST").out.find(device) != std::string::npos; }, 30s))
        << tool("LIST").out << manager.log() << hub.logText();

    const auto configuredOn = [&](testenv::DriverHostProcess& on) {
        testenv::UsbControlClient control(on.controlPath());
        return testenv::waitFor(
            [&] {
                const auto devices = control.list();
                return devices && devices->size() == 1 && devices->front().state == "configured";
            },
            30s);
    };
    const std::string login = "Connected to the Velmora Manager Driver (Version 3)";
    const auto count = [](const std::string& text, const std::string& part) {
        size_t n = 0;
        for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
        return n;
    };

    ASSERT_EQ(tool("CONNECT DEVICE,hubsim-usb.10101").out, "OK\n") << manager.log();
    ASSERT_TRUE(configuredOn(*host)) << host->errText() << manager.log();

    // The host goes away with the device plugged in; the user lets the device go.
    EXPECT_EQ(host->stop(), 0) << host->errText();
    host.reset();
    // The relay's read thread meets the gone driver: on the read it waits for,
    // or on the next one it issues, whichever comes first.
    ASSERT_TRUE(testenv::waitFor([&] {
        const std::string text = manager.log();
        return text.find("rx GetOverlappedResult failed") != std::string::npos ||
               text.find("Failed to send rxtxbuffer to driver") != std::string::npos;
    })) << manager.log();
    ASSERT_EQ(tool("DISCONNECT DEVICE,hubsim-usb.10101").out, "OK\n") << manager.log();

    // No driver to reach: the use fails, says why, and the hub is not asked.
    const auto failed = tool("CONNECT DEVICE,hubsim-usb.10101");
    EXPECT_EQ(failed.out, "FAILED\n") << manager.log();
    EXPECT_EQ(failed.exitCode, 1);
    EXPECT_NE(manager.log().find("The Velmora Manager driver is not available."), std::string::npos) << manager.log();
    EXPECT_EQ(tool("LIST").out.find(device + " (In-use by you)"), std::string::npos) << tool("LIST").out;

    // A driver again: the next use opens it and the device works on it.
    host = std::make_unique<testenv::DriverHostProcess>();
    ASSERT_TRUE(host->start()) << host->errText();
    EXPECT_EQ(tool("CONNECT DEVICE,hubsim-usb.10101").out, "OK\n") << manager.log();
    EXPECT_TRUE(configuredOn(*host)) << host->errText() << manager.log();
    EXPECT_EQ(count(manager.log(), login), 2u) << manager.log();

    EXPECT_EQ(tool("STOP_SVC").out, "OK\n");
    EXPECT_EQ(manager.process().waitExit(30s), std::optional<int>(0)) << manager.log();
    EXPECT_EQ(host->stop(), 0) << host->errText();
}
