#pragma once
// The messages the driver exchanges with the manager: the 33-byte header, the
// messages the driver writes (each one heap block of its exact size, zero-filled,
// tagged per kind) and the fields it reads from the manager's messages and the
// hub's acknowledgements. All little-endian and packed.
//
// Readers are pure functions of a byte range: they never read past the size they
// are given, and a layout that does not fit answers false.

#include "driver/kernel/Wdf.h"

// ---- header
constexpr ULONG MSG_HEADER_SIZE = 33;
constexpr ULONG MSG_OFFSET_TYPE = 0;
constexpr ULONG MSG_OFFSET_TIMEOUT = 1;
constexpr ULONG MSG_OFFSET_REQUEST_ID = 5;
constexpr ULONG MSG_OFFSET_RESERVED = 9;
constexpr ULONG MSG_OFFSET_HANDLER_CLASS = 17;
constexpr ULONG MSG_OFFSET_ADDRESS = 25;
constexpr ULONG MSG_OFFSET_PAYLOAD_LENGTH = 29;

// A driver message that would be larger than this is never built: the request
// that asks for it fails at once.
constexpr SIZE_T MSG_MAX_TOTAL_SIZE = 9u * 1024u * 1024u;

// Message types.
constexpr UCHAR MSG_HUB_LOGIN = 4;
constexpr UCHAR MSG_HUB_LOGIN_ACK = 5;
constexpr UCHAR MSG_HUB_LOGOUT = 6;
constexpr UCHAR MSG_HUB_LOGOUT_ACK = 7;
constexpr UCHAR MSG_DEVICE_UNBIND = 8;
constexpr UCHAR MSG_CONTROL_TRANSFER = 16;
constexpr UCHAR MSG_BULK_INTERRUPT_TRANSFER = 21;
constexpr UCHAR MSG_RESET_PORT = 25;
constexpr UCHAR MSG_RESET_PIPE = 31;
constexpr UCHAR MSG_ABORT_PIPE = 33;
constexpr UCHAR MSG_ISO_TRANSFER = 39;
constexpr UCHAR MSG_DEVICE_BIND = 42;
constexpr UCHAR MSG_SET_DEBUG_LEVEL = 49;
constexpr UCHAR MSG_TEXT_COMMAND = 55;
constexpr UCHAR MSG_PORT_ASSIGNMENT = 56;
constexpr UCHAR MSG_ALLOC_STREAMS = 72;
constexpr UCHAR MSG_BULK_STREAM_TRANSFER = 76;
constexpr UCHAR MSG_ASSIGNED_PORT_MAPPING = 85;

// Handler classes: 0 for the channel's own messages, 1 to 6 for the hub's
// acknowledgements of the driver's transfer requests.
constexpr ULONG64 HANDLER_CHANNEL = 0;
constexpr ULONG64 HANDLER_STREAM = 1;
constexpr ULONG64 HANDLER_BULK_INTERRUPT = 2;
constexpr ULONG64 HANDLER_PIPE_REQUEST = 3;
constexpr ULONG64 HANDLER_ISO = 4;
constexpr ULONG64 HANDLER_CTRL = 5;
constexpr ULONG64 HANDLER_RESET_PORT = 6;

// Pool tags, one per kind of message.
constexpr ULONG TAG_LOGIN_ACK = POOL_TAG("kq02");
constexpr ULONG TAG_LOGOUT_ACK = POOL_TAG("kq03");
constexpr ULONG TAG_PIPE_REQUEST = POOL_TAG("kq04");
constexpr ULONG TAG_ISO = POOL_TAG("kq05");
constexpr ULONG TAG_CTRL = POOL_TAG("kq06");
constexpr ULONG TAG_BULK = POOL_TAG("kq07");
constexpr ULONG TAG_PORT_ASSIGNMENT = POOL_TAG("kq11");
constexpr ULONG TAG_STREAMS = POOL_TAG("kq37");
constexpr ULONG TAG_RESET_PORT = POOL_TAG("37kq");

constexpr UCHAR DRIVER_VERSION = 3;

// The header fields the driver reads.
struct MSG_HEADER_FIELDS {
    UCHAR type;
    ULONG timeout;
    ULONG requestId;
    ULONG64 handlerClass;
    ULONG address;
    ULONG payloadLength;
};

// A driver message: the block and its size (33 + L), as handed to PostMsg.
struct DRIVER_MSG {
    PUCHAR bytes;
    SIZE_T size;
    ULONG tag;
};

// ---- little-endian field access on a bounded range
bool MsgReadU8(const void* msg, SIZE_T size, SIZE_T offset, UCHAR* value);
bool MsgReadU16(const void* msg, SIZE_T size, SIZE_T offset, USHORT* value);
bool MsgReadU32(const void* msg, SIZE_T size, SIZE_T offset, ULONG* value);
bool MsgReadS32(const void* msg, SIZE_T size, SIZE_T offset, LONG* value);
bool MsgReadU64(const void* msg, SIZE_T size, SIZE_T offset, ULONG64* value);
bool MsgWriteU16(void* msg, SIZE_T size, SIZE_T offset, USHORT value);
bool MsgWriteU32(void* msg, SIZE_T size, SIZE_T offset, ULONG value);
bool MsgWriteU64(void* msg, SIZE_T size, SIZE_T offset, ULONG64 value);

// False when fewer than 33 bytes are given.
bool MsgReadHeader(const void* msg, SIZE_T size, MSG_HEADER_FIELDS* header);
// 33 + L without wrap-around.
inline ULONG64 MsgTotalSize(const MSG_HEADER_FIELDS& header) {
    return static_cast<ULONG64>(MSG_HEADER_SIZE) + header.payloadLength;
}

// ---- building: each returns a zero-filled block with the header filled, or
// bytes = null when it would pass MSG_MAX_TOTAL_SIZE or cannot be allocated.
DRIVER_MSG AllocDriverMsg(UCHAR type, ULONG64 handlerClass, ULONG requestId, ULONG address, ULONG64 payloadLength,
                          ULONG tag);
VOID FreeDriverMsg(DRIVER_MSG* msg);

DRIVER_MSG BuildLoginAckMsg(UCHAR result);
DRIVER_MSG BuildLogoutAckMsg();
// type MSG_ABORT_PIPE or MSG_RESET_PIPE
DRIVER_MSG BuildPipeRequestMsg(UCHAR type, ULONG address, UCHAR endpointAddress);
DRIVER_MSG BuildResetPortMsg(ULONG requestId, ULONG address);
DRIVER_MSG BuildPortAssignmentMsg(ULONG address, ULONG portNumber);
DRIVER_MSG BuildAllocStreamsMsg(ULONG requestId, ULONG address, ULONG numberOfStreams, UCHAR endpointAddress);

// The eight setup bytes of a control transfer.
struct CTRL_SETUP {
    UCHAR bmRequestType;
    UCHAR bRequest;
    USHORT wValue;
    USHORT wIndex;
    USHORT wLength;
};
// OUT data (wLength bytes) is copied for host-to-device requests; outData may
// be null only when wLength is 0 or the request is device-to-host.
DRIVER_MSG BuildCtrlMsg(ULONG requestId, ULONG address, ULONG timeoutMs, const CTRL_SETUP& setup, const void* outData);

// type MSG_BULK_INTERRUPT_TRANSFER (pipeOrStream: 3 bulk, 1 interrupt) or
// MSG_BULK_STREAM_TRANSFER (pipeOrStream: the stream id). OUT data is copied when
// bit 7 of the endpoint address is clear.
DRIVER_MSG BuildBulkMsg(UCHAR type, ULONG requestId, ULONG address, UCHAR endpointAddress, bool shortTransferOk,
                        ULONG pipeOrStream, ULONG transferLength, const void* outData);

struct ISO_MSG_PARAMS {
    ULONG requestId;
    ULONG address;
    UCHAR endpointAddress;
    bool shortTransferOk;
    bool startAsap;
    ULONG transferLength;
    ULONG startFrame;
    ULONG numberOfPackets;
    const ULONG* packetOffsets;  // numberOfPackets entries
    const void* outData;         // transferLength bytes, OUT endpoints
    // Bytes from one packet offset to the next: 0 for an array of ULONGs, the
    // packet descriptor's size when the offsets are read in place from a URB.
    SIZE_T packetStride = 0;
};
DRIVER_MSG BuildIsoMsg(const ISO_MSG_PARAMS& params);

// ---- reading acknowledgements (checked against their minimum payload first)
// The minimum payload of the acknowledgement class, 0 for an unknown class.
ULONG AckMinimumPayload(ULONG64 handlerClass);
// The signed result at 33 (stream, bulk/interrupt, pipe, iso, reset-port).
bool AckReadResult(const void* msg, SIZE_T size, LONG* result);
// CtrlAck: status at 41, actual length at 45, data from 49.
bool CtrlAckRead(const void* msg, SIZE_T size, LONG* status, LONG* actualLength);
constexpr ULONG CTRL_ACK_DATA_OFFSET = 49;
constexpr ULONG BULK_ACK_DATA_OFFSET = 37;
// IsoAck: packet i's actual length and USBD status.
bool IsoAckReadPacket(const void* msg, SIZE_T size, ULONG index, ULONG* length, ULONG* status);
inline ULONG64 IsoAckDataOffset(ULONG numberOfPackets) { return 45 + 12ull * numberOfPackets; }

// ---- reading the manager's messages
constexpr ULONG DEVICE_BIND_MIN_PAYLOAD = 65878;
constexpr SIZE_T DEVICE_BIND_OFFSET_SPEED = 37;
constexpr SIZE_T DEVICE_BIND_OFFSET_HUB_ADDRESS = 65715;
constexpr SIZE_T DEVICE_BIND_OFFSET_HUB_NAME = 65847;
constexpr SIZE_T DEVICE_BIND_HUB_NAME_END = 65910;  // written NUL: at most 63 characters count
struct DEVICE_BIND_FIELDS {
    ULONG localAddress;
    UCHAR speed;  // 0 low, 1 full, 2 high, 3 super
    ULONG hubAddress;
    CHAR hubName[64];  // NUL-terminated
};
bool DeviceBindRead(const void* msg, SIZE_T size, DEVICE_BIND_FIELDS* fields);

constexpr ULONG ASSIGNED_PORT_MAPPING_MAX_PAYLOAD = 8192;
// The UTF-16LE text of an AssignedPortMapping: L bytes at 33, L below 8193.
bool AssignedPortMappingRead(const void* msg, SIZE_T size, const UCHAR** text, ULONG* bytes);
