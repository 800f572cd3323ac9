// Requests of the event bus that concern the whole manager rather than one device:
// debug mode, automatic hub finding, the use of all hub addresses, the power
// cycle of a hub port, a hub's nickname, the service install request, driver
// message tracing and the TLS key password. All run on the event-loop thread and
// end the event's dispatch.

#include <chrono>
#include <wx/event.h>
#include <wx/log.h>

#include "manager/application/LocalApplication.h"
#include "manager/core/Globals.h"
#include "manager/core/HubSettingsKeys.h"
#include "manager/events/AppEvents.h"
#include "manager/events/AppExitRequestPayload.h"
#include "manager/events/ConnectionState.h"
#include "manager/events/GetPasswordPayload.h"
#include "manager/events/LookupStateControlEvent.h"
#include "manager/events/MessageBoxEvent.h"
#include "manager/events/PortPowerControlPayload.h"
#include "manager/events/QualifiedAddressPayload.h"
#include "manager/events/RenameServerPayload.h"
#include "manager/events/SetDebugLevelPayload.h"
#include "manager/hublink/discovery/ConnectionManager.h"
#include "manager/hublink/discovery/LookupService.h"
#include "manager/hublink/driver/ClientDriver.h"

namespace {

// Both DNS-SD lookups, plain and secure; a lookup acts only on its own name.
void postDnsSdLookups(int32_t state) {
    appevents::post(ID_LOOKUP_STATE_CONTROL, LookupStateControlEvent("Bonjour", state));
    appevents::post(ID_LOOKUP_STATE_CONTROL, LookupStateControlEvent("Bonjour SSL", state));
}

}  // namespace

wxString LocalApplication::toggleStringSetting(const wxString& key) {
    wxString current;
    const bool found = configReadString(key, &current);
    const wxString value = found && current == "1" ? "0" : "1";
    configWriteString(key, value);
    return value;
}

void LocalApplication::handleToggleDebugMode(wxThreadEvent&) {
    const size_t hubs = connectionManager ? connectionManager->getConnectionCount() : 0;
    if (hubs == 0) {
        appevents::post(ID_SINGLE_MESSAGE_BOX, MessageBoxEvent("Please connect to a server before using Debug Mode",
                                                               wxOK | wxICON_ERROR));
        return;
    }
    if (hubs > 1) {
        appevents::post(ID_SINGLE_MESSAGE_BOX,
                        MessageBoxEvent("Please connect to only *one* server before using Debug Mode",
                                        wxOK | wxICON_ERROR));
        return;
    }
    if (!debugMode &&
        askQuestion("Debug mode will log USB messages to disk for later analysis.\n\nWould you like to use Debug Mode?",
                    wxICON_QUESTION) != wxYES)
        return;
    if (!clientDriver) bindClientDriver();
    debugMode = !debugMode;
    if (debugMode) {
        const auto now = std::chrono::system_clock::now().time_since_epoch();
        debugTag = wxString::Format("%lld", static_cast<long long>(
                                                std::chrono::duration_cast<std::chrono::microseconds>(now).count()));
    }
    // The relay sends it to the driver; without a relay nobody receives it.
    appevents::post(ID_SET_DRIVER_DEBUG_LEVEL, SetDebugLevelPayload(debugMode ? 1 : 0, debugTag));
    if (!debugMode) appevents::post(ID_DEBUG_MODE_OFF);
}

void LocalApplication::handleDebugModeOff(wxThreadEvent&) {}

void LocalApplication::handleToggleAutoFind(wxThreadEvent&) {
    const bool old = configReadBool("/General/AutoFind", autoFindDefault);
    configWriteBool("/General/AutoFind", !old);
    postDnsSdLookups(old ? LookupService::kStop : LookupService::kStart);
}

void LocalApplication::handleDisableAutoFind(wxThreadEvent&) {
    configWriteBool("/General/AutoFind", false);
    postDnsSdLookups(LookupService::kStop);
}

void LocalApplication::handleToggleUseAllHubAddresses(wxThreadEvent&) {
    // Connections made from now on follow the new value; open ones keep theirs.
    const bool v = configReadBool("/General/UseAllHubAddresses", false);
    configWriteBool("/General/UseAllHubAddresses", !v);
}

void LocalApplication::handlePowerCycleRequest(wxThreadEvent& event) {
    const std::optional<QualifiedAddressPayload> p = appevents::payload<QualifiedAddressPayload>(event);
    if (!p) return;
    const uint32_t address = p->address;
    const uint16_t connectionId = p->connectionId;
    appevents::post(ID_PORT_POWER_CONTROL, PortPowerControlPayload(address, connectionId, 0));
    // The port comes back on by itself; the handler does not wait for it, and a
    // stop that comes first cancels the switch-on.
    delayedPosts.schedule(
        [this] { return std::chrono::milliseconds(1000L * configReadIntAtLeast("/General/PortPowerCycleTime", 3, 1)); },
        [address, connectionId] {
            appevents::post(ID_PORT_POWER_CONTROL, PortPowerControlPayload(address, connectionId, 1));
        });
}

void LocalApplication::handleRenameServer(wxThreadEvent& event) {
    const std::optional<RenameServerPayload> p = appevents::payload<RenameServerPayload>(event);
    if (!p) return;
    wxString name = p->hostnameColonPort;
    long port = 0;
    const int colon = p->hostnameColonPort.Find(':');
    if (colon != wxNOT_FOUND) {
        name = p->hostnameColonPort.Left(static_cast<size_t>(colon));
        if (!p->hostnameColonPort.Mid(static_cast<size_t>(colon) + 1).ToLong(&port)) port = 0;
    }
    const wxString& nickname = p->serverName;
    NestableLock guard(hubTableLock);
    for (auto& [id, hub] : hubTable) {
        ConnectionEvent* record = hub->connectionEvent.get();
        if (!record) continue;
        const bool named = (!p->serverSerial.empty() && p->serverSerial.IsSameAs(record->serverSerial, false)) ||
                           (!name.empty() && name.IsSameAs(record->serverName, false));
        if (!named || (port != 0 && port != record->port)) continue;
        const wxString key = HubSettingsKeys::hubLocalName(record->serverSerial);
        if (!key.empty()) configWriteString(key, nickname);
        record->localName = nickname;
        appevents::post(ID_CONNECTION_EVENT, ConnectionEvent(*record));
        return;
    }
    // A hub that is not connected gets its nickname when it next connects.
    const wxString key = HubSettingsKeys::hubLocalName(p->serverSerial);
    if (!key.empty()) configWriteString(key, nickname);
}

void LocalApplication::handleInstallUninstallServiceRequest(wxThreadEvent&) {
    const std::shared_ptr<ClientDriver> relay = clientDriver.get();
    if (relay && relay->getBoundDeviceCount() > 0) {
        appevents::post(ID_SINGLE_MESSAGE_BOX,
                        MessageBoxEvent(Globals::translate("INSTALL_SERVICE_BUSY_USING_MSG"), wxOK | wxICON_ERROR));
        return;
    }
    relaunchElevatedInstallOnExit = true;
    appevents::post(ID_EXIT_REQUEST, AppExitRequestPayload(false));
}

void LocalApplication::handleSetTraceMessages(wxThreadEvent& event) {
    const wxString text = event.GetString();
    if (text.IsSameAs("traceMsgs=on", false))
        traceMessages = true;
    else if (text.IsSameAs("traceMsgs=off", false))
        traceMessages = false;
    else
        return;
    if (const std::shared_ptr<ClientDriver> relay = clientDriver.get()) relay->setTraceMessages(traceMessages.load());
}

void LocalApplication::handleGetSslPassword(wxThreadEvent& event) {
    const std::optional<GetPasswordPayload> request = appevents::payload<GetPasswordPayload>(event);
    if (!request) return;
    wxString password;
    if (!showPasswordBox(request->prompt, kProductName, &password)) password.clear();
    // Always answered, also after Cancel: the connect thread waits for it. A
    // request whose thread was released meanwhile is not written to.
    passwordBroker.answer(*request, password);
}

bool LocalApplication::showPasswordBox(const wxString&, const wxString&, wxString*) {
    // Nobody could see a dialog: no password, at once.
    wxLogMessage("The client certificate key needs a password, and no window can ask for it");
    return false;
}
