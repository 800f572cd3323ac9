// Bind acknowledgements: the second half of the road of a use request. A device
// that the hub bound gets its after-bind hook and its held-back password saved; a
// failed bind is retried, switches automatic use off, asks for a password, sends
// a saved one or tells the user, by the code of the hub's answer.
//
// Event-loop thread only. The handlers hold hubTableLock while they read the
// table (and the settings under it); messages and requests are posted after it
// is released.

#include <vector>
#include <wx/event.h>
#include <wx/log.h>

#include "manager/application/LocalApplication.h"
#include "manager/core/Globals.h"
#include "manager/core/HubSettingsKeys.h"
#include "manager/core/PresavedPasswords.h"
#include "manager/core/VisibleText.h"
#include "manager/events/AddressConnIdStringPayload.h"
#include "manager/events/AppEvents.h"
#include "manager/events/BindAckEvent.h"
#include "manager/events/ConnectionState.h"
#include "manager/events/GroupBindAckEvent.h"
#include "manager/events/RequestDevicePasswordPayload.h"
#include "manager/service/IPCServer.h"

namespace {

// Codes of the hub's answer to a bind request.
enum BindCode : int {
    kSuccess = 0,
    kError = 1,
    kNotAuthorised = 4,
    kPasswordNeeded = 6,
    kGroupNotOwned = 7,
};

// A translated text with its "%s" and "%d" fields filled in order with the given
// texts (missing ones empty), without treating the texts or the translation as a
// format: a name from the hub may hold percent signs.
wxString fillIn(const wxString& text, const std::vector<wxString>& values = {}) {
    wxString out;
    size_t next = 0;
    for (size_t i = 0; i < text.length(); ++i) {
        if (text[i] == '%' && i + 1 < text.length() && (text[i + 1] == 's' || text[i + 1] == 'd')) {
            if (next < values.size()) out += values[next];
            ++next;
            ++i;
        } else {
            out += text[i];
        }
    }
    return out;
}

void postMessage(const char* key) { LocalApplication::postUserMessage(fillIn(Globals::translate(key))); }

// An auto-use key is on only when it reads exactly "1".
bool isOn(LocalApplication& app, const wxString& key) {
    wxString value;
    return !key.empty() && app.configReadString(key, &value) && value == "1";
}

wxString deviceKey(LocalApplication& app, uint32_t address, int connectionId) {
    NestableLock guard(app.hubTableLock);
    const wxString hub = app.qualifiedHubOf(connectionId);
    return hub.empty() ? wxString() : PresavedPasswords::keyText(hub, address);
}

// The saved password of a device, unless the hub has refused it in this run.
wxString savedPasswordToSend(LocalApplication& app, uint32_t address, int connectionId) {
    const wxString password = app.getPresavedPassword(address, connectionId);
    if (password.empty() || app.savedPasswordMarks.isRefused(deviceKey(app, address, connectionId), password))
        return wxString();
    return password;
}

}  // namespace

void LocalApplication::handleBindAck(wxThreadEvent& event) {
    const std::optional<BindAckEvent> ack = appevents::payload<BindAckEvent>(event);
    if (!ack) return;
    // The hub link kept the bind record of a stopped use from the driver.
    DriverRelaySlot::WithheldBind kept = clientDriver.takeWithheldBind(ack->connectionId, ack->address);
    const bool stopped = takeUseAnswer(ListenFor::UseDevice, ack->address, ack->connectionId);
    if (ack->code == kSuccess) {
        handleBindAckSucceeded(ack->address, ack->connectionId);
        // The user stopped the use while the hub was binding the device: the stop
        // was the last word, and the device goes as by any stop (unless a stop the
        // hub reads after the bind lets it go).
        if (stopped) {
            releaseBoundDevice(ack->address, ack->connectionId, "its use was stopped before the hub bound it");
        } else if (kept.withheld) {
            // Asked for again after the hub link kept the record back: the use
            // stands, and the device goes to the driver now, unless the hub has let
            // it go since (the new use then binds it again once it is free).
            if (kept.record && !clientDriver.queueToDriver(std::move(kept.record), ack->connectionId))
                releaseBoundDevice(ack->address, ack->connectionId, "no driver session can take it");
        }
    } else if (!stopped) {
        // A refusal of a stopped use asks for no password and tries nothing again.
        handleBindAckFailed(ack->address, ack->connectionId, ack->code);
    }
}

void LocalApplication::handleGroupBindAck(wxThreadEvent& event) {
    const std::optional<GroupBindAckEvent> ack = appevents::payload<GroupBindAckEvent>(event);
    if (!ack) return;
    const int group = static_cast<int>(ack->group);
    const bool stopped = takeUseAnswer(ListenFor::UseGroup, ack->group & 0xFF, ack->connectionId);
    if (ack->code == kSuccess) {
        const uint8_t number = static_cast<uint8_t>(ack->group & 0xFF);
        if (stopped) {
            // As for a device; none of the group's devices is used.
            if (stopOnItsWay(ListenFor::StopUsingGroup, number, ack->connectionId)) return;
            wxLogMessage("Group %d of connection %d is released: its use was stopped before the hub bound it", group,
                         int(ack->connectionId));
            stopUsingGroup(number, ack->connectionId);
            return;
        }
        // Another manager took the driver's session while the hub was binding the
        // group: none of its devices can be plugged in here, and the group held
        // here would keep them from everyone. The use fails as one asked after the
        // takeover does, and the hub lets the group go.
        if (refusedForTakenDriver(ListenFor::UseGroup, number, ack->connectionId)) {
            if (!stopOnItsWay(ListenFor::StopUsingGroup, number, ack->connectionId))
                stopUsingGroup(number, ack->connectionId);
            return;
        }
        {
            NestableLock guard(hubTableLock);
            groupsBoundByUs.insert({ack->connectionId, ack->group & 0xFF});
        }
        handleGroupBindAckSucceeded(group, ack->connectionId);
    } else if (!stopped) {
        handleGroupBindAckFailed(group, ack->connectionId, ack->code);
    }
}

void LocalApplication::handleBindAckSucceeded(uint32_t address, int connectionId) {
    if (address == 0) return;
    NestableLock guard(hubTableLock);
    const wxString hub = qualifiedHubOf(connectionId);
    if (!hub.empty())
        savedPasswordMarks.answered(PresavedPasswords::keyText(hub, address), SavedPasswordMarks::Answer::Accepted);
    if (const DeviceEvent* device = findDevice(address, connectionId))
        runClientHook(ClientHookKind::AfterBind, *device, hub);
    // The hub took the password: a save the user asked for is written only now, and
    // consumed whether or not it could be written.
    for (auto it = pendingPasswordSaves.begin(); it != pendingPasswordSaves.end(); ++it) {
        const auto& entry = *it;
        if (!entry || entry->address != address || entry->connectionId != connectionId) continue;
        if (!hub.empty()) storePresavedPassword(address, entry->string, hub);
        pendingPasswordSaves.erase(it);
        break;
    }
}

void LocalApplication::handleBindAckFailed(uint32_t address, int connectionId, int code) {
    if (address == 0) {
        postMessage("ERROR_USING_DEVICE");
        return;
    }
    bool allOrHubOn = false;
    wxString host, product;
    {
        NestableLock guard(hubTableLock);
        const wxString hub = qualifiedHubOf(connectionId);
        // A hub refuses a password by asking for one again or by not authorising the
        // use; any other code leaves the password as good as it was.
        const bool refusal = code == kPasswordNeeded || code == kNotAuthorised;
        if (!hub.empty())
            savedPasswordMarks.answered(PresavedPasswords::keyText(hub, address),
                                        refusal ? SavedPasswordMarks::Answer::Refused
                                                : SavedPasswordMarks::Answer::Other);
        if (const DeviceEvent* device = findDevice(address, connectionId)) {
            const wxString hubKey = HubSettingsKeys::autoShare(hub);
            const wxString groupKey = HubSettingsKeys::autoConnect(hub, static_cast<int>(device->group));
            const bool all = isOn(*this, "/AutoShare/All"), hubOn = isOn(*this, hubKey),
                       groupOn = isOn(*this, groupKey);
            allOrHubOn = all || hubOn;
            if (all || hubOn || groupOn) {
                if (code == kError) {
                    // Retried silently for as long as the hub answers with an error.
                    startDelayedUseDevice(address, connectionId, retryAutoUseDelay());
                    wxLogMessage("Retrying to use device at address %u, as the previous bind failed with an error",
                                 address);
                    return;
                }
                if (code != kPasswordNeeded || savedPasswordToSend(*this, address, connectionId).empty()) {
                    if (code != kNotAuthorised) {
                        configWriteString("/AutoShare/All", "0");
                        // A hub without a usable name has no keys of its own.
                        if (!hubKey.empty()) configWriteString(hubKey, "0");
                    }
                    if (!groupKey.empty()) configWriteString(groupKey, "0");
                    product = device->product;
                    const ConnectionState* entry = findHub(connectionId);
                    if (entry && entry->connectionEvent) host = entry->connectionEvent->host;
                }
            }
        }
    }
    switch (code) {
        case kError:
            postMessage("ERROR_USING_DEVICE");
            break;
        case kNotAuthorised:
            if (allOrHubOn)
                wxLogMessage("%s", fillIn(Globals::translate("UNAUTHORIZED_AUTO_USE_HUB_DEVICE"),
                                          {VisibleText::of(host), VisibleText::of(product)}));
            else
                postMessage("NOT_AUTHORIZED");
            break;
        case kPasswordNeeded: {
            const wxString password = savedPasswordToSend(*this, address, connectionId);
            const auto id = static_cast<uint16_t>(connectionId);
            if (password.empty()) {
                appevents::post(ID_REQUEST_DEVICE_PASSWORD, RequestDevicePasswordPayload(address, id));
                break;
            }
            // A saved password implies a key text: the look-up needed the hub's name.
            savedPasswordMarks.sent[deviceKey(*this, address, connectionId)] = password;
            appevents::post(ID_USE_DEVICE_WITH_PASSWORD, AddressConnIdStringPayload(address, id, password));
            wxLogMessage("Sending presaved password for device %u on connection %u", address,
                         static_cast<unsigned>(connectionId));
            break;
        }
        case kGroupNotOwned:
            postMessage("GROUP_NOT_OWNED");
            break;
        default:
            break;
    }
}

void LocalApplication::handleGroupBindAckFailed(int group, int connectionId, int code) {
    bool allOrHubOn = false;
    wxString hubName;
    {
        NestableLock guard(hubTableLock);
        const ConnectionState* entry = findHub(connectionId);
        if (entry && entry->connectionEvent) hubName = entry->connectionEvent->serverName;
        if (findGroup(group, connectionId)) {
            const wxString hub = qualifiedHubOf(connectionId);
            const bool all = isOn(*this, "/AutoShare/All"), hubOn = isOn(*this, HubSettingsKeys::autoShare(hub));
            const bool groupOn = isOn(*this, HubSettingsKeys::autoConnect(hub, group));
            allOrHubOn = all || hubOn;
            // Automatic use of a group is never switched off by a failure.
            if (all || hubOn || groupOn) {
                if (code == kError) {
                    startDelayedUseGroup(group, connectionId, retryAutoUseDelay());
                    wxLogMessage("Retrying to use group %d, as the previous bind failed with an error", group);
                    return;
                }
                wxLogMessage("Group %d bind failed with error %d", group, code);
            }
        }
    }
    switch (code) {
        case kError:
            postMessage("ERROR_USING_GROUP");
            break;
        case kNotAuthorised:
            if (allOrHubOn)
                wxLogMessage("%s", fillIn(Globals::translate("UNAUTHORIZED_AUTO_USE_HUB_GROUP"),
                                          {VisibleText::of(hubName), wxString::Format("%d", group)}));
            else
                postMessage("NOT_AUTHORIZED_GROUP");
            break;
        default:
            break;
    }
}
