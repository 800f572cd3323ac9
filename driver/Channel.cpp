// The manager channel: the write control carries one manager message in, the
// read control is parked until the driver has a message for the manager.

#include "driver/Driver.h"

namespace {

constexpr ULONG TAG_OUTBOUND = POOL_TAG("kq01");

// SessionUpTo: a request whose message was decided in that session or an earlier one.
enum class ScanKey { RequestId, DeviceAddress, Endpoint, SessionUpTo };
constexpr ULONG64 ANY_KIND = ~0ull;  // a scan that takes a request whatever answers it

// What the driver keeps of a handle; null for a sender without one.
FILE_CONTEXT* fileContext(WDFFILEOBJECT file) { return file ? FileGetContext(file) : nullptr; }

// Whether a handle has a logout reply waiting for its next read (interlocked:
// also read without the session lock).
bool owesLogoutReply(FILE_CONTEXT* handle) {
    return handle && InterlockedCompareExchange(&handle->OwedLogoutReplies, 0, 0) > 0;
}

// Whether a handle is to be told that its session was taken: only once no
// reply to its logouts is due to it any more (interlocked, as above).
bool takenToTell(FILE_CONTEXT* handle) {
    return handle && InterlockedCompareExchange(&handle->Taken, 0, 0) &&
           InterlockedCompareExchange(&handle->LogoutRepliesDue, 0, 0) == 0;
}

// Whether the delivery leaves a handle's reads alone: it is owed logout
// replies, or a read of it is being completed with one (serveHandleNotes).
// Under SessionLock.
bool awaitsItsNotes(FILE_CONTEXT* handle) { return handle && (owesLogoutReply(handle) || handle->Serving); }

// Judged by the request's context alone: the request is still the queue's, and
// may be completed by whoever takes it meanwhile.
bool matches(WDFREQUEST request, ScanKey by, ULONG_PTR key, ULONG64 answeredBy) {
    const REQUEST_CONTEXT* rc = WdfObjectGet_REQUEST_CONTEXT(request);
    if (!rc) return false;
    bool keyMatches = false;
    switch (by) {
    case ScanKey::RequestId: keyMatches = rc->RequestId == key; break;
    case ScanKey::DeviceAddress: keyMatches = rc->DeviceAddress == key; break;
    case ScanKey::Endpoint: keyMatches = reinterpret_cast<ULONG_PTR>(rc->Endpoint) == key; break;
    case ScanKey::SessionUpTo: keyMatches = SessionNoLaterThan(rc->Gate.Session, static_cast<LONG>(key)); break;
    }
    return keyMatches && (answeredBy == ANY_KIND || rc->AnsweredBy == answeredBy);
}

// Walks the queue without taking requests out, and takes out the first that
// matches. A request that leaves the queue while we look at it restarts the
// walk from the head.
WDFREQUEST scanQueue(WDFQUEUE queue, ScanKey by, ULONG_PTR key, ULONG64 answeredBy = ANY_KIND) {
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
        if (!matches(found, by, key, answeredBy)) {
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

// The manager's next parked read request, waiting for one while the session
// the message belongs to is open or closing. Null when that session has ended
// or is not open (nobody logged in), or when the device is going: the message
// then has nobody to go to. A logout reply offered to a read too small for it
// still waits for a reader with room: its session ends only once it is
// delivered. A logout reply (LogoutReply) also goes once the delivery of an
// earlier reply of its session has ended that session: its holder wrote a
// second logout while the session was closing, and every logout of the holder
// is answered. Nothing else is posted in a closing session, and the session's
// next change (a login, the holder's close) moves the counter on.
// The session is checked and the read taken in one step under the session lock,
// and only a read of the handle that began the session is taken: a session that
// ends meanwhile, or a next manager's read parked early, never gets the message.
// The queue is asked before every wait: the event is auto-reset, so reads parked
// while nobody waited may have left a single signal between them. A handle
// that is owed logout replies of an ended session gets those first
// (serveHandleNotes): its reads are not taken for anything else until the
// reads that carry them are completed, and the serving signals once it is
// done, as the signals of the reads parked meanwhile may all have been spent
// here.
WDFREQUEST nextReadRequest(WDF_CONTROLLER_CONTEXT* ctx, LONG session, bool logoutReply) {
    for (;;) {
        WDFREQUEST request = nullptr;
        NTSTATUS status = STATUS_NO_MORE_ENTRIES;
        WdfSpinLockAcquire(ctx->SessionLock);
        // Once the device is going nobody will read, and the removal must not wait.
        const bool deliverable = !ctx->Removing &&
                                 InterlockedCompareExchange(&ctx->SessionCounter, 0, 0) == session &&
                                 (logoutReply || InterlockedCompareExchange(&ctx->SessionOpen, 0, 0) != SESSION_CLOSED);
        if (deliverable) {
            auto manager =
                static_cast<WDFFILEOBJECT>(InterlockedCompareExchangePointer(&ctx->SessionFile, nullptr, nullptr));
            if (!awaitsItsNotes(fileContext(manager)))
                status = manager ? WdfIoQueueRetrieveRequestByFileObject(ctx->RxQueue, manager, &request)
                                 : WdfIoQueueRetrieveNextRequest(ctx->RxQueue, &request);
        }
        WdfSpinLockRelease(ctx->SessionLock);
        if (!deliverable) return nullptr;
        if (NT_SUCCESS(status)) return request;
        if (status != STATUS_NO_MORE_ENTRIES) VELM_LOG_STATUS(status);
        status = KeWaitForSingleObject(&ctx->RxAvailable, Executive, KernelMode, FALSE, nullptr);
        if (!NT_SUCCESS(status)) VELM_LOG_STATUS(status);
    }
}

// How a session ends: by a login (Next's), by the close of the handle that
// began it, or with no handle to blame (the manager gone without one).
enum class SessionEnd { Login, Close, Gone };

// The session ends when Closing is null or is the handle that began it, and
// the following one begins: opened by Next's login when Opens, else closed
// until the next login. Ended is set to the session that ended. False when
// Closing began no current session and nothing changed. The login object
// leaves with the session, taken under the same lock, so a close decided
// before a new login never deletes that login's object. A login that ends the
// session of another handle still holding it sets Taken to that handle,
// referenced, for the caller to tell (serveHandleNotes) and let go.
bool switchSession(WDF_CONTROLLER_CONTEXT* ctx, WDFFILEOBJECT closing, WDFFILEOBJECT next, bool opens, SessionEnd how,
                   LONG* begun, LONG* ended, WDFFILEOBJECT* taken) {
    PVOID login = nullptr;
    WdfSpinLockAcquire(ctx->SessionLock);
    const auto previous =
        static_cast<WDFFILEOBJECT>(InterlockedCompareExchangePointer(&ctx->SessionFile, nullptr, nullptr));
    const bool ends = !closing || previous == closing;
    if (ends) {
        if (FILE_CONTEXT* holder = fileContext(previous)) {
            if (how == SessionEnd::Login && previous != next && holder->HoldsLogin && !holder->Closed) {
                InterlockedExchange(&holder->Taken, 1);
                WdfObjectReference(previous);
                *taken = previous;
            }
            holder->HoldsLogin = 0;
        }
        if (FILE_CONTEXT* manager = fileContext(next)) {
            manager->HoldsLogin = 1;
            InterlockedExchange(&manager->Taken, 0);
        }
        *ended = InterlockedCompareExchange(&ctx->SessionCounter, 0, 0);
        const LONG session = InterlockedIncrement(&ctx->SessionCounter);
        if (begun) *begun = session;
        InterlockedExchangePointer(&ctx->SessionFile, next);
        InterlockedExchange(&ctx->SessionOpen, opens ? SESSION_OPEN : SESSION_CLOSED);
        login = InterlockedExchangePointer(&ctx->LoginObject, nullptr);
    }
    WdfSpinLockRelease(ctx->SessionLock);
    if (login) WdfObjectDelete(login);
    return ends;
}

// What a session that ended leaves: its plugs go and the requests waiting in
// it fail; so do those of earlier sessions whose own end has not come yet (a
// login's end takes what a slow close left). Nothing of a later session: this
// runs after the gate is let go, and the next manager may have logged in,
// bound and been sent a transfer meanwhile.
// Once the device is going, nothing is released: its removal completes the
// requests still waiting, and the ports go with it.
void releaseSession(WDFDEVICE device, LONG ended) {
    WDF_CONTROLLER_CONTEXT* ctx = ControllerGetContext(device);
    WdfSpinLockAcquire(ctx->SessionLock);
    const bool going = ctx->Removing != 0;
    if (!going) ++ctx->ReleasesRunning;
    WdfSpinLockRelease(ctx->SessionLock);
    if (going) return;
    UnplugSessionPorts(device, ended);
    FailSessionPending(device, ended);
    WdfSpinLockAcquire(ctx->SessionLock);
    const bool removalWaits = --ctx->ReleasesRunning == 0 && ctx->Removing;
    WdfSpinLockRelease(ctx->SessionLock);
    if (removalWaits) KeSetEvent(&ctx->ReleasesDone, IO_NO_INCREMENT, FALSE);
}

void serveHandleNotes(WDFDEVICE device, WDFFILEOBJECT file);

void endSession(WDFDEVICE device, WDFFILEOBJECT closing, WDFFILEOBJECT next, bool opens, SessionEnd how,
                LONG* begun = nullptr) {
    WDF_CONTROLLER_CONTEXT* ctx = ControllerGetContext(device);
    // Behind the bind gate: a bind or an unbind that was checked in the ending
    // session has plugged or unplugged its port before the switch (and the
    // unplug below takes what it plugged); one checked after it is refused.
    KeWaitForSingleObject(&ctx->BindGate, Executive, KernelMode, FALSE, nullptr);
    LONG ended = 0;
    WDFFILEOBJECT taken = nullptr;
    const bool switched = switchSession(ctx, closing, next, opens, how, begun, &ended, &taken);
    KeSetEvent(&ctx->BindGate, IO_NO_INCREMENT, FALSE);
    if (!switched) return;
    // What is still on its way belongs to the session that ended: the delivery
    // drops it rather than hand it to the next manager or wait for ever.
    KeSetEvent(&ctx->RxAvailable, IO_NO_INCREMENT, FALSE);
    if (taken) {
        VELM_LOG_INFO("The manager session was taken by a later login; its holder is told at its read");
        serveHandleNotes(device, taken);
        WdfObjectDereference(taken);
    }
    releaseSession(device, ended);
}

// Moves what was posted (newest first) behind the delivery list, oldest first,
// and delivers the list's messages in order until nothing is left.
void deliverPosted(WDFDEVICE device, WDF_CONTROLLER_CONTEXT* ctx) {
    for (;;) {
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
        DispatchMsgToUserspace(device, &node->Msg, node->Session, node->Writer);
        ctx->DeliveryHead = node->Next;
        if (!ctx->DeliveryHead) ctx->DeliveryTail = nullptr;
        if (node->Writer) WdfObjectDereference(node->Writer);
        ExFreePool(node);
    }
}

void completeWith(WDFREQUEST request, NTSTATUS status) { WdfRequestComplete(request, status); }

// A node for the outbound list; null (logged) when it cannot be allocated.
OUTBOUND_MSG* allocOutbound() {
    auto* node = static_cast<OUTBOUND_MSG*>(ExAllocatePool2(POOL_FLAG_NON_PAGED, sizeof(OUTBOUND_MSG), TAG_OUTBOUND));
    if (!node) VELM_LOG_STATUS(STATUS_INSUFFICIENT_RESOURCES);
    return node;
}

// The node takes the message over.
void fillOutbound(OUTBOUND_MSG* node, DRIVER_MSG* message, LONG session) {
    node->Msg = *message;
    node->Session = session;
    node->Writer = nullptr;
    message->bytes = nullptr;
    message->size = 0;
}

// A node for the outbound list that takes the message over; null (logged, the
// caller keeps the message) when it cannot be allocated.
OUTBOUND_MSG* newOutbound(DRIVER_MSG* message) {
    OUTBOUND_MSG* node = allocOutbound();
    if (node) fillOutbound(node, message, 0);
    return node;
}

void pushOutbound(WDF_CONTROLLER_CONTEXT* ctx, OUTBOUND_MSG* node) {
    PVOID head;
    do {
        head = InterlockedCompareExchangePointer(&ctx->OutboundPosted, nullptr, nullptr);
        node->Next = static_cast<OUTBOUND_MSG*>(head);
    } while (InterlockedCompareExchangePointer(&ctx->OutboundPosted, node, head) != head);
}

// The session a login began (Session, still closed) opens with the login's
// answer as its first message: in one step under the session lock the answer
// is posted in the next session and the counter moves on to it, so whatever
// was posted meanwhile (a stray client's bind, the end of the session before)
// stays behind in the closed one and is dropped. Reply may be null (it could
// not be allocated): the session opens all the same. Nothing opens when
// another login or the close of this one came first; the answer has no reader
// then.
void openSessionWithAnswer(WDFDEVICE device, LONG session, DRIVER_MSG* reply) {
    WDF_CONTROLLER_CONTEXT* ctx = ControllerGetContext(device);
    OUTBOUND_MSG* node = reply ? newOutbound(reply) : nullptr;
    WdfSpinLockAcquire(ctx->SessionLock);
    const bool current = InterlockedCompareExchange(&ctx->SessionCounter, 0, 0) == session;
    if (current) {
        if (node) {
            node->Session = session + 1;
            pushOutbound(ctx, node);
        }
        InterlockedIncrement(&ctx->SessionCounter);
        InterlockedExchange(&ctx->SessionOpen, SESSION_OPEN);
    }
    WdfSpinLockRelease(ctx->SessionLock);
    if (node && !current) {
        VELM_LOG_INFO("dropped message type %u: no manager to read it", node->Msg.bytes[MSG_OFFSET_TYPE]);
        FreeDriverMsg(&node->Msg);
        ExFreePool(node);
    } else if (node) {
        WdfWorkItemEnqueue(ctx->DeliveryWorkItem);
    }
}

// A message goes to the session open now, or, through the post gate, only to
// the session and the plug its sender decided on (Gate; see Driver.h). Nobody is
// logged in, the gate's session ended or its port changed, or the session is
// closing (its logout reply, which ends it, is on its way already): refused at
// once, so that a request that would wait for the hub's answer to it fails now
// instead of never. The checks are made before the list node is allocated and
// again, with the request's claim (when one is given), in the step that queues
// the message, under the session lock: a login between the two would hand a
// message of the session before to the next manager, an unbind and a bind of
// the same address between them would hand the old plug's message to the new
// one after its port assignment (posted under this lock after the port's
// change), a logout reply between them would leave it to be dropped, and a
// request given up between them would still reach the hub, after its abort. A
// session that ends after that step drops the message on the way instead; the
// request waiting for it is failed by that end. STATUS_CANCELLED: the request
// was given up.
NTSTATUS postInSession(WDFDEVICE device, DRIVER_MSG* message, const POST_GATE* gate, REQUEST_CONTEXT* claim,
                       const LONG* onlySession = nullptr) {
    WDF_CONTROLLER_CONTEXT* ctx = ControllerGetContext(device);
    auto admitted = [&](LONG* session) {
        *session = InterlockedCompareExchange(&ctx->SessionCounter, 0, 0);
        if (InterlockedCompareExchange(&ctx->SessionOpen, 0, 0) != SESSION_OPEN) return false;
        if (onlySession && *onlySession != *session) return false;
        if (!gate) return true;
        if (gate->Session != *session || gate->PortNumber == 0 ||
            gate->PortNumber > static_cast<ULONG>(ctx->Usb2Ports) + ctx->Usb3Ports)
            return false;
        return PortGeneration(&ctx->Ports[gate->PortNumber - 1]) == gate->PortGeneration;
    };
    LONG session = 0;
    WdfSpinLockAcquire(ctx->SessionLock);
    const bool open = admitted(&session);
    WdfSpinLockRelease(ctx->SessionLock);
    if (!open) return STATUS_NO_SUCH_DEVICE;
    OUTBOUND_MSG* node = allocOutbound();
    if (!node) return STATUS_INSUFFICIENT_RESOURCES;
    NTSTATUS status = STATUS_SUCCESS;
    WdfSpinLockAcquire(ctx->SessionLock);
    LONG now = 0;
    if (!admitted(&now) || now != session) {
        status = STATUS_NO_SUCH_DEVICE;
    } else {
        // Noted before the claim: whoever finds the request posted reads it.
        if (claim) claim->PostNumber = InterlockedIncrement(&ctx->TransferPosts);
        if (claim && InterlockedCompareExchange(&claim->Sent, TRANSFER_POSTED, TRANSFER_SENDING) != TRANSFER_SENDING) {
            status = STATUS_CANCELLED;
        } else {
            fillOutbound(node, message, session);
            pushOutbound(ctx, node);
        }
    }
    WdfSpinLockRelease(ctx->SessionLock);
    if (!NT_SUCCESS(status)) {
        ExFreePool(node);
        return status;
    }
    WdfWorkItemEnqueue(ctx->DeliveryWorkItem);
    return STATUS_SUCCESS;
}

// Whether Sender is the handle whose login began the session and that session
// is open or closing; under SessionLock.
bool holdsSessionLocked(WDF_CONTROLLER_CONTEXT* ctx, WDFFILEOBJECT sender) {
    return InterlockedCompareExchange(&ctx->SessionOpen, 0, 0) != SESSION_CLOSED &&
           InterlockedCompareExchangePointer(&ctx->SessionFile, nullptr, nullptr) == sender;
}

// The logout reply closes its session as it is posted: what was posted before
// it still reaches the manager, and nothing after it is taken (it would be
// dropped once the reply's delivery ends the session, leaving a transfer to
// wait for an answer that never comes). The manager still holds the session
// until the reply is delivered: what it answers meanwhile is taken, a second
// logout too, whose reply follows the first. Only the holder (Sender) gets a
// reply, checked in the step that posts it: a login or a close between a
// check and the post would otherwise close the next manager's session, or
// leave it a reply it never asked for. STATUS_ACCESS_DENIED when Sender does
// not hold the session.
NTSTATUS postLogoutReply(WDFDEVICE device, WDFFILEOBJECT sender, DRIVER_MSG* reply) {
    WDF_CONTROLLER_CONTEXT* ctx = ControllerGetContext(device);
    OUTBOUND_MSG* node = allocOutbound();
    if (!node) return STATUS_INSUFFICIENT_RESOURCES;
    WdfSpinLockAcquire(ctx->SessionLock);
    const bool holds = holdsSessionLocked(ctx, sender);
    if (holds) {
        InterlockedExchange(&ctx->SessionOpen, SESSION_CLOSING);
        fillOutbound(node, reply, InterlockedCompareExchange(&ctx->SessionCounter, 0, 0));
        // It has given the session up: a login now takes nothing from it, and
        // the reply is its own whatever comes before the delivery.
        if (FILE_CONTEXT* writer = fileContext(sender)) {
            writer->HoldsLogin = 0;
            InterlockedIncrement(&writer->LogoutRepliesDue);
            WdfObjectReference(sender);
            node->Writer = sender;
        }
        pushOutbound(ctx, node);
    }
    WdfSpinLockRelease(ctx->SessionLock);
    if (!holds) {
        ExFreePool(node);
        return STATUS_ACCESS_DENIED;
    }
    WdfWorkItemEnqueue(ctx->DeliveryWorkItem);
    return STATUS_SUCCESS;
}

// Copies the message into the read and completes it; returns the status it
// completed with. The size travels also with a failure: a reader whose buffer
// was too small learns what it needs and asks again.
NTSTATUS completeReadWith(WDFREQUEST request, const DRIVER_MSG& message) {
    WDFMEMORY memory;
    NTSTATUS status = WdfRequestRetrieveOutputMemory(request, &memory);
    if (NT_SUCCESS(status)) {
        status = WdfMemoryCopyFromBuffer(memory, 0, message.bytes, message.size);
        if (!NT_SUCCESS(status) && status != STATUS_BUFFER_TOO_SMALL) VELM_LOG_STATUS(status);
    } else {
        VELM_LOG_STATUS(status);
    }
    WdfRequestCompleteWithInformation(request, status, message.size);
    return status;
}

// A logout reply whose session a login ended before its delivery: it is owed
// to the handle that wrote it, unless that handle is closing or the device is
// going. True when it was noted; it stays due to the handle until served.
bool oweLogoutReply(WDF_CONTROLLER_CONTEXT* ctx, WDFFILEOBJECT writer) {
    FILE_CONTEXT* handle = fileContext(writer);
    if (!handle) return false;
    WdfSpinLockAcquire(ctx->SessionLock);
    const bool owed = !ctx->Removing && !handle->Closed;
    if (owed) InterlockedIncrement(&handle->OwedLogoutReplies);
    WdfSpinLockRelease(ctx->SessionLock);
    return owed;
}

// A logout reply of the ordered list that is delivered into its writer's read,
// or dropped: no longer due to the writer.
void settleLogoutReply(WDF_CONTROLLER_CONTEXT* ctx, WDFFILEOBJECT writer) {
    FILE_CONTEXT* handle = fileContext(writer);
    if (!handle) return;
    WdfSpinLockAcquire(ctx->SessionLock);
    InterlockedDecrement(&handle->LogoutRepliesDue);
    WdfSpinLockRelease(ctx->SessionLock);
}

// Gives a handle what it is owed, one parked read of it at a time: first the
// replies to its logouts that a login overtook, then, once no reply is due to
// it any more, the notice that a login took its session (the read completes
// with STATUS_ACCESS_DENIED). What is owed and a read of the handle are taken
// in one step under the session lock, and every read looks here once it is
// parked (HandleUserspaceRx): a note made while no read was parked goes to the
// next one, and a read parked while the note is made is found by one side or
// the other. One caller serves a handle at a time (Serving): another that
// comes meanwhile leaves it to the one under way, which looks again when its
// read is completed.
void serveHandleNotes(WDFDEVICE device, WDFFILEOBJECT file) {
    WDF_CONTROLLER_CONTEXT* ctx = ControllerGetContext(device);
    FILE_CONTEXT* handle = fileContext(file);
    if (!handle) return;
    for (;;) {
        const bool replyOwed = owesLogoutReply(handle);
        if (!replyOwed && !takenToTell(handle)) return;
        // Made before the lock is taken; the reply is the same for every logout.
        // One that cannot be made still takes the read: the read completes
        // with STATUS_INSUFFICIENT_RESOURCES below and the reply stays owed to
        // the next one, for nothing else serves a read that is parked already.
        DRIVER_MSG reply{};
        if (replyOwed) {
            reply = BuildLogoutAckMsg();
            if (!reply.bytes) VELM_LOG_ERROR("Allocation failure");
        }
        WDFREQUEST read = nullptr;
        bool answersLogout = false;
        WdfSpinLockAcquire(ctx->SessionLock);
        if (!ctx->Removing && !handle->Closed && !handle->Serving &&
            (owesLogoutReply(handle) || takenToTell(handle))) {
            NTSTATUS status = WdfIoQueueRetrieveRequestByFileObject(ctx->RxQueue, file, &read);
            if (!NT_SUCCESS(status) || status == STATUS_NO_MORE_ENTRIES) {
                if (status != STATUS_NO_MORE_ENTRIES) VELM_LOG_STATUS(status);
                read = nullptr;
            } else {
                handle->Serving = 1;
                if (owesLogoutReply(handle)) {
                    answersLogout = true;
                    InterlockedDecrement(&handle->OwedLogoutReplies);
                } else {
                    InterlockedExchange(&handle->Taken, 0);
                }
            }
        }
        WdfSpinLockRelease(ctx->SessionLock);
        if (answersLogout && !replyOwed) {
            // Owed only since the look above: made now, outside the lock.
            reply = BuildLogoutAckMsg();
            if (!reply.bytes) VELM_LOG_ERROR("Allocation failure");
        }
        if (!read) {
            if (reply.bytes) FreeDriverMsg(&reply);
            return;
        }
        bool replied = false;
        if (!answersLogout) {
            WdfRequestCompleteWithInformation(read, STATUS_ACCESS_DENIED, 0);
        } else if (!reply.bytes) {
            WdfRequestCompleteWithInformation(read, STATUS_INSUFFICIENT_RESOURCES, 0);
        } else {
            replied = completeReadWith(read, reply) != STATUS_BUFFER_TOO_SMALL;
        }
        WdfSpinLockAcquire(ctx->SessionLock);
        if (replied)
            InterlockedDecrement(&handle->LogoutRepliesDue);
        else if (answersLogout && !handle->Closed)
            InterlockedIncrement(&handle->OwedLogoutReplies);  // still owed, to a read with room
        handle->Serving = 0;
        WdfSpinLockRelease(ctx->SessionLock);
        // The delivery has left this handle's reads alone meanwhile, and the
        // signals of the reads parked since may all have been spent on that:
        // it looks again now.
        KeSetEvent(&ctx->RxAvailable, IO_NO_INCREMENT, FALSE);
        if (reply.bytes) FreeDriverMsg(&reply);
    }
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
    case HANDLER_STREAM:
    case HANDLER_BULK_INTERRUPT:
    case HANDLER_PIPE_REQUEST:
    case HANDLER_ISO:
    case HANDLER_CTRL:
    case HANDLER_RESET_PORT: {
        // The hub's answer to a request of the driver: only the handle that
        // holds the session (open, or closing until the manager has its logout
        // reply) may write one; anyone else could complete a transfer of the
        // manager's device with its own data or status. One check, here,
        // before a handler looks at the pending queue, is enough: a request is
        // answered by the id of the one message posted for it, in one session,
        // and no id is handed out twice. A session that ends after this check
        // fails the requests waiting in it (endSession, ProcessHubLogout), so an
        // acknowledgement checked while its sender held the session finds a
        // request of that session that the end has not failed yet (the
        // sender's to answer) or none; the next session's requests carry ids
        // posted only to the next manager.
        LONG session = 0;
        if (!SenderHoldsSession(Device, WdfRequestGetFileObject(Request), &session)) {
            VELM_LOG_WARN("Acknowledgement of handler class %d (request %u) of address %u refused: its sender does not "
                          "hold the open manager session",
                          static_cast<int>(h.handlerClass), static_cast<unsigned>(h.requestId),
                          static_cast<unsigned>(h.address));
            completeWith(Request, STATUS_ACCESS_DENIED);
            return;
        }
        switch (h.handlerClass) {
        case HANDLER_STREAM: HandleStreamAck(Device, Request, Message, Size); return;
        case HANDLER_BULK_INTERRUPT: HandleBulkInterruptAck(Device, Request, Message, Size); return;
        case HANDLER_PIPE_REQUEST: HandlePipeRequestAck(Device, Request, Message, Size); return;
        case HANDLER_ISO: HandleIsoAck(Device, Request, Message, Size); return;
        case HANDLER_CTRL: HandleCtrlAck(Device, Request, Message, Size); return;
        default: HandleResetPortAck(Device, Request, Message, Size); return;
        }
    }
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
    // Read, and held, before the request is parked: from then on whoever takes
    // it may complete it, and its handle may close and go.
    const WDFFILEOBJECT reader = WdfRequestGetFileObject(Request);
    if (reader) WdfObjectReference(reader);
    NTSTATUS status = WdfRequestForwardToIoQueue(Request, ctx->RxQueue);
    if (NT_SUCCESS(status)) {
        KeSetEvent(&ctx->RxAvailable, IO_NO_INCREMENT, FALSE);
        if (reader) {
            serveHandleNotes(Device, reader);
            WdfObjectDereference(reader);
        }
        return;
    }
    if (reader) WdfObjectDereference(reader);
    if (status == STATUS_WDF_BUSY) {
        completeWith(Request, STATUS_NO_SUCH_DEVICE);
        return;
    }
    VELM_LOG_STATUS(status);
    completeWith(Request, status);
}

NTSTATUS PostMsg(DRIVER_MSG* Message, WDFDEVICE Device) { return postInSession(Device, Message, nullptr, nullptr); }

NTSTATUS PostSessionMsg(DRIVER_MSG* Message, WDFDEVICE Device, LONG Session) {
    return postInSession(Device, Message, nullptr, nullptr, &Session);
}

NTSTATUS PostGatedMsg(DRIVER_MSG* Message, WDFDEVICE Device, const POST_GATE* Gate, REQUEST_CONTEXT* Claim) {
    // No gate names no plug: nothing the stack asked goes without one.
    if (!Gate) return STATUS_NO_SUCH_DEVICE;
    return postInSession(Device, Message, Gate, Claim);
}

LONG GiveUpTransfer(REQUEST_CONTEXT* Context) {
    return Context ? InterlockedExchange(&Context->Sent, TRANSFER_GIVEN_UP) : TRANSFER_NOT_TRACKED;
}

LONG ManagerSession(WDF_CONTROLLER_CONTEXT* Context) {
    return InterlockedCompareExchange(&Context->SessionCounter, 0, 0);
}

BOOLEAN SenderHoldsSession(WDFDEVICE Device, WDFFILEOBJECT Sender, LONG* Session) {
    WDF_CONTROLLER_CONTEXT* ctx = ControllerGetContext(Device);
    WdfSpinLockAcquire(ctx->SessionLock);
    *Session = InterlockedCompareExchange(&ctx->SessionCounter, 0, 0);
    // Closed also between a login's unplug and its answer: nobody's binds count
    // then, not even the new manager's, which has not heard that it is logged in.
    // Closing (the logout reply is on its way) still counts: until the manager
    // has the reply, what it writes answers for its session, which the
    // delivery of the reply then ends.
    const bool holds = holdsSessionLocked(ctx, Sender);
    WdfSpinLockRelease(ctx->SessionLock);
    return holds ? TRUE : FALSE;
}

VOID EvtWorkItemDispatchMsg(WDFWORKITEM WorkItem) {
    WDFDEVICE device = WdfObjectGet_WORKITEM_CONTEXT(WorkItem)->Device;
    WDF_CONTROLLER_CONTEXT* ctx = ControllerGetContext(device);
    // The framework may start this item again while a run of it still waits for
    // a read: one run delivers, the others leave what they were queued for to it.
    // The deliverer looks for posted messages once more after it steps down, so
    // a message whose run found it still delivering is not left behind.
    while (InterlockedCompareExchange(&ctx->DeliveryActive, 1, 0) == 0) {
        deliverPosted(device, ctx);
        InterlockedExchange(&ctx->DeliveryActive, 0);
        if (!InterlockedCompareExchangePointer(&ctx->OutboundPosted, nullptr, nullptr)) return;
    }
}

VOID DispatchMsgToUserspace(WDFDEVICE Device, DRIVER_MSG* Message, LONG Session, WDFFILEOBJECT Writer) {
    WDF_CONTROLLER_CONTEXT* ctx = ControllerGetContext(Device);
    const bool logoutReply = Message->bytes[MSG_OFFSET_TYPE] == MSG_HUB_LOGOUT_ACK;
    bool owed = false;
    for (;;) {
        WDFREQUEST request = nextReadRequest(ctx, Session, logoutReply);
        if (!request) {
            // A login ended the reply's session first (or its writer closed):
            // the reply is still the writer's, and goes to its next read
            // without holding up what follows it here.
            owed = logoutReply && oweLogoutReply(ctx, Writer);
            if (!owed)
                VELM_LOG_INFO("dropped message type %u: no manager to read it", Message->bytes[MSG_OFFSET_TYPE]);
            break;
        }
        const NTSTATUS status = completeReadWith(request, *Message);
        const bool delivered = status != STATUS_BUFFER_TOO_SMALL && (NT_SUCCESS(status) || logoutReply);
        if (!delivered) continue;
        // The logout ends only now, once the read that carried its reply is
        // completed: until the manager has the reply, what it writes (an answer
        // to a transfer above all) is still its session's and taken. Ending the
        // session before the completion would refuse an answer the manager
        // wrote while its reply was on its way, and leave that transfer to wait
        // for an answer nobody may give.
        if (logoutReply) ProcessHubLogout(Device, &Session);
        break;
    }
    FreeDriverMsg(Message);
    if (logoutReply && Writer) {
        // Owed now, or no longer due: what waited for it (the owed reply
        // itself, the notice that a login took the writer's session) goes to
        // the writer's read now.
        if (!owed) settleLogoutReply(ctx, Writer);
        serveHandleNotes(Device, Writer);
    }
}

VOID HandleHubLogin(WDFDEVICE Device, WDFREQUEST Request) {
    LONG session = 0;
    const NTSTATUS status = ProcessHubLogin(Device, WdfRequestGetFileObject(Request), &session);
    DRIVER_MSG reply = BuildLoginAckMsg(NT_SUCCESS(status) ? 0 : 0xFF);
    if (!reply.bytes) VELM_LOG_ERROR("Allocation failure");
    openSessionWithAnswer(Device, session, reply.bytes ? &reply : nullptr);
    if (reply.bytes) FreeDriverMsg(&reply);  // left here only when no list node could take it
    completeWith(Request, STATUS_SUCCESS);
}

NTSTATUS ProcessHubLogin(WDFDEVICE Device, WDFFILEOBJECT Manager, LONG* Session) {
    VELM_LOG_INFO("");
    WDF_CONTROLLER_CONTEXT* ctx = ControllerGetContext(Device);
    if (InterlockedCompareExchangePointer(&ctx->LoginObject, nullptr, nullptr)) ProcessHubLogout(Device);
    // A new manager starts with no device of an earlier session plugged in and
    // no request waiting for an answer it will never send. The session is its
    // handle's from here on; it opens with the answer to this login
    // (HandleHubLogin), which reaches it also when the login object cannot be
    // made.
    LONG begun = 0;
    endSession(Device, nullptr, Manager, false, SessionEnd::Login, &begun);
    if (Session) *Session = begun;
    WDFOBJECT login = nullptr;
    NTSTATUS status = WdfObjectCreate(WDF_NO_OBJECT_ATTRIBUTES, &login);
    if (!NT_SUCCESS(status)) {
        VELM_LOG_STATUS(status);
        return status;
    }
    // Two logins at once: the later object wins, the other goes.
    if (PVOID earlier = InterlockedExchangePointer(&ctx->LoginObject, login)) WdfObjectDelete(earlier);
    return status;
}

VOID HandleHubLogout(WDFDEVICE Device, WDFREQUEST Request) {
    // Only the session's holder ends it: anyone else's logout (a client that
    // never logged in, an earlier manager whose stop comes after the next
    // one's login) would hand the holder a reply it never asked for and end
    // its session under it. Refused at once, as that sender's other writes.
    const WDFFILEOBJECT sender = WdfRequestGetFileObject(Request);
    LONG session = 0;
    NTSTATUS status = SenderHoldsSession(Device, sender, &session) ? STATUS_SUCCESS : STATUS_ACCESS_DENIED;
    if (NT_SUCCESS(status)) {
        DRIVER_MSG reply = BuildLogoutAckMsg();
        if (!reply.bytes) {
            VELM_LOG_ERROR("Allocation failure");
        } else {
            status = postLogoutReply(Device, sender, &reply);
            if (!NT_SUCCESS(status)) FreeDriverMsg(&reply);
        }
    }
    if (status == STATUS_ACCESS_DENIED) {
        VELM_LOG_WARN("Logout refused: its sender does not hold the open manager session");
        completeWith(Request, STATUS_ACCESS_DENIED);
        return;
    }
    completeWith(Request, STATUS_SUCCESS);
}

VOID ProcessHubLogout(WDFDEVICE Device, const LONG* Session) {
    WDF_CONTROLLER_CONTEXT* ctx = ControllerGetContext(Device);
    PVOID login = nullptr;
    bool ends = false;
    LONG ended = 0;
    // Behind the bind gate, as every session end: a bind its holder wrote
    // before the reply was delivered has plugged its port by now, and the
    // release below takes it; one checked after this is refused.
    KeWaitForSingleObject(&ctx->BindGate, Executive, KernelMode, FALSE, nullptr);
    WdfSpinLockAcquire(ctx->SessionLock);
    ended = InterlockedCompareExchange(&ctx->SessionCounter, 0, 0);
    // The reply to a second logout of the holder finds its session ended by
    // the first reply's delivery: it ends nothing again.
    if (!Session || (ended == *Session && InterlockedCompareExchange(&ctx->SessionOpen, 0, 0) != SESSION_CLOSED)) {
        // Messages posted after the logout have no manager to go to. A login
        // about to replace this one opens its own session right after.
        ends = true;
        InterlockedExchange(&ctx->SessionOpen, SESSION_CLOSED);
        login = InterlockedExchangePointer(&ctx->LoginObject, nullptr);
    }
    WdfSpinLockRelease(ctx->SessionLock);
    KeSetEvent(&ctx->BindGate, IO_NO_INCREMENT, FALSE);
    if (!ends) return;
    VELM_LOG_INFO("");
    if (login) WdfObjectDelete(login);
    // Nobody may answer the session's requests any more, nor unbind its
    // devices: they go now, as at the close of its handle, rather than wait
    // for the next login or the close.
    releaseSession(Device, ended);
}

VOID EndManagerSession(WDFDEVICE Device) { endSession(Device, nullptr, nullptr, false, SessionEnd::Gone); }

VOID EndSessionOfHandle(WDFDEVICE Device, WDFFILEOBJECT File) {
    if (!File) return;
    // Nothing is delivered to a closing handle any more: a reply it is owed is
    // dropped, and a delivery that waits for its read stops waiting.
    if (FILE_CONTEXT* handle = fileContext(File)) {
        WDF_CONTROLLER_CONTEXT* ctx = ControllerGetContext(Device);
        WdfSpinLockAcquire(ctx->SessionLock);
        handle->Closed = 1;
        InterlockedExchange(&handle->OwedLogoutReplies, 0);
        WdfSpinLockRelease(ctx->SessionLock);
        KeSetEvent(&ctx->RxAvailable, IO_NO_INCREMENT, FALSE);
    }
    // A handle that sent no login (a second client, or an earlier manager whose
    // close comes after the next one's login) owns no session.
    endSession(Device, File, nullptr, false, SessionEnd::Close);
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
    // Failing a waiting request is an answer to it, so only the holder of the
    // session gives it, as for every acknowledgement; anyone else's
    // unknown message changes nothing but gets the same answer.
    LONG session = 0;
    if (h.requestId != 0 && SenderHoldsSession(Device, WdfRequestGetFileObject(Request), &session)) {
        if (WDFREQUEST pending = GetRequestInQueue(ctx->PendingQueue, h.requestId))
            DispatchRequestCompletion(Device, pending, STATUS_INTERNAL_ERROR);
    }
    completeWith(Request, STATUS_INVALID_PARAMETER);
}

WDFREQUEST GetRequestInQueue(WDFQUEUE Queue, ULONG RequestId) {
    // Id 0 marks messages that answer no request; the counter may wrap onto it,
    // but such a message must still not take a waiting request.
    if (RequestId == 0) return nullptr;
    return scanQueue(Queue, ScanKey::RequestId, RequestId);
}

WDFREQUEST GetRequestInQueueOfKind(WDFQUEUE Queue, ULONG RequestId, ULONG64 AnsweredBy) {
    if (RequestId == 0) return nullptr;
    return scanQueue(Queue, ScanKey::RequestId, RequestId, AnsweredBy);
}

WDFREQUEST takeRequestForAddress(WDFQUEUE Queue, ULONG Address) {
    return scanQueue(Queue, ScanKey::DeviceAddress, Address);
}

WDFREQUEST takeRequestOfEndpoint(WDFQUEUE Queue, UCXENDPOINT Endpoint) {
    return scanQueue(Queue, ScanKey::Endpoint, reinterpret_cast<ULONG_PTR>(Endpoint));
}

VOID FailPendingForAddress(WDFDEVICE Device, ULONG Address) {
    WDF_CONTROLLER_CONTEXT* ctx = ControllerGetContext(Device);
    while (WDFREQUEST request = takeRequestForAddress(ctx->PendingQueue, Address)) {
        SetUnansweredUrb(request, USBD_STATUS_DEVICE_GONE);
        DispatchRequestCompletion(Device, request, STATUS_NO_SUCH_DEVICE);
    }
}

VOID FailSessionPending(WDFDEVICE Device, LONG Session) {
    WDF_CONTROLLER_CONTEXT* ctx = ControllerGetContext(Device);
    while (WDFREQUEST request = scanQueue(ctx->PendingQueue, ScanKey::SessionUpTo, static_cast<ULONG_PTR>(Session))) {
        SetUnansweredUrb(request, USBD_STATUS_DEVICE_GONE);
        DispatchRequestCompletion(Device, request, STATUS_NO_SUCH_DEVICE);
    }
}
