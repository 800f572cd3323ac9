// Menus, popup menus and the user's actions in the main frame, and the hooks of
// the taskbar icon and the log viewer. The rules and the requests themselves are
// MenuActions'; this file finds the row a menu was opened for and hands on its
// record.

#include <wx/event.h>
#include <wx/frame.h>
#include <wx/menu.h>
#include <wx/xrc/xmlres.h>

#include "manager/core/Application.h"
#include "manager/events/AppEvents.h"
#include "manager/events/AppExitRequestPayload.h"
#include "manager/events/EmptyPayload.h"
#include "manager/gui/AddressAssignmentDialogController.h"
#include "manager/gui/CustomLogViewerController.h"
#include "manager/gui/GUIController.h"
#include "manager/gui/HubCredentialsDialogController.h"
#include "manager/gui/HubListDialogs.h"
#include "manager/gui/KeluTaskbarIcon.h"
#include "manager/gui/MainFrame.h"
#include "manager/gui/MenuActions.h"
#include "manager/gui/SettingsDialogController.h"
#include "manager/gui/TreeItemData.h"

namespace {

template <typename T>
T* dataOf(wxTreeCtrl* tree, const wxTreeItemId& item) {
    if (!tree || !item.IsOk()) return nullptr;
    return dynamic_cast<T*>(tree->GetItemData(item));
}

// The rows keep copies of their records' fields; the actions take records.
ConnectionEvent recordOf(const ConnectionTreeItemData& d) {
    ConnectionEvent r;
    r.connectionId = d.connectionId;
    r.state = d.state;
    r.serverSerial = d.serverSerial;
    r.serverName = d.serverName;
    r.interfaceName = d.interfaceName;
    r.localName = d.localName;
    r.host = d.host;
    r.port = d.port;
    r.peer = d.peer;
    return r;
}

GroupEvent recordOf(const GroupTreeItemData& d) {
    GroupEvent r;
    r.connectionId = d.connectionId;
    r.group = d.group;
    r.state = d.state;
    r.serverSerial = d.serverSerial;
    r.serverName = d.serverName;
    r.serverInterfaceName = d.serverInterfaceName;
    r.connectionUUID = d.connectionUUID;
    r.boundConnectionUUID = d.boundConnectionUUID;
    r.nickname = d.nickname;
    r.localName = d.localName;
    return r;
}

DeviceEvent recordOf(const DeviceTreeItemData& d) {
    DeviceEvent r;
    r.product = d.product;
    r.idVendor = d.idVendor;
    r.idProduct = d.idProduct;
    r.address = d.address;
    r.connectionId = d.connectionId;
    r.group = d.group;
    r.state = d.state;
    r.serverSerial = d.serverSerial;
    r.deviceSerial = d.deviceSerial;
    r.connectionUUID = d.connectionUUID;
    r.boundConnectionUUID = d.boundConnectionUUID;
    r.localName = d.localName;
    r.virtualPort = d.virtualPort;
    return r;
}

using MenuHandler = void (GUIController::*)(wxCommandEvent&);
struct MenuBinding {
    const char* item;
    MenuHandler handler;
};

// Every item of the menu bar and of the three popups ("hotKeysMenuItem" has none:
// the visibility rules always take it out). The popups are shown by the tree, so
// their commands travel up to the frame and reach these bindings too.
const MenuBinding kMenuBindings[] = {
    {"menuSpecifyHubs", &GUIController::handleSpecifyHubsMenuitemClick},
    {"menuHideHubs", &GUIController::handleHideHubsMenuitemClick},
    {"menuAddressAssignment", &GUIController::handleAddressAssignmentMenuitemClick},
    {"menuAlwaysOnTop", &GUIController::handleAlwaysOnTopMenuitemClick},
    {"menuItemCreateSupportFile", &GUIController::handleCreateSupportFileMenuitemClick},
    {"shareMenuItem", &GUIController::handleShareMenuitemClick},
    {"menuSystemMessages", &GUIController::handleSystemMessagesMenuitemClick},
    {"menuItemAbout", &GUIController::handleAboutMenuitemClick},
    {"menuItemExit", &GUIController::handleExitMenuitemClick},
    {"menuItemConnectWebUi", &GUIController::handleClickConnectWebUi},
    {"knownHubMenuItem", &GUIController::handleKnownHubMenuitemClick},
    {"hideHubMenuItem", &GUIController::handleHideHubMenuitemClick},
    {"renameServerMenuItem", &GUIController::handleRenameServerMenuitemClick},
    {"deviceNicknameMenuItem", &GUIController::handleDeviceNicknameMenuitemClick},
    {"deviceAssignVirtualPortMenuItem", &GUIController::handleDeviceAssignVirtualPortMenuitemClick},
    {"devicePowerCycleMenuItem", &GUIController::handleDevicePowerCycleMenuitemClick},
    {"menuLatencyGraph", &GUIController::handleLatencyGraphMenuitemClick},
    {"menuItemPref", &GUIController::handlePrefMenuitemClick},
    {"menuItemRefresh", &GUIController::handleRefreshMenuitemClick},
    {"menuEnterHubCredentials", &GUIController::handleEnterHubCredentialsMenuitemClick},
    {"enableAutoConnectGroupMenuItem", &GUIController::handleEnableAutoConnectGroupMenuitemClick},
    {"connectOnceGroupMenuItem", &GUIController::handleConnectOnceGroupMenuitemClick},
    {"renameGroupMenuItem", &GUIController::handleRenameGroupMenuitemClick},
    {"menuItemOnlineManual", &GUIController::handleOnlineManualMenuitemClick},
};

}  // namespace

void GUIController::bindMenuEvents() {
    mainFrame->Bind(wxEVT_MENU_OPEN, &GUIController::handleMenuOpen, this);
    for (const MenuBinding& b : kMenuBindings) mainFrame->Bind(wxEVT_MENU, b.handler, this, XRCID(b.item));
    // The menu key and Shift+F10 open the focused row's menu as a right click
    // does, so the tree's menus can be used from the keyboard. (Handled as the key
    // goes down: the tree's own answer to the menu key would come as a second
    // request with every right click too.)
    treeCtrl->Bind(wxEVT_KEY_DOWN, [this](wxKeyEvent& event) {
        const bool menuKey = event.GetKeyCode() == WXK_MENU ||
                             (event.GetKeyCode() == WXK_F10 && event.GetModifiers() == wxMOD_SHIFT);
        const wxTreeItemId row = treeCtrl->GetFocusedItem();
        if (!menuKey || !row.IsOk()) {
            event.Skip();
            return;
        }
        showItemPopupMenu(row);
    });
}

void GUIController::applyMenuItemVisibility(wxMenu* menu, const wxString& menuName) {
    if (menu) menuactions::applyMenuItemVisibility(*menu, menuName, application);
}

// ---- popup menus -------------------------------------------------------------------------

void GUIController::showItemPopupMenu(const wxTreeItemId& item) {
    if (!treeCtrl || !item.IsOk()) return;
    // The menu acts on the row it was opened for: that row alone becomes the
    // selection, also when it was one of several selected rows.
    treeCtrl->UnselectAll();
    treeCtrl->SelectItem(item);
    treeCtrl->SetFocusedItem(item);
    const auto* d = dataOf<TreeItemData>(treeCtrl, item);
    if (!d) return;
    wxMenu* menu = nullptr;
    switch (d->kind) {
        case TreeItemData::kHub:
            showServerMenu();
            menu = serverMenu;
            break;
        case TreeItemData::kGroup:
            showGroupMenu();
            menu = groupMenu;
            break;
        case TreeItemData::kDevice:
            // A device row under anything but a group row has no menu.
            if (!dataOf<GroupTreeItemData>(treeCtrl, treeCtrl->GetItemParent(item))) return;
            showDeviceMenu();
            menu = deviceMenu;
            break;
        default:
            return;
    }
    if (!menu) return;
    // A right click opens the menu where the mouse is; the menu key opens it at
    // the row, wherever the mouse may be.
    wxPoint at = wxDefaultPosition;
    wxRect rect;
    if (treeCtrl->GetBoundingRect(item, rect, false) &&
        !rect.Contains(treeCtrl->ScreenToClient(wxGetMousePosition())))
        at = wxPoint(rect.GetLeft() + rect.GetHeight(), rect.GetBottom());
    treeCtrl->PopupMenu(menu, at);
}

void GUIController::showServerMenu() {
    const auto* d = dataOf<ConnectionTreeItemData>(treeCtrl, treeCtrl ? treeCtrl->GetFocusedItem() : wxTreeItemId());
    if (d && serverMenu) menuactions::prepareServerMenu(*serverMenu, recordOf(*d));
}

void GUIController::showGroupMenu() {
    const auto* d = dataOf<GroupTreeItemData>(treeCtrl, treeCtrl ? treeCtrl->GetFocusedItem() : wxTreeItemId());
    if (d && groupMenu) menuactions::prepareGroupMenu(*groupMenu, recordOf(*d), application);
}

void GUIController::showDeviceMenu() {
    if (!treeCtrl || !deviceMenu) return;
    const wxTreeItemId row = treeCtrl->GetFocusedItem();
    const auto* d = dataOf<DeviceTreeItemData>(treeCtrl, row);
    const auto* g = d ? dataOf<GroupTreeItemData>(treeCtrl, treeCtrl->GetItemParent(row)) : nullptr;
    if (g) menuactions::prepareDeviceMenu(*deviceMenu, recordOf(*d), recordOf(*g), application, removedAssignPortItem);
}

// ---- using and stopping ------------------------------------------------------------------

void GUIController::toggleDeviceUse() {
    if (!treeCtrl) return;
    const wxTreeItemId row = treeCtrl->GetFocusedItem();
    const auto* d = dataOf<DeviceTreeItemData>(treeCtrl, row);
    if (!d) return;
    const auto* g = dataOf<GroupTreeItemData>(treeCtrl, treeCtrl->GetItemParent(row));
    const GroupEvent group = g ? recordOf(*g) : GroupEvent();
    menuactions::toggleDeviceUse(recordOf(*d), g ? &group : nullptr);
}

void GUIController::toggleGroupUse() {
    const auto* g = dataOf<GroupTreeItemData>(treeCtrl, treeCtrl ? treeCtrl->GetFocusedItem() : wxTreeItemId());
    if (g) menuactions::toggleGroupUse(recordOf(*g));
}

void GUIController::handleShareMenuitemClick(wxCommandEvent&) { toggleDeviceUse(); }
void GUIController::handleConnectOnceGroupMenuitemClick(wxCommandEvent&) { toggleGroupUse(); }

// ---- hub rows ----------------------------------------------------------------------------

void GUIController::handleClickConnectWebUi(wxCommandEvent&) {
    auto* d = dataOf<ConnectionTreeItemData>(treeCtrl, treeCtrl ? treeCtrl->GetFocusedItem() : wxTreeItemId());
    if (!d) return;
    ConnectionEvent hub = recordOf(*d);
    menuactions::openWebUi(hub, application);
    d->peer = hub.peer;  // the address asked for is kept in the row
}

void GUIController::handleKnownHubMenuitemClick(wxCommandEvent&) {
    const auto* d = dataOf<ConnectionTreeItemData>(treeCtrl, treeCtrl ? treeCtrl->GetFocusedItem() : wxTreeItemId());
    if (d) menuactions::addKnownHub(recordOf(*d), application);
}

void GUIController::handleHideHubMenuitemClick(wxCommandEvent&) {
    const auto* d = dataOf<ConnectionTreeItemData>(treeCtrl, treeCtrl ? treeCtrl->GetFocusedItem() : wxTreeItemId());
    if (d) menuactions::hideHub(recordOf(*d), application);
}

void GUIController::handleRenameServerMenuitemClick(wxCommandEvent&) {
    const auto* d = dataOf<ConnectionTreeItemData>(treeCtrl, treeCtrl ? treeCtrl->GetFocusedItem() : wxTreeItemId());
    if (d) menuactions::renameServer(mainFrame, recordOf(*d), application);
}

// ---- group rows --------------------------------------------------------------------------

void GUIController::handleEnableAutoConnectGroupMenuitemClick(wxCommandEvent&) {
    if (!treeCtrl) return;
    wxArrayTreeItemIds selected;
    treeCtrl->GetSelections(selected);
    for (const wxTreeItemId row : selected)
        if (const auto* g = dataOf<GroupTreeItemData>(treeCtrl, row)) menuactions::toggleAutoUseGroup(recordOf(*g));
}

void GUIController::handleRenameGroupMenuitemClick(wxCommandEvent&) {
    if (!treeCtrl) return;
    const wxTreeItemId row = treeCtrl->GetFocusedItem();
    const auto* g = dataOf<GroupTreeItemData>(treeCtrl, row);
    if (!g) return;
    treeCtrl->SelectItem(row);
    menuactions::renameGroup(mainFrame, recordOf(*g), application);
}

// ---- device rows -------------------------------------------------------------------------

void GUIController::handleDeviceNicknameMenuitemClick(wxCommandEvent&) {
    const auto* d = dataOf<DeviceTreeItemData>(treeCtrl, treeCtrl ? treeCtrl->GetFocusedItem() : wxTreeItemId());
    if (d) menuactions::renameDevice(mainFrame, recordOf(*d), application);
}

void GUIController::handleDevicePowerCycleMenuitemClick(wxCommandEvent&) {
    const auto* d = dataOf<DeviceTreeItemData>(treeCtrl, treeCtrl ? treeCtrl->GetFocusedItem() : wxTreeItemId());
    if (d) menuactions::powerCycleDevice(recordOf(*d));
}

void GUIController::handleDeviceAssignVirtualPortMenuitemClick(wxCommandEvent&) {
    const auto* d = dataOf<DeviceTreeItemData>(treeCtrl, treeCtrl ? treeCtrl->GetFocusedItem() : wxTreeItemId());
    if (d) menuactions::toggleAssignVirtualPort(recordOf(*d));
}

// ---- the menu bar ------------------------------------------------------------------------

void GUIController::handleMenuOpen(wxMenuEvent& event) {
    if (wxMenu* menu = event.GetMenu()) menuactions::updateAddressAssignmentItem(*menu, application);
    event.Skip();  // a notice: the toolkit's own handling goes on
}

void GUIController::handleAlwaysOnTopMenuitemClick(wxCommandEvent&) {
    if (mainFrame) menuactions::toggleAlwaysOnTop(*mainFrame, application);
}

void GUIController::handleCreateSupportFileMenuitemClick(wxCommandEvent&) {
    menuactions::createSupportFile(application);
}

void GUIController::handleSystemMessagesMenuitemClick(wxCommandEvent&) { appevents::post(ID_SHOW_LOG_VIEWER); }
void GUIController::handleAboutMenuitemClick(wxCommandEvent&) { appevents::post(ID_SHOW_ABOUT); }
void GUIController::handleLatencyGraphMenuitemClick(wxCommandEvent&) { appevents::post(ID_SHOW_STATISTICS); }
void GUIController::handleRefreshMenuitemClick(wxCommandEvent&) { appevents::post(ID_REFRESH, EmptyPayload()); }
void GUIController::handleOnlineManualMenuitemClick(wxCommandEvent&) { menuactions::openOnlineManual(); }

void GUIController::handleExitMenuitemClick(wxCommandEvent&) {
    appevents::post(ID_EXIT_REQUEST, AppExitRequestPayload(true));
}

// Each dialog runs inside its controller's constructor.
void GUIController::handleSpecifyHubsMenuitemClick(wxCommandEvent&) { SpecifyHubsDialogController(mainFrame, application); }
void GUIController::handleHideHubsMenuitemClick(wxCommandEvent&) { HideHubsDialogController(mainFrame, application); }
void GUIController::handlePrefMenuitemClick(wxCommandEvent&) { SettingsDialogController(mainFrame, application); }
void GUIController::handleAddressAssignmentMenuitemClick(wxCommandEvent&) {
    AddressAssignmentDialogController(mainFrame, application);
}
void GUIController::handleEnterHubCredentialsMenuitemClick(wxCommandEvent&) {
    HubCredentialsDialogController(mainFrame, application);
}

// ---- taskbar icon and log viewer ---------------------------------------------------------

void GUIController::createTaskbarIconAndLogViewer(const wxIcon& icon) {
    logViewer = new CustomLogViewerController(mainFrame, &application);
    taskbarIcon = new KeluTaskbarIcon(icon);
}

void GUIController::stopLogViewer() {
    if (logViewer) logViewer->stop();
}

void GUIController::deleteTaskbarIconAndLogViewer() {
    delete logViewer;
    logViewer = nullptr;
    delete taskbarIcon;
    taskbarIcon = nullptr;
}

bool GUIController::hideToTray() {
    // A hidden window comes back only through the icon: without a notification
    // area that shows it, the caller minimises the window instead.
    if (!mainFrame || !taskbarIcon || !wxTaskBarIcon::IsAvailable() || !taskbarIcon->IsIconInstalled()) return false;
    mainFrame->Hide();
    taskbarIcon->startAnimation();
    return true;
}
