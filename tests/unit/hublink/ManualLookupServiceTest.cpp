// The manual hub list: what a lookup reports from "/Settings/ManualHubs", how hubs
// are added and removed, and when the service runs.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "manager/events/AppEvents.h"
#include "manager/events/HostPortPayload.h"
#include "manager/events/LookupStateChangePayload.h"
#include "manager/events/LookupStateControlEvent.h"
#include "manager/hublink/discovery/ManualLookupService.h"
#include "manager/hublink/transport/Transport.h"
#include "tests/support/BusRecorder.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestEnv.h"
#include "tests/unit/hublink/ListWritesApplication.h"

namespace {

using Clock = std::chrono::steady_clock;

const char* const kKey = "/Settings/ManualHubs";

struct Report {
    std::string text;
    std::string host;
    int port;
    bool secure;
    bool operator==(const Report&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Report& r) {
    return os << "{" << r.text << " -> " << r.host << " " << r.port << (r.secure ? " tls" : " plain") << "}";
}

class ManualHubs : public ::testing::Test {
protected:
    ManualHubs() : app(kKey) {}

    // Takes the reports posted so far (the bus is dispatched first).
    std::vector<Report> reports() {
        std::vector<Report> out;
        for (const wxThreadEvent& e : bus.withId(ID_LOOKUP_STATE_CHANGE)) {
            const auto p = e.GetPayload<LookupStateChangePayload>();
            out.push_back({p.hostPort.utf8_string(), p.transport->getHost().utf8_string(), p.transport->getPort(),
                           p.transport->isSecure()});
        }
        bus.events.clear();
        return out;
    }

    void post(int id, const wxString& host, int port) {
        appevents::post(id, HostPortPayload(host, port));
        bus.dispatch();
    }

    std::string list() { return app.configReadString(kKey, "<none>").utf8_string(); }

    BusRecorder bus;  // first: the service binds on it
    ListWritesApplication app;
};

}  // namespace

TEST_F(ManualHubs, EveryEntryThatNamesAHubIsReportedAsWritten) {
    struct Case {
        const char* list;
        std::vector<Report> expected;
    };
    const Case cases[] = {
        {"", {}},
        {"hub1:443", {{"hub1:443", "hub1", 443, true}}},
        // the port after the last colon: IPv6 hosts keep theirs
        {"fe80::1:7575,10.0.0.5:80", {{"fe80::1:7575", "fe80::1", 7575, true}, {"10.0.0.5:80", "10.0.0.5", 80, true}}},
        // an IPv6 address is written in brackets, which go
        {"[fe80::1]:7575", {{"[fe80::1]:7575", "fe80::1", 7575, true}}},
        // a sign and leading blanks belong to the number; nothing is trimmed
        {"a:+81, b: 82", {{"a:+81", "a", 81, true}, {" b: 82", " b", 82, true}}},
        // no colon, a trailing letter, no numerals, beyond 32 bits, empty pieces
        {"nocolon,c:80x,d:,e:+,f:4294967296,,", {}},
        // 22 characters without ":" and "." is a hub id; with a period it is a host
        {"ABCDEFGHIJKLMNOPQRSTUV,abcdefghijklmnopq.s:1", {{"abcdefghijklmnopq.s:1", "abcdefghijklmnopq.s", 1, true}}},
        {"Hub.Example:9", {{"Hub.Example:9", "Hub.Example", 9, true}}},
    };
    ManualLookupService service(app);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.list);
        app.configWriteString(kKey, c.list);
        service.runManualLookup();
        EXPECT_EQ(reports(), c.expected);
    }
}

TEST_F(ManualHubs, EncryptAllOffReachesListedHubsWithoutTls) {
    app.configWriteString(kKey, "hub:1");
    app.configWriteBool("/General/EncryptAll", false);
    ManualLookupService service(app);
    service.runManualLookup();
    post(ID_ADD_KNOWN_HUB, "other", 2);
    EXPECT_EQ(reports(), (std::vector<Report>{{"hub:1", "hub", 1, false}, {"other:2", "other", 2, false}}));
}

TEST_F(ManualHubs, AddedHubIsStoredOnceInLowerCaseAndReachedAsWritten) {
    ManualLookupService service(app);
    post(ID_ADD_KNOWN_HUB, "Hub.Example", 7575);
    EXPECT_EQ(list(), "hub.example:7575");
    EXPECT_EQ(reports(), (std::vector<Report>{{"hub.example:7575", "Hub.Example", 7575, true}}));

    post(ID_ADD_KNOWN_HUB, "10.0.0.9", 80);
    EXPECT_EQ(list(), "hub.example:7575,10.0.0.9:80");
    EXPECT_EQ(reports().size(), 1u);

    // Already listed (in lower case): nothing written, nothing reported.
    const int writes = app.writes;
    post(ID_ADD_KNOWN_HUB, "HUB.EXAMPLE", 7575);
    EXPECT_EQ(app.writes, writes);
    EXPECT_TRUE(reports().empty());

    // An IPv6 address goes into the list in brackets, so that its port reads
    // back; given in brackets or bare, or listed bare by an older list, it is
    // stored once.
    post(ID_ADD_KNOWN_HUB, "FD00::1", 1);
    EXPECT_EQ(list(), "hub.example:7575,10.0.0.9:80,[fd00::1]:1");
    EXPECT_EQ(reports(), (std::vector<Report>{{"[fd00::1]:1", "FD00::1", 1, true}}));
    post(ID_ADD_KNOWN_HUB, "[fd00::1]", 1);
    app.configWriteString(kKey, "fd00::2:18574");
    post(ID_ADD_KNOWN_HUB, "fd00::2", 18574);
    EXPECT_EQ(list(), "fd00::2:18574");
    EXPECT_TRUE(reports().empty());
}

TEST_F(ManualHubs, HostsThatWouldBreakTheStoredListAreRefusedWithOneLineSayingWhy) {
    app.configWriteString(kKey, "a:1,b:2");
    ManualLookupService service(app);
    LogCapture log;
    struct Case {
        const char* name;
        wxString host;
        int port;
        const char* line;  // the one warning, control characters shown as \xNN
    };
    const Case cases[] = {
        {"comma", "evil,c", 3, "Known hub \"evil,c\" port 3 not added: the host holds a comma"},
        {"comma at the end", "c,", 3, "Known hub \"c,\" port 3 not added: the host holds a comma"},
        {"line break", "c\nd:4", 3,
         "Known hub \"c\\x0Ad:4\" port 3 not added: the host holds a control character"},
        {"carriage return", "c\r", 3, "Known hub \"c\\x0D\" port 3 not added: the host holds a control character"},
        {"empty host", "", 3, "Known hub \"\" port 3 not added: the host is empty"},
        {"port 0", "c", 0, "Known hub \"c\" port 0 not added: the port is outside 1 to 65535"},
        {"negative port", "c", -1, "Known hub \"c\" port -1 not added: the port is outside 1 to 65535"},
        {"port beyond 16 bits", "c", 65536, "Known hub \"c\" port 65536 not added: the port is outside 1 to 65535"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        post(ID_ADD_KNOWN_HUB, c.host, c.port);
        EXPECT_EQ(list(), "a:1,b:2");
        EXPECT_TRUE(reports().empty());
        const auto records = log.records();
        ASSERT_EQ(records.size(), 1u) << log.dump();
        EXPECT_EQ(records[0].text, c.line);
        EXPECT_EQ(records[0].level, wxLOG_Warning);
    }
    // The list still reports exactly its two hubs.
    service.runManualLookup();
    EXPECT_EQ(reports(), (std::vector<Report>{{"a:1", "a", 1, true}, {"b:2", "b", 2, true}}));
}

TEST_F(ManualHubs, RemovalTakesTheLowerCaseEntryOutWhole) {
    ManualLookupService service(app);
    app.expectRemovals(
        {
            {"a:1", "a", 1, ""},
            {"a:1,b:2,c:3", "B", 2, "a:1,c:3"},
            {"a:1,b:2", "a", 1, "b:2"},
            {"a:1,b:2", "b", 2, "a:1"},
            {"aa:1,a:11,a:1", "a", 1, "aa:1,a:11"},
            {"a:1,b:2", "c", 3, nullptr},
            // written with capitals by someone else: the lower-case pattern misses it
            {"Hub:1", "Hub", 1, nullptr},
            // an IPv6 address in brackets, or bare as older lists hold it
            {"a:1,[fd00::1]:1", "fd00::1", 1, "a:1"},
            {"[fd00::1]:1,fd00::1:1", "[FD00::1]", 1, ""},
            {"[fd00::1]:11", "fd00::1", 1, nullptr},
        },
        [&](const ListWritesApplication::Removal& c) { post(ID_REMOVE_KNOWN_HUB, c.host, c.port); });
}

TEST_F(ManualHubs, FirstReportComesASecondAfterConstructionThenOnStartAndRefresh) {
    app.configWriteString(kKey, "hub:1");
    const auto made = Clock::now();
    ManualLookupService service(app);
    ASSERT_TRUE(testenv::waitFor([&] {
        bus.dispatch();
        return !bus.withId(ID_LOOKUP_STATE_CHANGE).empty();
    }));
    EXPECT_GE(Clock::now() - made, std::chrono::milliseconds(950));
    reports();

    struct Case {
        const char* name;
        int state;
        size_t reported;
    };
    const Case cases[] = {
        {"", LookupService::kStart, 1},  {"Manual", LookupService::kRefresh, 1}, {"", LookupService::kStop, 0},
        {"Bonjour SSL", LookupService::kRefresh, 0}, {"manual", LookupService::kStart, 0}, {"", 3, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.state));
        appevents::post(ID_LOOKUP_STATE_CONTROL, LookupStateControlEvent(c.name, c.state));
        // Every control event travels on to the other lookups.
        EXPECT_EQ(bus.withId(ID_LOOKUP_STATE_CONTROL).size(), 1u);
        EXPECT_EQ(reports().size(), c.reported);
    }
}

TEST_F(ManualHubs, ServiceGoneBeforeItsFirstSecondEndsItsDelayThreadAtOnce) {
    app.configWriteString(kKey, "hub:1");
    const auto made = Clock::now();
    {
        ManualLookupService service(app);
    }
    // The delay thread was joined, so nothing can be posted for the service later.
    EXPECT_LT(Clock::now() - made, std::chrono::milliseconds(500));
    bus.dispatch();
    EXPECT_TRUE(bus.withId(ID_START_MANUAL_LOOKUP).empty());
}
