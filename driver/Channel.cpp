// The manager channel: the write control carries one manager message in, the
// read control is parked until the driver has a message for the manager.

#include "driver/Driver.h"

namespace {

constexpr ULONG TAG_OUTBOUND = POOL_TAG("kq01");

enum class ScanKey { RequestId, DeviceAddress };

bool matches(WDFREQUEST request, ScanKey by, ULONG key, REQUEST_FILTER accept) {
    const REQUEST_CONTEXT* rc = WdfObjectGet_REQUEST_CONTEXT(request);
    if (!rc) return false;
    const bool keyMatches = by == ScanKey::RequestId ? rc->RequestId == key : rc->DeviceAddress == key;
    return keyMatches && (!accept || accept(request));
}

// Walks the queue without taking requests out, and takes out the first that
// matches. A request that leaves the queue while we look at it restarts the
// walk from the head.
WDFREQUEST scanQueue(WDFQUEUE queue, ScanKey by, ULONG key, REQUEST_FILTER accept = nullptr) {
    WDFREQUEST previous = nullptr;
    for (;;) {
        WDFREQUEST found = nullptr;
        NTSTATUS status = WdfIoQueueFindRequest(queue, previous, nullptr, nullptr, &found);
        if (previous) WdfObjectDereference(previous);
        previous = nullptr;
        if (status == STATUS_NO_MORE_ENTRIES) return nullptr;
        if (status == STATUS_NOT_FOUND) continue;
        if (!NT_SUCCESS(status)) {
            VELM_LOG_STATUS(status);
            return nullptr;
        }
        if (!matches(found, by, key, accept)) {
            previous = found;
            continue;
        }
        WDFREQUEST taken = nullptr;
        status = WdfIoQueueRetrieveFoundRequest(queue, found, &taken);
        WdfObjectDereference(found);
        if (status == STATUS_NOT_FOUND) continue;
        if (!NT_SUCCESS(status)) {
            VELM_LOG_STATUS(status);
            return nullptr;
        }
        return taken;
    }
}

// The next parked read request. The queue is asked before every wait: the event
// is auto-reset, so reads parked while nobody waited may have left a single
// signal between them, and a waiter relying on the signals alone would sleep
// with a read request in the queue.
WDFREQUEST nextReadRequest(WDF_CONTROLLER_CONTEXT* ctx) {
    for (;;) {
        WDFREQUEST request = nullptr;
        NTSTATUS status = WdfIoQueueRetrieveNextRequest(ctx->RxQueue, &request);
        if (NT_SUCCESS(status)) return request;
        if (status != STATUS_NO_MORE_ENTRIES) VELM_LOG_STATUS(status);
        // After the manager's session ended no read will come: waiting would hold
        // the delivery, and the device's removal behind it, for ever.
        if (ctx->SessionEnded) return nullptr;
        status = KeWaitForSingleObject(&ctx->RxAvailable, Executive, KernelMode, FALSE, nullptr);
        if (!NT_SUCCESS(status)) VELM_LOG_STATUS(status);
    }
}

void completeWith(WDFREQUEST request, NTSTATUS status) { WdfRequestComplete(request, status); }

void postOrFree(DRIVER_MSG* msg, WDFDEVICE device) {
    if (!msg->bytes) {
        VELM_LOG_ERROR("Allocation failure");
        return;
    }
    if (!NT_SUCCESS(PostMsg(msg, device))) FreeDriverMsg(msg);
}

}  // namespace

VOID EvtIoDeviceControl(WDFQUEUE Queue, WDFREQUEST Request, size_t OutputBufferLength, size_t InputBufferLength,
                        ULONG IoControlCode) {
    WDFDEVICE device = WdfIoQueueGetDevice(Queue);
    switch (IoControlCode) {
    case IOCTL_HCD_USERSPACE_TX: HandleUserspaceTx(device, Request); return;
    case IOCTL_HCD_USERSPACE_RX: HandleUserspaceRx(device, Request); return;
    case IOCTL_USB_GET_TRANSPORT_CHARACTERISTICS:
        VELM_LOG_INFO("***USB-MA-> IOCTL_USB_GET_TRANSPORT_CHARACTERISTICS");
        break;
    case IOCTL_USB_REGISTER_FOR_TRANSPORT_CHARACTERISTICS_CHANGE:
        VELM_LOG_INFO("***USB-MA-> IOCTL_USB_REGISTER_FOR_TRANSPORT_CHARACTERISTICS_CHANGE");
        break;
    case IOCTL_USB_UNREGISTER_FOR_TRANSPORT_CHARACTERISTICS_CHANGE:
        VELM_LOG_INFO("***USB-MA-> IOCTL_USB_UNREGISTER_FOR_TRANSPORT_CHARACTERISTICS_CHANGE");
        break;
    default: break;
    }
    if (!UcxIoDeviceControl(device, Request, OutputBufferLength, InputBufferLength, IoControlCode)) {
        VELM_LOG_ERROR("Unsupported IoControlCode 0x%08x", IoControlCode);
        completeWith(Request, STATUS_INVALID_DEVICE_REQUEST);
    }
}

VOID HandleUserspaceTx(WDFDEVICE Device, WDFREQUEST Request) {
    PVOID buffer = nullptr;
    size_t length = 0;
    NTSTATUS status = WdfRequestRetrieveInputBuffer(Request, MSG_HEADER_SIZE, &buffer, &length);
    if (!NT_SUCCESS(status)) {
        VELM_LOG_STATUS(status);
        completeWith(Request, status);
        return;
    }
    MSG_HEADER_FIELDS header;
    if (!MsgReadHeader(buffer, length, &header) || MsgTotalSize(header) != length) {
        VELM_LOG_STATUS(STATUS_BUFFER_TOO_SMALL);
        completeWith(Request, STATUS_BUFFER_TOO_SMALL);
        return;
    }
    ProcessUserspaceTxMsg(Device, Request, static_cast<const UCHAR*>(buffer), length);
}

VOID ProcessUserspaceTxMsg(WDFDEVICE Device, WDFREQUEST Request, const UCHAR* Message, SIZE_T Size) {
    MSG_HEADER_FIELDS h;
    MsgReadHeader(Message, Size, &h);
    switch (h.handlerClass) {
    case HANDLER_CHANNEL:
        switch (h.type) {
        case MSG_HUB_LOGIN: HandleHubLogin(Device, Request); return;
        case MSG_HUB_LOGOUT: HandleHubLogout(Device, Request); return;
        case MSG_DEVICE_UNBIND: HandleDeviceUnbind(Device, Request, Message, Size); return;
        case MSG_DEVICE_BIND: HandleDeviceBind(Device, Request, Message, Size); return;
        case MSG_SET_DEBUG_LEVEL: HandleSetDebugLevel(Device, Request); return;
        case MSG_ASSIGNED_PORT_MAPPING: HandleSetAssignedVirtualPortList(Device, Request, Message, Size); return;
        default:
            VELM_LOG_ERROR("Device at address %u unknown msg->type %d", h.address, static_cast<int>(h.type));
            HandleUnknownMessage(Device, Request, Message, Size);
            return;
        }
    case HANDLER_STREAM: HandleStreamAck(Device, Request, Message, Size); return;
    case HANDLER_BULK_INTERRUPT: HandleBulkInterruptAck(Device, Request, Message, Size); return;
    case HANDLER_PIPE_REQUEST: HandlePipeRequestAck(Device, Request, Message, Size); return;
    case HANDLER_ISO: HandleIsoAck(Device, Request, Message, Size); return;
    case HANDLER_CTRL: HandleCtrlAck(Device, Request, Message, Size); return;
    case HANDLER_RESET_PORT: HandleResetPortAck(Device, Request, Message, Size); return;
    default:
        // The class is 64 bits wide on the wire; the log shows its low 32.
        VELM_LOG_ERROR("Device at address %u unknown msg->type %d handler %d", h.address, static_cast<int>(h.type),
                       static_cast<int>(h.handlerClass));
        HandleUnknownMessage(Device, Request, Message, Size);
        return;
    }
}

VOID HandleUserspaceRx(WDFDEVICE Device, WDFREQUEST Request) {
    WDF_CONTROLLER_CONTEXT* ctx = ControllerGetContext(Device);
    NTSTATUS status = WdfRequestForwardToIoQueue(Request, ctx->RxQueue);
    if (NT_SUCCESS(status)) {
        KeSetEvent(&ctx->RxAvailable, IO_NO_INCREMENT, FALSE);
        return;
    }
    if (status == STATUS_WDF_BUSY) {
        completeWith(Request, STATUS_NO_SUCH_DEVICE);
        return;
    }
    VELM_LOG_STATUS(status);
    completeWith(Request, status);
}

NTSTATUS PostMsg(DRIVER_MSG* Message, WDFDEVICE Device) {
    WDF_CONTROLLER_CONTEXT* ctx = ControllerGetContext(Device);
    auto* node = static_cast<OUTBOUND_MSG*>(ExAllocatePool2(POOL_FLAG_NON_PAGED, sizeof(OUTBOUND_MSG), TAG_OUTBOUND));
    if (!node) {
        VELM_LOG_STATUS(STATUS_INSUFFICIENT_RESOURCES);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    node->Msg = *Message;
    Message->bytes = nullptr;
    Message->size = 0;
    PVOID head;
    do {
        head = InterlockedCompareExchangePointer(&ctx->OutboundPosted, nullptr, nullptr);
        node->Next = static_cast<OUTBOUND_MSG*>(head);
    } while (InterlockedCompareExchangePointer(&ctx->OutboundPosted, node, head) != head);
    WdfWorkItemEnqueue(ctx->DeliveryWorkItem);
    return STATUS_SUCCESS;
}

VOID EvtWorkItemDispatchMsg(WDFWORKITEM WorkItem) {
    WDFDEVICE device = WdfObjectGet_WORKITEM_CONTEXT(WorkItem)->Device;
    WDF_CONTROLLER_CONTEXT* ctx = ControllerGetContext(device);
    for (;;) {
        // Take what was posted (newest first) and append it oldest first.
        auto* posted = static_cast<OUTBOUND_MSG*>(InterlockedExchangePointer(&ctx->OutboundPosted, nullptr));
        OUTBOUND_MSG* oldestFirst = nullptr;
        OUTBOUND_MSG* last = posted;
        while (posted) {
            OUTBOUND_MSG* next = posted->Next;
            posted->Next = oldestFirst;
            oldestFirst = posted;
            posted = next;
        }
        if (oldestFirst) {
            if (ctx->DeliveryTail)
                ctx->DeliveryTail->Next = oldestFirst;
            else
                ctx->DeliveryHead = oldestFirst;
            ctx->DeliveryTail = last;
        }
        OUTBOUND_MSG* node = ctx->DeliveryHead;
        if (!node) return;
        // The node stays at the head until its message is delivered, so that a
        // device going away meanwhile still finds and frees it.
        DispatchMsgToUserspace(device, &node->Msg);
        ctx->DeliveryHead = node->Next;
        if (!ctx->DeliveryHead) ctx->DeliveryTail = nullptr;
        ExFreePool(node);
    }
}

VOID DispatchMsgToUserspace(WDFDEVICE Device, DRIVER_MSG* Message) {
    WDF_CONTROLLER_CONTEXT* ctx = ControllerGetContext(Device);
    const bool logoutReply = Message->bytes[MSG_OFFSET_TYPE] == MSG_HUB_LOGOUT_ACK;
    for (;;) {
        WDFREQUEST request = nextReadRequest(ctx);
        if (!request) {
            VELM_LOG_INFO("No manager reads: message type %d dropped", static_cast<int>(Message->bytes[MSG_OFFSET_TYPE]));
            break;
        }
        WDFMEMORY memory;
        NTSTATUS status = WdfRequestRetrieveOutputMemory(request, &memory);
        if (NT_SUCCESS(status)) {
            status = WdfMemoryCopyFromBuffer(memory, 0, Message->bytes, Message->size);
            if (!NT_SUCCESS(status) && status != STATUS_BUFFER_TOO_SMALL) VELM_LOG_STATUS(status);
        } else {
            VELM_LOG_STATUS(status);
        }
        if (logoutReply) ProcessHubLogout(Device);
        // The size travels also with a failure: a reader whose buffer was too
        // small learns what it needs and asks again.
        WdfRequestCompleteWithInformation(request, status, Message->size);
        const bool delivered = status != STATUS_BUFFER_TOO_SMALL && (NT_SUCCESS(status) || logoutReply);
        if (delivered) break;
    }
    FreeDriverMsg(Message);
}

VOID HandleHubLogin(WDFDEVICE Device, WDFREQUEST Request) {
    const NTSTATUS status = ProcessHubLogin(Device);
    DRIVER_MSG reply = BuildLoginAckMsg(NT_SUCCESS(status) ? 0 : 0xFF);
    postOrFree(&reply, Device);
    completeWith(Request, STATUS_SUCCESS);
}

NTSTATUS ProcessHubLogin(WDFDEVICE Device) {
    VELM_LOG_INFO("");
    WDF_CONTROLLER_CONTEXT* ctx = ControllerGetContext(Device);
    if (InterlockedCompareExchangePointer(&ctx->LoginObject, nullptr, nullptr)) ProcessHubLogout(Device);
    // A new manager starts with no device of an earlier session plugged in and
    // no request waiting for an answer it will never send.
    EndManagerSession(Device);
    WDFOBJECT login = nullptr;
    NTSTATUS status = WdfObjectCreate(WDF_NO_OBJECT_ATTRIBUTES, &login);
    if (!NT_SUCCESS(status)) {
        VELM_LOG_STATUS(status);
        return status;
    }
    // Two logins at once: the later object wins, the other goes.
    if (PVOID earlier = InterlockedExchangePointer(&ctx->LoginObject, login)) WdfObjectDelete(earlier);
    InterlockedExchange(&ctx->SessionEnded, 0);
    return status;
}

VOID HandleHubLogout(WDFDEVICE Device, WDFREQUEST Request) {
    DRIVER_MSG reply = BuildLogoutAckMsg();
    postOrFree(&reply, Device);
    completeWith(Request, STATUS_SUCCESS);
}

VOID ProcessHubLogout(WDFDEVICE Device) {
    VELM_LOG_INFO("");
    WDF_CONTROLLER_CONTEXT* ctx = ControllerGetContext(Device);
    if (PVOID login = InterlockedExchangePointer(&ctx->LoginObject, nullptr)) WdfObjectDelete(login);
}

VOID EndManagerSession(WDFDEVICE Device) {
    WDF_CONTROLLER_CONTEXT* ctx = ControllerGetContext(Device);
    if (PVOID login = InterlockedExchangePointer(&ctx->LoginObject, nullptr)) WdfObjectDelete(login);
    // A delivery waiting for the gone manager's next read gives up.
    InterlockedExchange(&ctx->SessionEnded, 1);
    KeSetEvent(&ctx->RxAvailable, IO_NO_INCREMENT, FALSE);
    UnplugAllPorts(Device);
    FailAllPending(Device);
}

VOID HandleSetDebugLevel(WDFDEVICE Device, WDFREQUEST Request) {
    WDF_CONTROLLER_CONTEXT* ctx = ControllerGetContext(Device);
    VELM_LOG_INFO("BEGIN - List of outstanding pending requests");
    WDFREQUEST previous = nullptr;
    for (;;) {
        WDFREQUEST found = nullptr;
        NTSTATUS status = WdfIoQueueFindRequest(ctx->PendingQueue, previous, nullptr, nullptr, &found);
        if (previous) WdfObjectDereference(previous);
        previous = nullptr;
        if (status == STATUS_NOT_FOUND) continue;
        if (!NT_SUCCESS(status) || status == STATUS_NO_MORE_ENTRIES) {
            if (status != STATUS_NO_MORE_ENTRIES) VELM_LOG_STATUS(status);
            break;
        }
        if (const REQUEST_CONTEXT* rc = WdfObjectGet_REQUEST_CONTEXT(found))
            VELM_LOG_INFO("ep%02x, attr %d", rc->bEndpointAddress, rc->bmAttributes);
        previous = found;
    }
    VELM_LOG_INFO("END - List of outstanding pending requests");
    completeWith(Request, STATUS_SUCCESS);
}

VOID HandleUnknownMessage(WDFDEVICE Device, WDFREQUEST Request, const UCHAR* Message, SIZE_T Size) {
    MSG_HEADER_FIELDS h;
    MsgReadHeader(Message, Size, &h);
    WDF_CONTROLLER_CONTEXT* ctx = ControllerGetContext(Device);
    if (WDFREQUEST pending = GetRequestInQueue(ctx->PendingQueue, h.requestId))
        DispatchRequestCompletion(Device, pending, STATUS_INTERNAL_ERROR);
    completeWith(Request, STATUS_INVALID_PARAMETER);
}

WDFREQUEST GetRequestInQueue(WDFQUEUE Queue, ULONG RequestId) {
    // Id 0 marks messages that answer no request; the counter may wrap onto it,
    // but such a message must still not take a waiting request.
    if (RequestId == 0) return nullptr;
    return scanQueue(Queue, ScanKey::RequestId, RequestId);
}

WDFREQUEST GetRequestInQueueOfKind(WDFQUEUE Queue, ULONG RequestId, REQUEST_FILTER Accept) {
    if (RequestId == 0) return nullptr;
    return scanQueue(Queue, ScanKey::RequestId, RequestId, Accept);
}

WDFREQUEST takeRequestForAddress(WDFQUEUE Queue, ULONG Address) {
    return scanQueue(Queue, ScanKey::DeviceAddress, Address);
}

VOID FailPendingForAddress(WDFDEVICE Device, ULONG Address) {
    WDF_CONTROLLER_CONTEXT* ctx = ControllerGetContext(Device);
    while (WDFREQUEST request = takeRequestForAddress(ctx->PendingQueue, Address))
        DispatchRequestCompletion(Device, request, STATUS_NO_SUCH_DEVICE);
}

VOID FailAllPending(WDFDEVICE Device) {
    WDF_CONTROLLER_CONTEXT* ctx = ControllerGetContext(Device);
    WDFREQUEST request = nullptr;
    while (NT_SUCCESS(WdfIoQueueRetrieveNextRequest(ctx->PendingQueue, &request)))
        DispatchRequestCompletion(Device, request, STATUS_NO_SUCH_DEVICE);
}
