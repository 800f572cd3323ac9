// Menus, popup menus and the user's actions in the main frame, and the hooks of
// the taskbar icon and the log viewer.

#include <wx/event.h>
#include <wx/frame.h>
#include <wx/menu.h>

#include "manager/gui/GUIController.h"
#include "manager/gui/MainFrame.h"

void GUIController::bindMenuEvents() {}
void GUIController::applyMenuItemVisibility(wxMenu*, const wxString&) {}
void GUIController::showItemPopupMenu(const wxTreeItemId&) {}
void GUIController::showServerMenu() {}
void GUIController::showGroupMenu() {}
void GUIController::showDeviceMenu() {}
void GUIController::toggleDeviceUse() {}
void GUIController::toggleGroupUse() {}
void GUIController::handleSpecifyHubsMenuitemClick(wxCommandEvent&) {}
void GUIController::handleHideHubsMenuitemClick(wxCommandEvent&) {}
void GUIController::handleMenuOpen(wxMenuEvent& event) { event.Skip(); }
void GUIController::handleAddressAssignmentMenuitemClick(wxCommandEvent&) {}
void GUIController::handleAlwaysOnTopMenuitemClick(wxCommandEvent&) {}
void GUIController::handleCreateSupportFileMenuitemClick(wxCommandEvent&) {}
void GUIController::handleShareMenuitemClick(wxCommandEvent&) {}
void GUIController::handleSystemMessagesMenuitemClick(wxCommandEvent&) {}
void GUIController::handleAboutMenuitemClick(wxCommandEvent&) {}
void GUIController::handleExitMenuitemClick(wxCommandEvent&) {}
void GUIController::handleClickConnectWebUi(wxCommandEvent&) {}
void GUIController::handleKnownHubMenuitemClick(wxCommandEvent&) {}
void GUIController::handleHideHubMenuitemClick(wxCommandEvent&) {}
void GUIController::handleRenameServerMenuitemClick(wxCommandEvent&) {}
void GUIController::handleDeviceNicknameMenuitemClick(wxCommandEvent&) {}
void GUIController::handleDeviceAssignVirtualPortMenuitemClick(wxCommandEvent&) {}
void GUIController::handleDevicePowerCycleMenuitemClick(wxCommandEvent&) {}
void GUIController::handleLatencyGraphMenuitemClick(wxCommandEvent&) {}
void GUIController::handlePrefMenuitemClick(wxCommandEvent&) {}
void GUIController::handleRefreshMenuitemClick(wxCommandEvent&) {}
void GUIController::handleEnterHubCredentialsMenuitemClick(wxCommandEvent&) {}
void GUIController::handleEnableAutoConnectGroupMenuitemClick(wxCommandEvent&) {}
void GUIController::handleConnectOnceGroupMenuitemClick(wxCommandEvent&) {}
void GUIController::handleRenameGroupMenuitemClick(wxCommandEvent&) {}
void GUIController::handleOnlineManualMenuitemClick(wxCommandEvent&) {}

void GUIController::createTaskbarIconAndLogViewer(const wxIcon&) {}
void GUIController::stopLogViewer() {}
void GUIController::deleteTaskbarIconAndLogViewer() {}
bool GUIController::hideToTray() { return false; }
