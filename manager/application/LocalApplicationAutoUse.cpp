// Auto-use and auto-connect: the settings keys that make the manager use groups
// by itself, their toggles, and the delayed uses.
//
// The keys are the whole state: each decision reads them again, so a change counts
// from the next group event, toggle or failed bind. A key is on only when it reads
// exactly "1". Walks over the table hold hubTableLock and read the settings inside
// it (hubTableLock before the settings lock, never the other way round).

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <wx/event.h>

#include "manager/application/LocalApplication.h"
#include "manager/core/HubSettingsKeys.h"
#include "manager/events/AppEvents.h"
#include "manager/events/ClearAutoUsePayload.h"
#include "manager/events/ConnectionState.h"
#include "manager/events/QualifiedAddressPayload.h"
#include "manager/events/QualifiedGroupPayload.h"
#include "manager/events/ToggleAutoUseGroupPayload.h"
#include "manager/events/ToggleAutoUsePayload.h"

namespace {

// A group that the hub took away from this client is asked for again only after
// this pause, so that the client that took it has time to use it.
constexpr int kKickedOffPauseSeconds = 3;
constexpr int kDefaultRetrySeconds = 2;

// The delay settings are texts read the way the C library reads a number: leading
// blanks and a sign, then digits up to the first other character; no number is 0.
// Held to the int range instead of overflowing.
int secondsFromText(const wxString& text) {
    const wxScopedCharBuffer chars = text.utf8_str();
    const long long v = std::strtoll(chars.data(), nullptr, 10);
    return static_cast<int>(std::clamp<long long>(v, INT_MIN, INT_MAX));
}

// A negative delay posts at once; the product in milliseconds cannot overflow.
std::chrono::milliseconds pauseOf(int seconds) { return std::chrono::seconds(std::max(seconds, 0)); }

}  // namespace

bool LocalApplication::autoUseApplies(const wxString& qualifiedHub, int group) {
    auto on = [this](const wxString& key) {
        wxString value;
        return !key.empty() && configReadString(key, &value) && value == "1";
    };
    return on("/AutoShare/All") || on(HubSettingsKeys::autoShare(qualifiedHub)) ||
           on(HubSettingsKeys::autoConnect(qualifiedHub, group));
}

void LocalApplication::startDelayedUseGroup(int group, int connectionId, int seconds) {
    const auto id = static_cast<uint16_t>(connectionId);
    const auto number = static_cast<uint32_t>(group);
    // The request handler takes it as it would take the user's: the thread looks at
    // no state when it wakes.
    delayedPosts.schedule([seconds] { return pauseOf(seconds); },
                          [number, id] { appevents::post(ID_USE_GROUP_REQUEST, QualifiedGroupPayload(number, id)); });
}

void LocalApplication::startDelayedUseDevice(uint32_t address, int connectionId, int seconds) {
    const auto id = static_cast<uint16_t>(connectionId);
    delayedPosts.schedule(
        [seconds] { return pauseOf(seconds); },
        [address, id] { appevents::post(ID_USE_DEVICE_REQUEST, QualifiedAddressPayload(address, id)); });
}

void LocalApplication::useGroupWithCurrentDelay(int group, int connectionId) {
    const int seconds = secondsFromText(configReadString("/General/AutoUseDelaySec", "0"));
    if (seconds != 0)
        startDelayedUseGroup(group, connectionId, seconds);
    else
        appevents::post(ID_USE_GROUP_REQUEST,
                        QualifiedGroupPayload(static_cast<uint32_t>(group), static_cast<uint16_t>(connectionId)));
}

int LocalApplication::retryAutoUseDelay() {
    const int seconds = secondsFromText(configReadString("/General/RetryAutoUseDelaySec", "2"));
    return seconds == 0 ? kDefaultRetrySeconds : seconds;
}

bool LocalApplication::autoUseFreedGroup(const GroupEvent& record, const wxString& qualifiedHub) {
    if (!autoUseApplies(qualifiedHub, record.group)) return false;
    const int seconds = secondsFromText(configReadString("/General/AutoUseDelaySec", "0"));
    if (seconds != 0) {
        // The configured delay covers a kicked-off group as well; its note stays.
        startDelayedUseGroup(record.group, record.connectionId, seconds);
        return true;
    }
    const auto kicked = std::find_if(kickedOffGroups.begin(), kickedOffGroups.end(), [&](const auto& entry) {
        return entry && entry->group == record.group && entry->connectionId == record.connectionId;
    });
    if (kicked != kickedOffGroups.end()) {
        kickedOffGroups.erase(kicked);
        startDelayedUseGroup(record.group, record.connectionId, kKickedOffPauseSeconds);
    } else {
        appevents::post(ID_USE_GROUP_REQUEST, QualifiedGroupPayload(record.group, record.connectionId));
    }
    return true;
}

void LocalApplication::handleAutoConnectAll(wxThreadEvent&) {
    if (toggleStringSetting("/AutoShare/All") != "1") return;
    NestableLock guard(hubTableLock);
    for (const auto& [id, hub] : hubTable) {
        if (!hub->connectionEvent) continue;
        for (const GroupEvent& g : hub->groups)
            if (g.state != 2) useGroupWithCurrentDelay(g.group, hub->connectionEvent->connectionId);
    }
}

void LocalApplication::handleToggleAutoUse(wxThreadEvent& event) {
    const std::optional<ToggleAutoUsePayload> p = appevents::payload<ToggleAutoUsePayload>(event);
    if (!p) return;
    const wxString hub = qualifiedName(qualifyByName, qualifyByInterface, p->serverName, p->serverSerial,
                                       p->serverInterfaceName);
    // A hub without a usable name has no key of its own.
    const wxString key = HubSettingsKeys::autoShare(hub);
    if (key.empty() || toggleStringSetting(key) != "1") return;
    NestableLock guard(hubTableLock);
    for (const auto& [id, entry] : hubTable) {
        if (!entry->connectionEvent || qualifiedHubOf(id) != hub) continue;
        for (const GroupEvent& g : entry->groups)
            if (g.state != 2) useGroupWithCurrentDelay(g.group, entry->connectionEvent->connectionId);
    }
}

void LocalApplication::handleToggleAutoUseGroup(wxThreadEvent& event) {
    const std::optional<ToggleAutoUseGroupPayload> p = appevents::payload<ToggleAutoUseGroupPayload>(event);
    if (!p) return;
    const wxString hub = qualifiedName(qualifyByName, qualifyByInterface, p->serverName, p->serverSerial,
                                       p->serverInterfaceName);
    const wxString key = HubSettingsKeys::autoConnect(hub, static_cast<int>(p->group));
    if (key.empty()) return;
    const wxString value = toggleStringSetting(key);
    if (value == "1" && p->state != 2) useGroupWithCurrentDelay(static_cast<int>(p->group), p->connectionId);
}

void LocalApplication::handleAutoConnectHubRequest(wxThreadEvent& event) {
    const wxString name = event.GetString();
    NestableLock guard(hubTableLock);
    for (const auto& [id, hub] : hubTable) {
        const ConnectionEvent* c = hub->connectionEvent.get();
        if (!c || c->serverName != name) continue;
        appevents::post(ID_TOGGLE_AUTO_USE,
                        ToggleAutoUsePayload(c->serverSerial, c->serverName, c->interfaceName, 0, 0, 0, 0, 0));
        return;
    }
}

void LocalApplication::handleAutoConnectGroupRequest(wxThreadEvent& event) {
    const std::optional<QualifiedGroupPayload> p = appevents::payload<QualifiedGroupPayload>(event);
    if (!p) return;
    NestableLock guard(hubTableLock);
    const GroupEvent* g = findGroup(static_cast<int>(p->group), p->connectionId);
    const ConnectionState* hub = findHub(p->connectionId);
    if (!g || !hub || !hub->connectionEvent) return;
    const ConnectionEvent& c = *hub->connectionEvent;
    appevents::post(ID_TOGGLE_AUTO_USE_GROUP, ToggleAutoUseGroupPayload(g->serverSerial, c.serverName, c.interfaceName,
                                                                        p->group, p->connectionId, g->state));
}

void LocalApplication::handleClearAutoUse(wxThreadEvent& event) {
    const std::optional<ClearAutoUsePayload> p = appevents::payload<ClearAutoUsePayload>(event);
    if (!p || p->target != "*") return;
    settings.deleteGroups({"/AutoShare", "/AutoConnect"});
}
