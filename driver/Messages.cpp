/*
 * Reads and writes little-endian fields at byte offsets inside a buffer of known size, and builds
 * and parses the messages that pass between the driver and the manager. Each builder calls
 * AllocDriverMsg, which reserves the 33-byte header plus the payload and fills the common header
 * fields. The builder then writes its own fields from offset 33 onward; bytes it does not write
 * stay zero because the pool allocation is zeroed. Readers go through readField, so any field that
 * does not fit the given size makes the whole read answer false.
 */
#include "driver/Messages.h"

namespace {

// Tests `width <= size - offset` instead of `offset + width <= size`, so a huge offset cannot
// wrap. Example: size 37, offset 33, width 4 fits (4 <= 4); offset 34 does not (4 > 3).
bool fits(SIZE_T size, SIZE_T offset, SIZE_T width) { return offset <= size && width <= size - offset; }

// Byte i supplies bits 8i to 8i+7, so the first byte is the lowest. Example: bytes 34 12 with
// width 2 read as 0x1234.
ULONG64 readLe(const UCHAR* p, SIZE_T width) {
    ULONG64 v = 0;
    for (SIZE_T i = 0; i < width; ++i) v |= static_cast<ULONG64>(p[i]) << (8 * i);
    return v;
}

void writeLe(UCHAR* p, SIZE_T width, ULONG64 v) {
    for (SIZE_T i = 0; i < width; ++i) p[i] = static_cast<UCHAR>(v >> (8 * i));
}

// Every reader and writer below passes through here or writeField, so a null message or an
// out-of-range field is refused before any byte is touched.
bool readField(const void* msg, SIZE_T size, SIZE_T offset, SIZE_T width, ULONG64* value) {
    if (!msg || !fits(size, offset, width)) return false;
    *value = readLe(static_cast<const UCHAR*>(msg) + offset, width);
    return true;
}

bool writeField(void* msg, SIZE_T size, SIZE_T offset, SIZE_T width, ULONG64 value) {
    if (!msg || !fits(size, offset, width)) return false;
    writeLe(static_cast<UCHAR*>(msg) + offset, width, value);
    return true;
}

}  // namespace

bool MsgReadU8(const void* msg, SIZE_T size, SIZE_T offset, UCHAR* value) {
    ULONG64 v;
    if (!readField(msg, size, offset, 1, &v)) return false;
    *value = static_cast<UCHAR>(v);
    return true;
}

bool MsgReadU16(const void* msg, SIZE_T size, SIZE_T offset, USHORT* value) {
    ULONG64 v;
    if (!readField(msg, size, offset, 2, &v)) return false;
    *value = static_cast<USHORT>(v);
    return true;
}

bool MsgReadU32(const void* msg, SIZE_T size, SIZE_T offset, ULONG* value) {
    ULONG64 v;
    if (!readField(msg, size, offset, 4, &v)) return false;
    *value = static_cast<ULONG>(v);
    return true;
}

// The 32 bits are taken as they stand and reinterpreted as signed, so 0xFFFFFFFF reads as -1.
bool MsgReadS32(const void* msg, SIZE_T size, SIZE_T offset, LONG* value) {
    ULONG v;
    if (!MsgReadU32(msg, size, offset, &v)) return false;
    *value = static_cast<LONG>(v);
    return true;
}

bool MsgReadU64(const void* msg, SIZE_T size, SIZE_T offset, ULONG64* value) {
    return readField(msg, size, offset, 8, value);
}

bool MsgWriteU16(void* msg, SIZE_T size, SIZE_T offset, USHORT value) { return writeField(msg, size, offset, 2, value); }
bool MsgWriteU32(void* msg, SIZE_T size, SIZE_T offset, ULONG value) { return writeField(msg, size, offset, 4, value); }
bool MsgWriteU64(void* msg, SIZE_T size, SIZE_T offset, ULONG64 value) { return writeField(msg, size, offset, 8, value); }

// Checks the size once up front. After that the six fields, from type at 0 to payload length at
// 29..32, all fit; bytes 9..16 are not read.
bool MsgReadHeader(const void* msg, SIZE_T size, MSG_HEADER_FIELDS* h) {
    if (!msg || size < MSG_HEADER_SIZE) return false;
    return MsgReadU8(msg, size, MSG_OFFSET_TYPE, &h->type) && MsgReadU32(msg, size, MSG_OFFSET_TIMEOUT, &h->timeout) &&
           MsgReadU32(msg, size, MSG_OFFSET_REQUEST_ID, &h->requestId) &&
           MsgReadU64(msg, size, MSG_OFFSET_HANDLER_CLASS, &h->handlerClass) &&
           MsgReadU32(msg, size, MSG_OFFSET_ADDRESS, &h->address) &&
           MsgReadU32(msg, size, MSG_OFFSET_PAYLOAD_LENGTH, &h->payloadLength);
}

// On refusal or allocation failure, bytes is null and size is 0 but the tag is kept, so
// FreeDriverMsg on the result does nothing.
DRIVER_MSG AllocDriverMsg(UCHAR type, ULONG64 handlerClass, ULONG requestId, ULONG address, ULONG64 payloadLength,
                          ULONG tag) {
    DRIVER_MSG m{nullptr, 0, tag};
    // Compares the payload against the room left under the 9 MiB limit. This keeps the
    // header-plus-payload sum from overflowing and bounds the later ULONG cast of the length.
    if (payloadLength > MSG_MAX_TOTAL_SIZE - MSG_HEADER_SIZE) return m;
    SIZE_T size = MSG_HEADER_SIZE + static_cast<SIZE_T>(payloadLength);
    auto* bytes = static_cast<PUCHAR>(ExAllocatePool2(POOL_FLAG_NON_PAGED, size, tag));
    if (!bytes) return m;
    bytes[MSG_OFFSET_TYPE] = type;
    MsgWriteU32(bytes, size, MSG_OFFSET_REQUEST_ID, requestId);
    MsgWriteU64(bytes, size, MSG_OFFSET_HANDLER_CLASS, handlerClass);
    MsgWriteU32(bytes, size, MSG_OFFSET_ADDRESS, address);
    MsgWriteU32(bytes, size, MSG_OFFSET_PAYLOAD_LENGTH, static_cast<ULONG>(payloadLength));
    m.bytes = bytes;
    m.size = size;
    return m;
}

// Clears bytes and size after freeing, so freeing the same message a second time is harmless.
VOID FreeDriverMsg(DRIVER_MSG* msg) {
    if (msg && msg->bytes) {
        ExFreePoolWithTag(msg->bytes, msg->tag);
        msg->bytes = nullptr;
        msg->size = 0;
    }
}

DRIVER_MSG BuildLoginAckMsg(UCHAR result) {
    // Payload of 2 bytes: the result at 33 and the driver version at 34.
    DRIVER_MSG m = AllocDriverMsg(MSG_HUB_LOGIN_ACK, HANDLER_CHANNEL, 0, 0, 2, TAG_LOGIN_ACK);
    if (m.bytes) {
        m.bytes[33] = result;
        m.bytes[34] = DRIVER_VERSION;
    }
    return m;
}

DRIVER_MSG BuildLogoutAckMsg() { return AllocDriverMsg(MSG_HUB_LOGOUT_ACK, HANDLER_CHANNEL, 0, 0, 0, TAG_LOGOUT_ACK); }

DRIVER_MSG BuildPipeRequestMsg(UCHAR type, ULONG address, UCHAR endpointAddress) {
    DRIVER_MSG m = AllocDriverMsg(type, HANDLER_PIPE_REQUEST, 0, address, 4, TAG_PIPE_REQUEST);
    if (m.bytes) MsgWriteU32(m.bytes, m.size, 33, endpointAddress);
    return m;
}

DRIVER_MSG BuildResetPortMsg(ULONG requestId, ULONG address) {
    return AllocDriverMsg(MSG_RESET_PORT, HANDLER_RESET_PORT, requestId, address, 0, TAG_RESET_PORT);
}

DRIVER_MSG BuildPortAssignmentMsg(ULONG address, ULONG portNumber) {
    DRIVER_MSG m = AllocDriverMsg(MSG_PORT_ASSIGNMENT, HANDLER_CHANNEL, 0, address, 4, TAG_PORT_ASSIGNMENT);
    if (m.bytes) MsgWriteU32(m.bytes, m.size, 33, portNumber);
    return m;
}

// Payload of 9 bytes: the stream count at 33..36 keeping only its low byte, the constant 1 at
// 37..40, and the endpoint at 41, the last byte (33 + 9 = 42).
DRIVER_MSG BuildAllocStreamsMsg(ULONG requestId, ULONG address, ULONG numberOfStreams, UCHAR endpointAddress) {
    DRIVER_MSG m = AllocDriverMsg(MSG_ALLOC_STREAMS, HANDLER_STREAM, requestId, address, 9, TAG_STREAMS);
    if (m.bytes) {
        MsgWriteU32(m.bytes, m.size, 33, numberOfStreams & 0xFF);
        MsgWriteU32(m.bytes, m.size, 37, 1);
        m.bytes[41] = endpointAddress;
    }
    return m;
}

// Bit 7 of bmRequestType clear means host-to-device, and only then does data follow. Example: an
// IN request with wLength 18 gives payload 16 (size 49); an OUT request with wLength 8 gives
// payload 24 (size 57).
DRIVER_MSG BuildCtrlMsg(ULONG requestId, ULONG address, ULONG timeoutMs, const CTRL_SETUP& setup, const void* outData) {
    const bool toDevice = (setup.bmRequestType & 0x80) == 0;
    const ULONG64 payload = 16 + (toDevice ? setup.wLength : 0);
    if (toDevice && setup.wLength > 0 && !outData) return DRIVER_MSG{nullptr, 0, TAG_CTRL};
    DRIVER_MSG m = AllocDriverMsg(MSG_CONTROL_TRANSFER, HANDLER_CTRL, requestId, address, payload, TAG_CTRL);
    if (!m.bytes) return m;
    // The only builder that fills the header's timeout; all other messages leave it at zero.
    MsgWriteU32(m.bytes, m.size, MSG_OFFSET_TIMEOUT, timeoutMs);
    // The eight setup bytes sit at 41..48, bytes 33..40 stay zero, and OUT data starts at 49.
    m.bytes[41] = setup.bmRequestType;
    m.bytes[42] = setup.bRequest;
    MsgWriteU16(m.bytes, m.size, 43, setup.wValue);
    MsgWriteU16(m.bytes, m.size, 45, setup.wIndex);
    MsgWriteU16(m.bytes, m.size, 47, setup.wLength);
    if (toDevice && setup.wLength > 0) RtlCopyMemory(m.bytes + 49, outData, setup.wLength);
    return m;
}

// A 13-byte fixed part: endpoint at 33..36, flags at 37, pipe or stream at 38..41, and length at
// 42..45. OUT data follows at 46. For an IN transfer only the length is sent.
DRIVER_MSG BuildBulkMsg(UCHAR type, ULONG requestId, ULONG address, UCHAR endpointAddress, bool shortTransferOk,
                        ULONG pipeOrStream, ULONG transferLength, const void* outData) {
    const bool out = (endpointAddress & 0x80) == 0;
    if (out && transferLength > 0 && !outData) return DRIVER_MSG{nullptr, 0, TAG_BULK};
    const ULONG64 payload = 13 + (out ? static_cast<ULONG64>(transferLength) : 0);
    DRIVER_MSG m = AllocDriverMsg(type, HANDLER_BULK_INTERRUPT, requestId, address, payload, TAG_BULK);
    if (!m.bytes) return m;
    MsgWriteU32(m.bytes, m.size, 33, endpointAddress);
    // The flag value 2 is set when a short transfer is not acceptable.
    m.bytes[37] = shortTransferOk ? 0 : 2;
    MsgWriteU32(m.bytes, m.size, 38, pipeOrStream);
    MsgWriteU32(m.bytes, m.size, 42, transferLength);
    if (out && transferLength > 0) RtlCopyMemory(m.bytes + 46, outData, transferLength);
    return m;
}

// A 17-byte fixed part (endpoint, flags, length, start frame, packet count at 33..49), then 12
// bytes per packet from 50, then any OUT data.
DRIVER_MSG BuildIsoMsg(const ISO_MSG_PARAMS& p) {
    const bool out = (p.endpointAddress & 0x80) == 0;
    if ((p.numberOfPackets > 0 && !p.packetOffsets) || (out && p.transferLength > 0 && !p.outData))
        return DRIVER_MSG{nullptr, 0, TAG_ISO};
    const ULONG64 payload =
        17 + 12ull * p.numberOfPackets + (out ? static_cast<ULONG64>(p.transferLength) : 0);
    DRIVER_MSG m = AllocDriverMsg(MSG_ISO_TRANSFER, HANDLER_ISO, p.requestId, p.address, payload, TAG_ISO);
    if (!m.bytes) return m;
    MsgWriteU32(m.bytes, m.size, 33, p.endpointAddress);
    // Flags combine 2 for short transfer not OK with 4 for start as soon as possible.
    m.bytes[37] = static_cast<UCHAR>((p.shortTransferOk ? 0 : 2) | (p.startAsap ? 4 : 0));
    MsgWriteU32(m.bytes, m.size, 38, p.transferLength);
    MsgWriteU32(m.bytes, m.size, 42, p.startFrame);
    MsgWriteU32(m.bytes, m.size, 46, p.numberOfPackets);
    const SIZE_T stride = p.packetStride ? p.packetStride : sizeof(ULONG);
    auto offset = [&](ULONG i) {
        ULONG v;
        // Copied with RtlCopyMemory instead of dereferenced, so an offset read in place from a
        // descriptor at any stride needs no alignment.
        RtlCopyMemory(&v, reinterpret_cast<const UCHAR*>(p.packetOffsets) + stride * i, sizeof(v));
        return v;
    };
    for (ULONG i = 0; i < p.numberOfPackets; ++i) {
        // Packet lengths are 16-bit quantities on the wire's side of the hub.
        const ULONG end = i + 1 < p.numberOfPackets ? offset(i + 1) : p.transferLength;
        const USHORT length = static_cast<USHORT>(end - offset(i));
        // Only the first 4 bytes of each 12-byte packet record are written; the other 8 stay zero.
        MsgWriteU32(m.bytes, m.size, 50 + 12ull * i, length);
    }
    if (out && p.transferLength > 0) RtlCopyMemory(m.bytes + 50 + 12ull * p.numberOfPackets, p.outData, p.transferLength);
    return m;
}

// HANDLER_CHANNEL and any unlisted class answer 0.
ULONG AckMinimumPayload(ULONG64 handlerClass) {
    switch (handlerClass) {
    case HANDLER_STREAM:
    case HANDLER_BULK_INTERRUPT:
    case HANDLER_PIPE_REQUEST:
    case HANDLER_RESET_PORT: return 4;
    case HANDLER_ISO: return 12;
    case HANDLER_CTRL: return 16;
    default: return 0;
    }
}

bool AckReadResult(const void* msg, SIZE_T size, LONG* result) { return MsgReadS32(msg, size, 33, result); }

bool CtrlAckRead(const void* msg, SIZE_T size, LONG* status, LONG* actualLength) {
    return MsgReadS32(msg, size, 41, status) && MsgReadS32(msg, size, 45, actualLength);
}

bool IsoAckReadPacket(const void* msg, SIZE_T size, ULONG index, ULONG* length, ULONG* status) {
    const SIZE_T base = 12ull * index;
    // Packet records in the acknowledgement are 12 bytes apart from 49: length at 49 + 12i, status
    // at 53 + 12i.
    return MsgReadU32(msg, size, 49 + base, length) && MsgReadU32(msg, size, 53 + base, status);
}

bool DeviceBindRead(const void* msg, SIZE_T size, DEVICE_BIND_FIELDS* f) {
    MSG_HEADER_FIELDS h;
    // The size check makes at least 33 + 65878 = 65911 bytes readable. That covers the speed, the
    // hub address and every name byte up to 65909, so the two reads below cannot fail and their
    // results go unchecked.
    if (!MsgReadHeader(msg, size, &h) || h.payloadLength < DEVICE_BIND_MIN_PAYLOAD ||
        size < MSG_HEADER_SIZE + static_cast<SIZE_T>(DEVICE_BIND_MIN_PAYLOAD))
        return false;
    f->localAddress = h.address;
    MsgReadU8(msg, size, DEVICE_BIND_OFFSET_SPEED, &f->speed);
    MsgReadU32(msg, size, DEVICE_BIND_OFFSET_HUB_ADDRESS, &f->hubAddress);
    // The name ends at its NUL, and at the latest where the message's own field
    // ends: the copy stops at 63 characters without writing into the message.
    const auto* p = static_cast<const UCHAR*>(msg);
    SIZE_T n = 0;
    // The name field spans 65910 - 65847 = 63 bytes, so n stops at 63 at most and the NUL lands in
    // hubName[63], the array's last slot.
    while (DEVICE_BIND_OFFSET_HUB_NAME + n < DEVICE_BIND_HUB_NAME_END && p[DEVICE_BIND_OFFSET_HUB_NAME + n] != 0) {
        f->hubName[n] = static_cast<CHAR>(p[DEVICE_BIND_OFFSET_HUB_NAME + n]);
        ++n;
    }
    f->hubName[n] = 0;
    return true;
}

// The returned text points into msg itself without a copy, so it stays usable only while the
// message buffer lives. Checking size against 33 + L keeps all L bytes inside the buffer.
bool AssignedPortMappingRead(const void* msg, SIZE_T size, const UCHAR** text, ULONG* bytes) {
    MSG_HEADER_FIELDS h;
    if (!MsgReadHeader(msg, size, &h) || h.payloadLength > ASSIGNED_PORT_MAPPING_MAX_PAYLOAD ||
        size < MsgTotalSize(h))
        return false;
    *text = static_cast<const UCHAR*>(msg) + MSG_HEADER_SIZE;
    *bytes = h.payloadLength;
    return true;
}
