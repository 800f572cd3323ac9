#pragma once
// The hub message: a packed 33-byte little-endian header followed by payloadLength
// payload bytes, in one heap block. The same layout crosses the hub link and the
// driver channel. Messages are handed over by pointer: whoever receives one frees
// it with HubMessage::destroy.

#include <bit>
#include <cstdint>
#include <memory>

static_assert(std::endian::native == std::endian::little, "hub messages are little-endian on the wire");

#pragma pack(push, 1)
struct HubMessage {
    uint8_t type;
    uint32_t controlTimeout;
    uint32_t requestId;
    uint8_t reserved[8];
    uint64_t requestClass;
    uint32_t address;
    uint32_t payloadLength;

    static constexpr uint32_t kHeaderSize = 33;

    uint8_t* payload() { return bytes() + kHeaderSize; }
    const uint8_t* payload() const { return bytes() + kHeaderSize; }
    uint8_t* bytes() { return reinterpret_cast<uint8_t*>(this); }
    const uint8_t* bytes() const { return reinterpret_cast<const uint8_t*>(this); }

    // 33 + payloadLength, in 64 bits so that a hostile length cannot wrap around.
    uint64_t totalSize() const { return uint64_t(payloadLength) + kHeaderSize; }

    // A zero-filled message of 33 + payloadLength bytes with type and length set;
    // the caller owns it. Null when the memory is not there.
    static HubMessage* create(uint8_t type, uint32_t payloadLength);

    // A copy of size bytes (at least kHeaderSize) that form one message; the caller owns it.
    static HubMessage* copyOf(const uint8_t* bytes, uint32_t size);

    static void destroy(HubMessage* msg);

    struct Deleter {
        void operator()(HubMessage* msg) const { destroy(msg); }
    };
};
#pragma pack(pop)

static_assert(sizeof(HubMessage) == HubMessage::kHeaderSize);

using HubMessagePtr = std::unique_ptr<HubMessage, HubMessage::Deleter>;
