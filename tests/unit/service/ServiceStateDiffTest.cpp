// The service-mode desktop's reading of the service's full state: a sequence of
// documents and the events each one must produce.

#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "manager/events/EventIds.h"
#include "manager/service/ServiceStateDiff.h"

namespace {

// One hub as the service prints it: the connection, its groups, its devices.
struct Hub {
    int id;
    std::string name = "Hub";
    int state = 4;
    std::vector<std::pair<int, int>> groups;   // number, state
    std::vector<std::pair<int, int>> devices;  // address, state
    std::string product = "Disk";
};

// Prints one <server> element with the connection first, then every group, then every device, each
// child carrying the hub's id as its connectionId; this order is the document order the first-poll
// case expects its postings in.
std::string server(const Hub& h) {
    const std::string id = std::to_string(h.id);
    // The prefix "    <server>" is exactly 12 characters, so substr(12) in the "printed otherwise"
    // case drops it and keeps every element with the same attributes.
    std::string s = "    <server>\n        <connection connectionId=\"" + id + "\" serverName=\"" + h.name +
                    "\" state=\"" + std::to_string(h.state) + "\"/>\n";
    for (auto [g, st] : h.groups)
        s += "        <group connectionId=\"" + id + "\" group=\"" + std::to_string(g) + "\" state=\"" +
             std::to_string(st) + "\"/>\n";
    for (auto [a, st] : h.devices)
        s += "        <device connectionId=\"" + id + "\" address=\"" + std::to_string(a) + "\" product=\"" +
             h.product + "\" state=\"" + std::to_string(st) + "\"/>\n";
    return s + "    </server>\n";
}

// With clear set, <clear_connections/> comes before every server. The case that needs it after the
// servers builds its text by hand.
std::string state(const std::vector<Hub>& hubs, bool clear = false) {
    std::string s = "<state>\n";
    if (clear) s += "    <clear_connections/>\n";
    for (const Hub& h : hubs) s += server(h);
    return s + "</state>\n";
}

// Each posting as "connection 3 state 4", "group 3-1 state 1", "device 3-1201 state 0" or "refresh".
std::vector<std::string> describe(const std::vector<ServiceStateDiff::Posting>& postings) {
    std::vector<std::string> out;
    for (const auto& p : postings) {
        // Each of the three record payloads must arrive with its own event id. A posting whose
        // payload is none of them is read as a refresh and must carry ID_REFRESH.
        if (const auto* c = std::get_if<ConnectionEvent>(&p.payload)) {
            EXPECT_EQ(p.eventId, ID_CONNECTION_EVENT);
            out.push_back("connection " + std::to_string(c->connectionId) + " " + c->serverName.utf8_string() +
                          " state " + std::to_string(c->state));
        } else if (const auto* g = std::get_if<GroupEvent>(&p.payload)) {
            EXPECT_EQ(p.eventId, ID_GROUP_EVENT);
            out.push_back("group " + std::to_string(g->connectionId) + "-" + std::to_string(g->group) + " state " +
                          std::to_string(g->state));
        } else if (const auto* d = std::get_if<DeviceEvent>(&p.payload)) {
            EXPECT_EQ(p.eventId, ID_DEVICE_EVENT);
            // A device printed without a product attribute gives an empty product here, hence the
            // two spaces in lines such as "device 3-1201  state 1" in the last test.
            out.push_back("device " + std::to_string(d->connectionId) + "-" + std::to_string(d->address) + " " +
                          d->product.utf8_string() + " state " + std::to_string(d->state));
        } else {
            EXPECT_EQ(p.eventId, ID_REFRESH);
            out.push_back("refresh");
        }
    }
    return out;
}

using Outcome = ServiceStateDiff::Outcome;
using Lines = std::vector<std::string>;

// Hub 3 holds group 1 in state 1 and devices 1201 in state 1 and 1202 in state 2. Most cases build
// their after-documents from copies of it and change one thing.
const Hub kHub3{3, "Hub", 4, {{1, 1}}, {{1201, 1}, {1202, 2}}};

}  // namespace

// Every case starts from a fresh reader, feeds `before` (when set), then `after`,
// and compares the postings of `after`.
TEST(ServiceStateDiff, BeforeAndAfterDocuments) {
    Hub renamed = kHub3;
    renamed.name = "Desk";
    Hub oneDeviceChanged = kHub3;
    oneDeviceChanged.devices = {{1201, 1}, {1202, 1}};
    Hub deviceGone = kHub3;
    deviceGone.devices = {{1201, 1}};
    Hub groupAdded = kHub3;
    groupAdded.groups = {{1, 1}, {2, 1}};
    // Hub 5's only device shares address 1201 with one of hub 3's, and the expectations keep them
    // apart as "3-1201" and "5-1201".
    const Hub hub5{5, "Other", 4, {}, {{1201, 1}}};
    Hub hub3Ended = kHub3;  // the service keeps an ended hub's record until a refresh
    hub3Ended.state = 5;
    // With groups and devices gone, an ended hub prints only its connection. The reader must then
    // post those groups and devices with state 0 itself.
    hub3Ended.groups.clear();
    hub3Ended.devices.clear();

    struct Case {
        const char* name;
        std::string before;  // empty: the first poll
        std::string after;
        // Unchanged is expected only for identical text. A reprint of the same elements is Applied
        // with no postings.
        Outcome outcome;
        Lines postings;
    };
    const Case cases[] = {
        {"first poll posts everything in document order",
         "",
         state({kHub3, hub5}),
         Outcome::Applied,
         {"connection 3 Hub state 4", "group 3-1 state 1", "device 3-1201 Disk state 1", "device 3-1202 Disk state 2",
          "connection 5 Other state 4", "device 5-1201 Disk state 1"}},
        {"the same text again posts nothing", state({kHub3}), state({kHub3}), Outcome::Unchanged, {}},
        {"the same elements printed otherwise post nothing",
         state({kHub3}),
         "<state><server>" + server(kHub3).substr(12) + "</state>",
         Outcome::Applied,
         {}},
        {"hub added", state({kHub3}), state({kHub3, hub5}), Outcome::Applied,
         {"connection 5 Other state 4", "device 5-1201 Disk state 1"}},
        {"hub renamed posts its connection alone", state({kHub3}), state({renamed}), Outcome::Applied,
         {"connection 3 Desk state 4"}},
        {"one device changed posts that device alone", state({kHub3}), state({oneDeviceChanged}), Outcome::Applied,
         {"device 3-1202 Disk state 1"}},
        {"group added", state({kHub3}), state({groupAdded}), Outcome::Applied, {"group 3-2 state 1"}},
        {"device vanished is posted with state 0", state({kHub3}), state({deviceGone}), Outcome::Applied,
         {"device 3-1202 Disk state 0"}},
        {"hub removed: closed connection, its groups and devices with state 0",
         state({kHub3, hub5}),
         state({hub5}),
         Outcome::Applied,
         {"connection 3 Hub state 5", "group 3-1 state 0", "device 3-1201 Disk state 0", "device 3-1202 Disk state 0"}},
        {"clear_connections posts the refresh before any record, even when it comes last",
         state({kHub3}),
         "<state>\n" + server(hub5) + "    <clear_connections/>\n</state>\n",
         Outcome::Applied,
         {"refresh", "connection 5 Other state 4", "device 5-1201 Disk state 1", "connection 3 Hub state 5",
          "group 3-1 state 0", "device 3-1201 Disk state 0", "device 3-1202 Disk state 0"}},
        {"hub ended: its record with state 5, its groups and devices with state 0",
         state({kHub3}),
         state({hub3Ended}),
         Outcome::Applied,
         {"connection 3 Hub state 5", "group 3-1 state 0", "device 3-1201 Disk state 0", "device 3-1202 Disk state 0"}},
        {"an ended hub cleared by a refresh is not posted again: its row went with the refresh",
         state({hub3Ended}),
         state({hub5}, true),
         Outcome::Applied,
         {"refresh", "connection 5 Other state 4", "device 5-1201 Disk state 1"}},
        {"elements of other names are skipped",
         "",
         "<state><other/><server><connection connectionId=\"7\" serverName=\"X\" state=\"4\"/><port/></server></state>",
         Outcome::Applied,
         {"connection 7 X state 4"}},
        {"text that is no XML changes nothing", state({kHub3}), "<state><server>", Outcome::Malformed, {}},
        {"an empty reply changes nothing", state({kHub3}), "", Outcome::Malformed, {}},
        {"an error reply changes nothing", state({kHub3}), "ERROR: Unknown IPC request", Outcome::Malformed, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ServiceStateDiff diff;
        // One vector takes both calls, so each expectation holds only if apply leaves in it just
        // the postings of `after`, not those of `before` as well.
        std::vector<ServiceStateDiff::Posting> out;
        if (!c.before.empty()) {
            // A failing `before` ends the whole test here, so the later cases are not run.
            ASSERT_EQ(diff.apply(c.before, out), Outcome::Applied);
        }
        EXPECT_EQ(diff.apply(c.after, out), c.outcome);
        EXPECT_EQ(describe(out), c.postings);
    }
}

// Across a run of polls: a vanished device is posted once and then forgotten; a
// malformed reply in between leaves the previous state in place; every document
// that asks for a refresh gets one, even when its text repeats.
TEST(ServiceStateDiff, SequenceOfPolls) {
    Hub deviceGone = kHub3;
    deviceGone.devices = {{1201, 1}};
    struct Step {
        std::string text;
        Outcome outcome;
        Lines postings;
    };
    // Traced: step 1 posts all of hub 3. Step 2 posts only the lost device 1202 with state 0, and
    // step 3 shows it is then forgotten. Step 4 is malformed, and step 5's Unchanged shows the
    // text of step 3 is still the one remembered. Steps 6 and 7 each post a refresh alone, even
    // with identical text. Step 8 drops the clear and posts nothing.
    const Step steps[] = {
        {state({kHub3}), Outcome::Applied,
         {"connection 3 Hub state 4", "group 3-1 state 1", "device 3-1201 Disk state 1", "device 3-1202 Disk state 2"}},
        {state({deviceGone}), Outcome::Applied, {"device 3-1202 Disk state 0"}},
        {state({deviceGone}), Outcome::Unchanged, {}},
        {"<state", Outcome::Malformed, {}},
        {state({deviceGone}), Outcome::Unchanged, {}},
        {state({deviceGone}, true), Outcome::Applied, {"refresh"}},
        {state({deviceGone}, true), Outcome::Applied, {"refresh"}},
        {state({deviceGone}), Outcome::Applied, {}},
    };
    // Unlike the first test, one reader lives through all steps, so each step is compared against
    // the one before it.
    ServiceStateDiff diff;
    int n = 0;
    for (const Step& s : steps) {
        SCOPED_TRACE("step " + std::to_string(n++));
        std::vector<ServiceStateDiff::Posting> out;
        EXPECT_EQ(diff.apply(s.text, out), s.outcome);
        EXPECT_EQ(describe(out), s.postings);
    }
}

// Elements that only the hub they sit under, or a missing attribute against an
// empty one, tell apart keep keys of their own, and a document that names one
// element twice is read as it ends: across polls that change something else, none
// of them is posted again.
TEST(ServiceStateDiff, ElementsAreKnownByAllThatIdentifiesThem) {
    // Hub 5's server also holds a device with connectionId 3 and address 1201. It differs from hub
    // 3's device only by the server it sits under. Hub 5 also holds a device with no address and
    // one with an empty address, and both describe as "5-0". The first poll posts all four devices
    // separately, so none of them replaces another.
    const auto doc = [](const std::string& name, const std::string& extra, bool clear = false) {
        return std::string("<state>") + (clear ? "<clear_connections/>" : "") +
               "<server><connection connectionId=\"3\" serverName=\"A\" state=\"4\"/>"
               "<device connectionId=\"3\" address=\"1201\" state=\"1\"/></server>"
               "<server><connection connectionId=\"5\" serverName=\"" + name + "\" state=\"4\"/>"
               "<device connectionId=\"3\" address=\"1201\" state=\"2\"/>"
               "<device connectionId=\"5\" state=\"1\"/><device connectionId=\"5\" address=\"\" state=\"2\"/>" +
               extra + "</server></state>";
    };
    // The same device 5-7 appears twice, first with state 1, then with state 3. Only state 3 is
    // expected to be posted.
    const std::string twice =
        "<device connectionId=\"5\" address=\"7\" state=\"1\"/><device connectionId=\"5\" address=\"7\" state=\"3\"/>";
    // Just the final element of `twice`. Swapping it in shows that dropping the repeat changes
    // nothing the reader holds.
    const std::string last = "<device connectionId=\"5\" address=\"7\" state=\"3\"/>";
    struct Step {
        const char* name;
        std::string text;
        Outcome outcome;
        Lines postings;
    };
    // While `twice` is in the document, each applied poll opens with a refresh, even when only a
    // name changed. Identical text stays Unchanged with no refresh at all.
    const Step steps[] = {
        {"first poll", doc("B", ""), Outcome::Applied,
         {"connection 3 A state 4", "device 3-1201  state 1", "connection 5 B state 4", "device 3-1201  state 2",
          "device 5-0  state 1", "device 5-0  state 2"}},
        {"another hub renamed", doc("C", ""), Outcome::Applied, {"connection 5 C state 4"}},
        {"a device named twice: one refresh, the last one stands", doc("C", twice), Outcome::Applied,
         {"refresh", "device 5-7  state 3"}},
        {"renamed again: that alone", doc("D", twice), Outcome::Applied, {"refresh", "connection 5 D state 4"}},
        {"the same text", doc("D", twice), Outcome::Unchanged, {}},
        {"asked to refresh", doc("D", twice, true), Outcome::Applied, {"refresh"}},
        {"asked to refresh again", doc("D", twice, true), Outcome::Applied, {"refresh"}},
        {"the repeat dropped", doc("D", last), Outcome::Applied, {}},
    };
    ServiceStateDiff diff;
    for (const Step& s : steps) {
        SCOPED_TRACE(s.name);
        std::vector<ServiceStateDiff::Posting> out;
        EXPECT_EQ(diff.apply(s.text, out), s.outcome);
        EXPECT_EQ(describe(out), s.postings);
    }
}
