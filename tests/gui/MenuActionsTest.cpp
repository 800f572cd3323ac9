// What the menu actions post for the records of a row: use and stop requests,
// known and hidden hubs, auto-connect, power cycle and port pinning, the support
// file's message, the web addresses opened, and the local-name prompts answered
// through the toolkit's modal-dialog hook.

#include <gtest/gtest.h>

#include <wx/stattext.h>
#include <wx/textdlg.h>

#include <functional>
#include <optional>

#include "manager/events/AddressConnIdStringPayload.h"
#include "manager/events/HostPortPayload.h"
#include "manager/events/MessageBoxEvent.h"
#include "manager/events/QualifiedAddressPayload.h"
#include "manager/events/QualifiedGroupPayload.h"
#include "manager/events/RenameServerPayload.h"
#include "manager/events/ToggleAutoUseGroupPayload.h"
#include "manager/gui/MenuActions.h"
#include "tests/gui/GuiSupport.h"
#include "tests/support/BusRecorder.h"
#include "tests/support/FakeApplication.h"
#include "tests/support/LogCapture.h"

namespace {

// Fake application for the action tests. Only connection 7 has an address, and it is whatever the
// case sets. The support zip records the version text it was given and returns the path or error
// the case chose.
class ActionApplication : public FakeApplication {
public:
    wxString getConnectionIpString(int connectionId) override {
        return connectionId == 7 ? connectionAddress : wxString();
    }
    wxString CreateSupportZip(const wxString& versionText) override {
        notes = versionText;
        return zipResult;
    }
    wxString connectionAddress;
    wxString zipResult;
    wxString notes;
};

const std::array<uint8_t, 16> kHere = {1, 2, 3};
const std::array<uint8_t, 16> kElsewhere = {9, 9, 9};

// Fills the fields groups and devices share. Only a state-2 record gets a bound connection: kHere
// when here is true (this client's own connection) and kElsewhere otherwise.
template <typename Record>
Record used(uint8_t state, bool here) {
    Record r;
    r.connectionId = 7;
    r.state = state;
    r.connectionUUID = kHere;
    r.boundConnectionUUID = state == 2 ? (here ? kHere : kElsewhere) : std::array<uint8_t, 16>{};
    return r;
}

// Group 3 of hub "SER1". Its interface name "eth0" is carried only by the auto-use payload.
GroupEvent group(uint8_t state, bool here) {
    auto g = used<GroupEvent>(state, here);
    g.group = 3;
    g.serverSerial = "SER1";
    g.serverName = "hub-one";
    g.serverInterfaceName = "eth0";
    return g;
}

// Device 1001 in group 3, with no serial. Its stored-name key therefore uses the address: vendor
// 0x1234 = 4660, product 0x5678 = 22136, which gives "/Device/4660.22136.1001".
DeviceEvent device(uint8_t state, bool here) {
    auto d = used<DeviceEvent>(state, here);
    d.address = 1001;
    d.group = 3;
    return d;
}

ConnectionEvent hub(const char* host, const char* peer, int port) {
    ConnectionEvent c;
    c.connectionId = 7;
    c.host = host;
    c.peer = peer;
    c.port = port;
    c.serverSerial = "SER1";
    c.serverName = "hub-one";
    return c;
}

// The texts a dialog shows besides its controls' values.
wxString staticTexts(wxWindow* window) {
    wxString out;
    for (wxWindow* child : window->GetChildren()) {
        if (auto* text = dynamic_cast<wxStaticText*>(child)) out << text->GetLabel();
        out << staticTexts(child);
    }
    return out;
}

template <typename T>
std::optional<T> only(BusRecorder& bus, int id) {
    bus.dispatch();
    // Any extra event, or an event with a different id, gives nullopt, so the caller's ASSERT
    // fails.
    if (bus.events.size() != 1 || bus.events[0].GetId() != id) return std::nullopt;
    return appevents::payload<T>(bus.events[0]);
}

}  // namespace

TEST(MenuActions, UseAndStopRequestsFollowTheRowsState) {
    struct Case {
        const char* name;
        std::function<void()> act;
        int id;  // 0: nothing posted
        uint32_t target;  // group number or device address
    };
    // Free (state 1), used here (state 2, bound to kHere) and used by another client (state 2,
    // bound to kElsewhere).
    const GroupEvent freeGroup = group(1, false), ownGroup = group(2, true), otherGroup = group(2, false);
    // A device's request depends on its group. A free device in a free group takes the whole
    // group; in the client's own group it takes just the device. If the group is used elsewhere,
    // or no group row exists, nothing is posted. A removed group (state 0) posts nothing either.
    const Case cases[] = {
        {"free group", [&] { menuactions::toggleGroupUse(freeGroup); }, ID_USE_GROUP_REQUEST, 3},
        {"own group", [&] { menuactions::toggleGroupUse(ownGroup); }, ID_STOP_USING_GROUP_REQUEST, 3},
        {"group used elsewhere", [&] { menuactions::toggleGroupUse(otherGroup); }, 0, 0},
        {"removed group", [&] { menuactions::toggleGroupUse(group(0, false)); }, 0, 0},
        {"own device", [&] { menuactions::toggleDeviceUse(device(2, true), &ownGroup); },
         ID_STOP_USING_DEVICE_REQUEST, 1001},
        {"device used elsewhere", [&] { menuactions::toggleDeviceUse(device(2, false), &otherGroup); }, 0, 0},
        {"device of a free group", [&] { menuactions::toggleDeviceUse(device(1, false), &freeGroup); },
         ID_USE_GROUP_REQUEST, 3},
        {"free device of the own group", [&] { menuactions::toggleDeviceUse(device(1, false), &ownGroup); },
         ID_USE_DEVICE_REQUEST, 1001},
        {"free device, group elsewhere", [&] { menuactions::toggleDeviceUse(device(1, false), &otherGroup); }, 0, 0},
        {"device without a group row", [&] { menuactions::toggleDeviceUse(device(1, false), nullptr); }, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh recorder per case, so only this case's posts are counted.
        BusRecorder bus;
        c.act();
        bus.dispatch();
        if (c.id == 0) {
            EXPECT_TRUE(bus.events.empty());
            continue;
        }
        ASSERT_EQ(bus.events.size(), 1u);
        EXPECT_EQ(bus.events[0].GetId(), c.id);
        // Group requests carry a group payload; device requests carry an address payload.
        if (c.id == ID_USE_GROUP_REQUEST || c.id == ID_STOP_USING_GROUP_REQUEST) {
            const auto p = appevents::payload<QualifiedGroupPayload>(bus.events[0]);
            ASSERT_TRUE(p);
            EXPECT_EQ(p->group, c.target);
            EXPECT_EQ(p->connectionId, 7);
        } else {
            const auto p = appevents::payload<QualifiedAddressPayload>(bus.events[0]);
            ASSERT_TRUE(p);
            EXPECT_EQ(p->address, c.target);
            EXPECT_EQ(p->connectionId, 7);
        }
    }
}

TEST(MenuActions, KnownAndHiddenHubsArePostedOnceEach) {
    struct Case {
        const char* name;
        bool hide;  // hide the hub (host) or add it to the known hubs (peer)
        ConnectionEvent row;
        const char* listed;
        const char* host;  // null: nothing posted
    };
    const Case cases[] = {
        {"known: the peer text", false, hub("hub.local", "127.0.0.2", 7575), "", "127.0.0.2"},
        {"known: already listed", false, hub("hub.local", "127.0.0.2", 7575), "127.0.0.9:1,127.0.0.2:7575", nullptr},
        {"known: a longer port is another entry", false, hub("hub.local", "127.0.0.2", 7575), "127.0.0.2:75750",
         "127.0.0.2"},
        {"known: no peer text", false, hub("hub.local", "", 7575), "", nullptr},
        {"known: no port", false, hub("hub.local", "127.0.0.2", 0), "", nullptr},
        {"hidden: the host", true, hub("hub.local", "127.0.0.2", 7575), "127.0.0.2:7575", "hub.local"},
        {"hidden: already listed", true, hub("hub.local", "127.0.0.2", 7575), "hub.local:7575", nullptr},
        {"hidden: no host", true, hub("", "127.0.0.2", 7575), "", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ActionApplication app;
        // The action reads this list before posting, to skip a hub that is already there.
        app.configWriteString(c.hide ? "/Settings/HiddenHubs" : "/Settings/ManualHubs", c.listed);
        BusRecorder bus;
        if (c.hide)
            menuactions::hideHub(c.row, app);
        else
            menuactions::addKnownHub(c.row, app);
        bus.dispatch();
        if (!c.host) {
            EXPECT_TRUE(bus.events.empty());
            continue;
        }
        const auto p = only<HostPortPayload>(bus, c.hide ? ID_ADD_HIDDEN_HUB : ID_ADD_KNOWN_HUB);
        ASSERT_TRUE(p);
        EXPECT_EQ(p->host, c.host);
        EXPECT_EQ(p->port, 7575);
    }
}

TEST(MenuActions, GroupAndDeviceRequestsCarryTheRowsFields) {
    {
        BusRecorder bus;
        menuactions::toggleAutoUseGroup(group(2, true));
        const auto p = only<ToggleAutoUseGroupPayload>(bus, ID_TOGGLE_AUTO_USE_GROUP);
        ASSERT_TRUE(p);
        EXPECT_EQ(p->serverSerial, "SER1");
        EXPECT_EQ(p->serverName, "hub-one");
        EXPECT_EQ(p->serverInterfaceName, "eth0");
        EXPECT_EQ(p->group, 3u);
        EXPECT_EQ(p->connectionId, 7);
        // The payload carries the row's state unchanged, here 2.
        EXPECT_EQ(p->state, 2);
    }
    {
        BusRecorder bus;
        menuactions::powerCycleDevice(device(1, false));
        const auto p = only<QualifiedAddressPayload>(bus, ID_POWER_CYCLE_REQUEST);
        ASSERT_TRUE(p);
        EXPECT_EQ(p->address, 1001u);
        EXPECT_EQ(p->connectionId, 7);
    }
    for (bool here : {true, false}) {
        BusRecorder bus;
        menuactions::toggleAssignVirtualPort(device(2, here));
        bus.dispatch();
        if (!here) {
            // Port pinning is toggled only for a device bound to this client's connection.
            EXPECT_TRUE(bus.events.empty());  // only a device this client uses
            continue;
        }
        const auto p = only<QualifiedAddressPayload>(bus, ID_TOGGLE_ASSIGN_VIRTUAL_PORT);
        ASSERT_TRUE(p);
        EXPECT_EQ(p->address, 1001u);
    }
}

TEST(MenuActions, SupportFileReportsWhereItWentOrWhyNot) {
    for (const char* result : {"/tmp/velm-support.zip", "ERROR: disk full"}) {
        SCOPED_TRACE(result);
        ActionApplication app;
        app.zipResult = result;
        BusRecorder bus;
        menuactions::createSupportFile(app);
        const auto box = only<MessageBoxEvent>(bus, ID_SINGLE_MESSAGE_BOX);
        ASSERT_TRUE(box);
        // A result that starts with "ERROR:" is reported with the suffix ", unable to write
        // support file". Any other result is reported as the path written.
        EXPECT_EQ(box->text, wxString(result).StartsWith("ERROR:")
                                 ? wxString("ERROR: disk full, unable to write support file")
                                 : wxString("Support file written to /tmp/velm-support.zip"));
        EXPECT_EQ(box->style, wxOK);
        // The text handed to the zip names the program and its build, and it ends with a CRLF.
        EXPECT_TRUE(app.notes.Contains("Velmora Manager 3.1.26.1 (Compiled: ")) << app.notes;
        EXPECT_TRUE(app.notes.EndsWith(")\r\n"));
    }
}

TEST(MenuActions, WebAddressesOpenInTheBrowserAndAFailedStartIsLogged) {
    std::vector<wxString> opened;
    bool starts = true;
    // The launcher records each address and returns starts, so the test can make a launch fail.
    menuactions::setBrowserLauncher([&](const wxString& url) {
        opened.push_back(url);
        return starts;
    });
    struct Case {
        const char* name;
        ConnectionEvent row;
        const char* connectionAddress;
        const char* url;
    };
    // Addresses are chosen in this order: the peer text, then the application's address for
    // connection 7, then the host name. An IPv6 address goes in brackets.
    const Case cases[] = {
        {"the peer text", hub("hub.local", "127.0.0.2", 7575), "127.0.0.3", "https://127.0.0.2/"},
        {"the connection's address", hub("hub.local", "", 7575), "127.0.0.3", "https://127.0.0.3/"},
        {"the host name", hub("hub.local", "", 7575), "", "https://hub.local/"},
        {"an IPv6 peer", hub("hub.local", "::1", 7575), "", "https://[::1]/"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ActionApplication app;
        app.connectionAddress = c.connectionAddress;
        // The row is copied because openWebUi writes the connection's address back into its peer
        // field.
        ConnectionEvent row = c.row;
        opened.clear();
        menuactions::openWebUi(row, app);
        EXPECT_EQ(opened, std::vector<wxString>{c.url});
        if (wxString(c.name) == "the connection's address") {
            EXPECT_EQ(row.peer, "127.0.0.3");  // kept in the row
        }
    }

    opened.clear();
    starts = false;
    LogCapture log;
    menuactions::openOnlineManual();
    EXPECT_EQ(opened, std::vector<wxString>{menuactions::kOnlineManualUrl});
    // A launch that reports failure is logged as an error. The address is still handed to the
    // launcher.
    EXPECT_TRUE(log.contains("Browser didn't launch ok", wxLOG_Error)) << log.dump();
    menuactions::setBrowserLauncher({});
}

TEST(MenuActions, LocalNamePromptsPostOnlyAChangedName) {
    // Loads the user interface resources before any prompt is built.
    guitest::loadUserInterface();
    struct Case {
        const char* name;
        std::function<void(ActionApplication&)> setUp;
        std::function<void(ActionApplication&)> act;
        const char* message;
        const char* initial;
        std::optional<wxString> typed;  // nullopt: Cancel
        int id;                         // 0: nothing posted
    };
    auto renameHub = [](ActionApplication& app) { menuactions::renameServer(nullptr, hub("h", "p", 1), app); };
    auto renameGroup = [](ActionApplication& app) {
        GroupEvent g = group(1, false);
        g.nickname = "hub's name";
        menuactions::renameGroup(nullptr, g, app);
    };
    auto renameNamedGroup = [](ActionApplication& app) {
        GroupEvent g = group(1, false);
        g.nickname = "hub's name";
        g.localName = "mine";
        menuactions::renameGroup(nullptr, g, app);
    };
    auto renameDevice = [](ActionApplication& app) {
        DeviceEvent d = device(1, false);
        d.idVendor = 0x1234;
        d.idProduct = 0x5678;
        d.product = "Widget";
        menuactions::renameDevice(nullptr, d, app);
    };
    auto none = [](ActionApplication&) {};
    // The prompt starts with the stored local name when one exists, otherwise with the name in the
    // record. The keys are "/Hubs/<serial>", "/Group/<serial>.<group>" and
    // "/Device/<vendor>.<product>.<address>". An unchanged or cancelled entry posts nothing, while
    // an emptied one is posted.
    const Case cases[] = {
        {"hub: the hub's name, renamed", none, renameHub, "Please enter a local name for this USB Hub", "hub-one",
         wxString("desk hub"), ID_RENAME_SERVER},
        {"hub: the stored name, emptied", [](ActionApplication& a) { a.configWriteString("/Hubs/SER1", "old"); },
         renameHub, "Please enter a local name for this USB Hub", "old", wxString(""), ID_RENAME_SERVER},
        {"hub: unchanged", none, renameHub, "Please enter a local name for this USB Hub", "hub-one",
         wxString("hub-one"), 0},
        {"hub: cancelled", none, renameHub, "Please enter a local name for this USB Hub", "hub-one", std::nullopt, 0},
        {"group: the hub's name for it", none, renameGroup, "Please enter a local name for this group", "hub's name",
         wxString("left rack"), ID_RENAME_GROUP},
        {"group: its local name", [](ActionApplication& a) { a.configWriteString("/Group/SER1.3", "mine"); },
         renameNamedGroup, "Please enter a local name for this group", "mine", wxString("mine"), 0},
        {"device: the product, no serial: the address in the key", none, renameDevice,
         "Please enter a local name for this device", "Widget", wxString("scanner"), ID_SET_DEVICE_NICKNAME},
        {"device: the stored name",
         [](ActionApplication& a) { a.configWriteString("/Device/4660.22136.1001", "old scanner"); }, renameDevice,
         "Please enter a local name for this device", "old scanner", std::nullopt, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ActionApplication app;
        c.setUp(app);
        wxString message, caption, initial;
        // Records the prompt's message, caption and initial text, then answers with the case's
        // text or cancels.
        guitest::ModalAnswers answers([&](wxDialog* dialog) {
            auto* entry = dynamic_cast<wxTextEntryDialog*>(dialog);
            if (!entry) return int(wxID_CANCEL);
            message = staticTexts(entry);
            caption = entry->GetTitle();
            initial = entry->GetValue();
            if (!c.typed) return int(wxID_CANCEL);
            entry->SetValue(*c.typed);
            return int(wxID_OK);
        });
        BusRecorder bus;
        c.act(app);
        bus.dispatch();
        // Exactly one prompt per action.
        EXPECT_EQ(answers.shown, 1);
        EXPECT_EQ(message, c.message);
        EXPECT_EQ(caption, "Velmora Manager");
        EXPECT_EQ(initial, c.initial);
        if (c.id == 0) {
            EXPECT_TRUE(bus.events.empty());
            continue;
        }
        ASSERT_EQ(bus.events.size(), 1u);
        EXPECT_EQ(bus.events[0].GetId(), c.id);
        if (c.id == ID_RENAME_SERVER) {
            const auto p = appevents::payload<RenameServerPayload>(bus.events[0]);
            ASSERT_TRUE(p);
            // The rename request leaves hostnameColonPort empty and names the hub by its serial
            // only.
            EXPECT_EQ(p->hostnameColonPort, "");
            EXPECT_EQ(p->serverSerial, "SER1");
            EXPECT_EQ(p->serverName, *c.typed);
        } else {
            const auto p = appevents::payload<AddressConnIdStringPayload>(bus.events[0]);
            ASSERT_TRUE(p);
            EXPECT_EQ(p->address, c.id == ID_RENAME_GROUP ? 3u : 1001u);  // a group's number rides as the address
            EXPECT_EQ(p->connectionId, 7);
            EXPECT_EQ(p->string, *c.typed);
        }
    }
}
