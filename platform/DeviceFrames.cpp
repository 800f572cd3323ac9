/*
 * Encodes and decodes the 28-byte request and reply headers one byte at a time, low byte first, so
 * the bytes on the channel do not depend on the host's byte order. Decoding first checks the magic
 * and then the length limits.
 */
#include "platform/DeviceFrames.h"

#include <cstring>

namespace devframes {
namespace {

void put32(uint8_t* p, uint32_t v) {
    // Low byte first: 0x2A0006 becomes 06 00 2A 00.
    for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
void put64(uint8_t* p, uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = uint8_t(v >> (8 * i));
}
uint32_t get32(const uint8_t* p) {
    uint32_t v = 0;
    // Starts at the highest byte and shifts each one up, so 06 00 2A 00 reads back as 0x2A0006.
    for (int i = 3; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}
uint64_t get64(const uint8_t* p) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

}  // namespace

// out must hold kRequestHeaderSize bytes: magic at 0, operation at 4, tag at 8 to 15, control code
// at 16, input length at 20 and capacity at 24, ending at 28.
void encodeRequest(const RequestHeader& h, uint8_t* out) {
    std::memcpy(out, kRequestMagic, 4);
    put32(out + 4, h.operation);
    put64(out + 8, h.tag);
    put32(out + 16, h.controlCode);
    put32(out + 20, h.inputLength);
    put32(out + 24, h.outputCapacity);
}

// Magic at 0, tag at 4 to 11, status at 12, information at 16 to 23 and data length at 24, ending
// at 28.
void encodeReply(const ReplyHeader& h, uint8_t* out) {
    std::memcpy(out, kReplyMagic, 4);
    put64(out + 4, h.tag);
    put32(out + 12, h.status);
    put64(out + 16, h.information);
    put32(out + 24, h.dataLength);
}

bool decodeRequest(const uint8_t* in, RequestHeader& h, std::string* why) {
    if (std::memcmp(in, kRequestMagic, 4) != 0) {
        if (why) *why = "bad magic";
        return false;
    }
    // The fields are filled before the limit check, so h holds the decoded values even when the
    // limit fails. On a bad magic h is left untouched.
    h.operation = get32(in + 4);
    h.tag = get64(in + 8);
    h.controlCode = get32(in + 16);
    h.inputLength = get32(in + 20);
    h.outputCapacity = get32(in + 24);
    // For example, an input length of 0x01000001 is one byte over 16 MiB and is refused.
    if (h.inputLength > kMaxFrameData || h.outputCapacity > kMaxFrameData) {
        if (why)
            *why = "input length " + std::to_string(h.inputLength) + " or output capacity " +
                   std::to_string(h.outputCapacity) + " over " + std::to_string(kMaxFrameData);
        return false;
    }
    return true;
}

bool decodeReply(const uint8_t* in, ReplyHeader& h, std::string* why) {
    if (std::memcmp(in, kReplyMagic, 4) != 0) {
        if (why) *why = "bad magic";
        return false;
    }
    h.tag = get64(in + 4);
    h.status = get32(in + 12);
    h.information = get64(in + 16);
    h.dataLength = get32(in + 24);
    if (h.dataLength > kMaxFrameData) {
        if (why) *why = "data length " + std::to_string(h.dataLength) + " over " + std::to_string(kMaxFrameData);
        return false;
    }
    return true;
}

}  // namespace devframes
