/*
 * Implements the single framework each process may have at once: the constructor registers it in
 * an atomic that Framework::current() reads, then starts the DPC and timer threads, while worker
 * threads are started on demand by submitWork. Every task from the worker pool (passive level),
 * the DPC threads (dispatch level) and the timer thread passes through runTask. Each thread keeps
 * its own level, spin-lock count and running callback object in thread-local variables. The
 * destructor first deletes the driver's objects, then wakes event waiters, stops the timer thread,
 * the DPC threads and the workers in that order, and only then clears the registration.
 */
#include "driver/kernel/Framework.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "driver/kernel/ModelDevice.h"

namespace kmodel {

namespace {

// Set by the constructor with compare-and-swap and cleared last by the destructor; the live
// counters are not reset between frameworks.
std::atomic<Framework*> currentFramework{nullptr};
std::atomic<long> liveCounts[static_cast<int>(ObjectKind::Count)];

// Each thread's view of the processor: the model's own threads set the level before every task;
// other threads keep whatever setLevel left.
thread_local KIRQL threadLevel = PASSIVE_LEVEL;
thread_local int threadSpinLocks = 0;
thread_local bool modelThread = false;
thread_local bool onDpc = false;
// Saved and restored by CallbackScope, so nested scopes unwind to the outer object.
thread_local Object* runningFor = nullptr;

// Catches only TeardownUnwind, which ends the callback while the pooled thread keeps running.
void runTask(std::function<void()>& task) {
    try {
        task();
    } catch (const TeardownUnwind&) {
        // the framework is going away; the callback ends here
    }
    // Reset after the report, so the next task on this reused thread does not inherit the count.
    if (threadSpinLocks != 0) {
        modelAssert(false, "a callback returned holding a spin lock");
        threadSpinLocks = 0;
    }
}

}  // namespace

Object* callbackObject() { return runningFor; }

CallbackScope::CallbackScope(Object* object) : saved(runningFor) {
    // runningFor changes even when the object is null or enterCallback refuses; leaveCallback runs
    // only for an object actually entered.
    if (object && object->enterCallback(false)) entered = object;
    runningFor = object;
}

CallbackScope::CallbackScope(Object* object, WhileLive) : saved(runningFor) {
    // On refusal nothing changes, so admitted() is false and the destructor restores the same
    // value.
    if (!object || !object->enterCallback(true)) return;
    entered = object;
    runningFor = object;
}

CallbackScope::~CallbackScope() {
    runningFor = saved;
    if (entered) entered->leaveCallback();
}

bool waitCallbacksReturned(const void* handle, std::chrono::milliseconds limit) {
    // False when checkHandle rejects the handle.
    Object* o = checkHandle(handle, ObjectKind::Count, "waitCallbacksReturned");
    return o && o->waitCallbacksReturned(limit);
}

KIRQL currentLevel() { return threadLevel; }
void setLevel(KIRQL level) { threadLevel = level; }
int spinLocksHeld() { return threadSpinLocks; }
void addSpinLockHeld(int delta) { threadSpinLocks += delta; }
bool onModelThread() { return modelThread; }

void checkMayBlock(const char* what) {
    // Any level at or above dispatch, or any spin lock held, counts as a place that may not block.
    if (threadLevel >= DISPATCH_LEVEL || threadSpinLocks > 0)
        modelAssert(false, std::string("blocking wait at dispatch level or under a spin lock: ") + what);
}

void checkPassive(const char* call) {
    if (threadLevel >= DISPATCH_LEVEL || threadSpinLocks > 0)
        modelAssert(false, std::string(call) + " at dispatch level or under a spin lock: it needs passive level");
}

void checkResident(const void* p, size_t bytes, const char* call) {
    // Only checked at dispatch level or under a spin lock, and only while a framework exists to
    // know the ranges.
    if (!p || (threadLevel < DISPATCH_LEVEL && threadSpinLocks == 0)) return;
    auto* fw = Framework::currentOrNull();
    if (fw && fw->isPageable(p, bytes))
        modelAssert(false, std::string(call) + " touches pageable memory at dispatch level or under a spin lock");
}

void modelAssert(bool ok, const std::string& what) {
    if (ok) return;
    // A test's handler may return, so the caller goes on and refuses the operation; without a
    // framework there is no handler and the process aborts.
    if (auto* fw = Framework::currentOrNull()) {
        fw->assertionFailed(what);
        return;
    }
    std::fprintf(stderr, "kernel model assertion failed: %s\n", what.c_str());
    std::abort();
}

Framework::Framework(FrameworkOptions o) : options(std::move(o)) {
    Framework* expected = nullptr;
    // Only succeeds when no framework is registered; a second one aborts before starting any
    // thread.
    if (!currentFramework.compare_exchange_strong(expected, this)) {
        std::fprintf(stderr, "kernel model: a second framework while one exists\n");
        std::abort();
    }
    nameSpace = options.names ? options.names : std::make_shared<MemoryNameSpace>();
    // If the file cannot be opened, printFile stays null and file output is skipped.
    if (!options.printFile.empty()) printFile = std::fopen(options.printFile.c_str(), "a");
    for (size_t i = 0; i < kDpcThreads; ++i) dpcThreads.emplace_back([this] { dpcLoop(); });
    timerThread = std::thread([this] { timerLoop(); });
}

Framework::~Framework() {
    // The driver's objects go first, as at a real removal: the driver's removal
    // callbacks run, and a callback still blocked in a wait is reported by its
    // object's deletion. What still waits afterwards (a task of no object) is
    // reported and unwound here.
    unload();
    // Set after unload so that woken waiters see the teardown and unwind.
    teardown = true;
    wakeAllEventWaiters();
    {
        std::lock_guard l(timerLock);
        timerStop = true;
        // Pending timers are dropped, so none fires after this point.
        timers.clear();
        timerDue.clear();
    }
    timerCv.notify_all();
    timerThread.join();
    {
        std::lock_guard l(dpcLock);
        dpcStop = true;
    }
    dpcCv.notify_all();
    for (auto& t : dpcThreads) t.join();
    std::vector<std::thread> joining;
    {
        std::lock_guard l(workLock);
        workStop = true;
        // Swapped out under the lock but joined outside it, since exiting workers need workLock;
        // with workStop set, submitWork starts no new thread.
        joining.swap(workers);
    }
    workCv.notify_all();
    for (auto& t : joining) t.join();
    if (printFile) std::fclose(printFile);
    // Cleared last, so assertions raised during teardown still reach the handler.
    currentFramework = nullptr;
}

Framework& Framework::current() {
    Framework* fw = currentFramework.load();
    if (!fw) {
        std::fprintf(stderr, "kernel model: a driver call without a framework\n");
        std::abort();
    }
    return *fw;
}

Framework* Framework::currentOrNull() { return currentFramework.load(); }

// ---- loader

NTSTATUS Framework::loadDriver(DRIVER_INITIALIZE* entry, const std::u16string& path) {
    registryPathText = path;
    // UNICODE_STRING points into the member string, which must outlive it; Length counts bytes,
    // two per UTF-16 unit (40 characters give 80).
    registryPath.Buffer = registryPathText.data();
    registryPath.Length = static_cast<USHORT>(registryPathText.size() * 2);
    registryPath.MaximumLength = registryPath.Length;
    driverObject.Size = sizeof(driverObject);
    return entry(&driverObject, &registryPath);
}

NTSTATUS Framework::addDevice(WDFDEVICE* device) {
    WDFDRIVER drv = driver();
    if (!drv) return STATUS_INVALID_DEVICE_STATE;
    auto* d = checked<Driver>(drv, ObjectKind::Driver, "addDevice");
    if (!d || !d->config.EvtDriverDeviceAdd) return STATUS_INVALID_DEVICE_STATE;
    // Cleared so that a device from an earlier add is not taken as this one's.
    lastDevice = nullptr;
    WDFDEVICE_INIT init;
    NTSTATUS status = d->config.EvtDriverDeviceAdd(drv, &init);
    // The device the callback created, if any; a failed device-add loses it.
    WDFDEVICE created = lastDevice.exchange(nullptr);
    if (!NT_SUCCESS(status) && created) {
        WdfObjectDelete(created);
        created = nullptr;
    }
    // Only a device that survived a successful add is marked started.
    if (created) checked<Device>(created, ObjectKind::Device, "addDevice")->started = true;
    if (device) *device = created;
    return status;
}

WDFDRIVER Framework::driver() const { return driverObject.Driver; }

void Framework::unload() {
    // The devices are removed before the driver unloads, as on a real system: a
    // device's removal and the closes before it find the driver's other objects
    // (created after the device, so otherwise deleted first) still in place.
    if (WDFDRIVER drv = driver()) {
        for (;;) {
            // The newest device is removed each round until none is left.
            ObjectRef device = Object::from(drv)->newestChild(ObjectKind::Device);
            if (!device.get()) break;
            device.get()->deleteTree();
        }
    }
    for (;;) {
        Object* root = nullptr;
        {
            std::lock_guard l(treeLock);
            // Rescanned under treeLock each round because deleteTree changes the tree; the lock is
            // released before deleting.
            for (auto it = roots.rbegin(); it != roots.rend(); ++it)
                if (!(*it)->isDeleted()) {
                    root = *it;
                    break;
                }
        }
        if (!root) break;
        root->deleteTree();
    }
    driverObject.Driver = nullptr;
}

// ---- clock

ULONG64 Framework::interruptTime() const {
    if (options.virtualClock) return virtualNow.load();
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch());
    // Converted to 100 ns units: 1,000,000 ns gives 10,000.
    return static_cast<ULONG64>(ns.count()) / 100;
}

void Framework::advanceClock(ULONG64 units) {
    modelAssert(options.virtualClock, "advanceClock needs the virtual clock");
    {
        std::lock_guard l(timerLock);
        // Changed under timerLock so that the timer thread cannot miss the notify between its due
        // check and its wait.
        virtualNow += units;
    }
    timerCv.notify_all();
    // waitTimersIdle's condition depends on the clock too.
    timerIdleCv.notify_all();
}

void Framework::setClock(ULONG64 value) {
    modelAssert(options.virtualClock, "setClock needs the virtual clock");
    {
        std::lock_guard l(timerLock);
        virtualNow = value;
    }
    timerCv.notify_all();
    timerIdleCv.notify_all();
}

bool Framework::waitTimersIdle(std::chrono::milliseconds limit) {
    std::unique_lock l(timerLock);
    return timerIdleCv.wait_for(l, limit, [this] {
        // Idle means none running and the earliest timer is still in the future; the condition is
        // checked again only when notified or at the deadline.
        return timersRunning == 0 && (timers.empty() || timers.begin()->first.first > interruptTime());
    });
}

uint64_t Framework::scheduleTimer(ULONG64 due, std::function<void()> fn) {
    uint64_t token;
    {
        std::lock_guard l(timerLock);
        // The token breaks ties, so timers with equal due times fire in the order they were
        // scheduled; timerDue maps it back for cancelTimer.
        token = nextToken++;
        timers.emplace(std::make_pair(due, token), std::move(fn));
        timerDue[token] = due;
    }
    timerCv.notify_all();
    return token;
}

bool Framework::cancelTimer(uint64_t token) {
    bool removed = false;
    {
        std::lock_guard l(timerLock);
        auto it = timerDue.find(token);
        if (it != timerDue.end()) {
            // Once the timer thread has taken a timer out, the token is gone and cancelTimer
            // returns false even if it is still running.
            timers.erase({it->second, token});
            timerDue.erase(it);
            removed = true;
        }
    }
    timerIdleCv.notify_all();
    return removed;
}

void Framework::timerLoop() {
    modelThread = true;
    std::unique_lock l(timerLock);
    while (!timerStop) {
        if (timers.empty()) {
            timerCv.wait(l);
            continue;
        }
        auto it = timers.begin();
        ULONG64 due = it->first.first;
        // Removed from both maps before unlocking, so a cancel from now on fails; timersRunning
        // keeps waitTimersIdle waiting until it returns.
        if (due <= interruptTime()) {
            auto fn = std::move(it->second);
            timerDue.erase(it->first.second);
            timers.erase(it);
            ++timersRunning;
            l.unlock();
            runTask(fn);
            fn = nullptr;  // drops what the task holds outside the lock
            l.lock();
            --timersRunning;
            timerIdleCv.notify_all();
            continue;
        }
        // With the virtual clock only advanceClock, setClock or a new timer can make one due;
        // otherwise due times are converted back to steady_clock time (due×100 ns).
        if (options.virtualClock)
            timerCv.wait(l);
        else
            timerCv.wait_until(l, std::chrono::steady_clock::time_point(std::chrono::nanoseconds(due * 100)));
    }
}

// ---- threads

void Framework::submitWork(std::function<void()> task) {
    std::lock_guard l(workLock);
    work.push_back(std::move(task));
    // Every waiting task needs a free worker: an item may block for as long as
    // it likes, so the pool grows rather than let the next one starve.
    if (work.size() > idleWorkers && !workStop)
        workers.emplace_back([this] { workerLoop(); });
    else
        workCv.notify_one();
}

void Framework::workerLoop() {
    modelThread = true;
    std::unique_lock l(workLock);
    for (;;) {
        ++idleWorkers;
        workCv.wait(l, [this] { return workStop || !work.empty(); });
        --idleWorkers;
        // Only exits once stopping and the queue is empty, so queued items still run during
        // teardown.
        if (work.empty()) return;  // stopping and drained
        auto task = std::move(work.front());
        work.pop_front();
        l.unlock();
        // Reset for every task, since a previous task may have left the level raised.
        threadLevel = PASSIVE_LEVEL;
        runTask(task);
        task = nullptr;
        l.lock();
    }
}

size_t Framework::workerThreads() const {
    std::lock_guard l(workLock);
    return workers.size();
}

void Framework::submitDpc(std::function<void()> task) {
    {
        std::lock_guard l(dpcLock);
        dpcs.push_back(std::move(task));
    }
    dpcCv.notify_one();
}

bool Framework::onDpcThread() const { return onDpc; }

void Framework::dpcLoop() {
    modelThread = true;
    onDpc = true;
    std::unique_lock l(dpcLock);
    for (;;) {
        dpcCv.wait(l, [this] { return dpcStop || !dpcs.empty(); });
        // Like the workers, DPC threads drain the queue before exiting.
        if (dpcs.empty()) return;
        auto task = std::move(dpcs.front());
        dpcs.pop_front();
        l.unlock();
        threadLevel = DISPATCH_LEVEL;
        runTask(task);
        task = nullptr;
        l.lock();
    }
}

// ---- assertions and injected failures

void Framework::setAssertionHandler(AssertionHandler handler) {
    std::lock_guard l(assertLock);
    assertion = std::move(handler);
}

void Framework::assertionFailed(const std::string& what) {
    AssertionHandler h;
    {
        std::lock_guard l(assertLock);
        h = assertion;
    }
    // The handler is copied under the lock and called outside it, so it may assert again or
    // replace itself without deadlock.
    if (h) {
        h(what);
        return;
    }
    std::fprintf(stderr, "kernel model assertion failed: %s\n", what.c_str());
    std::abort();
}

void Framework::failCall(const std::string& call, NTSTATUS status, unsigned skip, unsigned count) {
    std::lock_guard l(faultLock);
    faults[call] = Fault{status, skip, count};
}

NTSTATUS Framework::injectedFailure(const std::string& call) {
    // The hook runs first, outside faultLock, so the calls it makes may be failed too.
    runCallHook(call);
    std::lock_guard l(faultLock);
    auto it = faults.find(call);
    if (it == faults.end()) return STATUS_SUCCESS;
    // With skip 1 and count 2, the first call succeeds, the next two fail, and then the entry is
    // removed.
    if (it->second.skip > 0) {
        --it->second.skip;
        return STATUS_SUCCESS;
    }
    NTSTATUS s = it->second.status;
    if (--it->second.count == 0) faults.erase(it);
    return s;
}

// ---- debug print

void Framework::printLine(std::string line) {
    // Only one trailing newline is removed, since DriverLog's lines end with one.
    if (!line.empty() && line.back() == '\n') line.pop_back();
    if (options.printToStderr) std::fprintf(stderr, "%s\n", line.c_str());
    if (options.lineSink) options.lineSink(line);
    {
        std::lock_guard l(printLock);
        if (printFile) {
            std::fprintf(printFile, "%s\n", line.c_str());
            std::fflush(printFile);
        }
        // Holds at most ringLines lines; the oldest are dropped first.
        ring.push_back(std::move(line));
        while (ring.size() > options.ringLines) ring.pop_front();
    }
    printCv.notify_all();
}

std::vector<std::string> Framework::debugLines() const {
    std::lock_guard l(printLock);
    return {ring.begin(), ring.end()};
}

void Framework::clearDebugLines() {
    std::lock_guard l(printLock);
    ring.clear();
}

bool Framework::waitForDebugLine(const std::string& text, std::chrono::milliseconds limit) {
    std::unique_lock l(printLock);
    return printCv.wait_for(l, limit, [&] {
        // The whole ring is scanned at each wake, so lines removed by clearDebugLines or dropped
        // from the ring no longer match.
        return std::any_of(ring.begin(), ring.end(), [&](const std::string& s) { return s.find(text) != std::string::npos; });
    });
}

// ---- pool

void* Framework::poolAllocate(size_t bytes, ULONG tag, bool zero, bool paged) {
    // The name failCall takes for this allocation is "pool:" plus the tag text.
    if (!NT_SUCCESS(injectedFailure("pool:" + tagText(tag)))) return nullptr;
    // A zero-byte request still gets a distinct one-byte block, so it can be freed and counted.
    void* p = std::malloc(bytes ? bytes : 1);
    if (!p) return nullptr;
    // Uninitialised pool memory is not zero on a real system either.
    std::memset(p, zero ? 0 : 0xA5, bytes);
    std::lock_guard l(poolLock);
    blocks[p] = Block{tag, bytes};
    // Paged blocks are recorded with at least one byte, so isPageable can find them.
    if (paged) pageable[static_cast<const char*>(p)] = bytes ? bytes : 1;
    return p;
}

void Framework::markPageable(const void* p, size_t bytes) {
    if (!p || !bytes) return;
    std::lock_guard l(poolLock);
    pageable[static_cast<const char*>(p)] = bytes;
}

void Framework::unmarkPageable(const void* p) {
    std::lock_guard l(poolLock);
    pageable.erase(static_cast<const char*>(p));
}

bool Framework::isPageable(const void* p, size_t bytes) const {
    const auto* start = static_cast<const char*>(p);
    const char* end = start + (bytes ? bytes : 1);
    std::lock_guard l(poolLock);
    // The last range that starts before the end may reach into [start, end).
    auto it = pageable.lower_bound(end);
    if (it == pageable.begin()) return false;
    --it;
    return it->first + it->second > start;
}

void Framework::poolFree(void* p, ULONG tag, bool checkTag) {
    if (!p) {
        modelAssert(false, "freeing a null pool block");
        return;
    }
    {
        std::lock_guard l(poolLock);
        auto it = blocks.find(p);
        // An unknown pointer or a second free asserts and leaves the memory alone.
        if (it == blocks.end()) {
            modelAssert(false, "freeing memory that is not a pool block (or freed twice)");
            return;
        }
        if (checkTag && it->second.tag != tag) {
            modelAssert(false, "pool block freed with tag " + tagText(tag) + ", allocated with " + tagText(it->second.tag));
            return;
        }
        blocks.erase(it);
        // Any pageable mark goes with the block, so a later block at the same address starts
        // unmarked.
        pageable.erase(static_cast<const char*>(p));
    }
    std::free(p);
}

std::map<std::string, TagUse> Framework::poolInUse() const {
    std::map<std::string, TagUse> out;
    std::lock_guard l(poolLock);
    for (auto& [p, b] : blocks) {
        // Keyed by tag text, so tags whose unprintable bytes all show as '?' can share one entry.
        auto& u = out[tagText(b.tag)];
        ++u.blocks;
        u.bytes += b.bytes;
    }
    return out;
}

std::string Framework::tagText(ULONG tag) {
    std::string s;
    for (int i = 0; i < 4; ++i) {
        // Low byte first: 0x3730716B gives "kq07"; bytes outside printable ASCII show as '?'.
        char c = static_cast<char>((tag >> (8 * i)) & 0xFF);
        s += (c >= 0x20 && c < 0x7F) ? c : '?';
    }
    return s;
}

// ---- live objects

long Framework::liveObjects(ObjectKind kind) { return liveCounts[static_cast<int>(kind)].load(); }

long Framework::liveObjects() {
    long n = 0;
    // The sum over every kind, counted over every framework of the process.
    for (auto& c : liveCounts) n += c.load();
    return n;
}

void Framework::countObject(ObjectKind kind, int delta) { liveCounts[static_cast<int>(kind)] += delta; }

}  // namespace kmodel
