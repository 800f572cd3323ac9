// Event handlers and operations of LocalApplication that later work fills in.
//
// Every handler below is bound by bindAppEvents so that the binding order is
// fixed from the start; until its own work lands each one does nothing and does
// not pass the event on.

#include <wx/event.h>

#include "manager/application/LocalApplication.h"


// Device and group use
void LocalApplication::handleUseDeviceRequest(wxThreadEvent&) {}
void LocalApplication::handleUseGroupRequest(wxThreadEvent&) {}
void LocalApplication::handleStopUsingDeviceRequest(wxThreadEvent&) {}
void LocalApplication::handleStopUsingGroupRequest(wxThreadEvent&) {}
void LocalApplication::queueWaitingGroup(wxThreadEvent&) {}
void LocalApplication::queueWaitingDevice(wxThreadEvent&) {}
void LocalApplication::handleIgnoreDeviceRequest(wxThreadEvent&) {}
void LocalApplication::handleSetDeviceNickname(wxThreadEvent&) {}
void LocalApplication::handleRenameGroup(wxThreadEvent&) {}
void LocalApplication::handleStopUsingAllGroups(wxThreadEvent&) {}

// Auto-use and auto-connect
void LocalApplication::handleToggleAutoUseGroup(wxThreadEvent&) {}
void LocalApplication::handleToggleAutoUse(wxThreadEvent&) {}
void LocalApplication::handleAutoConnectAll(wxThreadEvent&) {}
void LocalApplication::handleAutoConnectGroupRequest(wxThreadEvent&) {}
void LocalApplication::handleAutoConnectHubRequest(wxThreadEvent&) {}
void LocalApplication::handleClearAutoUse(wxThreadEvent&) {}

// Saved device passwords
void LocalApplication::handleSaveDevicePassword(wxThreadEvent&) {}

// Bind and unbind acknowledgements
void LocalApplication::handleGroupBindAck(wxThreadEvent&) {}
void LocalApplication::handleGroupUnbindAck(wxThreadEvent&) {}
void LocalApplication::handleBindAck(wxThreadEvent&) {}
void LocalApplication::handleUnbindAck(wxThreadEvent&) {}
