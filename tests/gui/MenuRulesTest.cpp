// The rules that shape the hub tree's popup menus, on the menus of the user
// interface document: items hidden by the settings, labels and states of the
// group and device menus by the records of the row, and the assign-port item that
// comes and goes with the driver version and its setting.

#include <gtest/gtest.h>

#include <wx/menu.h>

#include <memory>
#include <string>
#include <vector>

#include "manager/gui/MenuActions.h"
#include "tests/gui/GuiSupport.h"
#include "tests/support/FakeApplication.h"

namespace {

// Fake application for every case in this file. Its driver version can be set per row and starts
// at 2, the version at which the device cases expect no assign-port item.
class MenuApplication : public FakeApplication {
public:
    int getDriverVersion() override { return driverVersion; }
    int driverVersion = 2;
};

// Loads the user interface before each lookup so the resource registry holds the named menu. The
// caller owns the menu through the unique_ptr, and a null result means the name was not found,
// which every test asserts against.
std::unique_ptr<wxMenu> loadMenu(const char* name) {
    guitest::loadUserInterface();
    return std::unique_ptr<wxMenu>(wxXmlResource::Get()->LoadMenu(name));
}

// Gives the menu's labels in order, with each separator as "--", so one vector comparison checks
// both which items remain and where the separators sit. GetItemLabelText drops mnemonics and
// accelerators, so only the visible text is compared.
std::vector<std::string> labels(const wxMenu& menu) {
    std::vector<std::string> out;
    for (const wxMenuItem* item : menu.GetMenuItems())
        out.push_back(item->IsSeparator() ? std::string("--") : item->GetItemLabelText().utf8_string());
    return out;
}

// Two different connection ids. Every record reports kHere as its own; kElsewhere stands for
// another client. Only the first three bytes are set.
const std::array<uint8_t, 16> kHere = {1, 2, 3};
const std::array<uint8_t, 16> kElsewhere = {9, 9, 9};

template <typename Record>
void setUse(Record& record, uint8_t state, bool here) {
    record.state = state;
    record.connectionUUID = kHere;
    // Only state 2, the used state in these cases, gets a bound id: kHere when `here` is true, so
    // the record reads as used by this client, and kElsewhere otherwise. Every other state clears
    // the bound id.
    record.boundConnectionUUID = state == 2 ? (here ? kHere : kElsewhere) : std::array<uint8_t, 16>{};
}

}  // namespace

TEST(MenuRules, SettingsHideItemsByLabelPerMenuAndHotKeysAlways) {
    using L = std::vector<std::string>;
    struct Case {
        const char* name;
        const char* menu;
        const char* show;
        const char* hide;
        L remaining;
    };
    // A bare label such as "Hide Hub" hides the item in every menu. A "Menu^Label" entry hides it
    // only in the menu of that name, which is why "ServerMenu^Power Cycle Device" leaves the
    // device menu whole. Empty entries between commas and unknown labels change nothing. With no
    // settings, the device menu already lacks its hot-keys item.
    const Case cases[] = {
        {"server menu, nothing set", "ServerMenu", "", "",
         L{"Open Web UI", "Assign Local Name", "--", "Add to Known Hubs", "Hide Hub"}},
        {"device menu, hot-keys always hidden", "DeviceMenu", "", "",
         L{"Connect to Device", "--", "Assign Local Name", "Power Cycle Device", "Assign Port"}},
        {"a label for every menu", "ServerMenu", "", "Hide Hub",
         L{"Open Web UI", "Assign Local Name", "--", "Add to Known Hubs"}},
        {"a label of another menu", "DeviceMenu", "", "ServerMenu^Power Cycle Device",
         L{"Connect to Device", "--", "Assign Local Name", "Power Cycle Device", "Assign Port"}},
        {"a label of this menu", "DeviceMenu", "", "DeviceMenu^Power Cycle Device",
         L{"Connect to Device", "--", "Assign Local Name", "Assign Port"}},
        {"several, empty entries and unknown labels", "ServerMenu", "", ",Open Web UI,,No Such Item,ServerMenu^Hide Hub,",
         L{"Assign Local Name", "--", "Add to Known Hubs"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh application for each case, so one case's settings never leak into the next.
        MenuApplication app;
        app.configWriteString("/General/ShowMenuItems", c.show);
        app.configWriteString("/General/HideMenuItems", c.hide);
        auto menu = loadMenu(c.menu);
        ASSERT_TRUE(menu);
        // The menu's resource name is passed on its own because the prefixed entries are matched
        // against it.
        menuactions::applyMenuItemVisibility(*menu, c.menu, app);
        EXPECT_EQ(labels(*menu), c.remaining);
    }

    // "Use All on this Hub" stays only when asked for; separators never pair up.
    for (const char* show : {"", "Use All on this Hub"}) {
        SCOPED_TRACE(show);
        MenuApplication app;
        app.configWriteString("/General/ShowMenuItems", show);
        app.configWriteString("/General/HideMenuItems", "B");
        // A menu built by hand, so the separators' positions are known exactly.
        wxMenu menu;
        menu.Append(wxID_ANY, "A");
        menu.AppendSeparator();
        menu.Append(wxID_ANY, "B");
        menu.AppendSeparator();
        menu.Append(wxID_ANY, "Use All on this Hub");
        menu.AppendSeparator();
        menu.AppendSeparator();
        menu.Append(wxID_ANY, "C");
        menuactions::applyMenuItemVisibility(menu, "ServerMenu", app);
        // Without the show setting, B and "Use All on this Hub" go, leaving A, --, --, --, --, C;
        // the four separators collapse to one. With it, only B goes, and the two separators around
        // "Use All on this Hub" each stay single.
        const L expected = *show ? L{"A", "--", "Use All on this Hub", "--", "C"} : L{"A", "--", "C"};
        EXPECT_EQ(labels(menu), expected);
    }
}

TEST(MenuRules, GroupMenuFollowsTheGroupsUseAndTheAutoConnectSettings) {
    struct Case {
        const char* name;
        uint8_t state;
        bool here;
        const char* setting;  // set to "1"
        const char* connectLabel;
        bool connectEnabled;
        const char* autoLabel;
    };
    // Auto-connect keys are "serial.group": "/AutoConnect/SER1.3" matches group 3 of SER1 and
    // disables Connect, while "SER1.4" belongs to another group and changes nothing. Auto-sharing
    // of the hub or of "All" also disables Connect but keeps the "Enable" label.
    const Case cases[] = {
        {"free", 1, false, nullptr, "Connect to Group", true, "Enable Auto Connect"},
        {"used by this client", 2, true, nullptr, "Disconnect from Group", true, "Enable Auto Connect"},
        {"used elsewhere", 2, false, nullptr, "In use elsewhere...", false, "Enable Auto Connect"},
        {"auto-connect on", 1, false, "/AutoConnect/SER1.3", "Connect to Group", false, "Disable Auto Connect"},
        {"auto-use of the hub", 1, false, "/AutoShare/SER1", "Connect to Group", false, "Enable Auto Connect"},
        {"auto-use of every hub", 1, false, "/AutoShare/All", "Connect to Group", false, "Enable Auto Connect"},
        {"another group's auto-connect", 1, false, "/AutoConnect/SER1.4", "Connect to Group", true,
         "Enable Auto Connect"},
    };
    // One menu is loaded once and reused, so prepareGroupMenu must set every label and state in
    // each case rather than rely on a fresh menu.
    auto menu = loadMenu("GroupMenu");
    ASSERT_TRUE(menu);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MenuApplication app;
        // A null setting leaves the configuration empty for the free and used cases.
        if (c.setting) app.configWriteString(c.setting, "1");
        GroupEvent group;
        group.serverSerial = "SER1";
        group.serverName = "hub-one";
        group.group = 3;
        setUse(group, c.state, c.here);
        menuactions::prepareGroupMenu(*menu, group, app);
        const wxMenuItem* connect = menu->FindItem(XRCID("connectOnceGroupMenuItem"));
        const wxMenuItem* autoConnect = menu->FindItem(XRCID("enableAutoConnectGroupMenuItem"));
        EXPECT_EQ(connect->GetItemLabelText(), c.connectLabel);
        EXPECT_EQ(connect->IsEnabled(), c.connectEnabled);
        EXPECT_EQ(autoConnect->GetItemLabelText(), c.autoLabel);
        // Across all cases the auto-connect item stays enabled and unchecked; only its label
        // carries the setting.
        EXPECT_TRUE(autoConnect->IsEnabled());
        EXPECT_FALSE(autoConnect->IsChecked());
    }
}

TEST(MenuRules, DeviceMenuLabelsTheUseItemAndMovesTheAssignPortItem) {
    struct Case {
        const char* name;
        int driverVersion;
        bool assignSetting;
        const char* assigned;  // "/General/AssignedVirtualPorts"
        uint8_t groupState;
        bool groupHere;
        uint8_t deviceState;
        int virtualPort;
        const char* useLabel;
        bool useEnabled;
        const char* assignLabel;  // null: not in the menu
        bool assignEnabled;
    };
    // Assign Port is enabled only for this client's own device with a virtual port, here 5. The
    // stored pin "7=SER1.1001" matches serial.address, giving "Unassign Port", enabled.
    // "SER1.10011" only starts with that text and does not match. Driver 2 or the setting off
    // takes the item out.
    const Case cases[] = {
        {"free group: the whole group", 3, true, "", 1, false, 1, 0, "Connect to Group", true, "Assign Port", false},
        {"group used elsewhere", 3, true, "", 2, false, 2, 0, "In use elsewhere...", false, "Assign Port", false},
        {"own group, free device", 3, true, "", 2, true, 1, 0, "Connect to Device", true, "Assign Port", false},
        {"own device with a port", 3, true, "", 2, true, 2, 5, "Disconnect from Device", true, "Assign Port", true},
        {"own device without a port", 3, true, "", 2, true, 2, 0, "Disconnect from Device", true, "Assign Port",
         false},
        {"driver 2: no assign item", 2, true, "", 2, true, 2, 5, "Disconnect from Device", true, nullptr, false},
        {"setting off: no assign item", 3, false, "", 1, false, 1, 0, "Connect to Group", true, nullptr, false},
        {"a stored pin", 3, true, "4=OTHER.1001,7=SER1.1001", 1, false, 1, 0, "Connect to Group", true,
         "Unassign Port", true},
        {"a pin of another port", 3, true, "7=SER1.10011", 1, false, 1, 0, "Connect to Group", true, "Assign Port",
         false},
    };
    auto menu = loadMenu("DeviceMenu");
    ASSERT_TRUE(menu);
    // prepareDeviceMenu hands a detached assign item back through this reference and takes it from
    // here to put it back. It is null while the item sits in the menu.
    wxMenuItem* removed = nullptr;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MenuApplication app;
        app.driverVersion = c.driverVersion;
        app.configWriteBool("/General/AssignDeviceMenuItem", c.assignSetting);
        app.configWriteString("/General/AssignedVirtualPorts", c.assigned);
        GroupEvent group;
        group.serverSerial = "SER1";
        setUse(group, c.groupState, c.groupHere);
        DeviceEvent device;
        device.serverSerial = "SER1";
        device.address = 1001;
        device.virtualPort = c.virtualPort;
        // The device's bound id follows the group's `groupHere`, so an own group always holds an
        // own device when the device is used.
        setUse(device, c.deviceState, c.groupHere);
        menuactions::prepareDeviceMenu(*menu, device, group, app, removed);

        const wxMenuItem* use = menu->FindItem(XRCID("shareMenuItem"));
        EXPECT_EQ(use->GetItemLabelText(), c.useLabel);
        EXPECT_EQ(use->IsEnabled(), c.useEnabled);
        EXPECT_TRUE(menu->FindItem(XRCID("deviceNicknameMenuItem"))->IsEnabled());
        const wxMenuItem* assign = menu->FindItem(XRCID("deviceAssignVirtualPortMenuItem"));
        // With the item out of the menu, `removed` must hold it.
        if (!c.assignLabel) {
            EXPECT_EQ(assign, nullptr);
            EXPECT_NE(removed, nullptr);
            continue;
        }
        ASSERT_NE(assign, nullptr);
        EXPECT_EQ(removed, nullptr);
        EXPECT_EQ(assign->GetItemLabelText(), c.assignLabel);
        EXPECT_EQ(assign->IsEnabled(), c.assignEnabled);
        // A returned item goes to the end of the menu, not back to its first place.
        EXPECT_EQ(menu->GetMenuItems().GetLast()->GetData(), assign);  // comes back at the end
    }
    // Only needed if the last case left the item out, since the menu no longer owns a detached
    // item. Here the last case keeps it, so `removed` is null and the delete does nothing.
    delete removed;
}
