// The completion path: requests whose status is known wait in the completion
// queue and are completed one at a time by the completion DPC, in the order in
// which they arrived.

#include "driver/Driver.h"

VOID DispatchRequestCompletion(WDFDEVICE Device, WDFREQUEST Request, NTSTATUS Status) {
    REQUEST_CONTEXT* rc = WdfObjectGet_REQUEST_CONTEXT(Request);
    if (!rc) {
        WDF_OBJECT_ATTRIBUTES attributes;
        WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attributes, REQUEST_CONTEXT);
        PVOID context = nullptr;
        NTSTATUS status = WdfObjectAllocateContext(Request, &attributes, &context);
        if (!NT_SUCCESS(status)) {
            VELM_LOG_STATUS(status);
            VELM_LOG_ERROR("RequestContext Failure");
            CompleteRequest(Request, status);
            return;
        }
        rc = static_cast<REQUEST_CONTEXT*>(context);
    }
    // A transfer whose sender has not posted its message yet never posts it now.
    GiveUpTransfer(rc);
    rc->CompletionStatus = Status;
    NTSTATUS status = WdfRequestForwardToIoQueue(Request, ControllerGetContext(Device)->CompletionQueue);
    if (!NT_SUCCESS(status)) {
        VELM_LOG_STATUS(status);
        CompleteRequest(Request, Status);
    }
}

VOID CompleteRequest(WDFREQUEST Request, NTSTATUS Status) {
    const REQUEST_CONTEXT* rc = WdfObjectGet_REQUEST_CONTEXT(Request);
    const UCXENDPOINT endpoint = rc ? rc->Endpoint : nullptr;
    WdfRequestComplete(Request, Status);
    // Only after the completion: an abort must not end before its transfers.
    if (endpoint) ReleaseEndpointTransfer(endpoint);
}

namespace {

// Changes the endpoint's transfer state in one step; returns the state before.
template <class Change>
LONG changeTransferState(UCX_ENDPOINT_CONTEXT* e, Change change) {
    LONG before = InterlockedCompareExchange(&e->TransferState, 0, 0);  // read in one step
    for (;;) {
        const LONG seen = InterlockedCompareExchange(&e->TransferState, change(before), before);
        if (seen == before) return before;
        before = seen;
    }
}

}  // namespace

VOID TrackEndpointTransfer(REQUEST_CONTEXT* Context, UCXENDPOINT Endpoint) {
    if (!Endpoint || Context->Endpoint) return;
    WdfObjectReference(Endpoint);
    changeTransferState(WdfObjectGet_UCX_ENDPOINT_CONTEXT(Endpoint), [](LONG s) { return s + 1; });
    Context->Endpoint = Endpoint;
}

VOID HoldEndpointTransfers(UCXENDPOINT Endpoint, LONG Pending) {
    WdfObjectReference(Endpoint);
    changeTransferState(WdfObjectGet_UCX_ENDPOINT_CONTEXT(Endpoint), [Pending](LONG s) { return (s + 1) | Pending; });
}

VOID ReleaseEndpointTransfer(UCXENDPOINT Endpoint) {
    UCX_ENDPOINT_CONTEXT* e = WdfObjectGet_UCX_ENDPOINT_CONTEXT(Endpoint);
    // The last count takes the flags with it: an abort or a purge that holds a
    // count after this step waits for its own release.
    const LONG before = changeTransferState(e, [](LONG s) {
        return (s & ENDPOINT_TRANSFER_COUNT_MASK) == 1 ? 0 : s - 1;
    });
    if ((before & ENDPOINT_TRANSFER_COUNT_MASK) == 1) {
        if (before & ENDPOINT_PURGE_PENDING) {
            UcxEndpointPurgeComplete(Endpoint);
            VELM_LOG_INFO("purge complete");
        }
        if (before & ENDPOINT_ABORT_PENDING) {
            UcxEndpointAbortComplete(Endpoint);
            VELM_LOG_INFO("abort complete");
        }
    }
    WdfObjectDereference(Endpoint);
}

VOID completionEvtIoCanceledOnQueue(WDFQUEUE, WDFREQUEST Request) { CompleteRequest(Request, STATUS_CANCELLED); }

namespace {

// The request on its way to the DPC: filled by the ready notification, emptied
// by the DPC (or its cleanup), each with one interlocked step.
PVOID volatile* dpcRequestSlot(WDFDPC dpc) {
    return reinterpret_cast<PVOID volatile*>(&WdfObjectGet_DPC_CONTEXT(dpc)->Request);
}

}  // namespace

VOID CompletionProcessor(WDFQUEUE Queue, WDFCONTEXT) {
    WDF_CONTROLLER_CONTEXT* ctx = ControllerGetContext(WdfIoQueueGetDevice(Queue));
    WDFREQUEST request = nullptr;
    NTSTATUS status = WdfIoQueueRetrieveNextRequest(Queue, &request);
    if (!NT_SUCCESS(status)) {
        // Empty, or stopped while the DPC holds the previous request.
        if (status != STATUS_NO_MORE_ENTRIES && status != STATUS_WDF_PAUSED) VELM_LOG_STATUS(status);
        return;
    }
    // One request at a time on its way to the DPC: the DPC starts the queue
    // again. The queue is held until then, since the device may be going.
    WdfObjectReference(Queue);
    WdfIoQueueStop(Queue, nullptr, nullptr);
    if (InterlockedCompareExchangePointer(dpcRequestSlot(ctx->CompletionDpc), request, nullptr) != nullptr) {
        // Another request is on its way already (nothing promises that ready
        // notifications never overlap): its DPC starts the queue again, and
        // this one is completed here rather than wait behind it.
        WdfObjectDereference(Queue);
        CompleteRequest(request, WdfObjectGet_REQUEST_CONTEXT(request)->CompletionStatus);
        return;
    }
    if (!WdfDpcEnqueue(ctx->CompletionDpc)) {
        // Queued already and not yet run: that run takes this request from the
        // slot, completes it and starts the queue again, as its own would have.
        VELM_LOG_ERROR("Could not DpcEnqueue!");
    }
}

VOID EvtDpcCompleteRequest(WDFDPC Dpc) {
    // The DPC may run beside itself (queued again while it runs): a run takes
    // the slot in one exchange, so each request is completed by one run, and
    // only that run starts the queue again and drops the queue's reference.
    auto request = static_cast<WDFREQUEST>(InterlockedExchangePointer(dpcRequestSlot(Dpc), nullptr));
    WDFDEVICE device = static_cast<WDFDEVICE>(WdfDpcGetParentObject(Dpc));
    if (!request) return;
    CompleteRequest(request, WdfObjectGet_REQUEST_CONTEXT(request)->CompletionStatus);
    WDFQUEUE queue = ControllerGetContext(device)->CompletionQueue;
    WdfIoQueueStart(queue);
    WdfObjectDereference(queue);
}

VOID EvtDpcCleanup(WDFOBJECT Dpc) {
    // The device is going and the DPC will not run any more: the request it was
    // to complete is completed here, once.
    auto request = static_cast<WDFREQUEST>(InterlockedExchangePointer(dpcRequestSlot(static_cast<WDFDPC>(Dpc)), nullptr));
    if (!request) return;
    CompleteRequest(request, WdfObjectGet_REQUEST_CONTEXT(request)->CompletionStatus);
    WdfObjectDereference(ControllerGetContext(WdfDpcGetParentObject(static_cast<WDFDPC>(Dpc)))->CompletionQueue);
}

VOID pendingEvtIoCanceledOnQueue(WDFQUEUE Queue, WDFREQUEST Request) {
    WDFDEVICE device = WdfIoQueueGetDevice(Queue);
    REQUEST_CONTEXT* rc = WdfObjectGet_REQUEST_CONTEXT(Request);
    // The hub is told to give the transfer up; its late answer finds no request.
    // A transfer whose message had not gone yet is given up before it goes: the
    // hub holds nothing of it. The abort goes only to the session the message
    // went to: once that session has ended, the next manager may have given the
    // address to another device.
    const LONG sent = GiveUpTransfer(rc);
    if (sent == TRANSFER_POSTED || sent == TRANSFER_NOT_TRACKED) {
        DRIVER_MSG abort =
            BuildPipeRequestMsg(MSG_ABORT_PIPE, rc ? rc->DeviceAddress : 0, rc ? rc->bEndpointAddress : 0);
        if (!abort.bytes) {
            VELM_LOG_ERROR("Allocation failure");
        } else {
            // Through the gate the transfer's message passed: its session and its plug.
            NTSTATUS status = PostGatedMsg(&abort, device, rc ? &rc->Gate : nullptr, nullptr);
            if (!NT_SUCCESS(status)) {
                VELM_LOG_STATUS(status);
                FreeDriverMsg(&abort);
            }
        }
    }
    SetUnansweredUrb(Request, USBD_STATUS_CANCELED);
    DispatchRequestCompletion(device, Request, STATUS_CANCELLED);
}
