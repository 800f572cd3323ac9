// The protocol handler's message handlers: the hub's device and group records, the
// answers to the manager's requests, the hub's configuration, texts and
// administration data, and the isochronous batches for the driver. Each runs on
// the handler's thread and owns its message.

#include <wx/log.h>

#include <cstring>

#include "manager/core/Application.h"
#include "manager/core/Globals.h"
#include "manager/events/AppEvents.h"
#include "manager/events/BindAckEvent.h"
#include "manager/hublink/driver/DriverRelaySlot.h"
#include "manager/hublink/connection/Connection.h"
#include "manager/events/DeviceEvent.h"
#include "manager/hublink/transport/FrameCodec.h"
#include "manager/events/GroupBindAckEvent.h"
#include "manager/events/GroupEvent.h"
#include "manager/events/GroupUnbindAckEvent.h"
#include "manager/hublink/transport/HubMessageType.h"
#include "manager/core/HubSettingsKeys.h"
#include "manager/hublink/connection/HubText.h"
#include "manager/events/MessageBoxEvent.h"
#include "manager/hublink/connection/ProtocolHandler.h"
#include "manager/core/VisibleText.h"
#include "manager/events/QualifiedAddressPayload.h"
#include "manager/events/QualifiedGroupPayload.h"
#include "manager/events/RemoteExecResponse.h"
#include "manager/events/ServerConfigChangedEvent.h"
#include "manager/events/StartServerAdminPayload.h"
#include "manager/events/UnbindAckEvent.h"

namespace {

constexpr int32_t kStyleError = 0x204;  // wxOK | wxICON_ERROR
constexpr int32_t kStyleInfo = 0x804;   // wxOK | wxICON_INFORMATION

uint32_t u32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

int32_t i32(const uint8_t* p) {
    int32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

uint16_t u16(const uint8_t* p) {
    uint16_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// The hub's flag byte of a device or group as the record's state.
uint8_t recordState(uint8_t flags) {
    if (flags == 0) return 0;  // no longer offered: consumers remove the record
    return (flags & 0x02) ? 2 : 1;
}

// The hub's bind result as the code the application core acts on.
int32_t bindCode(int32_t result) {
    switch (result) {
        case 1:
            return 0;
        case -1:
            return 1;
        case -7:
            return 6;
        case -8:
            return 7;
        default:
            return 4;
    }
}

// The group bind's mapping, which has no code 7.
int32_t groupBindCode(int32_t result) {
    const int32_t code = bindCode(result);
    return code == 7 ? 4 : code;
}

}  // namespace

bool ProtocolHandler::readDeviceRecord(const HubMessage& msg, DeviceEvent* out) {
    if (msg.payloadLength < 227) return false;
    const uint8_t* b = msg.bytes();
    const uint32_t length = msg.payloadLength;
    DeviceEvent& d = *out;
    d.idVendor = u16(b + 33);
    d.idProduct = u16(b + 35);
    d.vendor = HubText::utf8Field(b + 37, 64);
    d.product = HubText::utf8Field(b + 101, 64);
    d.address = u32(b + 165);
    d.group = b[169];
    d.state = recordState(b[170]);
    std::memcpy(d.boundConnectionUUID.data(), b + 171, 16);
    std::memcpy(d.boundConnectionIp.data(), b + 187, 4);
    d.nickname = HubText::utf8Field(b + 191, 64);
    d.numConfigurations = b[255];
    d.numInterfacesInFirstConfiguration = b[256];
    d.firstInterfaceClass = b[257];
    d.firstInterfaceSubClass = b[258];
    d.firstInterfaceProtocol = b[259];
    // Later hubs add fields at the end; an older record leaves them empty.
    if (length >= 291) d.clientId = HubText::utf8Field(b + 260, 64);
    if (length >= 307) std::memcpy(d.boundConnectionIp6.data(), b + 324, 16);
    if (length >= 435) d.deviceSerial = HubText::utf8Field(b + 340, 128);
    if (length >= 499) d.boundClientHostname = HubText::utf8Field(b + 468, 64);
    if (length >= 500) d.hideClientInfo = b[532] != 0;
    d.portOnHub = static_cast<uint8_t>(Globals::portOnHubFromAddress(d.address));
    return true;
}

bool ProtocolHandler::readGroupRecord(const HubMessage& msg, GroupEvent* out) {
    if (msg.payloadLength < 221) return false;
    const uint8_t* b = msg.bytes();
    GroupEvent& g = *out;
    g.group = b[33];
    g.state = recordState(b[34]);
    std::memcpy(g.boundConnectionUUID.data(), b + 35, 16);
    std::memcpy(g.boundConnectionIp.data(), b + 51, 4);
    std::memcpy(g.boundConnectionIp6.data(), b + 55, 16);
    g.boundClientHostname = HubText::utf8Field(b + 71, 64);
    g.nickname = HubText::utf8Field(b + 135, 50);
    g.clientId = HubText::utf8Field(b + 185, 64);
    g.portmask = u32(b + 249);
    g.hideClientInfo = b[253] != 0;
    return true;
}

bool ProtocolHandler::readGroupBindAck(const HubMessage& msg, GroupAnswer* out) {
    if (msg.payloadLength < 7) return false;
    out->result = i32(msg.bytes() + 33);
    out->group = msg.bytes()[39];  // the two bytes before it are not read
    return true;
}

bool ProtocolHandler::readGroupUnbindAck(const HubMessage& msg, GroupAnswer* out) {
    if (msg.payloadLength < 5) return false;
    out->result = i32(msg.bytes() + 33);
    out->group = msg.bytes()[37];
    return true;
}

bool ProtocolHandler::readServerConfigChange(const HubMessage& msg, ServerConfigChangedEvent* out) {
    if (msg.payloadLength < 169) return false;
    const uint8_t* b = msg.bytes();
    out->serverName = HubText::utf8Field(b + 33, 128);
    out->serverSerial = HubText::codePageField(b + 161, 37);
    // Older hubs end the message before the easy-find fields: none, then.
    out->easyFindAvailable = false;
    out->easyFindEnabled = false;
    out->easyFindId.fill(0);
    if (msg.payloadLength >= 187) {
        out->easyFindAvailable = b[202] != 0;
        out->easyFindEnabled = b[203] != 0;
        std::memcpy(out->easyFindId.data(), b + 204, 16);
    }
    return true;
}

bool ProtocolHandler::readServerMessage(const HubMessage& msg, wxString* text) {
    if (msg.payloadLength < 1) return false;
    // The last byte counts as the text's end, whatever the hub put there.
    *text = HubText::codePageField(msg.bytes() + 33, msg.payloadLength - 1);
    return true;
}

bool ProtocolHandler::readServerText(const HubMessage& msg, wxString* text) {
    if (msg.payloadLength < 33) return false;
    // After two 16-byte identifiers; the last byte counts as the text's end.
    *text = HubText::codePageField(msg.bytes() + 65, msg.payloadLength - 33);
    return true;
}

void ProtocolHandler::handleDeviceInfoMsg(HubMessagePtr msg) {
    DeviceEvent d;
    if (!readDeviceRecord(*msg, &d)) {
        wxLogError("%s", "Device info bad length");
        return;
    }
    if (d.state == 0) {
        deviceAddresses.erase(d.address);
    } else if (!deviceAddresses.count(d.address)) {
        if (deviceAddresses.size() >= kMaxDevices) {
            if (!deviceBoundLogged)
                wxLogError("Hub %s reports more than %u devices, more than a hub can carry: the others are ignored",
                           VisibleText::of(connection.getServerName()), static_cast<unsigned>(kMaxDevices));
            deviceBoundLogged = true;
            return;
        }
        deviceAddresses.insert(d.address);
    }
    d.connectionId = static_cast<uint16_t>(connection.getConnectionId());
    d.serverSerial = connection.getServerSerial();
    d.serverName = connection.getServerName();
    d.serverInterfaceName = connection.getInterfaceName();
    d.connectionUUID = connection.getUuid();
    d.localName = connection.getApplication().configReadString(
        HubSettingsKeys::deviceLocalName(d.idVendor, d.idProduct, d.deviceSerial, d.address), wxString());
    d.virtualPort = 0;
    eventQuota->post(ID_DEVICE_EVENT, d);
}

void ProtocolHandler::handleGroupInfoMsg(HubMessagePtr msg) {
    GroupEvent g;
    if (!readGroupRecord(*msg, &g)) {
        wxLogError("%s", "Group info bad length");
        return;
    }
    g.connectionId = static_cast<uint16_t>(connection.getConnectionId());
    g.serverSerial = connection.getServerSerial();
    g.serverName = connection.getServerName();
    g.serverInterfaceName = connection.getInterfaceName();
    g.connectionUUID = connection.getUuid();
    const wxString nameKey = HubSettingsKeys::groupLocalName(g.serverSerial, g.group);
    if (!nameKey.empty()) g.localName = connection.getApplication().configReadString(nameKey, wxString());
    eventQuota->post(ID_GROUP_EVENT, g);
}

void ProtocolHandler::handleDeviceBindAck(HubMessagePtr msg) {
    if (!hasLength(*msg, 65878, "Device bind ack bad length")) return;
    const int32_t result = i32(msg->bytes() + 33);
    const uint32_t address = msg->address;
    const auto connectionId = static_cast<uint16_t>(connection.getConnectionId());
    if (result == -6) {
        eventQuota->post(ID_DEVICE_BUSY, QualifiedAddressPayload(address, connectionId));
        return;
    }
    const int32_t code = bindCode(result);
    wxLogMessage("Device %d BOUND to connection %d (%s %d)", int(address), int(connectionId),
                 result == 1 ? "success" : "error", int(result));
    // The record of a bind whose use the user has stopped meanwhile is kept back
    // for the application, which undoes the bind: the device never reaches the
    // driver. Kept before the acknowledgement goes, which takes it.
    const bool withheld = result == 1 && driverRelaySlot.withholdBind(connectionId, msg);
    eventQuota->post(ID_BIND_ACK, BindAckEvent(address, connectionId, code));
    if (result != 1 || withheld) return;
    // The relay writes the hub's device record to the driver, which plugs the
    // device into a root-hub port. Without a relay (the driver could not be opened
    // again after its session ended) nothing would ever carry the device, while the
    // hub holds it for this client: the application lets it go.
    if (!forwardToDriver(std::move(msg)))
        appevents::post(ID_BOUND_WITHOUT_DRIVER, QualifiedAddressPayload(address, connectionId));
}

void ProtocolHandler::handleDeviceUnbindAck(HubMessagePtr msg) {
    if (!hasLength(*msg, 4, "Device unbind ack bad length")) return;
    // Read before the message is handed on: the relay's thread may free it at once.
    const int32_t result = i32(msg->bytes() + 33);
    const uint32_t address = msg->address;
    const auto connectionId = static_cast<uint16_t>(connection.getConnectionId());
    wxLogMessage("Device %d UNBOUND from connection %d (%s %d)", int(address), int(connectionId),
                 result >= 0 ? "success" : "error", int(result));
    if (result >= 0) {
        // A bind record kept back from the driver goes with the unbind, and
        // neither reaches the driver.
        if (!driverRelaySlot.dropWithheldBind(connectionId, address)) forwardToDriver(std::move(msg));
    } else {
        eventQuota->post(ID_COALESCABLE_MESSAGE_BOX,
                        MessageBoxEvent("There was an error unsharing this device", kStyleError));
    }
    // A refusal as well: the application waits for the answer to its unbind
    // before it counts the device as held again.
    eventQuota->post(ID_UNBIND_ACK, UnbindAckEvent(address, connectionId, result));
}

void ProtocolHandler::handleGroupBindAck(HubMessagePtr msg) {
    GroupAnswer answer;
    if (!readGroupBindAck(*msg, &answer)) {
        wxLogError("%s", "Group bind ack bad length");
        return;
    }
    const auto connectionId = static_cast<uint16_t>(connection.getConnectionId());
    if (answer.result == -6)
        eventQuota->post(ID_GROUP_BUSY, QualifiedGroupPayload(answer.group, connectionId));
    else
        eventQuota->post(ID_GROUP_BIND_ACK,
                        GroupBindAckEvent(answer.group, connectionId, groupBindCode(answer.result)));
}

void ProtocolHandler::handleGroupUnbindAck(HubMessagePtr msg) {
    GroupAnswer answer;
    if (!readGroupUnbindAck(*msg, &answer)) {
        wxLogError("%s", "Group unbind ack bad length");
        return;
    }
    const auto connectionId = static_cast<uint16_t>(connection.getConnectionId());
    if (answer.result < 0)
        eventQuota->post(ID_COALESCABLE_MESSAGE_BOX,
                        MessageBoxEvent("There was an error unsharing this group", kStyleError));
    // As for a device, a refusal as well.
    eventQuota->post(ID_GROUP_UNBIND_ACK, GroupUnbindAckEvent(answer.group, connectionId, answer.result));
}

void ProtocolHandler::handlePowerPortAck(HubMessagePtr msg) {
    if (!hasLength(*msg, 4, "Power port ack bad length")) return;
    const int32_t result = i32(msg->bytes() + 33);
    if (result != 0) wxLogWarning("Power control failed, error %d", int(result));
}

void ProtocolHandler::handleServerConfigChange(HubMessagePtr msg) {
    ServerConfigChangedEvent change;
    if (!readServerConfigChange(*msg, &change)) {
        wxLogError("%s", "Server config bad length");
        return;
    }
    change.connectionId = static_cast<uint16_t>(connection.getConnectionId());
    eventQuota->post(ID_SERVER_CONFIG_CHANGED, change);
}

void ProtocolHandler::handleServerMessageMsg(HubMessagePtr msg) {
    wxString text;
    if (!readServerMessage(*msg, &text)) return;
    eventQuota->post(ID_COALESCABLE_MESSAGE_BOX,
                    MessageBoxEvent(wxString::Format("%s (%s:%d)", text, connection.getHost(), connection.getPort()),
                                    kStyleInfo, true));
}

void ProtocolHandler::handleServerTextMsg(HubMessagePtr msg) {
    wxString text;
    if (!readServerText(*msg, &text)) return;
    eventQuota->post(ID_SINGLE_MESSAGE_BOX, MessageBoxEvent(text, kStyleInfo, true));
}

void ProtocolHandler::handleStartServerAdminMsg(HubMessagePtr msg) {
    eventQuota->post(ID_START_SERVER_ADMIN,
                    StartServerAdminPayload(msg->payload(), msg->payloadLength,
                                            static_cast<uint16_t>(connection.getConnectionId()),
                                            connection.getServerName()));
}

void ProtocolHandler::handleRemoteExecResponseMsg(HubMessagePtr msg) {
    eventQuota->post(ID_REMOTE_EXEC_RESPONSE, RemoteExecResponse(msg->payload(), msg->payloadLength,
                                                                   static_cast<uint32_t>(connection.getConnectionId())));
}

void ProtocolHandler::handleUseDeviceNoticeMsg(HubMessagePtr msg) {
    eventQuota->post(ID_USE_DEVICE_REQUEST,
                    QualifiedAddressPayload(msg->address, static_cast<uint16_t>(connection.getConnectionId())));
}

void ProtocolHandler::handleIsoBatchAck(HubMessagePtr msg) {
    const char* why = nullptr;
    HubMessagePtr result(rebuildIsoBatch(*msg, &why));
    if (!result) {
        wxLogError("Isochronous batch answer on connection %d dropped: %s", connection.getConnectionId(), why);
        return;
    }
    forwardToDriver(std::move(result));
}

HubMessage* ProtocolHandler::rebuildIsoBatch(const HubMessage& batch, const char** why) {
    // Layout: offset 33 D (packed data length), 37 eight bytes passed on, 45 N
    // entries of 12 bytes (full length, actual length, a value passed on), then the
    // D bytes of packed data. Every count and length is the hub's: each is checked
    // in 64 bits before a byte moves.
    constexpr uint64_t kEntries = 45, kEntry = 12, kMaxEntries = 65535;
    const uint64_t length = batch.payloadLength;
    const uint8_t* in = batch.bytes();
    const auto fail = [why](const char* reason) -> HubMessage* {
        *why = reason;
        return nullptr;
    };
    if (length < 12) return fail("shorter than its header");
    const uint64_t packed = u32(in + 33);
    if (packed > length - 12) return fail("packed data longer than the message");
    const uint64_t n = (length - 12 - packed) / kEntry;
    if (n > kMaxEntries) return fail("too many packets");
    uint64_t fullSum = 0, actualSum = 0;
    for (uint64_t i = 0; i < n; ++i) {
        const uint64_t full = u32(in + kEntries + kEntry * i);
        const uint64_t actual = u32(in + kEntries + kEntry * i + 4);
        if (actual > full) return fail("a packet longer than its slot");
        fullSum += full;
        actualSum += actual;
    }
    if (actualSum > packed) return fail("packets longer than the packed data");
    const uint64_t size = kEntries + kEntry * n + fullSum;
    if (size > FrameCodec::kMaxSize) return fail("result over the message size limit");

    // Each packet gets its full-length slot: packet 0 stays at the start, the others
    // are taken from the end of the packed data backwards, as the hub packed them.
    HubMessage* out = HubMessage::create(MSG_ISO_TRANSFER_ACK, static_cast<uint32_t>(size - 33));
    if (!out) return fail("out of memory");
    uint8_t* o = out->bytes();
    std::memcpy(o, in, kEntries + kEntry * n);
    out->type = MSG_ISO_TRANSFER_ACK;
    out->payloadLength = static_cast<uint32_t>(size - 33);
    const uint8_t* data = in + kEntries + kEntry * n;
    uint8_t* slots = o + kEntries + kEntry * n;
    uint64_t slotStart = fullSum;
    uint64_t end = packed;
    for (uint64_t i = n; i-- > 0;) {
        const uint64_t full = u32(in + kEntries + kEntry * i);
        const uint64_t actual = u32(in + kEntries + kEntry * i + 4);
        slotStart -= full;
        const uint64_t from = i == 0 ? 0 : end - actual;
        std::memcpy(slots + slotStart, data + from, actual);
        end = from;
    }
    return out;
}
