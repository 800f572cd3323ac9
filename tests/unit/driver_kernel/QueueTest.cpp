// Queues and requests: manual and parallel dispatch, find and retrieve, stop,
// start and purge, forwarding, completion exactly once, cancellation, and the
// ready notification's serialisation.

#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "driver/kernel/IoCall.h"
#include "driver/kernel/ModelDevice.h"
#include "driver/kernel/Ucx.h"
#include "tests/support/TestEnv.h"
#include "tests/unit/driver_kernel/KernelFixture.h"

using kmodel::Framework;
using kmodel::IoCall;
using kmodel::ObjectKind;
using namespace std::chrono_literals;

namespace {

struct Probe {
    std::atomic<int> cancelled{0};
    std::atomic<int> stateCallbacks{0};
    std::atomic<int> readyCalls{0};
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
    std::atomic<int> drained{0};
};

struct QUEUE_PROBE {
    Probe* probe;
};
WDF_DECLARE_CONTEXT_TYPE(QUEUE_PROBE)

void ProbeCanceledOnQueue(WDFQUEUE queue, WDFREQUEST request) {
    WdfObjectGet_QUEUE_PROBE(queue)->probe->cancelled++;
    WdfRequestComplete(request, STATUS_CANCELLED);
}

void ProbeQueueState(WDFQUEUE, WDFCONTEXT context) { static_cast<Probe*>(context)->stateCallbacks++; }

// Takes and completes everything; never twice at once is what the probe checks.
void ProbeReadyDrain(WDFQUEUE queue, WDFCONTEXT context) {
    auto* p = static_cast<Probe*>(context);
    p->readyCalls++;
    if (p->inside.fetch_add(1) != 0) p->overlapped = true;
    WDFREQUEST r;
    while (NT_SUCCESS(WdfIoQueueRetrieveNextRequest(queue, &r))) {
        // Counted before its caller can hear of it: whoever waits for the
        // completion finds it counted.
        p->drained++;
        WdfRequestCompleteWithInformation(r, STATUS_SUCCESS, 1);
    }
    // The queue is empty now, so the next arrival makes it ready again while
    // this call is still under way: room for a second call to overlap, if the
    // model let one start.
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    p->inside--;
}

void ProbeReadyCount(WDFQUEUE, WDFCONTEXT context) { static_cast<Probe*>(context)->readyCalls++; }

WDFQUEUE manualQueue(WDFDEVICE device, Probe* probe, bool cancelCallback) {
    WDF_IO_QUEUE_CONFIG config;
    WDF_IO_QUEUE_CONFIG_INIT(&config, WdfIoQueueDispatchManual);
    if (cancelCallback) config.EvtIoCanceledOnQueue = ProbeCanceledOnQueue;
    WDF_OBJECT_ATTRIBUTES a;
    WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&a, QUEUE_PROBE);
    WDFQUEUE q = nullptr;
    EXPECT_EQ(WdfIoQueueCreate(device, &config, &a, &q), STATUS_SUCCESS);
    WdfObjectGet_QUEUE_PROBE(q)->probe = probe;
    return q;
}

std::shared_ptr<IoCall> send(WDFQUEUE q, PVOID arg1 = nullptr) { return IoCall::internalControl(q, 0x220003, arg1); }

NTSTATUS statusOf(const std::shared_ptr<IoCall>& c) {
    EXPECT_TRUE(c->wait(10s));
    return c->result().status;
}

struct Bench {
    WDFDEVICE device;
    Probe probe;
    WDFQUEUE queue;  // manual, with the cancel callback
};

struct QueueCase {
    const char* name;
    std::function<void(Bench&)> run;
};

const QueueCase queueCases[] = {
    {"a manual queue holds its requests, in order, until they are retrieved",
     [](Bench& b) {
         int urb = 0;
         auto first = send(b.queue, &urb), second = send(b.queue);
         EXPECT_FALSE(first->done());
         WDFREQUEST r;
         ASSERT_EQ(WdfIoQueueRetrieveNextRequest(b.queue, &r), STATUS_SUCCESS);
         EXPECT_EQ(r, first->request());
         WDF_REQUEST_PARAMETERS p;
         WDF_REQUEST_PARAMETERS_INIT(&p);
         WdfRequestGetParameters(r, &p);
         EXPECT_EQ(p.Parameters.Others.Arg1, &urb);  // the "others" argument carries the caller's block
         EXPECT_EQ(WdfRequestGetIoQueue(r), b.queue);
         WdfRequestCompleteWithInformation(r, STATUS_SUCCESS, 5);
         EXPECT_EQ(statusOf(first), STATUS_SUCCESS);
         EXPECT_EQ(first->result().information, 5u);
         EXPECT_FALSE(second->done());
         ASSERT_EQ(WdfIoQueueRetrieveNextRequest(b.queue, &r), STATUS_SUCCESS);
         WdfRequestComplete(r, STATUS_NO_SUCH_DEVICE);
         EXPECT_EQ(statusOf(second), STATUS_NO_SUCH_DEVICE);
     }},
    {"retrieving from an empty queue says no more entries, from a stopped one paused",
     [](Bench& b) {
         WDFREQUEST r = reinterpret_cast<WDFREQUEST>(1);
         EXPECT_EQ(WdfIoQueueRetrieveNextRequest(b.queue, &r), STATUS_NO_MORE_ENTRIES);
         EXPECT_EQ(r, nullptr);
         auto c = send(b.queue);
         WdfIoQueueStop(b.queue, nullptr, nullptr);
         EXPECT_EQ(WdfIoQueueRetrieveNextRequest(b.queue, &r), STATUS_WDF_PAUSED);
         WdfIoQueueStart(b.queue);
         ASSERT_EQ(WdfIoQueueRetrieveNextRequest(b.queue, &r), STATUS_SUCCESS);
         WdfRequestComplete(r, STATUS_SUCCESS);
     }},
    {"find walks the queue with references and retrieve-found takes the match",
     [](Bench& b) {
         auto c1 = send(b.queue), c2 = send(b.queue), c3 = send(b.queue);
         WDFREQUEST found = nullptr, next = nullptr, taken = nullptr;
         ASSERT_EQ(WdfIoQueueFindRequest(b.queue, nullptr, nullptr, nullptr, &found), STATUS_SUCCESS);
         EXPECT_EQ(found, c1->request());
         ASSERT_EQ(WdfIoQueueFindRequest(b.queue, found, nullptr, nullptr, &next), STATUS_SUCCESS);
         WdfObjectDereference(found);
         EXPECT_EQ(next, c2->request());
         ASSERT_EQ(WdfIoQueueRetrieveFoundRequest(b.queue, next, &taken), STATUS_SUCCESS);
         WdfObjectDereference(next);
         WdfRequestComplete(taken, STATUS_SUCCESS);
         EXPECT_EQ(statusOf(c2), STATUS_SUCCESS);
         // c1, c3 left; the walk ends with no more entries
         ASSERT_EQ(WdfIoQueueFindRequest(b.queue, nullptr, nullptr, nullptr, &found), STATUS_SUCCESS);
         ASSERT_EQ(WdfIoQueueFindRequest(b.queue, found, nullptr, nullptr, &next), STATUS_SUCCESS);
         WdfObjectDereference(found);
         EXPECT_EQ(next, c3->request());
         EXPECT_EQ(WdfIoQueueFindRequest(b.queue, next, nullptr, nullptr, &found), STATUS_NO_MORE_ENTRIES);
         WdfObjectDereference(next);
         WdfIoQueuePurge(b.queue, nullptr, nullptr);
     }},
    {"a found request that left the queue meanwhile is not found again",
     [](Bench& b) {
         auto c1 = send(b.queue), c2 = send(b.queue);
         WDFREQUEST found = nullptr, other = nullptr, taken = nullptr;
         ASSERT_EQ(WdfIoQueueFindRequest(b.queue, nullptr, nullptr, nullptr, &found), STATUS_SUCCESS);
         ASSERT_EQ(WdfIoQueueRetrieveNextRequest(b.queue, &other), STATUS_SUCCESS);  // someone else takes it
         EXPECT_EQ(other, found);
         EXPECT_EQ(WdfIoQueueRetrieveFoundRequest(b.queue, found, &taken), STATUS_NOT_FOUND);
         EXPECT_EQ(WdfIoQueueFindRequest(b.queue, found, nullptr, nullptr, &taken), STATUS_NOT_FOUND);
         WdfObjectDereference(found);  // the reference keeps a completed request's handle valid
         WdfRequestComplete(other, STATUS_SUCCESS);
         EXPECT_EQ(statusOf(c1), STATUS_SUCCESS);
         WdfIoQueuePurge(b.queue, nullptr, nullptr);
         EXPECT_EQ(statusOf(c2), STATUS_CANCELLED);
     }},
    {"purge cancels every queued request, refuses new ones until started, then calls back",
     [](Bench& b) {
         auto c1 = send(b.queue), c2 = send(b.queue);
         WdfIoQueuePurge(b.queue, ProbeQueueState, &b.probe);
         EXPECT_EQ(statusOf(c1), STATUS_CANCELLED);
         EXPECT_EQ(statusOf(c2), STATUS_CANCELLED);
         EXPECT_EQ(b.probe.cancelled.load(), 2);  // through the queue's cancel callback
         EXPECT_TRUE(testenv::waitFor([&] { return b.probe.stateCallbacks == 1; }));
         EXPECT_EQ(statusOf(send(b.queue)), STATUS_INVALID_DEVICE_STATE);
         WdfIoQueueStart(b.queue);
         auto c3 = send(b.queue);
         EXPECT_FALSE(c3->done());
         WdfIoQueuePurge(b.queue, nullptr, nullptr);
         EXPECT_EQ(statusOf(c3), STATUS_CANCELLED);
     }},
    {"without a cancel callback the framework completes purged requests itself",
     [](Bench& b) {
         WDFQUEUE plain = manualQueue(b.device, &b.probe, false);
         auto c = send(plain);
         WdfIoQueuePurge(plain, nullptr, nullptr);
         EXPECT_EQ(statusOf(c), STATUS_CANCELLED);
         EXPECT_EQ(b.probe.cancelled.load(), 0);
     }},
    {"the purge callback waits for the requests the driver still owns",
     [](Bench& b) {
         auto c1 = send(b.queue), c2 = send(b.queue);
         WDFREQUEST owned;
         ASSERT_EQ(WdfIoQueueRetrieveNextRequest(b.queue, &owned), STATUS_SUCCESS);
         WdfIoQueuePurge(b.queue, ProbeQueueState, &b.probe);
         EXPECT_EQ(statusOf(c2), STATUS_CANCELLED);
         EXPECT_FALSE(testenv::waitFor([&] { return b.probe.stateCallbacks != 0; }, 300ms));
         WdfRequestComplete(owned, STATUS_SUCCESS);
         EXPECT_EQ(statusOf(c1), STATUS_SUCCESS);
         EXPECT_TRUE(testenv::waitFor([&] { return b.probe.stateCallbacks == 1; }));
     }},
    {"a purge cancels only the delivered requests marked cancelable; the driver keeps the others",
     [](Bench& b) {
         WDFQUEUE pending = manualQueue(b.device, &b.probe, true);
         auto kept = send(b.queue), cancelable = send(b.queue), queued = send(b.queue);
         WDFREQUEST owned, marked;
         ASSERT_EQ(WdfIoQueueRetrieveNextRequest(b.queue, &owned), STATUS_SUCCESS);
         ASSERT_EQ(WdfIoQueueRetrieveNextRequest(b.queue, &marked), STATUS_SUCCESS);
         ASSERT_EQ(WdfRequestMarkCancelableEx(marked, [](WDFREQUEST r) { WdfRequestComplete(r, STATUS_CANCELLED); }),
                   STATUS_SUCCESS);
         WdfIoQueueStopAndPurge(b.queue, ProbeQueueState, &b.probe);
         EXPECT_EQ(statusOf(queued), STATUS_CANCELLED);
         EXPECT_EQ(statusOf(cancelable), STATUS_CANCELLED);  // its cancel routine ran
         EXPECT_FALSE(WdfRequestIsCanceled(owned)) << "not cancelable: the purge leaves it to the driver";
         // Requeued as it is: the next queue holds it, uncancelled, and the
         // purge has nothing of its own left to wait for.
         ASSERT_EQ(WdfRequestForwardToIoQueue(owned, pending), STATUS_SUCCESS);
         EXPECT_TRUE(testenv::waitFor([&] { return b.probe.stateCallbacks == 1; }));
         EXPECT_FALSE(kept->done());
         EXPECT_EQ(b.probe.cancelled.load(), 1) << "only the request that was still queued";
         WDFREQUEST r;
         ASSERT_EQ(WdfIoQueueRetrieveNextRequest(pending, &r), STATUS_SUCCESS);
         EXPECT_FALSE(WdfRequestIsCanceled(r));
         WdfRequestComplete(r, STATUS_SUCCESS);
         EXPECT_EQ(statusOf(kept), STATUS_SUCCESS);
     }},
    {"stop-and-purge keeps receiving; a start delivers what came meanwhile",
     [](Bench& b) {
         auto c1 = send(b.queue);
         ASSERT_EQ(WdfIoQueueReadyNotify(b.queue, ProbeReadyCount, &b.probe), STATUS_SUCCESS);
         EXPECT_TRUE(testenv::waitFor([&] { return b.probe.readyCalls == 1; }));
         WdfIoQueueStopAndPurge(b.queue, ProbeQueueState, &b.probe);
         EXPECT_EQ(statusOf(c1), STATUS_CANCELLED);
         auto c2 = send(b.queue);
         EXPECT_FALSE(c2->done());
         WDFREQUEST r;
         EXPECT_EQ(WdfIoQueueRetrieveNextRequest(b.queue, &r), STATUS_WDF_PAUSED);
         EXPECT_EQ(b.probe.readyCalls.load(), 1);
         WdfIoQueueStart(b.queue);  // holds a request: the notification comes again
         EXPECT_TRUE(testenv::waitFor([&] { return b.probe.readyCalls == 2; }));
         ASSERT_EQ(WdfIoQueueRetrieveNextRequest(b.queue, &r), STATUS_SUCCESS);
         EXPECT_EQ(r, c2->request());
         WdfRequestComplete(r, STATUS_SUCCESS);
         EXPECT_TRUE(testenv::waitFor([&] { return b.probe.stateCallbacks == 1; }));
     }},
    {"forwarding moves a request between queues of one device, never to a closed queue",
     [](Bench& b) {
         WDFQUEUE pending = manualQueue(b.device, &b.probe, true);
         auto c = send(b.queue);
         WDFREQUEST r;
         ASSERT_EQ(WdfIoQueueRetrieveNextRequest(b.queue, &r), STATUS_SUCCESS);
         ASSERT_EQ(WdfRequestForwardToIoQueue(r, pending), STATUS_SUCCESS);
         EXPECT_EQ(WdfIoQueueRetrieveNextRequest(b.queue, &r), STATUS_NO_MORE_ENTRIES);
         ASSERT_EQ(WdfIoQueueRetrieveNextRequest(pending, &r), STATUS_SUCCESS);

         WDFDEVICE_INIT init;
         PWDFDEVICE_INIT pinit = &init;
         WDFDEVICE other;
         ASSERT_EQ(WdfDeviceCreate(&pinit, WDF_NO_OBJECT_ATTRIBUTES, &other), STATUS_SUCCESS);
         WDFQUEUE foreign = manualQueue(other, &b.probe, true);
         EXPECT_EQ(WdfRequestForwardToIoQueue(r, foreign), STATUS_INVALID_DEVICE_REQUEST);
         WdfIoQueuePurge(b.queue, nullptr, nullptr);
         EXPECT_EQ(WdfRequestForwardToIoQueue(r, b.queue), STATUS_WDF_BUSY);
         WdfRequestComplete(r, STATUS_SUCCESS);
         EXPECT_EQ(statusOf(c), STATUS_SUCCESS);
     }},
    {"a request cancelled while the driver holds it is cancelled when it reaches a queue",
     [](Bench& b) {
         WDFQUEUE pending = manualQueue(b.device, &b.probe, true);
         auto c = send(b.queue);
         WDFREQUEST r;
         ASSERT_EQ(WdfIoQueueRetrieveNextRequest(b.queue, &r), STATUS_SUCCESS);
         EXPECT_TRUE(c->cancel());
         EXPECT_FALSE(c->done());  // the driver holds it and did not mark it cancelable
         EXPECT_EQ(WdfRequestMarkCancelableEx(r, [](WDFREQUEST) {}), STATUS_CANCELLED);
         ASSERT_EQ(WdfRequestForwardToIoQueue(r, pending), STATUS_SUCCESS);
         EXPECT_EQ(statusOf(c), STATUS_CANCELLED);
         EXPECT_EQ(b.probe.cancelled.load(), 1);
         EXPECT_FALSE(c->cancel());  // completed: nothing left to cancel
     }},
};

void PrintTo(const QueueCase& c, std::ostream* os) { *os << c.name; }

class QueueSemantics : public KernelTest, public ::testing::WithParamInterface<QueueCase> {};

}  // namespace

TEST_P(QueueSemantics, Case) {
    Bench b;
    b.device = startDevice();
    b.queue = manualQueue(b.device, &b.probe, true);
    GetParam().run(b);
    fw.reset();  // every request of the case has completed, every object gone
    EXPECT_EQ(Framework::liveObjects(ObjectKind::Request), 0);
}

INSTANTIATE_TEST_SUITE_P(Manual, QueueSemantics, ::testing::ValuesIn(queueCases), [](const auto& info) {
    std::string n;
    for (const char* p = info.param.name; *p; ++p) n += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
    return n;
});

TEST_F(KernelTest, CompletingTwiceOrCompletingAQueuedRequestFailsAnAssertion) {
    expectNoAssertions = false;
    Probe probe;
    WDFQUEUE q = manualQueue(startDevice(), &probe, true);
    auto queued = send(q);
    WDFREQUEST found;
    ASSERT_EQ(WdfIoQueueFindRequest(q, nullptr, nullptr, nullptr, &found), STATUS_SUCCESS);
    WdfRequestComplete(found, STATUS_SUCCESS);  // still the queue's
    EXPECT_TRUE(anyAssertion("completing a request that a queue still owns"));
    EXPECT_FALSE(queued->done());
    WDFREQUEST r;
    ASSERT_EQ(WdfIoQueueRetrieveFoundRequest(q, found, &r), STATUS_SUCCESS);
    WdfRequestComplete(r, STATUS_SUCCESS);
    WdfRequestComplete(r, STATUS_UNSUCCESSFUL);  // the reference keeps the handle valid
    EXPECT_TRUE(anyAssertion("a request completed twice"));
    WdfObjectDereference(found);
    EXPECT_EQ(queued->completions(), 1);
    EXPECT_EQ(queued->result().status, STATUS_SUCCESS);
    fw.reset();  // its callbacks use the probe
}

namespace {

struct REQUEST_PROBE {
    ULONG value;
};
WDF_DECLARE_CONTEXT_TYPE(REQUEST_PROBE)

}  // namespace

// Once the driver has completed a request it may read nothing of it: its
// parameters, buffers and their memory objects, file object, queue and
// information belong to the caller's I/O, and the handle itself is gone unless
// the driver took a reference before the completion, which keeps only the
// object and its contexts. The caller's side still holds the request here, as
// it often does: each call fails all the same, naming the call, before
// anything else it would answer (a buffer it lacks, a failure of its own).
TEST_F(KernelTest, ARequestIsNotReadOnceTheDriverHasCompletedIt) {
    expectNoAssertions = false;
    Probe probe;
    const WDFDEVICE device = startDevice();
    WDFQUEUE q = manualQueue(device, &probe, true);
    // Device controls, with an input and an output buffer, wait in a manual
    // default queue.
    WDF_IO_QUEUE_CONFIG controlsConfig;
    WDF_IO_QUEUE_CONFIG_INIT_DEFAULT_QUEUE(&controlsConfig, WdfIoQueueDispatchManual);
    WDFQUEUE controls = nullptr;
    ASSERT_EQ(WdfIoQueueCreate(device, &controlsConfig, WDF_NO_OBJECT_ATTRIBUTES, &controls), STATUS_SUCCESS);
    constexpr size_t kOutput = 8;
    int urb = 0;
    WDF_OBJECT_ATTRIBUTES a;
    WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&a, REQUEST_PROBE);
    WDFMEMORY outputMemory = nullptr;  // of the last request with buffers, taken before its completion
    const auto completedRequest = [&](bool referenced, bool withBuffers = false) {
        auto call = withBuffers ? IoCall::deviceControl(device, 1, {1, 2, 3}, kOutput) : send(q, &urb);
        WDFREQUEST r = nullptr;
        EXPECT_EQ(WdfIoQueueRetrieveNextRequest(withBuffers ? controls : q, &r), STATUS_SUCCESS);
        if (withBuffers) {
            EXPECT_EQ(WdfRequestRetrieveOutputMemory(r, &outputMemory), STATUS_SUCCESS);
        }
        PVOID context = nullptr;
        EXPECT_EQ(WdfObjectAllocateContext(r, &a, &context), STATUS_SUCCESS);
        static_cast<REQUEST_PROBE*>(context)->value = 7;
        if (referenced) WdfObjectReference(r);
        WdfRequestComplete(r, STATUS_SUCCESS);
        EXPECT_EQ(statusOf(call), STATUS_SUCCESS);
        return std::make_pair(call, r);  // the caller's side keeps the object alive
    };
    uint8_t bytes[4 * kOutput] = {};
    const auto noMemoryFrom = [](NTSTATUS (*retrieve)(WDFREQUEST, WDFMEMORY*)) {
        return [retrieve](WDFREQUEST r) {
            WDFMEMORY m = nullptr;
            EXPECT_FALSE(NT_SUCCESS(retrieve(r, &m)));
            EXPECT_EQ(m, nullptr);
        };
    };
    struct Read {
        const char* call;  // as the assertion names it
        std::function<void(WDFREQUEST)> read;
        bool underReference;  // allowed while the driver holds a reference
        bool withBuffers = false;  // a device control with both buffers; otherwise a request with neither
    } reads[] = {
        {"WdfRequestGetParameters",
         [](WDFREQUEST r) {
             WDF_REQUEST_PARAMETERS p;
             WDF_REQUEST_PARAMETERS_INIT(&p);
             WdfRequestGetParameters(r, &p);
             EXPECT_EQ(p.Parameters.Others.Arg1, nullptr) << "the parameters are refused";
         },
         false},
        {"WdfRequestGetIoQueue", [](WDFREQUEST r) { EXPECT_EQ(WdfRequestGetIoQueue(r), nullptr); }, false},
        {"WdfRequestGetFileObject", [](WDFREQUEST r) { WdfRequestGetFileObject(r); }, false},
        {"WdfRequestGetInformation", [](WDFREQUEST r) { WdfRequestGetInformation(r); }, false},
        {"WdfRequestIsCanceled", [](WDFREQUEST r) { WdfRequestIsCanceled(r); }, false},
        {"WdfRequestRetrieveInputBuffer",
         [](WDFREQUEST r) {
             PVOID buffer = nullptr;
             EXPECT_FALSE(NT_SUCCESS(WdfRequestRetrieveInputBuffer(r, 0, &buffer, nullptr)));
         },
         false},
        {"WdfObjectGetTypedContext",
         [](WDFREQUEST r) {
             const REQUEST_PROBE* c = WdfObjectGet_REQUEST_PROBE(r);
             if (c) {
                 EXPECT_EQ(c->value, 7u);
             }
         },
         true},
        {"WdfObjectAllocateContext",
         [](WDFREQUEST r) {
             WDF_OBJECT_ATTRIBUTES more;
             WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&more, QUEUE_PROBE);
             WdfObjectAllocateContext(r, &more, nullptr);
         },
         true},
        {"WdfObjectReference", [](WDFREQUEST r) { WdfObjectReference(r); }, false},
        // A buffer the request never had is not what is wrong.
        {"WdfRequestRetrieveInputMemory", noMemoryFrom(WdfRequestRetrieveInputMemory), false},
        {"WdfRequestRetrieveOutputMemory", noMemoryFrom(WdfRequestRetrieveOutputMemory), false},
        // Nor a failure the call would give otherwise, nor a routine missing.
        {"WdfRequestForwardToIoQueue",
         [&](WDFREQUEST r) {
             fw->failCall("WdfRequestForwardToIoQueue", STATUS_INSUFFICIENT_RESOURCES);
             EXPECT_FALSE(NT_SUCCESS(WdfRequestForwardToIoQueue(r, q)));
         },
         false},
        {"WdfRequestMarkCancelableEx",
         [](WDFREQUEST r) { EXPECT_FALSE(NT_SUCCESS(WdfRequestMarkCancelableEx(r, nullptr))); }, false},
        {"WdfRequestMarkCancelable", [](WDFREQUEST r) { WdfRequestMarkCancelable(r, nullptr); }, false},
        {"UcxIoDeviceControl", [&](WDFREQUEST r) { EXPECT_EQ(UcxIoDeviceControl(device, r, 0, 0, 1), FALSE); }, false},
        // The request the last search found: a reference lets the next search
        // start from it, and lets the driver learn that it left the queue.
        {"WdfIoQueueFindRequest",
         [&](WDFREQUEST r) {
             WDFREQUEST next = nullptr;
             EXPECT_FALSE(NT_SUCCESS(WdfIoQueueFindRequest(q, r, nullptr, nullptr, &next)));
             EXPECT_EQ(next, nullptr);
         },
         true},
        {"WdfIoQueueRetrieveFoundRequest",
         [&](WDFREQUEST r) {
             WDFREQUEST taken = nullptr;
             EXPECT_FALSE(NT_SUCCESS(WdfIoQueueRetrieveFoundRequest(q, r, &taken)));
             EXPECT_EQ(taken, nullptr);
         },
         true},
        // A buffer's memory object goes with the completion: a copy too large
        // for it is not what is wrong either.
        {"WdfMemoryGetBuffer", [&](WDFREQUEST) { EXPECT_EQ(WdfMemoryGetBuffer(outputMemory, nullptr), nullptr); },
         false, true},
        {"WdfMemoryCopyFromBuffer",
         [&](WDFREQUEST) { EXPECT_FALSE(NT_SUCCESS(WdfMemoryCopyFromBuffer(outputMemory, 0, bytes, sizeof bytes))); },
         false, true},
        {"WdfMemoryCopyToBuffer",
         [&](WDFREQUEST) { EXPECT_FALSE(NT_SUCCESS(WdfMemoryCopyToBuffer(outputMemory, 0, bytes, sizeof bytes))); },
         false, true},
    };
    for (const Read& read : reads) {
        SCOPED_TRACE(read.call);
        const auto [call, r] = completedRequest(false, read.withBuffers);
        clearAssertions();
        read.read(r);
        EXPECT_TRUE(anyAssertion(std::string(read.call) + ": the request has been completed")) << "without a reference";
        if (!read.underReference) continue;
        const auto [heldCall, held] = completedRequest(true, read.withBuffers);
        clearAssertions();
        read.read(held);
        EXPECT_TRUE(assertions().empty()) << "under the driver's reference: " << assertions().front();
        WdfObjectDereference(held);
    }
    // A reference keeps the object, never the caller's I/O.
    const auto [call, held] = completedRequest(true);
    clearAssertions();
    WDF_REQUEST_PARAMETERS p;
    WDF_REQUEST_PARAMETERS_INIT(&p);
    WdfRequestGetParameters(held, &p);
    EXPECT_TRUE(anyAssertion("WdfRequestGetParameters: the request has been completed"));
    clearAssertions();
    WdfObjectDereference(held);
    WdfObjectDereference(held);  // a second one the driver never took
    EXPECT_TRUE(anyAssertion("WdfObjectDereference: the request has been completed"));
    fw.reset();  // its callbacks use the probe
}

namespace {

// A cancel callback that tries to put its request back into a queue, there or
// (inCallback false) once it has returned, and completes it when refused.
struct RequeueAttempt {
    bool inCallback = true;
    WDFQUEUE destination = nullptr;
    std::atomic<int> calls{0};
    std::atomic<NTSTATUS> forwardStatus{STATUS_PENDING};
    std::atomic<WDFREQUEST> handed{nullptr};
};
RequeueAttempt* requeueAttempt = nullptr;

void RequeueingCanceledOnQueue(WDFQUEUE, WDFREQUEST request) {
    RequeueAttempt& a = *requeueAttempt;
    a.calls++;
    if (!a.inCallback) {
        a.handed = request;
        return;
    }
    const NTSTATUS status = WdfRequestForwardToIoQueue(request, a.destination);
    a.forwardStatus = status;
    if (!NT_SUCCESS(status)) WdfRequestComplete(request, STATUS_CANCELLED);
}

}  // namespace

// The framework hands a request cancelled in a queue to that queue's cancel
// callback once; the request stays associated with the queue, and the driver
// may only complete it, in the callback or later: a forward (a requeue) fails.
TEST_F(KernelTest, ARequestHandedToTheCancelCallbackIsCompletedOnceAndNeverRequeued) {
    expectNoAssertions = false;
    using Cancel = std::function<void(WDFQUEUE, const std::shared_ptr<IoCall>&)>;
    const Cancel byCaller = [](WDFQUEUE, const std::shared_ptr<IoCall>& c) { EXPECT_TRUE(c->cancel()); };
    const Cancel byPurge = [](WDFQUEUE q, const std::shared_ptr<IoCall>&) { WdfIoQueuePurge(q, nullptr, nullptr); };
    struct Case {
        const char* name;
        Cancel cancel;
        bool inCallback;
    } cases[] = {
        {"cancelled by its caller, forwarded from the callback", byCaller, true},
        {"purged, forwarded from the callback", byPurge, true},
        {"cancelled by its caller, forwarded once the callback returned", byCaller, false},
        {"purged, forwarded once the callback returned", byPurge, false},
    };
    WDFDEVICE device = startDevice();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RequeueAttempt attempt;
        attempt.inCallback = c.inCallback;
        requeueAttempt = &attempt;
        WDF_IO_QUEUE_CONFIG config;
        WDF_IO_QUEUE_CONFIG_INIT(&config, WdfIoQueueDispatchManual);
        config.EvtIoCanceledOnQueue = RequeueingCanceledOnQueue;
        WDFQUEUE q = nullptr;
        ASSERT_EQ(WdfIoQueueCreate(device, &config, WDF_NO_OBJECT_ATTRIBUTES, &q), STATUS_SUCCESS);
        WDF_IO_QUEUE_CONFIG_INIT(&config, WdfIoQueueDispatchManual);
        ASSERT_EQ(WdfIoQueueCreate(device, &config, WDF_NO_OBJECT_ATTRIBUTES, &attempt.destination), STATUS_SUCCESS);

        auto call = send(q);
        c.cancel(q, call);
        if (!c.inCallback) {
            ASSERT_TRUE(testenv::waitFor([&] { return attempt.handed.load() != nullptr; }));
            const NTSTATUS status = WdfRequestForwardToIoQueue(attempt.handed, attempt.destination);
            attempt.forwardStatus = status;
            if (!NT_SUCCESS(status)) WdfRequestComplete(attempt.handed, STATUS_CANCELLED);
        }
        EXPECT_EQ(statusOf(call), STATUS_CANCELLED);
        EXPECT_EQ(attempt.forwardStatus.load(), STATUS_INVALID_DEVICE_REQUEST);
        EXPECT_TRUE(anyAssertion("WdfRequestForwardToIoQueue: a request handed to EvtIoCanceledOnQueue is never requeued"));
        WDFREQUEST r = nullptr;
        EXPECT_EQ(WdfIoQueueRetrieveNextRequest(attempt.destination, &r), STATUS_NO_MORE_ENTRIES);

        // Cancelled again and purged: nothing more is handed over or completed.
        EXPECT_FALSE(call->cancel());
        WdfIoQueuePurge(q, nullptr, nullptr);
        EXPECT_TRUE(kmodel::waitQueueCallbacksIdle(q, 10s));
        EXPECT_EQ(attempt.calls.load(), 1);
        EXPECT_EQ(call->completions(), 1);
        clearAssertions();
        WdfObjectDelete(q);
        WdfObjectDelete(attempt.destination);
    }
    fw.reset();  // its callbacks use the attempt
}

// ---- the default queue: device controls in parallel

namespace {

KEVENT bothArrived;
std::atomic<int> arrived{0};

void ParallelDeviceControl(WDFQUEUE, WDFREQUEST request, size_t outputLength, size_t inputLength, ULONG code) {
    switch (code) {
    case 1: {  // waits until a second control is in the driver too
        if (++arrived == 2) KeSetEvent(&bothArrived, IO_NO_INCREMENT, FALSE);
        LONGLONG limit = -10LL * 1000 * 1000 * 10;  // 10 s
        WdfRequestComplete(request, KeWaitForSingleObject(&bothArrived, Executive, KernelMode, FALSE, &limit));
        break;
    }
    case 2: {  // input of at least 33 bytes
        PVOID buffer;
        size_t length = 0;
        NTSTATUS s = WdfRequestRetrieveInputBuffer(request, 33, &buffer, &length);
        WdfRequestCompleteWithInformation(request, s, NT_SUCCESS(s) ? length : inputLength);
        break;
    }
    case 3: {  // writes input[0] bytes into the output memory
        PVOID in;
        WDFMEMORY out;
        size_t n = 0;
        WdfRequestRetrieveInputBuffer(request, 1, &in, nullptr);
        NTSTATUS s = WdfRequestRetrieveOutputMemory(request, &out);
        if (NT_SUCCESS(s)) {
            n = static_cast<UCHAR*>(in)[0];
            std::vector<UCHAR> data(n, 0xAB);
            s = WdfMemoryCopyFromBuffer(out, 0, data.data(), n);
        }
        WdfRequestCompleteWithInformation(request, s, n);
        break;
    }
    case 4: {  // a reader's buffer: finds it zero at both ends, writes 3 bytes, says input[0] came back
        PVOID in, out;
        size_t length = 0;
        WdfRequestRetrieveInputBuffer(request, 1, &in, nullptr);
        NTSTATUS s = WdfRequestRetrieveOutputBuffer(request, 3, &out, &length);
        if (NT_SUCCESS(s)) {
            auto* bytes = static_cast<UCHAR*>(out);
            if (bytes[0] != 0 || bytes[length / 2] != 0 || bytes[length - 1] != 0) s = STATUS_UNSUCCESSFUL;
            std::memset(bytes, 0xAB, 3);
        }
        WdfRequestCompleteWithInformation(request, s, static_cast<UCHAR*>(in)[0]);
        break;
    }
    default:
        WdfRequestCompleteWithInformation(request, STATUS_INVALID_DEVICE_REQUEST, outputLength);
    }
}

// This process's resident memory in KiB.
long residentKiB() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

}  // namespace

TEST_F(KernelTest, TheDefaultQueueDispatchesDeviceControlsInParallelWithTheirBuffers) {
    WDFDEVICE device = startDevice();
    WDF_IO_QUEUE_CONFIG config;
    WDF_IO_QUEUE_CONFIG_INIT_DEFAULT_QUEUE(&config, WdfIoQueueDispatchParallel);
    config.EvtIoDeviceControl = ParallelDeviceControl;
    // Its first control waits: only a queue asked to run at passive level may.
    WDF_OBJECT_ATTRIBUTES passive;
    WDF_OBJECT_ATTRIBUTES_INIT(&passive);
    passive.ExecutionLevel = WdfExecutionLevelPassive;
    WDFQUEUE q;
    ASSERT_EQ(WdfIoQueueCreate(device, &config, &passive, &q), STATUS_SUCCESS);
    KeInitializeEvent(&bothArrived, NotificationEvent, FALSE);
    arrived = 0;

    auto a = IoCall::deviceControl(device, 1, {}, 0), b = IoCall::deviceControl(device, 1, {}, 0);
    EXPECT_EQ(statusOf(a), STATUS_SUCCESS);  // each saw the other: neither waited for the first
    EXPECT_EQ(statusOf(b), STATUS_SUCCESS);

    struct Case {
        ULONG code;
        std::vector<uint8_t> input;
        size_t capacity;
        NTSTATUS status;
        ULONG_PTR information;
    } cases[] = {
        {2, std::vector<uint8_t>(32), 0, STATUS_BUFFER_TOO_SMALL, 32},
        {2, std::vector<uint8_t>(33), 0, STATUS_SUCCESS, 33},
        {2, {}, 0, STATUS_BUFFER_TOO_SMALL, 0},
        {3, {20}, 20, STATUS_SUCCESS, 20},
        {3, {21}, 20, STATUS_BUFFER_TOO_SMALL, 21},
        {3, {1}, 0, STATUS_BUFFER_TOO_SMALL, 0},
        {9, {}, 7, STATUS_INVALID_DEVICE_REQUEST, 7},
    };
    for (auto& c : cases) {
        auto call = IoCall::deviceControl(device, c.code, c.input, c.capacity);
        ASSERT_TRUE(call->wait(10s));
        auto r = call->result();
        EXPECT_EQ(r.status, c.status) << "code " << c.code << " input " << c.input.size();
        EXPECT_EQ(r.information, c.information) << "code " << c.code;
        if (c.code == 3 && NT_SUCCESS(c.status)) {
            EXPECT_EQ(r.output, std::vector<uint8_t>(20, 0xAB));
        }
    }
    // A reader with a buffer far larger than the message it gets (the manager
    // reads every driver message into 9 MiB): zero where the driver looks, only
    // the returned bytes back, and the untouched pages never made resident.
    {
        constexpr size_t kCapacity = 64u << 20;
        const long before = residentKiB();
        auto call = IoCall::deviceControl(device, 4, {5}, kCapacity);
        ASSERT_TRUE(call->wait(10s));
        const auto r = call->result();
        const long grown = residentKiB() - before;
        EXPECT_EQ(r.status, STATUS_SUCCESS);
        EXPECT_EQ(r.output, (std::vector<uint8_t>{0xAB, 0xAB, 0xAB, 0, 0}));
        EXPECT_LT(grown, long(kCapacity / 1024 / 8)) << "KiB made resident for a 5-byte answer";
    }
    // No default queue any more: the framework refuses the control itself.
    WdfObjectDelete(q);
    EXPECT_EQ(statusOf(IoCall::deviceControl(device, 2, std::vector<uint8_t>(33), 0)), STATUS_INVALID_DEVICE_REQUEST);
}

TEST_F(KernelTest, ReadyNotificationNeverRunsTwiceAtOnceAndFiresWhenRequestsArrive) {
    Probe probe;
    WDFQUEUE q = manualQueue(startDevice(), &probe, true);
    ASSERT_EQ(WdfIoQueueReadyNotify(q, ProbeReadyDrain, &probe), STATUS_SUCCESS);
    EXPECT_EQ(probe.readyCalls.load(), 0);  // an empty queue is not ready

    constexpr int kThreads = 8, kPerThread = 200;
    std::vector<std::shared_ptr<IoCall>> calls[kThreads];
    std::vector<std::thread> senders;
    for (int t = 0; t < kThreads; ++t)
        senders.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) {
                calls[t].push_back(send(q));
                std::this_thread::sleep_for(std::chrono::microseconds(20));
            }
        });
    for (auto& s : senders) s.join();
    for (auto& list : calls)
        for (auto& c : list) ASSERT_TRUE(c->wait(10s));
    EXPECT_EQ(probe.drained.load(), kThreads * kPerThread);
    EXPECT_FALSE(probe.overlapped.load());
    EXPECT_GE(probe.readyCalls.load(), 1);

    // Once drained, the next arrival fires it again: a call still under way
    // might take that arrival in its own loop, so it ends first.
    ASSERT_TRUE(testenv::waitFor([&] { return probe.inside.load() == 0; }));
    int before = probe.readyCalls.load();
    EXPECT_EQ(statusOf(send(q)), STATUS_SUCCESS);
    EXPECT_GT(probe.readyCalls.load(), before);
    fw.reset();  // its callbacks use the probe
}

// ---- cancellation racing completion: exactly one completion, whoever wins

namespace {

// The request the driver marked cancelable, as the routine below and the
// driver see it: the routine takes it under the lock, so the driver never
// unmarks a request the routine has completed.
struct MarkedRequest {
    std::mutex lock;
    WDFREQUEST request = nullptr;
} marked;

void CancelMarked(WDFREQUEST request) {
    std::lock_guard l(marked.lock);
    marked.request = nullptr;
    WdfRequestComplete(request, STATUS_CANCELLED);
}

struct RaceCase {
    const char* name;
    // The driver's side, run against the caller's cancel on another thread.
    void (*driver)(WDFQUEUE queue);
};

const RaceCase raceCases[] = {
    {"retrieve and complete against cancel in the queue",
     [](WDFQUEUE q) {
         WDFREQUEST r;
         if (NT_SUCCESS(WdfIoQueueRetrieveNextRequest(q, &r))) WdfRequestComplete(r, STATUS_SUCCESS);
     }},
    {"find, retrieve-found and complete against cancel in the queue",
     [](WDFQUEUE q) {
         WDFREQUEST found, r;
         if (!NT_SUCCESS(WdfIoQueueFindRequest(q, nullptr, nullptr, nullptr, &found))) return;
         if (NT_SUCCESS(WdfIoQueueRetrieveFoundRequest(q, found, &r))) WdfRequestComplete(r, STATUS_SUCCESS);
         WdfObjectDereference(found);
     }},
    {"unmark-cancelable and complete against the cancel routine",
     [](WDFQUEUE q) {
         WDFREQUEST r;
         if (!NT_SUCCESS(WdfIoQueueRetrieveNextRequest(q, &r))) return;
         {
             std::lock_guard l(marked.lock);
             marked.request = r;
         }
         if (!NT_SUCCESS(WdfRequestMarkCancelableEx(r, CancelMarked))) {
             std::lock_guard l(marked.lock);
             marked.request = nullptr;
             WdfRequestComplete(r, STATUS_CANCELLED);
             return;
         }
         std::this_thread::yield();
         // Once the cancel routine has completed it the handle is gone: only a
         // request it has not taken yet is unmarked. STATUS_CANCELLED: the
         // routine is about to run and completes it.
         std::lock_guard l(marked.lock);
         if (marked.request && NT_SUCCESS(WdfRequestUnmarkCancelable(r))) {
             marked.request = nullptr;
             WdfRequestComplete(r, STATUS_SUCCESS);
         }
     }},
};

void PrintTo(const RaceCase& c, std::ostream* os) { *os << c.name; }

class CancelRace : public KernelTest, public ::testing::WithParamInterface<RaceCase> {};

}  // namespace

TEST_P(CancelRace, ExactlyOneCompletion) {
    Probe probe;
    WDFQUEUE q = manualQueue(startDevice(), &probe, true);
    int cancelled = 0, completed = 0;
    for (int i = 0; i < 400; ++i) {
        auto call = send(q);
        // Both sides spin at the start line so that either may win; the caller
        // starts a little later every other iteration, to cover both orders.
        std::atomic<int> ready{0};
        std::atomic<bool> go{false};
        auto startLine = [&](int delay) {
            ++ready;
            while (!go) {
            }
            for (int k = 0; k < delay; ++k) std::atomic_signal_fence(std::memory_order_seq_cst);
        };
        std::thread caller([&] {
            startLine((i % 2) * (i % 64) * 20);
            call->cancel();
        });
        std::thread driver([&] {
            startLine(0);
            GetParam().driver(q);
        });
        while (ready < 2) std::this_thread::yield();
        go = true;
        caller.join();
        driver.join();
        ASSERT_TRUE(call->wait(10s)) << "iteration " << i;
        EXPECT_EQ(call->completions(), 1) << "iteration " << i;
        (call->result().status == STATUS_CANCELLED ? cancelled : completed)++;
    }
    EXPECT_EQ(cancelled + completed, 400);
    fw.reset();
    EXPECT_EQ(Framework::liveObjects(ObjectKind::Request), 0);
}

INSTANTIATE_TEST_SUITE_P(Requests, CancelRace, ::testing::ValuesIn(raceCases), [](const auto& info) {
    std::string n;
    for (const char* p = info.param.name; *p; ++p) n += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
    return n;
});

// A large output buffer's mapping is kept for the next buffer of its size: whatever
// the previous request wrote there must be gone, in a page written at any place,
// and also when the whole buffer was written (then it is not kept).
TEST(ZeroedBufferTest, ALargeBufferComesZeroedAfterAnEarlierOneOfItsSizeWasWritten) {
    const size_t page = size_t(::sysconf(_SC_PAGESIZE));
    struct Case {
        const char* name;
        size_t size;
        std::function<void(uint8_t*, size_t)> write;
    };
    const std::vector<Case> cases = {
        {"first and last byte", 9u << 20,
         [](uint8_t* p, size_t n) {
             p[0] = 1;
             p[n - 1] = 2;
         }},
        {"a message in the middle", 9u << 20, [](uint8_t* p, size_t n) { std::memset(p + n / 3, 0x5A, 70000); }},
        {"a size that ends inside a page", 300 * 1024 + 123,
         [&](uint8_t* p, size_t n) {
             p[page] = 3;
             p[n - 1] = 4;
         }},
        {"every page", 1u << 20, [](uint8_t* p, size_t n) { std::memset(p, 0xFF, n); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        {
            kmodel::ZeroedBuffer used(c.size);
            c.write(used.data(), used.size());
        }
        // Twice: the second takes what the first gave back.
        for (int round = 0; round < 2; ++round) {
            kmodel::ZeroedBuffer next(c.size);
            ASSERT_EQ(next.size(), c.size);
            size_t nonZero = 0;
            for (size_t i = 0; i < c.size; ++i) nonZero += next.data()[i] != 0;
            EXPECT_EQ(nonZero, 0u) << "round " << round;
            c.write(next.data(), next.size());
        }
    }
}

// ---- levels of queue callbacks

namespace {

std::atomic<KIRQL> controlLevel{0xFF}, readyLevel{0xFF};

// A device control that makes a string object, which the kernel allows at
// passive level only.
VOID LevelDeviceControl(WDFQUEUE, WDFREQUEST request, size_t, size_t, ULONG) {
    controlLevel = KeGetCurrentIrql();
    UNICODE_STRING text = RTL_CONSTANT_STRING(u"1=hubA.11");
    WDFSTRING string = nullptr;
    if (NT_SUCCESS(WdfStringCreate(&text, WDF_NO_OBJECT_ATTRIBUTES, &string))) WdfObjectDelete(string);
    WdfRequestComplete(request, STATUS_SUCCESS);
}

VOID LevelReady(WDFQUEUE queue, WDFCONTEXT) {
    readyLevel = KeGetCurrentIrql();
    WDFREQUEST request = nullptr;
    while (NT_SUCCESS(WdfIoQueueRetrieveNextRequest(queue, &request))) WdfRequestComplete(request, STATUS_SUCCESS);
}

}  // namespace

// The framework calls a queue's callbacks at up to dispatch level unless the
// queue, or an object above it, asks for passive execution; the model calls
// them at dispatch level then, so that a passive-only call there always shows.
TEST_F(KernelTest, QueueCallbacksRunAtDispatchLevelUnlessPassiveExecutionIsAsked) {
    const struct Case {
        const char* name;
        WDF_EXECUTION_LEVEL queueLevel;
        bool parentPassive;  // the queue's parent object asks for passive execution
        KIRQL expected;
    } cases[] = {
        {"nothing asked", WdfExecutionLevelInheritFromParent, false, DISPATCH_LEVEL},
        {"the queue asks for passive", WdfExecutionLevelPassive, false, PASSIVE_LEVEL},
        {"its parent asks for passive", WdfExecutionLevelInheritFromParent, true, PASSIVE_LEVEL},
        {"the queue asks for dispatch", WdfExecutionLevelDispatch, true, DISPATCH_LEVEL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        start(kmodel::FrameworkOptions{});
        WDFDEVICE device = startDevice();
        WDFOBJECT parent = device;
        if (c.parentPassive) {
            WDF_OBJECT_ATTRIBUTES pa;
            WDF_OBJECT_ATTRIBUTES_INIT(&pa);
            pa.ParentObject = device;
            pa.ExecutionLevel = WdfExecutionLevelPassive;
            ASSERT_EQ(WdfObjectCreate(&pa, &parent), STATUS_SUCCESS);
        }
        WDF_OBJECT_ATTRIBUTES qa;
        WDF_OBJECT_ATTRIBUTES_INIT(&qa);
        qa.ParentObject = parent;
        qa.ExecutionLevel = c.queueLevel;

        WDF_IO_QUEUE_CONFIG config;
        WDF_IO_QUEUE_CONFIG_INIT_DEFAULT_QUEUE(&config, WdfIoQueueDispatchParallel);
        config.EvtIoDeviceControl = LevelDeviceControl;
        WDFQUEUE q;
        ASSERT_EQ(WdfIoQueueCreate(device, &config, &qa, &q), STATUS_SUCCESS);
        controlLevel = 0xFF;
        EXPECT_EQ(statusOf(IoCall::deviceControl(device, 1, {}, 0)), STATUS_SUCCESS);
        EXPECT_EQ(controlLevel.load(), c.expected);
        EXPECT_EQ(anyAssertion("WdfStringCreate at dispatch level"), c.expected == DISPATCH_LEVEL);

        // A manual queue's ready notification, likewise.
        WDF_IO_QUEUE_CONFIG manual;
        WDF_IO_QUEUE_CONFIG_INIT(&manual, WdfIoQueueDispatchManual);
        WDFQUEUE mq;
        ASSERT_EQ(WdfIoQueueCreate(device, &manual, &qa, &mq), STATUS_SUCCESS);
        ASSERT_EQ(WdfIoQueueReadyNotify(mq, LevelReady, nullptr), STATUS_SUCCESS);
        readyLevel = 0xFF;
        EXPECT_EQ(statusOf(IoCall::internalControl(mq, 0, nullptr)), STATUS_SUCCESS);
        EXPECT_EQ(readyLevel.load(), c.expected);
        fw.reset();
        clearAssertions();
    }
}

// ---- file objects

namespace {

std::mutex fileLock;
std::vector<std::string> fileEvents;  // fileLock
WDFQUEUE heldRequests = nullptr;
std::atomic<WDFFILEOBJECT> seenFile{nullptr};

void noteFile(const char* what, WDFFILEOBJECT file) {
    std::lock_guard l(fileLock);
    fileEvents.push_back(std::string(what) + (KeGetCurrentIrql() == PASSIVE_LEVEL ? " passive" : " raised") +
                         (file == seenFile.load() ? " same" : " other"));
}
VOID NoteCleanup(WDFFILEOBJECT file) { noteFile("cleanup", file); }
VOID NoteClose(WDFFILEOBJECT file) { noteFile("close", file); }

// Code 1 completes at once, code 2 is held in a manual queue; both note the
// request's file object.
VOID FileDeviceControl(WDFQUEUE, WDFREQUEST request, size_t, size_t, ULONG code) {
    seenFile = WdfRequestGetFileObject(request);
    if (code == 2 && NT_SUCCESS(WdfRequestForwardToIoQueue(request, heldRequests))) return;
    WdfRequestComplete(request, STATUS_SUCCESS);
}

std::vector<std::string> fileEventsSoFar() {
    std::lock_guard l(fileLock);
    return fileEvents;
}

}  // namespace

// A handle has a file object only when the driver configured them, and its end
// reaches the driver only through the callbacks it registered: the cleanup when
// the handle closes, the close once the last request sent through it is done.
TEST_F(KernelTest, FileObjectsAndTheirCloseExistOnlyWhenTheDriverConfiguresThem) {
    for (bool configured : {false, true}) {
        SCOPED_TRACE(configured ? "file objects configured" : "no file objects");
        start(kmodel::FrameworkOptions{});
        {
            std::lock_guard l(fileLock);
            fileEvents.clear();
        }
        testDeviceInit = [configured](PWDFDEVICE_INIT init) {
            if (!configured) return;
            WDF_FILEOBJECT_CONFIG config;
            WDF_FILEOBJECT_CONFIG_INIT(&config, nullptr, NoteClose, NoteCleanup);
            WdfDeviceInitSetFileObjectConfig(init, &config, WDF_NO_OBJECT_ATTRIBUTES);
        };
        WDFDEVICE device = startDevice();
        WDF_IO_QUEUE_CONFIG config;
        WDF_IO_QUEUE_CONFIG_INIT_DEFAULT_QUEUE(&config, WdfIoQueueDispatchParallel);
        config.EvtIoDeviceControl = FileDeviceControl;
        WDF_OBJECT_ATTRIBUTES passive;
        WDF_OBJECT_ATTRIBUTES_INIT(&passive);
        passive.ExecutionLevel = WdfExecutionLevelPassive;
        WDFQUEUE q;
        ASSERT_EQ(WdfIoQueueCreate(device, &config, &passive, &q), STATUS_SUCCESS);
        WDF_IO_QUEUE_CONFIG_INIT(&config, WdfIoQueueDispatchManual);
        ASSERT_EQ(WdfIoQueueCreate(device, &config, WDF_NO_OBJECT_ATTRIBUTES, &heldRequests), STATUS_SUCCESS);

        auto handle = std::make_unique<kmodel::FileHandle>(device);
        EXPECT_EQ(handle->object() != nullptr, configured);
        seenFile = reinterpret_cast<WDFFILEOBJECT>(1);
        EXPECT_EQ(statusOf(IoCall::deviceControl(device, 1, {}, 0, {}, handle->object())), STATUS_SUCCESS);
        EXPECT_EQ(seenFile.load(), handle->object());
        if (configured) {
            EXPECT_EQ(WdfFileObjectGetDevice(handle->object()), device);
        }

        auto held = IoCall::deviceControl(device, 2, {}, 0, {}, handle->object());
        ASSERT_TRUE(testenv::waitFor([&] { return seenFile.load() == handle->object(); }));
        handle->close();
        if (configured) {
            EXPECT_EQ(fileEventsSoFar(), std::vector<std::string>{"cleanup passive same"})
                << "the close waits for the request still outstanding";
        }
        WDFREQUEST request = nullptr;
        ASSERT_TRUE(testenv::waitFor([&] { return NT_SUCCESS(WdfIoQueueRetrieveNextRequest(heldRequests, &request)); }));
        WdfRequestComplete(request, STATUS_SUCCESS);
        ASSERT_TRUE(held->wait(10s));
        const std::vector<std::string> expected =
            configured ? std::vector<std::string>{"cleanup passive same", "close passive same"} : std::vector<std::string>{};
        EXPECT_TRUE(testenv::waitFor([&] { return fileEventsSoFar() == expected; }));
        handle.reset();
        held.reset();
        // The request holds its file object until the framework lets the request
        // go, just after its caller has heard of the completion.
        EXPECT_TRUE(testenv::waitFor([] { return Framework::liveObjects(ObjectKind::File) == 0; }));
        fw.reset();
    }
}

// The framework keeps a queue until the requests it delivered are gone, and a
// deleted queue calls nothing back: the stop callback that the request's
// completion would have made due is not called. Once the last request has
// gone, the queue has too, and a use of its handle is the call's assertion.
TEST_F(KernelTest, ADeletedQueueStaysUntilItsRequestsAreGoneAndCallsNothingBack) {
    expectNoAssertions = false;
    WDFDEVICE device = startDevice();
    Probe probe;
    WDFQUEUE q = manualQueue(device, &probe, true);
    auto held = send(q);
    WDFREQUEST r = nullptr;
    ASSERT_EQ(WdfIoQueueRetrieveNextRequest(q, &r), STATUS_SUCCESS);
    WdfIoQueueStop(q, ProbeQueueState, &probe);  // due once the driver's request has gone
    const long queues = Framework::liveObjects(ObjectKind::Queue);
    WdfObjectDelete(q);
    EXPECT_EQ(Framework::liveObjects(ObjectKind::Queue), queues) << "kept for the request it delivered";
    EXPECT_EQ(WdfRequestGetIoQueue(r), q);
    WdfRequestComplete(r, STATUS_SUCCESS);
    ASSERT_TRUE(held->wait(10s));
    ASSERT_TRUE(testenv::waitFor([&] { return Framework::liveObjects(ObjectKind::Queue) == queues - 1; }));
    EXPECT_EQ(probe.stateCallbacks, 0) << "a deleted queue calls nothing back";
    EXPECT_TRUE(assertions().empty());
    WdfIoQueueStart(q);
    EXPECT_TRUE(anyAssertion("WdfIoQueueStart: not a live framework object"));
}

// A queue may have a parent other than its device when that parent descends
// from the device; it goes with that parent, the requests waiting in it
// cancelled. A parent outside the device is refused.
TEST_F(KernelTest, AQueueGoesWithTheParentItWasGivenBelowItsDevice) {
    expectNoAssertions = false;
    WDFDEVICE device = startDevice();
    WDF_OBJECT_ATTRIBUTES a;
    WDF_OBJECT_ATTRIBUTES_INIT(&a);
    a.ParentObject = device;
    WDFOBJECT owner = nullptr;
    ASSERT_EQ(WdfObjectCreate(&a, &owner), STATUS_SUCCESS);
    Probe probe;
    WDF_IO_QUEUE_CONFIG config;
    WDF_IO_QUEUE_CONFIG_INIT(&config, WdfIoQueueDispatchManual);
    config.EvtIoCanceledOnQueue = ProbeCanceledOnQueue;
    WDF_OBJECT_ATTRIBUTES qa;
    WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&qa, QUEUE_PROBE);
    qa.ParentObject = owner;
    const long queues = Framework::liveObjects(ObjectKind::Queue);
    WDFQUEUE q = nullptr;
    ASSERT_EQ(WdfIoQueueCreate(device, &config, &qa, &q), STATUS_SUCCESS);
    WdfObjectGet_QUEUE_PROBE(q)->probe = &probe;
    EXPECT_EQ(WdfIoQueueGetDevice(q), device);
    WdfIoQueueStop(q, nullptr, nullptr);
    auto waiting = send(q);
    WdfObjectDelete(owner);
    EXPECT_EQ(statusOf(waiting), STATUS_CANCELLED);
    EXPECT_EQ(probe.cancelled, 1);
    ASSERT_TRUE(testenv::waitFor([&] { return Framework::liveObjects(ObjectKind::Queue) == queues; }));
    EXPECT_TRUE(assertions().empty());

    WDFOBJECT stranger = nullptr;  // the driver's, not the device's
    ASSERT_EQ(WdfObjectCreate(WDF_NO_OBJECT_ATTRIBUTES, &stranger), STATUS_SUCCESS);
    qa.ParentObject = stranger;
    EXPECT_EQ(WdfIoQueueCreate(device, &config, &qa, &q), STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(anyAssertion("WdfIoQueueCreate: the parent object does not descend from the queue's device"));
    EXPECT_EQ(Framework::liveObjects(ObjectKind::Queue), queues);
    WdfObjectDelete(stranger);
}

namespace {

std::atomic<bool> closeEntered{false};
std::atomic<bool> closeReleased{false};
std::atomic<bool> closeFoundQueue{false};
WDFQUEUE queueOfClose = nullptr;

// Holds the close until the test lets it go, then uses an object of its device.
void HeldClose(WDFFILEOBJECT file) {
    closeEntered = true;
    while (!closeReleased) std::this_thread::yield();
    closeFoundQueue = WdfIoQueueGetDevice(queueOfClose) == WdfFileObjectGetDevice(file);
}

}  // namespace

// A handle's close is over before its device can be removed: a removal that
// meets a close under way waits for it, so the close still finds the device's
// objects in place.
TEST_F(KernelTest, ADeviceIsRemovedOnlyOnceTheCloseOfAHandleHasReturned) {
    closeEntered = closeReleased = closeFoundQueue = false;
    testDeviceInit = [](PWDFDEVICE_INIT init) {
        WDF_FILEOBJECT_CONFIG config;
        WDF_FILEOBJECT_CONFIG_INIT(&config, nullptr, HeldClose, nullptr);
        WdfDeviceInitSetFileObjectConfig(init, &config, WDF_NO_OBJECT_ATTRIBUTES);
    };
    WDFDEVICE device = startDevice();
    WDF_IO_QUEUE_CONFIG config;
    WDF_IO_QUEUE_CONFIG_INIT(&config, WdfIoQueueDispatchManual);
    ASSERT_EQ(WdfIoQueueCreate(device, &config, WDF_NO_OBJECT_ATTRIBUTES, &queueOfClose), STATUS_SUCCESS);
    kmodel::FileHandle handle(device);
    // A failed check still lets the close and the removal end.
    struct Release {
        ~Release() { closeReleased = true; }
    };
    std::atomic<bool> removed{false};
    std::thread closer, remover;
    {
        Release release;
        closer = std::thread([&] { handle.close(); });
        ASSERT_TRUE(testenv::waitFor([] { return closeEntered.load(); }));
        remover = std::thread([&] {
            WdfObjectDelete(device);
            removed = true;
        });
        EXPECT_FALSE(testenv::waitFor([&] { return removed.load(); }, 200ms)) << "the removal waits for the close";
    }
    closer.join();
    remover.join();
    EXPECT_TRUE(removed);
    EXPECT_TRUE(closeFoundQueue) << "the close found its device's queue";
}

// A power-managed queue (the default) stops handing requests over while its
// device is out of D0, and starts again at D0 with a ready notification; a
// queue that is not power-managed never stops.
TEST_F(KernelTest, APowerManagedQueuePausesOutOfD0AndResumesAtD0) {
    struct Case {
        const char* name;
        WDF_TRI_STATE powerManaged;
        bool pauses;
    } cases[] = {
        {"the default", WdfUseDefault, true},
        {"power-managed", WdfTrue, true},
        {"not power-managed", WdfFalse, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        start(kmodel::FrameworkOptions{});
        WDFDEVICE device = startDevice();
        Probe probe;
        WDF_IO_QUEUE_CONFIG config;
        WDF_IO_QUEUE_CONFIG_INIT(&config, WdfIoQueueDispatchManual);
        config.PowerManaged = c.powerManaged;
        WDFQUEUE q = nullptr;
        ASSERT_EQ(WdfIoQueueCreate(device, &config, WDF_NO_OBJECT_ATTRIBUTES, &q), STATUS_SUCCESS);
        ASSERT_EQ(WdfIoQueueReadyNotify(q, ProbeReadyCount, &probe), STATUS_SUCCESS);

        kmodel::setDevicePower(device, false);
        auto call = send(q);
        WDFREQUEST r = nullptr;
        if (c.pauses) {
            EXPECT_EQ(WdfIoQueueRetrieveNextRequest(q, &r), STATUS_WDF_PAUSED);
            EXPECT_EQ(probe.readyCalls, 0);
            kmodel::setDevicePower(device, true);
            ASSERT_TRUE(testenv::waitFor([&] { return probe.readyCalls == 1; })) << "told again at D0";
        } else {
            ASSERT_TRUE(testenv::waitFor([&] { return probe.readyCalls == 1; }));
        }
        ASSERT_EQ(WdfIoQueueRetrieveNextRequest(q, &r), STATUS_SUCCESS);
        WdfRequestComplete(r, STATUS_SUCCESS);
        EXPECT_EQ(statusOf(call), STATUS_SUCCESS);
        call.reset();
        fw.reset();
    }
}
