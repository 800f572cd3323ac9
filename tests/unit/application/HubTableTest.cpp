// The hub table as the connection, group and device records change it, and the
// requests of the event bus that concern the whole manager: auto find, all hub
// addresses, trace messages, hub nicknames, the service install request and the
// power cycle.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <wx/app.h>
#include <wx/datetime.h>

#include "manager/events/AddressConnIdStringPayload.h"
#include "manager/events/AppEvents.h"
#include "manager/events/AppExitRequestPayload.h"
#include "manager/events/ConnectionState.h"
#include "manager/events/LookupStateControlEvent.h"
#include "manager/events/MessageBoxEvent.h"
#include "manager/events/PortPowerControlPayload.h"
#include "manager/events/QualifiedAddressPayload.h"
#include "manager/events/QualifiedGroupPayload.h"
#include "manager/events/RenameServerPayload.h"
#include "tests/support/BusRecorder.h"
#include "tests/support/TestEnv.h"
#include "tests/unit/application/TestApplication.h"

namespace {

using namespace std::chrono_literals;

// Builds a connection record with a default name, port and serial. The serial "SER1" is the one
// the hub info text test searches for. Only the id and state vary in the table tests.
ConnectionEvent connectionRecord(uint16_t id, int state, const wxString& name = "hub", int port = 30000,
                                 const wxString& serial = "SER1") {
    ConnectionEvent c;
    c.connectionId = id;
    c.state = state;
    c.serverName = name;
    c.port = port;
    c.serverSerial = serial;
    return c;
}

// The connection UUID is always all ones. boundHere fills the bound UUID with ones too, so the two
// match; otherwise it is filled with twos. The port test's "in use here" and "by another client"
// cases differ only in this flag.
DeviceEvent deviceRecord(uint16_t id, uint32_t address, int state, int virtualPort = 0, bool boundHere = false) {
    DeviceEvent d;
    d.connectionId = id;
    d.address = address;
    d.state = static_cast<uint8_t>(state);
    d.virtualPort = virtualPort;
    d.connectionUUID.fill(1);
    d.boundConnectionUUID.fill(boundHere ? 1 : 2);
    return d;
}

// Group number and state are narrowed to uint8_t, as the record stores them.
GroupEvent groupRecord(uint16_t id, int group, int state, const wxString& nickname = "") {
    GroupEvent g;
    g.connectionId = id;
    g.group = static_cast<uint8_t>(group);
    g.state = static_cast<uint8_t>(state);
    g.nickname = nickname;
    return g;
}

// Feeds records straight to the application's handlers without starting it, then inspects hubTable
// and the four pending lists.
class Table : public ::testing::Test {
protected:
    void connection(uint16_t id, int state) {
        auto ev = eventWith(ID_CONNECTION_EVENT, connectionRecord(id, state));
        app.handleConnectionEvent(ev);
    }
    void device(const DeviceEvent& d) {
        auto ev = eventWith(ID_DEVICE_EVENT, d);
        app.handleDeviceEvent(ev);
    }
    void group(const GroupEvent& g) {
        auto ev = eventWith(ID_GROUP_EVENT, g);
        app.handleGroupEvent(ev);
    }
    // Gives nullptr for an id the table lacks, so a test can check both whether an entry exists
    // and what it holds.
    ConnectionState* hub(int id) {
        const auto it = app.hubTable.find(id);
        return it == app.hubTable.end() ? nullptr : it->second.get();
    }
    // One entry of each list for each of the two connection ids.
    void fillLists(uint16_t a, uint16_t b) {
        // Each call adds two entries per list, one for each id. The state test counts these to see
        // which connection's entries a state drops. kickedOffGroups gets group 2, the other lists
        // get group or device 1.
        for (uint16_t id : {a, b}) {
            app.waitingDevices.push_back(std::make_shared<QualifiedAddressPayload>(1, id));
            app.waitingGroups.push_back(std::make_shared<QualifiedGroupPayload>(1, id));
            app.kickedOffGroups.push_back(std::make_shared<QualifiedGroupPayload>(2, id));
            app.pendingPasswordSaves.push_back(std::make_shared<AddressConnIdStringPayload>(1, id, "pw"));
        }
    }
    // The order is waitingDevices, waitingGroups, kickedOffGroups, pendingPasswordSaves. Tests
    // compare it against four equal sizes.
    std::vector<size_t> listSizes() {
        return {app.waitingDevices.size(), app.waitingGroups.size(), app.kickedOffGroups.size(),
                app.pendingPasswordSaves.size()};
    }

    TestComponents components;
    TestApplication app{components};
};

TEST_F(Table, ConnectionStatesKeepOrRemoveTheEntry) {
    struct Case {
        int state;
        bool live;
    };
    // Logged in, connecting, started and error keep an entry; new, initialised
    // and closed do not.
    const Case cases[] = {{0, false}, {1, true}, {2, false}, {3, true}, {4, true}, {5, false}, {6, true}};
    // Every case clears the table and all four lists, so earlier cases leave nothing behind.
    for (const Case& c : cases) {
        SCOPED_TRACE("state " + std::to_string(c.state));
        app.hubTable.clear();
        app.waitingDevices.clear(), app.waitingGroups.clear(), app.kickedOffGroups.clear();
        app.pendingPasswordSaves.clear();

        // A connection the table does not hold yet.
        fillLists(7, 8);
        // The first record for connection 7 arrives while the table has no entry for it.
        connection(7, c.state);
        EXPECT_EQ(hub(7) != nullptr, c.live);
        // Worked example: fillLists(7, 8) gives 2 per list. A keeping state leaves all 2. A
        // dropping state such as 5 removes connection 7's entry, leaving 1.
        EXPECT_EQ(listSizes(), (std::vector<size_t>(4, c.live ? 2 : 1))) << "only connection 7's entries go";

        // A connection with its records, then the new state.
        app.hubTable.clear();
        // State 3 is a keeping state, so the entry exists before the records and the tested state
        // arrive.
        connection(7, 3);
        device(deviceRecord(7, 11, 1));
        group(groupRecord(7, 3, 1));
        // The lists are not cleared between the two halves, so they still hold what the first half
        // left.
        fillLists(7, 8);
        connection(7, c.state);
        ASSERT_EQ(hub(7) != nullptr, c.live);
        if (c.live) {
            // The new record replaces the stored connection event, but the entry keeps the device
            // and group it already had.
            EXPECT_EQ(hub(7)->connectionEvent->state, c.state) << "the latest record is kept";
            EXPECT_EQ(hub(7)->devices.size(), 1u);
            EXPECT_EQ(hub(7)->groups.size(), 1u);
        }
        // Worked example: a live case has 2 left from the first half plus 2 added, making 4. A
        // dropping case has 1 left from the first half plus 2 added, and connection 7's one is
        // then removed, leaving 2.
        EXPECT_EQ(listSizes(), (std::vector<size_t>(4, c.live ? 4 : 2)));
    }
}

// A link without a start time ("none", -1, as a record that never connected and as
// the full-state text reads a missing time) shows neither a time nor a serial number.
TEST_F(Table, AHubWithoutAStartTimeShowsNoTimeAndNoSerial) {
    struct Case {
        const char* name;
        int64_t connectedTime;
        bool shown;
    };
    const Case cases[] = {
        {"a new record", ConnectionEvent().connectedTime, false},
        {"none", -1, false},
        {"a missing time in the text", ConnectionEvent::parseConnectedTime(""), false},
        {"connected", static_cast<int64_t>(wxDateTime::GetTimeNow()) - 5, true},
    };
    // The same connection 4 is posted in state 1 each time, so only connectedTime changes what the
    // info text shows.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ConnectionEvent record = connectionRecord(4, 1);
        record.connectedTime = c.connectedTime;
        auto ev = eventWith(ID_CONNECTION_EVENT, record);
        app.handleConnectionEvent(ev);
        const std::string text = app.getHubInfoText(4).utf8_string();
        // Without a start time the text holds the "CONNECTED FOR:" label with nothing after it,
        // and no serial line. With a time the label is followed by a duration and the serial
        // appears.
        EXPECT_EQ(text.find("CONNECTED FOR: \n") == std::string::npos, c.shown) << text;
        EXPECT_EQ(text.find("SERIAL NUMBER: SER1\n") != std::string::npos, c.shown) << text;
    }
}

TEST_F(Table, DeviceAndGroupRecordsAreAddedReplacedAndRemoved) {
    // Records of a connection the table does not hold are ignored.
    device(deviceRecord(3, 11, 1));
    // Like the device before it, this group belongs to connection 3, which has no entry yet, so
    // both records leave the table empty.
    group(groupRecord(3, 1, 1));
    EXPECT_TRUE(app.hubTable.empty());

    connection(3, 1);
    // State 0 for a device the entry has never listed adds nothing.
    device(deviceRecord(3, 11, 0));
    EXPECT_TRUE(hub(3)->devices.empty()) << "a device never seen and no longer offered";
    device(deviceRecord(3, 11, 1));
    device(deviceRecord(3, 12, 1));
    // Address 11 already exists, so its record is overwritten in place. Its new state 2 is read at
    // the front of the list.
    device(deviceRecord(3, 11, 2));
    ASSERT_EQ(hub(3)->devices.size(), 2u);
    EXPECT_EQ(hub(3)->devices.front().address, 11u) << "replaced where it first appeared";
    EXPECT_EQ(hub(3)->devices.front().state, 2);
    // State 0 removes the listed device, leaving only 12.
    device(deviceRecord(3, 11, 0));
    ASSERT_EQ(hub(3)->devices.size(), 1u);
    EXPECT_EQ(hub(3)->devices.front().address, 12u);

    group(groupRecord(3, 4, 0));
    EXPECT_TRUE(hub(3)->groups.empty());
    group(groupRecord(3, 4, 1, "a"));
    group(groupRecord(3, 5, 1));
    // Group 4's record is replaced in place: the nickname changes from "a" to "b" while it stays
    // first.
    group(groupRecord(3, 4, 2, "b"));
    ASSERT_EQ(hub(3)->groups.size(), 2u);
    EXPECT_EQ(hub(3)->groups.front().nickname, "b");
    group(groupRecord(3, 4, 0));
    ASSERT_EQ(hub(3)->groups.size(), 1u);
    EXPECT_EQ(hub(3)->groups.front().group, 5);
}

TEST_F(Table, VirtualPortStaysOnlyWithADeviceInUseHere) {
    struct Case {
        const char* name;
        DeviceEvent update;
        int expected;
    };
    // Each update is applied to device 11 after it has been stored in use here (state 2) on port
    // 9. Only a state-2 record that is bound here keeps a port. A state-1 record ends with port 0
    // even when it carries 9.
    const Case cases[] = {
        {"in use here without a port: keeps the stored one", deviceRecord(1, 11, 2, 0, true), 9},
        {"in use here with a port of its own", deviceRecord(1, 11, 2, 4, true), 4},
        {"in use by another client", deviceRecord(1, 11, 2, 0, false), 0},
        {"free again", deviceRecord(1, 11, 1, 9, true), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        app.hubTable.clear();
        connection(1, 1);
        device(deviceRecord(1, 11, 2, 9, true));
        device(c.update);
        EXPECT_EQ(hub(1)->devices.front().virtualPort, c.expected);
    }
}

// A started application on its own settings file, which records the events of
// the ids it watches as they pass.
class Requests : public ::testing::Test {
protected:
    // Removes whatever file VELM_PIPE_PATH names before the application starts. The application is
    // then given its own settings and log file through -c and -l.
    void SetUp() override {
        std::filesystem::remove(std::getenv("VELM_PIPE_PATH"));
        const std::string folder = testenv::path("requests");
        std::filesystem::create_directories(folder);
        app = std::make_unique<TestApplication>(
            components, std::vector<std::string>{"-c", folder + "/velm.ini", "-l", folder + "/velm.log"});
        // The test stops here if the application fails to start, so no handlers get bound.
        ASSERT_TRUE(app->OnInitImpl());
        // Each watched id is bound to record on the app instance. TearDown unbinds the same ids
        // before releasing the application's parts.
        for (int id : kWatched) wxAppConsole::GetInstance()->Bind(wxEVT_THREAD, &Requests::record, this, id);
    }
    void TearDown() override {
        for (int id : kWatched) wxAppConsole::GetInstance()->Unbind(wxEVT_THREAD, &Requests::record, this, id);
        if (app) app->releaseParts();
        drainEvents();
    }
    // The event is stored as a copy. Skip lets it go on to the application's own handlers, so
    // recording does not swallow it.
    void record(wxThreadEvent& e) {
        seen.push_back(e);
        e.Skip();
    }
    std::vector<wxThreadEvent> withId(int id) {
        std::vector<wxThreadEvent> out;
        for (const auto& e : seen)
            if (e.GetId() == id) out.push_back(e);
        return out;
    }
    std::vector<std::pair<std::string, int>> lookupControls() {
        std::vector<std::pair<std::string, int>> out;
        for (const auto& e : withId(ID_LOOKUP_STATE_CONTROL)) {
            const auto c = e.GetPayload<LookupStateControlEvent>();
            out.emplace_back(c.name.utf8_string(), c.state);
        }
        return out;
    }
    // Draining right after posting puts the record in hubTable before the caller reads it.
    void postConnection(const ConnectionEvent& c) {
        appevents::post(ID_CONNECTION_EVENT, c);
        drainEvents();
    }

    // Only events with these five ids end up in seen. Any other posted event passes unrecorded.
    static constexpr int kWatched[] = {ID_LOOKUP_STATE_CONTROL, ID_CONNECTION_EVENT, ID_SINGLE_MESSAGE_BOX,
                                       ID_EXIT_REQUEST,         ID_PORT_POWER_CONTROL};
    TestComponents components;
    std::unique_ptr<TestApplication> app;
    std::vector<wxThreadEvent> seen;
};

TEST_F(Requests, AutoFindTogglesAndDisablesBothDnsSdLookups) {
    using Controls = std::vector<std::pair<std::string, int>>;
    // Missing setting: the default (on) is flipped off and both lookups stop.
    appevents::post(ID_TOGGLE_AUTO_FIND);
    drainEvents();
    // The setting is missing at first, so it reads as on. The first toggle writes it off and sends
    // state 1 to both lookups. The second toggle sends state 0.
    EXPECT_FALSE(app->configReadBool("/General/AutoFind", true));
    EXPECT_EQ(lookupControls(), (Controls{{"Bonjour", 1}, {"Bonjour SSL", 1}}));
    seen.clear();
    appevents::post(ID_TOGGLE_AUTO_FIND);
    drainEvents();
    EXPECT_TRUE(app->configReadBool("/General/AutoFind", false));
    EXPECT_EQ(lookupControls(), (Controls{{"Bonjour", 0}, {"Bonjour SSL", 0}}));
    seen.clear();
    appevents::post(ID_DISABLE_AUTO_FIND);
    drainEvents();
    EXPECT_FALSE(app->configReadBool("/General/AutoFind", true));
    EXPECT_EQ(lookupControls(), (Controls{{"Bonjour", 1}, {"Bonjour SSL", 1}}));

    appevents::post(ID_TOGGLE_USE_ALL_HUB_ADDRESSES);
    drainEvents();
    EXPECT_TRUE(app->configReadBool("/General/UseAllHubAddresses", false));
    appevents::post(ID_TOGGLE_USE_ALL_HUB_ADDRESSES);
    drainEvents();
    EXPECT_FALSE(app->configReadBool("/General/UseAllHubAddresses", true));

    // Only exactly "1" counts as on.
    struct Case {
        const char* stored;
        const char* written;
    };
    // The cases run in order on one key. With no stored value the result is "1". Then "1" becomes
    // "0", and "0" becomes "1". "yes" is not "1", so it also becomes "1".
    for (const Case& c : {Case{nullptr, "1"}, Case{"1", "0"}, Case{"0", "1"}, Case{"yes", "1"}}) {
        if (c.stored) app->configWriteString("/AutoShare/X", c.stored);
        EXPECT_EQ(app->toggleStringSetting("/AutoShare/X"), c.written);
        EXPECT_EQ(app->configReadString("/AutoShare/X", ""), c.written);
    }
}

TEST_F(Requests, TraceMessagesFollowOnlyTheTwoTexts) {
    struct Case {
        const char* text;
        bool before, after;
    };
    // Only "TRACEMSGS=ON", matched without regard to case, turns tracing on, and "traceMsgs=off"
    // turns it off. "=1" and a trailing space leave it false.
    const Case cases[] = {{"TRACEMSGS=ON", false, true}, {"traceMsgs=1", false, false},
                          {"traceMsgs=off", true, false}, {"traceMsgs=on ", false, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        app->traceMessages = c.before;
        appevents::postText(ID_SET_TRACE_MESSAGES, c.text);
        drainEvents();
        EXPECT_EQ(app->traceMessages.load(), c.after);
    }
}

TEST_F(Requests, RenameGivesTheNicknameToTheFirstMatchingHub) {
    // The two hubs' names differ only in case, so name matching must ignore case. The ports and
    // serials tell the hubs apart.
    postConnection(connectionRecord(1, 1, "Twin", 30001, "S1"));
    postConnection(connectionRecord(2, 1, "twin", 30002, "S2"));
    struct Case {
        const char* name;
        RenameServerPayload request;
        std::vector<std::string> localNames;  // of connections 1 and 2 afterwards
        std::string setting;                  // the key written, empty: none
        bool reposted;                        // a live connection got the name
    };
    const Case cases[] = {
        {"by name and port", {"TWIN:30002", "", "desk"}, {"", "desk"}, "/Hubs/S2", true},
        {"by name, any port: the first", {"twin", "", "front"}, {"front", "desk"}, "/Hubs/S1", true},
        {"by serial", {"", "s2", "lab"}, {"front", "lab"}, "/Hubs/S2", true},
        {"by serial, port not matching", {":30001", "S2", "x"}, {"front", "lab"}, "/Hubs/S2", false},
        {"not connected: only the setting", {"", "S9", "later"}, {"front", "lab"}, "/Hubs/S9", false},
        {"nothing named", {"", "", "none"}, {"front", "lab"}, "", false},
    };
    // configReset clears the settings each round, but local names in the table carry over. Worked
    // example: "front" set on hub 1 in the second case is still there in every later case.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        seen.clear();
        app->configReset();
        appevents::post(ID_RENAME_SERVER, c.request);
        drainEvents();
        std::vector<std::string> names;
        for (int id : {1, 2}) names.push_back(app->hubTable.at(id)->connectionEvent->localName.utf8_string());
        EXPECT_EQ(names, c.localNames);
        for (const char* key : {"/Hubs/S1", "/Hubs/S2", "/Hubs/S9"}) {
            wxString value;
            // configReadString reports whether the key exists. Exactly the one key a case names
            // must be written, and its value must be the requested nickname.
            EXPECT_EQ(app->configReadString(key, &value), c.setting == key) << key;
            if (c.setting == key) {
                EXPECT_EQ(value, c.request.serverName);
            }
        }
        // A renamed connection's record goes round again with its new name.
        const auto reposted = withId(ID_CONNECTION_EVENT);
        ASSERT_EQ(reposted.size(), c.reposted ? 1u : 0u);
        if (c.reposted) {
            EXPECT_EQ(reposted[0].GetPayload<ConnectionEvent>().localName, c.request.serverName);
        }
    }
}

TEST_F(Requests, InstallRequestWaitsUntilNoDeviceIsInUse) {
    // With components.driverDevices set to 1 and the driver bound, the request is refused with a
    // message box. No exit request is posted and the relaunch flag stays clear.
    components.driverDevices = 1;
    app->bindClientDriver();
    appevents::post(ID_INSTALL_UNINSTALL_SERVICE);
    drainEvents();
    ASSERT_EQ(withId(ID_SINGLE_MESSAGE_BOX).size(), 1u);
    EXPECT_EQ(withId(ID_SINGLE_MESSAGE_BOX)[0].GetPayload<MessageBoxEvent>().text,
              "You must stop using all USB devices before installing the Manager as a service");
    EXPECT_TRUE(withId(ID_EXIT_REQUEST).empty());
    EXPECT_FALSE(app->relaunchElevatedInstallOnExit);

    // With the driver gone, the handler is called directly so the flag can be checked and cleared
    // before the exit request is drained.
    app->clientDriver.reset();
    wxThreadEvent request(wxEVT_THREAD, ID_INSTALL_UNINSTALL_SERVICE);
    app->handleInstallUninstallServiceRequest(request);
    EXPECT_TRUE(app->relaunchElevatedInstallOnExit);
    app->relaunchElevatedInstallOnExit = false;  // this test starts nothing elevated
    drainEvents();
    ASSERT_EQ(withId(ID_EXIT_REQUEST).size(), 1u);
    // The exit it asks for is not meant to ask the user first.
    EXPECT_FALSE(withId(ID_EXIT_REQUEST)[0].GetPayload<AppExitRequestPayload>().ask);
}

TEST_F(Requests, PowerCycleSwitchesThePortBackOnAfterThePauseUnlessStopped) {
    app->configWriteInt("/General/PortPowerCycleTime", 0, true);  // raised to the minimum, 1 s
    const auto start = std::chrono::steady_clock::now();
    appevents::post(ID_POWER_CYCLE_REQUEST, QualifiedAddressPayload(11234, 3));
    drainEvents();
    ASSERT_GE(withId(ID_PORT_POWER_CONTROL).size(), 1u);
    const auto off = withId(ID_PORT_POWER_CONTROL)[0].GetPayload<PortPowerControlPayload>();
    EXPECT_EQ(off.on, 0);
    EXPECT_EQ(off.address, 11234u);
    EXPECT_EQ(off.connectionId, 3);
    // Polls while draining events until the switch-on arrives. The pause runs outside the test
    // thread.
    ASSERT_TRUE(testenv::waitFor([&] {
        drainEvents();
        return withId(ID_PORT_POWER_CONTROL).size() == 2;
    }));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 1s);
    const auto on = withId(ID_PORT_POWER_CONTROL)[1].GetPayload<PortPowerControlPayload>();
    EXPECT_EQ(on.on, 1);
    EXPECT_EQ(on.address, 11234u);
    EXPECT_EQ(on.connectionId, 3);

    // A stop during the pause cancels the switch-on and does not wait it out.
    app->configWriteInt("/General/PortPowerCycleTime", 60, true);
    appevents::post(ID_POWER_CYCLE_REQUEST, QualifiedAddressPayload(5, 3));
    drainEvents();
    // The first cycle's thread has already been joined, so the only pending post is the second
    // cycle's switch-on.
    EXPECT_EQ(app->delayedPosts.pending(), 1u) << "the finished thread was joined";
    const auto stopAt = std::chrono::steady_clock::now();
    // releaseParts must cancel the 60 s wait rather than sit it out. The 5 s bound checks this.
    app->releaseParts();
    EXPECT_LT(std::chrono::steady_clock::now() - stopAt, 5s);
    EXPECT_EQ(app->delayedPosts.pending(), 0u);
    drainEvents();
    // The three are the first switch-off, its switch-on, and the second switch-off; the cancelled
    // switch-on never arrives.
    EXPECT_EQ(withId(ID_PORT_POWER_CONTROL).size(), 3u) << "the second switch-off only";
}

TEST_F(Requests, DebugModeNeedsExactlyOneHub) {
    // The table is empty, so the toggle shows one message box, leaves debugMode off and queues no
    // question.
    appevents::post(ID_TOGGLE_DEBUG_MODE);
    drainEvents();
    ASSERT_EQ(withId(ID_SINGLE_MESSAGE_BOX).size(), 1u);
    EXPECT_EQ(withId(ID_SINGLE_MESSAGE_BOX)[0].GetPayload<MessageBoxEvent>().text,
              "Please connect to a server before using Debug Mode");
    EXPECT_FALSE(app->debugMode);
    EXPECT_TRUE(app->questions.empty());
}

}  // namespace
