// The connection manager with real lookups, connections and stand-in hubs: which
// reports become connections and under which ids, the duplicate and hidden-hub
// tests of the connections, closing by host and port, the periodic refresh, and
// the stop sequence.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <vector>

#include "manager/events/AppEvents.h"
#include "manager/events/ConnectionEvent.h"
#include "manager/events/HostPortPayload.h"
#include "manager/events/LookupStateControlEvent.h"
#include "manager/hublink/connection/Connection.h"
#include "tests/support/HubSimProcess.h"
#include "tests/support/LogCapture.h"
#include "tests/support/ManagerHarness.h"
#include "tests/support/TestCertificates.h"
#include "tests/support/TestEnv.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Stand-in hubs on 127.0.0.1: one hubsim process, each of its listeners a hub of
// its own serial number (HUBSIM0001, HUBSIM0001-2, ...).
class ConnectionManagerTest : public ::testing::Test {
protected:
    void startHubs(int count) {
        hubs = std::make_unique<HubSimProcess>("[listen]\ncount = " + std::to_string(count) + "\n");
        ASSERT_TRUE(hubs->start());
        ASSERT_EQ(hubs->ports().size(), static_cast<size_t>(count));
    }
    int port(int i) { return hubs->ports()[static_cast<size_t>(i)]; }

    std::vector<int> closeRequests() {
        std::vector<int> out;
        for (const auto& e : h.bus.withId(ID_CLOSE_CONNECTION)) out.push_back(e.GetInt());
        return out;
    }
    // The client error of the connection's last record.
    int clientErrorOf(int id) {
        const auto r = h.records(id);
        return r.empty() ? -1 : r.back().clientError;
    }
    bool everStarted(int id) {
        for (const ConnectionEvent& r : h.records(id))
            if (r.state == Connection::CONNECTION_STARTED) return true;
        return false;
    }

    std::unique_ptr<HubSimProcess> hubs;
    LogCapture log;
    ManagerHarness h;  // last: it goes first
};

}  // namespace

TEST_F(ConnectionManagerTest, NoHubIsConnectedBeforeThisPcHasAClientId) {
    startHubs(1);
    h.app.configWriteString("/Settings/ClientId", "");
    h.start();
    h.report("127.0.0.1", port(0));
    EXPECT_TRUE(h.ids().empty());

    // Once it has one, the next report connects the hub as the first connection.
    h.app.configWriteString("/Settings/ClientId", "testclient");
    h.report("127.0.0.1", port(0));
    EXPECT_EQ(h.ids(), std::vector<int>{1});
    EXPECT_TRUE(h.waitLoggedIn({1}));
}

TEST_F(ConnectionManagerTest, ReportsOfAConnectedHubAreDroppedWithoutAnId) {
    startHubs(1);
    h.start();
    h.report("127.0.0.1", port(0));
    struct Case {
        const char* name;
        wxString host;
        wxString text;
        bool duplicate;
    };
    const Case cases[] = {
        {"same host and port", "127.0.0.1", wxString::Format("127.0.0.1:%d", port(0)), true},
        // the lookup's text names the connected hub although the transport differs
        {"text names it", "localhost", wxString::Format("127.0.0.1: %d", port(0)), true},
        {"transport names it", "127.0.0.1", "other:1", true},
        // host texts are compared exactly: the same hub under another name
        {"other letter case", "LOCALHOST", wxString::Format("LOCALHOST:%d", port(0)), false},
    };
    std::vector<int> expected{1};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        h.report(c.host, port(0), c.text);
        if (!c.duplicate) expected.push_back(expected.back() + 1);
        EXPECT_EQ(h.ids(), expected);
    }
}

TEST_F(ConnectionManagerTest, ASecondLinkToTheSameSerialNumberIsRefusedAtItsLogin) {
    startHubs(1);
    h.start();
    h.report("127.0.0.1", port(0));
    ASSERT_TRUE(h.waitLoggedIn({1}));
    // Another name of the same hub passes the manager's host test, but not the
    // duplicate test of its login answer.
    h.report("localhost", port(0));
    ASSERT_TRUE(h.pumpUntil([&] { return h.ids() == std::vector<int>{1}; })) << log.dump();
    EXPECT_EQ(clientErrorOf(2), Connection::CLIENT_ERROR_DUPLICATE);
    EXPECT_FALSE(h.loggedIn(2));
    EXPECT_TRUE(log.contains("Duplicate connection 2 to HUBSIM0001, closing.")) << log.dump();
}

// One hub reached by two routes at the same moment (its IPv4 and its IPv6
// listener carry one serial number): the two logins are tested side by side, and
// every time exactly one link stays while the other is refused as the duplicate.
// TLS, so that each login also checks the hub's certificate between reading the
// serial number and the duplicate test, as real links do.
TEST_F(ConnectionManagerTest, TwoLinksToOneHubLoggingInTogetherLeaveExactlyOneEveryTime) {
    const auto cert = TestCertificates::selfSigned("twin-routes", "twin-routes");
    hubs = std::make_unique<HubSimProcess>("[listen]\naddress6 = ::1\ntls = 1\ncert = " + cert.cert +
                                           "\nkey = " + cert.key + "\n");
    ASSERT_TRUE(hubs->start());
    ASSERT_NE(hubs->port6(), 0);
    h.start();
    // Settled: logged in, or refused with a reason.
    auto settled = [&](int id) {
        for (const ConnectionEvent& r : h.records(id))
            if (r.state == Connection::CONNECTION_LOGGED_IN ||
                (r.state == Connection::CONNECTION_ERROR && r.clientError != 0))
                return true;
        return false;
    };
    const int rounds = 40;
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        h.report("127.0.0.1", hubs->port(), wxString::Format("127.0.0.1:%d", hubs->port()), true);
        h.report("::1", hubs->port6(), wxString::Format("::1:%d", hubs->port6()), true);
        const std::vector<int> ids = h.ids();
        ASSERT_EQ(ids.size(), 2u);
        ASSERT_TRUE(h.pumpUntil([&] { return settled(ids[0]) && settled(ids[1]); })) << log.dump();
        int loggedIn = 0, duplicates = 0;
        for (int id : ids) {
            if (h.loggedIn(id)) ++loggedIn;
            if (clientErrorOf(id) == Connection::CLIENT_ERROR_DUPLICATE) ++duplicates;
        }
        ASSERT_EQ(loggedIn, 1) << log.dump();
        ASSERT_EQ(duplicates, 1) << log.dump();
        appevents::post(ID_CLOSE_ALL_CONNECTIONS);
        ASSERT_TRUE(h.pumpUntil([&] { return h.ids().empty(); }));
        h.bus.events.clear();  // each round reads only its own records
    }
}

TEST_F(ConnectionManagerTest, IdsCountFromOneAreNeverReusedAndSkipZeroAndLiveIdsAfterWrapping) {
    startHubs(4);
    h.start();
    for (int i = 0; i < 3; ++i) h.report("127.0.0.1", port(i));
    EXPECT_EQ(h.ids(), (std::vector<int>{1, 2, 3}));

    // Closing the second leaves a gap that is not filled.
    appevents::post(ID_REMOVE_KNOWN_HUB, HostPortPayload("127.0.0.1", port(1)));
    ASSERT_TRUE(h.pumpUntil([&] { return h.ids().size() == 2; }));
    h.report("127.0.0.1", port(1));
    EXPECT_EQ(h.ids(), (std::vector<int>{1, 3, 4}));

    // After 65535 the count goes on at the lowest id that is neither 0 nor in use.
    h.manager->setNextConnectionId(65535);
    h.report("127.0.0.1", port(3));
    h.report("localhost", port(3));
    EXPECT_EQ(h.ids(), (std::vector<int>{1, 2, 3, 4, 65535}));
    EXPECT_EQ(h.manager->findConnection(65535)->getPort(), port(3));
    EXPECT_EQ(h.manager->findConnection(2)->getHost(), "localhost");
}

TEST_F(ConnectionManagerTest, HidingOrForgettingAHubClosesExactlyItsConnection) {
    startHubs(2);
    h.start();
    h.report("127.0.0.1", port(0));
    h.report("localhost", port(1));
    ASSERT_TRUE(h.waitLoggedIn({1, 2}));

    struct Case {
        const char* name;
        int request;
        wxString host;
        int port;
        std::vector<int> closed;
        std::vector<int> left;
    };
    const Case cases[] = {
        {"no such hub", ID_REMOVE_KNOWN_HUB, "127.0.0.1", port(1), {}, {1, 2}},
        {"host compared exactly", ID_ADD_HIDDEN_HUB, "LOCALHOST", port(1), {}, {1, 2}},
        {"forgotten", ID_REMOVE_KNOWN_HUB, "localhost", port(1), {2}, {1}},
        {"hidden", ID_ADD_HIDDEN_HUB, "127.0.0.1", port(0), {1}, {}},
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
    // The hidden hub does not come back with the next report.
    h.report("127.0.0.1", port(0));
    ASSERT_TRUE(h.pumpUntil([&] { return clientErrorOf(3) == Connection::CLIENT_ERROR_HIDDEN; }));
    EXPECT_FALSE(everStarted(3));
}

TEST_F(ConnectionManagerTest, HiddenHubsAreNeverConnectedByNameOrByAddress) {
    startHubs(2);
    // By name: the host text as reported. By address: an entry that a reported
    // name resolves to.
    h.app.configWriteString("/Settings/HiddenHubs",
                            wxString::Format("127.0.0.1:%d,127.0.0.1:%d", port(0), port(1)));
    h.start();
    h.report("127.0.0.1", port(0));
    h.report("localhost", port(1));
    ASSERT_TRUE(h.pumpUntil([&] { return h.ids().empty(); })) << log.dump();
    for (int id : {1, 2}) {
        SCOPED_TRACE(id);
        EXPECT_EQ(clientErrorOf(id), Connection::CLIENT_ERROR_HIDDEN);
        EXPECT_FALSE(everStarted(id));
    }
    EXPECT_TRUE(log.contains(wxString::Format("Hub 127.0.0.1:%d is hidden", port(0)).utf8_string()));
    EXPECT_TRUE(log.contains(wxString::Format("Hub localhost:%d is hidden", port(1)).utf8_string()));
    // Neither hub saw a link.
    EXPECT_EQ(hubs->countLog({"connect session="}), 0u);
}

TEST_F(ConnectionManagerTest, CloseAllRemovesEveryConnectionAndOnlyClosedRecordsRemoveOne) {
    startHubs(2);
    h.start();
    h.report("127.0.0.1", port(0));
    h.report("127.0.0.1", port(1));
    ASSERT_TRUE(h.waitLoggedIn({1, 2}));

    // Records of other states, and a closed record of an unknown id, change nothing.
    for (int state : {0, 1, 2, 3, 4, 6}) {
        ConnectionEvent record;
        record.connectionId = 1;
        record.state = state;
        appevents::post(ID_CONNECTION_EVENT, record);
    }
    ConnectionEvent unknown;
    unknown.connectionId = 77;
    unknown.state = Connection::CONNECTION_CLOSED;
    appevents::post(ID_CONNECTION_EVENT, unknown);
    h.pump();
    EXPECT_EQ(h.ids(), (std::vector<int>{1, 2}));
    // Every record travels on to the application's own handler.
    EXPECT_EQ(h.records(77).size(), 1u);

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

TEST_F(ConnectionManagerTest, ListedHubsByAddressAndNameAreConnectedOnceThroughEveryRefresh) {
    // 5 acts as the minimum period of 30 "seconds" (0.6 s here).
    startHubs(2);
    h.app.configWriteString("/Settings/ManualHubs", wxString::Format("127.0.0.1:%d,localhost:%d", port(0), port(1)));
    h.app.configWriteInt("/General/AutoRefreshLookupPeriod", 5, true);
    h.app.configWriteBool("/General/EncryptAll", false);  // plain stand-in hubs
    h.answerRefresh();
    const auto started = Clock::now();
    h.start();

    ASSERT_TRUE(h.pumpUntil([&] { return h.count(ID_REFRESH) >= 1; }));
    // Not before the period; how much later a busy machine lets it come is no
    // measure of the manager.
    EXPECT_GE(Clock::now() - started, milliseconds(550));
    ASSERT_TRUE(h.waitLoggedIn({1, 2}));
    EXPECT_EQ(h.manager->getConnectionIpAsString(1), "127.0.0.1");
    EXPECT_EQ(h.manager->findConnection(2)->getHost(), "localhost");

    // Every refresh (and the list's own first report a second after the start)
    // reports both hubs again: they stay the same two connections.
    ASSERT_TRUE(h.pumpUntil([&] { return h.count(ID_REFRESH) >= 4; }));
    EXPECT_GE(Clock::now() - started, milliseconds(4 * 550));
    EXPECT_EQ(h.ids(), (std::vector<int>{1, 2}));
    EXPECT_TRUE(h.records(3).empty());
    EXPECT_EQ(hubs->countLog({"connect session="}), 2u);
}

TEST_F(ConnectionManagerTest, StopSequenceClosesTenLiveConnectionsThenAsksForTheFinalTeardown) {
    startHubs(10);
    h.start();
    for (int i = 0; i < 10; ++i) h.report("127.0.0.1", port(i));
    ASSERT_TRUE(h.waitLoggedIn({1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));

    const auto stopAt = Clock::now();
    appevents::post(ID_STOP_CONNECTION_MANAGER);
    ASSERT_TRUE(h.pumpUntil([&] { return h.count(ID_FINAL_TEARDOWN) == 1; }));
    EXPECT_LT(Clock::now() - stopAt, seconds(5));
    EXPECT_TRUE(h.ids().empty());
    EXPECT_TRUE(h.manager->isStopping());
    for (int id = 1; id <= 10; ++id) EXPECT_EQ(h.records(id).back().state, Connection::CONNECTION_CLOSED);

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

    // A report that arrives now is dropped.
    h.report("127.0.0.1", port(0));
    EXPECT_TRUE(h.ids().empty());
    h.release();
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

TEST_F(ConnectionManagerTest, ManagerGoneWithoutItsStopSequenceEndsEveryThread) {
    startHubs(1);
    h.app.configWriteString("/Settings/ManualHubs", wxString::Format("localhost:%d", port(0)));
    h.app.configWriteBool("/General/EncryptAll", false);
    h.start(ConnectionManager::Timing());  // the production waits
    h.report("127.0.0.1", port(0));
    ASSERT_TRUE(h.waitLoggedIn({1}));
    appevents::post(ID_STOP_CONNECTION_MANAGER);
    h.pump();  // the stop thread starts and waits for the connection to close
    const auto at = Clock::now();
    h.release();
    EXPECT_LT(Clock::now() - at, seconds(2));
}
