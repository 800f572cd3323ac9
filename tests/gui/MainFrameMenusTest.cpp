// The menu bar and the tree's popup menus of the real GUI controller: each item,
// chosen on a row of the right kind, posts its request with its payload; on a row
// of another kind it posts nothing. Rows come from hub, group and device records
// posted on the bus as the hub link posts them. A recorder bound after the GUI
// (whose handlers then run after it) sees even the events that the GUI consumes.

#include <gtest/gtest.h>

#include <gtk/gtk.h>
#include <wx/menu.h>
#include <wx/textdlg.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "manager/events/AddressConnIdStringPayload.h"
#include "manager/events/AppExitRequestPayload.h"
#include "manager/events/EmptyPayload.h"
#include "manager/events/HostPortPayload.h"
#include "manager/events/MessageBoxEvent.h"
#include "manager/events/QualifiedAddressPayload.h"
#include "manager/events/QualifiedGroupPayload.h"
#include "manager/events/RenameServerPayload.h"
#include "manager/events/ToggleAutoUseGroupPayload.h"
#include "manager/gui/GUIController.h"
#include "manager/gui/MainFrame.h"
#include "manager/gui/MenuActions.h"
#include "manager/gui/TreeItemData.h"
#include "tests/gui/GuiSupport.h"
#include "tests/support/BusRecorder.h"
#include "tests/support/FakeApplication.h"

namespace {

// Fake application for the menu tests. Its support file always lands at one fixed path, so the
// support-file item's message can be checked word for word. Its driver version can be changed
// between menu openings. The second test sets it to 3 and then 2 and expects menuAddressAssignment
// to be enabled only above 2.
class MenuApplication : public FakeApplication {
public:
    int getDriverVersion() override { return driverVersion; }
    wxString CreateSupportZip(const wxString&) override { return "/tmp/support.zip"; }
    // Starts at 3, so port assignment is enabled unless a test lowers it.
    int driverVersion = 3;
};

// Serves as both the connection UUID and the bound UUID of state-2 records. A bound UUID equal to
// the connection's own is what makes group 4 and device 1002 count as used by this client.
const std::array<uint8_t, 16> kHere = {1, 2, 3};

ConnectionEvent hubRecord() {
    ConnectionEvent c;
    c.connectionId = 7;
    c.state = 1;
    c.secure = true;
    c.serverSerial = "SER1";
    c.serverName = "hub-one";
    c.host = "hub.local";
    c.peer = "127.0.0.2";
    c.port = 7575;
    c.uuid = kHere;
    return c;
}

// State 1 leaves the group free. State 2 also binds it to kHere, so the connect-once item toggles
// between a use request (group 3) and a stop request (group 4).
GroupEvent groupRecord(uint8_t number, uint8_t state) {
    GroupEvent g;
    g.connectionId = 7;
    g.group = number;
    g.state = state;
    g.serverSerial = "SER1";
    g.serverName = "hub-one";
    g.nickname = wxString::Format("group %d", number);
    g.connectionUUID = kHere;
    if (state == 2) g.boundConnectionUUID = kHere;
    return g;
}

// A state-2 device is bound here and gets virtual port 5. That is why the port-assignment item
// posts for device 1002 but not for 1001.
DeviceEvent deviceRecord(uint32_t address, uint8_t group, uint8_t state) {
    DeviceEvent d;
    d.connectionId = 7;
    d.address = address;
    d.group = group;
    d.state = state;
    d.portOnHub = 1;
    d.idVendor = 0x1234;
    d.idProduct = 0x5678;
    d.product = "Widget";
    d.serverSerial = "SER1";
    d.serverName = "hub-one";
    d.connectionUUID = kHere;
    if (state == 2) {
        d.boundConnectionUUID = kHere;
        d.virtualPort = 5;
    }
    return d;
}

class MainFrameMenus : public ::testing::Test {
protected:
    void SetUp() override {
        guitest::loadUserInterface();
        app.configWriteString("/Settings/ClientId", "test-pc");
        // Written before the controller is built, because the popups take their shape from the
        // settings at construction. The second test checks that the hub popup lacks
        // menuItemConnectWebUi while its command still works.
        app.configWriteString("/General/HideMenuItems", "ServerMenu^Open Web UI");
        gui = std::make_unique<GUIController>(wxString(), app, false);
        ASSERT_NE(gui->frame(), nullptr);
        // Bound after the GUI: runs before its handlers and lets every event on.
        bus.Bind(wxEVT_THREAD, [this](wxThreadEvent& ev) {
            seen.push_back(ev);
            ev.Skip();
        });
        // Hub first, then each group before its device. Group 3 is free and holds device 1001;
        // group 4 is used here and holds device 1002.
        appevents::post(ID_CONNECTION_EVENT, hubRecord());
        appevents::post(ID_GROUP_EVENT, groupRecord(3, 1));
        appevents::post(ID_DEVICE_EVENT, deviceRecord(1001, 3, 1));
        appevents::post(ID_GROUP_EVENT, groupRecord(4, 2));
        appevents::post(ID_DEVICE_EVENT, deviceRecord(1002, 4, 2));
        bus.dispatch();
        // The last record's row existing shows that every record posted above was handled.
        ASSERT_TRUE(row("device 1002").IsOk());
        // Drops the setup records so that only what a chosen item posts is checked.
        seen.clear();
        // Replaces the real browser with a recorder that reports success. TearDown puts back an
        // empty launcher.
        menuactions::setBrowserLauncher([this](const wxString& url) {
            opened.push_back(url);
            return true;
        });
    }
    void TearDown() override {
        menuactions::setBrowserLauncher({});
        // The controller is stopped before it is destroyed. The yield afterwards runs toolkit
        // events still queued for the freed windows.
        if (gui) gui->stop();
        gui.reset();
        guitest::yield();
    }

    // Each name maps to a row of connection 7; any other name, such as "root", gives the tree's
    // root, used for menu-bar items. Note that findDeviceItem takes the address first and the
    // connection second, the reverse of findGroupItem.
    wxTreeItemId row(const std::string& which) {
        if (which == "hub") return gui->findConnectionItem(7);
        if (which == "group 3") return gui->findGroupItem(7, 3);
        if (which == "group 4") return gui->findGroupItem(7, 4);
        if (which == "device 1001") return gui->findDeviceItem(1001, 7);
        if (which == "device 1002") return gui->findDeviceItem(1002, 7);
        return gui->tree()->GetRootItem();
    }

    // The item chosen as the user chooses it: on the row it was opened for, its
    // command travelling from the tree (popups) or the frame (menu bar).
    void choose(const std::string& rowName, const char* item, bool popup) {
        wxTreeCtrl* tree = gui->tree();
        const wxTreeItemId r = row(rowName);
        // Clears any rows left selected by an earlier case. The chosen row is then both selected
        // and focused, as a user's click leaves it.
        tree->UnselectAll();
        tree->SelectItem(r);
        tree->SetFocusedItem(r);
        wxCommandEvent ev(wxEVT_MENU, XRCID(item));
        // Popup commands start at the tree with the tree as their source; menu-bar commands start
        // at the frame.
        wxEvtHandler* target = popup ? tree->GetEventHandler() : gui->frame()->GetEventHandler();
        ev.SetEventObject(popup ? static_cast<wxObject*>(tree) : gui->frame());
        target->ProcessEvent(ev);
        // Delivers what the handlers posted, so the recorder has it before the case is checked.
        bus.dispatch();
    }

    BusRecorder bus;
    MenuApplication app;
    std::unique_ptr<GUIController> gui;
    // Copies of every bus event in arrival order, filled by the recorder bound in SetUp.
    std::vector<wxThreadEvent> seen;
    std::vector<wxString> opened;
};

// Returns the payload of the first recorded event with this id, read as T. Returns nullopt when no
// such event was seen.
template <typename T>
std::optional<T> payloadOf(const std::vector<wxThreadEvent>& seen, int id) {
    for (const auto& ev : seen)
        if (ev.GetId() == id) return appevents::payload<T>(ev);
    return std::nullopt;
}

}  // namespace

TEST_F(MainFrameMenus, EveryItemPostsItsRequestWithItsPayloadOnlyForItsKindOfRow) {
    using Check = std::function<void(const std::vector<wxThreadEvent>&)>;
    // Each factory returns a check for one request id. All of them expect connection 7, the only
    // connection the setup posts.
    auto address = [](int id, uint32_t a) -> Check {
        return [=](const std::vector<wxThreadEvent>& s) {
            const auto p = payloadOf<QualifiedAddressPayload>(s, id);
            ASSERT_TRUE(p);
            EXPECT_EQ(p->address, a);
            EXPECT_EQ(p->connectionId, 7);
        };
    };
    auto group = [](int id, uint32_t g) -> Check {
        return [=](const std::vector<wxThreadEvent>& s) {
            const auto p = payloadOf<QualifiedGroupPayload>(s, id);
            ASSERT_TRUE(p);
            EXPECT_EQ(p->group, g);
            EXPECT_EQ(p->connectionId, 7);
        };
    };
    // The port is always 7575 because it comes from hubRecord. Only the host differs between the
    // known-hub and hide items.
    auto hostPort = [](int id, const char* host) -> Check {
        return [=](const std::vector<wxThreadEvent>& s) {
            const auto p = payloadOf<HostPortPayload>(s, id);
            ASSERT_TRUE(p);
            EXPECT_EQ(p->host, host);
            EXPECT_EQ(p->port, 7575);
        };
    };
    // The expected "typed name" is what the modal answerer below enters in every text prompt.
    auto named = [](int id, uint32_t a) -> Check {
        return [=](const std::vector<wxThreadEvent>& s) {
            const auto p = payloadOf<AddressConnIdStringPayload>(s, id);
            ASSERT_TRUE(p);
            EXPECT_EQ(p->address, a);
            EXPECT_EQ(p->connectionId, 7);
            EXPECT_EQ(p->string, "typed name");
        };
    };
    struct Case {
        const char* item;
        bool popup;
        const char* row;       // the row it was opened for
        int id;                // 0: nothing posted
        Check check;
    };
    // Each item is tried on its own kind of row and on other kinds, where id 0 expects silence.
    // The share item depends on the device's group: on device 1001, whose group 3 is free, it asks
    // for the whole group. On device 1002, used here, it stops the device.
    const Case cases[] = {
        // menu bar (any row)
        {"menuItemRefresh", false, "root", ID_REFRESH,
         [](const auto& s) { EXPECT_TRUE(payloadOf<EmptyPayload>(s, ID_REFRESH)); }},
        {"menuItemExit", false, "root", ID_EXIT_REQUEST,
         [](const auto& s) {
             const auto p = payloadOf<AppExitRequestPayload>(s, ID_EXIT_REQUEST);
             ASSERT_TRUE(p);
             // Exit from the menu asks for confirmation rather than quitting outright.
             EXPECT_TRUE(p->ask);
         }},
        {"menuSystemMessages", false, "root", ID_SHOW_LOG_VIEWER, nullptr},
        {"menuLatencyGraph", false, "root", ID_SHOW_STATISTICS, nullptr},
        {"menuItemAbout", false, "root", ID_SHOW_ABOUT, nullptr},
        {"menuItemCreateSupportFile", false, "root", ID_SINGLE_MESSAGE_BOX,
         [](const auto& s) {
             const auto p = payloadOf<MessageBoxEvent>(s, ID_SINGLE_MESSAGE_BOX);
             ASSERT_TRUE(p);
             // The path in the message is the one MenuApplication::CreateSupportZip returns.
             EXPECT_EQ(p->text, "Support file written to /tmp/support.zip");
         }},
        // hub rows
        {"knownHubMenuItem", true, "hub", ID_ADD_KNOWN_HUB, hostPort(ID_ADD_KNOWN_HUB, "127.0.0.2")},
        {"hideHubMenuItem", true, "hub", ID_ADD_HIDDEN_HUB, hostPort(ID_ADD_HIDDEN_HUB, "hub.local")},
        {"renameServerMenuItem", true, "hub", ID_RENAME_SERVER,
         [](const auto& s) {
             const auto p = payloadOf<RenameServerPayload>(s, ID_RENAME_SERVER);
             ASSERT_TRUE(p);
             // The serial comes from the hub record; the new name comes from the answerer.
             EXPECT_EQ(p->serverSerial, "SER1");
             EXPECT_EQ(p->serverName, "typed name");
         }},
        {"knownHubMenuItem", true, "group 3", 0, nullptr},
        {"renameServerMenuItem", true, "device 1001", 0, nullptr},
        // group rows
        {"connectOnceGroupMenuItem", true, "group 3", ID_USE_GROUP_REQUEST, group(ID_USE_GROUP_REQUEST, 3)},
        {"connectOnceGroupMenuItem", true, "group 4", ID_STOP_USING_GROUP_REQUEST,
         group(ID_STOP_USING_GROUP_REQUEST, 4)},
        {"enableAutoConnectGroupMenuItem", true, "group 3", ID_TOGGLE_AUTO_USE_GROUP,
         [](const auto& s) {
             const auto p = payloadOf<ToggleAutoUseGroupPayload>(s, ID_TOGGLE_AUTO_USE_GROUP);
             ASSERT_TRUE(p);
             EXPECT_EQ(p->group, 3u);
             EXPECT_EQ(p->serverSerial, "SER1");
             // The payload carries the group's current state, which is 1 for group 3.
             EXPECT_EQ(p->state, 1);
         }},
        {"renameGroupMenuItem", true, "group 3", ID_RENAME_GROUP, named(ID_RENAME_GROUP, 3)},
        {"connectOnceGroupMenuItem", true, "hub", 0, nullptr},
        {"renameGroupMenuItem", true, "device 1001", 0, nullptr},
        // device rows
        {"shareMenuItem", true, "device 1001", ID_USE_GROUP_REQUEST, group(ID_USE_GROUP_REQUEST, 3)},
        {"shareMenuItem", true, "device 1002", ID_STOP_USING_DEVICE_REQUEST,
         address(ID_STOP_USING_DEVICE_REQUEST, 1002)},
        {"deviceNicknameMenuItem", true, "device 1001", ID_SET_DEVICE_NICKNAME, named(ID_SET_DEVICE_NICKNAME, 1001)},
        {"devicePowerCycleMenuItem", true, "device 1001", ID_POWER_CYCLE_REQUEST,
         address(ID_POWER_CYCLE_REQUEST, 1001)},
        {"deviceAssignVirtualPortMenuItem", true, "device 1002", ID_TOGGLE_ASSIGN_VIRTUAL_PORT,
         address(ID_TOGGLE_ASSIGN_VIRTUAL_PORT, 1002)},
        {"deviceAssignVirtualPortMenuItem", true, "device 1001", 0, nullptr},  // not in use here
        {"shareMenuItem", true, "group 3", 0, nullptr},
        {"devicePowerCycleMenuItem", true, "hub", 0, nullptr},
    };
    // Prompts are answered with a new name; any other dialog is closed.
    guitest::ModalAnswers answers([](wxDialog* dialog) {
        if (auto* entry = dynamic_cast<wxTextEntryDialog*>(dialog)) {
            entry->SetValue("typed name");
            return int(wxID_OK);
        }
        return int(wxID_CANCEL);
    });
    for (const Case& c : cases) {
        // Labels any failure with the item and row of the case.
        SCOPED_TRACE(std::string(c.item) + " on " + c.row);
        seen.clear();
        choose(c.row, c.item, c.popup);
        if (c.id == 0) {
            // gtest evaluates the streamed text only when the expectation fails, and then seen is
            // not empty, so front() always has an element.
            EXPECT_TRUE(seen.empty()) << seen.size() << " events, first id " << seen.front().GetId();
            continue;
        }
        ASSERT_FALSE(seen.empty());
        // The request must be the first event the choice causes. The check then looks up the first
        // event of that id.
        EXPECT_EQ(seen.front().GetId(), c.id);
        if (c.check) c.check(seen);
    }
}

TEST_F(MainFrameMenus, FrameItemsActOnTheFrameTheBrowserAndTheMenusState) {
    // Always on top: the setting flips and the frame follows it.
    for (bool expected : {true, false}) {
        // Each choice flips the setting: the first sets it true and the second false.
        choose("root", "menuAlwaysOnTop", false);
        // The default is the opposite of the expected value, so a missing key fails the check.
        EXPECT_EQ(app.configReadBool("/General/AlwaysOnTop", !expected), expected);
        EXPECT_EQ((gui->frame()->GetWindowStyleFlag() & wxSTAY_ON_TOP) != 0, expected);
    }
    // Neither toggle posts anything on the bus.
    EXPECT_TRUE(seen.empty());

    // The online manual opens in the browser (the web interface item is hidden
    // by the settings, but its command still opens the hub's page).
    choose("root", "menuItemOnlineManual", false);
    choose("hub", "menuItemConnectWebUi", true);
    // The manual's address comes first, then the hub page, built from the hub record's peer.
    EXPECT_EQ(opened, (std::vector<wxString>{menuactions::kOnlineManualUrl, "https://127.0.0.2/"}));

    // The settings' visibility rules shaped the popups at construction.
    EXPECT_EQ(gui->popupMenu(TreeItemData::kHub)->FindItem(XRCID("menuItemConnectWebUi")), nullptr);
    // Only the items listed in the settings are removed; the other hub items stay.
    EXPECT_NE(gui->popupMenu(TreeItemData::kHub)->FindItem(XRCID("hideHubMenuItem")), nullptr);
    EXPECT_EQ(gui->popupMenu(TreeItemData::kDevice)->FindItem(XRCID("hotKeysMenuItem")), nullptr);

    // Port assignment is offered while the driver can pin ports.
    wxMenuBar* bar = gui->frame()->GetMenuBar();
    ASSERT_NE(bar, nullptr);
    wxMenu* configure = bar->GetMenu(bar->FindMenu("Configure"));
    ASSERT_NE(configure, nullptr);
    for (int version : {3, 2}) {
        app.driverVersion = version;
        // A menu-open event is sent to the frame, which sets the item's enabled state from the
        // driver version at that moment. With version 3 the item is enabled; with version 2 it is
        // disabled.
        wxMenuEvent open(wxEVT_MENU_OPEN, 0, configure);
        gui->frame()->GetEventHandler()->ProcessEvent(open);
        EXPECT_EQ(configure->FindItem(XRCID("menuAddressAssignment"))->IsEnabled(), version > 2) << version;
    }

    // A double click on a device row of a free group takes the group.
    wxTreeCtrl* tree = gui->tree();
    // Focus is placed on the row before the activation, as a double click would leave it.
    tree->SetFocusedItem(row("device 1001"));
    wxTreeEvent activated(wxEVT_TREE_ITEM_ACTIVATED, tree, row("device 1001"));
    tree->GetEventHandler()->ProcessEvent(activated);
    bus.dispatch();
    const auto p = payloadOf<QualifiedGroupPayload>(seen, ID_USE_GROUP_REQUEST);
    ASSERT_TRUE(p);
    // Activation on a device of the free group 3 asks for the group, as the share item does.
    EXPECT_EQ(p->group, 3u);
}

// A right click on a row makes that row alone the selection before its menu
// shows, also when it was one of several selected rows; the menu acts on it.
TEST_F(MainFrameMenus, RightClickMakesTheRowTheSelection) {
    struct Case {
        const char* name;
        std::vector<const char*> selected;  // before the click
        const char* clicked;
        int menu;  // the kind whose menu shows
    };
    const Case cases[] = {
        {"one of two selected groups", {"group 3", "group 4"}, "group 4", TreeItemData::kGroup},
        {"a row outside the selection", {"group 3"}, "group 4", TreeItemData::kGroup},
        {"one of two selected devices", {"device 1001", "device 1002"}, "device 1001", TreeItemData::kDevice},
        {"the only selected row", {"hub"}, "hub", TreeItemData::kHub},
    };
    wxTreeCtrl* tree = gui->tree();
    // The frame is shown, and the toolkit given a turn, before any popup is opened over it.
    gui->frame()->Show();
    guitest::yield();
    // What the tree had selected when a menu showed; the menu is then closed as
    // Escape would.
    std::vector<wxTreeItemId> selectedAtMenu;
    int shownMenu = 0;
    // Every popup kind gets an open handler. It records which kind showed and the selection at
    // that moment, then closes the popup so the right-click handling returns.
    for (int kind : {TreeItemData::kHub, TreeItemData::kGroup, TreeItemData::kDevice}) {
        wxMenu* menu = gui->popupMenu(kind);
        ASSERT_NE(menu, nullptr);
        menu->Bind(wxEVT_MENU_OPEN, [&, kind, menu](wxMenuEvent& e) {
            // Skipped so the controller's own open handling still runs. Only this popup's own open
            // event is counted.
            e.Skip();
            if (e.GetMenu() != menu) return;
            shownMenu = kind;
            wxArrayTreeItemIds rows;
            tree->GetSelections(rows);
            selectedAtMenu.assign(rows.begin(), rows.end());
            // Popdown is deferred through CallAfter so that it runs once the popup is up, rather
            // than inside its open handler.
            wxTheApp->CallAfter([menu] { gtk_menu_popdown(GTK_MENU(menu->m_menu)); });
        });
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tree->UnselectAll();
        for (const char* r : c.selected) tree->SelectItem(row(r));
        wxArrayTreeItemIds before;
        // Confirms that the tree really holds the multi-row selection before the click.
        ASSERT_EQ(tree->GetSelections(before), c.selected.size());
        selectedAtMenu.clear();
        shownMenu = 0;
        wxTreeEvent click(wxEVT_TREE_ITEM_RIGHT_CLICK, tree, row(c.clicked));
        tree->GetEventHandler()->ProcessEvent(click);
        EXPECT_EQ(shownMenu, c.menu);
        // At the moment the menu showed, the selection was the clicked row alone.
        EXPECT_EQ(selectedAtMenu, std::vector<wxTreeItemId>{row(c.clicked)});
        wxArrayTreeItemIds after;
        ASSERT_EQ(tree->GetSelections(after), 1u);
        EXPECT_EQ(after[0], row(c.clicked));
        EXPECT_EQ(tree->GetFocusedItem(), row(c.clicked));
    }
    // Opening and closing the popups posts nothing on the bus.
    EXPECT_TRUE(seen.empty());
}
