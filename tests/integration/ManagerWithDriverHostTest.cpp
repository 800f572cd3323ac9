// The manager beside the real driver host: a window-less instance uses a device of
// a stand-in hub (over TLS) through the command tool, and its relay logs in to
// velm3hc, which runs the driver; the stop logs out and the host ends cleanly.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "manager/service/WindowsIPCClient.h"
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

size_t count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// The messages the manager wrote to the driver host, oldest first.
std::vector<std::string> writtenToDriver(testenv::DriverHostProcess& host) {
    std::vector<std::string> out;
    const std::string answer = host.command("controls");
    for (size_t at = answer.find(" ; "); at != std::string::npos;) {
        const size_t next = answer.find(" ; ", at + 3);
        out.push_back(answer.substr(at + 3, next == std::string::npos ? std::string::npos : next - at - 3));
        at = next;
    }
    return out;
}

// The hub addresses of the bind records written after the driver's last login.
std::vector<std::string> pluggedSinceLastLogin(testenv::DriverHostProcess& host) {
    std::vector<std::string> out;
    for (const std::string& m : writtenToDriver(host)) {
        if (m.rfind("msg type=4 ", 0) == 0) out.clear();
        const size_t at = m.find(" hubaddress=");
        if (m.rfind("msg type=42 ", 0) == 0 && at != std::string::npos)
            out.push_back(m.substr(at + 12, m.find(' ', at + 12) - at - 12));
    }
    return out;
}

// The hub's log holds an unbind request (type 38) for the device.
bool hubReleased(HubSimProcess& hub, const std::string& address) {
    for (const std::string& line : hub.logLinesStartingWith("rx "))
        if (HubSimProcess::field(line, "type") == "38" && HubSimProcess::field(line, "address") == address) return true;
    return false;
}

// The manager's LIST names the device and not as in use by anyone.
bool listedFree(const std::string& list, const std::string& device) {
    return list.find(device) != std::string::npos && list.find(device + " (In-use") == std::string::npos;
}

// A window-less instance with its own fresh folder, whose known hubs are
// `manualHubs` ("/Settings/ManualHubs"), serving the pipe `pipe`.
std::unique_ptr<testenv::ServiceInstance> managerFor(const std::string& name, const std::string& manualHubs,
                                                     const TestCertificates::Pair& cert,
                                                     const std::string& pipe = std::getenv("VELM_PIPE_PATH")) {
    const std::string folder = testenv::path(name);
    fs::remove_all(folder);
    fs::create_directories(folder);
    writeFile(folder + "/velm.ini",
              "[General]\nAutoFind=0\n[Settings]\nClientId=" + name + "-pc\nManualHubs=" + manualHubs + "\n");
    // A client certificate in place: generating a key takes seconds under the sanitizers.
    writeFile(folder + "/velm_client_cert.pem", readFile(cert.combined));
    for (const char* file : {"/velm.ini", "/velm_client_cert.pem"})
        fs::permissions(folder + file, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
    return std::make_unique<testenv::ServiceInstance>(name, pipe);
}
std::unique_ptr<testenv::ServiceInstance> managerFor(const std::string& name, HubSimProcess& hub,
                                                     const TestCertificates::Pair& cert,
                                                     const std::string& pipe = std::getenv("VELM_PIPE_PATH")) {
    return managerFor(name, hub.manualHubList(), cert, pipe);
}

// Two window-less managers on one velm3hc, each with its own settings, pipe and
// folder, both on the stand-in hub with the simulated devices.
struct TwoManagers {
    // Starts them all and returns once both managers list the hub's devices.
    void start(const std::string& name) {
        cert = TestCertificates::selfSigned(name, "hubsim-usb");
        hub = std::make_unique<HubSimProcess>(HubSimProcess::simulatedDevicesOverTls(cert.cert, cert.key));
        ASSERT_TRUE(hub->start()) << hub->logText();
        ASSERT_TRUE(host.start()) << host.errText();
        first = managerFor(name + "-1", *hub, cert);
        ASSERT_TRUE(first->ready()) << first->log();
        second = managerFor(name + "-2", *hub, cert, secondPipe);
        ASSERT_TRUE(second->ready()) << second->log();
        for (const auto& list : {std::function<std::string()>([&] { return tool("LIST").out; }),
                                 std::function<std::string()>([&] { return tool2("LIST").out; })})
            ASSERT_TRUE(testenv::waitFor([&] { return list().find("(hubsim-usb.10103)") != std::string::npos; }, 30s))
                << list() << first->log() << second->log();
    }
    // The command tool against manager 2's pipe.
    testenv::RunResult tool2(const std::string& request) const {
        return testenv::commandTool({"-t", request}, {{"VELM_PIPE_PATH", secondPipe}});
    }

    TestCertificates::Pair cert;
    std::unique_ptr<HubSimProcess> hub;
    testenv::DriverHostProcess host;
    const std::string secondPipe = testenv::path("runtime/velm-pipe-2");
    std::unique_ptr<testenv::ServiceInstance> first, second;
};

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
    // The driver ends the login once the read that carried its reply has
    // completed: its line may come after the manager has read the reply and gone.
    EXPECT_TRUE(testenv::waitFor([&] { return readFile(hostLog).find("ProcessHubLogout") != std::string::npos; }))
        << readFile(hostLog);

    // The host ends cleanly on SIGTERM.
    EXPECT_EQ(host.stop(), 0) << readFile(hostLog);
}

// The driver's session ends under a running instance (its host goes away) while a
// device is in use: no driver can be opened again, so the hub lets the device go
// and the list shows it free; a use that cannot reach a driver fails with the
// driver's "not available" text; once a driver is there again, the next use opens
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

    ASSERT_EQ(tool("CONNECT DEVICE,hubsim-usb.10101").out, "OK\n") << manager.log();
    ASSERT_TRUE(configuredOn(*host)) << host->errText() << manager.log();

    // The host goes away with the device plugged in: nothing can carry the device
    // any more, so the hub is asked to let it go, and the list says so.
    EXPECT_EQ(host->stop(), 0) << host->errText();
    host.reset();
    EXPECT_TRUE(testenv::waitFor([&] { return hubReleased(hub, "10101"); }, 30s)) << manager.log() << hub.logText();
    EXPECT_TRUE(testenv::waitFor([&] { return listedFree(tool("LIST").out, device); }, 30s))
        << tool("LIST").out << manager.log();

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

// The system cancels the manager's parked read under it (the driver is still
// there): the session ends, the manager opens the driver again at once, and the
// devices it had in use are plugged into the new session while the hub keeps them
// bound to it, the one whose bind answer arrived as the session was ending too.
TEST(ManagerWithDriverHost, DevicesOfAnEndedDriverSessionArePluggedIntoTheNextOne) {
    const auto cert = TestCertificates::selfSigned("host-replug", "hubsim-usb");
    HubSimProcess hub(HubSimProcess::simulatedDevicesOverTls(cert.cert, cert.key));
    ASSERT_TRUE(hub.start()) << hub.logText();
    testenv::DriverHostProcess host;
    ASSERT_TRUE(host.start()) << host.errText();
    const auto manager = managerFor("host-replug", hub, cert);
    ASSERT_TRUE(manager->ready()) << manager->log();
    const std::vector<std::string> devices = {"Loopback (hubsim-usb.10101)", "SlowLoop (hubsim-usb.10102)"};
    ASSERT_TRUE(testenv::waitFor(
        [&] {
            const std::string list = tool("LIST").out;
            return list.find(devices[0]) != std::string::npos && list.find(devices[1]) != std::string::npos;
        },
        30s))
        << tool("LIST").out << manager->log() << hub.logText();

    testenv::UsbControlClient control(host.controlPath());
    const auto configured = [&](size_t n) {
        return testenv::waitFor(
            [&] {
                const auto listed = control.list();
                if (!listed || listed->size() != n) return false;
                for (const auto& d : *listed)
                    if (d.state != "configured") return false;
                return true;
            },
            30s);
    };
    ASSERT_EQ(tool("CONNECT DEVICE,hubsim-usb.10101").out, "OK\n") << manager->log();
    ASSERT_TRUE(configured(1)) << host.errText() << manager->log();

    EXPECT_EQ(host.command("cancel-controls code=0x2A0006"), "ok cancelled=1");
    // The read thread waits on the aborted read a few seconds before it gives up:
    // this bind answer comes while the session is ending.
    EXPECT_EQ(tool("CONNECT DEVICE,hubsim-usb.10102").out, "OK\n") << manager->log();

    const std::string login = "Connected to the Velmora Manager Driver (Version 3)";
    EXPECT_TRUE(testenv::waitFor(
        [&] {
            auto plugged = pluggedSinceLastLogin(host);
            std::sort(plugged.begin(), plugged.end());
            return count(manager->log(), login) == 2 && plugged == std::vector<std::string>{"10101", "10102"};
        },
        30s))
        << manager->log() << host.command("controls");
    EXPECT_TRUE(configured(2)) << host.errText() << manager->log();
    const std::string list = tool("LIST").out;
    for (const std::string& d : devices) EXPECT_NE(list.find(d + " (In-use by you)"), std::string::npos) << list;
    EXPECT_FALSE(hubReleased(hub, "10101")) << hub.logText();
    EXPECT_FALSE(hubReleased(hub, "10102")) << hub.logText();

    for (const char* address : {"10101", "10102"})
        EXPECT_EQ(tool(std::string("DISCONNECT DEVICE,hubsim-usb.") + address).out, "OK\n") << manager->log();
    EXPECT_TRUE(configured(0)) << host.errText() << manager->log();
    EXPECT_EQ(tool("STOP_SVC").out, "OK\n");
    EXPECT_EQ(manager->process().waitExit(30s), std::optional<int>(0)) << manager->log();
    EXPECT_EQ(host.stop(), 0) << host.errText();
}

// The hub's answer to a use comes late (a hub across a slow network), and the
// driver goes for good while it is on its way: whether the ended session carried a
// device (which is let go when the driver cannot be opened again, leaving no relay
// for the answer) or nothing (the relay of the ended session takes the answer),
// nothing can carry the device the hub then binds. The hub is asked to let it go,
// the list shows it free, and the use answers "FAILED" as one without a driver does.
TEST(ManagerWithDriverHost, ABindAnswerThatComesAfterTheDriverWentReleasesItsDevice) {
    struct Case {
        const char* name;
        bool firstInUse;  // a device in use when the driver goes
    } cases[] = {{"after a failed reopen", true}, {"to the ended session", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto cert = TestCertificates::selfSigned("host-late", "hubsim-usb");
        HubSimProcess hub(HubSimProcess::simulatedDevicesOverTls(cert.cert, cert.key));
        ASSERT_TRUE(hub.start()) << hub.logText();
        auto host = std::make_unique<testenv::DriverHostProcess>();
        ASSERT_TRUE(host->start()) << host->errText();
        const auto manager = managerFor(std::string("host-late-") + (c.firstInUse ? "1" : "0"), hub, cert);
        ASSERT_TRUE(manager->ready()) << manager->log();
        const std::string late = "SlowLoop (hubsim-usb.10102)";
        ASSERT_TRUE(testenv::waitFor([&] { return tool("LIST").out.find(late) != std::string::npos; }, 30s))
            << tool("LIST").out << manager->log() << hub.logText();

        if (c.firstInUse) {
            ASSERT_EQ(tool("CONNECT DEVICE,hubsim-usb.10101").out, "OK\n") << manager->log();
            testenv::UsbControlClient control(host->controlPath());
            ASSERT_TRUE(testenv::waitFor(
                [&] {
                    const auto devices = control.list();
                    return devices && devices->size() == 1 && devices->front().state == "configured";
                },
                30s))
                << host->errText() << manager->log();
        }

        ASSERT_EQ(hub.command("misbehave hold_binds"), "ok");
        auto use = std::async(std::launch::async, [] { return tool("CONNECT DEVICE,hubsim-usb.10102"); });
        const auto requested = [&] {
            for (const std::string& line : hub.logLinesStartingWith("rx "))
                if (HubSimProcess::field(line, "type") == "28" && HubSimProcess::field(line, "address") == "10102")
                    return true;
            return false;
        };
        ASSERT_TRUE(testenv::waitFor(requested, 30s)) << manager->log() << hub.logText();

        EXPECT_EQ(host->stop(), 0) << host->errText();
        host.reset();
        if (c.firstInUse) {
            // The session is opened again and cannot be: its device goes, and the
            // slot is left without a relay.
            EXPECT_TRUE(testenv::waitFor([&] { return hubReleased(hub, "10101"); }, 30s))
                << manager->log() << hub.logText();
        } else {
            // The relay has seen its session end.
            EXPECT_TRUE(testenv::waitFor(
                [&] { return manager->log().find("rx GetOverlappedResult failed") != std::string::npos; }, 30s))
                << manager->log();
        }
        EXPECT_EQ(count(manager->log(), "Device 10102 BOUND"), 0u) << manager->log();
        ASSERT_EQ(hub.command("misbehave release_binds"), "ok");

        EXPECT_TRUE(testenv::waitFor([&] { return hubReleased(hub, "10102"); }, 30s))
            << manager->log() << hub.logText();
        EXPECT_TRUE(testenv::waitFor([&] { return listedFree(tool("LIST").out, late); }, 30s))
            << tool("LIST").out << manager->log();
        const auto answer = use.get();
        EXPECT_EQ(answer.out, "FAILED\n") << manager->log();
        EXPECT_EQ(answer.exitCode, 1);

        EXPECT_EQ(tool("STOP_SVC").out, "OK\n");
        EXPECT_EQ(manager->process().waitExit(30s), std::optional<int>(0)) << manager->log();
    }
}

// Two managers on one velm3hc. Manager 1 uses device A; manager 2 uses
// device B, and its login takes the driver's session (velm3hc unplugs A). Manager
// 1 learns it without a command of its own: it lets A go at the hub and its list
// no longer shows A in use by it; a use of C answers FAILED with one line and asks
// the hub nothing. Manager 2 keeps B plugged, and a transfer through it is
// answered. Manager 1 never logs in again, and both stop cleanly, manager 1
// without an error line.
TEST(ManagerWithDriverHost, AManagerWhoseDriverSessionAnotherTookHoldsNothingForNothing) {
    TwoManagers m;
    ASSERT_NO_FATAL_FAILURE(m.start("host-taken"));
    HubSimProcess& hub = *m.hub;
    testenv::DriverHostProcess& host = m.host;
    const auto& first = m.first;
    const auto& second = m.second;
    const auto tool2 = [&](const std::string& request) { return m.tool2(request); };
    const std::string a = "Loopback (hubsim-usb.10101)", b = "SlowLoop (hubsim-usb.10102)",
                      c = "FastLoop (hubsim-usb.10103)";

    testenv::UsbControlClient control(host.controlPath());
    const auto onePortConfigured = [&](usbstack::Speed speed, std::optional<usbstack::DeviceListing>* found) {
        return testenv::waitFor(
            [&] {
                const auto listed = control.list();
                if (!listed || listed->size() != 1 || listed->front().state != "configured" ||
                    listed->front().speed != speed)
                    return false;
                *found = listed->front();
                return true;
            },
            30s);
    };
    std::optional<usbstack::DeviceListing> plugged;
    ASSERT_EQ(tool("CONNECT DEVICE,hubsim-usb.10101").out, "OK\n") << first->log();
    ASSERT_TRUE(onePortConfigured(usbstack::Speed::High, &plugged)) << host.errText() << first->log();

    ASSERT_EQ(tool2("CONNECT DEVICE,hubsim-usb.10102").out, "OK\n") << second->log();
    ASSERT_TRUE(onePortConfigured(usbstack::Speed::Full, &plugged)) << host.errText() << second->log();

    // Manager 1 is told, lets A go at the hub and lists it as nobody's.
    EXPECT_TRUE(testenv::waitFor([&] {
        return first->log().find("Another manager holds the virtual host controller now") != std::string::npos;
    })) << first->log();
    EXPECT_TRUE(testenv::waitFor([&] { return hubReleased(hub, "10101"); }, 30s)) << first->log() << hub.logText();
    EXPECT_TRUE(testenv::waitFor([&] { return listedFree(tool("LIST").out, a); }, 30s))
        << tool("LIST").out << first->log();

    // A use now cannot be plugged in here: it fails, says why, and asks the hub nothing.
    const size_t bindRequestsBefore = hub.countLog({"rx ", " type=28 ", " address=10103 "});
    const auto use = tool("CONNECT DEVICE,hubsim-usb.10103");
    EXPECT_EQ(use.out, "FAILED\n") << first->log();
    EXPECT_EQ(use.exitCode, 1);
    EXPECT_NE(first->log().find("Device 10103 of connection "), std::string::npos) << first->log();
    EXPECT_NE(first->log().find(" is not used: another manager holds the virtual host controller"), std::string::npos)
        << first->log();
    EXPECT_EQ(hub.countLog({"rx ", " type=28 ", " address=10103 "}), bindRequestsBefore) << hub.logText();
    const std::string firstList = tool("LIST").out;
    EXPECT_EQ(firstList.find("(In-use by you)"), std::string::npos) << firstList;
    // Manager 2 sees A and C free, and B its own.
    EXPECT_TRUE(testenv::waitFor([&] {
        const std::string list = tool2("LIST").out;
        return list.find(a + " (In-use") == std::string::npos && list.find(c + " (In-use") == std::string::npos &&
               list.find(b + " (In-use by you)") != std::string::npos;
    })) << tool2("LIST").out;

    // B stays plugged, and its loopback answers a transfer through manager 2.
    const auto listed = control.list();
    ASSERT_TRUE(listed && listed->size() == 1) << host.errText();
    usbstack::SubmitRequest out;
    out.device = listed->front().id;
    out.endpoint = 0x01;
    out.data = usbstack::Bytes(64, 0x5A);
    std::string why;
    const auto urb = control.submit(out, &why);
    ASSERT_TRUE(urb) << why;
    const auto done = control.wait(*urb, 30s, &why);
    ASSERT_TRUE(done) << why << host.errText() << second->log();
    EXPECT_EQ(done->status, 0u) << why;
    EXPECT_EQ(done->length, 64u);

    const std::string login = "Connected to the Velmora Manager Driver (Version 3)";
    EXPECT_EQ(count(first->log(), login), 1u) << "manager 1 logged in again on its own\n" << first->log();
    EXPECT_EQ(tool("STOP_SVC").out, "OK\n");
    EXPECT_EQ(first->process().waitExit(30s), std::optional<int>(0)) << first->log();
    EXPECT_EQ(count(first->log(), "ERROR :"), 0u) << first->log();
    EXPECT_EQ(count(first->log(), "WARN  :"), 1u) << first->log();
    EXPECT_EQ(tool2("STOP_SVC").out, "OK\n");
    EXPECT_EQ(second->process().waitExit(30s), std::optional<int>(0)) << second->log();
    EXPECT_EQ(host.stop(), 0) << host.errText();
}

// Manager 1's use of C is on its way to the hub (held there) when manager 2's first
// use logs in to velm3hc and takes the session; the hub answers C only after
// manager 1 has heard of it. Its relay no longer writes to the driver, so C is
// never plugged in here: the use answers FAILED, manager 1's log has the line of a
// use asked after the takeover, and the hub lets C go. Manager 2's device, which
// the hub binds after C, is plugged in.
TEST(ManagerWithDriverHost, AUseTheHubAnswersAfterAnotherManagerTookTheDriverFails) {
    TwoManagers m;
    ASSERT_NO_FATAL_FAILURE(m.start("host-crossed"));
    const std::string c = "FastLoop (hubsim-usb.10103)";
    ASSERT_EQ(tool("CONNECT DEVICE,hubsim-usb.10101").out, "OK\n") << m.first->log();

    // Both sessions hold their bind requests from now on.
    ASSERT_EQ(m.hub->command("misbehave hold_binds"), "ok");
    ASSERT_TRUE(testenv::waitFor([&] { return m.hub->countLog({"misbehave ", " kind=hold_binds"}) >= 2; }))
        << m.hub->logText();
    auto use = std::async(std::launch::async, [] { return tool("CONNECT DEVICE,hubsim-usb.10103"); });
    ASSERT_TRUE(testenv::waitFor([&] { return m.hub->countLog({"rx ", " type=28 ", " address=10103 "}) == 1; }))
        << m.first->log() << m.hub->logText();
    // Its reply is not what this test looks at: its wait may end before the hub
    // lets its bind through.
    auto taking = std::async(std::launch::async, [&] { return m.tool2("CONNECT DEVICE,hubsim-usb.10102"); });
    ASSERT_TRUE(testenv::waitFor([&] {
        return m.first->log().find("Another manager holds the virtual host controller now") != std::string::npos;
    })) << m.first->log() << m.second->log();
    ASSERT_EQ(m.hub->command("misbehave release_binds"), "ok");

    const auto answer = use.get();
    EXPECT_EQ(answer.out, "FAILED\n") << m.first->log();
    EXPECT_EQ(answer.exitCode, 1);
    static const std::regex line(
        "Device 10103 of connection \\d+ is not used: another manager holds the virtual host controller");
    EXPECT_TRUE(testenv::waitFor([&] { return std::regex_search(m.first->log(), line); })) << m.first->log();
    EXPECT_TRUE(testenv::waitFor([&] { return hubReleased(*m.hub, "10103"); }, 30s))
        << m.first->log() << m.hub->logText();
    EXPECT_TRUE(testenv::waitFor([&] { return listedFree(tool("LIST").out, c); }, 30s))
        << tool("LIST").out << m.first->log();
    const std::vector<std::string> onlyB{"10102"};
    EXPECT_TRUE(testenv::waitFor([&] { return pluggedSinceLastLogin(m.host) == onlyB; }, 30s))
        << m.host.command("controls") << m.second->log();
    taking.get();

    EXPECT_EQ(tool("STOP_SVC").out, "OK\n");
    EXPECT_EQ(m.first->process().waitExit(30s), std::optional<int>(0)) << m.first->log();
    EXPECT_EQ(count(m.first->log(), "ERROR :"), 0u) << m.first->log();
    EXPECT_EQ(count(m.first->log(), "WARN  :"), 1u) << m.first->log();
    EXPECT_EQ(m.tool2("STOP_SVC").out, "OK\n");
    EXPECT_EQ(m.second->process().waitExit(30s), std::optional<int>(0)) << m.second->log();
    for (const std::string& written : writtenToDriver(m.host))
        EXPECT_EQ(written.find("hubaddress=10103 "), std::string::npos) << written;
    EXPECT_EQ(m.host.stop(), 0) << m.host.errText();
}

namespace {

// velm3hc has the device of that hub address on a port now: the port it last
// said it gave that device holds a device in its list, and it gave that port to
// no other device since.
bool carriedBy(testenv::DriverHostProcess& host, const std::string& hubAddress) {
    static const std::regex mapped("Port (\\d+) mapped to address \\d+ \\((\\d+)\\)");
    const std::string log = host.errText();
    std::map<std::string, std::string> deviceOnPort;
    for (std::sregex_iterator it(log.begin(), log.end(), mapped), end; it != end; ++it)
        deviceOnPort[(*it)[1]] = (*it)[2];
    testenv::UsbControlClient control(host.controlPath());
    const auto listed = control.list();
    if (!listed) return false;
    for (const auto& d : *listed)
        if (deviceOnPort[std::to_string(d.port)] == hubAddress) return true;
    return false;
}

// One request over the pipe from this process: a long run of uses would spend
// most of its time starting the command tool.
std::string request(const std::string& text) {
    std::string reply;
    wxString error;
    WindowsIPCClient::Options options;
    options.timeout = testenv::kPatience;
    return WindowsIPCClient::sendRequestBytes(text, reply, error, options) ? reply : error.utf8_string();
}

}  // namespace

// Uses this machine cannot carry: velm3hc has no free port of the device's speed;
// the relay's local addresses went to earlier uses of other devices (an address
// stays with its device until the link closes); or another hub sent messages for
// devices it never bound to this machine, which must take none of them. A use
// answers OK only once velm3hc has placed the device on a port; otherwise it
// answers FAILED, the manager says why in one line naming the device, and the hub
// lets the device go, so that nothing lists it in use here. Each case is a test
// of its own: each starts two hubs, velm3hc and a manager.
namespace {

struct UnplacedRun {
    std::unique_ptr<HubSimProcess> hub, other;
    std::unique_ptr<testenv::DriverHostProcess> host;
    std::unique_ptr<testenv::ServiceInstance> manager;
};

struct UnplacedCase {
    const char* name;
    std::vector<std::string> hostArguments;
    std::function<void(UnplacedRun&)> before;  // brings the manager and velm3hc where the case needs them
    std::string device;                        // its address on hubsim-usb
    std::string reply;
    std::string why;  // the end of the manager's line for the device; empty: the use stands
};

void PrintTo(const UnplacedCase& c, std::ostream* os) { *os << c.name; }

}  // namespace

class AUseStandsOnlyOnAPortOfVelm3hc : public ::testing::TestWithParam<UnplacedCase> {};

TEST_P(AUseStandsOnlyOnAPortOfVelm3hc, OrItFailsAndIsLetGo) {
    const UnplacedCase& c = GetParam();
    const std::string name = std::string("host-unplaced-") + c.name;
    UnplacedRun r;
    const auto cert = TestCertificates::selfSigned(name, "hubsim-usb");
    std::string devices;
    for (int a = 2001; a <= 2252; ++a) devices += "device = address=" + std::to_string(a) + " product=Plain group=1\n";
    r.hub = std::make_unique<HubSimProcess>(HubSimProcess::simulatedDevicesOverTls(cert.cert, cert.key) + devices);
    ASSERT_TRUE(r.hub->start()) << r.hub->logText();
    const auto otherCert = TestCertificates::selfSigned(name + "-other", "Other-Hub");
    r.other = std::make_unique<HubSimProcess>(
        "[hub]\nserial = OTHERHUB01\nname = Other-Hub\n[listen]\naddress = 127.0.0.1\nport = 0\ntls = 1\ncert = " +
        otherCert.cert + "\nkey = " + otherCert.key +
        "\n[groups]\ngroup = number=1 flags=1 portmask=1\n[devices]\n"
        "device = address=3001 product=Idle group=1\n");
    ASSERT_TRUE(r.other->start()) << r.other->logText();
    r.host = std::make_unique<testenv::DriverHostProcess>("velm3hc", c.hostArguments);
    ASSERT_TRUE(r.host->start()) << r.host->errText();
    r.manager = managerFor(name, r.hub->manualHubList() + "," + r.other->manualHubList(), cert);
    ASSERT_TRUE(r.manager->ready()) << r.manager->log();
    ASSERT_TRUE(testenv::waitFor([] {
        const std::string list = tool("LIST").out;
        return list.find("(hubsim-usb.2252)") != std::string::npos &&
               list.find("(Other-Hub.3001)") != std::string::npos;
    }, 30s)) << tool("LIST").out << r.manager->log();
    ASSERT_NO_FATAL_FAILURE(c.before(r));

    const auto use = tool("CONNECT DEVICE,hubsim-usb." + c.device);
    EXPECT_EQ(use.out, c.reply) << r.manager->log();
    const std::regex line("Device " + c.device + " of connection \\d+ is not used: ([^\\r\\n]*)");
    const std::string listed = "(hubsim-usb." + c.device + ")";
    const auto listedInUse = [&](bool inUse) {
        const std::string list = tool("LIST").out;
        return list.find(listed) != std::string::npos &&
               (list.find(listed + " (In-use by you)") != std::string::npos) == inUse &&
               (inUse || list.find(listed + " (In-use") == std::string::npos);
    };
    if (!c.why.empty()) {
        std::smatch said;
        std::string log;
        EXPECT_TRUE(testenv::waitFor([&] { return std::regex_search(log = r.manager->log(), said, line); }))
            << r.manager->log();
        if (!said.empty()) {
            EXPECT_EQ(said[1].str(), c.why);
        }
        EXPECT_TRUE(testenv::waitFor([&] { return hubReleased(*r.hub, c.device); }, 30s)) << r.hub->logText();
        EXPECT_TRUE(testenv::waitFor([&] { return listedInUse(false); }, 30s)) << tool("LIST").out;
        EXPECT_FALSE(carriedBy(*r.host, c.device)) << r.host->errText();
    } else {
        EXPECT_TRUE(testenv::waitFor([&] { return carriedBy(*r.host, c.device); }, 30s)) << r.host->errText();
        EXPECT_TRUE(listedInUse(true)) << tool("LIST").out;
        EXPECT_FALSE(hubReleased(*r.hub, c.device)) << r.hub->logText();
        EXPECT_FALSE(std::regex_search(r.manager->log(), line)) << r.manager->log();
    }
    // Nothing of a device the manager never bound reaches velm3hc.
    for (const std::string& written : writtenToDriver(*r.host))
        EXPECT_EQ(written.rfind("msg type=22 ", 0), std::string::npos) << written;

    EXPECT_EQ(tool("STOP_SVC").out, "OK\n");
    EXPECT_EQ(r.manager->process().waitExit(30s), std::optional<int>(0)) << r.manager->log();
    EXPECT_EQ(r.host->stop(), 0) << r.host->errText();
}

namespace {

void useFirst(UnplacedRun&) { ASSERT_EQ(tool("CONNECT DEVICE,hubsim-usb.10101").out, "OK\n"); }

// Given each time: velm3hc keeps the counts it was given in its settings.
const std::vector<std::string> kDefaultPorts{"--usb2-ports", "127", "--usb3-ports", "127"};

}  // namespace

INSTANTIATE_TEST_SUITE_P(
    ManagerWithDriverHost, AUseStandsOnlyOnAPortOfVelm3hc,
    ::testing::Values(
        UnplacedCase{"no_free_port", {"--usb2-ports", "1", "--usb3-ports", "1"}, useFirst, "10102", "FAILED\n",
                     "the virtual host controller has no free port of its speed"},
        UnplacedCase{"addresses_used_up", kDefaultPorts,
                     [](UnplacedRun& r) {
                         // Used and stopped by a few users at once, each one device
                         // after another: never more than kUsers in use, far fewer than
                         // the addresses they take.
                         constexpr int kUsers = 8;
                         std::vector<std::future<std::string>> users;
                         for (int u = 0; u < kUsers; ++u)
                             users.push_back(std::async(std::launch::async, [u] {
                                 for (int a = 2001 + u; a <= 2251; a += kUsers) {
                                     const std::string device = "hubsim-usb." + std::to_string(a);
                                     for (const std::string verb : {"CONNECT DEVICE,", "DISCONNECT DEVICE,"})
                                         if (const std::string reply = request(verb + device); reply != "OK")
                                             return verb + device + ": " + reply;
                                 }
                                 return std::string();
                             }));
                         for (auto& user : users) ASSERT_EQ(user.get(), "") << r.manager->log();
                     },
                     "2252", "FAILED\n", "no local address is left for it"},
        UnplacedCase{"another_hubs_messages", kDefaultPorts,
                     [](UnplacedRun& r) {
                         useFirst(r);
                         for (int a = 1; a <= 251; ++a)
                             ASSERT_EQ(r.other->command("send type=22 address=" + std::to_string(a) +
                                                        " payload=hex:00000000"),
                                       "ok");
                         // Behind those messages on the same link: once the list shows
                         // it, the manager has taken them all.
                         ASSERT_EQ(r.other->command("device address=3001 product=Marker"), "ok");
                         ASSERT_TRUE(testenv::waitFor([] {
                             return tool("LIST").out.find("Marker (Other-Hub.3001)") != std::string::npos;
                         })) << tool("LIST").out;
                     },
                     "10102", "OK\n", ""}),
    [](const ::testing::TestParamInfo<UnplacedCase>& info) { return std::string(info.param.name); });
