// Device and group use: the first half of the road of every use and stop-use
// request, the waiting devices and groups, ignoring a device model, local names.

#include <algorithm>
#include <wx/event.h>

#include "manager/application/LocalApplication.h"
#include "manager/events/AppEvents.h"
#include "manager/events/ConnectionState.h"
#include "manager/events/MessageBoxEvent.h"

namespace {
// OK button and error icon: the style of every message of a use that failed.
constexpr int32_t kErrorMessageStyle = 0x204;
}  // namespace

DeviceEvent* LocalApplication::findDevice(uint32_t address, int connectionId) {
    ConnectionState* hub = findHub(connectionId);
    if (!hub) return nullptr;
    auto it = std::find_if(hub->devices.begin(), hub->devices.end(), [&](const DeviceEvent& d) {
        return d.address == address && d.connectionId == connectionId;
    });
    return it == hub->devices.end() ? nullptr : &*it;
}

GroupEvent* LocalApplication::findGroup(int group, int connectionId) {
    ConnectionState* hub = findHub(connectionId);
    if (!hub) return nullptr;
    auto it = std::find_if(hub->groups.begin(), hub->groups.end(), [&](const GroupEvent& g) {
        return g.group == group && g.connectionId == connectionId;
    });
    return it == hub->groups.end() ? nullptr : &*it;
}

wxString LocalApplication::qualifiedHubOf(int connectionId) {
    const ConnectionState* hub = findHub(connectionId);
    if (!hub || !hub->connectionEvent) return wxString();
    const ConnectionEvent& c = *hub->connectionEvent;
    return qualifiedName(qualifyByName, qualifyByInterface, c.serverName, c.serverSerial, c.interfaceName);
}

void LocalApplication::postUserMessage(const wxString& text) {
    appevents::post(ID_COALESCABLE_MESSAGE_BOX, MessageBoxEvent(text, kErrorMessageStyle));
}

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

// A device or group that a waiting request or an auto-use rule wants is used
// once it is free.
void LocalApplication::afterDeviceFree(const DeviceEvent&, int) {}
void LocalApplication::afterGroupFree(const GroupEvent&) {}
