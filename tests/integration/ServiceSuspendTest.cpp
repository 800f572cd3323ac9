// The service instance and the machine's sleep: the login manager's announcement
// on the system bus (a private bus, with the test playing the login manager)
// closes every hub connection; where no login manager can be heard, the log says
// so once at the start.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "tests/support/FileText.h"
#include "tests/support/HubSimProcess.h"
#include "tests/support/PrivateSystemBus.h"
#include "tests/support/ScopedEnv.h"
#include "tests/support/ServiceInstance.h"
#include "tests/support/TestCertificates.h"
#include "tests/support/TestEnv.h"

using namespace std::chrono_literals;

namespace {

// The start writes this text once, followed by the reason, when it cannot hear a login manager;
// the tests count the bare text and the text with each reason.
const char* const kNoSleepLine = "Hub connections stay open when the machine sleeps: ";

testenv::RunResult tool(const std::string& request) { return testenv::commandTool({"-t", request}); }

// Counts matches that do not overlap, because each search resumes after the end of the last match:
// "aa" in "aaaa" counts 2, in "aaa" only 1.
size_t count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
    return n;
}

std::string hubScenario(const std::string& serial, const std::string& name, const TestCertificates::Pair& cert) {
    return "[hub]\nserial = " + serial + "\nname = " + name + "\n[listen]\naddress = 127.0.0.1\nport = 0\ntls = 1\n" +
           "cert = " + cert.cert + "\nkey = " + cert.key + "\n";
}

// Stops the instance through the command tool rather than a signal, then requires exit code 0
// within 30 seconds.
void stop(testenv::ServiceInstance& manager) {
    EXPECT_EQ(tool("STOP_SVC").out, "OK\n");
    EXPECT_EQ(manager.process().waitExit(30s), std::optional<int>(0)) << manager.log();
}

}  // namespace

TEST(ServiceSuspend, TheMachinesSleepClosesEveryHubConnection) {
    testenv::PrivateSystemBus bus("suspend-bus");
    ASSERT_TRUE(bus.ok());
    testenv::LoginManagerStandIn logind(bus.address());
    ASSERT_TRUE(logind.ok()) << logind.problem();
    // Two hubs: every connection closes, not only one.
    const auto certA = TestCertificates::selfSigned("suspend-a", "SleepHubA");
    const auto certB = TestCertificates::selfSigned("suspend-b", "SleepHubB");
    HubSimProcess hubA(hubScenario("SLEEPHUB01", "SleepHubA", certA));
    HubSimProcess hubB(hubScenario("SLEEPHUB02", "SleepHubB", certB));
    ASSERT_TRUE(hubA.start()) << hubA.logText();
    ASSERT_TRUE(hubB.start()) << hubB.logText();
    // Exactly one closed disconnect per hub, so a hub dropped twice also fails the wait.
    const auto closed = [](HubSimProcess& hub) { return hub.countLog({"disconnect ", "reason=closed"}) == 1; };

    const std::string folder = testenv::path("suspend");
    std::filesystem::create_directories(folder);
    // Auto-find is off, so the instance reaches only the two hubs named here.
    writeFile(folder + "/velm.ini",
              "[General]\nAutoFind=0\n[Settings]\nClientId=sleep-pc\nManualHubs=" + hubA.manualHubList() + "," +
                  hubB.manualHubList() + "\n");
    // A client certificate in place: generating a key takes seconds under the sanitizers.
    writeFile(folder + "/velm_client_cert.pem", readFile(certA.combined));
    // replace leaves the settings and certificate readable and writable by their owner alone.
    for (const char* file : {"/velm.ini", "/velm_client_cert.pem"})
        std::filesystem::permissions(folder + file,
                                     std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                                     std::filesystem::perm_options::replace);
    testenv::ServiceInstance manager("suspend");
    ASSERT_TRUE(manager.ready()) << manager.log();
    EXPECT_EQ(count(manager.log(), kNoSleepLine), 0u) << manager.log();
    // Both hubs listed means both connections are up before the sleep is announced.
    ASSERT_TRUE(testenv::waitFor(
        [&] {
            const std::string list = tool("LIST").out;
            return list.find(" SleepHubA (") != std::string::npos && list.find(" SleepHubB (") != std::string::npos;
        },
        30s))
        << tool("LIST").out << manager.log();
    // No disconnect yet, so any disconnect counted after the announcement comes from the sleep.
    ASSERT_EQ(hubA.countLog({"disconnect "}) + hubB.countLog({"disconnect "}), 0u) << hubA.logText() << hubB.logText();

    // true announces that the machine is about to sleep.
    ASSERT_TRUE(logind.prepareForSleep(true));
    EXPECT_TRUE(testenv::waitFor([&] { return closed(hubA) && closed(hubB); }, 20s))
        << hubA.logText() << hubB.logText() << manager.log();
    stop(manager);
}

TEST(ServiceSuspend, WithoutALoginManagerTheLogSaysSoOnce) {
    struct Case {
        const char* name;
        bool bus;
        const char* why;
    };
    for (const Case& c : {Case{"no system bus", false, "the system bus cannot be reached"},
                          Case{"a bus without the login manager", true, "no login manager"}}) {
        SCOPED_TRACE(c.name);
        // Each case sets up only one of these two, and both are dropped at the end of its pass,
        // before the next case starts.
        std::optional<testenv::PrivateSystemBus> bus;
        std::optional<ScopedEnv> noBus;
        if (c.bus) {
            bus.emplace("suspend-empty-bus");
            ASSERT_TRUE(bus->ok());
        } else {
            // Nothing is ever created at this path, so connecting to the system bus fails.
            noBus.emplace("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + testenv::path("no-such-bus"));
        }
        testenv::ServiceInstance manager(std::string("suspend-") + (c.bus ? "empty-bus" : "no-bus"));
        ASSERT_TRUE(manager.ready()) << manager.log();
        EXPECT_EQ(count(manager.log(), kNoSleepLine), 1u) << manager.log();
        // The one line names this case's reason, not the other's.
        EXPECT_EQ(count(manager.log(), std::string(kNoSleepLine) + c.why), 1u) << manager.log();
        stop(manager);
    }
}
