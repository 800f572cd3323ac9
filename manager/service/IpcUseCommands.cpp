// The words that use and stop using devices and groups, and the auto-connect and
// power-cycle words. Each runs on the event-loop thread and only posts a request;
// the four use and stop-using words register their wait before they post, so
// that the record the request produces cannot arrive before the wait exists, and
// their "OK" reaches the client only once the hub has made the change.

#include <wx/string.h>

#include <cstdint>

#include "manager/core/Application.h"
#include "manager/core/Globals.h"
#include "manager/core/HubSettingsKeys.h"
#include "manager/events/AddressConnIdStringPayload.h"
#include "manager/events/AppEvents.h"
#include "manager/events/ClearAutoUsePayload.h"
#include "manager/events/QualifiedAddressPayload.h"
#include "manager/events/QualifiedGroupPayload.h"
#include "manager/service/IPCServer.h"
#include "manager/service/IpcCommand.h"

namespace {

// Two spellings, each the one its words have always answered: scripts compare them.
const char* const kInvalidAddress = "ERROR: Invalid address";
const char* const kInvalidAddressLower = "ERROR: invalid address";

// A stored auto-connect flag is on only when its text is exactly "1".
const char* onText(bool on) { return on ? "1" : "0"; }

wxString connectDevice(IPCServer& server, IpcCommand& command) {
    unsigned address = 0;
    int connectionId = -1;
    if (!server.parseDeviceAddress(command.arg1, &address, &connectionId)) return kInvalidAddress;
    // The password is the rest of the request after the address, so that one
    // holding commas arrives whole; nothing follows it.
    const wxString password = IPCServer::trimAscii(IPCServer::afterComma(command.text, 2));
    command.wait = server.addListenFor(static_cast<int>(address), connectionId, ListenFor::UseDevice);
    const auto id = static_cast<uint16_t>(connectionId);
    if (password.empty())
        appevents::post(ID_USE_DEVICE_REQUEST, QualifiedAddressPayload(address, id));
    else
        appevents::post(ID_USE_DEVICE_WITH_PASSWORD, AddressConnIdStringPayload(address, id, password));
    return "OK";
}

wxString disconnectDevice(IPCServer& server, IpcCommand& command) {
    unsigned address = 0;
    int connectionId = -1;
    if (!server.parseDeviceAddress(command.arg1, &address, &connectionId)) return kInvalidAddressLower;
    command.wait = server.addListenFor(static_cast<int>(address), connectionId, ListenFor::StopUsingDevice);
    appevents::post(ID_STOP_USING_DEVICE_REQUEST, QualifiedAddressPayload(address, static_cast<uint16_t>(connectionId)));
    return "OK";
}

wxString useGroup(IPCServer& server, IpcCommand& command, int kind, int request, const char* invalid) {
    int group = 0;
    int connectionId = -1;
    if (!server.parseGroupAddress(command.arg1, &group, &connectionId)) return invalid;
    command.wait = server.addListenFor(group, connectionId, kind);
    appevents::post(request, QualifiedGroupPayload(static_cast<uint8_t>(group), static_cast<uint16_t>(connectionId)));
    return "OK";
}

wxString connectGroup(IPCServer& server, IpcCommand& command) {
    return useGroup(server, command, ListenFor::UseGroup, ID_USE_GROUP_REQUEST, kInvalidAddress);
}

wxString disconnectGroup(IPCServer& server, IpcCommand& command) {
    return useGroup(server, command, ListenFor::StopUsingGroup, ID_STOP_USING_GROUP_REQUEST, kInvalidAddressLower);
}

wxString disconnectAllGroups(IPCServer&, IpcCommand&) {
    appevents::post(ID_STOP_USING_ALL_GROUPS);
    return "OK";
}

wxString powerCycle(IPCServer& server, IpcCommand& command) {
    unsigned address = 0;
    int connectionId = -1;
    if (!server.parseDeviceAddress(command.arg1, &address, &connectionId)) return kInvalidAddress;
    appevents::post(ID_POWER_CYCLE_REQUEST, QualifiedAddressPayload(address, static_cast<uint16_t>(connectionId)));
    return "OK";
}

// The hub's flag is kept under its qualified name; the request names the hub as
// the client typed it, and the receiver resolves it again.
wxString autoConnectHub(IPCServer& server, IpcCommand& command, bool on) {
    Application& app = server.application();
    const int connectionId = app.getConnectionIdForHub(command.arg1);
    if (connectionId <= 0) return kInvalidAddress;
    // A hub without keys of its own has no flag to set.
    const wxString key = HubSettingsKeys::autoShare(app.getQualifiedHubName(connectionId));
    if (key.empty()) return kInvalidAddress;
    const wxString current = app.configReadString(key, wxString());
    if (isToggleNeeded(current, onText(on))) appevents::postText(ID_AUTO_CONNECT_HUB_REQUEST, command.arg1);
    return "OK";
}

wxString autoConnectGroup(IPCServer& server, IpcCommand& command, bool on) {
    int group = 0;
    int connectionId = -1;
    if (!server.parseGroupAddress(command.arg1, &group, &connectionId)) return kInvalidAddress;
    Application& app = server.application();
    const wxString key = HubSettingsKeys::autoConnect(app.getQualifiedHubName(connectionId), group);
    if (key.empty()) return kInvalidAddress;
    const wxString current = app.configReadString(key, wxString());
    if (isToggleNeeded(current, onText(on)))
        appevents::post(ID_AUTO_CONNECT_GROUP_REQUEST,
                        QualifiedGroupPayload(static_cast<uint8_t>(group), static_cast<uint16_t>(connectionId)));
    return "OK";
}

wxString autoConnectHubOn(IPCServer& server, IpcCommand& command) { return autoConnectHub(server, command, true); }
wxString autoConnectHubOff(IPCServer& server, IpcCommand& command) { return autoConnectHub(server, command, false); }
wxString autoConnectGroupOn(IPCServer& server, IpcCommand& command) { return autoConnectGroup(server, command, true); }
wxString autoConnectGroupOff(IPCServer& server, IpcCommand& command) {
    return autoConnectGroup(server, command, false);
}

wxString autoConnectAll(IPCServer& server, IpcCommand& command) {
    const bool on = server.application().configReadBool("/AutoShare/All", false);
    if (isToggleNeeded(onText(on), command.arg1)) appevents::post(ID_AUTO_CONNECT_ALL);
    return "OK";
}

wxString autoConnectClearAll(IPCServer&, IpcCommand&) {
    appevents::post(ID_CLEAR_AUTO_USE, ClearAutoUsePayload("*"));  // every hub and group entry
    return "OK";
}

}  // namespace

void addUseCommands(IpcCommandTable& table) {
    table["CONNECT DEVICE"] = connectDevice;
    table["DISCONNECT DEVICE"] = disconnectDevice;
    table["CONNECT GROUP"] = connectGroup;
    table["DISCONNECT GROUP"] = disconnectGroup;
    table["DISCONNECT ALL GROUPS"] = disconnectAllGroups;
    table["POWER CYCLE"] = powerCycle;
    table["AUTOCONNECT HUB"] = autoConnectHubOn;
    table["AUTOCONNECT CLEAR HUB"] = autoConnectHubOff;
    table["AUTOCONNECT GROUP"] = autoConnectGroupOn;
    table["AUTOCONNECT CLEAR GROUP"] = autoConnectGroupOff;
    table["AUTOCONNECT ALL"] = autoConnectAll;
    table["AUTOCONNECT CLEAR ALL"] = autoConnectClearAll;
}
