#pragma once
// The framework's runtime, owned by whoever runs the driver (the driver host or
// a test): the threads that run callbacks, the clock, the name space, the debug
// print's line sink, pool accounting, live-object counters, injected failures
// and the model's assertions. One framework exists at a time; the driver's calls
// find it through Framework::current().
//
// Threads: a worker pool (work items, file-object and removal callbacks, and the
// queue and extension callbacks at the level their objects ask for), a pool of
// DPC threads (dispatch level; the model's processors: DPCs run at once, one
// DPC object too when it was queued again while it ran) and one timer thread.
// All are joined by the destructor, after every object the driver left has been
// deleted.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "driver/kernel/Kernel.h"
#include "driver/kernel/ModelObject.h"
#include "driver/kernel/NameSpace.h"
#include "driver/kernel/WdfDriver.h"

namespace kmodel {

struct FrameworkOptions {
    // The interrupt time stands still until advanceClock/setClock move it; timers
    // fire only then. Off: the machine's monotonic clock.
    bool virtualClock = false;
    // Null: an in-memory name space owned by the framework.
    std::shared_ptr<NameSpace> names;
    // The debug print's sink besides the ring: standard error and/or a file.
    bool printToStderr = false;
    std::string printFile;
    // Called with every line besides the other sinks (the driver host's syslog);
    // from whichever thread printed, so it must not block for long.
    std::function<void(const std::string&)> lineSink;
    size_t ringLines = 20000;
    // How long an object's deletion waits for a driver callback still running
    // on it before it reports that a real removal would hang there (a real one
    // waits for ever). Only a bound for a fault: a callback that returns never
    // meets it.
    std::chrono::milliseconds removalPatience = std::chrono::seconds(90);
};

struct TagUse {
    size_t blocks = 0;
    size_t bytes = 0;
};

// Thrown through a callback that waits on an event while its object is being
// removed (a real removal would hang there), or while the framework goes away:
// the failure is reported as a model assertion, and this ends the callback so
// that the test or the host does not hang as well.
struct TeardownUnwind {};

class Framework {
public:
    explicit Framework(FrameworkOptions options = {});
    ~Framework();
    Framework(const Framework&) = delete;
    Framework& operator=(const Framework&) = delete;

    static Framework& current();
    static Framework* currentOrNull();

    // ---- the loader's part
    // Runs DriverEntry with the registry path (a path under the machine root,
    // "\Registry\Machine\System\...", as the loader gives it).
    NTSTATUS loadDriver(DRIVER_INITIALIZE* entry, const std::u16string& registryPath);
    // Calls the driver's device-add with a fresh device-init; the device created
    // there (if any) in *device.
    NTSTATUS addDevice(WDFDEVICE* device = nullptr);
    WDFDRIVER driver() const;
    // Deletes every object left (the driver and all below it).
    void unload();

    // ---- clock (100 ns units)
    ULONG64 interruptTime() const;
    void advanceClock(ULONG64 units);  // virtual clock only
    void setClock(ULONG64 value);      // virtual clock only
    bool virtualClock() const { return options.virtualClock; }
    std::chrono::milliseconds removalPatience() const { return options.removalPatience; }
    // Waits until no timer is due and none runs (virtual clock), or until the
    // deadline; false at the deadline.
    bool waitTimersIdle(std::chrono::milliseconds limit);

    // ---- assertions: by default a failed one prints and aborts; tests install a
    // handler that records it (the model then refuses the faulty operation).
    using AssertionHandler = std::function<void(const std::string&)>;
    void setAssertionHandler(AssertionHandler handler);
    void assertionFailed(const std::string& what);

    // ---- injected failures: the named call (e.g. "WdfTimerCreate", or
    // "pool:kq07" for an allocation of that tag) fails with status, after skip
    // successful calls, count times.
    void failCall(const std::string& call, NTSTATUS status, unsigned skip = 0, unsigned count = 1);
    NTSTATUS injectedFailure(const std::string& call);
    // ---- a chosen moment (CallHook.cpp): fn runs once, on the thread that makes
    // the named call (the names failCall takes), after skip such calls, before
    // the call does anything and outside every model lock. A test runs there what
    // the real system may run on another processor at that instant (a login,
    // a close); a call fn makes itself does not run it again. Calls that cannot
    // fail are named where the model passes atCall, which may be where the call
    // has taken effect (an endpoint's purge or abort completion; a queue's purge
    // or stop-and-purge; a forward that has put its request in the destination
    // queue and is about to return: "WdfRequestForwardToIoQueue:queued").
    void beforeCall(const std::string& call, std::function<void()> fn, unsigned skip = 0);
    // The moment of a call that cannot fail (failCall does not take it): its hook
    // runs here, as injectedFailure runs those of the calls that can.
    void atCall(const std::string& call) { runCallHook(call); }

    // ---- names
    NameSpace& names() { return *nameSpace; }
    MemoryNameSpace* memoryNames() { return dynamic_cast<MemoryNameSpace*>(nameSpace.get()); }

    // ---- debug print
    void printLine(std::string line);
    std::vector<std::string> debugLines() const;
    void clearDebugLines();
    // Waits until a line holding text has been printed.
    bool waitForDebugLine(const std::string& text, std::chrono::milliseconds limit);

    // ---- pool accounting
    // paged: the block may be paged out (it is pageable memory, below).
    void* poolAllocate(size_t bytes, ULONG tag, bool zero, bool paged = false);
    void poolFree(void* p, ULONG tag, bool checkTag);
    std::map<std::string, TagUse> poolInUse() const;  // by tag text, memory order

    // ---- pageable memory: what a real system may page out (paged pool blocks,
    // the kernel's and the framework's own paged allocations). Touching it at
    // dispatch level is a model assertion (checkResident).
    void markPageable(const void* p, size_t bytes);
    void unmarkPageable(const void* p);
    bool isPageable(const void* p, size_t bytes) const;
    static std::string tagText(ULONG tag);

    // ---- live objects, over every framework of the process
    static long liveObjects(ObjectKind kind);
    static long liveObjects();
    static void countObject(ObjectKind kind, int delta);

    // ---- the model's threads
    void submitWork(std::function<void()> task);  // worker pool, passive level
    void submitDpc(std::function<void()> task);   // a DPC thread, dispatch level
    // A timer entry; the function runs on the timer thread when the clock passes
    // due. Returns a token for cancelTimer.
    uint64_t scheduleTimer(ULONG64 due, std::function<void()> fn);
    bool cancelTimer(uint64_t token);
    size_t workerThreads() const;
    bool onDpcThread() const;
    static constexpr size_t kDpcThreads = 4;  // the model's processors

    // Serialises every queue's and request's state (never held in a callback).
    std::mutex ioLock;
    // Guards the object tree.
    std::mutex treeLock;
    std::vector<Object*> roots;  // treeLock
    bool tearingDown() const { return teardown.load(); }
    // The device the running device-add created (set by WdfDeviceCreate).
    std::atomic<WDFDEVICE> lastDevice{nullptr};

    // The driver's registry path (the machine root stripped), for its Parameters key.
    std::string driverRegistryPath;

private:
    void workerLoop();
    void dpcLoop();
    void timerLoop();

    FrameworkOptions options;
    std::shared_ptr<NameSpace> nameSpace;
    std::atomic<bool> teardown{false};

    mutable std::mutex assertLock;
    AssertionHandler assertion;

    std::mutex faultLock;
    struct Fault {
        NTSTATUS status;
        unsigned skip;
        unsigned count;
    };
    std::map<std::string, Fault> faults;

    void runCallHook(const std::string& call);
    std::mutex hookLock;
    struct Hook {
        unsigned skip;
        std::function<void()> fn;
    };
    std::map<std::string, Hook> hooks;

    mutable std::mutex printLock;
    std::condition_variable printCv;
    std::deque<std::string> ring;
    std::FILE* printFile = nullptr;

    mutable std::mutex poolLock;
    struct Block {
        ULONG tag;
        size_t bytes;
    };
    std::map<void*, Block> blocks;
    std::map<const char*, size_t> pageable;  // start -> bytes

    // clock
    std::atomic<ULONG64> virtualNow{0};

    // worker pool
    mutable std::mutex workLock;
    std::condition_variable workCv;
    std::deque<std::function<void()>> work;
    std::vector<std::thread> workers;
    size_t idleWorkers = 0;
    bool workStop = false;

    // DPC threads
    std::mutex dpcLock;
    std::condition_variable dpcCv;
    std::deque<std::function<void()>> dpcs;
    bool dpcStop = false;
    std::vector<std::thread> dpcThreads;

    // timer thread
    std::mutex timerLock;
    std::condition_variable timerCv;
    std::condition_variable timerIdleCv;
    std::map<std::pair<ULONG64, uint64_t>, std::function<void()>> timers;
    std::map<uint64_t, ULONG64> timerDue;  // token -> due
    uint64_t nextToken = 1;
    int timersRunning = 0;
    bool timerStop = false;
    std::thread timerThread;

    DRIVER_OBJECT driverObject{};
    std::u16string registryPathText;
    UNICODE_STRING registryPath{};
};

// ---- per-thread level and spin locks held (the model's view of the processor)
KIRQL currentLevel();
void setLevel(KIRQL level);
int spinLocksHeld();
void addSpinLockHeld(int delta);
// A model assertion when the thread may not block here.
void checkMayBlock(const char* what);
// True on the model's own threads (workers, DPC, timer).
bool onModelThread();
// How many threads wait on the event now (tests wait for their waiters to park).
size_t eventWaiterCount(const KEVENT* event);
// A failed model assertion (works without a framework too: then it aborts).
void modelAssert(bool ok, const std::string& what);
// Model assertions for kernel calls documented for passive level only, and for
// pageable memory touched at dispatch level (or under a spin lock), which a real
// system may have paged out: neither ever shows in a test run otherwise.
void checkPassive(const char* call);
void checkResident(const void* p, size_t bytes, const char* call);

// The object whose driver callback this thread runs (null outside callbacks). A
// callback that blocks in a wait while its object is being removed holds up the
// removal: a model assertion (see TeardownUnwind).
class Object;
Object* callbackObject();
// A driver callback for the object runs on this thread for the scope's length:
// the object's deletion waits until it has returned (see ModelObject.h). Every
// call the model makes into the driver for an object runs inside one, on
// whichever thread makes it; the caller holds a reference on the object.
class CallbackScope {
public:
    explicit CallbackScope(Object* object);
    // Only while the object is not being deleted: otherwise admitted() is false
    // and the callback must not run (its deletion looked, and waits for nothing).
    struct WhileLive {};
    CallbackScope(Object* object, WhileLive);
    ~CallbackScope();
    CallbackScope(const CallbackScope&) = delete;
    CallbackScope& operator=(const CallbackScope&) = delete;
    bool admitted() const { return entered != nullptr; }

private:
    Object* saved;
    Object* entered = nullptr;
};
// Waits until no driver callback runs on the object behind the handle (a test
// knows so that a callback it saw start has returned); false at the deadline.
bool waitCallbacksReturned(const void* handle, std::chrono::milliseconds limit);
// Wakes every thread blocked in KeWaitForSingleObject so that it looks again
// whether its object is being removed.
void wakeAllEventWaiters();

class LevelScope {
public:
    explicit LevelScope(KIRQL level) : saved(currentLevel()) { setLevel(level); }
    ~LevelScope() { setLevel(saved); }
    LevelScope(const LevelScope&) = delete;
    LevelScope& operator=(const LevelScope&) = delete;

private:
    KIRQL saved;
};

}  // namespace kmodel
