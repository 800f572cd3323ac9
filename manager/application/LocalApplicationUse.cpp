// Device and group use: the first half of the road of every use and stop-use
// request, the waiting devices and groups, ignoring a device model, local names.

#include <wx/event.h>

#include "manager/application/LocalApplication.h"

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
void LocalApplication::handleGroupUnbindAck(wxThreadEvent&) {}
void LocalApplication::handleUnbindAck(wxThreadEvent&) {}
void LocalApplication::handleGroupBindAckSucceeded(int, int) {}
DeviceEvent* LocalApplication::findDevice(uint32_t, int) { return nullptr; }
GroupEvent* LocalApplication::findGroup(int, int) { return nullptr; }
wxString LocalApplication::qualifiedHubOf(int) { return wxString(); }
void LocalApplication::postUserMessage(const wxString&) {}

// A device or group that a waiting request or an auto-use rule wants is used
// once it is free.
void LocalApplication::afterDeviceFree(const DeviceEvent&, int) {}
void LocalApplication::afterGroupFree(const GroupEvent&) {}
