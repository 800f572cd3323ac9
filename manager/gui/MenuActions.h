#pragma once
// What the menus of the main frame and of the hub tree do, apart from finding the
// row they were opened for: the rules that hide, relabel, enable and disable their
// items, and the actions that post requests as application events. The tree rows
// hand in their records; nothing here reads the tree.
//
// Threads: GUI thread only. Requests leave as queued application events; no
// action waits for their outcome, which comes back as records.

#include <wx/string.h>

#include <functional>

#include "manager/events/ConnectionEvent.h"
#include "manager/events/DeviceEvent.h"
#include "manager/events/GroupEvent.h"

class Application;
class wxFrame;
class wxMenu;
class wxMenuItem;
class wxWindow;

namespace menuactions {

// The fixed address of the product's online manual.
inline constexpr const char* kOnlineManualUrl = "https://www.orvanto.example/docs/velmora-manager";

// Opens a web address in the default browser; false when no browser started.
// Tests put a recorder here: a real browser cannot run in a test.
using BrowserLauncher = std::function<bool(const wxString& url)>;
void setBrowserLauncher(BrowserLauncher launcher);  // an empty one restores the default

// Whether this client's connection is the one that uses the group or device.
bool inUseByThisClient(const HubRecordFields& record);

// A translated text as a menu label: "&" in it is a plain character.
wxString menuLabel(const wxString& key);

// ---- menu rules -----------------------------------------------------------------

// Takes out of `menu` the items that "/General/ShowMenuItems" does not ask for and
// "/General/HideMenuItems" names (entries "<label>" or "<menu name>^<label>"), the
// hot-keys item always, then every second separator of a pair.
void applyMenuItemVisibility(wxMenu& menu, const wxString& menuName, Application& app);

// Enables the item "menuAddressAssignment" of an opened menu exactly when the
// driver can pin ports (version above 2).
void updateAddressAssignmentItem(wxMenu& menu, Application& app);

void prepareServerMenu(wxMenu& menu, const ConnectionEvent& hub);
void prepareGroupMenu(wxMenu& menu, const GroupEvent& group, Application& app);
// Moves the assign-port item between the menu and removedAssignPortItem (which
// the caller owns while it holds the item) and sets labels and states for this
// device of that group.
void prepareDeviceMenu(wxMenu& menu, const DeviceEvent& device, const GroupEvent& group, Application& app,
                       wxMenuItem*& removedAssignPortItem);

// ---- requests -------------------------------------------------------------------

void toggleGroupUse(const GroupEvent& group);
// group: the device's parent row; null when the parent is not a group.
void toggleDeviceUse(const DeviceEvent& device, const GroupEvent* group);

void addKnownHub(const ConnectionEvent& hub, Application& app);
void hideHub(const ConnectionEvent& hub, Application& app);
// The address the hub's web interface is reached at: the peer text, else the
// connection's address text (stored into hub.peer), else the host name.
wxString webUiUrl(ConnectionEvent& hub, Application& app);
void openWebUi(ConnectionEvent& hub, Application& app);
void openOnlineManual();

// Prompts (modal, parent `parent`) and posts the new name when it differs from the
// initial text.
void renameServer(wxWindow* parent, const ConnectionEvent& hub, Application& app);
void renameGroup(wxWindow* parent, const GroupEvent& group, Application& app);
void renameDevice(wxWindow* parent, const DeviceEvent& device, Application& app);

void toggleAutoUseGroup(const GroupEvent& group);
void powerCycleDevice(const DeviceEvent& device);
// Only for a device that this client uses.
void toggleAssignVirtualPort(const DeviceEvent& device);

void toggleAlwaysOnTop(wxFrame& frame, Application& app);
// The version text that heads the support archive's notes.
wxString supportVersionText();
void createSupportFile(Application& app);

}  // namespace menuactions
