// The words through which the desktop application in service mode reaches the
// service instance: one word per Application operation it forwards, the full
// state, and "EVT", which posts a request event that the desktop serialised.

#include <tinyxml2.h>
#include <wx/string.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "manager/core/Application.h"
#include "manager/core/CertificateNames.h"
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
#include "manager/events/Utf8Text.h"
#include "manager/events/XmlAttributes.h"
#include "manager/service/IPCServer.h"
#include "manager/service/IpcCommand.h"

namespace {

const char* const kXmlLoadFailed = "ERROR:XML load failed";

// "TRUE" in any letter case or "1"; everything else, "on" included, is false.
bool boolArgument(const wxString& text) { return text.CmpNoCase("TRUE") == 0 || text == "1"; }

// The leading decimal number of the text (0 without one), as the C library reads
// it, held within int.
int intArgument(const wxString& text) {
    const std::string utf8 = Utf8Text::encode(text);
    const long value = std::strtol(utf8.c_str(), nullptr, 10);
    if (value > INT_MAX) return INT_MAX;
    if (value < INT_MIN) return INT_MIN;
    return static_cast<int>(value);
}

int connectionIdArgument(const wxString& text) { return static_cast<uint16_t>(intArgument(text)); }

// ---- settings -----------------------------------------------------------------

wxString configWriteString(IPCServer& server, IpcCommand& command) {
    // The value is the rest of the request, so that it may hold commas itself.
    server.application().configWriteString(command.arg1, IPCServer::afterComma(command.text, 2).Strip(wxString::both));
    return "OK";
}

wxString configWriteBool(IPCServer& server, IpcCommand& command) {
    server.application().configWriteBool(command.arg1, boolArgument(command.arg2));
    return "OK";
}

wxString configWriteInt(IPCServer& server, IpcCommand& command) {
    server.application().configWriteInt(command.arg1, intArgument(command.arg2), boolArgument(command.arg3));
    return "OK";
}

wxString configReadString(IPCServer& server, IpcCommand& command) {
    return server.application().configReadString(command.arg1, command.arg2);
}

// Both integer reads go through the long form: the two words answer alike.
wxString configReadLong(IPCServer& server, IpcCommand& command) {
    return wxString::Format("%ld", server.application().configReadLong(command.arg1, intArgument(command.arg2)));
}

wxString configReadBool(IPCServer& server, IpcCommand& command) {
    return server.application().configReadBool(command.arg1, boolArgument(command.arg2)) ? "TRUE" : "FALSE";
}

wxString configReset(IPCServer& server, IpcCommand&) {
    server.application().configReset();
    return "OK";
}

// ---- certificates -------------------------------------------------------------

wxString certList(IPCServer& server, IpcCommand& command) { return server.application().certList(command.arg1); }

wxString certAdd(IPCServer& server, IpcCommand& command) {
    if (!isCertificateName(command.arg1)) return "ERROR";
    // The PEM text is the rest of the request, commas included.
    return server.application().certAdd(command.arg1, IPCServer::afterComma(command.text, 2)) ? "OK" : "ERROR";
}

wxString certRemove(IPCServer& server, IpcCommand& command) {
    if (!isCertificateName(command.arg1)) return "ERROR";
    return server.application().certRemove(command.arg1) ? "OK" : "ERROR";
}

// ---- queries --------------------------------------------------------------------

wxString driverVersion(IPCServer& server, IpcCommand&) {
    return wxString::Format("%d", server.application().getDriverVersion());
}

wxString driverAddressAssignments(IPCServer& server, IpcCommand&) {
    return server.application().getDriverAddressAssignments();
}

wxString connectionIp(IPCServer& server, IpcCommand& command) {
    return server.application().getConnectionIpString(connectionIdArgument(command.arg1));
}

wxString sslPeerInfo(IPCServer& server, IpcCommand& command) {
    return server.application().getSslPeerInfoString(connectionIdArgument(command.arg1));
}

wxString createSupportFile(IPCServer& server, IpcCommand& command) {
    return server.application().CreateSupportZip(command.arg1);
}

wxString deleteConfigOnExit(IPCServer& server, IpcCommand&) {
    server.application().deleteConfigOnExit = true;
    return "OK";
}

wxString getFullState(IPCServer& server, IpcCommand&) { return server.application().getFullState(); }

// ---- event relay ----------------------------------------------------------------

template <typename Payload>
void postPayload(int eventId, const wxString& xml) {
    Payload payload;
    payload.deserialize(xml);  // incomplete attributes read as zero or empty
    appevents::post(eventId, payload);
}

struct RelayedEvent {
    int eventId;
    const char* element;
    void (*post)(int eventId, const wxString& xml);
};

// Exactly the requests that the service-mode desktop forwards, each with the
// payload class its forwarder sends: the pipe is no way to raise any other event
// in the service (an exit, a message box, a driver command).
const RelayedEvent kRelayedEvents[] = {
    {ID_STOP_USING_GROUP_REQUEST, "QualifiedGroupPayload", postPayload<QualifiedGroupPayload>},
    {ID_STOP_USING_GROUP, "QualifiedGroupPayload", postPayload<QualifiedGroupPayload>},
    {ID_USE_GROUP_REQUEST, "QualifiedGroupPayload", postPayload<QualifiedGroupPayload>},
    {ID_STOP_USING_DEVICE_REQUEST, "QualifiedAddressPayload", postPayload<QualifiedAddressPayload>},
    {ID_STOP_USING_DEVICE, "QualifiedAddressPayload", postPayload<QualifiedAddressPayload>},
    {ID_USE_DEVICE_REQUEST, "QualifiedAddressPayload", postPayload<QualifiedAddressPayload>},
    {ID_POWER_CYCLE_REQUEST, "QualifiedAddressPayload", postPayload<QualifiedAddressPayload>},
    {ID_TOGGLE_ASSIGN_VIRTUAL_PORT, "QualifiedAddressPayload", postPayload<QualifiedAddressPayload>},
    {ID_IGNORE_DEVICE_REQUEST, "IgnoreDevicePayload", postPayload<IgnoreDevicePayload>},
    {ID_SET_DEVICE_NICKNAME, "AddressConnIdStringPayload", postPayload<AddressConnIdStringPayload>},
    {ID_RENAME_GROUP, "AddressConnIdStringPayload", postPayload<AddressConnIdStringPayload>},
    {ID_USE_DEVICE_WITH_PASSWORD, "AddressConnIdStringPayload", postPayload<AddressConnIdStringPayload>},
    {ID_SAVE_DEVICE_PASSWORD, "AddressConnIdStringPayload", postPayload<AddressConnIdStringPayload>},
    {ID_TOGGLE_AUTO_USE, "ToggleAutoUsePayload", postPayload<ToggleAutoUsePayload>},
    {ID_TOGGLE_AUTO_USE_GROUP, "ToggleAutoUseGroupPayload", postPayload<ToggleAutoUseGroupPayload>},
    {ID_RENAME_SERVER, "RenameServerPayload", postPayload<RenameServerPayload>},
    {ID_ADD_KNOWN_HUB, "HostPortPayload", postPayload<HostPortPayload>},
    {ID_REMOVE_KNOWN_HUB, "HostPortPayload", postPayload<HostPortPayload>},
    {ID_ADD_HIDDEN_HUB, "HostPortPayload", postPayload<HostPortPayload>},
    {ID_REMOVE_HIDDEN_HUB, "HostPortPayload", postPayload<HostPortPayload>},
    {ID_REFRESH, "EmptyPayload", postPayload<EmptyPayload>},
    {ID_CLOSE_ALL_CONNECTIONS, "EmptyPayload", postPayload<EmptyPayload>},
    {ID_CLEAR_LOG, "EmptyPayload", postPayload<EmptyPayload>},
};

wxString relayEvent(IPCServer&, IpcCommand& command) {
    const wxString xml = IPCServer::afterComma(command.text, 1).Strip(wxString::both);
    // Read with the same conversion the payloads use, so a byte that is no text
    // cannot make the two readings disagree.
    const std::string utf8 = Utf8Text::encode(xml);
    tinyxml2::XMLDocument doc(true, tinyxml2::PRESERVE_WHITESPACE);
    if (doc.Parse(utf8.data(), utf8.size()) != tinyxml2::XML_SUCCESS) return kXmlLoadFailed;
    const tinyxml2::XMLElement* root = doc.RootElement();
    if (!root) return kXmlLoadFailed;
    const long eventId = XmlAttributes::getInteger(*root, "eventId");
    if (eventId == 0) return kXmlLoadFailed;
    const wxString element = Utf8Text::decode(root->Name());
    for (const RelayedEvent& relayed : kRelayedEvents) {
        if (relayed.eventId == eventId && element == relayed.element) {
            relayed.post(relayed.eventId, xml);
            return "OK";
        }
    }
    return kXmlLoadFailed;
}

}  // namespace

void addInterfaceCommands(IpcCommandTable& table) {
    table["CONFIG_WRITE_STRING"] = configWriteString;
    table["CONFIG_WRITE_BOOL"] = configWriteBool;
    table["CONFIG_WRITE_INT"] = configWriteInt;
    table["CONFIG_READ_STRING"] = configReadString;
    table["CONFIG_READ_LONG"] = configReadLong;
    table["CONFIG_READ_INT"] = configReadLong;
    table["CONFIG_READ_BOOL"] = configReadBool;
    table["CONFIG_RESET"] = configReset;
    table["CERT_LIST"] = certList;
    table["CERT_ADD"] = certAdd;
    table["CERT_REMOVE"] = certRemove;
    table["DRIVER_VERSION"] = driverVersion;
    table["DRIVER_ADDRESS_ASSIGNMENTS"] = driverAddressAssignments;
    table["GET_CONNECTION_IP_AS_STRING"] = connectionIp;
    table["GET_SSL_PEER_INFO_STRING"] = sslPeerInfo;
    table["CREATE_SUPPORT_FILE"] = createSupportFile;
    table["DELETE_CONFIG_ON_EXIT"] = deleteConfigOnExit;
    table["GET FULL STATE"] = getFullState;
    table["EVT"] = relayEvent;
}
