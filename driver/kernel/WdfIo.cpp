#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#include "driver/kernel/Framework.h"
#include "driver/kernel/ModelIo.h"

namespace kmodel {

namespace {

using Actions = std::vector<std::function<void()>>;

// The queue whose callback this thread runs (deleting a queue from its own
// callback must not wait for that callback).
thread_local Queue* callbackOf = nullptr;

void run(Actions& acts) {
    for (auto& a : acts) a();
    acts.clear();
}

void queueCallbackDone(Queue* q) {
    std::lock_guard l(Framework::current().ioLock);
    --q->running;
    q->idle.notify_all();
}

// The level a queue's callbacks run at: the framework calls them at up to
// dispatch level unless the queue (or an object above it) asks for passive
// execution. Model choice: always at dispatch level then, so that a call the
// kernel allows only at passive level shows in every run, not only in the
// rare one where the framework happens to call back from a DPC.
KIRQL queueLevel(Queue* q) {
    return q->executionLevel() == WdfExecutionLevelPassive ? PASSIVE_LEVEL : DISPATCH_LEVEL;
}

// Schedules a driver callback of the queue on a worker, holding the queue and
// (optionally) a request alive until it returns; it runs at the queue's level.
void scheduleQueueCallback(Queue* q, Request* r, std::function<void()> fn, Actions& acts) {
    ++q->running;
    // References taken under the lock: both stay alive until the callback returns.
    ObjectRef qref(q), rref(r);
    acts.push_back([q, qref, rref, fn = std::move(fn)] {
        Framework::current().submitWork([q, qref, rref, fn] {
            struct Done {
                Queue* q;
                Queue* saved;
                ~Done() {
                    callbackOf = saved;
                    queueCallbackDone(q);
                }
            } done{q, callbackOf};
            callbackOf = q;
            CallbackScope scope(q);
            LevelScope level(queueLevel(q));
            fn();
        });
    });
}

// A request leaves the driver's hands (completed or requeued): the stop and
// purge callbacks waiting for it may become due.
void settleDelivered(Request* r, Actions& acts) {
    Queue* q = r->queue;
    if (!q || r->owner != Request::Owner::Driver) return;
    q->delivered.erase(r);
    // The queue may go once the request no longer holds it: the reference is
    // dropped after the lock, with the actions.
    if (r->queueHold.get()) acts.push_back([hold = std::move(r->queueHold)] {});
    if (q->gone) {
        q->waiters.clear();  // a deleted queue calls nothing back
        return;
    }
    for (auto it = q->waiters.begin(); it != q->waiters.end();) {
        it->outstanding.erase(r);
        if (it->outstanding.empty()) {
            auto fn = it->fn;
            auto ctx = it->context;
            scheduleQueueCallback(q, nullptr, [q, fn, ctx] { fn(q->as<WDFQUEUE>(), ctx); }, acts);
            it = q->waiters.erase(it);
        } else {
            ++it;
        }
    }
}

void addWaiter(Queue* q, PFN_WDF_IO_QUEUE_STATE fn, WDFCONTEXT ctx, Actions& acts) {
    if (!fn || q->gone) return;
    if (q->delivered.empty()) {
        scheduleQueueCallback(q, nullptr, [q, fn, ctx] { fn(q->as<WDFQUEUE>(), ctx); }, acts);
        return;
    }
    q->waiters.push_back({fn, ctx, q->delivered});
}

void complete(Request* r, NTSTATUS status, ULONG_PTR information, bool setInformation);

// Hands a request the driver now owns to the driver.
void toDriver(Queue* q, Request* r) {
    r->owner = Request::Owner::Driver;
    r->queue = q;
    r->queueHold = ObjectRef(q);
    q->delivered.insert(r);
}

// A queued request that the caller cancelled, or that a purge takes out: the
// queue's cancel callback gets it, or the framework completes it.
//
// Model choice: the callback runs on a worker, never inside the call that
// cancelled (a cancel from above or a purge by the driver).
void cancelQueued(Queue* q, Request* r, Actions& acts) {
    q->items.remove(r);
    toDriver(q, r);
    r->cancelled = true;
    if (auto fn = q->config.EvtIoCanceledOnQueue) {
        r->canceledOnQueue = true;
        scheduleQueueCallback(q, r, [q, r, fn] { fn(q->as<WDFQUEUE>(), r->as<WDFREQUEST>()); }, acts);
    } else {
        ObjectRef ref(r);
        acts.push_back([r, ref] { complete(r, STATUS_CANCELLED, 0, true); });
    }
}

// A driver-owned request marked cancelable whose cancellation is due.
void claimCancel(Request* r, Actions& acts) {
    if (!r->cancelRoutine || r->cancelClaimed) return;
    r->cancelClaimed = true;
    auto fn = r->cancelRoutine;
    r->cancelRoutine = nullptr;
    // A callback for the queue that delivered the request (if one did): that
    // queue's deletion, and its device's, waits for it.
    ObjectRef ref(r), from(r->queue);
    acts.push_back([r, fn, ref, from] {
        Framework::current().submitWork([r, fn, ref, from] {
            CallbackScope scope(from.get());
            fn(r->as<WDFREQUEST>());
        });
    });
}

void notifyLoop(Queue* q) {
    auto& fw = Framework::current();
    for (;;) {
        PFN_WDF_IO_QUEUE_STATE fn;
        WDFCONTEXT ctx;
        {
            std::lock_guard l(fw.ioLock);
            fn = q->ready;
            ctx = q->readyContext;
            q->notifyAgain = false;
        }
        if (fn) fn(q->as<WDFQUEUE>(), ctx);
        std::lock_guard l(fw.ioLock);
        // A request that arrived while the callback ran, and is still there,
        // gets a call of its own; otherwise the queue waits for the next change.
        if (q->notifyAgain && q->ready && q->delivering() && !q->items.empty() && !q->isDeleted()) continue;
        q->notifyRunning = false;
        q->notifyAgain = false;
        return;
    }
}

// Model choice: the ready notification runs on a worker and never twice at once
// for one queue; a request arriving at an empty queue while it runs leads to one
// more call after it returns (when the queue still holds requests then).
void triggerReady(Queue* q, Actions& acts) {
    if (!q->ready || !q->delivering() || q->items.empty()) return;
    if (q->notifyRunning) {
        q->notifyAgain = true;
        return;
    }
    q->notifyRunning = true;
    scheduleQueueCallback(q, nullptr, [q] { notifyLoop(q); }, acts);
}

void dispatchParallel(Queue* q, Actions& acts) {
    while (q->delivering() && !q->items.empty()) {
        Request* r = q->items.front();
        q->items.pop_front();
        toDriver(q, r);
        const auto& p = r->params;
        const auto& cfg = q->config;
        std::function<void()> fn;
        if (p.Type == WdfRequestTypeDeviceControl && cfg.EvtIoDeviceControl) {
            fn = [q, r, f = cfg.EvtIoDeviceControl] {
                f(q->as<WDFQUEUE>(), r->as<WDFREQUEST>(), r->params.Parameters.DeviceIoControl.OutputBufferLength,
                  r->params.Parameters.DeviceIoControl.InputBufferLength, r->params.Parameters.DeviceIoControl.IoControlCode);
            };
        } else if (p.Type == WdfRequestTypeDeviceControlInternal && cfg.EvtIoInternalDeviceControl) {
            fn = [q, r, f = cfg.EvtIoInternalDeviceControl] {
                f(q->as<WDFQUEUE>(), r->as<WDFREQUEST>(), 0, 0, r->params.Parameters.Others.IoControlCode);
            };
        } else if (cfg.EvtIoDefault) {
            fn = [q, r, f = cfg.EvtIoDefault] { f(q->as<WDFQUEUE>(), r->as<WDFREQUEST>()); };
        } else {
            ObjectRef ref(r);
            acts.push_back([r, ref] { complete(r, STATUS_INVALID_DEVICE_REQUEST, 0, true); });
            continue;
        }
        scheduleQueueCallback(q, r, std::move(fn), acts);
    }
}

void insert(Queue* q, Request* r, Actions& acts) {
    r->owner = Request::Owner::Queue;
    r->queue = q;
    q->items.push_back(r);
    if (r->cancelled) {
        cancelQueued(q, r, acts);
        return;
    }
    if (q->config.DispatchType == WdfIoQueueDispatchManual) {
        if (q->items.size() == 1) triggerReady(q, acts);
    } else {
        dispatchParallel(q, acts);
    }
}

void complete(Request* r, NTSTATUS status, ULONG_PTR information, bool setInformation) {
    auto& fw = Framework::current();
    Actions acts;
    {
        std::lock_guard l(fw.ioLock);
        if (r->owner == Request::Owner::Completed) {
            modelAssert(false, "a request completed twice");
            return;
        }
        if (r->owner != Request::Owner::Driver) {
            modelAssert(false, "completing a request that a queue still owns");
            return;
        }
        settleDelivered(r, acts);
        r->owner = Request::Owner::Completed;
        *r->completed = true;
        r->queue = nullptr;
        r->cancelRoutine = nullptr;
        if (setInformation) r->information = information;
        information = r->information;
    }
    if (r->call->completing) r->call->completing();
    IoCall::Done done;
    IoCompletion copy;
    {
        std::lock_guard l(r->call->lock);
        r->call->completion.status = status;
        r->call->completion.information = information;
        const auto& buffer = r->call->output;
        const size_t returned = std::min<size_t>(information, buffer.size());
        r->call->completion.output.assign(buffer.data(), buffer.data() + returned);
        ++r->call->completions;
        done = r->call->done;
        if (done) copy = r->call->completion;
    }
    r->call->cv.notify_all();
    if (done) done(copy);
    // The handle's close waits for its last request.
    if (auto* f = static_cast<FileObject*>(r->fileRef.get())) fileRequestEnded(f);
    // The stop and purge callbacks this completion made due run only now: whoever
    // waits for them (a purge, an abort) finds the request completed for its caller.
    run(acts);
    r->release();  // the framework's reference
}

Request* requestOf(WDFREQUEST h, const char* call) { return checked<Request>(h, ObjectKind::Request, call); }
Queue* queueOf(WDFQUEUE h, const char* call) { return checked<Queue>(h, ObjectKind::Queue, call); }

// The driver's calls on a request need it to be the driver's.
bool driverOwns(Request* r, const char* call) {
    if (r->owner == Request::Owner::Completed) {
        modelAssert(false, std::string(call) + ": the request has been completed");
        return false;
    }
    return true;
}

// The request of a buffer call, the driver's: checked before anything else the
// call answers. Null with the status to return otherwise.
Request* bufferRequest(WDFREQUEST request, const char* call, NTSTATUS* refused) {
    Request* r = requestOf(request, call);
    *refused = STATUS_INVALID_PARAMETER;
    if (!r) return nullptr;
    std::lock_guard l(Framework::current().ioLock);
    *refused = STATUS_INVALID_DEVICE_STATE;
    return driverOwns(r, call) ? r : nullptr;
}

// A request's memory object, while its request is the driver's (whatever the
// call would answer otherwise).
Memory* memoryOf(WDFMEMORY memory, const char* call) {
    auto* m = checked<Memory>(memory, ObjectKind::Memory, call);
    if (m && m->completedForDriver()) {
        modelAssert(false, std::string(call) + ": the request has been completed");
        return nullptr;
    }
    return m;
}

}  // namespace

// What a request carries for its caller (its parameters, buffers, file object,
// queue, information and cancel state) is not the driver's to read once the
// request is completed, not even under a reference it took before: after the
// completion the caller's I/O may be gone. The caller's side often keeps the
// object for longer, which would hide such a read; the model refuses it in
// every run.
Request* uncompletedRequest(WDFREQUEST h, const char* call) {
    Request* r = requestOf(h, call);
    if (r && r->completed->load()) {
        modelAssert(false, std::string(call) + ": the request has been completed");
        return nullptr;
    }
    return r;
}

Memory::Memory(const WDF_OBJECT_ATTRIBUTES* attributes, void* b, size_t s, bool ownsPoolBlock, ULONG t)
    : Object(ObjectKind::Memory, attributes), buffer(b), size(s), owns(ownsPoolBlock), tag(t) {}

Memory::Memory(std::shared_ptr<const std::atomic<bool>> requestCompleted, void* b, size_t s)
    : Object(ObjectKind::Memory, nullptr), buffer(b), size(s), owns(false), tag(0),
      ofRequest(std::move(requestCompleted)) {}

Memory::~Memory() {
    if (owns) Framework::current().poolFree(buffer, tag, true);
}

Request::Request(std::shared_ptr<IoCall::State> c, const WDF_REQUEST_PARAMETERS& p, Device* d)
    : Object(ObjectKind::Request, nullptr), call(std::move(c)), params(p), device(d) {}

Request::~Request() {
    if (inputMemory) inputMemory->release();
    if (outputMemory) outputMemory->release();
}

Queue::Queue(const WDF_OBJECT_ATTRIBUTES* attributes, Device* d, const WDF_IO_QUEUE_CONFIG& c)
    : Object(ObjectKind::Queue, attributes), device(d), config(c), powerManaged(c.PowerManaged != WdfFalse) {}

void Queue::stopActivity() {
    auto& fw = Framework::current();
    Actions acts;
    {
        std::lock_guard l(fw.ioLock);
        accepting = false;
        dispatching = false;
        ready = nullptr;
        while (!items.empty()) cancelQueued(this, items.front(), acts);
        if (device->defaultQueue == this) device->defaultQueue = nullptr;
        auto& qs = device->queues;
        qs.erase(std::remove(qs.begin(), qs.end(), this), qs.end());
    }
    run(acts);
    std::unique_lock l(fw.ioLock);
    // Deleted from its own callback: the callbacks not yet started may still
    // run; those under way on other threads are waited for as every object's.
    if (callbackOf != this)
        awaitReturn(l, idle, [this] { return running == 0; }, "a queue being deleted still runs a callback");
    gone = true;
    waiters.clear();
}

void presentToDevice(Device* device, Request* r) {
    auto& fw = Framework::current();
    Actions acts;
    NTSTATUS refuse = STATUS_SUCCESS;
    {
        std::lock_guard l(fw.ioLock);
        Queue* q = device->isDeleted() ? nullptr : device->defaultQueue;
        if (!q) {
            refuse = STATUS_INVALID_DEVICE_REQUEST;
        } else if (!q->accepting) {
            refuse = STATUS_INVALID_DEVICE_STATE;
        } else {
            insert(q, r, acts);
        }
        if (!NT_SUCCESS(refuse)) r->owner = Request::Owner::Driver;  // the framework completes it itself
    }
    if (!NT_SUCCESS(refuse)) complete(r, refuse, 0, true);
    run(acts);
}

void presentToQueue(Queue* q, Request* r) {
    auto& fw = Framework::current();
    Actions acts;
    bool refused = false;
    {
        std::lock_guard l(fw.ioLock);
        if (q->isDeleted() || !q->accepting) {
            refused = true;
            r->owner = Request::Owner::Driver;
        } else {
            insert(q, r, acts);
        }
    }
    if (refused) complete(r, STATUS_INVALID_DEVICE_STATE, 0, true);
    run(acts);
}

bool cancelRequest(Request* r) {
    auto& fw = Framework::current();
    Actions acts;
    {
        std::lock_guard l(fw.ioLock);
        if (r->owner == Request::Owner::Completed) return false;
        if (r->cancelled) return true;
        r->cancelled = true;
        if (r->owner == Request::Owner::Queue)
            cancelQueued(r->queue, r, acts);
        else if (r->owner == Request::Owner::Driver)
            claimCancel(r, acts);
        // Otherwise the cancel is remembered: a queue that receives the request
        // later cancels it at once, and marking it cancelable fails.
    }
    run(acts);
    return true;
}

// ---- the caller's side

namespace {
// From this size on a buffer comes straight from the system's zero pages.
constexpr size_t kMappedFrom = 256 * 1024;

// Released mappings kept for the next buffer of the same size. A caller that keeps
// one large read outstanding (the manager's reads of 9 MiB) would otherwise map and
// unmap one per request: every page the driver writes is a fresh page fault, and
// every unmap flushes the TLB of each CPU running one of our threads. A kept
// mapping is zeroed again where it was used, so it is handed out as zeroed as a
// fresh one.
class MappingPool {
public:
    static MappingPool& instance() {
        static MappingPool* pool = new MappingPool;  // outlives buffers released at exit
        return *pool;
    }

    uint8_t* take(size_t size) {
        std::lock_guard l(lock_);
        for (auto it = kept_.begin(); it != kept_.end(); ++it) {
            if (it->size == size) {
                uint8_t* p = it->data;
                kept_.erase(it);
                return p;
            }
        }
        return nullptr;
    }

    // Keeps the mapping when it can be zeroed cheaply; unmaps it otherwise.
    void give(uint8_t* data, size_t size) {
        if (rezero(data, size)) {
            std::lock_guard l(lock_);
            if (kept_.size() < kKept) {
                kept_.push_back({data, size});
                return;
            }
        }
        ::munmap(data, size);
    }

private:
    struct Mapping {
        uint8_t* data;
        size_t size;
    };
    static constexpr size_t kKept = 4;

    // Zeroes the pages that were ever written (present, or swapped out: the only
    // ones that can hold anything but zeros), as the page map tells; false when
    // that is unknown or most of the mapping was used.
    static bool rezero(uint8_t* data, size_t size) {
        const long page = ::sysconf(_SC_PAGESIZE);
        if (page <= 0) return false;
        const size_t pageSize = size_t(page);
        const size_t pages = (size + pageSize - 1) / pageSize;
        std::vector<uint64_t> entries(pages);
        const int fd = ::open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC);
        if (fd < 0) return false;
        const size_t bytes = pages * sizeof(uint64_t);
        const off_t at = off_t(reinterpret_cast<uintptr_t>(data) / pageSize * sizeof(uint64_t));
        const ssize_t n = ::pread(fd, entries.data(), bytes, at);
        ::close(fd);
        if (n != ssize_t(bytes)) return false;
        constexpr uint64_t kPresent = uint64_t(1) << 63, kSwapped = uint64_t(1) << 62;
        size_t used = 0;
        for (uint64_t e : entries) used += (e & (kPresent | kSwapped)) != 0;
        if (used > pages / 4) return false;
        for (size_t i = 0; i < pages; ++i)
            if (entries[i] & (kPresent | kSwapped))
                std::memset(data + i * pageSize, 0, std::min(pageSize, size - i * pageSize));
        return true;
    }

    std::mutex lock_;
    std::vector<Mapping> kept_;
};
}  // namespace

ZeroedBuffer::ZeroedBuffer(size_t size) : size_(size) {
    if (size == 0) return;
    if (size >= kMappedFrom) {
        data_ = MappingPool::instance().take(size);
        if (!data_) {
            void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (p == MAP_FAILED) throw std::bad_alloc();
            data_ = static_cast<uint8_t*>(p);
        }
        mapped_ = true;
    } else {
        data_ = static_cast<uint8_t*>(std::calloc(size, 1));
        if (!data_) throw std::bad_alloc();
    }
}

ZeroedBuffer::~ZeroedBuffer() { release(); }

ZeroedBuffer::ZeroedBuffer(ZeroedBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)),
      mapped_(std::exchange(other.mapped_, false)) {}

ZeroedBuffer& ZeroedBuffer::operator=(ZeroedBuffer&& other) noexcept {
    if (this != &other) {
        release();
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
        mapped_ = std::exchange(other.mapped_, false);
    }
    return *this;
}

void ZeroedBuffer::release() {
    if (!data_) return;
    if (mapped_)
        MappingPool::instance().give(data_, size_);
    else
        std::free(data_);
    data_ = nullptr;
    size_ = 0;
}

std::shared_ptr<IoCall> IoCall::deviceControl(WDFDEVICE device, ULONG code, std::vector<uint8_t> input,
                                              size_t outputCapacity, Done done, WDFFILEOBJECT file) {
    auto* d = checked<Device>(device, ObjectKind::Device, "deviceControl");
    std::shared_ptr<IoCall> c(new IoCall);
    c->state = std::make_shared<State>();
    c->state->input = std::move(input);
    c->state->output = ZeroedBuffer(outputCapacity);
    c->state->done = std::move(done);
    WDF_REQUEST_PARAMETERS p;
    WDF_REQUEST_PARAMETERS_INIT(&p);
    p.Type = WdfRequestTypeDeviceControl;
    p.Parameters.DeviceIoControl.IoControlCode = code;
    p.Parameters.DeviceIoControl.InputBufferLength = c->state->input.size();
    p.Parameters.DeviceIoControl.OutputBufferLength = outputCapacity;
    c->req = new Request(c->state, p, d);
    if (file) {
        auto* f = checked<FileObject>(file, ObjectKind::File, "deviceControl");
        modelAssert(!f || f->device == d, "deviceControl: a file object of another device");
        if (f && f->device == d) {
            c->req->file = file;
            c->req->fileRef = ObjectRef(f);
            fileRequestStarted(f);
        }
    }
    c->req->reference();
    presentToDevice(d, c->req);
    return c;
}

std::shared_ptr<IoCall> IoCall::internalControl(WDFQUEUE queue, ULONG code, PVOID arg1, PVOID arg2, PVOID arg4,
                                                Done done, std::function<void()> completing) {
    auto* q = queueOf(queue, "internalControl");
    std::shared_ptr<IoCall> c(new IoCall);
    c->state = std::make_shared<State>();
    c->state->done = std::move(done);
    c->state->completing = std::move(completing);
    WDF_REQUEST_PARAMETERS p;
    WDF_REQUEST_PARAMETERS_INIT(&p);
    p.Type = WdfRequestTypeDeviceControlInternal;
    p.Parameters.Others.Arg1 = arg1;
    p.Parameters.Others.Arg2 = arg2;
    p.Parameters.Others.IoControlCode = code;
    p.Parameters.Others.Arg4 = arg4;
    c->req = new Request(c->state, p, q->device);
    c->req->reference();
    presentToQueue(q, c->req);
    return c;
}

std::shared_ptr<IoCall> IoCall::driverOwned(WDFDEVICE device, ULONG code, PVOID arg1, PVOID arg2, PVOID arg4,
                                            Done done) {
    auto* d = checked<Device>(device, ObjectKind::Device, "driverOwned");
    std::shared_ptr<IoCall> c(new IoCall);
    c->state = std::make_shared<State>();
    c->state->done = std::move(done);
    WDF_REQUEST_PARAMETERS p;
    WDF_REQUEST_PARAMETERS_INIT(&p);
    p.Type = WdfRequestTypeDeviceControlInternal;
    p.Parameters.Others.Arg1 = arg1;
    p.Parameters.Others.Arg2 = arg2;
    p.Parameters.Others.IoControlCode = code;
    p.Parameters.Others.Arg4 = arg4;
    c->req = new Request(c->state, p, d);
    c->req->reference();
    {
        std::lock_guard l(Framework::current().ioLock);
        c->req->owner = Request::Owner::Driver;
    }
    return c;
}

IoCall::~IoCall() {
    if (req) req->release();
}

bool IoCall::cancel() { return cancelRequest(req); }

void setDevicePower(WDFDEVICE device, bool working) {
    auto* d = checked<Device>(device, ObjectKind::Device, "setDevicePower");
    if (!d) return;
    Actions acts;
    {
        std::lock_guard l(Framework::current().ioLock);
        if (d->working == working) return;
        d->working = working;
        if (working) {
            for (Queue* q : d->queues) {
                if (!q->powerManaged || q->isDeleted()) continue;
                if (q->config.DispatchType == WdfIoQueueDispatchManual)
                    triggerReady(q, acts);
                else
                    dispatchParallel(q, acts);
            }
        }
    }
    run(acts);
}

bool IoCall::wait(std::chrono::milliseconds limit) const {
    std::unique_lock l(state->lock);
    return state->cv.wait_for(l, limit, [this] { return state->completions > 0; });
}

bool IoCall::done() const {
    std::lock_guard l(state->lock);
    return state->completions > 0;
}

IoCompletion IoCall::result() const {
    std::lock_guard l(state->lock);
    return state->completion;
}

int IoCall::completions() const {
    std::lock_guard l(state->lock);
    return state->completions;
}

WDFREQUEST IoCall::request() const { return req->as<WDFREQUEST>(); }

bool waitQueueCallbacksIdle(WDFQUEUE queue, std::chrono::milliseconds limit) {
    Queue* q = queueOf(queue, "waitQueueCallbacksIdle");
    if (!q) return false;
    std::unique_lock l(Framework::current().ioLock);
    return q->idle.wait_for(l, limit, [q] { return q->running == 0; });
}

}  // namespace kmodel

using namespace kmodel;

void WDF_IO_QUEUE_CONFIG_INIT(PWDF_IO_QUEUE_CONFIG config, WDF_IO_QUEUE_DISPATCH_TYPE type) {
    std::memset(config, 0, sizeof(*config));
    config->Size = sizeof(*config);
    config->DispatchType = type;
    config->PowerManaged = WdfUseDefault;
}

void WDF_IO_QUEUE_CONFIG_INIT_DEFAULT_QUEUE(PWDF_IO_QUEUE_CONFIG config, WDF_IO_QUEUE_DISPATCH_TYPE type) {
    WDF_IO_QUEUE_CONFIG_INIT(config, type);
    config->DefaultQueue = TRUE;
}

void WDF_REQUEST_PARAMETERS_INIT(PWDF_REQUEST_PARAMETERS p) {
    std::memset(p, 0, sizeof(*p));
    p->Size = sizeof(*p);
}

NTSTATUS WdfIoQueueCreate(WDFDEVICE device, PWDF_IO_QUEUE_CONFIG config, PWDF_OBJECT_ATTRIBUTES attributes,
                          WDFQUEUE* out) {
    auto& fw = Framework::current();
    auto* d = checked<Device>(device, ObjectKind::Device, "WdfIoQueueCreate");
    if (!d || !config) return STATUS_INVALID_PARAMETER;
    // Only the dispatch kinds the driver uses are modelled.
    if (config->DispatchType != WdfIoQueueDispatchParallel && config->DispatchType != WdfIoQueueDispatchManual)
        return STATUS_INVALID_PARAMETER;
    // Another parent than the device must descend from it: the framework
    // deletes the queue with that parent, and the device's queues with the device.
    Object* parent = d;
    if (attributes && attributes->ParentObject) {
        parent = checkHandle(attributes->ParentObject, ObjectKind::Count, "WdfIoQueueCreate");
        if (!parent) return STATUS_INVALID_PARAMETER;
        Object* above = parent;
        while (above && above != d) above = above->parent();
        if (!above) {
            modelAssert(false, "WdfIoQueueCreate: the parent object does not descend from the queue's device");
            return STATUS_INVALID_PARAMETER;
        }
    }
    NTSTATUS injected = fw.injectedFailure("WdfIoQueueCreate");
    if (!NT_SUCCESS(injected)) return injected;
    auto* q = new Queue(attributes, d, *config);
    {
        std::lock_guard l(fw.ioLock);
        if (config->DefaultQueue) {
            if (d->defaultQueue) {
                q->release();
                return STATUS_INVALID_DEVICE_STATE;
            }
            d->defaultQueue = q;
        }
        d->queues.push_back(q);
    }
    // A queue's parent is its device unless the attributes name another.
    q->attach(parent);
    if (out) *out = q->as<WDFQUEUE>();
    return STATUS_SUCCESS;
}

WDFDEVICE WdfIoQueueGetDevice(WDFQUEUE queue) {
    Queue* q = queueOf(queue, "WdfIoQueueGetDevice");
    return q ? q->device->as<WDFDEVICE>() : nullptr;
}

NTSTATUS WdfIoQueueReadyNotify(WDFQUEUE queue, PFN_WDF_IO_QUEUE_STATE fn, WDFCONTEXT ctx) {
    auto& fw = Framework::current();
    Queue* q = queueOf(queue, "WdfIoQueueReadyNotify");
    if (!q || q->config.DispatchType != WdfIoQueueDispatchManual) return STATUS_INVALID_DEVICE_REQUEST;
    NTSTATUS injected = fw.injectedFailure("WdfIoQueueReadyNotify");
    if (!NT_SUCCESS(injected)) return injected;
    Actions acts;
    {
        std::lock_guard l(fw.ioLock);
        if (fn && q->ready) return STATUS_INVALID_DEVICE_STATE;
        q->ready = fn;
        q->readyContext = ctx;
        if (fn) triggerReady(q, acts);
    }
    run(acts);
    return STATUS_SUCCESS;
}

NTSTATUS WdfIoQueueRetrieveNextRequest(WDFQUEUE queue, WDFREQUEST* out) {
    auto& fw = Framework::current();
    Queue* q = queueOf(queue, "WdfIoQueueRetrieveNextRequest");
    if (!q || !out) return STATUS_INVALID_PARAMETER;
    *out = nullptr;
    std::lock_guard l(fw.ioLock);
    if (q->config.DispatchType != WdfIoQueueDispatchManual) return STATUS_INVALID_DEVICE_REQUEST;
    if (!q->delivering()) return STATUS_WDF_PAUSED;
    if (q->items.empty()) return STATUS_NO_MORE_ENTRIES;
    Request* r = q->items.front();
    q->items.pop_front();
    toDriver(q, r);
    *out = r->as<WDFREQUEST>();
    return STATUS_SUCCESS;
}

NTSTATUS WdfIoQueueRetrieveRequestByFileObject(WDFQUEUE queue, WDFFILEOBJECT file, WDFREQUEST* out) {
    auto& fw = Framework::current();
    Queue* q = queueOf(queue, "WdfIoQueueRetrieveRequestByFileObject");
    if (!q || !file || !out) return STATUS_INVALID_PARAMETER;
    *out = nullptr;
    std::lock_guard l(fw.ioLock);
    if (q->config.DispatchType != WdfIoQueueDispatchManual) return STATUS_INVALID_DEVICE_REQUEST;
    if (!q->delivering()) return STATUS_WDF_PAUSED;
    auto it = std::find_if(q->items.begin(), q->items.end(), [file](const Request* r) { return r->file == file; });
    if (it == q->items.end()) return STATUS_NO_MORE_ENTRIES;
    Request* r = *it;
    q->items.erase(it);
    toDriver(q, r);
    *out = r->as<WDFREQUEST>();
    return STATUS_SUCCESS;
}

NTSTATUS WdfIoQueueFindRequest(WDFQUEUE queue, WDFREQUEST found, WDFFILEOBJECT, PWDF_REQUEST_PARAMETERS params,
                               WDFREQUEST* out) {
    auto& fw = Framework::current();
    Queue* q = queueOf(queue, "WdfIoQueueFindRequest");
    if (!q) return STATUS_INVALID_PARAMETER;
    // The previous request is the driver's under the reference the last search
    // gave it, whether or not it is still in the queue (a completed one no
    // longer is).
    Request* prev = nullptr;
    if (found && !(prev = static_cast<Request*>(driverHandle(found, ObjectKind::Request, "WdfIoQueueFindRequest"))))
        return STATUS_INVALID_PARAMETER;
    if (!out) return STATUS_INVALID_PARAMETER;
    *out = nullptr;
    NTSTATUS injected = fw.injectedFailure("WdfIoQueueFindRequest");
    if (!NT_SUCCESS(injected)) return injected;
    {
        std::lock_guard l(fw.ioLock);
        auto it = q->items.begin();
        if (prev) {
            it = std::find(q->items.begin(), q->items.end(), prev);
            if (it == q->items.end()) return STATUS_NOT_FOUND;
            ++it;
        }
        if (it == q->items.end()) return STATUS_NO_MORE_ENTRIES;
        Request* r = *it;
        r->driverRefs.fetch_add(1);  // the caller's to give back (WdfObjectDereference)
        r->reference();
        if (params) *params = r->params;
        *out = r->as<WDFREQUEST>();
    }
    // The moment the caller holds the found request, which is still the
    // queue's: whoever retrieves it may complete it before the caller looks.
    fw.atCall("WdfIoQueueFindRequest:found");
    return STATUS_SUCCESS;
}

NTSTATUS WdfIoQueueRetrieveFoundRequest(WDFQUEUE queue, WDFREQUEST found, WDFREQUEST* out) {
    auto& fw = Framework::current();
    Queue* q = queueOf(queue, "WdfIoQueueRetrieveFoundRequest");
    if (!q) return STATUS_INVALID_PARAMETER;
    // Under the search's reference, as there.
    auto* r = static_cast<Request*>(driverHandle(found, ObjectKind::Request, "WdfIoQueueRetrieveFoundRequest"));
    if (!r || !out) return STATUS_INVALID_PARAMETER;
    *out = nullptr;
    std::lock_guard l(fw.ioLock);
    auto it = std::find(q->items.begin(), q->items.end(), r);
    if (it == q->items.end()) return STATUS_NOT_FOUND;
    q->items.erase(it);
    toDriver(q, r);
    *out = found;
    return STATUS_SUCCESS;
}

VOID WdfIoQueueStart(WDFQUEUE queue) {
    auto& fw = Framework::current();
    Queue* q = queueOf(queue, "WdfIoQueueStart");
    if (!q) return;
    Actions acts;
    {
        std::lock_guard l(fw.ioLock);
        if (q->isDeleted()) return;
        q->accepting = true;
        q->dispatching = true;
        if (q->config.DispatchType == WdfIoQueueDispatchManual)
            triggerReady(q, acts);
        else
            dispatchParallel(q, acts);
    }
    run(acts);
}

VOID WdfIoQueueStop(WDFQUEUE queue, PFN_WDF_IO_QUEUE_STATE fn, WDFCONTEXT ctx) {
    auto& fw = Framework::current();
    Queue* q = queueOf(queue, "WdfIoQueueStop");
    if (!q) return;
    Actions acts;
    {
        std::lock_guard l(fw.ioLock);
        q->dispatching = false;
        addWaiter(q, fn, ctx, acts);
    }
    run(acts);
}

namespace {

void purge(Queue* q, bool stop, PFN_WDF_IO_QUEUE_STATE fn, WDFCONTEXT ctx) {
    auto& fw = Framework::current();
    Actions acts;
    {
        std::lock_guard l(fw.ioLock);
        if (stop) {
            // Stops delivery but keeps receiving: new requests wait for a start.
            q->dispatching = false;
            q->accepting = true;
        } else {
            // Receives nothing until started again.
            q->accepting = false;
        }
        while (!q->items.empty()) cancelQueued(q, q->items.front(), acts);
        // Of the requests the queue delivered and the driver still owns, the
        // purge cancels only those marked cancelable (their cancel routine
        // runs); the others are left to the driver, uncancelled: a forward
        // takes one to its next queue as it is. The purge's callback waits for
        // all of them to be completed or requeued, as the framework's
        // documentation says. A request marked cancelable only after the purge
        // is not cancelled by it (the documentation says nothing of that case).
        for (Request* r : q->delivered) {
            if (!r->cancelRoutine || r->cancelClaimed) continue;
            r->cancelled = true;
            claimCancel(r, acts);
        }
        addWaiter(q, fn, ctx, acts);
    }
    run(acts);
    // The moment the purge has taken effect: what was queued is cancelled, and
    // its callback waits for what the driver holds.
    fw.atCall(stop ? "WdfIoQueueStopAndPurge" : "WdfIoQueuePurge");
}

}  // namespace

VOID WdfIoQueuePurge(WDFQUEUE queue, PFN_WDF_IO_QUEUE_STATE fn, WDFCONTEXT ctx) {
    if (Queue* q = queueOf(queue, "WdfIoQueuePurge")) purge(q, false, fn, ctx);
}

VOID WdfIoQueueStopAndPurge(WDFQUEUE queue, PFN_WDF_IO_QUEUE_STATE fn, WDFCONTEXT ctx) {
    if (Queue* q = queueOf(queue, "WdfIoQueueStopAndPurge")) purge(q, true, fn, ctx);
}

VOID WdfRequestGetParameters(WDFREQUEST request, PWDF_REQUEST_PARAMETERS params) {
    Request* r = uncompletedRequest(request, "WdfRequestGetParameters");
    if (r && params) *params = r->params;
}

WDFFILEOBJECT WdfRequestGetFileObject(WDFREQUEST request) {
    Request* r = uncompletedRequest(request, "WdfRequestGetFileObject");
    return r ? r->file : nullptr;
}

WDFQUEUE WdfRequestGetIoQueue(WDFREQUEST request) {
    Request* r = uncompletedRequest(request, "WdfRequestGetIoQueue");
    if (!r) return nullptr;
    std::lock_guard l(Framework::current().ioLock);
    return r->queue ? r->queue->as<WDFQUEUE>() : nullptr;
}

namespace {

NTSTATUS retrieveBuffer(WDFREQUEST request, bool output, size_t minimum, PVOID* buffer, size_t* length,
                        const char* call) {
    NTSTATUS refused;
    Request* r = bufferRequest(request, call, &refused);
    if (!r) return refused;
    NTSTATUS injected = Framework::current().injectedFailure(call);
    if (!NT_SUCCESS(injected)) return injected;
    uint8_t* const data = output ? r->call->output.data() : r->call->input.data();
    const size_t size = output ? r->call->output.size() : r->call->input.size();
    if (size == 0 || size < minimum) return STATUS_BUFFER_TOO_SMALL;
    if (buffer) *buffer = data;
    if (length) *length = size;
    return STATUS_SUCCESS;
}

NTSTATUS retrieveMemory(WDFREQUEST request, bool output, WDFMEMORY* memory, const char* call) {
    NTSTATUS refused;
    Request* r = bufferRequest(request, call, &refused);
    if (!r) return refused;
    if (!memory) return STATUS_INVALID_PARAMETER;
    NTSTATUS injected = Framework::current().injectedFailure(call);
    if (!NT_SUCCESS(injected)) return injected;
    uint8_t* const data = output ? r->call->output.data() : r->call->input.data();
    const size_t size = output ? r->call->output.size() : r->call->input.size();
    if (size == 0) return STATUS_BUFFER_TOO_SMALL;
    std::lock_guard l(Framework::current().ioLock);
    if (!driverOwns(r, call)) return STATUS_INVALID_DEVICE_STATE;  // completed meanwhile, by another thread
    Memory*& m = output ? r->outputMemory : r->inputMemory;
    if (!m) m = new Memory(r->completed, data, size);
    *memory = m->as<WDFMEMORY>();
    return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS WdfRequestRetrieveInputBuffer(WDFREQUEST request, size_t minimum, PVOID* buffer, size_t* length) {
    return retrieveBuffer(request, false, minimum, buffer, length, "WdfRequestRetrieveInputBuffer");
}

NTSTATUS WdfRequestRetrieveOutputBuffer(WDFREQUEST request, size_t minimum, PVOID* buffer, size_t* length) {
    return retrieveBuffer(request, true, minimum, buffer, length, "WdfRequestRetrieveOutputBuffer");
}

NTSTATUS WdfRequestRetrieveInputMemory(WDFREQUEST request, WDFMEMORY* memory) {
    return retrieveMemory(request, false, memory, "WdfRequestRetrieveInputMemory");
}

NTSTATUS WdfRequestRetrieveOutputMemory(WDFREQUEST request, WDFMEMORY* memory) {
    return retrieveMemory(request, true, memory, "WdfRequestRetrieveOutputMemory");
}

VOID WdfRequestSetInformation(WDFREQUEST request, ULONG_PTR information) {
    Request* r = requestOf(request, "WdfRequestSetInformation");
    if (!r) return;
    std::lock_guard l(Framework::current().ioLock);
    if (driverOwns(r, "WdfRequestSetInformation")) r->information = information;
}

ULONG_PTR WdfRequestGetInformation(WDFREQUEST request) {
    Request* r = uncompletedRequest(request, "WdfRequestGetInformation");
    if (!r) return 0;
    std::lock_guard l(Framework::current().ioLock);
    return r->information;
}

VOID WdfRequestComplete(WDFREQUEST request, NTSTATUS status) {
    if (Request* r = requestOf(request, "WdfRequestComplete")) complete(r, status, 0, false);
}

VOID WdfRequestCompleteWithInformation(WDFREQUEST request, NTSTATUS status, ULONG_PTR information) {
    if (Request* r = requestOf(request, "WdfRequestCompleteWithInformation")) complete(r, status, information, true);
}

NTSTATUS WdfRequestForwardToIoQueue(WDFREQUEST request, WDFQUEUE destination) {
    auto& fw = Framework::current();
    Request* r = uncompletedRequest(request, "WdfRequestForwardToIoQueue");
    if (!r) return STATUS_INVALID_DEVICE_REQUEST;
    Queue* q = queueOf(destination, "WdfRequestForwardToIoQueue");
    if (!q) return STATUS_INVALID_PARAMETER;
    NTSTATUS injected = fw.injectedFailure("WdfRequestForwardToIoQueue");
    if (!NT_SUCCESS(injected)) return injected;
    Actions acts;
    {
        std::lock_guard l(fw.ioLock);
        if (r->owner != Request::Owner::Driver) {
            modelAssert(false, "WdfRequestForwardToIoQueue: the driver does not own the request");
            return STATUS_INVALID_DEVICE_REQUEST;
        }
        // The request is still associated with the queue whose cancel callback
        // got it, but the framework lets the driver only complete it.
        if (r->canceledOnQueue) {
            modelAssert(false, "WdfRequestForwardToIoQueue: a request handed to EvtIoCanceledOnQueue is never requeued");
            return STATUS_INVALID_DEVICE_REQUEST;
        }
        if (q->device != r->device) return STATUS_INVALID_DEVICE_REQUEST;
        if (!q->accepting || q->isDeleted()) return STATUS_WDF_BUSY;
        modelAssert(r->cancelRoutine == nullptr, "forwarding a request still marked cancelable");
        r->cancelRoutine = nullptr;
        settleDelivered(r, acts);
        insert(q, r, acts);
    }
    run(acts);
    // From here on the request is the queue's: whoever takes it out may complete it
    // before the forwarding driver reads another word of it.
    fw.atCall("WdfRequestForwardToIoQueue:queued");
    return STATUS_SUCCESS;
}

NTSTATUS WdfRequestMarkCancelableEx(WDFREQUEST request, PFN_WDF_REQUEST_CANCEL fn) {
    Request* r = uncompletedRequest(request, "WdfRequestMarkCancelableEx");
    if (!r) return STATUS_INVALID_DEVICE_REQUEST;
    if (!fn) return STATUS_INVALID_PARAMETER;
    std::lock_guard l(Framework::current().ioLock);
    if (r->owner != Request::Owner::Driver) {
        modelAssert(false, "WdfRequestMarkCancelableEx: the driver does not own the request");
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    if (r->cancelled) return STATUS_CANCELLED;
    r->cancelRoutine = fn;
    r->cancelClaimed = false;
    return STATUS_SUCCESS;
}

VOID WdfRequestMarkCancelable(WDFREQUEST request, PFN_WDF_REQUEST_CANCEL fn) {
    Request* r = uncompletedRequest(request, "WdfRequestMarkCancelable");
    if (!r || !fn) return;
    Actions acts;
    {
        std::lock_guard l(Framework::current().ioLock);
        if (r->owner != Request::Owner::Driver) {
            modelAssert(false, "WdfRequestMarkCancelable: the driver does not own the request");
            return;
        }
        r->cancelRoutine = fn;
        r->cancelClaimed = false;
        if (r->cancelled) claimCancel(r, acts);  // cancelled before: the routine runs now
    }
    run(acts);
}

NTSTATUS WdfRequestUnmarkCancelable(WDFREQUEST request) {
    Request* r = uncompletedRequest(request, "WdfRequestUnmarkCancelable");
    if (!r) return STATUS_INVALID_PARAMETER;
    std::lock_guard l(Framework::current().ioLock);
    if (r->cancelClaimed) return STATUS_CANCELLED;
    r->cancelRoutine = nullptr;
    return STATUS_SUCCESS;
}

BOOLEAN WdfRequestIsCanceled(WDFREQUEST request) {
    Request* r = uncompletedRequest(request, "WdfRequestIsCanceled");
    if (!r) return FALSE;
    std::lock_guard l(Framework::current().ioLock);
    return r->cancelled ? TRUE : FALSE;
}

NTSTATUS WdfMemoryCreate(PWDF_OBJECT_ATTRIBUTES attributes, POOL_TYPE, ULONG tag, size_t size, WDFMEMORY* out,
                         PVOID* buffer) {
    auto& fw = Framework::current();
    if (!out || size == 0) return STATUS_INVALID_PARAMETER;
    NTSTATUS injected = fw.injectedFailure("WdfMemoryCreate");
    if (!NT_SUCCESS(injected)) return injected;
    void* p = fw.poolAllocate(size, tag, false);
    if (!p) return STATUS_INSUFFICIENT_RESOURCES;
    auto* m = new Memory(attributes, p, size, true, tag);
    m->attach(parentFor(attributes, "WdfMemoryCreate"));
    *out = m->as<WDFMEMORY>();
    if (buffer) *buffer = p;
    return STATUS_SUCCESS;
}

PVOID WdfMemoryGetBuffer(WDFMEMORY memory, size_t* size) {
    Memory* m = memoryOf(memory, "WdfMemoryGetBuffer");
    if (!m) return nullptr;
    if (size) *size = m->size;
    return m->buffer;
}

NTSTATUS WdfMemoryCopyFromBuffer(WDFMEMORY memory, size_t offset, PVOID buffer, size_t count) {
    Memory* m = memoryOf(memory, "WdfMemoryCopyFromBuffer");
    if (!m || (!buffer && count)) return STATUS_INVALID_PARAMETER;
    if (offset > m->size || count > m->size - offset) return STATUS_BUFFER_TOO_SMALL;
    if (count) std::memcpy(static_cast<uint8_t*>(m->buffer) + offset, buffer, count);
    return STATUS_SUCCESS;
}

NTSTATUS WdfMemoryCopyToBuffer(WDFMEMORY memory, size_t offset, PVOID buffer, size_t count) {
    Memory* m = memoryOf(memory, "WdfMemoryCopyToBuffer");
    if (!m || (!buffer && count)) return STATUS_INVALID_PARAMETER;
    if (offset > m->size || count > m->size - offset) return STATUS_BUFFER_TOO_SMALL;
    if (count) std::memcpy(buffer, static_cast<uint8_t*>(m->buffer) + offset, count);
    return STATUS_SUCCESS;
}
