/*
 * Applies the menu rules and carries out the user's actions for the menu bar and the hub, group
 * and device popups. Items are labelled, enabled or removed according to a record's state and the
 * settings. Actions become application events posted through appevents::post, so nothing here
 * changes a hub itself. Each rename posts only when the typed value differs from the initial one,
 * and a cancelled prompt returns the initial value, so cancelling posts nothing.
 * setBrowserLauncher can replace the launcher; while it is empty, the system's default browser
 * opens.
 */
#include "manager/gui/MenuActions.h"

#include <wx/frame.h>
#include <wx/menu.h>
#include <wx/textdlg.h>
#include <wx/tokenzr.h>
#include <wx/utils.h>
#include <wx/xrc/xmlres.h>

#include "manager/core/Application.h"
#include "manager/core/Globals.h"
#include "manager/core/HubSettingsKeys.h"
#include "manager/events/AddressConnIdStringPayload.h"
#include "manager/events/AppEvents.h"
#include "manager/events/HostPortPayload.h"
#include "manager/events/MessageBoxEvent.h"
#include "manager/events/QualifiedAddressPayload.h"
#include "manager/events/QualifiedGroupPayload.h"
#include "manager/events/RenameServerPayload.h"
#include "manager/events/ToggleAutoUseGroupPayload.h"

namespace menuactions {

namespace {

// These are the state codes compared with the records' state fields; kAttemptingToConnect is only
// compared with a connection's state.
constexpr uint8_t kFree = 1;
constexpr uint8_t kInUse = 2;
constexpr int kAttemptingToConnect = 3;

// The launcher is a function-local static, so it exists on first use and stays empty until
// setBrowserLauncher sets it.
BrowserLauncher& launcher() {
    static BrowserLauncher current;
    return current;
}

void openInBrowser(const wxString& url) {
    // An empty launcher falls back to the default browser. A false result from either one is
    // logged.
    const bool started = launcher() ? launcher()(url) : wxLaunchDefaultBrowser(url);
    if (!started) wxLogError("Browser didn't launch ok");
}

void setLabel(wxMenu& menu, const char* itemName, const wxString& key) {
    // A menu without the item is left as it is, so the helper can be used on any menu.
    if (wxMenuItem* item = menu.FindItem(XRCID(itemName))) item->SetItemLabel(menuLabel(key));
}

void enable(wxMenu& menu, const char* itemName, bool on) {
    if (wxMenuItem* item = menu.FindItem(XRCID(itemName))) item->Enable(on);
}

// ",a:1,b:2," holds ",host:port," exactly: the setting's entries are whole items.
bool listHolds(const wxString& list, const wxString& host, int port) {
    // Wrapping the list in commas lets the first and last entries match as well. For example, with
    // list "a:1,b:2", host b and port 2 match inside ",a:1,b:2,", while port 20 does not.
    return ("," + list + ",").Contains(wxString::Format(",%s:%u,", host, static_cast<unsigned>(port)));
}

// The text the user typed, or the initial text when the prompt was cancelled.
wxString prompt(wxWindow* parent, const wxString& messageKey, const wxString& initial) {
    // kProductName is the dialog's title.
    wxTextEntryDialog dialog(parent, Globals::translate(messageKey), kProductName, initial, wxOK | wxCANCEL | wxCENTRE);
    if (dialog.ShowModal() != wxID_OK) return initial;
    return dialog.GetValue();
}

}  // namespace

void setBrowserLauncher(BrowserLauncher l) { launcher() = std::move(l); }

bool inUseByThisClient(const HubRecordFields& record) {
    return record.boundConnectionUUID == record.connectionUUID;
}

wxString menuLabel(const wxString& key) {
    wxString text = Globals::translate(key);
    // A single ampersand would mark a mnemonic, so doubling it makes the translated text show it
    // literally.
    text.Replace("&", "&&");
    return text;
}

void applyMenuItemVisibility(wxMenu& menu, const wxString& menuName, Application& app) {
    const wxString useAll = Globals::translate("USE_DEVICES_ON_HUB_MENU_ITEM");
    // Contains is a substring test on the whole setting, so any text that includes the label keeps
    // the use-all item.
    if (!app.configReadString("/General/ShowMenuItems", wxString()).Contains(useAll)) {
        const int id = menu.FindItem(useAll);
        if (id != wxNOT_FOUND) menu.Destroy(id);
    }

    wxString hidden = app.configReadString("/General/HideMenuItems", wxString());
    // The hotkeys label is always appended, so that item is removed from every menu that has it.
    if (!hidden.empty()) hidden += ",";
    hidden += Globals::translate("HOTKEYS_EVENT_HANDLER_MENU_ITEM");
    // Empty tokens are returned, and the empty-label check below skips them.
    wxStringTokenizer entries(hidden, ",", wxTOKEN_RET_EMPTY_ALL);
    while (entries.HasMoreTokens()) {
        const wxString entry = entries.GetNextToken();
        wxString label = entry;
        wxString named;
        // An entry "name^label" applies only to the menu called name, and an entry without a caret
        // applies to every menu. Only the first caret splits the entry.
        const int caret = entry.Find('^');
        if (caret != wxNOT_FOUND) {
            named = entry.Left(caret);
            label = entry.Mid(caret + 1);
        }
        if (label.empty()) continue;
        if (caret != wxNOT_FOUND && named != menuName) continue;
        const int id = menu.FindItem(label);
        if (id != wxNOT_FOUND) menu.Destroy(id);
    }

    // Taking items out can leave two separators side by side.
    bool removed = true;
    // The scan restarts after each removal because destroying an item changes the list being
    // walked. It ends after a pass that removes nothing. A leading or trailing separator is not
    // removed.
    while (removed) {
        removed = false;
        const wxMenuItemList& items = menu.GetMenuItems();
        bool previousSeparator = false;
        for (wxMenuItem* item : items) {
            if (item->IsSeparator() && previousSeparator) {
                menu.Destroy(item);
                removed = true;
                break;
            }
            previousSeparator = item->IsSeparator();
        }
    }
}

void updateAddressAssignmentItem(wxMenu& menu, Application& app) {
    // The menu-open handler calls this for every menu that opens, so it does nothing where the
    // item is absent.
    if (wxMenuItem* item = menu.FindItem(XRCID("menuAddressAssignment")))
        item->Enable(app.getDriverVersion() > 2);
}

void prepareServerMenu(wxMenu& menu, const ConnectionEvent& hub) {
    // Renaming needs a server serial and is disabled while the connection is attempting to
    // connect.
    enable(menu, "renameServerMenuItem", !hub.serverSerial.empty() && hub.state != kAttemptingToConnect);
}

void prepareGroupMenu(wxMenu& menu, const GroupEvent& group, Application& app) {
    // The hub's settings key depends on how the application qualifies hub names.
    const wxString hubKey = Application::qualifiedName(app.qualifyByName, app.qualifyByInterface, group.serverName,
                                                       group.serverSerial, group.serverInterfaceName);
    // An empty key never counts as on, and only the exact string "1" does.
    auto on = [&app](const wxString& key) { return !key.empty() && app.configReadString(key, wxString()) == "1"; };
    const bool autoConnect = on(HubSettingsKeys::autoConnect(hubKey, int(group.group)));
    const bool autoShareHub = on(HubSettingsKeys::autoShare(hubKey));
    const bool autoShareAll = app.configReadString("/AutoShare/All", wxString()) == "1";

    if (wxMenuItem* item = menu.FindItem(XRCID("enableAutoConnectGroupMenuItem"))) {
        item->SetItemLabel(
            menuLabel(autoConnect ? "DISABLE_AUTOCONNECT_GROUP_MENUITEM" : "ENABLE_AUTOCONNECT_GROUP_MENUITEM"));
        // The item shows its state through its label, so any check mark is cleared.
        if (item->IsCheckable()) item->Check(false);
        item->Enable(true);
    }

    // The group counts as in use elsewhere when its bound UUID is not this connection's UUID.
    const bool inUseElsewhere = group.state == kInUse && !inUseByThisClient(group);
    // A state that is neither in use nor free keeps the label the item had before.
    if (group.state == kInUse)
        setLabel(menu, "connectOnceGroupMenuItem",
                 inUseElsewhere ? "GROUP_IN_USE_MENU_ITEM" : "DISCONNECT_GROUP_MENUITEM");
    else if (group.state == kFree)
        setLabel(menu, "connectOnceGroupMenuItem", "CONNECT_ONCE_GROUP_MENUITEM");
    // Connect-once is disabled by any automatic use (group auto-connect, hub auto-share or
    // share-all) and by use from another client.
    enable(menu, "connectOnceGroupMenuItem", !(autoConnect || autoShareHub || autoShareAll || inUseElsewhere));
}

void prepareDeviceMenu(wxMenu& menu, const DeviceEvent& device, const GroupEvent& group, Application& app,
                       wxMenuItem*& removedAssignPortItem) {
    // While the assign item is detached, the caller's pointer holds it so that a later call can
    // put it back.
    const bool showAssign =
        app.getDriverVersion() > 2 && app.configReadBool("/General/AssignDeviceMenuItem", false);
    wxMenuItem* assign = menu.FindItem(XRCID("deviceAssignVirtualPortMenuItem"));
    if (showAssign && !assign && removedAssignPortItem) {
        // The detached item goes back at the end of the menu, not at its former place.
        assign = menu.Append(removedAssignPortItem);
        removedAssignPortItem = nullptr;
    } else if (!showAssign && assign) {
        removedAssignPortItem = menu.Remove(assign);
        assign = nullptr;
    }

    enable(menu, "shareMenuItem", true);
    if (assign) {
        // The item is disabled at first. It is enabled when a port is assigned, so it can
        // unassign, and below when this client uses the device and the device has a virtual port.
        assign->Enable(false);
        if (app.isVirtualPortAssigned(device.serverSerial, device.address)) {
            assign->SetItemLabel(menuLabel("UNASSIGN_VIRTUAL_PORT_DEVICE_MENU_ITEM"));
            assign->Enable(true);
        } else {
            assign->SetItemLabel(menuLabel("ASSIGN_VIRTUAL_PORT_DEVICE_MENU_ITEM"));
        }
    }

    // shareMenuItem follows the group. A group not in use offers connect-once, another client's
    // group disables the item, and this client's group offers stop or use according to the
    // device's state.
    if (group.state != kInUse) {
        setLabel(menu, "shareMenuItem", "CONNECT_ONCE_GROUP_MENUITEM");
    } else if (!inUseByThisClient(group)) {
        setLabel(menu, "shareMenuItem", "DEVICE_IN_USE_MENU_ITEM");
        enable(menu, "shareMenuItem", false);
    } else if (device.state == kInUse) {
        setLabel(menu, "shareMenuItem", "STOP_USING_MENU_ITEM");
        if (assign && device.virtualPort != 0) assign->Enable(true);
    } else {
        setLabel(menu, "shareMenuItem", "USE_MENU_ITEM");
    }
    enable(menu, "deviceNicknameMenuItem", true);
}

void toggleGroupUse(const GroupEvent& group) {
    // Any state other than free, or in use by this client, posts nothing.
    const QualifiedGroupPayload payload(group.group, group.connectionId);
    if (group.state == kFree)
        appevents::post(ID_USE_GROUP_REQUEST, payload);
    else if (group.state == kInUse && inUseByThisClient(group))
        appevents::post(ID_STOP_USING_GROUP_REQUEST, payload);
}

void toggleDeviceUse(const DeviceEvent& device, const GroupEvent* group) {
    // Stopping needs this client's binding; a device in use by another client posts nothing.
    if (device.state == kInUse) {
        if (inUseByThisClient(device))
            appevents::post(ID_STOP_USING_DEVICE_REQUEST, QualifiedAddressPayload(device.address, device.connectionId));
        return;
    }
    // Without a group record, a device that is not in use cannot be taken.
    if (!group) return;
    // A free group is taken whole; inside a group this client holds, each device
    // is used on its own.
    if (group->state == kFree)
        appevents::post(ID_USE_GROUP_REQUEST, QualifiedGroupPayload(group->group, group->connectionId));
    else if (group->state == kInUse && inUseByThisClient(*group))
        appevents::post(ID_USE_DEVICE_REQUEST, QualifiedAddressPayload(device.address, device.connectionId));
}

void addKnownHub(const ConnectionEvent& hub, Application& app) {
    // The peer address is what gets added, whereas hideHub uses the host field.
    if (hub.peer.empty() || hub.port == 0) return;
    // An entry already in the list posts nothing, so the list gets no duplicate.
    if (listHolds(app.configReadString("/Settings/ManualHubs", wxString()), hub.peer, hub.port)) return;
    appevents::post(ID_ADD_KNOWN_HUB, HostPortPayload(hub.peer, hub.port));
}

void hideHub(const ConnectionEvent& hub, Application& app) {
    if (hub.host.empty() || hub.port == 0) return;
    if (listHolds(app.configReadString("/Settings/HiddenHubs", wxString()), hub.host, hub.port)) return;
    appevents::post(ID_ADD_HIDDEN_HUB, HostPortPayload(hub.host, hub.port));
}

wxString webUiUrl(ConnectionEvent& hub, Application& app) {
    // The looked-up address is written into the caller's record, and the caller keeps it.
    if (hub.peer.empty()) hub.peer = app.getConnectionIpString(hub.connectionId);
    // The host is used when the lookup also returns an empty string.
    wxString address = hub.peer.empty() ? hub.host : hub.peer;
    // An IPv6 literal is an authority only in brackets; without them the browser
    // would read its last group as a port.
    if (address.Contains(":") && !address.StartsWith("[")) address = "[" + address + "]";
    return "https://" + address + "/";
}

void openWebUi(ConnectionEvent& hub, Application& app) { openInBrowser(webUiUrl(hub, app)); }

void openOnlineManual() { openInBrowser(kOnlineManualUrl); }

void renameServer(wxWindow* parent, const ConnectionEvent& hub, Application& app) {
    const wxString key = HubSettingsKeys::hubLocalName(hub.serverSerial);
    // A stored local name wins over the server's own name; an empty key reads nothing.
    wxString initial = key.empty() ? wxString() : app.configReadString(key, wxString());
    if (initial.empty()) initial = hub.serverName;
    const wxString value = prompt(parent, "RENAME_SERVER_MSG", initial);
    if (value != initial) appevents::post(ID_RENAME_SERVER, RenameServerPayload(wxString(), hub.serverSerial, value));
}

void renameGroup(wxWindow* parent, const GroupEvent& group, Application& app) {
    const wxString key = HubSettingsKeys::groupLocalName(group.serverSerial, group.group);
    const wxString stored = key.empty() ? wxString() : app.configReadString(key, wxString());
    // The stored name is offered only when the record has a local name; otherwise the nickname is
    // offered.
    const wxString initial = group.localName.empty() ? group.nickname : stored;
    const wxString value = prompt(parent, "RENAME_GROUP_MSG", initial);
    if (value != initial)
        appevents::post(ID_RENAME_GROUP, AddressConnIdStringPayload(group.group, group.connectionId, value));
}

void renameDevice(wxWindow* parent, const DeviceEvent& device, Application& app) {
    const wxString key =
        HubSettingsKeys::deviceLocalName(device.idVendor, device.idProduct, device.deviceSerial, device.address);
    // The initial text comes from the stored nickname first, then the record's local name, then
    // the product name.
    wxString initial = app.configReadString(key, wxString());
    if (initial.empty()) initial = device.localName;
    if (initial.empty()) initial = device.product;
    const wxString value = prompt(parent, "PLEASE_ENTER_NICKNAME_FOR_DEVICE", initial);
    if (value != initial)
        appevents::post(ID_SET_DEVICE_NICKNAME, AddressConnIdStringPayload(device.address, device.connectionId, value));
}

void toggleAutoUseGroup(const GroupEvent& group) {
    // The group's state is not checked here; it travels in the payload.
    appevents::post(ID_TOGGLE_AUTO_USE_GROUP,
                    ToggleAutoUseGroupPayload(group.serverSerial, group.serverName, group.serverInterfaceName,
                                              group.group, group.connectionId, group.state));
}

void powerCycleDevice(const DeviceEvent& device) {
    appevents::post(ID_POWER_CYCLE_REQUEST, QualifiedAddressPayload(device.address, device.connectionId));
}

void toggleAssignVirtualPort(const DeviceEvent& device) {
    // Only a device in use by this client can have its virtual port toggled.
    if (device.state != kInUse || !inUseByThisClient(device)) return;
    appevents::post(ID_TOGGLE_ASSIGN_VIRTUAL_PORT, QualifiedAddressPayload(device.address, device.connectionId));
}

void toggleAlwaysOnTop(wxFrame& frame, Application& app) {
    // The saved setting is flipped and written before the style is set, so the window's current
    // style is never read for it.
    const bool onTop = !app.configReadBool("/General/AlwaysOnTop", false);
    app.configWriteBool("/General/AlwaysOnTop", onTop);
    const long style = frame.GetWindowStyleFlag();
    // The other style bits are kept, and only wxSTAY_ON_TOP is set or cleared.
    frame.SetWindowStyleFlag(onTop ? style | wxSTAY_ON_TOP : style & ~wxSTAY_ON_TOP);
}

wxString supportVersionText() {
    wxString text;
    wxString keyName, installDate, installSource;
    // The three strings are filled by the call. An empty product name leaves out the installer
    // lines.
    const wxString product = Globals::getInstalledProductInfo(keyName, installDate, installSource);
    if (!product.empty())
        text << wxString::Format(
            "Installer Version: %s\r\nOriginal install date:   %s\r\nOriginal install source: %s\r\nUninstall GUID: %s\r\n",
            product, installDate, installSource, keyName);
    const wxString driver = Globals::getInstalledDriverVersion();
    if (!driver.empty()) text << wxString::Format("Driver Version: %s\r\n", driver);
    // __DATE__ and __TIME__ give the moment this file was built.
    text << wxString::Format("%s %s (Compiled: %s %s)\r\n", kProductName, kProductVersion, __DATE__, __TIME__);
    return text;
}

void createSupportFile(Application& app) {
    wxString result;
    {
        // The busy cursor lasts only while the zip is created; the block ends it before the
        // message is posted.
        wxBusyCursor busy;
        result = app.CreateSupportZip(supportVersionText());
    }
    // A result starting with "ERROR:" is an error text; any other result is the path of the
    // written file.
    const wxString text = result.StartsWith("ERROR:") ? wxString::Format("%s, unable to write support file", result)
                                                      : wxString::Format("Support file written to %s", result);
    appevents::post(ID_SINGLE_MESSAGE_BOX, MessageBoxEvent(text, wxOK));
}

}  // namespace menuactions
