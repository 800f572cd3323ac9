// The hub table: the core's own picture of every live hub connection, kept from
// the connection, group and device records that the hub link posts.
//
// All three handlers run on the event-loop thread and hold hubTableLock for their
// whole work on the table; each passes its event on to the other holders of the
// same records (the relay, the connection manager, the interface).

#include <algorithm>
#include <optional>
#include <wx/event.h>

#include "manager/application/LocalApplication.h"
#include "manager/events/AddressConnIdStringPayload.h"
#include "manager/events/AppEvents.h"
#include "manager/events/ConnectionState.h"
#include "manager/events/QualifiedAddressPayload.h"
#include "manager/events/QualifiedGroupPayload.h"

namespace {

// The states of a connection record that keep its entry: logged in, connecting,
// started and error. New, initialised and closed remove it.
bool isLiveState(int state) { return state == 1 || state == 3 || state == 4 || state == 6; }

template <typename List>
void dropConnection(List& list, int connectionId) {
    list.remove_if([connectionId](const auto& entry) { return entry && entry->connectionId == connectionId; });
}

}  // namespace

ConnectionState* LocalApplication::findHub(int connectionId) {
    const auto it = hubTable.find(connectionId);
    return it == hubTable.end() ? nullptr : it->second.get();
}

void LocalApplication::purgeConnectionLists(int connectionId) {
    dropConnection(waitingDevices, connectionId);
    dropConnection(waitingGroups, connectionId);
    dropConnection(kickedOffGroups, connectionId);
    dropConnection(pendingPasswordSaves, connectionId);
    // No answer comes to a request of a connection that is gone.
    const auto ofConnection = [connectionId](const auto& entry) { return std::get<1>(entry.first) == connectionId; };
    std::erase_if(usesOnTheirWay, ofConnection);
    clientDriver.forgetStoppedUses(connectionId);
    std::erase_if(stopsOnTheirWay, ofConnection);
    std::erase_if(groupsBoundByUs, [connectionId](const auto& group) { return group.first == connectionId; });
}

void LocalApplication::handleConnectionEvent(wxThreadEvent& event) {
    // The other holders of connection records get the event whatever happens here.
    event.Skip();
    const std::optional<ConnectionEvent> record = appevents::payload<ConnectionEvent>(event);
    if (!record) return;
    NestableLock guard(hubTableLock);
    const int id = record->connectionId;
    const bool live = isLiveState(record->state);
    if (live)
        endedConnections.erase(id);
    else if (serviceInstance)
        endedConnections.insert_or_assign(id, *record);
    if (ConnectionState* hub = findHub(id)) {
        if (live) {
            hub->connectionEvent = std::make_unique<ConnectionEvent>(*record);
            return;
        }
        hubTable.erase(id);  // with its group and device records
    } else if (live) {
        auto hub = std::make_shared<ConnectionState>();
        hub->connectionEvent = std::make_unique<ConnectionEvent>(*record);
        hubTable.emplace(id, std::move(hub));
        return;
    }
    // A connection that is gone leaves nothing waiting behind it: a later
    // connection may get the same id.
    purgeConnectionLists(id);
}

void LocalApplication::handleDeviceEvent(wxThreadEvent& event) {
    event.Skip();
    std::optional<DeviceEvent> record = appevents::payload<DeviceEvent>(event);
    if (!record) return;
    NestableLock guard(hubTableLock);
    ConnectionState* hub = findHub(record->connectionId);
    if (!hub) return;  // records of a connection the table does not hold are ignored
    // Worked on in place: every record of every hub passes here, and each copy of
    // one copies all its texts.
    DeviceEvent& r = *record;
    auto stored = std::find_if(hub->devices.begin(), hub->devices.end(), [&](const DeviceEvent& d) {
        return d.address == r.address && d.connectionId == r.connectionId;
    });
    int oldState = 0;
    if (stored != hub->devices.end()) {
        oldState = stored->state;
        if (r.state == 0) {
            hub->devices.erase(stored);
        } else {
            if (r.virtualPort == 0) r.virtualPort = stored->virtualPort;
            // A virtual port belongs to a device this client uses; any other
            // state frees it.
            const bool boundHere = r.boundConnectionUUID == r.connectionUUID;
            if (!(r.state == 2 && boundHere)) r.virtualPort = 0;
            *stored = r;
            if (stored->state == 1) afterDeviceFree(*stored, oldState);
        }
    } else {
        if (r.state == 0) return;
        hub->devices.push_back(r);
        if (hub->devices.back().state == 1) afterDeviceFree(hub->devices.back(), oldState);
    }
    // Held here: nothing is left to wait for.
    if (r.state == 2 && r.boundConnectionUUID == r.connectionUUID) dropWaitingDevice(r.address, r.connectionId);
}

void LocalApplication::handleGroupEvent(wxThreadEvent& event) {
    event.Skip();
    const std::optional<GroupEvent> record = appevents::payload<GroupEvent>(event);
    if (!record) return;
    NestableLock guard(hubTableLock);
    ConnectionState* hub = findHub(record->connectionId);
    if (!hub) return;
    const GroupEvent& g = *record;
    auto stored = std::find_if(hub->groups.begin(), hub->groups.end(), [&](const GroupEvent& s) {
        return s.group == g.group && s.connectionId == g.connectionId;
    });
    if (stored != hub->groups.end()) {
        if (g.state == 0)
            hub->groups.erase(stored);
        else
            *stored = g;
    } else {
        if (g.state == 0) return;
        hub->groups.push_back(g);
    }
    if (g.state == 1) afterGroupFree(g);
    if (g.state == 2 && g.boundConnectionUUID == g.connectionUUID)
        dropWaitingGroup(g.group, g.connectionId);
    else
        groupsBoundByUs.erase({g.connectionId, g.group});
}
