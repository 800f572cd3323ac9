// Device and group use: the first half of the road of every use and stop-use
// request, the waiting devices and groups, ignoring a device model, local names.

#include <algorithm>
#include <memory>
#include <optional>
#include <tuple>
#include <wx/defs.h>
#include <wx/event.h>
#include <wx/log.h>

#include "manager/application/LocalApplication.h"
#include "manager/core/Globals.h"
#include "manager/core/VisibleText.h"
#include "manager/events/AddressConnIdStringPayload.h"
#include "manager/events/AppEvents.h"
#include "manager/events/ConnectionState.h"
#include "manager/events/GroupUnbindAckEvent.h"
#include "manager/events/IgnoreDevicePayload.h"
#include "manager/events/MessageBoxEvent.h"
#include "manager/events/QualifiedAddressPayload.h"
#include "manager/events/QualifiedGroupPayload.h"
#include "manager/events/UnbindAckEvent.h"
#include "manager/core/HubSettingsKeys.h"
#include "manager/hublink/discovery/ConnectionManager.h"
#include "manager/hublink/driver/ClientDriver.h"
#include "manager/service/IPCServer.h"

namespace {
// OK button and error icon: the style of every message of a use that failed.
constexpr int32_t kErrorMessageStyle = 0x204;
// The state of a connection record once the hub's login answer was taken.
constexpr int32_t kConnectionLoggedIn = 1;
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

namespace {

bool boundHere(const HubRecordFields& record) { return record.boundConnectionUUID == record.connectionUUID; }

// In use, and by this client, as far as the hub's record tells.
template <typename Record>
bool inUseHere(const Record* record) {
    return record && record->state == 2 && boundHere(*record);
}

template <typename Record>
bool inUse(const Record* record) {
    return record && record->state == 2;
}

// Group numbers travel to the hub in one byte.
uint8_t groupByte(uint32_t group) { return static_cast<uint8_t>(group & 0xFF); }

// Takes the first entry for (number, connection id) out of a waiting list; true
// when there was one.
template <typename Entry, typename Number>
bool takeFirst(std::list<std::shared_ptr<Entry>>& list, Number Entry::*field, uint32_t number, int connectionId) {
    const auto it = std::find_if(list.begin(), list.end(), [&](const std::shared_ptr<Entry>& e) {
        return e && e.get()->*field == number && e->connectionId == connectionId;
    });
    if (it == list.end()) return false;
    list.erase(it);
    return true;
}

// Takes every entry for (number, connection id) out of a waiting list.
template <typename Entry, typename Number>
void takeAll(std::list<std::shared_ptr<Entry>>& list, Number Entry::*field, uint32_t number, int connectionId) {
    list.remove_if([&](const std::shared_ptr<Entry>& e) {
        return e && e.get()->*field == number && e->connectionId == connectionId;
    });
}

}  // namespace

void LocalApplication::handleUseDeviceRequest(wxThreadEvent& event) {
    const std::optional<QualifiedAddressPayload> request = appevents::payload<QualifiedAddressPayload>(event);
    if (!request) return;
    if (refusedForEndedLink(ListenFor::UseDevice, request->address, request->connectionId)) return;
    // The relay comes with the first device used, and anew after the driver's
    // session ended (it then carries the ended session's devices); without a
    // driver nothing is asked of the hub (bindClientDriver has told the user), and
    // the next use tries again.
    bindClientDriver();
    if (!clientDriver) return;
    if (refusedForTakenDriver(ListenFor::UseDevice, request->address, request->connectionId)) return;
    NestableLock guard(hubTableLock);
    // A device this client holds is not asked for again: the hub would answer
    // "busy", and the use would wait to take the device back once the user gives
    // it up.
    if (answeredAsHeld(ListenFor::UseDevice, request->address, request->connectionId)) return;
    noteUseAsked(ListenFor::UseDevice, request->address, request->connectionId);
    // The hook has ended before the bind request leaves, so that it can prepare the
    // machine for the device; one that outlives its wait limit is waited for
    // elsewhere, and the request leaves from there.
    const QualifiedAddressPayload bind(request->address, request->connectionId);
    auto send = [bind] { appevents::post(ID_USE_DEVICE, bind); };
    if (const DeviceEvent* device = findDevice(request->address, request->connectionId))
        runClientHook(ClientHookKind::BeforeBind, *device, qualifiedHubOf(request->connectionId), send);
    else
        send();
}

void LocalApplication::handleUseDeviceWithPassword(wxThreadEvent& event) {
    const std::optional<AddressConnIdStringPayload> request = appevents::payload<AddressConnIdStringPayload>(event);
    if (!request) return;
    if (refusedForEndedLink(ListenFor::UseDevice, request->address, request->connectionId)) return;
    // As for a use without a password: the relay exists before the hub is asked,
    // so that it takes the device however soon the hub binds it, and without a
    // driver nothing is asked. A device held here goes to the hub all the same:
    // its "busy" finds it held.
    bindClientDriver();
    if (!clientDriver) return;
    if (refusedForTakenDriver(ListenFor::UseDevice, request->address, request->connectionId)) return;
    NestableLock guard(hubTableLock);
    noteUseAsked(ListenFor::UseDevice, request->address, request->connectionId);
    appevents::post(ID_BIND_WITH_PASSWORD, *request);
}

void LocalApplication::handleStopUsingDeviceRequest(wxThreadEvent& event) {
    const std::optional<QualifiedAddressPayload> request = appevents::payload<QualifiedAddressPayload>(event);
    if (!request) return;
    const uint32_t address = request->address;
    const uint16_t connectionId = request->connectionId;
    NestableLock guard(hubTableLock);
    // The user's last word: whether or not the hub is asked, the device is no
    // longer wanted.
    dropWaitingDevice(address, connectionId);
    const bool useOnItsWay = noteStopOfUse(ListenFor::UseDevice, address, connectionId);
    const DeviceEvent* device = findDevice(address, connectionId);
    const bool ours = boundToUs(ListenFor::UseDevice, address, connectionId);
    if (useOnItsWay && !ours && !inUse(device)) {
        // Nothing is bound at the hub yet. An unbind now would cross our bind, and
        // only the bind's answer tells which the hub did first: the answer decides,
        // and a device it binds is let go then, once.
        if (ipcServer) ipcServer->confirmStopWaits(ListenFor::StopUsingDevice, address, connectionId);
        return;
    }
    // Taking a device away from another client is for the administrator and the
    // service instance only.
    if (!ours && !adminMode && !serviceInstance) return;
    stopUsingDevice(address, connectionId);
}

void LocalApplication::stopUsingDevice(uint32_t address, uint16_t connectionId) {
    NestableLock guard(hubTableLock);
    if (const DeviceEvent* device = findDevice(address, connectionId))
        runClientHook(ClientHookKind::BeforeUnbind, *device, qualifiedHubOf(connectionId));
    noteStopQueued(ListenFor::StopUsingDevice, address, connectionId);
    appevents::post(ID_STOP_USING_DEVICE, QualifiedAddressPayload(address, connectionId));
}

void LocalApplication::stopUsingGroup(uint8_t group, uint16_t connectionId) {
    NestableLock guard(hubTableLock);
    noteStopQueued(ListenFor::StopUsingGroup, group, connectionId);
    appevents::post(ID_STOP_USING_GROUP, QualifiedGroupPayload(group, connectionId));
}

void LocalApplication::releaseBoundDevice(uint32_t address, uint16_t connectionId, const wxString& why,
                                          const char* what) {
    NestableLock guard(hubTableLock);
    // Before the hub's record of the bind can reach the command's wait, so that
    // the use does not read as done.
    if (ipcServer) ipcServer->refuseUseWaits(ListenFor::UseDevice, address, connectionId);
    // A stop that the hub reads after the bind lets the device go already; a
    // second unbind would meet a free device, or one a later use has taken.
    if (stopOnItsWay(ListenFor::StopUsingDevice, address, connectionId)) return;
    wxLogMessage("Device %u of connection %d %s: %s", unsigned(address), int(connectionId), what, why);
    // Whatever the table shows yet: the hub said it bound the device to this
    // connection, and its record may still be on its way.
    stopUsingDevice(address, connectionId);
}

void LocalApplication::handleUseGroupRequest(wxThreadEvent& event) {
    const std::optional<QualifiedGroupPayload> request = appevents::payload<QualifiedGroupPayload>(event);
    if (!request) return;
    const uint8_t group = groupByte(request->group);
    NestableLock guard(hubTableLock);
    if (refusedForEndedLink(ListenFor::UseGroup, group, request->connectionId)) return;
    // Its devices would be bound to us with nowhere to be plugged in.
    if (refusedForTakenDriver(ListenFor::UseGroup, group, request->connectionId)) return;
    // As for a device: a group this client holds is not asked for again.
    if (answeredAsHeld(ListenFor::UseGroup, group, request->connectionId)) return;
    noteUseAsked(ListenFor::UseGroup, group, request->connectionId);
    // The group's devices are used one by one once the hub confirms the group.
    appevents::post(ID_USE_GROUP, QualifiedGroupPayload(group, request->connectionId));
}

void LocalApplication::handleStopUsingGroupRequest(wxThreadEvent& event) {
    const std::optional<QualifiedGroupPayload> request = appevents::payload<QualifiedGroupPayload>(event);
    if (!request) return;
    // The gate judges the group that the hub will be asked about.
    const uint8_t group = groupByte(request->group);
    const uint16_t connectionId = request->connectionId;
    NestableLock guard(hubTableLock);
    dropWaitingGroup(group, connectionId);
    const bool useOnItsWay = noteStopOfUse(ListenFor::UseGroup, group, connectionId);
    const bool ours = boundToUs(ListenFor::UseGroup, group, connectionId);
    if (useOnItsWay && !ours && !inUse(findGroup(group, connectionId))) {
        // As for a device: the bind's answer decides.
        if (ipcServer) ipcServer->confirmStopWaits(ListenFor::StopUsingGroup, group, connectionId);
        return;
    }
    if (!ours && !adminMode && !serviceInstance) return;
    stopUsingGroup(group, connectionId);
}

void LocalApplication::handleStopUsingAllGroups(wxThreadEvent&) {
    NestableLock guard(hubTableLock);
    for (const auto& [id, hub] : hubTable) {
        if (!hub) continue;
        const uint16_t connectionId = hub->connectionEvent ? hub->connectionEvent->connectionId : uint16_t(id);
        for (const GroupEvent& g : hub->groups) {
            if (g.state == 2 && boundHere(g)) stopUsingGroup(g.group, connectionId);
        }
    }
    // Nor does a group whose use is still on its way stay: the bind's answer is
    // undone.
    for (auto& [key, use] : usesOnTheirWay) {
        if (std::get<0>(key) != ListenFor::UseGroup || use.stopped) continue;
        noteStopOfUse(ListenFor::UseGroup, std::get<2>(key), std::get<1>(key));
    }
}

void LocalApplication::handleStopUsingDevice(wxThreadEvent& event) {
    event.Skip();  // the hub link sends it
    if (const auto request = appevents::payload<QualifiedAddressPayload>(event)) {
        NestableLock guard(hubTableLock);
        dropWaitingDevice(request->address, request->connectionId);
        noteStopOfUse(ListenFor::UseDevice, request->address, request->connectionId);
        noteStopSent(ListenFor::StopUsingDevice, request->address, request->connectionId);
    }
}

void LocalApplication::handleStopUsingGroup(wxThreadEvent& event) {
    event.Skip();
    if (const auto request = appevents::payload<QualifiedGroupPayload>(event)) {
        const uint8_t group = groupByte(request->group);
        NestableLock guard(hubTableLock);
        dropWaitingGroup(group, request->connectionId);
        noteStopOfUse(ListenFor::UseGroup, group, request->connectionId);
        noteStopSent(ListenFor::StopUsingGroup, group, request->connectionId);
    }
}

bool LocalApplication::boundToUs(int kind, uint32_t target, uint16_t connectionId) {
    NestableLock guard(hubTableLock);
    if (kind == ListenFor::UseGroup)
        return inUseHere(findGroup(uint8_t(target), connectionId)) || groupsBoundByUs.count({connectionId, target});
    const std::shared_ptr<ClientDriver> relay = clientDriver.get();
    return inUseHere(findDevice(target, connectionId)) || (relay && relay->carries(connectionId, target));
}

bool LocalApplication::linkEnding(uint16_t connectionId) {
    NestableLock guard(hubTableLock);
    const ConnectionState* hub = findHub(connectionId);
    if (!hub || !hub->connectionEvent || hub->connectionEvent->state != kConnectionLoggedIn) return false;
    return connectionManager && !connectionManager->isLinkUp(connectionId);
}

bool LocalApplication::refusedForEndedLink(int kind, uint32_t target, uint16_t connectionId) {
    if (!linkEnding(connectionId)) return false;
    // Its hub has gone: the request would go nowhere, and what the records show
    // in use here is held by nobody. The hub's next link starts afresh.
    wxLogMessage("%s %u of connection %d is not used: the link to its hub has ended",
                 kind == ListenFor::UseGroup ? "Group" : "Device", unsigned(target), int(connectionId));
    if (ipcServer) ipcServer->refuseUseWaits(kind, target, connectionId);
    return true;
}

bool LocalApplication::refusedForTakenDriver(int kind, uint32_t target, uint16_t connectionId) {
    const std::shared_ptr<ClientDriver> relay = clientDriver.get();
    if (!relay || !relay->wasTaken()) return false;
    wxLogMessage("%s %u of connection %d is not used: another manager holds the virtual host controller",
                 kind == ListenFor::UseGroup ? "Group" : "Device", unsigned(target), int(connectionId));
    if (ipcServer) ipcServer->refuseUseWaits(kind, target, connectionId);
    return true;
}

bool LocalApplication::answeredAsHeld(int kind, uint32_t target, uint16_t connectionId) {
    NestableLock guard(hubTableLock);
    // The hub's record alone is not enough: it may show a bind that the hub never
    // answered, or one of a link that has ended, and nothing would be in use.
    // Nor is a device or group whose stop the hub has yet to read: it is about to
    // be let go, and a use now must reach the hub after the stop.
    if (linkEnding(connectionId)) return false;
    bool held;
    if (kind == ListenFor::UseGroup) {
        held = inUseHere(findGroup(uint8_t(target), connectionId)) && groupsBoundByUs.count({connectionId, target}) &&
               !stopOnItsWay(ListenFor::StopUsingGroup, target, connectionId);
    } else {
        const std::shared_ptr<ClientDriver> relay = clientDriver.get();
        held = inUseHere(findDevice(target, connectionId)) && relay && relay->carries(connectionId, target) &&
               !stopOnItsWay(ListenFor::StopUsingDevice, target, connectionId);
        // Carried, its bind record may still be on its way to the driver: the
        // command's answer then waits for the driver to take it.
        if (held && ipcServer && relay->plugs(connectionId, target)) ipcServer->notePlugged(target, connectionId);
    }
    if (held && ipcServer) ipcServer->confirmUseWaits(kind, target, connectionId);
    return held;
}

bool LocalApplication::inTable(int kind, uint32_t target, uint16_t connectionId) {
    NestableLock guard(hubTableLock);
    if (kind == ListenFor::UseGroup || kind == ListenFor::StopUsingGroup)
        return findGroup(uint8_t(target), connectionId) != nullptr;
    return findDevice(target, connectionId) != nullptr;
}

void LocalApplication::noteUseAsked(int kind, uint32_t target, uint16_t connectionId) {
    NestableLock guard(hubTableLock);
    const bool known = inTable(kind, target, connectionId);
    const auto key = std::make_tuple(kind, connectionId, target);
    // Only what the hub reports is counted, so that the entries stay as few as the
    // hub's devices and groups; a use of anything else still clears a stop.
    if (!known) {
        const auto it = usesOnTheirWay.find(key);
        if (it != usesOnTheirWay.end()) it->second.stopped = false;
    } else {
        UseOnItsWay& use = usesOnTheirWay[key];
        ++use.requests;
        use.stopped = false;
    }
    markStoppedUse(kind, target, connectionId);
}

bool LocalApplication::takeUseAnswer(int kind, uint32_t target, uint16_t connectionId) {
    NestableLock guard(hubTableLock);
    const auto it = usesOnTheirWay.find(std::make_tuple(kind, connectionId, target));
    if (it == usesOnTheirWay.end()) return false;
    const bool stopped = it->second.stopped;
    // Later requests of the same use still count as stopped until they are answered.
    if (--it->second.requests == 0) {
        usesOnTheirWay.erase(it);
        markStoppedUse(kind, target, connectionId);
    }
    return stopped;
}

bool LocalApplication::noteStopOfUse(int kind, uint32_t target, uint16_t connectionId) {
    NestableLock guard(hubTableLock);
    const auto it = usesOnTheirWay.find(std::make_tuple(kind, connectionId, target));
    if (it == usesOnTheirWay.end()) return false;
    it->second.stopped = true;
    markStoppedUse(kind, target, connectionId);
    if (ipcServer) ipcServer->refuseUseWaits(kind, target, connectionId);
    return true;
}

void LocalApplication::markStoppedUse(int kind, uint32_t target, uint16_t connectionId) {
    // A group's bind plugs nothing in: its devices are used one by one after it.
    if (kind != ListenFor::UseDevice) return;
    NestableLock guard(hubTableLock);
    const auto it = usesOnTheirWay.find(std::make_tuple(kind, connectionId, target));
    clientDriver.markStoppedUse(connectionId, target, it != usesOnTheirWay.end() && it->second.stopped);
}

void LocalApplication::noteStopQueued(int kind, uint32_t target, uint16_t connectionId) {
    NestableLock guard(hubTableLock);
    // As for uses, only what the hub reports is counted.
    if (!inTable(kind, target, connectionId)) return;
    ++stopsOnTheirWay[std::make_tuple(kind, connectionId, target)].queued;
}

void LocalApplication::noteStopSent(int kind, uint32_t target, uint16_t connectionId) {
    NestableLock guard(hubTableLock);
    const auto key = std::make_tuple(kind, connectionId, target);
    auto it = stopsOnTheirWay.find(key);
    if (it == stopsOnTheirWay.end()) {
        if (!inTable(kind, target, connectionId)) return;
        it = stopsOnTheirWay.emplace(key, StopOnItsWay{}).first;
    }
    // One of ours, or one posted straight to the hub link (the pipe's relayed
    // events).
    if (it->second.queued > 0) --it->second.queued;
    ++it->second.sent;
}

void LocalApplication::takeStopAnswer(int kind, uint32_t target, uint16_t connectionId) {
    NestableLock guard(hubTableLock);
    const auto it = stopsOnTheirWay.find(std::make_tuple(kind, connectionId, target));
    // An unbind the hub sends of its own accord (a kick-off) answers nothing.
    if (it == stopsOnTheirWay.end() || it->second.sent == 0) return;
    if (--it->second.sent == 0 && it->second.queued == 0) stopsOnTheirWay.erase(it);
}

bool LocalApplication::stopOnItsWay(int kind, uint32_t target, uint16_t connectionId) {
    NestableLock guard(hubTableLock);
    return stopsOnTheirWay.count(std::make_tuple(kind, connectionId, target)) != 0;
}

void LocalApplication::dropWaitingDevice(uint32_t address, int connectionId) {
    takeAll(waitingDevices, &QualifiedAddressPayload::address, address, connectionId);
}

void LocalApplication::dropWaitingGroup(int group, int connectionId) {
    takeAll(waitingGroups, &QualifiedGroupPayload::group, uint32_t(group), connectionId);
}

void LocalApplication::queueWaitingDevice(wxThreadEvent& event) {
    const std::optional<QualifiedAddressPayload> busy = appevents::payload<QualifiedAddressPayload>(event);
    if (!busy) return;
    NestableLock guard(hubTableLock);
    // A use the user has stopped since waits for nothing.
    if (takeUseAnswer(ListenFor::UseDevice, busy->address, busy->connectionId)) return;
    // "Busy" because this client holds it already (a use with a password, or one
    // sent before the record of the first came): nothing to wait for, and the use
    // a command waits for is there.
    if (answeredAsHeld(ListenFor::UseDevice, busy->address, busy->connectionId)) return;
    waitingDevices.push_back(std::make_shared<QualifiedAddressPayload>(busy->address, busy->connectionId));
}

void LocalApplication::queueWaitingGroup(wxThreadEvent& event) {
    const std::optional<QualifiedGroupPayload> busy = appevents::payload<QualifiedGroupPayload>(event);
    if (!busy) return;
    const uint8_t group = groupByte(busy->group);
    NestableLock guard(hubTableLock);
    if (takeUseAnswer(ListenFor::UseGroup, group, busy->connectionId)) return;
    if (answeredAsHeld(ListenFor::UseGroup, group, busy->connectionId)) return;
    waitingGroups.push_back(std::make_shared<QualifiedGroupPayload>(group, busy->connectionId));
}

void LocalApplication::handleIgnoreDeviceRequest(wxThreadEvent& event) {
    const std::optional<IgnoreDevicePayload> request = appevents::payload<IgnoreDevicePayload>(event);
    if (!request) return;
    const wxString question = wxString::Format(Globals::translate("IGNORE_DEVICE_QUESTION"),
                                               unsigned(request->idVendor), unsigned(request->idProduct));
    if (askQuestion(question, wxICON_QUESTION) != wxYES) return;
    appevents::post(ID_IGNORE_DEVICE,
                    IgnoreDevicePayload(request->idVendor, request->idProduct, request->connectionId));
}

void LocalApplication::handleSetDeviceNickname(wxThreadEvent& event) {
    const std::optional<AddressConnIdStringPayload> request = appevents::payload<AddressConnIdStringPayload>(event);
    if (!request) return;
    NestableLock guard(hubTableLock);
    ConnectionState* hub = findHub(request->connectionId);
    if (!hub) return;
    const auto device = std::find_if(hub->devices.begin(), hub->devices.end(),
                                     [&](const DeviceEvent& d) { return d.address == request->address; });
    if (device == hub->devices.end()) return;
    // The hub link reads the same key when it builds the record, so the name
    // survives a reconnection. An empty name is stored, not removed.
    configWriteString(
        HubSettingsKeys::deviceLocalName(device->idVendor, device->idProduct, device->deviceSerial, device->address),
        request->string);
    device->localName = request->string;
    // Every holder of device records (this table as well) takes the new name.
    appevents::post(ID_DEVICE_EVENT, DeviceEvent(*device));
}

void LocalApplication::handleRenameGroup(wxThreadEvent& event) {
    const std::optional<AddressConnIdStringPayload> request = appevents::payload<AddressConnIdStringPayload>(event);
    if (!request) return;
    NestableLock guard(hubTableLock);
    ConnectionState* hub = findHub(request->connectionId);
    if (!hub) return;
    const auto group = std::find_if(hub->groups.begin(), hub->groups.end(),
                                    [&](const GroupEvent& g) { return g.group == request->address; });
    if (group == hub->groups.end()) return;
    const wxString serial = hub->connectionEvent ? hub->connectionEvent->serverSerial : wxString();
    const wxString key = HubSettingsKeys::groupLocalName(serial, group->group);
    if (!key.empty()) configWriteString(key, request->string);
    group->localName = request->string;
    // Through handleGroupEvent like any record: a free group with auto-use on is
    // then used.
    appevents::post(ID_GROUP_EVENT, GroupEvent(*group));
}

void LocalApplication::handleUnbindAck(wxThreadEvent& event) {
    const std::optional<UnbindAckEvent> ack = appevents::payload<UnbindAckEvent>(event);
    if (!ack) return;
    NestableLock guard(hubTableLock);
    takeStopAnswer(ListenFor::StopUsingDevice, ack->address, ack->connectionId);
    if (ack->result < 0) {
        // Refused: the device stays as it was. A use asked since, which the hub
        // may have answered "busy" before this, finds it held.
        if (answeredAsHeld(ListenFor::UseDevice, ack->address, ack->connectionId))
            dropWaitingDevice(ack->address, ack->connectionId);
        return;
    }
    const DeviceEvent* device = findDevice(ack->address, ack->connectionId);
    if (!device) return;
    // Code 2: the hub took the device away. Only a device this client had counts
    // as kicked off.
    if (ack->result == 2 && boundHere(*device))
        wxLogMessage("You were just kicked off '%s'", VisibleText::of(device->product));
    runClientHook(ClientHookKind::AfterUnbind, *device, qualifiedHubOf(ack->connectionId));
}

void LocalApplication::handleGroupUnbindAck(wxThreadEvent& event) {
    const std::optional<GroupUnbindAckEvent> ack = appevents::payload<GroupUnbindAckEvent>(event);
    if (!ack) return;
    const uint8_t number = groupByte(ack->group);
    NestableLock guard(hubTableLock);
    takeStopAnswer(ListenFor::StopUsingGroup, number, ack->connectionId);
    if (ack->result < 0) {
        // As for a device.
        if (answeredAsHeld(ListenFor::UseGroup, number, ack->connectionId)) dropWaitingGroup(number, ack->connectionId);
        return;
    }
    if (ack->result != 2) return;
    const GroupEvent* group = findGroup(static_cast<int>(ack->group), ack->connectionId);
    if (!group || !boundHere(*group)) return;
    wxLogMessage("You were just kicked off group %d", int(group->group));
    // Auto-use takes a kicked-off group back only after a pause, so that two
    // clients do not take it from each other in a loop.
    kickedOffGroups.push_back(std::make_shared<QualifiedGroupPayload>(group->group, ack->connectionId));
}

void LocalApplication::handleGroupBindAckSucceeded(int group, int connectionId) {
    if (group == 0) return;
    NestableLock guard(hubTableLock);
    if (!findGroup(group, connectionId)) return;
    const ConnectionState* hub = findHub(connectionId);
    for (const DeviceEvent& d : hub->devices) {
        if (d.connectionId == connectionId && d.group == group)
            appevents::post(ID_USE_DEVICE_REQUEST, QualifiedAddressPayload(d.address, d.connectionId));
    }
}

void LocalApplication::afterDeviceFree(const DeviceEvent& record, int oldState) {
    // A use that the hub answered with "busy" is repeated once per free report.
    if (takeFirst(waitingDevices, &QualifiedAddressPayload::address, record.address, record.connectionId)) {
        appevents::post(ID_USE_DEVICE_REQUEST, QualifiedAddressPayload(record.address, record.connectionId));
        return;
    }
    // A device that turns up in a group this client uses is used at once; one
    // that this client (or another) just gave back is not.
    if (oldState != 0) return;
    const ConnectionState* hub = findHub(record.connectionId);
    if (!hub) return;
    const auto group = std::find_if(hub->groups.begin(), hub->groups.end(), [&](const GroupEvent& g) {
        return g.connectionId == record.connectionId && g.group == record.group;
    });
    if (group != hub->groups.end() && boundHere(*group))
        appevents::post(ID_USE_DEVICE_REQUEST, QualifiedAddressPayload(record.address, record.connectionId));
}

void LocalApplication::afterGroupFree(const GroupEvent& record) {
    if (autoUseFreedGroup(record, qualifiedHubOf(record.connectionId))) return;
    if (takeFirst(waitingGroups, &QualifiedGroupPayload::group, record.group, record.connectionId))
        appevents::post(ID_USE_GROUP_REQUEST, QualifiedGroupPayload(record.group, record.connectionId));
}
