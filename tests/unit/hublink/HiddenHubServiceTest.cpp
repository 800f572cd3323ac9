// The hidden-hub list: its upkeep in lower case, the name and address tests, and
// when the resolved addresses are rebuilt.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "manager/events/AppEvents.h"
#include "manager/events/HostPortPayload.h"
#include "manager/events/LookupStateControlEvent.h"
#include "manager/hublink/discovery/HiddenHubService.h"
#include "tests/support/BusRecorder.h"
#include "tests/support/LogCapture.h"
#include "tests/unit/hublink/ListWritesApplication.h"

namespace {

// The configuration entry that holds the hidden hubs as comma-separated host:port entries.
const char* const kKey = "/Settings/HiddenHubs";

class HiddenHubs : public ::testing::Test {
protected:
    HiddenHubs() : app(kKey) {}

    // Dispatching right after posting lets the service handle the event before the test checks
    // anything.
    void post(int id, const wxString& host, int port) {
        appevents::post(id, HostPortPayload(host, port));
        bus.dispatch();
    }
    void refresh() {
        // The lookup-control event that these tests use as a refresh.
        appevents::post(ID_LOOKUP_STATE_CONTROL, LookupStateControlEvent("", 2));
        bus.dispatch();
    }
    std::string list() { return app.configReadString(kKey, "<none>").utf8_string(); }

    BusRecorder bus;
    // Counts configuration writes, so the tests can check that each accepted change writes the
    // list once and that refused or duplicate hubs write nothing.
    ListWritesApplication app;
    HiddenHubService service{app};
};

}  // namespace

TEST_F(HiddenHubs, HidingStoresTheWholeListInLowerCaseOnce) {
    struct Step {
        const char* host;
        int port;
        const char* after;
        bool written;
        const char* refusal;  // the one warning of a refused hub, or nullptr
    };
    // Stored in mixed case, so the first accepted add shows that the whole list is rewritten in
    // lower case, not only the new entry.
    app.configWriteString(kKey, "Old.Hub:1");
    const Step steps[] = {
        {"Hub.Example", 7575, "old.hub:1,hub.example:7575", true, nullptr},
        {"HUB.example", 7575, "old.hub:1,hub.example:7575", false, nullptr},  // already there, other case
        {"", 80, "old.hub:1,hub.example:7575", false, "Hidden hub \"\" port 80 not added: the host is empty"},
        {"x", 0, "old.hub:1,hub.example:7575", false,
         "Hidden hub \"x\" port 0 not added: the port is outside 1 to 65535"},
        {"x", 65536, "old.hub:1,hub.example:7575", false,
         "Hidden hub \"x\" port 65536 not added: the port is outside 1 to 65535"},
        // the list separator or a line break in a host would split the stored list
        {"a,b", 80, "old.hub:1,hub.example:7575", false, "Hidden hub \"a,b\" port 80 not added: the host holds a comma"},
        {"a\nb", 80, "old.hub:1,hub.example:7575", false,
         "Hidden hub \"a\\x0Ab\" port 80 not added: the host holds a control character"},
        {"10.0.0.1", 443, "old.hub:1,hub.example:7575,10.0.0.1:443", true, nullptr},
        // an IPv6 address in brackets; given again in brackets, it is there
        {"FD00::1", 443, "old.hub:1,hub.example:7575,10.0.0.1:443,[fd00::1]:443", true, nullptr},
        {"[fd00::1]", 443, "old.hub:1,hub.example:7575,10.0.0.1:443,[fd00::1]:443", false, nullptr},
    };
    LogCapture log;
    for (const Step& s : steps) {
        SCOPED_TRACE(std::string(s.host) + ":" + std::to_string(s.port));
        // Cleared for each step, so only this step's warnings are compared.
        log.clear();
        const int writes = app.writes;
        post(ID_ADD_HIDDEN_HUB, s.host, s.port);
        EXPECT_EQ(list(), s.after);
        EXPECT_EQ(app.writes, writes + (s.written ? 1 : 0));
        std::vector<std::string> lines;
        for (const auto& r : log.records()) lines.push_back(r.text);
        // A refused hub logs exactly one line; an accepted or duplicate hub logs none.
        EXPECT_EQ(lines, s.refusal ? std::vector<std::string>{s.refusal} : std::vector<std::string>{});
    }
}

TEST_F(HiddenHubs, ShowingAgainRemovesTheEntryInAnyLetterCase) {
    // Each removal gives the starting list, the host, the port and the resulting list. A null
    // result is given where nothing matches: an unknown host, an empty host or a wrong port.
    app.expectRemovals(
        {
            {"a:1", "A", 1, ""},
            {"Hub:1,b:2", "HUB", 1, "b:2"},
            {"a:1,b:2", "c", 3, nullptr},
            {"a:1", "", 1, nullptr},
            {"a:1", "a", 0, nullptr},
            {"[fd00::1]:1,b:2", "FD00::1", 1, "b:2"},
            {"fd00::1:1", "[fd00::1]", 1, ""},  // as older lists hold it
        },
        [&](const ListWritesApplication::Removal& c) { post(ID_REMOVE_HIDDEN_HUB, c.host, c.port); });
}

TEST_F(HiddenHubs, NameTestMatchesAnyLetterCaseAndUnresolvableHosts) {
    app.configWriteString(kKey, "Hub.Example:7575,no-such-host.invalid:80");
    EXPECT_TRUE(service.isHiddenName("hub.example", 7575));
    EXPECT_TRUE(service.isHiddenName("HUB.EXAMPLE", 7575));
    EXPECT_TRUE(service.isHiddenName("no-such-host.invalid", 80));
    EXPECT_FALSE(service.isHiddenName("hub.example", 7576));
    // Whole names are compared, so "hub" does not match "hub.example".
    EXPECT_FALSE(service.isHiddenName("hub", 7575));
    // The unresolvable entry hides no address.
    EXPECT_FALSE(service.isHiddenAddress("0.0.0.0", 80));
    // An IPv6 address in brackets, or bare as older lists hold it.
    app.configWriteString(kKey, "[fd00::1]:7575,fd00::2:80");
    EXPECT_TRUE(service.isHiddenName("FD00::1", 7575));
    EXPECT_TRUE(service.isHiddenName("fd00::2", 80));
    // The port must match too: 75 is not 7575.
    EXPECT_FALSE(service.isHiddenName("fd00::1", 75));
}

TEST_F(HiddenHubs, AddressTestComparesResolvedAddressesAndPorts) {
    // The entries mix a name, an IPv4-mapped IPv6 address in the bare older form, plain IPv4 and
    // two malformed entries; the malformed ones must not stop the others from matching.
    app.configWriteString(kKey, "localhost:7000,::FFFF:7F00:2:7001,10.1.2.3:7002,1234567890123456789012,bad:port");
    struct Case {
        const char* address;
        int port;
        bool hidden;
    };
    const Case cases[] = {
        {"127.0.0.1", 7000, true},         {"127.0.0.1", 7001, false}, {"::ffff:127.0.0.2", 7001, true},
        {"::FFFF:127.0.0.2", 7001, true},  {"10.1.2.3", 7002, true},   {"10.1.2.3", 7000, false},
        {"10.1.2.4", 7002, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.address) + ":" + std::to_string(c.port));
        EXPECT_EQ(service.isHiddenAddress(c.address, c.port), c.hidden);
    }
}

TEST_F(HiddenHubs, AddressesAreRebuiltAfterChangesButNotOnEveryRefresh) {
    app.configWriteString(kKey, "10.1.2.3:7002");
    // This first address test resolves the stored list.
    EXPECT_TRUE(service.isHiddenAddress("10.1.2.3", 7002));

    // Changed behind the service's back: a refresh within the hour keeps the
    // addresses it resolved.
    app.configWriteString(kKey, "10.9.9.9:7002");
    refresh();
    EXPECT_TRUE(service.isHiddenAddress("10.1.2.3", 7002));
    EXPECT_FALSE(service.isHiddenAddress("10.9.9.9", 7002));

    // Its own changes are resolved at the next test.
    post(ID_ADD_HIDDEN_HUB, "10.4.4.4", 1);
    EXPECT_TRUE(service.isHiddenAddress("10.9.9.9", 7002));
    EXPECT_TRUE(service.isHiddenAddress("10.4.4.4", 1));
    EXPECT_FALSE(service.isHiddenAddress("10.1.2.3", 7002));
    post(ID_REMOVE_HIDDEN_HUB, "10.4.4.4", 1);
    EXPECT_FALSE(service.isHiddenAddress("10.4.4.4", 1));
}

TEST_F(HiddenHubs, EveryRequestTravelsOnToTheOtherHandlers) {
    post(ID_ADD_HIDDEN_HUB, "a", 1);
    post(ID_REMOVE_HIDDEN_HUB, "a", 1);
    refresh();
    // The service handles these events without consuming them, so the recorder still sees each one
    // once.
    EXPECT_EQ(bus.withId(ID_ADD_HIDDEN_HUB).size(), 1u);
    EXPECT_EQ(bus.withId(ID_REMOVE_HIDDEN_HUB).size(), 1u);
    EXPECT_EQ(bus.withId(ID_LOOKUP_STATE_CONTROL).size(), 1u);
}
