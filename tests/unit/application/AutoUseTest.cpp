// Automatic use of groups: the toggles of every hub, one hub and one group, the
// requests that the command channel turns into toggles, clearing every choice, the
// freed-group step with its delays, and the delayed uses that teardown stops.

#include <gtest/gtest.h>

#include <chrono>
#include <wx/app.h>

#include "manager/events/ClearAutoUsePayload.h"
#include "manager/events/ToggleAutoUseGroupPayload.h"
#include "manager/events/ToggleAutoUsePayload.h"
#include "tests/support/FileText.h"
#include "tests/unit/application/AutoUseApp.h"

namespace {

using namespace std::chrono_literals;
using Uses = std::vector<std::pair<int, int>>;

// Two hubs: hub 1 (serial S1) with free group 1, group 2 in use here and free
// group 3; hub 2 (serial S2) with free group 1.
struct TwoHubs : AutoUseApp {
    // Hub 1 alone gets an interface name, eth0, so the key cases can form S1|eth0; hub 2 has none,
    // and its interface field in posted toggles stays empty.
    explicit TwoHubs(const std::string& name) : AutoUseApp(name) {
        hub(1, "Lab", "S1", "eth0");
        group(1, 1, 1);
        group(1, 2, 2);
        group(1, 3, 1);
        hub(2, "Desk", "S2");
        group(2, 1, 1);
    }
    void autoConnectAll() {
        // The event carries no payload: the handler decides on and writes the stored
        // /AutoShare/All value.
        wxThreadEvent ev(wxEVT_THREAD, ID_AUTO_CONNECT_ALL);
        app->handleAutoConnectAll(ev);
    }
    void toggleHub(const wxString& name, const wxString& serial, const wxString& interfaceName = "") {
        // Only serial, name and interface vary in these tests; the five trailing zeros fill the
        // remaining payload fields.
        auto ev = eventWith(ID_TOGGLE_AUTO_USE, ToggleAutoUsePayload(serial, name, interfaceName, 0, 0, 0, 0, 0));
        app->handleToggleAutoUse(ev);
    }
    void toggleGroup(const wxString& serial, int group, uint16_t id, int state) {
        // The name is fixed to Lab and the interface left empty; these tests qualify keys by
        // serial, so the key is formed from serial and group, as in /AutoConnect/S1.3.
        auto ev = eventWith(ID_TOGGLE_AUTO_USE_GROUP,
                            ToggleAutoUseGroupPayload(serial, "Lab", "", group, id, static_cast<uint8_t>(state)));
        app->handleToggleAutoUseGroup(ev);
    }
};

TEST(AutoUse, AllHubsToggleUsesEveryGroupNotInUseHere) {
    struct Case {
        const char* stored;  // nullptr: missing
        const char* written;
        Uses uses;
    };
    // Group 2 of hub 1 is left out because it is in use here; the order is hub 1's groups 1 and 3,
    // then hub 2's group 1.
    const Uses everyFree = {{1, 1}, {3, 1}, {1, 2}};
    // A missing key, "0" and any text other than exactly "1" count as off, so the toggle writes
    // "1" and uses every free group; only a stored "1" turns it off, writing "0" and posting
    // nothing.
    const Case cases[] = {
        {nullptr, "1", everyFree},
        {"1", "0", {}},
        {"0", "1", everyFree},
        {"true", "1", everyFree},  // only exactly "1" is on
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stored ? c.stored : "(missing)");
        TwoHubs t("all");
        // The nullptr case writes nothing, so the key is absent rather than empty.
        if (c.stored) t.app->configWriteString("/AutoShare/All", c.stored);
        t.autoConnectAll();
        EXPECT_EQ(t.setting("/AutoShare/All"), c.written);
        // Each pair is (group, hub id), as collected by groupUses from the posted use requests.
        EXPECT_EQ(AutoUseApp::groupUses(t.posted()), c.uses);
    }
}

TEST(AutoUse, HubToggleUsesTheFreeGroupsOfThatHubOnly) {
    TwoHubs t("hub");
    t.toggleHub("Lab", "S1");
    EXPECT_EQ(t.setting("/AutoShare/S1"), "1");
    EXPECT_EQ(AutoUseApp::groupUses(t.posted()), (Uses{{1, 1}, {3, 1}}));
    // The other hub's key is never created and reads as "(none)".
    EXPECT_EQ(t.setting("/AutoShare/S2"), "(none)");
    t.toggleHub("Lab", "S1");
    EXPECT_EQ(t.setting("/AutoShare/S1"), "0");
    // Switching off posts no releases or uses, only the key changes.
    EXPECT_TRUE(t.posted().empty());

    // A hub that is not connected: only its key changes.
    t.toggleHub("Gone", "S9");
    // The key follows the serial in the request, even though no hub in the table has it.
    EXPECT_EQ(t.setting("/AutoShare/S9"), "1");
    EXPECT_TRUE(t.posted().empty());
}

TEST(AutoUse, QualifiedHubNameFormsTheKeys) {
    struct Case {
        const char* name;
        bool byName, byInterface;
        const char* key;
        Uses uses;
    };
    const Case cases[] = {
        {"serial", false, false, "/AutoShare/S1", {{1, 1}, {3, 1}}},
        {"serial and interface", false, true, "/AutoShare/S1|eth0", {{1, 1}, {3, 1}}},
        // Two hubs with the same name share their keys.
        {"name", true, false, "/AutoShare/Lab", {{1, 1}, {3, 1}, {1, 4}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TwoHubs t("qualify");
        // Hub 4 shares the name Lab with hub 1 but has its own serial, so only name qualification
        // ties it to hub 1's key.
        t.hub(4, "Lab", "S4");
        t.group(4, 1, 1);
        t.app->qualifyByName = c.byName;
        t.app->qualifyByInterface = c.byInterface;
        // The toggle names hub 1 with eth0. By name, the key Lab also covers hub 4, so its group 1
        // is used as well; the freed-group check that follows is true only then, because by serial
        // hub 4's key is S4, which nothing set.
        t.toggleHub("Lab", "S1", "eth0");
        EXPECT_EQ(t.setting(c.key), "1");
        EXPECT_EQ(AutoUseApp::groupUses(t.posted()), c.uses);

        // The freed-group step reads the same key.
        EXPECT_EQ(t.app->autoUseFreedGroup(t.app->hubTable.at(4)->groups.front(), t.app->qualifiedHubOf(4)),
                  c.byName);
        // Collects and discards what the freed-group step posted; this case checks only its return
        // value.
        t.posted();
    }
}

// A hub whose name may not be part of a settings key has no automatic-use keys:
// its freed groups are not used through the setting the name would reach, and its
// toggles write nothing (a line break would start an entry of the hub's choosing
// when the file is read again). A hub named "All" keeps its group keys, but the
// key of the whole hub would be the switch of every hub.
TEST(AutoUse, AHubNameThatIsNoKeyGivesTheHubNoKeys) {
    struct Case {
        const char* name;
        std::string groupKeyLines;  // what the group toggle adds to the file
    };
    const Case cases[] = {
        {"../General/Victim", ""}, {"Desk\nVictim", ""}, {"All", "[AutoConnect]\nAll.1=1\n"}};
    for (const Case& c : cases) {
        const char* const name = c.name;
        SCOPED_TRACE(name);
        // The file starts with General/Victim=1 and All=0, so a key that escaped its section, or a
        // hub key written onto All, would show as a changed file.
        AutoUseApp t("nokey", "[General]\nVictim=1\n[AutoShare]\nAll=0\n");
        t.app->qualifyByName = true;
        t.hub(1, name, "S1");
        t.group(1, 1, 1);
        // Snapshot taken after the hub and group are set up; the end state is compared to it plus
        // the expected group lines.
        const std::string before = readFile(t.ini);

        // False for every name: Victim=1 must not be read as a switch, and for All the stored 0
        // and the still absent group key leave it off.
        EXPECT_FALSE(t.app->autoUseFreedGroup(t.app->hubTable.at(1)->groups.front(), t.app->qualifiedHubOf(1)));
        auto hubToggle = eventWith(ID_TOGGLE_AUTO_USE, ToggleAutoUsePayload("S1", name, "", 0, 0, 0, 0, 0));
        t.app->handleToggleAutoUse(hubToggle);
        auto groupToggle = eventWith(ID_TOGGLE_AUTO_USE_GROUP, ToggleAutoUseGroupPayload("S1", name, "", 1, 1, 1));
        t.app->handleToggleAutoUseGroup(groupToggle);
        EXPECT_EQ(readFile(t.ini), before + c.groupKeyLines);
        // Only the name All, whose group key was written, posts a use of group 1 on hub 1.
        const Uses expected = c.groupKeyLines.empty() ? Uses{} : Uses{{1, 1}};
        EXPECT_EQ(AutoUseApp::groupUses(t.posted()), expected);
    }
}

TEST(AutoUse, GroupToggleUsesTheGroupUnlessInUseHere) {
    TwoHubs t("group");
    struct Step {
        int state;
        const char* written;
        Uses uses;
    };
    // State 1 is free: the first toggle writes "1" and uses group 3 of hub 1, the second writes
    // "0"; state 2, in use here, writes "1" but posts nothing.
    const Step steps[] = {{1, "1", {{3, 1}}}, {1, "0", {}}, {2, "1", {}}};
    for (const Step& s : steps) {
        t.toggleGroup("S1", 3, 1, s.state);
        EXPECT_EQ(t.setting("/AutoConnect/S1.3"), s.written);
        EXPECT_EQ(AutoUseApp::groupUses(t.posted()), s.uses);
    }
    // A stored value other than exactly "1" counts as off, so the next toggle writes "1", not "0".
    t.app->configWriteString("/AutoConnect/S1.3", "true");
    t.toggleGroup("S1", 3, 1, 1);
    EXPECT_EQ(t.setting("/AutoConnect/S1.3"), "1");
}

TEST(AutoUse, CommandChannelRequestsBecomeToggles) {
    TwoHubs t("requests");
    // Hub 3 is added after hub 1 with the same name, so a name request reaches hub 1 first and
    // carries its eth0.
    t.hub(3, "Lab", "S3", "wlan0");  // shares the name of hub 1; found after it

    struct HubCase {
        const char* name;
        const char* serial;  // of the toggle posted, nullptr: none
    };
    // Name matching is exact: a different case or a prefix finds no hub and posts nothing.
    for (const HubCase& c : {HubCase{"Lab", "S1"}, HubCase{"lab", nullptr}, HubCase{"La", nullptr},
                             HubCase{"Desk", "S2"}}) {
        SCOPED_TRACE(c.name);
        wxThreadEvent ev(wxEVT_THREAD, ID_AUTO_CONNECT_HUB_REQUEST);
        ev.SetString(c.name);
        t.app->handleAutoConnectHubRequest(ev);
        // The request only posts a toggle event; the toggle handler is not run here.
        const auto events = t.posted();
        if (!c.serial) {
            EXPECT_TRUE(events.empty());
            continue;
        }
        ASSERT_EQ(AutoUseApp::ids(events), std::vector<int>{ID_TOGGLE_AUTO_USE});
        const auto p = events[0].GetPayload<ToggleAutoUsePayload>();
        EXPECT_EQ(p.serverSerial, c.serial);
        EXPECT_EQ(p.serverName, c.name);
        EXPECT_EQ(p.serverInterfaceName, c.name == std::string("Lab") ? "eth0" : "");
    }
    // None of them changed a key: the toggle does that when it arrives.
    EXPECT_EQ(t.setting("/AutoShare/S1"), "(none)");

    struct GroupCase {
        int group;
        uint16_t id;
        int state;  // of the toggle posted, -1: none
    };
    // Each request is (group, hub id): group 2 of hub 1 is in use here and gets state 2, group 1
    // of hub 2 is free and gets state 1; group 5 on hub 1 and any group on hub 9 are absent, so
    // nothing is posted.
    for (const GroupCase& c : {GroupCase{2, 1, 2}, GroupCase{1, 2, 1}, GroupCase{5, 1, -1}, GroupCase{1, 9, -1}}) {
        SCOPED_TRACE(std::to_string(c.group) + "/" + std::to_string(c.id));
        // QualifiedGroupPayload takes the group first and the hub id second.
        auto ev = eventWith(ID_AUTO_CONNECT_GROUP_REQUEST, QualifiedGroupPayload(c.group, c.id));
        t.app->handleAutoConnectGroupRequest(ev);
        const auto events = t.posted();
        if (c.state < 0) {
            EXPECT_TRUE(events.empty());
            continue;
        }
        ASSERT_EQ(AutoUseApp::ids(events), std::vector<int>{ID_TOGGLE_AUTO_USE_GROUP});
        const auto p = events[0].GetPayload<ToggleAutoUseGroupPayload>();
        // Serial, name and interface are copied from the hub entry of the requested id.
        EXPECT_EQ(p.serverSerial, c.id == 1 ? "S1" : "S2");
        EXPECT_EQ(p.serverName, c.id == 1 ? "Lab" : "Desk");
        EXPECT_EQ(p.serverInterfaceName, c.id == 1 ? "eth0" : "");
        EXPECT_EQ(p.group, static_cast<uint32_t>(c.group));
        EXPECT_EQ(p.connectionId, c.id);
        EXPECT_EQ(p.state, c.state);
    }
}

TEST(AutoUse, ClearRemovesEveryChoiceOnlyForTheStar) {
    AutoUseApp t("clear");
    auto fill = [&] {
        t.app->configWriteString("/AutoShare/All", "1");
        t.app->configWriteString("/AutoShare/S1", "1");
        t.app->configWriteString("/AutoConnect/S1.3", "0");
        t.app->configWriteString("/General/AutoUseDelaySec", "4");
    };
    // Only exactly "*" clears: an empty text, a word, a star after a blank or two stars leave
    // every key as it was.
    for (const char* text : {"", "all", " *", "**"}) {
        SCOPED_TRACE(text);
        fill();
        auto ev = eventWith(ID_CLEAR_AUTO_USE, ClearAutoUsePayload(text));
        t.app->handleClearAutoUse(ev);
        EXPECT_EQ(t.setting("/AutoShare/All"), "1");
        EXPECT_EQ(t.setting("/AutoConnect/S1.3"), "0");
    }
    auto ev = eventWith(ID_CLEAR_AUTO_USE, ClearAutoUsePayload("*"));
    t.app->handleClearAutoUse(ev);
    for (const char* key : {"/AutoShare/All", "/AutoShare/S1", "/AutoConnect/S1.3"})
        EXPECT_EQ(t.setting(key), "(none)");
    // AutoUseDelaySec lives under General and survives, so clearing reaches only the automatic-use
    // choices.
    EXPECT_EQ(t.setting("/General/AutoUseDelaySec"), "4");
    // On disk at once.
    const std::string file = readFile(t.ini);
    // The file is read straight after the handler, so the removal must already be written, not
    // only held in memory.
    EXPECT_EQ(file.find("AutoShare"), std::string::npos) << file;
    EXPECT_EQ(file.find("AutoConnect"), std::string::npos) << file;
    EXPECT_NE(file.find("AutoUseDelaySec=4"), std::string::npos) << file;
}

// The freed-group step: when the use request is posted, and what becomes of the
// note of a group the hub took away.
TEST(AutoUse, FreedGroupIsUsedAfterTheConfiguredDelay) {
    struct Case {
        const char* name;
        const char* delay;  // "/General/AutoUseDelaySec", nullptr: missing
        bool kickedOff;
        std::chrono::milliseconds after;  // 0: at once
        bool noteStays;
    };
    // No delay or a delay of zero posts the use at once, unless the group is noted as kicked off,
    // which waits three seconds; a nonzero delay waits that many seconds and keeps the note when
    // kicked off. The leading number of the text is the delay, so " 1s" is 1 and "soon" is 0.
    const Case cases[] = {
        {"no delay", nullptr, false, 0ms, false},
        {"zero delay", "0", false, 0ms, false},
        {"no number reads as zero", "soon", false, 0ms, false},
        {"kicked off, no delay: three seconds", "0", true, 3000ms, false},
        {"one second", "1", false, 1000ms, false},
        {"leading number of the text", " 1s", false, 1000ms, false},
        {"kicked off with a delay: the delay, note kept", "1", true, 1000ms, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TwoHubs t("freed");
        // The hub key of S1 is on, so the freed-group step applies to group 3 of hub 1.
        t.app->configWriteString("/AutoShare/S1", "1");
        if (c.delay) t.app->configWriteString("/General/AutoUseDelaySec", c.delay);
        // A note for group 1 on hub 2, which every case must leave in place.
        t.app->kickedOffGroups.push_back(std::make_shared<QualifiedGroupPayload>(1, 2));  // another hub's
        // A note for group 3 on hub 1, the group freed below.
        if (c.kickedOff) t.app->kickedOffGroups.push_back(std::make_shared<QualifiedGroupPayload>(3, 1));
        const auto start = std::chrono::steady_clock::now();
        // groups.back() is group 3, a free group of hub 1.
        ASSERT_TRUE(t.app->autoUseFreedGroup(t.app->hubTable.at(1)->groups.back(), "S1"));
        std::vector<wxThreadEvent> events = t.posted();
        if (c.after > 0ms) {
            EXPECT_TRUE(events.empty());
            // Polls the bus until the delayed post arrives; the events taken just before were
            // empty, so the use comes from the delayed path.
            ASSERT_TRUE(testenv::waitFor([&] { return !t.bus.withId(ID_USE_GROUP_REQUEST).empty(); }));
            EXPECT_GE(std::chrono::steady_clock::now() - start, c.after);
            events = t.posted();
        }
        EXPECT_EQ(AutoUseApp::groupUses(events), (Uses{{3, 1}}));
        // One note left means only the other hub's note remains; two mean the freed group's note
        // stayed as well.
        EXPECT_EQ(t.app->kickedOffGroups.size(), c.noteStays ? 2u : 1u);
        EXPECT_EQ(t.app->kickedOffGroups.front()->connectionId, 2) << "another hub's note is never touched";
    }
}

TEST(AutoUse, FreedGroupWithoutAutoUseIsLeftAlone) {
    struct Case {
        const char* key;
        const char* value;
        bool applies;
    };
    // Group 3 of hub 1 applies when All, S1 or its own group key is exactly "1"; another group's
    // key, the other hub's key, "true", "0" and " 1" leave it alone.
    const Case cases[] = {
        {"/AutoShare/All", "1", true},       {"/AutoShare/S1", "1", true},  {"/AutoConnect/S1.3", "1", true},
        {"/AutoConnect/S1.1", "1", false},   {"/AutoShare/S2", "1", false}, {"/AutoShare/All", "true", false},
        {"/AutoShare/S1", "0", false},       {"/AutoConnect/S1.3", " 1", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.key) + "=" + c.value);
        TwoHubs t("alone");
        t.app->configWriteString(c.key, c.value);
        EXPECT_EQ(t.app->autoUseFreedGroup(t.app->hubTable.at(1)->groups.back(), "S1"), c.applies);
        EXPECT_EQ(AutoUseApp::groupUses(t.posted()), (c.applies ? Uses{{3, 1}} : Uses{}));
    }
}

TEST(AutoUse, TeardownStopsAndJoinsTheDelayedUses) {
    TwoHubs t("teardown");
    t.app->configWriteString("/General/AutoUseDelaySec", "60");
    // All is stored as "0" so the call switches it on; with a 60 s delay the three free groups
    // wait as delayed posts.
    t.app->configWriteString("/AutoShare/All", "0");
    t.autoConnectAll();  // switched on: three delayed uses
    EXPECT_EQ(t.app->delayedPosts.pending(), 3u);
    const auto stopAt = std::chrono::steady_clock::now();
    // Teardown must cancel the waits instead of sleeping them out: it ends in under 5 s, nothing
    // stays pending and nothing is posted.
    t.app->releaseParts();
    EXPECT_LT(std::chrono::steady_clock::now() - stopAt, 5s);
    EXPECT_EQ(t.app->delayedPosts.pending(), 0u);
    EXPECT_TRUE(t.posted().empty());
}

TEST(AutoUse, RetryDelayReadsTheLeadingNumberAndZeroIsTwo) {
    struct Case {
        const char* text;  // nullptr: missing
        int seconds;
    };
    // Missing, zero, empty and non-numeric texts all give 2; otherwise the leading number counts,
    // so " 7 s" gives 7 and "1" gives 1.
    const Case cases[] = {{nullptr, 2}, {"0", 2}, {"", 2}, {"x", 2}, {"1", 1}, {" 7 s", 7}};
    AutoUseApp t("retry");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text ? c.text : "(missing)");
        // One app serves every case; resetting the settings lets the missing case find no key left
        // from the case before.
        t.app->configReset();
        if (c.text) t.app->configWriteString("/General/RetryAutoUseDelaySec", c.text);
        EXPECT_EQ(t.app->retryAutoUseDelay(), c.seconds);
    }
}

}  // namespace
