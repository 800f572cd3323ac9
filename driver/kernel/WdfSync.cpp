/*
 * Models the framework's timers, DPCs, work items and spin locks for the driver. Timer, Dpc and
 * WorkItem each pair a mutex and condition variable with a pending marker (a timer token or a
 * queued flag) and a record of runs under way. The start and enqueue calls set the marker under
 * the lock and hand a run to the Framework; the run clears it before calling the driver's callback
 * under a CallbackScope, so the object can be queued again while the callback runs. Cancel, stop
 * and deletion (through stopActivity, with a bounded wait) take back the marker and can wait on
 * the condition variable until runs on other threads end.
 */
#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <thread>
#include <utility>
#include <vector>

#include "driver/kernel/Framework.h"
#include "driver/kernel/ModelDevice.h"
#include "driver/kernel/WdfSync.h"

namespace kmodel {
namespace {

// Null when there are no attributes or no parent, which the timer, DPC and work item create calls
// turn into STATUS_INVALID_PARAMETER: those objects must name a parent.
Object* requiredParent(const WDF_OBJECT_ATTRIBUTES* attributes, const char* call) {
    if (!attributes || !attributes->ParentObject) return nullptr;
    return checkHandle(attributes->ParentObject, ObjectKind::Count, call);
}

// Only WdfExecutionLevelPassive maps to PASSIVE_LEVEL; Dispatch, InheritFromParent and Invalid all
// give DISPATCH_LEVEL.
KIRQL levelFor(WDF_EXECUTION_LEVEL level) { return level == WdfExecutionLevelPassive ? PASSIVE_LEVEL : DISPATCH_LEVEL; }

class Timer : public Object {
public:
    Timer(const WDF_OBJECT_ATTRIBUTES* attributes, const WDF_TIMER_CONFIG& c) : Object(ObjectKind::Timer, attributes), config(c) {}
    const WDF_TIMER_CONFIG config;
    std::mutex lock;
    std::condition_variable cv;
    uint64_t token = 0;  // the pending firing, 0 for none
    // running and runner are set by a firing under the lock, so stop can tell whether the callback
    // is on another thread or on its own.
    bool running = false;
    std::thread::id runner;

    // removal: the timer's deletion, whose wait is bounded (awaitReturn).
    bool stop(bool wait, bool removal = false) {
        std::unique_lock l(lock);
        // The result says only whether a pending firing was taken back; a callback already running
        // does not count.
        bool wasQueued = token != 0;
        if (token) Framework::current().cancelTimer(token);
        token = 0;
        // Waiting from inside the callback's own thread would never end, since running is cleared
        // only after the callback returns, so that case skips the wait.
        if (wait && running && runner != std::this_thread::get_id()) {
            checkMayBlock("WdfTimerStop waiting for the callback");
            if (removal)
                awaitReturn(l, cv, [this] { return !running; }, "a timer being deleted still runs its callback");
            else
                cv.wait(l, [this] { return !running; });
        }
        return wasQueued;
    }

protected:
    void stopActivity() override { stop(true, true); }
};

// As KeInsertQueueDpc: a DPC leaves its queue when it starts running, so one
// queued again while it runs may run at once beside itself on another of the
// model's processors. Only a DPC still waiting in the queue refuses another.
class Dpc : public Object {
public:
    Dpc(const WDF_OBJECT_ATTRIBUTES* attributes, const WDF_DPC_CONFIG& c) : Object(ObjectKind::Dpc, attributes), config(c) {}
    const WDF_DPC_CONFIG config;
    std::mutex lock;
    std::condition_variable cv;
    bool queued = false;
    // One entry per run under way. cancel counts its own thread's entries so that, called from the
    // DPC itself, it waits only for the other runs: with runners {A, B} and cancel on A, own is 1
    // and the wait ends when B leaves.
    std::vector<std::thread::id> runners;  // runs under way

    // removal: the DPC's deletion, whose wait is bounded (awaitReturn).
    bool cancel(bool wait, bool removal = false) {
        std::unique_lock l(lock);
        bool was = queued;
        queued = false;
        const auto self = std::this_thread::get_id();
        const size_t own = static_cast<size_t>(std::count(runners.begin(), runners.end(), self));
        if (wait && runners.size() > own) {
            checkMayBlock("WdfDpcCancel waiting for the DPC");
            auto done = [this, own] { return runners.size() == own; };
            if (removal)
                awaitReturn(l, cv, done, "a DPC being deleted still runs");
            else
                cv.wait(l, done);
        }
        return was;
    }

    void submit() {
        // The reference travels inside the submitted task, keeping the object valid until runOnce
        // has run, even if the DPC is deleted meanwhile.
        ObjectRef ref(this);
        Framework::current().submitDpc([this, ref] { runOnce(); });
    }

    void runOnce() {
        {
            std::lock_guard l(lock);
            // Clearing queued before the callback lets WdfDpcEnqueue succeed again while this run
            // is still under way.
            if (!queued) return;  // cancelled
            queued = false;
            runners.push_back(std::this_thread::get_id());
        }
        // The destructor removes this thread's entry and wakes waiters on every exit from runOnce,
        // including an exception out of the callback.
        struct Finish {
            Dpc* d;
            ~Finish() {
                {
                    std::lock_guard l(d->lock);
                    auto& r = d->runners;
                    r.erase(std::find(r.begin(), r.end(), std::this_thread::get_id()));
                }
                d->cv.notify_all();
            }
        } finish{this};
        CallbackScope scope(this);
        config.EvtDpcFunc(as<WDFDPC>());
    }

protected:
    void stopActivity() override { cancel(true, true); }
};

class WorkItem : public Object {
public:
    WorkItem(const WDF_OBJECT_ATTRIBUTES* attributes, const WDF_WORKITEM_CONFIG& c)
        : Object(ObjectKind::WorkItem, attributes), config(c) {}
    const WDF_WORKITEM_CONFIG config;
    std::mutex lock;
    std::condition_variable cv;
    bool queued = false;
    // Runs under way: an item queued again once its callback started may start
    // a second run while the first still blocks.
    std::vector<std::thread::id> runners;

    void submit() {
        ObjectRef ref(this);
        Framework::current().submitWork([this, ref] { runOnce(); });
    }

    void runOnce() {
        {
            std::lock_guard l(lock);
            if (!queued) return;  // taken back by a delete
            queued = false;
            runners.push_back(std::this_thread::get_id());
        }
        struct Finish {
            WorkItem* w;
            ~Finish() {
                {
                    std::lock_guard l(w->lock);
                    auto& r = w->runners;
                    r.erase(std::find(r.begin(), r.end(), std::this_thread::get_id()));
                }
                w->cv.notify_all();
            }
        } finish{this};
        CallbackScope scope(this);
        config.EvtWorkItemFunc(as<WDFWORKITEM>());
    }

    // Reads runners without locking; its caller holds lock.
    bool runsOnThisThread() const {
        return std::find(runners.begin(), runners.end(), std::this_thread::get_id()) != runners.end();
    }

    // From one of its own callbacks, waits only for the other runs. removal:
    // the item's deletion, which takes back a queued run and waits a bounded
    // time (awaitReturn).
    void waitIdle(bool removal) {
        std::unique_lock l(lock);
        // On deletion a submitted run that has not started is taken back, so its runOnce returns
        // at the queued check; a flush leaves it queued and waits for it.
        if (removal) queued = false;
        const size_t own = runsOnThisThread() ? 1 : 0;
        if (runners.size() > own || queued) checkMayBlock("waiting for a work item");
        // With own 1, runners {self} and queued true, the wait lasts until the queued run starts
        // (runners {self, X}, queued false) and X then leaves.
        auto done = [this, own] { return runners.size() == own && !queued; };
        if (removal)
            awaitReturn(l, cv, done, "a work item being deleted still runs");
        else
            cv.wait(l, done);
    }

protected:
    void stopActivity() override { waitIdle(true); }
};

class SpinLock : public Object {
public:
    explicit SpinLock(const WDF_OBJECT_ATTRIBUTES* attributes) : Object(ObjectKind::SpinLock, attributes) {}
    std::mutex mutex;
    // Atomic because acquire and release read it without holding mutex, to spot a thread that
    // already holds the lock.
    std::atomic<std::thread::id> owner{};
    KIRQL saved = PASSIVE_LEVEL;  // owner only
    int recursion = 0;            // owner only
};

}  // namespace
}  // namespace kmodel

using namespace kmodel;

void WDF_TIMER_CONFIG_INIT(PWDF_TIMER_CONFIG config, PFN_WDF_TIMER fn) {
    // Zero-filling leaves Period at 0, the only value WdfTimerCreate accepts.
    std::memset(config, 0, sizeof(*config));
    config->Size = sizeof(*config);
    config->EvtTimerFunc = fn;
    config->AutomaticSerialization = TRUE;
}

NTSTATUS WdfTimerCreate(PWDF_TIMER_CONFIG config, PWDF_OBJECT_ATTRIBUTES attributes, WDFTIMER* out) {
    auto& fw = Framework::current();
    Object* parent = requiredParent(attributes, "WdfTimerCreate");
    if (!config || !config->EvtTimerFunc || !parent || !out) return STATUS_INVALID_PARAMETER;
    // Periodic timers are not used by the driver and not modelled.
    if (config->Period != 0) return STATUS_NOT_SUPPORTED;
    // A failure injected by the Framework is returned before any object is made, so a failed
    // create leaves nothing to delete.
    NTSTATUS injected = fw.injectedFailure("WdfTimerCreate");
    if (!NT_SUCCESS(injected)) return injected;
    auto* t = new Timer(attributes, *config);
    t->attach(parent);
    *out = t->as<WDFTIMER>();
    return STATUS_SUCCESS;
}

BOOLEAN WdfTimerStart(WDFTIMER timer, LONGLONG dueTime) {
    auto& fw = Framework::current();
    auto* t = checked<Timer>(timer, ObjectKind::Timer, "WdfTimerStart");
    if (!t) return FALSE;
    // Only relative due times are modelled: the driver never asks for a wall-clock time.
    modelAssert(dueTime <= 0, "WdfTimerStart with an absolute due time");
    // A negative dueTime counts from now: -10000 gives due = interruptTime() + 10000, and 0 fires
    // as soon as the timer thread gets to it.
    ULONG64 due = fw.interruptTime() + static_cast<ULONG64>(dueTime < 0 ? -dueTime : 0);
    std::lock_guard l(t->lock);
    // A timer whose deletion has begun is not started again.
    if (t->isDeleted()) return FALSE;
    bool was = t->token != 0;
    // Restarting replaces the pending firing; TRUE is returned only when one was pending.
    if (was) fw.cancelTimer(t->token);
    // Scheduled under the timer's lock, so the firing (which takes it) sees its token.
    ObjectRef ref(t);
    // Each firing knows its own token: a firing that a restart replaced, but
    // that the timer thread had taken already, does nothing.
    auto mine = std::make_shared<uint64_t>(0);
    t->token = fw.scheduleTimer(due, [t, ref, mine] {
        // The timer thread has no lock of the starter: a timer started under a
        // spin lock never runs inside it.
        {
            std::lock_guard l2(t->lock);
            if (t->token != *mine) return;  // stopped or restarted meanwhile
            t->token = 0;
            t->running = true;
            t->runner = std::this_thread::get_id();
        }
        {
            // The callback runs at the level named by the timer's execution level, as mapped by
            // levelFor.
            LevelScope level(levelFor(t->executionLevel()));
            // Clears running and wakes stop's waiters however the callback leaves.
            struct Finish {
                Timer* t;
                ~Finish() {
                    {
                        std::lock_guard l3(t->lock);
                        t->running = false;
                        t->runner = {};
                    }
                    t->cv.notify_all();
                }
            } finish{t};
            CallbackScope scope(t);
            t->config.EvtTimerFunc(t->as<WDFTIMER>());
        }
    });
    *mine = t->token;
    return was ? TRUE : FALSE;
}

BOOLEAN WdfTimerStop(WDFTIMER timer, BOOLEAN wait) {
    auto* t = checked<Timer>(timer, ObjectKind::Timer, "WdfTimerStop");
    // TRUE only when a pending firing was cancelled, not when the callback was already running.
    return t && t->stop(wait) ? TRUE : FALSE;
}

WDFOBJECT WdfTimerGetParentObject(WDFTIMER timer) {
    auto* t = checked<Timer>(timer, ObjectKind::Timer, "WdfTimerGetParentObject");
    return t && t->parent() ? t->parent()->handle() : nullptr;
}

void WDF_DPC_CONFIG_INIT(PWDF_DPC_CONFIG config, PFN_WDF_DPC fn) {
    std::memset(config, 0, sizeof(*config));
    config->Size = sizeof(*config);
    config->EvtDpcFunc = fn;
    config->AutomaticSerialization = TRUE;
}

NTSTATUS WdfDpcCreate(PWDF_DPC_CONFIG config, PWDF_OBJECT_ATTRIBUTES attributes, WDFDPC* out) {
    auto& fw = Framework::current();
    Object* parent = requiredParent(attributes, "WdfDpcCreate");
    if (!config || !config->EvtDpcFunc || !parent || !out) return STATUS_INVALID_PARAMETER;
    NTSTATUS injected = fw.injectedFailure("WdfDpcCreate");
    if (!NT_SUCCESS(injected)) return injected;
    auto* d = new Dpc(attributes, *config);
    d->attach(parent);
    *out = d->as<WDFDPC>();
    return STATUS_SUCCESS;
}

BOOLEAN WdfDpcEnqueue(WDFDPC dpc) {
    auto* d = checked<Dpc>(dpc, ObjectKind::Dpc, "WdfDpcEnqueue");
    if (!d) return FALSE;
    Framework::current().atCall("WdfDpcEnqueue");
    {
        std::lock_guard l(d->lock);
        // Only a DPC still waiting refuses another; one already running may be queued again beside
        // itself.
        if (d->queued || d->isDeleted()) return FALSE;
        d->queued = true;
    }
    d->submit();
    return TRUE;
}

BOOLEAN WdfDpcCancel(WDFDPC dpc, BOOLEAN wait) {
    auto* d = checked<Dpc>(dpc, ObjectKind::Dpc, "WdfDpcCancel");
    return d && d->cancel(wait) ? TRUE : FALSE;
}

WDFOBJECT WdfDpcGetParentObject(WDFDPC dpc) {
    auto* d = checked<Dpc>(dpc, ObjectKind::Dpc, "WdfDpcGetParentObject");
    return d && d->parent() ? d->parent()->handle() : nullptr;
}

void WDF_WORKITEM_CONFIG_INIT(PWDF_WORKITEM_CONFIG config, PFN_WDF_WORKITEM fn) {
    std::memset(config, 0, sizeof(*config));
    config->Size = sizeof(*config);
    config->EvtWorkItemFunc = fn;
    config->AutomaticSerialization = TRUE;
}

NTSTATUS WdfWorkItemCreate(PWDF_WORKITEM_CONFIG config, PWDF_OBJECT_ATTRIBUTES attributes, WDFWORKITEM* out) {
    auto& fw = Framework::current();
    Object* parent = requiredParent(attributes, "WdfWorkItemCreate");
    if (!config || !config->EvtWorkItemFunc || !parent || !out) return STATUS_INVALID_PARAMETER;
    NTSTATUS injected = fw.injectedFailure("WdfWorkItemCreate");
    if (!NT_SUCCESS(injected)) return injected;
    auto* w = new WorkItem(attributes, *config);
    w->attach(parent);
    *out = w->as<WDFWORKITEM>();
    return STATUS_SUCCESS;
}

VOID WdfWorkItemEnqueue(WDFWORKITEM item) {
    auto* w = checked<WorkItem>(item, ObjectKind::WorkItem, "WdfWorkItemEnqueue");
    if (!w) return;
    {
        std::lock_guard l(w->lock);
        // Enqueueing an item already queued, or one being deleted, is dropped silently.
        if (w->queued || w->isDeleted()) return;
        w->queued = true;
    }
    w->submit();
}

WDFOBJECT WdfWorkItemGetParentObject(WDFWORKITEM item) {
    auto* w = checked<WorkItem>(item, ObjectKind::WorkItem, "WdfWorkItemGetParentObject");
    return w && w->parent() ? w->parent()->handle() : nullptr;
}

VOID WdfWorkItemFlush(WDFWORKITEM item) {
    // Waits until no run is queued and every run on other threads has ended; from inside its own
    // callback it skips its own run.
    if (auto* w = checked<WorkItem>(item, ObjectKind::WorkItem, "WdfWorkItemFlush")) w->waitIdle(false);
}

NTSTATUS WdfSpinLockCreate(PWDF_OBJECT_ATTRIBUTES attributes, WDFSPINLOCK* out) {
    auto& fw = Framework::current();
    if (!out) return STATUS_INVALID_PARAMETER;
    NTSTATUS injected = fw.injectedFailure("WdfSpinLockCreate");
    if (!NT_SUCCESS(injected)) return injected;
    auto* s = new SpinLock(attributes);
    // Unlike the other create calls, attributes may be null here.
    s->attach(parentFor(attributes, "WdfSpinLockCreate"));
    *out = s->as<WDFSPINLOCK>();
    return STATUS_SUCCESS;
}

VOID WdfSpinLockAcquire(WDFSPINLOCK lock) {
    auto* s = checked<SpinLock>(lock, ObjectKind::SpinLock, "WdfSpinLockAcquire");
    if (!s) return;
    // A second acquire by the owner is asserted, yet counted, so that the matching releases
    // balance and only the last one unlocks.
    if (s->owner.load() == std::this_thread::get_id()) {
        modelAssert(false, "a spin lock acquired twice by one thread");
        ++s->recursion;
        return;
    }
    // A thread may hold one spin lock at a time.
    modelAssert(spinLocksHeld() == 0, "two spin locks held at once");
    // The level is read before blocking and stored only once the mutex is held, since saved
    // belongs to the owner.
    KIRQL before = currentLevel();
    s->mutex.lock();
    s->owner = std::this_thread::get_id();
    s->saved = before;
    setLevel(DISPATCH_LEVEL);
    addSpinLockHeld(+1);
}

VOID WdfSpinLockRelease(WDFSPINLOCK lock) {
    auto* s = checked<SpinLock>(lock, ObjectKind::SpinLock, "WdfSpinLockRelease");
    if (!s) return;
    if (s->owner.load() != std::this_thread::get_id()) {
        modelAssert(false, "a spin lock released by a thread that does not hold it");
        return;
    }
    // Undoes a counted recursive acquire without giving up the lock.
    if (s->recursion > 0) {
        --s->recursion;
        return;
    }
    // saved is read before the unlock, because the next owner overwrites it; the owner is cleared
    // first so a thread that gets the mutex next is not taken for the old owner.
    KIRQL restore = s->saved;
    s->owner = std::thread::id{};
    addSpinLockHeld(-1);
    setLevel(restore);
    s->mutex.unlock();
}
