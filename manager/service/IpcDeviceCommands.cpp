// The words that act on one hub, port group or device: their information texts,
// their local names and a device's virtual port pin. Each runs on the event-loop
// thread; a name change or a pin is posted and answered at once, the record with
// the new name follows as a device, group or connection event.

#include <wx/string.h>

#include <cstdint>

#include "manager/core/Application.h"
#include "manager/core/Globals.h"
#include "manager/events/AddressConnIdStringPayload.h"
#include "manager/events/AppEvents.h"
#include "manager/events/QualifiedAddressPayload.h"
#include "manager/events/RenameServerPayload.h"
#include "manager/service/IPCServer.h"
#include "manager/service/IpcCommand.h"

namespace {

// Two spellings, each the one its words have always answered: scripts compare them.
const char* const kInvalidAddress = "ERROR: Invalid address";
const char* const kInvalidAddressLower = "ERROR: invalid address";

wxString deviceInfo(IPCServer& server, IpcCommand& command) {
    unsigned address = 0;
    int connectionId = -1;
    if (!server.parseDeviceAddress(command.arg1, &address, &connectionId)) return kInvalidAddressLower;
    return server.application().getDeviceInfoText(address, connectionId);
}

wxString groupInfo(IPCServer& server, IpcCommand& command) {
    int group = 0;
    int connectionId = -1;
    if (!server.parseGroupAddress(command.arg1, &group, &connectionId)) return kInvalidAddressLower;
    return server.application().getGroupInfoText(group, connectionId);
}

wxString hubInfo(IPCServer& server, IpcCommand& command) {
    const int connectionId = server.application().getConnectionIdForHub(command.arg1);
    if (connectionId < 0) return kInvalidAddressLower;
    return server.application().getHubInfoText(connectionId);
}

wxString deviceName(IPCServer& server, IpcCommand& command) {
    unsigned address = 0;
    int connectionId = -1;
    if (!server.parseDeviceAddress(command.arg1, &address, &connectionId)) return kInvalidAddress;
    // An empty name is posted too: it removes the local name.
    appevents::post(ID_SET_DEVICE_NICKNAME,
                    AddressConnIdStringPayload(address, static_cast<uint16_t>(connectionId), command.arg2));
    return "OK";
}

wxString groupName(IPCServer& server, IpcCommand& command) {
    int group = 0;
    int connectionId = -1;
    if (!server.parseGroupAddress(command.arg1, &group, &connectionId)) return kInvalidAddress;
    // The payload's address field carries the group number.
    appevents::post(ID_RENAME_GROUP, AddressConnIdStringPayload(static_cast<uint32_t>(group),
                                                                static_cast<uint16_t>(connectionId), command.arg2));
    return "OK";
}

wxString hubName(IPCServer&, IpcCommand& command) {
    // The receiver finds the hub by the text before an optional ":port", so the
    // argument goes over as typed.
    appevents::post(ID_RENAME_SERVER, RenameServerPayload(command.arg1, wxString(), command.arg2));
    return "OK";
}

// Pins the device to its virtual port, or drops the pin. Unlike the other on/off
// words it answers with an empty text when the pin is already as asked, so a
// script can tell a change from none.
wxString assignPort(IPCServer& server, IpcCommand& command) {
    unsigned address = 0;
    int connectionId = -1;
    if (!server.parseDeviceAddress(command.arg1, &address, &connectionId)) return kInvalidAddress;
    Application& app = server.application();
    // Pins are keyed by the hub's serial number, so a hub without one cannot have any.
    const wxString serial = app.getHubSerialForConnection(connectionId);
    if (serial.empty()) return kInvalidAddress;
    const bool pinned = app.isVirtualPortAssigned(serial, address);
    if (!isToggleNeeded(pinned ? "1" : "0", command.arg2)) return wxString();
    appevents::post(ID_TOGGLE_ASSIGN_VIRTUAL_PORT,
                    QualifiedAddressPayload(address, static_cast<uint16_t>(connectionId)));
    return "OK";
}

}  // namespace

void addDeviceCommands(IpcCommandTable& table) {
    table["DEVICE INFO"] = deviceInfo;
    table["GROUP INFO"] = groupInfo;
    table["HUB INFO"] = hubInfo;
    table["DEVICE NAME"] = deviceName;
    table["GROUP NAME"] = groupName;
    table["HUB NAME"] = hubName;
    table["ASSIGN PORT"] = assignPort;
}
