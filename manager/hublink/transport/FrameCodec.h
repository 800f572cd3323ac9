#pragma once
// The frame of the hub link: an 8-byte header (compressedSize, or 0 when the body
// is the plain message; uncompressedSize, the message's size) and the body, an LZ4
// block or the message itself. The manager's transport and the stand-in hub both
// frame through this class, so both speak the same bytes.

#include <cstdint>

#include "manager/hublink/transport/GrowableBuffer.h"

class FrameCodec {
public:
    static constexpr uint32_t kHeaderSize = 8;
    static constexpr uint32_t kMaxSize = 0x900000;  // 9 MiB, for either size field

    struct Header {
        uint32_t compressedSize = 0;
        uint32_t uncompressedSize = 0;
    };

    static Header readHeader(const uint8_t* bytes);
    static void writeHeader(uint8_t* bytes, Header header);

    // Both sizes within kMaxSize.
    static bool withinLimits(Header header);

    // Bytes that follow the header.
    static uint32_t bodySize(Header header) {
        return header.compressedSize ? header.compressedSize : header.uncompressedSize;
    }

    enum class Status { Ok, DecompressFailed, BadLength };

    struct Decoded {
        Status status = Status::Ok;
        const uint8_t* message = nullptr;  // uncompressedSize bytes, valid while the buffers are
        int lz4Result = 0;                 // decompressor's result for a compressed body
        uint64_t expectedSize = 0;         // payloadLength + 33 of the message carried
    };

    // Checks a body of bodySize(header) bytes and decompresses it into
    // decompressBuffer when it is compressed. A message is accepted only when the
    // decompressor produced exactly uncompressedSize bytes and that size is at least
    // a header and equals the header's payloadLength + 33.
    static Decoded decodeBody(Header header, const uint8_t* body, GrowableBuffer& decompressBuffer);

    // Frames a message of size bytes (at most kMaxSize) into frame and returns the
    // frame's length. A message longer than compressionLimit is compressed when the
    // LZ4 block is no longer than the message; otherwise it goes as it is.
    static uint32_t encode(const uint8_t* message, uint32_t size, uint32_t compressionLimit,
                           GrowableBuffer& compressBuffer, GrowableBuffer& frame);
};
