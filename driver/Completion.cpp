// The completion path: requests whose status is known wait in the driver's
// completion list and are completed one at a time by the completion DPC, in the
// order in which they arrived.
//
// The list is the driver's own rather than a framework queue. A request in a
// queue can be cancelled: the queue's cancel callback would get it out of its
// turn, and with an answer the hub gave already (its data in the buffer, its
// URB filled in) turned into a cancellation. Nor may a cancel callback put its
// request into a queue: the framework lets it only complete the request. So
// the endpoint and pending queues' cancel callbacks hand their requests here,
// as every other end of a transfer does, behind the ends decided before them.

#include "driver/Driver.h"

namespace {

// Pushes the request onto the posted list (newest first) in one step.
void postCompletion(WDF_CONTROLLER_CONTEXT* ctx, WDFREQUEST request, REQUEST_CONTEXT* rc) {
    PVOID head = InterlockedCompareExchangePointer(&ctx->CompletionPosted, nullptr, nullptr);  // read in one step
    for (;;) {
        rc->NextCompletion = static_cast<WDFREQUEST>(head);
        const PVOID seen = InterlockedCompareExchangePointer(&ctx->CompletionPosted, request, head);
        if (seen == head) return;
        head = seen;
    }
}

// The first request on its way to completion, taken off the list; null when
// none is left. Only the holder of CompletionActive (or the DPC's cleanup)
// calls it: it moves what was posted, oldest first, behind the list.
WDFREQUEST takeNextCompletion(WDF_CONTROLLER_CONTEXT* ctx) {
    auto posted = static_cast<WDFREQUEST>(InterlockedExchangePointer(&ctx->CompletionPosted, nullptr));
    WDFREQUEST oldestFirst = nullptr;
    const WDFREQUEST last = posted;
    while (posted) {
        REQUEST_CONTEXT* rc = WdfObjectGet_REQUEST_CONTEXT(posted);
        const WDFREQUEST next = rc->NextCompletion;
        rc->NextCompletion = oldestFirst;
        oldestFirst = posted;
        posted = next;
    }
    if (oldestFirst) {
        if (ctx->CompletionTail)
            WdfObjectGet_REQUEST_CONTEXT(ctx->CompletionTail)->NextCompletion = oldestFirst;
        else
            ctx->CompletionHead = oldestFirst;
        ctx->CompletionTail = last;
    }
    const WDFREQUEST first = ctx->CompletionHead;
    if (!first) return nullptr;
    ctx->CompletionHead = WdfObjectGet_REQUEST_CONTEXT(first)->NextCompletion;
    if (!ctx->CompletionHead) ctx->CompletionTail = nullptr;
    return first;
}

void completeAsDecided(WDFREQUEST request) {
    CompleteRequest(request, WdfObjectGet_REQUEST_CONTEXT(request)->CompletionStatus);
}

}  // namespace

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
    WDF_CONTROLLER_CONTEXT* ctx = ControllerGetContext(Device);
    postCompletion(ctx, Request, rc);
    // Queued already: that run, or the one it queues, takes this request too.
    WdfDpcEnqueue(ctx->CompletionDpc);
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

VOID EvtDpcCompleteRequest(WDFDPC Dpc) {
    WDF_CONTROLLER_CONTEXT* ctx = ControllerGetContext(static_cast<WDFDEVICE>(WdfDpcGetParentObject(Dpc)));
    // The DPC may run beside itself (queued again while it runs): only the run
    // that holds the list completes, one request a run, so completions never
    // overtake each other.
    if (InterlockedCompareExchange(&ctx->CompletionActive, 1, 0) != 0) return;
    if (WDFREQUEST request = takeNextCompletion(ctx)) completeAsDecided(request);
    const bool more = ctx->CompletionHead != nullptr;
    InterlockedExchange(&ctx->CompletionActive, 0);
    // A request posted while this run held the list may have queued a run that
    // found it held: look once more after letting go.
    if (more || InterlockedCompareExchangePointer(&ctx->CompletionPosted, nullptr, nullptr)) WdfDpcEnqueue(Dpc);
}

VOID EvtDpcCleanup(WDFOBJECT Dpc) {
    // The device is going and the DPC will not run any more: what waits for it
    // is completed here, once each, in its order.
    WDF_CONTROLLER_CONTEXT* ctx = ControllerGetContext(WdfDpcGetParentObject(static_cast<WDFDPC>(Dpc)));
    while (WDFREQUEST request = takeNextCompletion(ctx)) completeAsDecided(request);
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
