// The transfer path: requests of the endpoint and stream queues become messages
// for the hub and wait in the pending queue under their request id; the hub's
// acknowledgements turn back into the URB's results and a completion status.
//
// Threads: the ready notifications of different queues run concurrently on
// the framework's workers; acknowledgements run on the manager's write
// requests (the parallel default queue), concurrently with new transfers. A
// request is taken out of the pending queue by exactly one party (the
// acknowledgement, the cancel callback, or an unbind), and from then on only
// that party touches its URB. Every transfer's message goes through the post
// gate (the rule at the top of Driver.h): sendAndPark, with the reading of its
// port that PortDeviceForPost made.

#include <algorithm>

#include "driver/TransferMessages.h"

namespace {

constexpr ULONG DEFAULT_CONTROL_TIMEOUT_MS = 3000;

// True when the request submits a URB (the stack above's transfers and stream
// openings; device resets and the manager's requests do not); *urb is its URB,
// null when a submission came without one.
bool submitsUrb(WDFREQUEST request, PURB* urb) {
    WDF_REQUEST_PARAMETERS p;
    WDF_REQUEST_PARAMETERS_INIT(&p);
    WdfRequestGetParameters(request, &p);
    *urb = nullptr;
    if (p.Type != WdfRequestTypeDeviceControlInternal ||
        p.Parameters.Others.IoControlCode != IOCTL_INTERNAL_USB_SUBMIT_URB)
        return false;
    *urb = static_cast<PURB>(p.Parameters.Others.Arg1);
    return true;
}

PURB requestUrb(WDFREQUEST request) {
    PURB urb = nullptr;
    submitsUrb(request, &urb);
    return urb;
}

// An acknowledgement takes only a request of the kind it answers: the hub's
// request id alone must never make the driver read a URB where there is none,
// or one of another layout. The kind is the one its sender noted
// (REQUEST_CONTEXT::AnsweredBy), never read from the caller's URB: the request
// is not the acknowledgement's until it is taken, and that URB may be gone.
WDFREQUEST takeAcknowledged(WDFDEVICE device, const MSG_HEADER_FIELDS& h) {
    return GetRequestInQueueOfKind(ControllerGetContext(device)->PendingQueue, h.requestId, h.handlerClass);
}

bool endpointIn(WDFREQUEST request) {
    const REQUEST_CONTEXT* rc = WdfObjectGet_REQUEST_CONTEXT(request);
    return rc && USB_ENDPOINT_DIRECTION_IN(rc->bEndpointAddress);
}

// An acknowledgement too short, or with lengths that do not fit the URB: the
// transfer fails, and the manager learns that its message was refused.
void refuseAck(WDFDEVICE device, WDFREQUEST write, WDFREQUEST found, PURB urb) {
    if (urb) urb->UrbHeader.Status = USBD_STATUS_INTERNAL_HC_ERROR;
    DispatchRequestCompletion(device, found, STATUS_INTERNAL_ERROR);
    WdfRequestComplete(write, STATUS_BUFFER_TOO_SMALL);
}

// The end of a transfer the hub carried out: a URB already marked cancelled
// keeps that and completes as cancelled; otherwise the URB reads success and
// the request completes with status.
NTSTATUS finishedStatus(PURB urb, NTSTATUS status) {
    if (urb->UrbHeader.Status == USBD_STATUS_CANCELED) return STATUS_CANCELLED;
    urb->UrbHeader.Status = USBD_STATUS_SUCCESS;
    return status;
}

// Attaches a REQUEST_CONTEXT, or finds the one the request has.
NTSTATUS requestContext(WDFREQUEST request, REQUEST_CONTEXT** rc) {
    *rc = WdfObjectGet_REQUEST_CONTEXT(request);
    if (*rc) return STATUS_SUCCESS;
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attributes, REQUEST_CONTEXT);
    PVOID context = nullptr;
    NTSTATUS status = WdfObjectAllocateContext(request, &attributes, &context);
    *rc = static_cast<REQUEST_CONTEXT*>(context);
    return status;
}

ULONG* urbTransferLength(PURB urb) {
    switch (urb->UrbHeader.Function) {
    case URB_FUNCTION_CONTROL_TRANSFER: return &urb->UrbControlTransfer.TransferBufferLength;
    case URB_FUNCTION_CONTROL_TRANSFER_EX: return &urb->UrbControlTransferEx.TransferBufferLength;
    case URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER: return &urb->UrbBulkOrInterruptTransfer.TransferBufferLength;
    case URB_FUNCTION_ISOCH_TRANSFER: return &urb->UrbIsochronousTransfer.TransferBufferLength;
    default: return nullptr;
    }
}

void copyEndpointFields(REQUEST_CONTEXT* rc, const ENDPOINT_QUEUE_CONTEXT* eq) {
    rc->bLength = eq->bLength;
    rc->bDescriptorType = eq->bDescriptorType;
    rc->bEndpointAddress = eq->bEndpointAddress;
    rc->bmAttributes = eq->bmAttributes;
    rc->wMaxPacketSize = eq->wMaxPacketSize;
    rc->bInterval = eq->bInterval;
}

// Steps shared by endpoint and stream transfers once the message is built: the
// request waits in the pending queue, then the message goes to the manager
// through the post gate, as rc->Gate decided it (HandToPendingQueue and
// PostForHub, which every request that waits for the hub takes). What the post
// needs is taken before the hand-over.
void sendAndPark(WDFDEVICE device, WDFREQUEST request, PURB urb, REQUEST_CONTEXT* rc, DRIVER_MSG* msg) {
    const ULONG requestId = rc->RequestId;
    const POST_GATE gate = rc->Gate;
    NTSTATUS status = HandToPendingQueue(device, request, rc);
    if (!NT_SUCCESS(status)) {
        FreeDriverMsg(msg);
        urb->UrbHeader.Status = STATUS_INTERNAL_ERROR;
        DispatchRequestCompletion(device, request, STATUS_INTERNAL_ERROR);
        return;
    }
    // Refused by the gate (no manager session, or not the one noted, or the
    // port no longer holds the plug): failed here unless its device's end took
    // it first.
    if (WDFREQUEST back = PostForHub(device, request, rc, gate, requestId, msg, &status)) {
        if (status == STATUS_NO_SUCH_DEVICE)
            SetUnansweredUrb(back, USBD_STATUS_DEVICE_GONE);
        else
            urb->UrbHeader.Status = status;
        DispatchRequestCompletion(device, back, status);
    }
}

}  // namespace

// ---- the hand-over of a request that waits for the hub, and its post

NTSTATUS HandToPendingQueue(WDFDEVICE Device, WDFREQUEST Request, REQUEST_CONTEXT* Context) {
    InterlockedExchange(&Context->Sent, TRANSFER_SENDING);
    WdfObjectReference(Request);
    NTSTATUS status = WdfRequestForwardToIoQueue(Request, ControllerGetContext(Device)->PendingQueue);
    if (!NT_SUCCESS(status)) {
        VELM_LOG_STATUS(status);
        WdfObjectDereference(Request);
    }
    return status;
}

WDFREQUEST PostForHub(WDFDEVICE Device, WDFREQUEST Request, REQUEST_CONTEXT* Context, const POST_GATE& Gate,
                      ULONG RequestId, DRIVER_MSG* Message, NTSTATUS* Status) {
    *Status = Message->bytes ? PostGatedMsg(Message, Device, &Gate, Context) : STATUS_NO_MEMORY;
    WdfObjectDereference(Request);
    if (NT_SUCCESS(*Status)) return nullptr;
    if (*Status != STATUS_CANCELLED) VELM_LOG_STATUS(*Status);
    if (Message->bytes) FreeDriverMsg(Message);
    // Given up meanwhile (a cancel, a purge or abort, an unbind, the end of the
    // device or the session): taken and completed already.
    return GetRequestInQueue(ControllerGetContext(Device)->PendingQueue, RequestId);
}

// ---- requests of the endpoint queues

VOID EndpointRequestProcessor(WDFQUEUE Queue, WDFCONTEXT) {
    const ENDPOINT_QUEUE_CONTEXT* eq = WdfObjectGet_ENDPOINT_QUEUE_CONTEXT(Queue);
    for (;;) {
        WDFREQUEST request = nullptr;
        NTSTATUS status = WdfIoQueueRetrieveNextRequest(Queue, &request);
        if (status == STATUS_NO_MORE_ENTRIES || status == STATUS_WDF_PAUSED) return;
        if (!NT_SUCCESS(status)) {
            VELM_LOG_STATUS(status);
            return;
        }
        PortEndpointRequestProcessor(static_cast<ULONG>(eq->PortNumber) - 1, Queue, request);
    }
}

VOID PortEndpointRequestProcessor(ULONG PortIndex, WDFQUEUE Queue, WDFREQUEST Request) {
    WDFDEVICE device = WdfIoQueueGetDevice(Queue);
    PURB urb = requestUrb(Request);
    REQUEST_CONTEXT* rc = nullptr;
    NTSTATUS status = urb ? requestContext(Request, &rc) : STATUS_INVALID_PARAMETER;
    if (!NT_SUCCESS(status)) {
        VELM_LOG_STATUS(status);
        WdfRequestComplete(Request, STATUS_INTERNAL_ERROR);
        return;
    }
    const ENDPOINT_QUEUE_CONTEXT* eq = WdfObjectGet_ENDPOINT_QUEUE_CONTEXT(Queue);
    TrackEndpointTransfer(rc, eq->Endpoint);
    urb->UrbHeader.Status = USBD_STATUS_SUCCESS;
    rc->RequestId = NextRequestId(device);

    // The transfer goes only to the manager whose device the port holds now,
    // and only to the plug its endpoint came from: an endpoint the stack has
    // not torn down yet still belongs to that plug, as its abort and reset do.
    // The post gate holds the transfer to this reading until its message is
    // queued (an unbind and a bind of the same address, or a login, may come
    // in between).
    BOOLEAN connected = FALSE;
    rc->DeviceAddress = PortDeviceForPost(device, static_cast<USHORT>(PortIndex + 1), eq->PortGeneration, &rc->Gate,
                                          &connected);
    if (!connected) {
        SetUnansweredUrb(Request, USBD_STATUS_DEVICE_GONE);
        DispatchRequestCompletion(device, Request, STATUS_NO_SUCH_DEVICE);
        return;
    }

    DRIVER_MSG msg{};
    switch (urb->UrbHeader.Function) {
    case URB_FUNCTION_CONTROL_TRANSFER:
        rc->AnsweredBy = HANDLER_CTRL;
        status = CreateCtrlMsg(urb, rc->RequestId, rc->DeviceAddress, DEFAULT_CONTROL_TIMEOUT_MS, &msg);
        break;
    case URB_FUNCTION_CONTROL_TRANSFER_EX:
        rc->AnsweredBy = HANDLER_CTRL;
        status = CreateCtrlMsg(urb, rc->RequestId, rc->DeviceAddress, urb->UrbControlTransferEx.Timeout, &msg);
        break;
    case URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER:
        rc->AnsweredBy = HANDLER_BULK_INTERRUPT;
        copyEndpointFields(rc, eq);
        status = CreateBulkInterruptMsg(MSG_BULK_INTERRUPT_TRANSFER, urb, rc->RequestId, rc->DeviceAddress,
                                        eq->bEndpointAddress, eq->bmAttributes, 0, &msg);
        break;
    case URB_FUNCTION_ISOCH_TRANSFER:
        rc->AnsweredBy = HANDLER_ISO;
        copyEndpointFields(rc, eq);
        status = CreateIsoMsg(urb, rc->RequestId, rc->DeviceAddress, eq->bEndpointAddress, &msg);
        break;
    default:
        VELM_LOG_ERROR("Unexpected URB type %d on pipe", static_cast<int>(urb->UrbHeader.Function));
        DispatchRequestCompletion(device, Request, STATUS_INTERNAL_ERROR);
        return;
    }
    if (!NT_SUCCESS(status)) {
        urb->UrbHeader.Status = status;
        DispatchRequestCompletion(device, Request, status);
        return;
    }
    sendAndPark(device, Request, urb, rc, &msg);
}

// ---- requests of the static-stream queues

UCHAR FindStreamIdForPipe(UCX_ENDPOINT_CONTEXT* Endpoint, USBD_PIPE_HANDLE PipeHandle) {
    if (!Endpoint->StreamInfo) return 0;
    size_t bytes = 0;
    const auto* base = static_cast<const UCHAR*>(WdfMemoryGetBuffer(Endpoint->StreamInfo, &bytes));
    const size_t element = Endpoint->StreamInfoSize;
    // Stream ids travel as 8-bit values: at most 255 entries are looked at, and
    // only whole entries inside the stored copy.
    if (!base || element < sizeof(USBD_STREAM_INFORMATION)) return 0;
    const size_t count = std::min<size_t>({Endpoint->StreamCount, 255, bytes / element});
    for (size_t i = 0; i < count; ++i) {
        USBD_STREAM_INFORMATION entry;
        RtlCopyMemory(&entry, base + i * element, sizeof(entry));
        if (entry.PipeHandle == PipeHandle) return static_cast<UCHAR>(entry.StreamID);
    }
    return 0;
}

VOID StreamRequestProcessor(WDFQUEUE Queue, WDFCONTEXT) {
    WDFDEVICE device = WdfIoQueueGetDevice(Queue);
    const STREAM_QUEUE_CONTEXT* sq = WdfObjectGet_STREAM_QUEUE_CONTEXT(Queue);
    UCX_ENDPOINT_CONTEXT* ep = WdfObjectGet_UCX_ENDPOINT_CONTEXT(sq->Endpoint);
    const ENDPOINT_QUEUE_CONTEXT* eq = WdfObjectGet_ENDPOINT_QUEUE_CONTEXT(ep->Queue);
    for (;;) {
        WDFREQUEST request = nullptr;
        NTSTATUS status = WdfIoQueueRetrieveNextRequest(Queue, &request);
        if (status == STATUS_NO_MORE_ENTRIES || status == STATUS_WDF_PAUSED) return;
        if (!NT_SUCCESS(status)) {
            VELM_LOG_STATUS(status);
            return;
        }
        PURB urb = requestUrb(request);
        if (!urb || urb->UrbHeader.Function != URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER) {
            VELM_LOG_ERROR("Unknown stream request type %d", urb ? static_cast<int>(urb->UrbHeader.Function) : -1);
            if (urb) urb->UrbHeader.Status = STATUS_NOT_FOUND;
            DispatchRequestCompletion(device, request, STATUS_NOT_FOUND);
            continue;
        }
        urb->UrbHeader.Status = USBD_STATUS_SUCCESS;
        REQUEST_CONTEXT* rc = nullptr;
        status = requestContext(request, &rc);
        if (!NT_SUCCESS(status)) {
            VELM_LOG_STATUS(status);
            urb->UrbHeader.Status = status;
            WdfRequestComplete(request, status);
            continue;
        }
        TrackEndpointTransfer(rc, sq->Endpoint);
        const UCHAR streamId = FindStreamIdForPipe(ep, urb->UrbBulkOrInterruptTransfer.PipeHandle);
        if (streamId == 0) {
            VELM_LOG_ERROR("Did not find StreamId for this PipeHandle!!");
            urb->UrbHeader.Status = STATUS_NO_SUCH_DEVICE;
            DispatchRequestCompletion(device, request, STATUS_NO_SUCH_DEVICE);
            continue;
        }
        rc->RequestId = NextRequestId(device);
        rc->AnsweredBy = HANDLER_BULK_INTERRUPT;
        // Stream transfers do not look at the connection bits; the post gate
        // still holds them to their endpoint's plug and its manager.
        rc->DeviceAddress = PortDeviceForPost(device, eq->PortNumber, eq->PortGeneration, &rc->Gate);
        DRIVER_MSG msg{};
        status = CreateBulkInterruptMsg(MSG_BULK_STREAM_TRANSFER, urb, rc->RequestId, rc->DeviceAddress,
                                        eq->bEndpointAddress, eq->bmAttributes, streamId, &msg);
        if (!NT_SUCCESS(status)) {
            VELM_LOG_STATUS(status);
            urb->UrbHeader.Status = status;
            DispatchRequestCompletion(device, request, status);
            continue;
        }
        copyEndpointFields(rc, eq);
        sendAndPark(device, request, urb, rc, &msg);
    }
}

// ---- cancellation of a request still in its endpoint queue

VOID EvtIoCanceledOnQueue(WDFQUEUE Queue, WDFREQUEST Request) {
    VELM_LOG_WARN("");
    // It still counts among its endpoint's transfers until it is completed.
    REQUEST_CONTEXT* rc = nullptr;
    if (NT_SUCCESS(requestContext(Request, &rc))) TrackEndpointTransfer(rc, WdfObjectGet_ENDPOINT_QUEUE_CONTEXT(Queue)->Endpoint);
    SetUnansweredUrb(Request, USBD_STATUS_CANCELED);
    DispatchRequestCompletion(WdfIoQueueGetDevice(Queue), Request, STATUS_CANCELLED);
}

VOID SetUnansweredUrb(WDFREQUEST Request, USBD_STATUS Status) {
    const PURB urb = requestUrb(Request);
    ULONG* length = urb ? urbTransferLength(urb) : nullptr;
    if (!length) return;
    urb->UrbHeader.Status = Status;
    *length = 0;
}

// ---- the hub's acknowledgements
//
// Each first takes the waiting request its request id names; without one the
// manager's write succeeds and nothing else happens (the transfer was cancelled
// or its device unbound). Then the payload length is checked against the
// class's minimum, and every length the acknowledgement carries against the
// URB's buffer and the acknowledgement's own size before a byte is copied.

VOID HandleStreamAck(WDFDEVICE Device, WDFREQUEST Request, const UCHAR* Message, SIZE_T Size) {
    MSG_HEADER_FIELDS h;
    MsgReadHeader(Message, Size, &h);
    WDFREQUEST found = takeAcknowledged(Device, h);
    if (!found) {
        WdfRequestComplete(Request, STATUS_SUCCESS);
        return;
    }
    PURB urb = requestUrb(found);
    const ULONG need = AckMinimumPayload(HANDLER_STREAM);
    if (h.payloadLength < need) {
        VELM_LOG_INFO("StreamAck message len %d is too small, need %d!!", static_cast<int>(h.payloadLength),
                      static_cast<int>(need));
        refuseAck(Device, Request, found, urb);
        return;
    }
    LONG result = 0;
    AckReadResult(Message, Size, &result);
    const NTSTATUS status = result < 0 ? STATUS_NOT_SUPPORTED : STATUS_SUCCESS;
    urb->UrbHeader.Status = status;
    DispatchRequestCompletion(Device, found, status);
    WdfRequestComplete(Request, STATUS_SUCCESS);
}

VOID HandleBulkInterruptAck(WDFDEVICE Device, WDFREQUEST Request, const UCHAR* Message, SIZE_T Size) {
    MSG_HEADER_FIELDS h;
    MsgReadHeader(Message, Size, &h);
    WDFREQUEST found = takeAcknowledged(Device, h);
    if (!found) {
        WdfRequestComplete(Request, STATUS_SUCCESS);
        return;
    }
    PURB urb = requestUrb(found);
    URB_BULK_OR_INTERRUPT_TRANSFER& t = urb->UrbBulkOrInterruptTransfer;
    const ULONG need = AckMinimumPayload(HANDLER_BULK_INTERRUPT);
    if (h.payloadLength < need) {
        VELM_LOG_INFO("BulkInterruptAck message len %d is too small - need %d!!", static_cast<int>(h.payloadLength),
                      static_cast<int>(need));
        refuseAck(Device, Request, found, urb);
        return;
    }
    LONG result = 0;
    AckReadResult(Message, Size, &result);
    if (result < 0) {
        VELM_LOG_WARN("Failed (Address %u, Result %d)", h.address, static_cast<int>(result));
        NTSTATUS status;
        switch (result) {
        case -2: urb->UrbHeader.Status = USBD_STATUS_CANCELED; status = STATUS_CANCELLED; break;
        case -32: urb->UrbHeader.Status = USBD_STATUS_STALL_PID; status = STATUS_UNSUCCESSFUL; break;
        case -108: urb->UrbHeader.Status = USBD_STATUS_INVALID_PIPE_HANDLE; status = STATUS_INVALID_PARAMETER; break;
        default: urb->UrbHeader.Status = STATUS_INTERNAL_ERROR; status = STATUS_INTERNAL_ERROR; break;
        }
        DispatchRequestCompletion(Device, found, status);
        WdfRequestComplete(Request, STATUS_SUCCESS);
        return;
    }
    const bool in = endpointIn(found);
    t.TransferFlags = (t.TransferFlags & USBD_SHORT_TRANSFER_OK) | (in ? USBD_TRANSFER_DIRECTION_IN : 0);
    const ULONG length = static_cast<ULONG>(result);
    // IN data must be in the acknowledgement; no transfer, either way, reports
    // more bytes than its buffer holds.
    const ULONG64 needed = in ? 4ull + length : 4ull;
    if (h.payloadLength < needed || t.TransferBufferLength < length) {
        VELM_LOG_INFO("BulkInterruptAck bad len: ack size %d, needed %d, result: %d, TransferBufferLength %d",
                      static_cast<int>(h.payloadLength), static_cast<int>(needed), static_cast<int>(result),
                      static_cast<int>(t.TransferBufferLength));
        refuseAck(Device, Request, found, urb);
        return;
    }
    NTSTATUS status = STATUS_SUCCESS;
    t.TransferBufferLength = length;
    if (in && length > 0) {
        PUCHAR data = nullptr;
        if (TransferBufferAddress(t.TransferBuffer, t.TransferBufferMDL, length, &data)) {
            RtlCopyMemory(data, Message + BULK_ACK_DATA_OFFSET, length);
        } else {
            VELM_LOG_ERROR("Invalid bulk/int buffer");
            status = STATUS_NO_MEMORY;
        }
    }
    DispatchRequestCompletion(Device, found, finishedStatus(urb, status));
    WdfRequestComplete(Request, STATUS_SUCCESS);
}

VOID HandlePipeRequestAck(WDFDEVICE, WDFREQUEST Request, const UCHAR* Message, SIZE_T Size) {
    // Abort and reset messages carry request id 0 and wait for no answer: no
    // request is taken for them, whatever id the hub writes back.
    MSG_HEADER_FIELDS h;
    MsgReadHeader(Message, Size, &h);
    LONG result = 0;
    if (h.payloadLength >= AckMinimumPayload(HANDLER_PIPE_REQUEST) && AckReadResult(Message, Size, &result) &&
        result < 0)
        VELM_LOG_ERROR("failed (result %d)", static_cast<int>(result));
    WdfRequestComplete(Request, STATUS_SUCCESS);
}

VOID HandleIsoAck(WDFDEVICE Device, WDFREQUEST Request, const UCHAR* Message, SIZE_T Size) {
    MSG_HEADER_FIELDS h;
    MsgReadHeader(Message, Size, &h);
    WDFREQUEST found = takeAcknowledged(Device, h);
    if (!found) {
        WdfRequestComplete(Request, STATUS_SUCCESS);
        return;
    }
    PURB urb = requestUrb(found);
    URB_ISOCH_TRANSFER& t = urb->UrbIsochronousTransfer;
    const ULONG need = AckMinimumPayload(HANDLER_ISO);
    if (h.payloadLength < need) {
        VELM_LOG_INFO("IsoAck message len %d is too small, need %d!!", static_cast<int>(h.payloadLength),
                      static_cast<int>(need));
        refuseAck(Device, Request, found, urb);
        return;
    }
    LONG result = 0;
    AckReadResult(Message, Size, &result);
    const ULONG n = t.NumberOfPackets;
    if (result < 0) {
        VELM_LOG_ERROR("failed (Address %u, Result %d)", h.address, static_cast<int>(result));
        urb->UrbHeader.Status = result == -2 ? USBD_STATUS_CANCELED : STATUS_INTERNAL_ERROR;
        DispatchRequestCompletion(Device, found, result == -2 ? STATUS_UNSUCCESSFUL : STATUS_INTERNAL_ERROR);
        WdfRequestComplete(Request, STATUS_SUCCESS);
        return;
    }
    VELM_LOG_INFO("IsoAck - Packets %d, PacketDataLen %d, Payload %d", static_cast<int>(n), static_cast<int>(12 * n),
                  static_cast<int>(result));
    if (t.TransferFlags & USBD_START_ISO_TRANSFER_ASAP) {
        const ULONG frame = GetFrameClock();
        t.StartFrame = frame - n + (frame < n ? 2048 : 0);
    }
    const bool in = endpointIn(found);
    const ULONG length = static_cast<ULONG>(result);
    const ULONG64 packetArea = 12ull + 12ull * n;
    if (in && t.TransferBufferLength != 0) {
        if (h.payloadLength < packetArea + length || t.TransferBufferLength < length) {
            VELM_LOG_INFO("IsoAck IN bad len: ack size %d, size needed %d, result %d, TransferBufferLength %d",
                          static_cast<int>(h.payloadLength), static_cast<int>(packetArea + length),
                          static_cast<int>(result), static_cast<int>(t.TransferBufferLength));
            refuseAck(Device, Request, found, urb);
            return;
        }
    } else if (h.payloadLength != packetArea || t.TransferBufferLength < length) {
        VELM_LOG_INFO("IsoAck OUT bad len: ack size %d, size needed %d", static_cast<int>(h.payloadLength),
                      static_cast<int>(packetArea));
        refuseAck(Device, Request, found, urb);
        return;
    }
    // A packet cannot bring more bytes than the hub was asked for in it (its
    // length as the transfer message gave it).
    for (ULONG i = 0; in && i < n; ++i) {
        ULONG actual = 0, packetStatus = 0;
        IsoAckReadPacket(Message, Size, i, &actual, &packetStatus);
        const ULONG end = i + 1 < n ? t.IsoPacket[i + 1].Offset : t.TransferBufferLength;
        const USHORT room = static_cast<USHORT>(end - t.IsoPacket[i].Offset);
        if (actual > room) {
            VELM_LOG_INFO("IsoAck IN bad packet %d length %u, room %u", static_cast<int>(i), actual,
                          static_cast<unsigned>(room));
            refuseAck(Device, Request, found, urb);
            return;
        }
    }
    if (in && t.TransferBufferLength != 0) {
        // The hub sends the whole buffer; an acknowledgement that brings less is
        // read only as far as it goes.
        const ULONG64 offset = IsoAckDataOffset(n);
        const ULONG copy = static_cast<ULONG>(std::min<ULONG64>(t.TransferBufferLength, Size - offset));
        PUCHAR data = nullptr;
        if (TransferBufferAddress(t.TransferBuffer, t.TransferBufferMDL, copy, &data)) {
            if (copy) RtlCopyMemory(data, Message + offset, copy);
        } else {
            VELM_LOG_ERROR("Invalid iso buffer");
        }
    }
    for (ULONG i = 0; i < n; ++i) {
        ULONG actual = 0, packetStatus = 0;
        IsoAckReadPacket(Message, Size, i, &actual, &packetStatus);
        if (in) t.IsoPacket[i].Length = actual;
        t.IsoPacket[i].Status = static_cast<USBD_STATUS>(packetStatus);
    }
    t.TransferBufferLength = length;
    DispatchRequestCompletion(Device, found, finishedStatus(urb, STATUS_SUCCESS));
    WdfRequestComplete(Request, STATUS_SUCCESS);
}

VOID HandleCtrlAck(WDFDEVICE Device, WDFREQUEST Request, const UCHAR* Message, SIZE_T Size) {
    MSG_HEADER_FIELDS h;
    MsgReadHeader(Message, Size, &h);
    WDFREQUEST found = takeAcknowledged(Device, h);
    if (!found) {
        VELM_LOG_WARN("Did not find request for id %d", static_cast<int>(h.requestId));
        WdfRequestComplete(Request, STATUS_SUCCESS);
        return;
    }
    PURB urb = requestUrb(found);
    const bool ex = urb->UrbHeader.Function == URB_FUNCTION_CONTROL_TRANSFER_EX;
    ULONG& flags = ex ? urb->UrbControlTransferEx.TransferFlags : urb->UrbControlTransfer.TransferFlags;
    ULONG& bufferLength =
        ex ? urb->UrbControlTransferEx.TransferBufferLength : urb->UrbControlTransfer.TransferBufferLength;
    const ULONG need = AckMinimumPayload(HANDLER_CTRL);
    if (h.payloadLength < need) {
        VELM_LOG_INFO("CtrlAck message len %d is too small, need %d!!", static_cast<int>(h.payloadLength),
                      static_cast<int>(need));
        refuseAck(Device, Request, found, urb);
        return;
    }
    LONG ackStatus = 0, actual = 0;
    CtrlAckRead(Message, Size, &ackStatus, &actual);
    USBD_STATUS urbStatus = USBD_STATUS_SUCCESS;
    NTSTATUS status = STATUS_SUCCESS;
    if (ackStatus == -32) {
        urbStatus = USBD_STATUS_STALL_PID;
        status = STATUS_UNSUCCESSFUL;
    } else if (ackStatus == -108) {
        urbStatus = USBD_STATUS_DEVICE_GONE;
        status = STATUS_INTERNAL_ERROR;
    } else if (ackStatus < 0) {
        urbStatus = USBD_STATUS_INTERNAL_HC_ERROR;
        status = STATUS_INTERNAL_ERROR;
    }
    // The actual length is reported back as the URB's length in both
    // directions, so it is checked in both: never negative, never more than the
    // buffer, and for IN all of it inside the acknowledgement.
    const bool in = (flags & USBD_TRANSFER_DIRECTION_IN) != 0;
    const ULONG64 needed = 16ull + (in && actual > 0 ? static_cast<ULONG64>(actual) : 0);
    if (actual < 0 || h.payloadLength < needed || bufferLength < static_cast<ULONG>(actual)) {
        VELM_LOG_INFO("CtrlAck bad len Ack->size %d,  needed %d, actual_length %d, TransferBufferLength %d",
                      static_cast<int>(h.payloadLength), static_cast<int>(needed), static_cast<int>(actual),
                      static_cast<int>(bufferLength));
        refuseAck(Device, Request, found, urb);
        return;
    }
    bufferLength = static_cast<ULONG>(actual);
    if (in && actual > 0) {
        PUCHAR data = nullptr;
        if (TransferBufferAddress(
                ex ? urb->UrbControlTransferEx.TransferBuffer : urb->UrbControlTransfer.TransferBuffer,
                ex ? urb->UrbControlTransferEx.TransferBufferMDL : urb->UrbControlTransfer.TransferBufferMDL,
                bufferLength, &data)) {
            RtlCopyMemory(data, Message + CTRL_ACK_DATA_OFFSET, bufferLength);
        } else {
            VELM_LOG_ERROR("Invalid ctrl buffer");
            status = STATUS_NO_MEMORY;
        }
    }
    urb->UrbHeader.Status = urbStatus;
    DispatchRequestCompletion(Device, found, status);
    WdfRequestComplete(Request, STATUS_SUCCESS);
}

VOID HandleResetPortAck(WDFDEVICE Device, WDFREQUEST Request, const UCHAR* Message, SIZE_T Size) {
    MSG_HEADER_FIELDS h;
    MsgReadHeader(Message, Size, &h);
    WDFREQUEST found = takeAcknowledged(Device, h);
    if (!found) {
        VELM_LOG_WARN("Could not find original reset port request");
        WdfRequestComplete(Request, STATUS_SUCCESS);
        return;
    }
    const ULONG need = AckMinimumPayload(HANDLER_RESET_PORT);
    if (h.payloadLength < need) {
        VELM_LOG_INFO("ResetPortAck message len %d is too small, need %d!!", static_cast<int>(h.payloadLength),
                      static_cast<int>(need));
        refuseAck(Device, Request, found, nullptr);
        return;
    }
    LONG result = 0;
    AckReadResult(Message, Size, &result);
    NTSTATUS status = STATUS_SUCCESS;
    if (result < 0) {
        VELM_LOG_WARN("Remote Reset failed (%d)", static_cast<int>(result));
        status = STATUS_INTERNAL_ERROR;
    } else {
        VELM_LOG_INFO("Remote reset success");
    }
    DispatchRequestCompletion(Device, found, status);
    WdfRequestComplete(Request, STATUS_SUCCESS);
}
