#pragma once
// The model's side of a framework object: what every handle points at. The driver
// never sees this class; the model's units and its tests do.
//
// Threading: the object tree (parent, children, roots) is guarded by the
// framework's tree lock; contexts by the object's own lock; the reference count
// is atomic. An object lives until it was deleted and its last reference is gone;
// every asynchronous task that calls back into the driver for an object holds a
// reference, so a callback may delete its own object.
//
// Callbacks and removal. The framework never deletes an object while a driver
// callback that it called for the object runs: a device's removal returns only
// once every callback on its objects (queue callbacks, the extension's
// callbacks, DPCs, work items, timers, a handle's cleanup and close) has
// returned. The model holds to it: whatever calls the driver for an object
// marks the run with a CallbackScope, and the object's deletion waits for the
// runs marked on it (other than those of the deleting thread, which may delete
// its own object), after its own activity has stopped and before its children
// and its memory go. Model choice: the wait is bounded by the framework's
// removal patience; a callback still running then is reported as a model
// assertion ("a real removal would hang"), and the deletion goes on.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "driver/kernel/WdfObject.h"

namespace kmodel {

enum class ObjectKind { Driver, Device, Queue, Request, Timer, Dpc, WorkItem, SpinLock, Memory, Key, String, File, Plain, Count };
const char* kindName(ObjectKind kind);

class ObjectRef;

class Object {
public:
    Object(ObjectKind kind, const WDF_OBJECT_ATTRIBUTES* attributes);
    virtual ~Object();
    Object(const Object&) = delete;
    Object& operator=(const Object&) = delete;

    const ObjectKind kind;

    // Links the object under its parent (or among the roots when parent is null).
    void attach(Object* parent);
    Object* parent() const;

    void reference() { refs.fetch_add(1, std::memory_order_relaxed); }
    void release();

    // The references the driver holds through the framework's calls
    // (WdfObjectReference, and the one WdfIoQueueFindRequest hands out): the
    // caller's side and the model hold theirs apart, so that an object they
    // keep alive is not taken for one the driver may still use.
    std::atomic<long> driverRefs{0};
    // True once the driver's handle is no longer valid unless it holds a
    // reference of its own, although the object lives on (a completed request,
    // which its caller's side may still hold).
    virtual bool completedForDriver() const { return false; }

    // Deletes the object tree below and including this object: stops the
    // object's activity, deletes the children (newest first), runs the cleanup
    // callback and drops the creation reference.
    void deleteTree();
    bool isDeleted() const { return deleting.load(); }

    // The newest child of that kind that is not being deleted, referenced; an
    // empty reference when there is none.
    ObjectRef newestChild(ObjectKind kind);

    void* context(PCWDF_OBJECT_CONTEXT_TYPE_INFO info);
    // Adds a zero-filled context; false when the type is present already.
    bool addContext(PCWDF_OBJECT_CONTEXT_TYPE_INFO info, void** out);

    WDF_EXECUTION_LEVEL executionLevel() const;

    // A driver callback for the object starts or ends on this thread
    // (CallbackScope). onlyWhileLive: refused (false) once the object is being
    // deleted, in one step with the deletion's look, so that a callback that
    // was due before the deletion either runs before it ends or never runs.
    bool enterCallback(bool onlyWhileLive);
    void leaveCallback();
    // Waits until no driver callback runs on the object; false at the deadline.
    bool waitCallbacksReturned(std::chrono::milliseconds limit);

    // The handle the driver holds, and back.
    void* handle() { return static_cast<void*>(this); }
    template <class H>
    H as() {
        return reinterpret_cast<H>(this);
    }
    static Object* from(const void* handle) { return static_cast<Object*>(const_cast<void*>(handle)); }

protected:
    // Stops whatever the object runs (timers, queued callbacks) before the tree
    // below it goes; waits for a running callback unless called from it.
    virtual void stopActivity() {}

    // The deletion's wait for callbacks: waits on cv under l until done() holds,
    // at most the framework's removal patience. Past it, a model assertion says
    // what still runs (what) and that a real removal would hang there, and
    // false. When it has to wait, the moment is the call hook
    // "WdfObjectDelete:waitsForCallback" (run outside l).
    bool awaitReturn(std::unique_lock<std::mutex>& l, std::condition_variable& cv, const std::function<bool()>& done,
                     const std::string& what);

private:
    struct Context {
        PCWDF_OBJECT_CONTEXT_TYPE_INFO info;
        std::unique_ptr<std::byte[]> storage;
        void* aligned;
    };

    uint32_t magic;
    std::atomic<long> refs{1};
    std::atomic<bool> deleting{false};
    Object* parentObject = nullptr;  // tree lock
    bool attached = false;           // tree lock
    std::vector<Object*> children;   // tree lock
    std::mutex contextLock;
    std::vector<Context> contexts;  // contextLock
    PFN_WDF_OBJECT_CONTEXT_CLEANUP cleanup = nullptr;
    PFN_WDF_OBJECT_CONTEXT_DESTROY destroy = nullptr;
    WDF_EXECUTION_LEVEL level = WdfExecutionLevelInheritFromParent;

    // The threads running a driver callback for the object, once per run
    // (nested runs on one thread count twice).
    std::mutex callbackLock;
    std::condition_variable callbackIdle;
    std::vector<std::thread::id> callbackThreads;  // callbackLock
    // A wait of this deletion reported a callback that never returned: the
    // deletion does not wait for it a second time.
    bool hangReported = false;

    friend Object* checkHandle(const void* handle, ObjectKind kind, const char* call);
};

// The object behind a handle, checked to be a live object of that kind (a
// failed check is a model assertion naming the call).
Object* checkHandle(const void* handle, ObjectKind kind, const char* call);
template <class T>
T* checked(const void* handle, ObjectKind kind, const char* call) {
    return static_cast<T*>(checkHandle(handle, kind, call));
}

// As checkHandle, for a handle the driver may still use: once a request is
// completed its handle is valid only while the driver holds a reference of its
// own (taken before the completion). The caller's side may keep the object
// alive longer; a use that only such a hold makes work is a use after free on
// the real system.
Object* driverHandle(const void* handle, ObjectKind kind, const char* call);

// Holds a reference for the length of a scope.
class ObjectRef {
public:
    ObjectRef() = default;
    explicit ObjectRef(Object* o) : obj(o) {
        if (obj) obj->reference();
    }
    ObjectRef(const ObjectRef& o) : ObjectRef(o.obj) {}
    ObjectRef(ObjectRef&& o) noexcept : obj(o.obj) { o.obj = nullptr; }
    ObjectRef& operator=(ObjectRef o) noexcept {
        std::swap(obj, o.obj);
        return *this;
    }
    ~ObjectRef() {
        if (obj) obj->release();
    }
    Object* get() const { return obj; }

private:
    Object* obj = nullptr;
};

}  // namespace kmodel
