/*
 * Implements the object base behind every driver handle. Each object is registered in a
 * process-wide live set, so a handle check rejects a freed or wrong-kind handle by lookup rather
 * than by reading freed memory. Objects join a parent/roots tree under the framework's tree lock.
 * deleteTree stops the object's activity, waits for callbacks running on other threads, deletes
 * children newest first, runs cleanup, unlinks the object and drops the creation reference; the
 * last release runs the destroy callback and frees it. The WDF entry points at the end check their
 * handle with checkHandle or driverHandle before acting.
 */
#include "driver/kernel/ModelObject.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <shared_mutex>
#include <unordered_set>

#include "driver/kernel/Framework.h"
#include "driver/kernel/ModelDevice.h"

namespace kmodel {

namespace {
// The constructor stamps this into magic and the destructor replaces it with kDeadMagic;
// checkHandle accepts an object only when the live set holds it and its magic is still kLiveMagic.
constexpr uint32_t kLiveMagic = 0x4B4D4F42;  // "KMOB"
constexpr uint32_t kDeadMagic = 0xDEADB0B0;

// Every object in memory, so that a handle to one that has gone is told apart
// without reading memory that is no longer the object's: the driver's use of a
// freed handle is reported as the call it made, never as undefined behaviour.
struct LiveSet {
    // Handle checks take it shared; construction and destruction take it exclusively.
    std::shared_mutex lock;
    std::unordered_set<const void*> objects;
};
LiveSet& liveSet() {
    static LiveSet* set = new LiveSet;  // outlives objects released at exit
    return *set;
}
}  // namespace

const char* kindName(ObjectKind kind) {
    switch (kind) {
    case ObjectKind::Driver: return "driver";
    case ObjectKind::Device: return "device";
    case ObjectKind::Queue: return "queue";
    case ObjectKind::Request: return "request";
    case ObjectKind::Timer: return "timer";
    case ObjectKind::Dpc: return "DPC";
    case ObjectKind::WorkItem: return "work item";
    case ObjectKind::SpinLock: return "spin lock";
    case ObjectKind::Memory: return "memory";
    case ObjectKind::Key: return "registry key";
    case ObjectKind::String: return "string";
    case ObjectKind::File: return "file object";
    case ObjectKind::Plain: return "object";
    case ObjectKind::Count: break;
    }
    return "?";
}

// refs starts at 1, the creation reference that deleteTree drops. The object enters the live set
// before its attributes are read. A context type named in the attributes is allocated at once,
// with no out pointer.
Object::Object(ObjectKind k, const WDF_OBJECT_ATTRIBUTES* attributes) : kind(k), magic(kLiveMagic) {
    Framework::countObject(kind, +1);
    {
        auto& live = liveSet();
        std::unique_lock l(live.lock);
        live.objects.insert(this);
    }
    if (attributes) {
        cleanup = attributes->EvtCleanupCallback;
        destroy = attributes->EvtDestroyCallback;
        level = attributes->ExecutionLevel;
        if (attributes->ContextTypeInfo) addContext(attributes->ContextTypeInfo, nullptr);
    }
}

// The object leaves the live set under the exclusive lock before magic changes, so a concurrent
// checkHandle sees either a live entry or no entry.
Object::~Object() {
    {
        auto& live = liveSet();
        std::unique_lock l(live.lock);
        live.objects.erase(this);
    }
    magic = kDeadMagic;
    Framework::countObject(kind, -1);
}

// attached tells deleteTree whether there is a list to unlink from; a null parent puts the object
// among the framework's roots.
void Object::attach(Object* parent) {
    auto& fw = Framework::current();
    std::lock_guard l(fw.treeLock);
    parentObject = parent;
    attached = true;
    if (parent)
        parent->children.push_back(this);
    else
        fw.roots.push_back(this);
}

Object* Object::parent() const {
    std::lock_guard l(Framework::current().treeLock);
    return parentObject;
}

// The thread that takes the count from 1 to 0 runs the destroy callback, while the object is still
// in the live set, and then frees it.
void Object::release() {
    if (refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        if (destroy) destroy(handle());
        delete this;
    }
}

// The exchange lets only the first caller proceed; a later or concurrent call returns at once,
// even while the first deletion is still under way.
void Object::deleteTree() {
    if (deleting.exchange(true)) return;
    // A callback of this object blocked in a wait would hold up the removal: it
    // looks again, and reports it.
    wakeAllEventWaiters();
    stopActivity();
    // Nothing new starts now (the object is being deleted, and its activity has
    // stopped); the callbacks under way return before anything below goes.
    if (!hangReported) {
        std::unique_lock l(callbackLock);
        const auto self = std::this_thread::get_id();
        // True when every registered run is on this thread; for example callbackThreads {T, T}
        // seen from T passes, so a callback that deletes its own object does not wait on itself.
        auto onlyOwn = [this, self] {
            return std::all_of(callbackThreads.begin(), callbackThreads.end(), [self](auto t) { return t == self; });
        };
        awaitReturn(l, callbackIdle, onlyOwn,
                    std::string("a driver callback of the ") + kindName(kind) + " being deleted still runs");
    }
    // Each pass rereads the back of the list under the tree lock and releases the lock before
    // recursing, because the child's deleteTree takes the tree lock to unlink itself from
    // children.
    for (;;) {
        Object* child = nullptr;
        {
            std::lock_guard l(Framework::current().treeLock);
            if (!children.empty()) child = children.back();
        }
        if (!child) break;
        child->deleteTree();
    }
    // Cleanup runs after every child has gone and before the object leaves its parent's list.
    if (cleanup) cleanup(handle());
    {
        auto& fw = Framework::current();
        std::lock_guard l(fw.treeLock);
        if (attached) {
            auto& list = parentObject ? parentObject->children : fw.roots;
            list.erase(std::remove(list.begin(), list.end(), this), list.end());
            attached = false;
        }
    }
    // This may free the object; nothing of it may be touched afterwards.
    release();
}

// The isDeleted check and the registration share callbackLock with the deletion's wait, so a run
// is either counted before the wait looks or refused.
bool Object::enterCallback(bool onlyWhileLive) {
    std::lock_guard l(callbackLock);
    if (onlyWhileLive && isDeleted()) return false;
    callbackThreads.push_back(std::this_thread::get_id());
    return true;
}

// Removes one entry for this thread, so nested runs on one thread unwind one at a time.
void Object::leaveCallback() {
    {
        std::lock_guard l(callbackLock);
        callbackThreads.erase(std::find(callbackThreads.begin(), callbackThreads.end(), std::this_thread::get_id()));
    }
    callbackIdle.notify_all();
}

// wait_for with a predicate returns the predicate's value at the deadline.
bool Object::waitCallbacksReturned(std::chrono::milliseconds limit) {
    std::unique_lock l(callbackLock);
    return callbackIdle.wait_for(l, limit, [this] { return callbackThreads.empty(); });
}

// Returns at once when nothing is pending, without running the hook. The hook runs with l
// unlocked, so it may take callbackLock itself. On timeout the lock is retaken before returning
// false, leaving l as the caller passed it.
bool Object::awaitReturn(std::unique_lock<std::mutex>& l, std::condition_variable& cv, const std::function<bool()>& done,
                         const std::string& what) {
    if (done()) return true;
    auto& fw = Framework::current();
    l.unlock();
    fw.atCall("WdfObjectDelete:waitsForCallback");
    l.lock();
    const auto patience = fw.removalPatience();
    if (cv.wait_for(l, patience, done)) return true;
    hangReported = true;
    const std::string report =
        what + " after " + std::to_string(patience.count()) + " ms: a real removal would hang";
    l.unlock();
    // Also on standard error at once: what the running callback does after its
    // objects went may end the process before a test looks at its assertions.
    std::fprintf(stderr, "kernel model: %s\n", report.c_str());
    modelAssert(false, report);
    l.lock();
    return false;
}

// Scans from the back because attach appends children. The reference is taken while the tree lock
// is held, so the child cannot be unlinked between the check and the hold.
ObjectRef Object::newestChild(ObjectKind k) {
    std::lock_guard l(Framework::current().treeLock);
    for (auto it = children.rbegin(); it != children.rend(); ++it)
        if ((*it)->kind == k && !(*it)->isDeleted()) return ObjectRef(*it);
    return {};
}

void* Object::context(PCWDF_OBJECT_CONTEXT_TYPE_INFO info) {
    std::lock_guard l(contextLock);
    for (auto& c : contexts)
        if (c.info == info) return c.aligned;
    return nullptr;
}

// A duplicate type is not added; out still receives the existing context. The block is padded by
// align so rounding up stays inside it: with align 16 and storage at 0x1008, aligned is 0x1010,
// and at least ContextSize bytes remain.
bool Object::addContext(PCWDF_OBJECT_CONTEXT_TYPE_INFO info, void** out) {
    std::lock_guard l(contextLock);
    for (auto& c : contexts)
        if (c.info == info) {
            if (out) *out = c.aligned;
            return false;
        }
    size_t align = std::max<size_t>(info->ContextAlignment, alignof(std::max_align_t));
    size_t bytes = info->ContextSize + align;
    Context c{info, std::make_unique<std::byte[]>(bytes), nullptr};
    std::memset(c.storage.get(), 0, bytes);  // contexts start zero-filled
    auto addr = reinterpret_cast<uintptr_t>(c.storage.get());
    c.aligned = reinterpret_cast<void*>((addr + align - 1) / align * align);
    contexts.push_back(std::move(c));
    if (out) *out = contexts.back().aligned;
    return true;
}

// An explicit passive or dispatch level wins; otherwise the nearest ancestor with one decides, and
// dispatch when none has one. The walk holds the tree lock.
WDF_EXECUTION_LEVEL Object::executionLevel() const {
    if (level == WdfExecutionLevelPassive || level == WdfExecutionLevelDispatch) return level;
    std::lock_guard l(Framework::current().treeLock);
    for (Object* p = parentObject; p; p = p->parentObject)
        if (p->level == WdfExecutionLevelPassive || p->level == WdfExecutionLevelDispatch) return p->level;
    return WdfExecutionLevelDispatch;
}

// Checks run in order: null handle, then live-set membership and magic, then kind.
// ObjectKind::Count accepts any kind. The object's fields are read only after it is known to be
// live.
Object* checkHandle(const void* handle, ObjectKind kind, const char* call) {
    auto* o = Object::from(handle);
    if (!o) {
        modelAssert(false, std::string(call) + ": null handle");
        return nullptr;
    }
    bool live = false;
    {
        auto& set = liveSet();
        std::shared_lock l(set.lock);
        live = set.objects.count(o) != 0 && o->magic == kLiveMagic;
    }
    if (!live) {
        modelAssert(false, std::string(call) + ": not a live framework object");
        return nullptr;
    }
    if (kind != ObjectKind::Count && o->kind != kind) {
        modelAssert(false, std::string(call) + ": a " + kindName(o->kind) + " where a " + kindName(kind) +
                               " is expected");
        return nullptr;
    }
    return o;
}

// A completed request stays usable only while driverRefs is above zero; the model's and the
// caller's references do not count.
Object* driverHandle(const void* handle, ObjectKind kind, const char* call) {
    Object* o = checkHandle(handle, kind, call);
    if (o && o->completedForDriver() && o->driverRefs.load() <= 0) {
        modelAssert(false, std::string(call) + ": the request has been completed and the driver holds no reference to it");
        return nullptr;
    }
    return o;
}

// A named parent may be of any kind. Without one the driver is the parent; before a driver exists
// this gives null, and attach then puts the object among the roots.
Object* parentFor(const WDF_OBJECT_ATTRIBUTES* attributes, const char* call) {
    if (attributes && attributes->ParentObject) return checkHandle(attributes->ParentObject, ObjectKind::Count, call);
    WDFDRIVER d = Framework::current().driver();
    return d ? Object::from(d) : nullptr;
}

}  // namespace kmodel

using namespace kmodel;

void WDF_OBJECT_ATTRIBUTES_INIT(PWDF_OBJECT_ATTRIBUTES a) {
    std::memset(a, 0, sizeof(*a));
    a->Size = sizeof(*a);
    a->ExecutionLevel = WdfExecutionLevelInheritFromParent;
    a->SynchronizationScope = WdfSynchronizationScopeInheritFromParent;
}

PVOID WdfObjectGetTypedContextWorker(WDFOBJECT handle, PCWDF_OBJECT_CONTEXT_TYPE_INFO info) {
    Object* o = driverHandle(handle, ObjectKind::Count, "WdfObjectGetTypedContext");
    return o ? o->context(info) : nullptr;
}

// On a duplicate type the existing context is still handed back, with STATUS_OBJECT_NAME_EXISTS.
NTSTATUS WdfObjectAllocateContext(WDFOBJECT handle, PWDF_OBJECT_ATTRIBUTES attributes, PVOID* context) {
    Object* o = driverHandle(handle, ObjectKind::Count, "WdfObjectAllocateContext");
    if (!o || !attributes || !attributes->ContextTypeInfo) return STATUS_INVALID_PARAMETER;
    NTSTATUS injected = Framework::current().injectedFailure("WdfObjectAllocateContext");
    if (!NT_SUCCESS(injected)) return injected;
    void* out = nullptr;
    bool added = o->addContext(attributes->ContextTypeInfo, &out);
    if (context) *context = out;
    return added ? STATUS_SUCCESS : STATUS_OBJECT_NAME_EXISTS;
}

NTSTATUS WdfObjectCreate(PWDF_OBJECT_ATTRIBUTES attributes, WDFOBJECT* object) {
    auto& fw = Framework::current();
    // The injected failure is taken before anything is created, so a failure leaves nothing to
    // undo.
    NTSTATUS injected = fw.injectedFailure("WdfObjectCreate");
    if (!NT_SUCCESS(injected)) return injected;
    auto* o = new Object(ObjectKind::Plain, attributes);
    o->attach(parentFor(attributes, "WdfObjectCreate"));
    *object = o->handle();
    return STATUS_SUCCESS;
}

VOID WdfObjectDelete(WDFOBJECT handle) {
    Object* o = checkHandle(handle, ObjectKind::Count, "WdfObjectDelete");
    if (!o) return;
    // Requests leave the tree only through completion.
    if (o->kind == ObjectKind::Request) {
        modelAssert(false, "WdfObjectDelete: a request is completed, not deleted");
        return;
    }
    o->deleteTree();
}

// driverRefs and refs move together, so driverHandle can tell the driver's own holds apart from
// the model's.
VOID WdfObjectReference(WDFOBJECT handle) {
    if (Object* o = driverHandle(handle, ObjectKind::Count, "WdfObjectReference")) {
        o->driverRefs.fetch_add(1);
        o->reference();
    }
}

VOID WdfObjectDereference(WDFOBJECT handle) {
    if (Object* o = driverHandle(handle, ObjectKind::Count, "WdfObjectDereference")) {
        o->driverRefs.fetch_sub(1);
        o->release();
    }
}
