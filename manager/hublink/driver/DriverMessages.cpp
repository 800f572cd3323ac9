/*
 * Builds the messages the relay sends to the driver from blocks made by HubMessage::create, and
 * reads the few fields it needs from the driver's raw bytes. The four builders without a payload
 * share headerOnly. Each reader first checks with wholeMessage that the bytes are exactly the
 * header plus the L stored at offset 29, then copies one field from a fixed offset.
 */
#include "manager/hublink/driver/DriverMessages.h"

#include <cstring>

namespace drivermsg {
namespace {

HubMessagePtr headerOnly(uint8_t type, uint32_t address) {
    // A null from create is handed back as is; the address is set only on a real block.
    HubMessagePtr m(HubMessage::create(type, 0));
    if (m) m->address = address;
    return m;
}

uint32_t lengthField(const uint8_t* bytes) {
    uint32_t l;
    // memcpy because offset 29 is unaligned; the value is taken in host byte order.
    std::memcpy(&l, bytes + 29, 4);
    return l;
}

}  // namespace

HubMessagePtr login() { return headerOnly(kHubLogin, 0); }
HubMessagePtr logout() { return headerOnly(kHubLogout, 0); }
HubMessagePtr deviceUnbind(uint32_t hubAddress) { return headerOnly(kDeviceUnbind, hubAddress); }
HubMessagePtr connectionClosed(int connectionId) { return headerOnly(kConnectionClosed, uint32_t(connectionId)); }

HubMessagePtr setDebugLevel(uint8_t level, const wxString& text) {
    HubMessagePtr m(HubMessage::create(kSetDebugLevel, 33));
    if (!m) return m;
    m->payload()[0] = level;
    const wxScopedCharBuffer utf8 = text.utf8_str();
    // The level takes byte 0 and the text at most bytes 1 to 31, so byte 32 is never overwritten;
    // a 40-byte text keeps only its first 31 bytes.
    std::memcpy(m->payload() + 1, utf8.data(), std::min<size_t>(utf8.length(), 31));
    return m;  // the zero byte after the text comes from the zeroed block
}

HubMessagePtr textCommand(const wxString& text) {
    const wxScopedCharBuffer utf8 = text.utf8_str();
    const size_t n = utf8.length();
    // The cap keeps n + 1 well inside a 32-bit length; longer texts give null, as when memory runs
    // out.
    if (n > 0xFFFFFF) return nullptr;
    HubMessagePtr m(HubMessage::create(kTextCommand, uint32_t(n) + 1));
    if (!m) return m;
    std::memcpy(m->payload(), utf8.data(), n);
    m->payloadLength = uint32_t(n);  // the terminating zero stays in the block, outside L
    return m;
}

HubMessagePtr assignedPorts(const wxString& text) {
    // Through UTF-16 explicitly: wxString holds UTF-32 on Linux and UTF-16 on Windows.
    const wxMBConvUTF16LE conv;
    const wxCharBuffer units = text.mb_str(conv);
    const size_t bytes = text.empty() ? 0 : units.length();
    if (bytes > 0xFFFFFF) return nullptr;
    HubMessagePtr m(HubMessage::create(kAssignedPortMapping, uint32_t(bytes) + 2));
    if (!m) return m;
    // For an empty text nothing is copied, and the block is just the two zero bytes.
    if (bytes) std::memcpy(m->payload(), units.data(), bytes);
    return m;
}

uint8_t typeForHub(uint8_t type, const HubVersion& hub) {
    switch (type) {
        case kIsoTransfer:
            // Hub 3.9 or 4.0 gets 84; hub 3.8 keeps 39.
            return hub.major > 3 || (hub.major == 3 && hub.minor > 8) ? uint8_t(kIsoTransferNew) : type;
        case 53:
            // Each part is compared separately: 1.8.1 and 0.9.0 get 29, but 1.7.5 keeps 53 because
            // its revision 5 is above 1.
            return hub.major <= 1 && hub.minor <= 8 && hub.revision <= 1 ? uint8_t(kStatusTransfer) : type;
        case 54:
            return hub.major <= 1 && hub.minor <= 8 && hub.revision <= 7 ? uint8_t(kResetPort) : type;
        default:
            return type;
    }
}

bool wholeMessage(const uint8_t* bytes, size_t size, std::string* why) {
    if (size < HubMessage::kHeaderSize) {
        if (why) *why = std::to_string(size) + " bytes, shorter than the 33-byte header";
        return false;
    }
    // The sum is 64-bit so that an L near 2^32 cannot wrap around to match size.
    const uint64_t total = uint64_t(lengthField(bytes)) + HubMessage::kHeaderSize;
    if (total != size) {
        if (why) *why = "33 + L = " + std::to_string(total) + " but " + std::to_string(size) + " bytes arrived";
        return false;
    }
    return true;
}

std::optional<int> loginAnswerVersion(const uint8_t* bytes, size_t size) {
    if (!wholeMessage(bytes, size, nullptr) || lengthField(bytes) < 2) return std::nullopt;
    // The version is the second payload byte, so L must be at least 2.
    return bytes[34];
}

std::optional<uint32_t> assignedPort(const uint8_t* bytes, size_t size) {
    if (!wholeMessage(bytes, size, nullptr) || lengthField(bytes) < 4) return std::nullopt;
    uint32_t port;
    std::memcpy(&port, bytes + 33, 4);
    return port;
}

}  // namespace drivermsg
