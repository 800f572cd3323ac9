// The USB devices and endpoints of the root hub's ports: the callbacks the
// extension calls for each device and endpoint, the endpoint and stream queues,
// purge, start, abort and reset, and the device reset and stream allocation that
// travel to the hub as messages.
//
// Threads: the extension calls these from its workers at any time, concurrently
// with transfers and acknowledgements. They share nothing but the framework's
// queues (whose start, stop and purge are synchronised), the request-id counter
// and the ports' device addresses, which are read under the port lock.
//
// Every message these send for the stack reads its port with PortDeviceForPost
// and goes through PostGatedMsg (the rule at the top of Driver.h), a request
// that waits for the answer through HandToPendingQueue and PostForHub: a new one does
// the same, or an unbind, a bind or a login between its reading and its post
// hands it to the next plug or the next manager.

#include "driver/Driver.h"

namespace {

constexpr NTSTATUS STATUS_UNEXPECTED_IO_ERROR = ntStatus(0xC00000E9);

WDFDEVICE deviceOfController(UCXCONTROLLER controller) { return WdfObjectGet_UCX_CONTEXT(controller)->Device; }

PVOID requestArg(WDFREQUEST request) {
    WDF_REQUEST_PARAMETERS params;
    WDF_REQUEST_PARAMETERS_INIT(&params);
    WdfRequestGetParameters(request, &params);
    return params.Parameters.Others.Arg1;
}

WDFQUEUE queueOf(UCXENDPOINT endpoint) { return WdfObjectGet_UCX_ENDPOINT_CONTEXT(endpoint)->Queue; }

// The endpoint's device address and its endpoint address, with the reading of
// its port for the post gate. The address is its port's while the port still
// holds the device the endpoint belongs to; 0 once that device was unplugged
// (unbound, or its manager's session ended), also when another device has taken
// the port since: the hub is told nothing then.
void endpointAddresses(UCXENDPOINT endpoint, ULONG* address, UCHAR* endpointAddress, POST_GATE* gate) {
    WDFQUEUE queue = queueOf(endpoint);
    const ENDPOINT_QUEUE_CONTEXT* q = WdfObjectGet_ENDPOINT_QUEUE_CONTEXT(queue);
    *address = PortDeviceForPost(WdfIoQueueGetDevice(queue), q->PortNumber, q->PortGeneration, gate);
    *endpointAddress = q->bEndpointAddress;
}

// Abort and reset tell the hub, through the post gate as the reading of the
// endpoint's port decided it: a message that cannot be sent is logged and
// dropped, and the endpoint's own handling goes on. An endpoint whose device
// has left its port names no device the manager knows: nothing is sent. True
// when the message is on its way to the manager.
bool postPipeRequest(WDFDEVICE device, UCHAR type, ULONG address, UCHAR endpointAddress, const POST_GATE& gate) {
    if (address == 0) return false;
    DRIVER_MSG msg = CreatePipeRequestMsg(type, address, endpointAddress);
    if (!msg.bytes) {
        VELM_LOG_ERROR("Allocation failure");
        return false;
    }
    NTSTATUS status = PostGatedMsg(&msg, device, &gate, nullptr);
    if (!NT_SUCCESS(status)) {
        VELM_LOG_STATUS(status);
        FreeDriverMsg(&msg);
        return false;
    }
    return true;
}

// The manual queue that takes an endpoint's transfers, on the controller's
// device. Its parent is the endpoint: it goes when the extension deletes the
// endpoint, where a queue of the device would stay until the controller goes,
// one more with every device plugged in.
NTSTATUS createEndpointQueue(WDFDEVICE device, UCXENDPOINT endpoint, USHORT portNumber, ULONG portGeneration,
                             const USB_ENDPOINT_DESCRIPTOR* descriptor, WDFQUEUE* queue) {
    WDF_IO_QUEUE_CONFIG config;
    WDF_IO_QUEUE_CONFIG_INIT(&config, WdfIoQueueDispatchManual);
    config.EvtIoCanceledOnQueue = EvtIoCanceledOnQueue;
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attributes, ENDPOINT_QUEUE_CONTEXT);
    attributes.ParentObject = endpoint;
    NTSTATUS status = WdfIoQueueCreate(device, &config, &attributes, queue);
    if (!NT_SUCCESS(status)) return status;
    status = WdfIoQueueReadyNotify(*queue, EndpointRequestProcessor, nullptr);
    if (!NT_SUCCESS(status)) return status;
    ENDPOINT_QUEUE_CONTEXT* q = WdfObjectGet_ENDPOINT_QUEUE_CONTEXT(*queue);
    q->PortNumber = portNumber;
    q->PortGeneration = portGeneration;
    if (descriptor) {
        q->bLength = descriptor->bLength;
        q->bDescriptorType = descriptor->bDescriptorType;
        q->bEndpointAddress = descriptor->bEndpointAddress;
        q->bmAttributes = descriptor->bmAttributes;
        q->wMaxPacketSize = descriptor->wMaxPacketSize;
        q->bInterval = descriptor->bInterval;
    }
    return STATUS_SUCCESS;
}

// Creates the endpoint with its queue; the callbacks are set on the init already.
NTSTATUS createEndpoint(UCXCONTROLLER controller, UCXUSBDEVICE usbDevice, PUCXENDPOINT_INIT init, bool isDefault,
                        const USB_ENDPOINT_DESCRIPTOR* descriptor) {
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attributes, UCX_ENDPOINT_CONTEXT);
    UCXENDPOINT endpoint;
    NTSTATUS status = UcxEndpointCreate(usbDevice, &init, &attributes, &endpoint);
    if (!NT_SUCCESS(status)) {
        VELM_LOG_STATUS(status);
        return status;
    }
    UCX_ENDPOINT_CONTEXT* e = WdfObjectGet_UCX_ENDPOINT_CONTEXT(endpoint);
    e->IsDefault = isDefault ? 1 : 0;
    const UCX_DEVICE_CONTEXT* d = WdfObjectGet_UCX_DEVICE_CONTEXT(usbDevice);
    status = createEndpointQueue(deviceOfController(controller), endpoint, d->PortNumber, d->PortGeneration, descriptor,
                                 &e->Queue);
    if (!NT_SUCCESS(status)) {
        VELM_LOG_STATUS(status);
        return status;
    }
    WdfObjectGet_ENDPOINT_QUEUE_CONTEXT(e->Queue)->Endpoint = endpoint;
    UcxEndpointSetWdfIoQueue(endpoint, e->Queue);
    return STATUS_SUCCESS;
}

// Gives a request for the hub (a device reset, a stream opening) its request
// context, id, device address, the class of the answer that finishes it and the
// reading of its port, and parks it in the pending queue, as a transfer waits
// there (HandToPendingQueue): claimed as sending and referenced until
// PostForHub, since whoever takes it out of the queue may complete it at once.
// The failure status otherwise (logged); the request is the caller's then.
NTSTATUS parkForHub(WDFDEVICE device, WDFREQUEST request, ULONG address, UCHAR endpointAddress, UCHAR answeredBy,
                    const POST_GATE& gate, ULONG* requestId, REQUEST_CONTEXT** context, const char* contextFailure) {
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attributes, REQUEST_CONTEXT);
    PVOID c = nullptr;
    NTSTATUS status = WdfObjectAllocateContext(request, &attributes, &c);
    if (!NT_SUCCESS(status)) {
        if (contextFailure)
            VELM_LOG_ERROR("%s", contextFailure);
        else
            VELM_LOG_STATUS(status);
        return contextFailure ? STATUS_NO_MEMORY : status;
    }
    auto* rc = static_cast<REQUEST_CONTEXT*>(c);
    rc->RequestId = *requestId = NextRequestId(device);
    rc->AnsweredBy = answeredBy;
    rc->DeviceAddress = address;
    rc->bEndpointAddress = endpointAddress;
    rc->Gate = gate;
    status = HandToPendingQueue(device, request, rc);
    if (NT_SUCCESS(status)) *context = rc;
    return status;
}

}  // namespace

ULONG NextRequestId(WDFDEVICE Device) {
    WDF_CONTROLLER_CONTEXT* ctx = ControllerGetContext(Device);
    // Id 0 answers no request: when the counter wraps onto it, the next one is taken.
    LONG id = InterlockedIncrement(&ctx->RequestIdCounter);
    if (id == 0) id = InterlockedIncrement(&ctx->RequestIdCounter);
    return static_cast<ULONG>(id);
}

// ---- USB devices

VOID EvtUcxUsbDeviceEndpointsConfigure(UCXCONTROLLER, WDFREQUEST Request) {
    auto* p = static_cast<ENDPOINTS_CONFIGURE*>(requestArg(Request));
    if (!p) {
        WdfRequestComplete(Request, STATUS_INVALID_PARAMETER);
        return;
    }
    VELM_LOG_INFO("EndpointsToEnableCount=%u,EndpointsToEnable=%p,EndpointsToDisableCount=%u,EndpointsToDisable=%p,"
                  "EndpointsEnabledAndUnchangedCount=%u,EndpointsEnabledAndUnchanged=%p,FailureFlags=%u,"
                  "ExitLatencyDelta=%u,ConfigurationValue=%u,InterfaceNumber=%u,AlternateSetting=%u",
                  static_cast<unsigned>(p->EndpointsToEnableCount), static_cast<void*>(p->EndpointsToEnable),
                  static_cast<unsigned>(p->EndpointsToDisableCount), static_cast<void*>(p->EndpointsToDisable),
                  static_cast<unsigned>(p->EndpointsEnabledAndUnchangedCount),
                  static_cast<void*>(p->EndpointsEnabledAndUnchanged), static_cast<unsigned>(p->FailureFlags),
                  static_cast<unsigned>(p->ExitLatencyDelta), static_cast<unsigned>(p->ConfigurationValue),
                  static_cast<unsigned>(p->InterfaceNumber), static_cast<unsigned>(p->AlternateSetting));
    for (ULONG i = 0; p->EndpointsToEnable && i < p->EndpointsToEnableCount; ++i)
        WdfIoQueueStart(queueOf(p->EndpointsToEnable[i]));
    for (ULONG i = 0; p->EndpointsToDisable && i < p->EndpointsToDisableCount; ++i)
        WdfIoQueueStop(queueOf(p->EndpointsToDisable[i]), nullptr, nullptr);
    WdfRequestComplete(Request, STATUS_SUCCESS);
}

VOID EvtUcxUsbDeviceEnable(UCXCONTROLLER, WDFREQUEST Request) {
    VELM_LOG_WARN("");
    auto* p = static_cast<USBDEVICE_ENABLE*>(requestArg(Request));
    if (p && p->DefaultEndpoint) WdfIoQueueStart(queueOf(p->DefaultEndpoint));
    WdfRequestComplete(Request, STATUS_SUCCESS);
}

VOID EvtUcxUsbDeviceDisable(UCXCONTROLLER, WDFREQUEST Request) {
    VELM_LOG_WARN("");
    auto* p = static_cast<USBDEVICE_DISABLE*>(requestArg(Request));
    if (p && p->DefaultEndpoint) WdfIoQueueStop(queueOf(p->DefaultEndpoint), nullptr, nullptr);
    WdfRequestComplete(Request, STATUS_SUCCESS);
}

VOID EvtUcxUsbDeviceReset(UCXCONTROLLER UcxController, WDFREQUEST Request) {
    WDFDEVICE device = deviceOfController(UcxController);
    auto* p = static_cast<USBDEVICE_RESET*>(requestArg(Request));
    if (!p || !p->DefaultEndpoint) {
        DispatchRequestCompletion(device, Request, STATUS_INVALID_PARAMETER);
        return;
    }
    if (p->EndpointsToDisableCount && p->EndpointsToDisable) {
        VELM_LOG_WARN("Disabling %d endpoints!", static_cast<int>(p->EndpointsToDisableCount));
        for (ULONG i = 0; i < p->EndpointsToDisableCount; ++i)
            WdfIoQueueStop(queueOf(p->EndpointsToDisable[i]), nullptr, nullptr);
    }
    // The reset names the device only while its port still holds it, as abort
    // and endpoint reset do: once it was unplugged, or the next device took the
    // port, the hub is told nothing and the reset fails as its device is gone.
    // The post gate holds it to this reading (its plug and its manager's
    // session) until its message is queued, as it holds a transfer.
    const ENDPOINT_QUEUE_CONTEXT* q = WdfObjectGet_ENDPOINT_QUEUE_CONTEXT(queueOf(p->DefaultEndpoint));
    POST_GATE gate{};
    const ULONG address = PortDeviceForPost(device, q->PortNumber, q->PortGeneration, &gate);
    if (address == 0) {
        VELM_LOG_WARN("Port %u no longer holds the device", static_cast<unsigned>(q->PortNumber));
        DispatchRequestCompletion(device, Request, STATUS_NO_SUCH_DEVICE);
        return;
    }
    ULONG requestId = 0;
    REQUEST_CONTEXT* rc = nullptr;
    NTSTATUS status = parkForHub(device, Request, address, 0, HANDLER_RESET_PORT, gate, &requestId, &rc, nullptr);
    if (!NT_SUCCESS(status)) {
        DispatchRequestCompletion(device, Request, status);
        return;
    }
    // The request is the pending queue's now: only what was taken before, and
    // its context under the reference parkForHub took, from here on.
    DRIVER_MSG msg = BuildResetPortMsg(requestId, address);
    if (!msg.bytes) VELM_LOG_ERROR("No memory allocating ResetPort msg");
    if (WDFREQUEST back = PostForHub(device, Request, rc, gate, requestId, &msg, &status)) {
        DispatchRequestCompletion(device, back, status);
    } else if (NT_SUCCESS(status)) {
        VELM_LOG_INFO("Remote reset sent!");
    }
}

VOID EvtUcxUsbDeviceAddress(UCXCONTROLLER, WDFREQUEST Request) {
    auto* p = static_cast<USBDEVICE_ADDRESS*>(requestArg(Request));
    VELM_LOG_INFO("VirtualAddress=%d", p ? static_cast<int>(p->UsbDeviceAddress) : 0);
    WdfRequestComplete(Request, STATUS_SUCCESS);
}

VOID EvtUcxUsbDeviceUpdate(UCXCONTROLLER, WDFREQUEST Request) {
    auto* p = static_cast<USBDEVICE_UPDATE*>(requestArg(Request));
    if (p)
        VELM_LOG_INFO("Flags=%u,DeviceDescriptor=%p,BosDescriptor=%p,MaxExitLatency=%u,IsHub=%u,FailureFlags=%u,"
                      "Usb20HardwareLpmParameters=%u,RootPortResumeTime=%u,",
                      static_cast<unsigned>(p->Flags), static_cast<void*>(p->DeviceDescriptor),
                      static_cast<void*>(p->BosDescriptor), static_cast<unsigned>(p->MaxExitLatency),
                      static_cast<unsigned>(p->IsHub), static_cast<unsigned>(p->FailureFlags),
                      static_cast<unsigned>(p->Usb20HardwareLpmParameters), static_cast<unsigned>(p->RootPortResumeTime));
    WdfRequestComplete(Request, STATUS_SUCCESS);
}

VOID EvtUcxUsbDeviceHubInfo(UCXCONTROLLER, WDFREQUEST Request) {
    VELM_LOG_WARN("");
    WdfRequestComplete(Request, STATUS_SUCCESS);
}

// ---- endpoints

NTSTATUS EvtUcxUsbDeviceDefaultEndpointAdd(UCXCONTROLLER UcxController, UCXUSBDEVICE UcxUsbDevice, ULONG MaxPacketSize,
                                           PUCXENDPOINT_INIT EndpointInit) {
    VELM_LOG_INFO("MaxPacketSize=%u", static_cast<unsigned>(MaxPacketSize));
    UCX_DEFAULT_ENDPOINT_EVENT_CALLBACKS callbacks;
    UCX_DEFAULT_ENDPOINT_EVENT_CALLBACKS_INIT(&callbacks, EvtUcxEndpointPurge, EvtUcxEndpointStart, EvtUcxEndpointAbort,
                                              EvtUcxEndpointOkToCancelTransfers, EvtUcxDefaultEndpointUpdate);
    UcxDefaultEndpointInitSetEventCallbacks(EndpointInit, &callbacks);
    // Endpoint 0, control: the queue's descriptor fields stay 0.
    return createEndpoint(UcxController, UcxUsbDevice, EndpointInit, true, nullptr);
}

NTSTATUS EvtUcxUsbDeviceEndpointAdd(UCXCONTROLLER UcxController, UCXUSBDEVICE UcxUsbDevice,
                                    PUSB_ENDPOINT_DESCRIPTOR EndpointDescriptor, ULONG EndpointDescriptorBufferLength,
                                    PUSB_SUPERSPEED_ENDPOINT_COMPANION_DESCRIPTOR Companion,
                                    PUCXENDPOINT_INIT EndpointInit) {
    if (!EndpointDescriptor || EndpointDescriptorBufferLength < sizeof(USB_ENDPOINT_DESCRIPTOR)) {
        VELM_LOG_STATUS(STATUS_INVALID_PARAMETER);
        return STATUS_INVALID_PARAMETER;
    }
    const USB_ENDPOINT_DESCRIPTOR& d = *EndpointDescriptor;
    if (Companion)
        VELM_LOG_INFO("ep=0x%02x,bmAttributes=0x%02x,MaxPacketSize=%u,epLen=%u,SSECD:bMaxBurst=0x%02x,bmAttributes=0x%02x,"
                      "wBytesPerInterval=0x%04x",
                      static_cast<unsigned>(d.bEndpointAddress), static_cast<unsigned>(d.bmAttributes),
                      static_cast<unsigned>(d.wMaxPacketSize), static_cast<unsigned>(EndpointDescriptorBufferLength),
                      static_cast<unsigned>(Companion->bMaxBurst), static_cast<unsigned>(Companion->bmAttributes),
                      static_cast<unsigned>(Companion->wBytesPerInterval));
    else
        VELM_LOG_INFO("ep=0x%02x,bmAttributes=0x%02x,MaxPacketSize=%u,epLen=%u, NO SSCD",
                      static_cast<unsigned>(d.bEndpointAddress), static_cast<unsigned>(d.bmAttributes),
                      static_cast<unsigned>(d.wMaxPacketSize), static_cast<unsigned>(EndpointDescriptorBufferLength));
    UCX_ENDPOINT_EVENT_CALLBACKS callbacks;
    UCX_ENDPOINT_EVENT_CALLBACKS_INIT(&callbacks, EvtUcxEndpointPurge, EvtUcxEndpointStart, EvtUcxEndpointAbort,
                                      EvtUcxEndpointReset, EvtUcxEndpointOkToCancelTransfers,
                                      EvtUcxEndpointStaticStreamsAdd, EvtUcxEndpointStaticStreamsEnable,
                                      EvtUcxEndpointStaticStreamsDisable);
    UcxEndpointInitSetEventCallbacks(EndpointInit, &callbacks);
    return createEndpoint(UcxController, UcxUsbDevice, EndpointInit, false, EndpointDescriptor);
}

// The endpoint's transfers that wait for the hub are cancelled. The hub's late
// answer for one of them finds no request; one whose message had not gone yet
// never goes. Then the hub is told to give up those it may hold, in the session
// their messages went to: once that has ended, the address may be another
// device's. coveredUpTo: an abort's own message went at its start, after every
// transfer numbered up to it; only one posted beside or after that message
// needs another. Null when no message of the abort's went (a purge, or an
// abort whose message could not be made or queued): every transfer the hub may
// hold needs one.
static void cancelWaitingForHub(WDFDEVICE device, UCXENDPOINT endpoint, const LONG* coveredUpTo) {
    bool held = false;
    bool ownSession = false;
    LONG session = 0;
    while (WDFREQUEST request = takeRequestOfEndpoint(ControllerGetContext(device)->PendingQueue, endpoint)) {
        REQUEST_CONTEXT* rc = WdfObjectGet_REQUEST_CONTEXT(request);
        const LONG sent = GiveUpTransfer(rc);
        if (sent == TRANSFER_POSTED && (!coveredUpTo || static_cast<LONG>(static_cast<ULONG>(rc->PostNumber) - static_cast<ULONG>(*coveredUpTo)) > 0)) {
            held = true;
            ownSession = true;
            session = rc->Gate.Session;
        }
        held = held || (sent == TRANSFER_NOT_TRACKED && !coveredUpTo);
        SetUnansweredUrb(request, USBD_STATUS_CANCELED);
        DispatchRequestCompletion(device, request, STATUS_CANCELLED);
    }
    if (!held) return;
    ULONG address;
    UCHAR endpointAddress;
    POST_GATE gate;
    endpointAddresses(endpoint, &address, &endpointAddress, &gate);
    if (ownSession) gate.Session = session;
    postPipeRequest(device, MSG_ABORT_PIPE, address, endpointAddress, gate);
}

VOID EvtUcxEndpointPurge(UCXCONTROLLER, UCXENDPOINT UcxEndpoint) {
    VELM_LOG_WARN("");
    // The purge completes every outstanding transfer of the endpoint before it
    // completes itself, as the abort does: those in its queue go with the queue's
    // purge, those waiting for the hub are cancelled once it is empty, and those
    // on their way to completion are waited for.
    HoldEndpointTransfers(UcxEndpoint, ENDPOINT_PURGE_PENDING);
    WdfIoQueuePurge(queueOf(UcxEndpoint), Endpoint_WdfEvtPurgeComplete, UcxEndpoint);
}

VOID Endpoint_WdfEvtPurgeComplete(WDFQUEUE Queue, WDFCONTEXT Context) {
    auto endpoint = static_cast<UCXENDPOINT>(Context);
    VELM_LOG_INFO("");
    // Transfers the hub still holds are given up there too, as a caller's cancel
    // of one does.
    cancelWaitingForHub(WdfIoQueueGetDevice(Queue), endpoint, nullptr);
    ReleaseEndpointTransfer(endpoint);
}

VOID EvtUcxEndpointStart(UCXCONTROLLER, UCXENDPOINT UcxEndpoint) {
    VELM_LOG_INFO("");
    WdfIoQueueStart(queueOf(UcxEndpoint));
}

VOID EvtUcxEndpointAbort(UCXCONTROLLER UcxController, UCXENDPOINT UcxEndpoint) {
    ULONG address;
    UCHAR endpointAddress;
    POST_GATE gate;
    endpointAddresses(UcxEndpoint, &address, &endpointAddress, &gate);
    VELM_LOG_INFO("address %u, ep 0x%02x", static_cast<unsigned>(address), static_cast<unsigned>(endpointAddress));
    WDFDEVICE device = deviceOfController(UcxController);
    UCX_ENDPOINT_CONTEXT* e = WdfObjectGet_UCX_ENDPOINT_CONTEXT(UcxEndpoint);
    // The count is read before the message goes: a transfer posted after this
    // reading may have reached the hub after the message, and is told once more.
    // The message covers the transfers up to it only once it is on its way: one
    // that could not be made or queued covers none, and the abort's completion
    // tells the hub of every transfer it may hold, as a cancel would.
    const LONG postsBefore = InterlockedCompareExchange(&ControllerGetContext(device)->TransferPosts, 0, 0);
    const bool sent = postPipeRequest(device, MSG_ABORT_PIPE, address, endpointAddress, gate);
    InterlockedExchange(&e->AbortPostsBefore, postsBefore);
    InterlockedExchange(&e->AbortMessageSent, sent ? 1 : 0);
    // The hub's answer is not awaited, but every transfer of the endpoint ends
    // before the abort does: those still in its queue go with the purge, those
    // waiting for the hub are cancelled once the queue is empty, and those on
    // their way to completion are waited for. The abort holds one count of the
    // endpoint's transfers until the queue is empty; the last count to go ends it.
    HoldEndpointTransfers(UcxEndpoint, ENDPOINT_ABORT_PENDING);
    WdfIoQueueStopAndPurge(queueOf(UcxEndpoint), Endpoint_WdfEvtAbortComplete, UcxEndpoint);
}

VOID Endpoint_WdfEvtAbortComplete(WDFQUEUE Queue, WDFCONTEXT Context) {
    auto endpoint = static_cast<UCXENDPOINT>(Context);
    VELM_LOG_INFO("");
    UCX_ENDPOINT_CONTEXT* e = WdfObjectGet_UCX_ENDPOINT_CONTEXT(endpoint);
    const LONG coveredUpTo = InterlockedCompareExchange(&e->AbortPostsBefore, 0, 0);
    const bool sent = InterlockedCompareExchange(&e->AbortMessageSent, 0, 0) != 0;
    cancelWaitingForHub(WdfIoQueueGetDevice(Queue), endpoint, sent ? &coveredUpTo : nullptr);
    ReleaseEndpointTransfer(endpoint);
}

VOID EvtUcxEndpointOkToCancelTransfers(UCXENDPOINT) { VELM_LOG_INFO(""); }

VOID EvtUcxDefaultEndpointUpdate(UCXCONTROLLER, WDFREQUEST Request) {
    VELM_LOG_INFO("");
    WdfRequestComplete(Request, STATUS_SUCCESS);
}

VOID EvtUcxEndpointReset(UCXCONTROLLER UcxController, UCXENDPOINT UcxEndpoint, WDFREQUEST Request) {
    ULONG address;
    UCHAR endpointAddress;
    POST_GATE gate;
    endpointAddresses(UcxEndpoint, &address, &endpointAddress, &gate);
    VELM_LOG_WARN("Address %u, Ep 0x%02x", static_cast<unsigned>(address), static_cast<unsigned>(endpointAddress));
    postPipeRequest(deviceOfController(UcxController), MSG_RESET_PIPE, address, endpointAddress, gate);
    WdfRequestComplete(Request, STATUS_SUCCESS);
}

// ---- static streams

NTSTATUS EvtUcxEndpointStaticStreamsAdd(UCXENDPOINT UcxEndpoint, ULONG NumberOfStreams, PUCXSSTREAMS_INIT Init) {
    VELM_LOG_INFO("*************************************************");
    UCXSSTREAMS streams;
    NTSTATUS status = UcxStaticStreamsCreate(UcxEndpoint, &Init, WDF_NO_OBJECT_ATTRIBUTES, &streams);
    if (!NT_SUCCESS(status)) {
        VELM_LOG_STATUS(status);
        return status;
    }
    WDFDEVICE device = WdfIoQueueGetDevice(queueOf(UcxEndpoint));
    for (ULONG id = 1; id <= NumberOfStreams; ++id) {
        WDF_IO_QUEUE_CONFIG config;
        WDF_IO_QUEUE_CONFIG_INIT(&config, WdfIoQueueDispatchManual);
        WDF_OBJECT_ATTRIBUTES attributes;
        WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attributes, STREAM_QUEUE_CONTEXT);
        attributes.ParentObject = UcxEndpoint;  // goes with its endpoint, as the endpoint's own queue
        WDFQUEUE queue;
        status = WdfIoQueueCreate(device, &config, &attributes, &queue);
        if (NT_SUCCESS(status)) {
            STREAM_QUEUE_CONTEXT* s = WdfObjectGet_STREAM_QUEUE_CONTEXT(queue);
            s->StreamId = id;
            s->Endpoint = UcxEndpoint;
            status = WdfIoQueueReadyNotify(queue, StreamRequestProcessor, nullptr);
        }
        if (!NT_SUCCESS(status)) {
            VELM_LOG_STATUS(status);
            return status;
        }
        STREAM_INFO info;
        STREAM_INFO_INIT(&info, queue, id);
        UcxStaticStreamsSetStreamInfo(streams, &info);
    }
    return STATUS_SUCCESS;
}

VOID EvtUcxEndpointStaticStreamsEnable(UCXENDPOINT UcxEndpoint, UCXSSTREAMS, WDFREQUEST Request) {
    VELM_LOG_INFO("************************************************");
    WDFQUEUE endpointQueue = queueOf(UcxEndpoint);
    WDFDEVICE device = WdfIoQueueGetDevice(endpointQueue);
    auto* urb = static_cast<URB*>(requestArg(Request));
    auto finish = [&](NTSTATUS status) {
        if (urb) urb->UrbHeader.Status = status;
        DispatchRequestCompletion(device, Request, status);
    };
    if (!urb) {
        finish(STATUS_INVALID_PARAMETER);
        return;
    }
    urb->UrbHeader.Status = USBD_STATUS_SUCCESS;
    URB_OPEN_STATIC_STREAMS& open = urb->UrbOpenStaticStreams;
    if (open.Hdr.Function != URB_FUNCTION_OPEN_STATIC_STREAMS ||
        open.StreamInfoVersion != URB_OPEN_STATIC_STREAMS_VERSION_100) {
        VELM_LOG_ERROR("Unknown static stream enable URB type %u", static_cast<unsigned>(open.Hdr.Function));
        finish(STATUS_UNEXPECTED_IO_ERROR);
        return;
    }
    // The copy is walked in whole stream entries: a count of none, a missing
    // array or another entry size cannot be read that way.
    if (open.NumberOfStreams == 0 || !open.Streams || open.StreamInfoSize != sizeof(USBD_STREAM_INFORMATION)) {
        VELM_LOG_ERROR("Invalid static stream information (%u streams of %u bytes)",
                       static_cast<unsigned>(open.NumberOfStreams), static_cast<unsigned>(open.StreamInfoSize));
        finish(STATUS_INVALID_PARAMETER);
        return;
    }
    const size_t bytes = static_cast<size_t>(open.NumberOfStreams) * open.StreamInfoSize;
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    attributes.ParentObject = device;
    WDFMEMORY memory;
    PVOID buffer = nullptr;
    if (!NT_SUCCESS(WdfMemoryCreate(&attributes, NonPagedPoolNx, TAG_STREAM_INFO, bytes, &memory, &buffer))) {
        VELM_LOG_ERROR("No memory allocating ucxEndpoint streams WD stream request context");
        finish(STATUS_NO_MEMORY);
        return;
    }
    RtlCopyMemory(buffer, open.Streams, bytes);
    UCX_ENDPOINT_CONTEXT* e = WdfObjectGet_UCX_ENDPOINT_CONTEXT(UcxEndpoint);
    e->StreamInfo = memory;
    e->StreamCount = open.NumberOfStreams;
    e->StreamInfoSize = open.StreamInfoSize;

    // As a device reset: the opening names the device only while the port holds
    // the endpoint's plug, and the post gate holds it to that reading.
    const ENDPOINT_QUEUE_CONTEXT* q = WdfObjectGet_ENDPOINT_QUEUE_CONTEXT(endpointQueue);
    POST_GATE gate{};
    const ULONG address = PortDeviceForPost(device, q->PortNumber, q->PortGeneration, &gate);
    if (address == 0) {
        VELM_LOG_WARN("Port %u no longer holds the device", static_cast<unsigned>(q->PortNumber));
        finish(STATUS_NO_SUCH_DEVICE);
        return;
    }
    // Once the request is handed over, its URB is its caller's again and the
    // endpoint may go with its device: what the message needs is taken now.
    const ULONG streams = open.NumberOfStreams;
    const UCHAR endpointAddress = q->bEndpointAddress;
    ULONG requestId = 0;
    REQUEST_CONTEXT* rc = nullptr;
    NTSTATUS status = parkForHub(device, Request, address, endpointAddress, HANDLER_STREAM, gate,
                                 &requestId, &rc, "No memory allocating alloc stream request context");
    if (!NT_SUCCESS(status)) {
        finish(status);
        return;
    }
    // The request is the pending queue's now: only what was taken before, and
    // its context under the reference parkForHub took, from here on.
    DRIVER_MSG msg = BuildAllocStreamsMsg(requestId, address, streams, endpointAddress);
    if (!msg.bytes) VELM_LOG_ERROR("No memory allocating AllocStreamMessage");
    // The hub's StreamAck completes it once its message is on its way.
    if (PostForHub(device, Request, rc, gate, requestId, &msg, &status)) finish(status);
}

VOID EvtUcxEndpointStaticStreamsDisable(UCXENDPOINT, UCXSSTREAMS, WDFREQUEST Request) {
    VELM_LOG_WARN("");
    WdfRequestComplete(Request, STATUS_SUCCESS);
}
