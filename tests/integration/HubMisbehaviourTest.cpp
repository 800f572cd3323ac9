// A hub that breaks the rules closes only its own connection, with the line the
// transport or the keepalive watch gives for it; a second connection to another
// hub goes on as before.

#include <gtest/gtest.h>

#include <chrono>

#include "manager/events/AppEvents.h"
#include "manager/events/BindAckEvent.h"
#include "manager/events/QualifiedAddressPayload.h"
#include "tests/support/HubLinkBench.h"
#include "tests/support/HubSimProcess.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestEnv.h"

namespace {

using State = Connection::State;

// One way for a hub to misbehave: kind is the argument of the hub's misbehave command, logLine a
// fragment the log must contain, and within how long connection 1 may take to go.
struct Misbehaviour {
    std::string kind;
    std::string logLine;
    std::chrono::seconds within;
};

// Lets gtest print the misbehaviour's kind in failure messages.
void PrintTo(const Misbehaviour& m, std::ostream* os) { *os << m.kind; }

class MisbehavingHub : public ::testing::TestWithParam<Misbehaviour> {
protected:
    LogCapture log;
    HubLinkBench bench;
};

// The misbehaving hub is connected first and the good one second, and the test refers to them as
// connections 1 and 2 in that order. A one-second keepalive period lets the keepalive checks below
// finish within the wait.
TEST_P(MisbehavingHub, ClosesOnlyItsConnection) {
    const Misbehaviour& m = GetParam();
    bench.app.configWriteString("/Settings/ClientId", "bench-client");
    bench.app.configWriteInt("/Transport/KeepAlivePeriod", 1, true);
    HubSimProcess bad("[hub]\nserial = HUB-BAD\n");
    HubSimProcess good("[hub]\nserial = HUB-GOOD\n[devices]\ndevice = address=5\n");
    ASSERT_TRUE(bad.start()) << bad.logText();
    ASSERT_TRUE(good.start()) << good.logText();
    // Taken before any connection, so the final check can show that every thread started for the
    // two connections has ended.
    const int baseline = HubLinkBench::threadCount();
    bench.connect(bad.port());
    bench.connect(good.port());
    ASSERT_TRUE(bench.waitForState(1, State::CONNECTION_LOGGED_IN));
    ASSERT_TRUE(bench.waitForState(2, State::CONNECTION_LOGGED_IN));
    // Taken once both connections are logged in; the closed connection's threads must bring the
    // count below this.
    const int running = HubLinkBench::threadCount();

    ASSERT_EQ(bad.command("misbehave " + m.kind), "ok");
    ASSERT_TRUE(bench.waitFor([&] { return bench.isGone(1); }, m.within)) << log.dump() << bad.logText();
    EXPECT_TRUE(log.contains(m.logLine)) << log.dump();
    // Connection 1 records one state more than connection 2, whose sequence stops at the three
    // entries shown below.
    EXPECT_EQ(bench.states(1), (std::vector<int>{3, 4, 1, 5}));

    // The other connection: still logged in, still kept alive, still serving.
    EXPECT_EQ(bench.states(2), (std::vector<int>{3, 4, 1}));
    // The good hub keeps sending type 13 messages. Two more of them after this point show that its
    // keepalive exchange went on.
    const size_t answers = good.countLog({"tx ", "type=13 "});
    ASSERT_TRUE(testenv::waitFor([&] { return good.countLog({"tx ", "type=13 "}) >= answers + 2; }));
    // A bind on connection 2 for device 5, which the good hub lists, must still succeed with code
    // 0.
    appevents::post(ID_USE_DEVICE, QualifiedAddressPayload(5, 2));
    ASSERT_TRUE(bench.waitFor([&] { return bench.count(ID_BIND_ACK) == 1; }));
    EXPECT_EQ(bench.payloads<BindAckEvent>(ID_BIND_ACK)[0].code, 0);
    EXPECT_LT(HubLinkBench::threadCount(), running) << "the closed connection's threads are gone";

    // Closing the last connection must bring the thread count back to its baseline.
    ASSERT_TRUE(bench.close(2));
    EXPECT_EQ(HubLinkBench::threadCount(), baseline);
}

// Each kind is also the instance name; silence alone gets a longer limit, as its comment says.
INSTANTIATE_TEST_SUITE_P(
    Hubs, MisbehavingHub,
    ::testing::Values(
        Misbehaviour{"oversized_frame", "Data stream corruption, compressedSize=0, uncompressedSize=9437185",
                     std::chrono::seconds(5)},
        Misbehaviour{"corrupt_lz4", "Message decompression error (1000:64:", std::chrono::seconds(5)},
        Misbehaviour{"wrong_length", "Bad protocol message length (got 40, expected 133)", std::chrono::seconds(5)},
        Misbehaviour{"close_mid_frame", "Connection 1 remotely disconnected gracefully (rx)",
                     std::chrono::seconds(5)},
        // Silence ends at the keepalive time-out: 15 s at the least.
        Misbehaviour{"silence", "Server keepalive timeout, shutting down connection 1...", std::chrono::seconds(25)}),
    [](const auto& info) { return info.param.kind; });

}  // namespace
