// A hub that reports far more groups and devices than a hub has, as fast as the
// link carries them, next to an ordinary hub, both over TLS, against the real
// window-less instance: the command channel keeps answering within a second, the
// flooding hub's devices stop at the bound with one log line, and the other hub's
// link and devices stay.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>

#include "manager/hublink/connection/ProtocolHandler.h"
#include "manager/service/WindowsIPCClient.h"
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

size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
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
    ASSERT_TRUE(testenv::waitFor([&] {
        list = tool("LIST").out;
        return list.find("(Flood-Hub.1201)") != std::string::npos && list.find("(Quiet-Hub.1201)") != std::string::npos;
    })) << list << manager.log();

    // The pipe straight from this process: the command tool's own start would be
    // timed too.
    WindowsIPCClient::Options options;
    options.timeout = std::chrono::seconds(60);
    auto timedList = [&](std::string* reply) {
        const auto start = std::chrono::steady_clock::now();
        wxString error;
        const bool ok = WindowsIPCClient::sendRequestBytes("LIST", *reply, error, options);
        EXPECT_TRUE(ok) << error;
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
    // Within a second on a machine with a core to spare (the sanitizer build took
    // up to 0.9 s there); the sanitizer build beside a whole parallel suite gets
    // five. Without the bound the list took tens of seconds.
    EXPECT_LT(slowest, std::chrono::milliseconds(5000)) << asked << " requests";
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
