// The protocol handler's request handlers: each bound request id names a
// connection; the handler of that connection builds one hub message and queues it
// on the connection. Every request travels on, so that the other connections'
// handlers see it too.

#include <openssl/evp.h>
#include <wx/log.h>

#include <cstring>

#include "manager/events/AddressConnIdStringPayload.h"
#include "manager/events/AppEvents.h"
#include "manager/hublink/connection/Connection.h"
#include "manager/events/EncryptedRequest.h"
#include "manager/hublink/transport/HubMessageType.h"
#include "manager/events/IgnoreDevicePayload.h"
#include "manager/events/MessageBoxEvent.h"
#include "manager/events/PortPowerControlPayload.h"
#include "manager/hublink/connection/ProtocolHandler.h"
#include "manager/events/QualifiedAddressPayload.h"
#include "manager/events/QualifiedGroupPayload.h"
#include "manager/events/ToggleEasyFindPayload.h"

// Turns the manager's request events into hub messages for one connection. Each handler checks the
// event's payload and connection id (or, for easy-find, the server serial), then builds a message
// with HubMessage::create, fills its address or payload and hands it to connection.send.
// sendRequest covers requests that need only an address, and sendBytes covers those whose payload
// comes ready-made in the event. Until send the handler owns the message; after it, the connection
// does. A failed create or digest drops the request without any notice to the caller.
void ProtocolHandler::sendRequest(uint8_t type, uint32_t address) {
    // The payload is empty: the whole request is the message type plus the header's address field.
    HubMessage* msg = HubMessage::create(type, 0);
    if (!msg) return;
    msg->address = address;
    connection.send(msg);
}

void ProtocolHandler::sendBytes(uint8_t type, const std::vector<uint8_t>& bytes) {
    HubMessage* msg = HubMessage::create(type, static_cast<uint32_t>(bytes.size()));
    if (!msg) return;
    // An empty vector gives a header-only message, and the copy is skipped so no possibly null
    // data pointer reaches memcpy.
    if (!bytes.empty()) std::memcpy(msg->payload(), bytes.data(), bytes.size());
    connection.send(msg);
}

void ProtocolHandler::handlePerformUseDevice(wxThreadEvent& event) {
    // Skip is called before any early return, so the event still reaches the other handlers even
    // when the payload is missing or names another connection.
    event.Skip();
    const auto p = appevents::payload<QualifiedAddressPayload>(event);
    if (!p) return;
    if (p->connectionId == connection.getConnectionId()) sendRequest(MSG_DEVICE_BIND_REQUEST, p->address);
}

void ProtocolHandler::handlePerformStopUsingDevice(wxThreadEvent& event) {
    event.Skip();
    const auto p = appevents::payload<QualifiedAddressPayload>(event);
    if (!p) return;
    if (p->connectionId == connection.getConnectionId()) sendRequest(MSG_DEVICE_UNBIND_REQUEST, p->address);
}

void ProtocolHandler::handlePerformUseGroup(wxThreadEvent& event) {
    event.Skip();
    const auto p = appevents::payload<QualifiedGroupPayload>(event);
    if (!p) return;
    // Only the group's low byte travels, in the address field; for example, group 0x105 is sent as
    // 5.
    if (p->connectionId == connection.getConnectionId()) sendRequest(MSG_GROUP_BIND_REQUEST, p->group & 0xFF);
}

void ProtocolHandler::handlePerformStopUsingGroup(wxThreadEvent& event) {
    event.Skip();
    const auto p = appevents::payload<QualifiedGroupPayload>(event);
    if (!p) return;
    if (p->connectionId == connection.getConnectionId()) sendRequest(MSG_GROUP_UNBIND_REQUEST, p->group & 0xFF);
}

void ProtocolHandler::handlePortPowerControl(wxThreadEvent& event) {
    event.Skip();
    const auto p = appevents::payload<PortPowerControlPayload>(event);
    if (!p) return;
    if (p->connectionId != connection.getConnectionId()) return;
    // Only switching off is logged, as a power cycle; any nonzero on becomes the value 1 below.
    if (p->on == 0) wxLogMessage("Power cycle device %d", int(p->address));
    HubMessage* msg = HubMessage::create(MSG_PORT_POWER_CONTROL, 4);
    if (!msg) return;
    msg->address = p->address;
    const uint32_t on = p->on ? 1 : 0;
    // The payload is a 4-byte 0 or 1 in the host's byte order.
    std::memcpy(msg->payload(), &on, sizeof on);
    connection.send(msg);
}

void ProtocolHandler::handleIgnoreDevice(wxThreadEvent& event) {
    event.Skip();
    const auto p = appevents::payload<IgnoreDevicePayload>(event);
    if (!p) return;
    if (p->connectionId != connection.getConnectionId()) return;
    const unsigned major = connection.getServerMajor(), minor = connection.getServerMinor(),
                   revision = connection.getServerRevision();
    // The hub must be newer than 2.4.2. For example, 2.4.2 fails, while 2.4.3, 2.5.0 and 3.0.0
    // pass.
    const bool supported = major > 2 || (major == 2 && minor > 4) || (major == 2 && minor == 4 && revision > 2);
    if (!supported) {
        appevents::post(ID_COALESCABLE_MESSAGE_BOX,
                        MessageBoxEvent(wxString::Format("Only supported with server version 2.4.3 or later.\n\n"
                                                         "This server is version %u.%u.%u",
                                                         major, minor, revision),
                                        0x204));
        return;
    }
    HubMessage* msg = HubMessage::create(MSG_IGNORE_DEVICE, 4);
    if (!msg) return;
    // The payload is idVendor then idProduct, two bytes each, copied as stored in the payload.
    std::memcpy(msg->payload(), &p->idVendor, 2);
    std::memcpy(msg->payload() + 2, &p->idProduct, 2);
    connection.send(msg);
}

HubMessage* ProtocolHandler::buildUseDeviceWithPasswordMsg(uint32_t address, const wxString& password) {
    // The 32 bytes hold the password's MD5 digest as lowercase hex, with no terminator.
    HubMessage* msg = HubMessage::create(MSG_USE_DEVICE_WITH_PASSWORD, 32);
    if (!msg) return nullptr;
    msg->address = address;
    const wxScopedCharBuffer utf8 = password.utf8_str();
    unsigned char hash[EVP_MAX_MD_SIZE];
    unsigned int hashLength = 0;
    // The digest is taken over the password's UTF-8 bytes. If it fails or its length is not 16,
    // the message is destroyed here and null is returned, so the caller sends nothing.
    if (EVP_Digest(utf8.data(), utf8.length(), hash, &hashLength, EVP_md5(), nullptr) != 1 || hashLength != 16) {
        HubMessage::destroy(msg);
        return nullptr;
    }
    static const char digits[] = "0123456789abcdef";
    // Each digest byte becomes two hex characters, high nibble first; for example, 0xA3 is written
    // as 'a' then '3'. Sixteen bytes exactly fill the 32.
    for (unsigned i = 0; i < 16; ++i) {
        msg->payload()[2 * i] = static_cast<uint8_t>(digits[hash[i] >> 4]);
        msg->payload()[2 * i + 1] = static_cast<uint8_t>(digits[hash[i] & 15]);
    }
    return msg;
}

void ProtocolHandler::handlePerformUseDeviceWithPassword(wxThreadEvent& event) {
    event.Skip();
    const auto p = appevents::payload<AddressConnIdStringPayload>(event);
    if (!p) return;
    if (p->connectionId != connection.getConnectionId()) return;
    if (HubMessage* msg = buildUseDeviceWithPasswordMsg(p->address, p->string)) connection.send(msg);
}

void ProtocolHandler::handleToggleEasyFind(wxThreadEvent& event) {
    event.Skip();
    const auto p = appevents::payload<ToggleEasyFindPayload>(event);
    if (!p) return;
    // This request is matched by server serial, not connection id, so every connection that holds
    // that serial sends it.
    if (!connection.hasServerSerial(p->serverSerial)) return;
    // The payload is one byte: 1 to turn easy-find on, 0 to turn it off.
    sendBytes(MSG_EASY_FIND_TOGGLE, {static_cast<uint8_t>(p->on ? 1 : 0)});
}

void ProtocolHandler::handleSendHubMessage57(wxThreadEvent& event) {
    event.Skip();
    // The target connection id comes from the event's int, and the request carries address 0.
    if (event.GetInt() == connection.getConnectionId()) sendRequest(MSG_HUB_REQUEST_57, 0);
}

void ProtocolHandler::handleRemoteExec(wxThreadEvent& event) {
    event.Skip();
    const auto p = appevents::payload<EncryptedRequest>(event);
    if (!p) return;
    // The encrypted bytes are sent as the event carries them; the id is compared as an unsigned
    // 32-bit value.
    if (p->connectionId == static_cast<uint32_t>(connection.getConnectionId())) sendBytes(MSG_REMOTE_EXEC, p->data);
}

void ProtocolHandler::handleSetAdminPassword(wxThreadEvent& event) {
    event.Skip();
    const auto p = appevents::payload<EncryptedRequest>(event);
    if (!p) return;
    if (p->connectionId == static_cast<uint32_t>(connection.getConnectionId()))
        sendBytes(MSG_SET_ADMIN_PASSWORD, p->data);
}
