#pragma once
// The messages the relay builds for the driver and reads from it. Builders return a
// new message the caller owns (null when memory ran out); readers are pure functions
// of the bytes the driver sent, so fuzz targets and the test peers call them
// directly.

#include <wx/string.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "manager/hublink/transport/HubMessage.h"

namespace drivermsg {

enum Type : uint8_t {
    kHubLogin = 4,
    kHubLoginAck = 5,
    kHubLogout = 6,
    kHubLogoutAck = 7,
    kDeviceUnbind = 8,
    kControlTransfer = 16,
    kBulkInterruptTransfer = 21,
    kResetPort = 25,
    kStatusTransfer = 29,
    kResetPipe = 31,
    kAbortPipe = 33,
    kIsoTransfer = 39,
    kConnectionClosed = 41,
    kDeviceBind = 42,
    kSetDebugLevel = 49,
    kTextCommand = 55,
    kPortAssignment = 56,
    kIsoTransferNew = 84,
    kAssignedPortMapping = 85,
};

// Offsets in a bind record (type 42) that the relay fills when it writes it.
constexpr size_t kBindConnectionIdOffset = 65713;  // u16
constexpr size_t kBindHubAddressOffset = 65715;    // u32
constexpr size_t kBindMinimumSize = kBindHubAddressOffset + 4;

HubMessagePtr login();
HubMessagePtr logout();
HubMessagePtr deviceUnbind(uint32_t hubAddress);
// Never written to the driver: marks where the connection's local addresses go.
HubMessagePtr connectionClosed(int connectionId);
// 66 bytes: the level, then the text in UTF-8 cut to 31 bytes and a zero byte.
HubMessagePtr setDebugLevel(uint8_t level, const wxString& text);
// The text's UTF-8 bytes; the block holds one zero byte more than L counts.
HubMessagePtr textCommand(const wxString& text);
// The text as UTF-16LE code units and a 16-bit zero, whatever width wxString has.
HubMessagePtr assignedPorts(const wxString& text);

// The hub's version as its login answer gave it.
struct HubVersion {
    int major = 0;
    int minor = 0;
    int revision = 0;
};

// The type a driver message leaves with for a hub of this version: isochronous
// transfers take the newer type on hubs after 3.8, types 53 and 54 the older ones
// on hubs up to 1.8.1 and 1.8.7 (each part compared by itself).
uint8_t typeForHub(uint8_t type, const HubVersion& hub);

// True when size bytes hold exactly one message: the header and the L it names.
bool wholeMessage(const uint8_t* bytes, size_t size, std::string* why);
// The version byte of a login answer (offset 34); none when the message is too short.
std::optional<int> loginAnswerVersion(const uint8_t* bytes, size_t size);
// The port of a port assignment (u32 at offset 33); none when too short.
std::optional<uint32_t> assignedPort(const uint8_t* bytes, size_t size);

}  // namespace drivermsg
