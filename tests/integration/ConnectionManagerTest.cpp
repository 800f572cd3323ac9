// The connection manager with real lookups, transports and stand-in hubs: which
// reports become connections and under which ids, closing by host and port, the
// periodic refresh, and the stop sequence.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <vector>

#include "manager/hublink/AppEvents.h"
#include "manager/hublink/ConnectionEvent.h"
#include "manager/hublink/HostPortPayload.h"
#include "manager/hublink/LookupStateControlEvent.h"
#include "tests/support/HubSimProcess.h"
#include "tests/support/ManagerHarness.h"
#include "tests/support/TestEnv.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

class ConnectionManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        hub = std::make_unique<HubSimProcess>("[listen]\n");
        ASSERT_TRUE(hub->start());
        port = hub->port();
    }

    std::vector<int> closeRequests() {
        std::vector<int> out;
        for (const auto& e : h.bus.withId(ID_CLOSE_CONNECTION)) out.push_back(e.GetInt());
        return out;
    }

    ManagerHarness h;
    std::unique_ptr<HubSimProcess> hub;
    int port = 0;
};

}  // namespace

TEST_F(ConnectionManagerTest, NoHubIsConnectedBeforeThisPcHasAClientId) {
    h.app.configWriteString("/Settings/ClientId", "");
    h.start();
    h.report("127.0.0.1", port);
    EXPECT_TRUE(h.ids().empty());

    // Once it has one, the next report connects the hub, as the first connection.
    h.app.configWriteString("/Settings/ClientId", "testclient");
    h.report("127.0.0.1", port);
    EXPECT_EQ(h.ids(), std::vector<int>{1});
}

TEST_F(ConnectionManagerTest, ReportsOfAConnectedHubAreDroppedWithoutAnId) {
    h.start();
    h.report("127.0.0.1", port);
    struct Case {
        const char* name;
        wxString host;
        wxString text;
        bool duplicate;
    };
    const Case cases[] = {
        {"same host and port", "127.0.0.1", wxString::Format("127.0.0.1:%d", port), true},
        // the lookup's text names the connected hub although the transport differs
        {"text names it", "localhost", wxString::Format("127.0.0.1: %d", port), true},
        {"transport names it", "127.0.0.1", "other:1", true},
        // host texts are compared exactly
        {"other letter case", "LOCALHOST", wxString::Format("LOCALHOST:%d", port), false},
    };
    std::vector<int> expected{1};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        h.report(c.host, port, c.text);
        if (!c.duplicate) expected.push_back(expected.back() + 1);
        EXPECT_EQ(h.ids(), expected);
    }
}

TEST_F(ConnectionManagerTest, IdsCountFromOneAreNeverReusedAndSkipZeroAndLiveIdsAfterWrapping) {
    h.start();
    h.report("127.0.0.1", port);
    h.report("localhost", port);
    h.report("127.0.0.2", port);
    EXPECT_EQ(h.ids(), (std::vector<int>{1, 2, 3}));

    // Closing the second leaves a gap that is not filled.
    appevents::post(ID_REMOVE_KNOWN_HUB, HostPortPayload("localhost", port));
    ASSERT_TRUE(h.pumpUntil([&] { return h.ids().size() == 2; }));
    h.report("localhost", port);
    EXPECT_EQ(h.ids(), (std::vector<int>{1, 3, 4}));

    // After 65535 the count goes on at the lowest id that is neither 0 nor in use.
    h.manager->setNextConnectionId(65535);
    h.report("127.0.0.3", port);
    h.report("127.0.0.4", port);
    EXPECT_EQ(h.ids(), (std::vector<int>{1, 2, 3, 4, 65535}));
    h.report("127.0.0.5", port);
    EXPECT_EQ(h.ids(), (std::vector<int>{1, 2, 3, 4, 5, 65535}));
}

TEST_F(ConnectionManagerTest, HidingOrForgettingAHubClosesExactlyItsConnection) {
    h.start();
    h.report("127.0.0.1", port);
    h.report("localhost", port);
    ASSERT_EQ(h.ids(), (std::vector<int>{1, 2}));

    struct Case {
        const char* name;
        int request;
        wxString host;
        int port;
        std::vector<int> closed;
        std::vector<int> left;
    };
    const Case cases[] = {
        {"no such hub", ID_REMOVE_KNOWN_HUB, "127.0.0.1", port + 1, {}, {1, 2}},
        {"host compared exactly", ID_ADD_HIDDEN_HUB, "LOCALHOST", port, {}, {1, 2}},
        {"forgotten", ID_REMOVE_KNOWN_HUB, "localhost", port, {2}, {1}},
        {"hidden", ID_ADD_HIDDEN_HUB, "127.0.0.1", port, {1}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        h.bus.events.clear();
        appevents::post(c.request, HostPortPayload(c.host, c.port));
        ASSERT_TRUE(h.pumpUntil([&] { return h.ids() == c.left; }));
        EXPECT_EQ(closeRequests(), c.closed);
        // The request travels on to the lists and whoever else listens.
        EXPECT_EQ(h.count(c.request), 1u);
    }
    // The hidden-hub list took the hub too.
    EXPECT_TRUE(h.manager->isHubHidden("127.0.0.1", port, true));
    EXPECT_TRUE(h.manager->isHubHidden("127.0.0.1", port, false));
    EXPECT_FALSE(h.manager->isHubHidden("127.0.0.1", port + 1, false));
}

TEST_F(ConnectionManagerTest, CloseAllRemovesEveryConnectionAndOnlyClosedRecordsRemoveOne) {
    h.start();
    h.report("127.0.0.1", port);
    h.report("localhost", port);

    // Records of other states, and a closed record of an unknown id, change nothing.
    for (int state : {0, 1, 2, 3, 4, 6}) {
        ConnectionEvent record;
        record.connectionId = 1;
        record.state = state;
        appevents::post(ID_CONNECTION_EVENT, record);
    }
    ConnectionEvent unknown;
    unknown.connectionId = 77;
    unknown.state = 5;
    appevents::post(ID_CONNECTION_EVENT, unknown);
    h.pump();
    EXPECT_EQ(h.ids(), (std::vector<int>{1, 2}));
    // Every record travels on to the application's own handler.
    EXPECT_EQ(h.count(ID_CONNECTION_EVENT), 7u);

    appevents::post(ID_CLOSE_ALL_CONNECTIONS);
    ASSERT_TRUE(h.pumpUntil([&] { return h.ids().empty(); }));
    EXPECT_EQ(closeRequests(), std::vector<int>{-1});

    // Queries for ids that have no connection.
    for (int id : {0, 1, 2, -1, 65536}) {
        EXPECT_EQ(h.manager->getConnectionIpAsString(id), "");
        EXPECT_EQ(h.manager->getSslPeerInfoString(id), "");
    }
    EXPECT_EQ(h.manager->findConnection(1), nullptr);
}

TEST_F(ConnectionManagerTest, RefreshPeriodHasItsMinimumAndReRunsLookupsWithoutDuplicates) {
    // Two listed hubs; 5 acts as the minimum of 30 "seconds" (0.6 s here).
    HubSimProcess second("[listen]\n");
    ASSERT_TRUE(second.start());
    h.app.configWriteString("/Settings/ManualHubs",
                            wxString::Format("127.0.0.1:%d,localhost:%d", port, second.port()));
    h.app.configWriteInt("/General/AutoRefreshLookupPeriod", 5, true);
    h.answerRefresh();
    const auto started = Clock::now();
    h.start();

    ASSERT_TRUE(h.pumpUntil([&] { return h.count(ID_REFRESH) >= 1; }));
    const auto first = Clock::now() - started;
    EXPECT_GE(first, milliseconds(550));
    EXPECT_LT(first, milliseconds(1500));
    ASSERT_TRUE(h.pumpUntil([&] { return h.count(ID_REFRESH) >= 3; }));
    EXPECT_GE(Clock::now() - started, milliseconds(3 * 550));

    // Three refreshes and the first report a second after start: still one
    // connection per hub.
    ASSERT_TRUE(h.pumpUntil([&] { return h.ids().size() == 2; }));
    EXPECT_EQ(h.ids(), (std::vector<int>{1, 2}));
}

TEST_F(ConnectionManagerTest, StopSequenceClosesEveryConnectionThenAsksForTheFinalTeardown) {
    h.start();
    for (int i = 1; i <= 10; ++i) h.report(wxString::Format("127.0.0.%d", i), port);
    ASSERT_EQ(h.ids().size(), 10u);

    const auto stopAt = Clock::now();
    appevents::post(ID_STOP_CONNECTION_MANAGER);
    ASSERT_TRUE(h.pumpUntil([&] { return h.count(ID_FINAL_TEARDOWN) == 1; }));
    EXPECT_LT(Clock::now() - stopAt, std::chrono::seconds(5));
    EXPECT_TRUE(h.ids().empty());
    EXPECT_TRUE(h.manager->isStopping());

    // In order: every lookup was told to stop, then every connection to close.
    std::vector<int> order;
    for (const auto& e : h.bus.events)
        if (e.GetId() == ID_LOOKUP_STATE_CONTROL || e.GetId() == ID_CLOSE_CONNECTION) order.push_back(e.GetId());
    ASSERT_FALSE(order.empty());
    EXPECT_EQ(order.front(), ID_LOOKUP_STATE_CONTROL);
    const auto stop = h.bus.withId(ID_LOOKUP_STATE_CONTROL).front().GetPayload<LookupStateControlEvent>();
    EXPECT_EQ(stop.name, "");
    EXPECT_EQ(stop.state, 1);
    EXPECT_EQ(closeRequests(), std::vector<int>{-1});

    // A report that arrives now is dropped, and the manager's handlers are gone.
    h.report("127.0.0.1", port);
    EXPECT_TRUE(h.ids().empty());
    h.manager.reset();
}

TEST_F(ConnectionManagerTest, StopWithoutConnectionsEndsAfterTheFirstLook) {
    ConnectionManager::Timing slow = ManagerHarness::shortTiming();
    slow.stopPoll = milliseconds(2000);
    h.start(slow);
    const auto stopAt = Clock::now();
    appevents::post(ID_STOP_CONNECTION_MANAGER);
    ASSERT_TRUE(h.pumpUntil([&] { return h.count(ID_FINAL_TEARDOWN) == 1; }));
    EXPECT_LT(Clock::now() - stopAt, milliseconds(1000));
}

TEST_F(ConnectionManagerTest, ManagerGoneWithoutItsStopSequenceJoinsEveryThread) {
    h.app.configWriteString("/Settings/ManualHubs", wxString::Format("127.0.0.1:%d", port));
    h.start(ConnectionManager::Timing());  // the production waits
    h.report("localhost", port);
    appevents::post(ID_STOP_CONNECTION_MANAGER);
    h.pump();  // the stop thread starts and waits for the connection to close
    const auto at = Clock::now();
    h.manager.reset();
    EXPECT_LT(Clock::now() - at, milliseconds(500));
}
