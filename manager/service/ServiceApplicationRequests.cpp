// The Application operations of the service-mode desktop, each answered by one
// pipe request in its fixed format, and the forwarders that hand the user's
// request events to the service. A failed request is never shown to the user: a
// lost service is the poll thread's business.

#include <wx/msgout.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <string>

#include "manager/events/AddressConnIdStringPayload.h"
#include "manager/events/AppEvents.h"
#include "manager/events/EmptyPayload.h"
#include "manager/events/HostPortPayload.h"
#include "manager/events/IgnoreDevicePayload.h"
#include "manager/events/QualifiedAddressPayload.h"
#include "manager/events/QualifiedGroupPayload.h"
#include "manager/events/RenameServerPayload.h"
#include "manager/events/ToggleAutoUseGroupPayload.h"
#include "manager/events/ToggleAutoUsePayload.h"
#include "manager/service/ServiceApplication.h"

namespace {

// The leading decimal integer of the reply (0 without one), held within int.
int leadingInt(const wxString& text) {
    // strtol skips leading blanks, takes an optional sign and digits, and stops at the first other
    // character, so "42,extra" gives 42 and "abc" gives 0.
    const long value = std::strtol(text.utf8_string().c_str(), nullptr, 10);
    // strtol saturates at LONG_MIN or LONG_MAX on overflow, and the clamp then brings any long
    // outside int to the nearest int bound: where long is wider, "3000000000" becomes INT_MAX.
    return static_cast<int>(std::clamp<long>(value, INT_MIN, INT_MAX));
}

}  // namespace

// ---- settings ---------------------------------------------------------------------

bool ServiceApplication::configWriteString(const wxString& key, const wxString& value) {
    wxString reply;
    // The reply is not read: success means only that the request went through. The key and value
    // go out unescaped between commas.
    return request(wxString::Format("CONFIG_WRITE_STRING,%s,%s", key, value), reply);
}

bool ServiceApplication::configWriteBool(const wxString& key, bool value) {
    wxString reply;
    // The bool travels as 1 or 0 so that the format's %d gets an int.
    return request(wxString::Format("CONFIG_WRITE_BOOL,%s,%d", key, value ? 1 : 0), reply);
}

bool ServiceApplication::configWriteInt(const wxString& key, int value, bool flush) {
    wxString reply;
    // The third field is the flush flag, sent as 1 or 0 after the value.
    return request(wxString::Format("CONFIG_WRITE_INT,%s,%d,%d", key, value, flush ? 1 : 0), reply);
}

// With no default, the request has only two fields. On failure *out is left as it was.
bool ServiceApplication::configReadString(const wxString& key, wxString* out) {
    wxString reply;
    if (!request(wxString::Format("CONFIG_READ_STRING,%s", key), reply)) return false;
    *out = reply;
    return true;
}

// *out is untouched when the request fails; otherwise it holds the service's reply, default
// applied or not.
bool ServiceApplication::configReadString(const wxString& key, wxString* out, const wxString& def) {
    wxString reply;
    if (!request(wxString::Format("CONFIG_READ_STRING,%s,%s", key, def), reply)) return false;
    *out = reply;
    return true;
}

// A failed request and a stored empty string both give an empty result.
wxString ServiceApplication::configReadString(const wxString& key, const wxString& def) {
    wxString reply;
    if (!request(wxString::Format("CONFIG_READ_STRING,%s,%s", key, def), reply)) return wxString();
    return reply;
}

bool ServiceApplication::configReadLong(const wxString& key, long* out, long def) {
    wxString reply;
    long value = 0;
    // The call fails when the request fails or the reply does not parse in full as a long. For
    // example, "12" gives 12, while "12x" and "" fail and leave *out unchanged.
    if (!request(wxString::Format("CONFIG_READ_LONG,%s,%ld", key, def), reply) || !reply.ToLong(&value))
        return false;
    *out = value;
    return true;
}

long ServiceApplication::configReadLong(const wxString& key, long def) {
    long value = 0;
    // This overload returns 0, not def, when the request fails or the reply is not a number.
    return configReadLong(key, &value, def) ? value : 0;
}

long ServiceApplication::configReadLongAtLeast(const wxString& key, long def, long minimum) {
    wxString reply;
    // On failure the result is the minimum, but never below 0: a minimum of 5 gives 5, and a
    // minimum of -3 gives 0.
    if (!request(wxString::Format("CONFIG_READ_LONG,%s,%ld", key, def), reply)) return minimum > 0 ? minimum : 0;
    long value = 0;
    // A reply that does not parse counts as 0 before the floor is applied, so with minimum 1 the
    // result is 1.
    if (!reply.ToLong(&value)) value = 0;
    return std::max(value, minimum);
}

int ServiceApplication::configReadInt(const wxString& key, int def) {
    wxString reply;
    // A failure gives 0. Otherwise only the reply's leading integer counts, so "7 " gives 7.
    if (!request(wxString::Format("CONFIG_READ_INT,%s,%d", key, def), reply)) return 0;
    return leadingInt(reply);
}

int ServiceApplication::configReadIntAtLeast(const wxString& key, int def, int minimum) {
    wxString reply;
    if (!request(wxString::Format("CONFIG_READ_INT,%s,%d", key, def), reply)) return minimum > 0 ? minimum : 0;
    // Unlike configReadInt, a partly numeric reply is still floored: a reply of "0" with minimum 1
    // gives 1.
    return std::max(leadingInt(reply), minimum);
}

bool ServiceApplication::configReadBool(const wxString& key, bool def) {
    wxString reply;
    if (!request(wxString::Format("CONFIG_READ_BOOL,%s,%d", key, def ? 1 : 0), reply)) return false;
    // Only "1" and "true" in any case read as true. "0", "yes", an empty reply and a failed
    // request all give false.
    return reply == "1" || reply.CmpNoCase("TRUE") == 0;
}

void ServiceApplication::configReset() {
    wxString reply;
    // The reset is sent without a result, and the reply is dropped.
    request("CONFIG_RESET", reply);
}

// ---- queries ------------------------------------------------------------------------

wxString ServiceApplication::getConnectionIpString(int connectionId) {
    wxString reply;
    // The id goes out through unsigned, so -1 is sent as 4294967295 where unsigned has 32 bits.
    return request(wxString::Format("GET_CONNECTION_IP_AS_STRING,%u", static_cast<unsigned>(connectionId)), reply)
               ? reply
               : wxString();
}

int ServiceApplication::getDriverVersion() {
    wxString reply;
    // A failure, a non-numeric reply and a real version 0 all come back as 0.
    return request("DRIVER_VERSION", reply) ? leadingInt(reply) : 0;
}

wxString ServiceApplication::getDriverAddressAssignments() {
    wxString reply;
    // The reply is passed through as the service's text. An empty string stands for failure as
    // well as for no assignments.
    return request("DRIVER_ADDRESS_ASSIGNMENTS", reply) ? reply : wxString();
}

wxString ServiceApplication::getSslPeerInfoString(int connectionId) {
    wxString reply;
    return request(wxString::Format("GET_SSL_PEER_INFO_STRING,%u", static_cast<unsigned>(connectionId)), reply)
               ? reply
               : wxString();
}

// ---- certificates, log, support file ------------------------------------------------

wxString ServiceApplication::certList(const wxString& folder) {
    wxString reply;
    // The folder is appended after the comma as it is, and the listing text is returned unparsed.
    return request("CERT_LIST," + folder, reply) ? reply : wxString();
}

bool ServiceApplication::certAdd(const wxString& name, const wxString& text) {
    wxString reply;
    // Success needs both a delivered request and a reply of exactly "OK"; any other reply text
    // counts as failure.
    return request(wxString::Format("CERT_ADD,%s,%s", name, text), reply) && reply == "OK";
}

bool ServiceApplication::certRemove(const wxString& name) {
    wxString reply;
    return request("CERT_REMOVE," + name, reply) && reply == "OK";
}

void ServiceApplication::responseOutputter(const wxString& text) {
    // wxMessageOutput::Get can yield null when no output target is set; the text is then dropped.
    if (wxMessageOutput* out = wxMessageOutput::Get()) out->Output(text);
}

wxString ServiceApplication::getLogText() {
    wxString reply;
    // The request word contains a space, unlike the comma-separated commands above.
    return request("SHOW LOG", reply) ? reply : wxString();
}

wxString ServiceApplication::CreateSupportZip(const wxString& versionText) {
    // On a failure, whatever part of the reply arrived.
    wxString reply;
    request("CREATE_SUPPORT_FILE," + versionText, reply);
    return reply;
}

// ---- forwarders ---------------------------------------------------------------------

template <typename Payload>
void ServiceApplication::forwardPayload(wxThreadEvent& event) {
    // An event whose payload is not of this type is dropped here without a request.
    const std::optional<Payload> payload = appevents::payload<Payload>(event);
    if (!payload) return;
    wxString reply;
    // The service gets "EVT," followed by the payload serialized with the event's id, so one
    // handler serves every id bound to it.
    request("EVT," + payload->serialize(event.GetId()), reply);
}

// Each wrapper fixes one payload type, giving kBindings a plain member-function address per kind.
void ServiceApplication::forwardQualifiedGroupPayload(wxThreadEvent& event) {
    forwardPayload<QualifiedGroupPayload>(event);
}
void ServiceApplication::forwardQualifiedAddressPayload(wxThreadEvent& event) {
    forwardPayload<QualifiedAddressPayload>(event);
}
void ServiceApplication::forwardIgnoreDevicePayload(wxThreadEvent& event) {
    forwardPayload<IgnoreDevicePayload>(event);
}
void ServiceApplication::forwardAddressConnIdStringPayload(wxThreadEvent& event) {
    forwardPayload<AddressConnIdStringPayload>(event);
}
void ServiceApplication::forwardToggleAutoUsePayload(wxThreadEvent& event) {
    forwardPayload<ToggleAutoUsePayload>(event);
}
void ServiceApplication::forwardToggleAutoUseGroupPayload(wxThreadEvent& event) {
    forwardPayload<ToggleAutoUseGroupPayload>(event);
}
void ServiceApplication::forwardRenameServerPayload(wxThreadEvent& event) {
    forwardPayload<RenameServerPayload>(event);
}
void ServiceApplication::forwardHostPortPayload(wxThreadEvent& event) { forwardPayload<HostPortPayload>(event); }

// Bound for ID_REFRESH, ID_CLOSE_ALL_CONNECTIONS and ID_CLEAR_LOG. Unlike the payload forwarders,
// this one lets the event go on to other handlers.
void ServiceApplication::forwardEmptyPayload(wxThreadEvent& event) {
    // The local handlers of these ids (the tree's refresh, say) run too.
    event.Skip();
    // A refresh that a poll posted came from the service: sending it back would
    // make the service ask for the next refresh, once a second for ever.
    if (event.GetId() == ID_REFRESH && event.GetInt() == kPollRefresh) return;
    wxString reply;
    // The empty payload carries only the id, so the service learns which of the three ids fired.
    request("EVT," + EmptyPayload().serialize(event.GetId()), reply);
}

void ServiceApplication::sendWord(const char* word) {
    wxString reply;
    // Only the word is sent, with no event id or payload; the reply is ignored.
    request(word, reply);
}

// The event's content is unused: each toggle sends a fixed word.
void ServiceApplication::forwardAutoFindToggle(wxThreadEvent&) { sendWord("AUTOFIND"); }
void ServiceApplication::forwardAutoConnectAllToggle(wxThreadEvent&) { sendWord("AUTOCONNECT ALL"); }
void ServiceApplication::forwardUseAllHubAddrsToggle(wxThreadEvent&) { sendWord("USEALLHUBADDRS"); }

namespace {

// One row of the dispatch table: an application event id and the member that handles it.
struct Binding {
    int eventId;
    void (ServiceApplication::*handler)(wxThreadEvent&);
};

// Every request the service carries out for this desktop, and the exit handler.
// The virtual-port toggle (121) is a device request like the others.
const Binding kBindings[] = {
    {ID_STOP_USING_GROUP_REQUEST, &ServiceApplication::forwardQualifiedGroupPayload},
    {ID_STOP_USING_GROUP, &ServiceApplication::forwardQualifiedGroupPayload},
    {ID_USE_GROUP_REQUEST, &ServiceApplication::forwardQualifiedGroupPayload},
    {ID_STOP_USING_DEVICE_REQUEST, &ServiceApplication::forwardQualifiedAddressPayload},
    {ID_STOP_USING_DEVICE, &ServiceApplication::forwardQualifiedAddressPayload},
    {ID_USE_DEVICE_REQUEST, &ServiceApplication::forwardQualifiedAddressPayload},
    {ID_POWER_CYCLE_REQUEST, &ServiceApplication::forwardQualifiedAddressPayload},
    {ID_TOGGLE_ASSIGN_VIRTUAL_PORT, &ServiceApplication::forwardQualifiedAddressPayload},
    {ID_SAVE_DEVICE_PASSWORD, &ServiceApplication::forwardAddressConnIdStringPayload},
    {ID_IGNORE_DEVICE_REQUEST, &ServiceApplication::forwardIgnoreDevicePayload},
    {ID_EXIT_REQUEST, &ServiceApplication::handleExitRequest},
    {ID_SET_DEVICE_NICKNAME, &ServiceApplication::forwardAddressConnIdStringPayload},
    {ID_RENAME_GROUP, &ServiceApplication::forwardAddressConnIdStringPayload},
    {ID_TOGGLE_AUTO_FIND, &ServiceApplication::forwardAutoFindToggle},
    {ID_TOGGLE_USE_ALL_HUB_ADDRESSES, &ServiceApplication::forwardUseAllHubAddrsToggle},
    {ID_AUTO_CONNECT_ALL, &ServiceApplication::forwardAutoConnectAllToggle},
    {ID_TOGGLE_AUTO_USE, &ServiceApplication::forwardToggleAutoUsePayload},
    {ID_TOGGLE_AUTO_USE_GROUP, &ServiceApplication::forwardToggleAutoUseGroupPayload},
    {ID_RENAME_SERVER, &ServiceApplication::forwardRenameServerPayload},
    {ID_USE_DEVICE_WITH_PASSWORD, &ServiceApplication::forwardAddressConnIdStringPayload},
    {ID_ADD_KNOWN_HUB, &ServiceApplication::forwardHostPortPayload},
    {ID_REMOVE_KNOWN_HUB, &ServiceApplication::forwardHostPortPayload},
    {ID_ADD_HIDDEN_HUB, &ServiceApplication::forwardHostPortPayload},
    {ID_REMOVE_HIDDEN_HUB, &ServiceApplication::forwardHostPortPayload},
    {ID_REFRESH, &ServiceApplication::forwardEmptyPayload},
    {ID_CLOSE_ALL_CONNECTIONS, &ServiceApplication::forwardEmptyPayload},
    {ID_CLEAR_LOG, &ServiceApplication::forwardEmptyPayload},
};

}  // namespace

void ServiceApplication::bindAppEvents() {
    // Each row is bound for its own id only, so ids absent from kBindings never reach these
    // handlers.
    for (const Binding& b : kBindings) bus_->Bind(wxEVT_THREAD, b.handler, this, b.eventId);
}

void ServiceApplication::unbindAppEvents() {
    // Unbind must match Bind's handler, object and id exactly. Walking the same table keeps the
    // two in step when a row is added or removed.
    for (const Binding& b : kBindings) bus_->Unbind(wxEVT_THREAD, b.handler, this, b.eventId);
}
