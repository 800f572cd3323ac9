#pragma once
// The frames of the driver's device interface, a Unix stream socket served by the
// driver host. Shared by the manager's side (DeviceInterface) and the test driver
// (driversim), so both read and write the same bytes. Pure functions of bytes: no
// sockets here.
//
// Client to host (little-endian): "VDIC", operation (u32: 1 device control,
// 2 cancel), tag (u64), control code (u32), input length (u32), output capacity
// (u32), then the input bytes.
// Host to client: "VDIR", tag (u64), status (u32, an NTSTATUS value), information
// (u64), data length (u32), then the data (only on success; on
// STATUS_BUFFER_TOO_SMALL the information holds the size needed).

#include <cstddef>
#include <cstdint>
#include <string>

namespace devframes {

constexpr char kRequestMagic[4] = {'V', 'D', 'I', 'C'};
constexpr char kReplyMagic[4] = {'V', 'D', 'I', 'R'};
constexpr size_t kRequestHeaderSize = 28;
constexpr size_t kReplyHeaderSize = 28;

// Nothing on this channel comes near this: the largest message either side moves
// is one driver message of at most 9 MiB. A larger length means the stream is out
// of step, not a big message.
constexpr uint32_t kMaxFrameData = 16u * 1024 * 1024;

enum Operation : uint32_t { kDeviceControl = 1, kCancel = 2 };

// The driver's two controls.
constexpr uint32_t kIoctlUserspaceTx = 0x2A0002;  // a message to the driver
constexpr uint32_t kIoctlUserspaceRx = 0x2A0006;  // completes with a message from the driver
constexpr uint32_t kRxBufferSize = 0x900000;      // 9 MiB

// NTSTATUS values the two sides exchange.
constexpr uint32_t kStatusSuccess = 0x00000000;
constexpr uint32_t kStatusPending = 0x00000103;
constexpr uint32_t kStatusUnsuccessful = 0xC0000001;
constexpr uint32_t kStatusAccessDenied = 0xC0000022;
constexpr uint32_t kStatusBufferTooSmall = 0xC0000023;
constexpr uint32_t kStatusCancelled = 0xC0000120;

struct RequestHeader {
    uint32_t operation = 0;
    uint64_t tag = 0;
    uint32_t controlCode = 0;
    uint32_t inputLength = 0;
    uint32_t outputCapacity = 0;
};

struct ReplyHeader {
    uint64_t tag = 0;
    uint32_t status = 0;
    uint64_t information = 0;
    uint32_t dataLength = 0;
};

// Writes the 28 header bytes into out.
void encodeRequest(const RequestHeader& h, uint8_t* out);
void encodeReply(const ReplyHeader& h, uint8_t* out);

// Reads 28 header bytes. False (with why set) when the magic is wrong or a length
// passes kMaxFrameData; the stream cannot be trusted after that.
bool decodeRequest(const uint8_t* in, RequestHeader& h, std::string* why);
bool decodeReply(const uint8_t* in, ReplyHeader& h, std::string* why);

}  // namespace devframes
