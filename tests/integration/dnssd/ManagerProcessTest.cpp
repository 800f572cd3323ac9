// The whole program with real DNS-SD: the service instance ("velmmanager -n") finds
// the stand-in hubs that avahi announces, connects to each over TLS under the ids
// 1, 2, 3 and logs in; started with "-e" it finds none. Runs inside
// scripts/with-avahi like the other DNS-SD tests.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/AvahiPublisher.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/FileText.h"
#include "tests/support/HubSimProcess.h"
#include "tests/support/TestCertificates.h"
#include "tests/support/TestEnv.h"

namespace {

class ManagerProcess : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::remove(std::getenv("VELM_PIPE_PATH"));
        const auto cert = TestCertificates::selfSigned("announced-hub", "announced-hub");
        for (int i = 1; i <= 3; ++i) {
            hubs.push_back(std::make_unique<HubSimProcess>("[hub]\nserial = HUBPROC" + std::to_string(i) +
                                                           "\n[listen]\ntls = 1\ncert = " + cert.cert +
                                                           "\nkey = " + cert.key + "\n"));
            ASSERT_TRUE(hubs.back()->start());
            announcements.push_back(
                AvahiPublisher::hub("Hub " + std::to_string(i), hubs.back()->port(), "HUBPROC" + std::to_string(i)));
            ASSERT_TRUE(announcements.back().start());
        }
    }

    // Runs the service instance with a client id, a lookup time of 4 seconds and the
    // extra arguments, in a settings folder of its own.
    std::unique_ptr<testenv::ChildProcess> startManager(const std::string& name, std::vector<std::string> extra) {
        const std::string folder = testenv::path(name);
        std::filesystem::create_directories(folder);
        ini = folder + "/velm.ini";
        log = folder + "/velm.log";
        std::ofstream(ini) << "[General]\nBonjourLookupTimeout=4\n[Settings]\nClientId=process-client\n";
        std::vector<std::string> args = {testenv::buildDir() + "/velmmanager", "-n", "-c", ini, "-l", log};
        args.insert(args.end(), extra.begin(), extra.end());
        auto manager = std::make_unique<testenv::ChildProcess>(
            args, testenv::ChildOptions().environment({{"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}}));
        EXPECT_TRUE(testenv::waitFor(
            [&] { return readFile(log).find("Velmora Manager is running as a service") != std::string::npos; }))
            << readFile(log);
        return manager;
    }

    // The connection line of each hub: "<host>:<port> connected as connection <id> (secure)".
    std::set<int> connectedIds() {
        std::set<int> ids;
        const std::string text = readFile(log);
        for (const auto& hub : hubs) {
            const std::string prefix = "velmtest.local.:" + std::to_string(hub->port()) + " connected as connection ";
            const size_t at = text.find(prefix);
            if (at != std::string::npos) ids.insert(std::stoi(text.substr(at + prefix.size())));
        }
        return ids;
    }

    std::vector<std::unique_ptr<HubSimProcess>> hubs;
    std::vector<AvahiPublisher> announcements;
    std::string ini, log;
};

}  // namespace

TEST_F(ManagerProcess, FindsConnectsAndLogsInToEveryAnnouncedHub) {
    auto manager = startManager("found", {});
    ASSERT_TRUE(testenv::waitFor([&] { return connectedIds() == std::set<int>{1, 2, 3}; }))
        << readFile(log);
    EXPECT_NE(readFile(log).find(" (secure)"), std::string::npos);
    // Each hub got the manager's login and its completion (type 11).
    for (const auto& hub : hubs)
        EXPECT_TRUE(hub->waitForLog({"rx session=", " type=11 "})) << hub->logText();
    EXPECT_EQ(manager->stop(std::chrono::seconds(20)), 0);
    // Every hub saw its link end with the stop.
    for (const auto& hub : hubs) EXPECT_TRUE(hub->waitForLog({"disconnect session="})) << hub->logText();
}

TEST_F(ManagerProcess, AutoFindOffFindsNone) {
    auto manager = startManager("autofind-off", {"-e"});
    // No browse starts (it would say so at once), and no hub sees a link while the
    // announced hubs would have been found and reached.
    EXPECT_EQ(readFile(log).find("Auto-find (Bonjour SSL) on"), std::string::npos) << readFile(log);
    std::this_thread::sleep_for(std::chrono::seconds(3));
    EXPECT_EQ(readFile(log).find("connected as connection"), std::string::npos) << readFile(log);
    for (const auto& hub : hubs) EXPECT_EQ(hub->countLog({"connect session="}), 0u);
    EXPECT_EQ(manager->stop(std::chrono::seconds(20)), 0);
}
