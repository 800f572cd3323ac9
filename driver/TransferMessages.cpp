// Transfer requests turned into the messages the hub answers. OUT data is
// copied once, from the URB's buffer into the message; an MDL is mapped only
// when the URB has no virtual buffer.

#include "driver/TransferMessages.h"

namespace {

// The whole message, header included, would pass the size a message may have.
bool tooLarge(ULONG64 payload) { return payload > MSG_MAX_TOTAL_SIZE - MSG_HEADER_SIZE; }

}  // namespace

bool TransferBufferAddress(PVOID TransferBuffer, PMDL TransferBufferMDL, ULONG Length, PUCHAR* Data) {
    *Data = nullptr;
    // A virtual buffer is returned as it is, without being measured against Length; only the MDL
    // path checks how many bytes it can reach.
    if (TransferBuffer) {
        *Data = static_cast<PUCHAR>(TransferBuffer);
        return true;
    }
    // With no virtual buffer, a zero-length transfer needs no MDL at all and succeeds with *Data
    // left null.
    if (Length == 0) return true;
    // The MDL must describe at least Length bytes: an MDL of 64 bytes asked for 100 fails here,
    // before anything is mapped.
    if (!TransferBufferMDL || MmGetMdlByteCount(TransferBufferMDL) < Length) return false;
    *Data =
        static_cast<PUCHAR>(MmGetSystemAddressForMdlSafe(TransferBufferMDL, NormalPagePriority | MdlMappingNoExecute));
    return *Data != nullptr;
}

NTSTATUS CreateCtrlMsg(const URB* Urb, ULONG RequestId, ULONG Address, ULONG TimeoutMs, DRIVER_MSG* Message) {
    *Message = DRIVER_MSG{nullptr, 0, TAG_CTRL};
    const USB_DEFAULT_PIPE_SETUP_PACKET setup = UrbSetupPacket(Urb);
    const URB_CONTROL_TRANSFER& t = Urb->UrbControlTransfer;
    const URB_CONTROL_TRANSFER_EX& tx = Urb->UrbControlTransferEx;
    // Function 50 keeps its buffer fields in the EX layout, so every buffer field below is read
    // from the view that matches the URB's function.
    const bool ex = Urb->UrbHeader.Function == URB_FUNCTION_CONTROL_TRANSFER_EX;
    const ULONG bufferLength = ex ? tx.TransferBufferLength : t.TransferBufferLength;
    PUCHAR out = nullptr;
    // Bit 7 set means device-to-host. Only host-to-device requests with a nonzero wLength carry
    // data: 0x21 with wLength 8 needs 8 reachable bytes, while 0x80 leaves out null.
    if ((setup.bmRequestType & 0x80) == 0 && setup.wLength > 0) {
        // The setup packet names the length; the buffer must hold all of it.
        if (setup.wLength > bufferLength ||
            !TransferBufferAddress(ex ? tx.TransferBuffer : t.TransferBuffer,
                                   ex ? tx.TransferBufferMDL : t.TransferBufferMDL, setup.wLength, &out)) {
            VELM_LOG_ERROR("Invalid ctrl buffer");
            return STATUS_INVALID_PARAMETER;
        }
    }
    *Message = BuildCtrlMsg(RequestId, Address, TimeoutMs,
                            CTRL_SETUP{setup.bmRequestType, setup.bRequest, setup.wValue, setup.wIndex, setup.wLength},
                            out);
    // BuildCtrlMsg reports an allocation failure only through null bytes.
    if (!Message->bytes) {
        VELM_LOG_ERROR("Allocation failure");
        return STATUS_NO_MEMORY;
    }
    return STATUS_SUCCESS;
}

NTSTATUS CreateBulkInterruptMsg(UCHAR Type, const URB* Urb, ULONG RequestId, ULONG Address, UCHAR EndpointAddress,
                                UCHAR bmAttributes, ULONG StreamId, DRIVER_MSG* Message) {
    *Message = DRIVER_MSG{nullptr, 0, TAG_BULK};
    const URB_BULK_OR_INTERRUPT_TRANSFER& t = Urb->UrbBulkOrInterruptTransfer;
    const bool out = !USB_ENDPOINT_DIRECTION_IN(EndpointAddress);
    // A bulk payload holds 13 fixed bytes before the data, and only OUT data travels in the
    // message. The sum is taken in 64 bits, so a length near 4 GiB cannot wrap past the limit.
    if (out && tooLarge(13ull + t.TransferBufferLength)) {
        VELM_LOG_ERROR("Transfer of %u bytes does not fit in one message", t.TransferBufferLength);
        return STATUS_INVALID_PARAMETER;
    }
    PUCHAR data = nullptr;
    if (out && !TransferBufferAddress(t.TransferBuffer, t.TransferBufferMDL, t.TransferBufferLength, &data)) {
        VELM_LOG_ERROR("Invalid bulk/int buffer %p,%p", t.TransferBuffer, static_cast<void*>(t.TransferBufferMDL));
        return STATUS_INVALID_PARAMETER;
    }
    // A stream transfer carries its stream id; otherwise a bulk endpoint (bmAttributes 0x02) gives
    // 3 and any other type, such as interrupt 0x03, gives 1.
    const ULONG pipeOrStream = Type == MSG_BULK_STREAM_TRANSFER                               ? StreamId
                               : (bmAttributes & USB_ENDPOINT_TYPE_MASK) == USB_ENDPOINT_TYPE_BULK ? 3
                                                                                                   : 1;
    *Message = BuildBulkMsg(Type, RequestId, Address, EndpointAddress, (t.TransferFlags & USBD_SHORT_TRANSFER_OK) != 0,
                            pipeOrStream, t.TransferBufferLength, data);
    if (!Message->bytes) {
        VELM_LOG_ERROR("Allocation failure");
        return STATUS_NO_MEMORY;
    }
    return STATUS_SUCCESS;
}

NTSTATUS CreateIsoMsg(const URB* Urb, ULONG RequestId, ULONG Address, UCHAR EndpointAddress, DRIVER_MSG* Message) {
    *Message = DRIVER_MSG{nullptr, 0, TAG_ISO};
    const URB_ISOCH_TRANSFER& t = Urb->UrbIsochronousTransfer;
    const bool out = !USB_ENDPOINT_DIRECTION_IN(EndpointAddress);
    // The payload holds 17 fixed bytes, 12 per packet, and the OUT data: 8 packets with 1024 OUT
    // bytes need 17 + 96 + 1024 = 1137 bytes.
    const ULONG64 payload = 17 + 12ull * t.NumberOfPackets + (out ? static_cast<ULONG64>(t.TransferBufferLength) : 0);
    if (tooLarge(payload)) {
        VELM_LOG_ERROR("Transfer of %u bytes in %u packets does not fit in one message", t.TransferBufferLength,
                       t.NumberOfPackets);
        return STATUS_INVALID_PARAMETER;
    }
    PUCHAR data = nullptr;
    if (out && !TransferBufferAddress(t.TransferBuffer, t.TransferBufferMDL, t.TransferBufferLength, &data)) {
        VELM_LOG_ERROR("Invalid iso buffer");
        return STATUS_INVALID_PARAMETER;
    }
    ISO_MSG_PARAMS p{};
    p.requestId = RequestId;
    p.address = Address;
    p.endpointAddress = EndpointAddress;
    p.shortTransferOk = (t.TransferFlags & USBD_SHORT_TRANSFER_OK) != 0;
    p.startAsap = (t.TransferFlags & USBD_START_ISO_TRANSFER_ASAP) != 0;
    p.transferLength = t.TransferBufferLength;
    p.startFrame = t.StartFrame;
    p.numberOfPackets = t.NumberOfPackets;
    // The builder reads each packet's offset in place inside the URB's descriptor array, stepping
    // one descriptor at a time.
    p.packetOffsets = &t.IsoPacket[0].Offset;
    p.packetStride = sizeof(USBD_ISO_PACKET_DESCRIPTOR);
    p.outData = data;
    *Message = BuildIsoMsg(p);
    if (!Message->bytes) {
        VELM_LOG_ERROR("Allocation failure");
        return STATUS_NO_MEMORY;
    }
    return STATUS_SUCCESS;
}

// Unlike the other builders this returns no status; the caller must test m.bytes to find an
// allocation failure.
DRIVER_MSG CreatePipeRequestMsg(UCHAR Type, ULONG Address, UCHAR EndpointAddress) {
    DRIVER_MSG m = BuildPipeRequestMsg(Type, Address, EndpointAddress);
    if (!m.bytes) VELM_LOG_ERROR("Allocation failure");
    return m;
}
