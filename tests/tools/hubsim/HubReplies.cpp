#include "tests/tools/hubsim/HubReplies.h"

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "manager/hublink/transport/FrameCodec.h"

namespace {

// Copies text into a field of size bytes, cut so that the field ends in a zero.
void putText(uint8_t* field, size_t size, const std::string& text) {
    // The field must already be zero-filled: at most size - 1 bytes are copied, so the last byte
    // keeps its zero. "Hub" in a 128-byte field fills 3 bytes and leaves 125 zeros.
    std::memcpy(field, text.data(), std::min(text.size(), size - 1));
}

// Copies the value's bytes in host byte order and needs no alignment at p.
void putU32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }
void putU16(uint8_t* p, uint16_t v) { std::memcpy(p, &v, 2); }

}  // namespace

// The buffer covers the whole layout plus one zero after the build text. Example: a 3-byte build
// gives 755 + 4 = 759 bytes, and a loginLength of 300 sends p[33..332], which ends inside the
// model field. A loginLength past the layout sends zero bytes after it.
HubMessagePtr HubReplies::loginAnswer(const Scenario::Hub& hub, const Uuid& sessionUuid) {
    // The whole layout first, then cut to the scenario's length, so that a short
    // answer is a true prefix of a full one.
    std::vector<uint8_t> p(std::max<size_t>(755 + hub.build.size() + 1, hub.loginLength + 33), 0);
    p[33] = hub.protocol;
    putText(&p[34], 128, hub.name);
    putText(&p[162], 37, hub.serial);
    std::memcpy(&p[201], sessionUuid.data(), 16);
    p[217] = hub.major;
    p[218] = hub.minor;
    p[219] = hub.revision;
    p[220] = hub.remoteAdmin ? 1 : 0;
    putText(&p[221], 256, hub.model);
    putText(&p[477], 256, hub.interfaceName);
    putU32(&p[751], static_cast<uint32_t>(hub.serverError));
    std::memcpy(&p[755], hub.build.data(), hub.build.size());
    HubMessagePtr m(HubMessage::create(2, hub.loginLength));
    std::memcpy(m->payload(), &p[33], hub.loginLength);
    return m;
}

HubMessagePtr HubReplies::groupInfo(const Scenario::Group& g) {
    // The record is 221 payload bytes and ends at offset 253 with the hide flag; bytes 55 to 70
    // stay zero.
    HubMessagePtr m(HubMessage::create(78, 221));
    uint8_t* b = m->bytes();
    b[33] = g.number;
    b[34] = g.flags;
    std::memcpy(b + 35, g.bound.uuid.data(), 16);
    std::memcpy(b + 51, g.bound.ip.data(), 4);
    putText(b + 71, 64, g.bound.hostname);
    putText(b + 135, 50, g.nickname);
    putText(b + 185, 64, g.bound.clientId);
    putU32(b + 249, g.portmask);
    b[253] = g.hideClientInfo ? 1 : 0;
    return m;
}

HubMessagePtr HubReplies::deviceInfo(const Scenario::Device& d) {
    // The longest record the manager knows; shorter ones are prefixes of it.
    std::vector<uint8_t> b(33 + 500, 0);
    // The buffer holds fields up to offset 532. recordLength chooses how many of them follow the
    // header.
    putU16(&b[33], d.vendorId);
    putU16(&b[35], d.productId);
    putText(&b[37], 64, d.vendor);
    putText(&b[101], 64, d.product);
    putU32(&b[165], d.address);
    b[169] = d.group;
    b[170] = d.flags;
    std::memcpy(&b[171], d.bound.uuid.data(), 16);
    std::memcpy(&b[187], d.bound.ip.data(), 4);
    putText(&b[191], 64, d.nickname);
    b[255] = d.configurations;
    b[256] = d.interfaces;
    b[257] = d.interfaceClass;
    b[258] = d.interfaceSubClass;
    b[259] = d.interfaceProtocol;
    putText(&b[260], 64, d.bound.clientId);
    putText(&b[340], 128, d.serial);
    putText(&b[468], 64, d.bound.hostname);
    b[532] = d.hideClientInfo ? 1 : 0;
    HubMessagePtr m(HubMessage::create(19, d.recordLength));
    std::memcpy(m->payload(), &b[33], d.recordLength);
    // The address goes both into the record at offset 165 and into the message header.
    m->address = d.address;
    return m;
}

HubMessagePtr HubReplies::deviceBindAnswer(uint32_t address, int32_t result, const std::string& hubSerial,
                                          uint8_t speed) {
    HubMessagePtr m(HubMessage::create(42, kBindAnswerPayload));
    m->address = address;
    putU32(m->bytes() + 33, static_cast<uint32_t>(result));
    m->bytes()[37] = speed;  // the device record the driver gets starts here
    // The serial field runs from offset 65847 to the payload's end at 33 + 65878, which is 64
    // bytes, the last of them kept zero.
    putText(m->bytes() + kBindAnswerSerialOffset, 33 + kBindAnswerPayload - kBindAnswerSerialOffset, hubSerial);
    return m;
}

HubMessagePtr HubReplies::resultAnswer(uint8_t type, uint32_t address, int32_t result) {
    HubMessagePtr m(HubMessage::create(type, 4));
    m->address = address;
    putU32(m->payload(), static_cast<uint32_t>(result));
    return m;
}

HubMessagePtr HubReplies::deviceUnbindAnswer(uint32_t address, int32_t result) {
    return resultAnswer(8, address, result);
}

HubMessagePtr HubReplies::groupBindAnswer(uint8_t group, int32_t result) {
    // A 7-byte payload: the result in bytes 0 to 3, bytes 4 and 5 zero, the group number in byte
    // 6. The unbind answer below has 5 bytes, with the group in byte 4.
    HubMessagePtr m(HubMessage::create(80, 7));
    putU32(m->payload(), static_cast<uint32_t>(result));
    m->payload()[6] = group;
    return m;
}

HubMessagePtr HubReplies::groupUnbindAnswer(uint8_t group, int32_t result) {
    HubMessagePtr m(HubMessage::create(82, 5));
    putU32(m->payload(), static_cast<uint32_t>(result));
    m->payload()[4] = group;
    return m;
}

HubMessagePtr HubReplies::empty(uint8_t type) { return HubMessagePtr(HubMessage::create(type, 0)); }

HubMessagePtr HubReplies::bulkAnswer(const HubMessage& request, std::string* why) {
    // Endpoint (32 bits), flags (8), pipe type (32), transfer length (32).
    constexpr uint32_t kFields = 13;
    constexpr uint32_t kResult = 4;
    if (request.payloadLength < kFields) {
        *why = "bulk transfer of " + std::to_string(request.payloadLength) + " payload bytes, need 13";
        return nullptr;
    }
    uint32_t endpoint, length;
    std::memcpy(&endpoint, request.payload(), 4);
    // The transfer length sits at payload offset 9, after 4 + 1 + 4 bytes of endpoint, flags and
    // pipe type.
    std::memcpy(&length, request.payload() + 9, 4);
    // Bit 0x80 of the endpoint marks an IN transfer: endpoint 0x81 asks for data, 0x01 sends it.
    const bool in = endpoint & 0x80;
    // The sum is taken in 64 bits so a length near 4 GiB cannot wrap under the limit. Passing this
    // check also keeps length within the noise buffer below.
    if (in && uint64_t(length) + kResult + HubMessage::kHeaderSize > FrameCodec::kMaxSize) {
        *why = "bulk IN transfer of " + std::to_string(length) + " bytes, more than a frame holds";
        return nullptr;
    }
    // For OUT, the result counts the bytes after the 13 fields: a 525-byte payload reports 512.
    const uint32_t result = in ? length : request.payloadLength - kFields;
    HubMessagePtr m(HubMessage::create(22, kResult + (in ? length : 0)));
    if (!m) {
        *why = "out of memory";
        return nullptr;
    }
    m->requestId = request.requestId;
    m->requestClass = request.requestClass;
    m->address = request.address;
    putU32(m->payload(), result);
    if (in && length) {
        // Noise, so that the framing's compression attempt finds nothing to gain, as
        // with most real device data; made once, at the largest size a frame holds.
        static const std::vector<uint8_t> noise = [] {
            std::vector<uint8_t> n(FrameCodec::kMaxSize);
            std::mt19937 gen(4242);
            for (auto& b : n) b = static_cast<uint8_t>(gen());
            return n;
        }();
        // The noise is kMaxSize bytes, so any length that passed the check fits. Being static with
        // a fixed seed, it is built once and holds the same bytes in every run.
        std::memcpy(m->payload() + kResult, noise.data(), length);
    }
    return m;
}
