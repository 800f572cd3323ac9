/*
 * Turns messages into frames and back. Each frame is an 8-byte header holding the compressed and
 * uncompressed sizes, copied in host byte order, followed by the body. A compressed size of 0
 * marks a body sent as is. encode compresses with LZ4 only above a caller's limit. decodeBody
 * decompresses when needed and checks the result against the message's own payload length field.
 */
#include "manager/hublink/transport/FrameCodec.h"

#include <lz4.h>

#include <cstddef>
#include <cstring>

#include "manager/hublink/transport/HubMessage.h"

FrameCodec::Header FrameCodec::readHeader(const uint8_t* bytes) {
    Header h;
    // memcpy reads the sizes whatever the alignment of `bytes`.
    std::memcpy(&h.compressedSize, bytes, 4);
    std::memcpy(&h.uncompressedSize, bytes + 4, 4);
    return h;
}

void FrameCodec::writeHeader(uint8_t* bytes, Header header) {
    std::memcpy(bytes, &header.compressedSize, 4);
    std::memcpy(bytes + 4, &header.uncompressedSize, 4);
}

bool FrameCodec::withinLimits(Header header) {
    return header.compressedSize <= kMaxSize && header.uncompressedSize <= kMaxSize;
}

FrameCodec::Decoded FrameCodec::decodeBody(Header header, const uint8_t* body, GrowableBuffer& decompressBuffer) {
    Decoded d;
    d.message = body;
    if (header.compressedSize) {
        // The buffer is reused between frames, so it only grows to the declared uncompressed size.
        decompressBuffer.grow(header.uncompressedSize);
        d.lz4Result = LZ4_decompress_safe(reinterpret_cast<const char*>(body),
                                          reinterpret_cast<char*>(decompressBuffer.data()),
                                          static_cast<int>(header.compressedSize),
                                          static_cast<int>(header.uncompressedSize));
        // A short result leaves the tail of the buffer from an earlier message: only
        // a block that fills the whole message is one.
        if (d.lz4Result < 0 || static_cast<uint32_t>(d.lz4Result) != header.uncompressedSize) {
            d.status = Status::DecompressFailed;
            return d;
        }
        d.message = decompressBuffer.data();
    }
    // Example: a payloadLength of 20 expects 20 plus the header size; any other uncompressed size
    // is BadLength.
    if (header.uncompressedSize >= HubMessage::kHeaderSize) {
        uint32_t payloadLength;
        // For an uncompressed frame this reads the body itself, which is why a body shorter than a
        // header never gets here.
        std::memcpy(&payloadLength, d.message + offsetof(HubMessage, payloadLength), 4);
        d.expectedSize = uint64_t(payloadLength) + HubMessage::kHeaderSize;
        if (d.expectedSize == header.uncompressedSize) return d;
    } else {
        // Shorter than a header: its length field is not all there, so no byte
        // past the body is read; the least a message can be is what was expected.
        d.expectedSize = HubMessage::kHeaderSize;
    }
    d.status = Status::BadLength;
    return d;
}

uint32_t FrameCodec::encode(const uint8_t* message, uint32_t size, uint32_t compressionLimit,
                            GrowableBuffer& compressBuffer, GrowableBuffer& frame) {
    Header h{0, size};
    const uint8_t* body = message;
    if (size > compressionLimit) {
        compressBuffer.grow(size);
        int n = LZ4_compress_default(reinterpret_cast<const char*>(message),
                                     reinterpret_cast<char*>(compressBuffer.data()), static_cast<int>(size),
                                     static_cast<int>(size));
        // A failed compression is not an error: the frame still carries the message uncompressed.
        if (n > 0) {
            h.compressedSize = static_cast<uint32_t>(n);
            body = compressBuffer.data();
        }
    }
    // bodySize picks the compressed or raw length from the header, so the copy matches what the
    // header declares.
    const uint32_t bodyLen = bodySize(h);
    frame.grow(kHeaderSize + bodyLen);
    writeHeader(frame.data(), h);
    std::memcpy(frame.data() + kHeaderSize, body, bodyLen);
    return kHeaderSize + bodyLen;
}
