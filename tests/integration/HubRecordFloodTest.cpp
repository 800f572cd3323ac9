// A hub that reports far more groups and devices than a hub has, as fast as the
// link carries them, next to an ordinary hub, both over TLS, against the real
// window-less instance: the command channel keeps answering within a second, the
// flooding hub's devices stop at the bound with one log line, and the other hub's
// link and devices stay.
//
// A hub that never stops sending (the same 200 device records, hub messages, or
// keepalives while it reads none of the answers, again and again) is held back by
// TCP once its backlog in the manager is full:
// the manager's memory stays flat, the command channel and the other hub are
// served, and SIGTERM ends the manager within seconds, through its whole stop.

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "manager/hublink/connection/ProtocolHandler.h"
#include "manager/service/WindowsIPCClient.h"
#include "tests/support/FileText.h"
#include "tests/support/HubSimProcess.h"
#include "tests/support/ServiceInstance.h"
#include "tests/support/TestCertificates.h"
#include "tests/support/TestEnv.h"

namespace {

testenv::RunResult tool(const std::string& request) { return testenv::commandTool({"-t", request}); }

std::string hubScenario(const TestCertificates::Pair& cert, const std::string& serial, const std::string& name) {
    return "[hub]\nserial = " + serial + "\nname = " + name +
           "\n[listen]\naddress = 127.0.0.1\nport = 0\ntls = 1\ncert = " + cert.cert + "\nkey = " + cert.key +
           "\n[groups]\ngroup = number=1 flags=1 portmask=3 nickname=Desk\n"
           "[devices]\ndevice = address=1201 vendor_id=0x1234 product_id=0x5678 vendor=Acme product=Disk "
           "group=1 serial=SN1\n";
}

std::string plainHubScenario(const std::string& serial, const std::string& name) {
    return "[hub]\nserial = " + serial + "\nname = " + name +
           "\n[listen]\naddress = 127.0.0.1\nport = 0\n"
           "[groups]\ngroup = number=1 flags=1 portmask=3 nickname=Desk\n"
           "[devices]\ndevice = address=1201 vendor_id=0x1234 product_id=0x5678 vendor=Acme product=Disk "
           "group=1 serial=SN1\n";
}

// The resident memory of a process in KiB, from /proc/PID/status; 0 when unread.
long residentKiB(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    return 0;
}

size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

// The command tool's list once it shows the scenario's device of both hubs.
bool bothHubsListed(std::string* list) {
    *list = tool("LIST").out;
    return list->find("(Flood-Hub.1201)") != std::string::npos && list->find("(Quiet-Hub.1201)") != std::string::npos;
}

// LIST over the pipe straight from this process (the command tool's own start
// would count too); false, with a failed expectation, when no reply came.
bool listOverPipe(const WindowsIPCClient::Options& options, std::string* reply) {
    wxString error;
    const bool ok = WindowsIPCClient::sendRequestBytes("LIST", *reply, error, options);
    EXPECT_TRUE(ok) << error.utf8_string();
    return ok;
}

}  // namespace

TEST(HubRecordFlood, OneHubsFloodStallsNoOneAndStopsAtTheBound) {
    const auto cert = TestCertificates::selfSigned("flood-hub", "Flood-Hub");
    HubSimProcess flooding(hubScenario(cert, "FLOOD00001", "Flood-Hub"));
    HubSimProcess quiet(hubScenario(cert, "QUIET00001", "Quiet-Hub"));
    ASSERT_TRUE(flooding.start()) << flooding.logText();
    ASSERT_TRUE(quiet.start()) << quiet.logText();
    testenv::ServiceInstance manager("hub-flood");
    ASSERT_TRUE(manager.ready()) << manager.log();
    ASSERT_EQ(tool("SET CLIENTID,flood-pc").out, "OK\n");
    ASSERT_EQ(tool("KNOWN HUB ADD,127.0.0.1:" + std::to_string(flooding.port())).out, "OK\n");
    ASSERT_EQ(tool("KNOWN HUB ADD,127.0.0.1:" + std::to_string(quiet.port())).out, "OK\n");
    std::string list;
    ASSERT_TRUE(testenv::waitFor([&] { return bothHubsListed(&list); })) << list << manager.log();

    WindowsIPCClient::Options options;
    options.timeout = std::chrono::seconds(60);
    auto timedList = [&](std::string* reply) {
        const auto start = std::chrono::steady_clock::now();
        listOverPipe(options, reply);
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    };
    ASSERT_EQ(flooding.command("misbehave flood"), "ok");
    std::chrono::milliseconds slowest{0};
    int asked = 0;
    const std::string bounded = "more than " + std::to_string(ProtocolHandler::kMaxDevices) + " devices";
    const auto deadline = std::chrono::steady_clock::now() + testenv::kPatience;
    std::string reply;
    // Until the hub has sent everything and the list has stopped growing.
    size_t last = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        slowest = std::max(slowest, timedList(&reply));
        ++asked;
        const size_t now = count(reply, "(Flood-Hub.");
        if (flooding.countLog({"flood_sent"}) > 0 && now == last) break;
        last = now;
    }
    // Every request answered, none stuck behind the flood: without the bound the
    // list took tens of seconds. How fast it answers is bench_records' to tell
    // (within a second on a machine with a core to spare); here the sanitizer
    // build may share the machine with a whole parallel suite.
    EXPECT_LT(slowest, std::chrono::seconds(20)) << asked << " requests";
    EXPECT_EQ(flooding.countLog({"flood_sent"}), 1u);

    // The bound's worth of devices: the scenario's one and the first of the flood;
    // groups as the hub reports them.
    const std::string after = tool("LIST").out;
    EXPECT_EQ(count(after, "       Flood (Flood-Hub."), ProtocolHandler::kMaxDevices - 1);
    EXPECT_EQ(count(after, "Flood (Flood-Hub.1049999)"), 0u);
    EXPECT_NE(after.find("Disk (Quiet-Hub.1201)"), std::string::npos);
    EXPECT_EQ(count(manager.log(), bounded), 1u) << manager.log();
    // The full list of such a hub is longer than one reply: it ends where a reply
    // must, and says so.
    const auto full = tool("LIST FULL");
    EXPECT_EQ(full.exitCode, 0);
    EXPECT_NE(full.out.find("(the list ends here: it is longer than one reply can carry)\n"), std::string::npos);
    EXPECT_NE(full.out.find("Autoconnect All: disabled\n"), std::string::npos);
    const std::string info = tool("HUB INFO,Quiet-Hub").out;
    EXPECT_NE(info.find("STATE: Active"), std::string::npos) << info;

    EXPECT_EQ(tool("STOP_SVC").out, "OK\n");
    EXPECT_EQ(manager.process().waitExit(testenv::kPatience), std::optional<int>(0)) << manager.log();
}

namespace {

struct EndlessFloodCase {
    const char* name;
    const char* misbehaviour;
    // What the manager shows once the flood reaches it; neither for a flood that
    // shows nothing (the settling time and the hub's count show that it ran).
    const char* seenInList;  // in the reply to LIST, or empty
    const char* seenInLog;   // in the manager's log, or empty
};

class EndlessFlood : public ::testing::TestWithParam<EndlessFloodCase> {};

}  // namespace

TEST_P(EndlessFlood, HeldBackByTcpWithFlatMemoryWhileListAndStopAreServed) {
    const EndlessFloodCase& c = GetParam();
    HubSimProcess flooding(plainHubScenario("FLOOD00002", "Flood-Hub"));
    HubSimProcess quiet(plainHubScenario("QUIET00002", "Quiet-Hub"));
    ASSERT_TRUE(flooding.start()) << flooding.logText();
    ASSERT_TRUE(quiet.start()) << quiet.logText();
    // The sanitizer keeps freed memory in quarantine before it reuses it; a small
    // quarantine lets the resident size show what the manager holds.
    const char* asan = std::getenv("ASAN_OPTIONS");
    // Plain links, as the flood was seen: the manager's side is the one measured.
    const std::string name = std::string("endless-flood-") + c.name;
    std::filesystem::create_directories(testenv::path(name));
    const std::string ini = testenv::path(name) + "/velm.ini";
    writeFile(ini, "[General]\nEncryptAll=0\n[Settings]\nClientId=flood-pc\nManualHubs=127.0.0.1:" +
                       std::to_string(flooding.port()) + ",127.0.0.1:" + std::to_string(quiet.port()) + "\n");
    std::filesystem::permissions(ini, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                                 std::filesystem::perm_options::replace);
    testenv::ServiceInstance manager(name, std::getenv("VELM_PIPE_PATH"),
                                     {{"ASAN_OPTIONS", std::string(asan ? asan : "") + ":quarantine_size_mb=16"}});
    ASSERT_TRUE(manager.ready()) << manager.log();
    std::string list;
    ASSERT_TRUE(testenv::waitFor([&] { return bothHubsListed(&list); })) << list << manager.log();

    WindowsIPCClient::Options options;
    // The check is that LIST is answered at all while the flood lasts, not how
    // fast: the command tool waits for ever, the test as long as its patience.
    options.timeout = testenv::kPatience;
    auto listNow = [&](std::string* reply) { return listOverPipe(options, reply); };

    ASSERT_EQ(flooding.command(std::string("misbehave ") + c.misbehaviour), "ok");
    ASSERT_TRUE(testenv::waitFor([&] {
        if (*c.seenInList) return tool("LIST").out.find(c.seenInList) != std::string::npos;
        return manager.log().find(c.seenInLog) != std::string::npos;
    })) << manager.log().substr(0, 4000);

    // The command channel is asked again and again while the flood runs: first
    // until the backlog and the allocator have settled, then through three seconds
    // more, in which the manager's memory must stay where it was.
    const pid_t pid = manager.process().pid();
    std::string reply;
    int asked = 0;
    auto askFor = [&](std::chrono::seconds period, long* most) {
        for (const auto end = std::chrono::steady_clock::now() + period; std::chrono::steady_clock::now() < end;
             ++asked) {
            ASSERT_TRUE(listNow(&reply)) << "LIST " << asked << " during the flood";
            EXPECT_NE(reply.find("(Quiet-Hub.1201)"), std::string::npos) << reply;
            if (most) *most = std::max(*most, residentKiB(pid));
        }
    };
    ASSERT_NO_FATAL_FAILURE(askFor(std::chrono::seconds(2), nullptr));
    const long early = residentKiB(pid);
    long late = early;
    ASSERT_NO_FATAL_FAILURE(askFor(std::chrono::seconds(3), &late));
    // The other hub is served meanwhile: a change it reports reaches the list.
    ASSERT_EQ(quiet.command("device address=1201 vendor_id=0x1234 product_id=0x5678 vendor=Acme product=Renamed "
                            "group=1 serial=SN1"),
              "ok");
    EXPECT_TRUE(testenv::waitFor([&] { return listNow(&reply) && reply.find("Renamed (Quiet-Hub.1201)") != std::string::npos; },
                                 std::chrono::seconds(30)))
        << reply;
    late = std::max(late, residentKiB(pid));
    // Flat within a generous margin: without a bound the manager grew by some 40
    // MiB a second here (hub messages), and by hundreds of MiB a second in a
    // release build.
    EXPECT_LT(late - early, 32L * 1024) << "early " << early << " KiB, late " << late << " KiB";

    // SIGTERM during the flood: the whole stop, every connection closed, promptly.
    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    EXPECT_EQ(manager.process().waitExit(std::chrono::seconds(10)), std::optional<int>(0))
        << manager.log().substr(0, 4000);
    EXPECT_NE(manager.log().find("Service stopped"), std::string::npos);
    flooding.stop();
    // The flood went on until the link ended.
    const auto sent = flooding.logLinesStartingWith("endless_flood");
    ASSERT_EQ(sent.size(), 1u) << flooding.logText().substr(0, 4000);
    EXPECT_GT(std::stoull(HubSimProcess::field(sent[0], "sent")), 2000u) << sent[0];
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, EndlessFlood,
    ::testing::Values(EndlessFloodCase{"records", "flood_records", "Repeated (Flood-Hub.2000200)", ""},
                      EndlessFloodCase{"messages", "flood_messages", "", "Flood message"},
                      EndlessFloodCase{"keepalives", "flood_keepalives", "", ""}),
    [](const ::testing::TestParamInfo<EndlessFloodCase>& info) { return std::string(info.param.name); });
