// Timers on the virtual clock, DPCs, work items, spin locks and levels.

#include <atomic>
#include <thread>

#include "tests/unit/driver_kernel/KernelFixture.h"

using kmodel::Framework;
using kmodel::FrameworkOptions;
using kmodel::ObjectKind;
using namespace std::chrono_literals;

namespace {

constexpr ULONG64 kMs = 10000;  // interrupt-time units per millisecond

struct Firing {
    int id;
    ULONG64 time;
    KIRQL level;
    std::thread::id thread;
};

std::mutex firingLock;
std::vector<Firing> firings;
WDFSPINLOCK sharedLock;
std::atomic<int> sequence{0};
std::atomic<int> releasedAt{0}, acquiredAt{0};

struct TIMER_ID {
    int id;
};
WDF_DECLARE_CONTEXT_TYPE(TIMER_ID)

void RecordTimer(WDFTIMER timer) {
    std::lock_guard l(firingLock);
    firings.push_back({WdfObjectGet_TIMER_ID(timer)->id, KeQueryInterruptTimePrecise(nullptr), KeGetCurrentIrql(),
                       std::this_thread::get_id()});
}

// Takes the lock its starter held: it must not run inside the starter's hold.
void LockingTimer(WDFTIMER timer) {
    WdfSpinLockAcquire(sharedLock);
    acquiredAt = ++sequence;
    WdfSpinLockRelease(sharedLock);
    RecordTimer(timer);
}

WDFTIMER makeTimer(WDFDEVICE device, int id, PFN_WDF_TIMER fn, WDF_EXECUTION_LEVEL level = WdfExecutionLevelPassive) {
    WDF_TIMER_CONFIG config;
    WDF_TIMER_CONFIG_INIT(&config, fn);
    WDF_OBJECT_ATTRIBUTES a;
    WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&a, TIMER_ID);
    a.ParentObject = device;
    a.ExecutionLevel = level;
    WDFTIMER t = nullptr;
    EXPECT_EQ(WdfTimerCreate(&config, &a, &t), STATUS_SUCCESS);
    WdfObjectGet_TIMER_ID(t)->id = id;
    return t;
}

std::vector<int> firedIds() {
    std::lock_guard l(firingLock);
    std::vector<int> ids;
    for (auto& f : firings) ids.push_back(f.id);
    return ids;
}

class TimerTest : public KernelTest {
protected:
    void SetUp() override {
        FrameworkOptions o;
        o.virtualClock = true;
        start(o);
        std::lock_guard l(firingLock);
        firings.clear();
    }
};

}  // namespace

TEST_F(TimerTest, TimersFireInDueOrderAsTheVirtualClockPasses) {
    WDFDEVICE device = startDevice();
    fw->setClock(1000 * kMs);
    WDFTIMER t30 = makeTimer(device, 30, RecordTimer);
    WDFTIMER t10 = makeTimer(device, 10, RecordTimer, WdfExecutionLevelDispatch);
    WDFTIMER t20a = makeTimer(device, 21, RecordTimer);
    WDFTIMER t20b = makeTimer(device, 22, RecordTimer);
    WDFTIMER stopped = makeTimer(device, 99, RecordTimer);
    EXPECT_FALSE(WdfTimerStart(t30, WDF_REL_TIMEOUT_IN_MS(5)));
    EXPECT_TRUE(WdfTimerStart(t30, WDF_REL_TIMEOUT_IN_MS(30)));  // queued already: moved
    EXPECT_FALSE(WdfTimerStart(t10, WDF_REL_TIMEOUT_IN_MS(10)));
    WdfTimerStart(t20a, WDF_REL_TIMEOUT_IN_MS(20));
    WdfTimerStart(t20b, WDF_REL_TIMEOUT_IN_MS(20));  // same due time: in start order
    WdfTimerStart(stopped, WDF_REL_TIMEOUT_IN_MS(1));

    EXPECT_TRUE(WdfTimerStop(stopped, TRUE));
    EXPECT_FALSE(WdfTimerStop(stopped, TRUE));
    ASSERT_TRUE(fw->waitTimersIdle(10s));
    EXPECT_TRUE(firedIds().empty());  // the clock stands still

    fw->advanceClock(15 * kMs);
    ASSERT_TRUE(fw->waitTimersIdle(10s));
    EXPECT_EQ(firedIds(), std::vector<int>{10});
    fw->advanceClock(15 * kMs);
    ASSERT_TRUE(fw->waitTimersIdle(10s));
    EXPECT_EQ(firedIds(), (std::vector<int>{10, 21, 22, 30}));

    std::lock_guard l(firingLock);
    EXPECT_EQ(firings[0].time, 1015 * kMs);
    EXPECT_EQ(firings[0].level, DISPATCH_LEVEL);  // as its attributes asked
    EXPECT_EQ(firings[1].level, PASSIVE_LEVEL);
    EXPECT_NE(firings[0].thread, std::this_thread::get_id());
}

TEST_F(TimerTest, ATimerStartedUnderASpinLockRunsOutsideIt) {
    WDFDEVICE device = startDevice();
    WDF_OBJECT_ATTRIBUTES a;
    WDF_OBJECT_ATTRIBUTES_INIT(&a);
    a.ParentObject = device;
    ASSERT_EQ(WdfSpinLockCreate(&a, &sharedLock), STATUS_SUCCESS);
    WDFTIMER t = makeTimer(device, 1, LockingTimer);
    for (int i = 0; i < 20; ++i) {
        WdfSpinLockAcquire(sharedLock);
        WdfTimerStart(t, 0);  // due at once
        fw->advanceClock(kMs);
        std::this_thread::yield();
        releasedAt = ++sequence;
        WdfSpinLockRelease(sharedLock);
        ASSERT_TRUE(testenv::waitFor([&] { return firedIds().size() == static_cast<size_t>(i + 1); }));
        EXPECT_GT(acquiredAt.load(), releasedAt.load());
    }
}

TEST_F(TimerTest, DeletingATimerStopsIt) {
    WDFDEVICE device = startDevice();
    WDFTIMER t = makeTimer(device, 7, RecordTimer);
    WdfTimerStart(t, WDF_REL_TIMEOUT_IN_MS(10));
    WdfObjectDelete(t);
    fw->advanceClock(20 * kMs);
    ASSERT_TRUE(fw->waitTimersIdle(10s));
    EXPECT_TRUE(firedIds().empty());
    EXPECT_EQ(Framework::liveObjects(ObjectKind::Timer), 0);
}

// ---- DPCs

namespace {

// Per DPC id: a gate its callback spins at (as a real DPC would, at dispatch
// level), how many of its runs are under way and the most seen at once.
struct DpcProbe {
    std::atomic<bool> gate{true};
    std::atomic<int> inside{0};
    std::atomic<int> mostInside{0};
    std::atomic<int> runs{0};
    std::atomic<bool> dispatchOnly{true};
};
DpcProbe dpcProbes[3];

struct DPC_ID {
    int id;
};
WDF_DECLARE_CONTEXT_TYPE(DPC_ID)

void RecordDpc(WDFDPC dpc) {
    DpcProbe& p = dpcProbes[WdfObjectGet_DPC_ID(dpc)->id];
    const int now = ++p.inside;
    int most = p.mostInside;
    while (now > most && !p.mostInside.compare_exchange_weak(most, now)) {
    }
    if (KeGetCurrentIrql() != DISPATCH_LEVEL) p.dispatchOnly = false;
    while (!p.gate) std::this_thread::yield();
    --p.inside;
    ++p.runs;
}

WDFDPC makeDpc(WDFDEVICE device, int id) {
    WDF_DPC_CONFIG config;
    WDF_DPC_CONFIG_INIT(&config, RecordDpc);
    WDF_OBJECT_ATTRIBUTES a;
    WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&a, DPC_ID);
    a.ParentObject = device;
    WDFDPC d = nullptr;
    EXPECT_EQ(WdfDpcCreate(&config, &a, &d), STATUS_SUCCESS);
    WdfObjectGet_DPC_ID(d)->id = id;
    return d;
}

}  // namespace

// DPCs run at once, as on several processors; a DPC leaves its queue when it
// starts, so one queued again while it runs runs beside itself. Only a DPC
// still waiting in the queue refuses to be queued again.
TEST_F(KernelTest, DpcsRunAtOnceOneQueuedAgainWhileItRunsToo) {
    static_assert(Framework::kDpcThreads == 4, "the cases below fill every processor of the model");
    WDFDEVICE device = startDevice();
    for (auto& p : dpcProbes) {
        p.gate = false;
        p.inside = p.mostInside = p.runs = 0;
        p.dispatchOnly = true;
    }
    WDFDPC d0 = makeDpc(device, 0), d1 = makeDpc(device, 1), d2 = makeDpc(device, 2);
    // A failed check leaves no DPC spinning at its gate.
    struct OpenGates {
        ~OpenGates() {
            for (auto& p : dpcProbes) p.gate = true;
        }
    } openGates;
    EXPECT_TRUE(WdfDpcEnqueue(d0));
    ASSERT_TRUE(testenv::waitFor([&] { return dpcProbes[0].inside == 1; }));
    EXPECT_TRUE(WdfDpcEnqueue(d0)) << "a running DPC is no longer queued";
    ASSERT_TRUE(testenv::waitFor([&] { return dpcProbes[0].inside == 2; })) << "the second run waits for the first";
    // The others still run; then every processor holds a DPC at its gate.
    EXPECT_TRUE(WdfDpcEnqueue(d1));
    EXPECT_TRUE(WdfDpcEnqueue(d2));
    ASSERT_TRUE(testenv::waitFor([&] { return dpcProbes[1].inside == 1 && dpcProbes[2].inside == 1; }));
    EXPECT_TRUE(WdfDpcEnqueue(d1));
    EXPECT_FALSE(WdfDpcEnqueue(d1)) << "queued and not yet started: queued once";
    EXPECT_EQ(WdfDpcGetParentObject(d1), static_cast<WDFOBJECT>(device));
    for (auto& p : dpcProbes) p.gate = true;
    ASSERT_TRUE(testenv::waitFor(
        [&] { return dpcProbes[0].runs == 2 && dpcProbes[1].runs == 2 && dpcProbes[2].runs == 1; }));
    EXPECT_EQ(dpcProbes[0].mostInside, 2);
    for (auto& p : dpcProbes) EXPECT_TRUE(p.dispatchOnly);
    // Once run, it can be queued again; a cancel with wait waits for every run.
    EXPECT_TRUE(WdfDpcEnqueue(d2));
    ASSERT_TRUE(testenv::waitFor([&] { return dpcProbes[2].runs == 2; }));
    EXPECT_FALSE(WdfDpcCancel(d2, TRUE));
}

// ---- levels

namespace {

KEVENT levelEvent;
std::atomic<bool> levelDone{false};
LONGLONG zero = 0;
bool pollOnly = false;

void WaitInDpc(WDFDPC) {
    KeWaitForSingleObject(&levelEvent, Executive, KernelMode, FALSE, pollOnly ? &zero : nullptr);
    levelDone = true;
}

}  // namespace

TEST_F(KernelTest, ABlockingWaitAtDispatchLevelOrUnderASpinLockFailsAnAssertion) {
    expectNoAssertions = false;
    WDFDEVICE device = startDevice();
    WDF_OBJECT_ATTRIBUTES a;
    WDF_OBJECT_ATTRIBUTES_INIT(&a);
    a.ParentObject = device;
    WDFSPINLOCK lock;
    ASSERT_EQ(WdfSpinLockCreate(&a, &lock), STATUS_SUCCESS);
    WDF_DPC_CONFIG config;
    WDF_DPC_CONFIG_INIT(&config, WaitInDpc);
    WDFDPC dpc;
    ASSERT_EQ(WdfDpcCreate(&config, &a, &dpc), STATUS_SUCCESS);

    struct Case {
        const char* name;
        bool inDpc;
        bool underLock;
        bool poll;
        bool fails;
    } cases[] = {
        {"passive, no lock", false, false, false, false},
        {"under a spin lock", false, true, false, true},
        {"polling under a spin lock", false, true, true, false},
        {"in a DPC", true, false, false, true},
        {"polling in a DPC", true, false, true, false},
    };
    for (auto& c : cases) {
        // Signalled, so the wait itself returns at once: only the check can fail.
        KeInitializeEvent(&levelEvent, NotificationEvent, TRUE);
        size_t before = assertions().size();
        pollOnly = c.poll;
        if (c.inDpc) {
            levelDone = false;
            ASSERT_TRUE(WdfDpcEnqueue(dpc));
            ASSERT_TRUE(testenv::waitFor([] { return levelDone.load(); }));
        } else {
            if (c.underLock) WdfSpinLockAcquire(lock);
            EXPECT_EQ(KeWaitForSingleObject(&levelEvent, Executive, KernelMode, FALSE, c.poll ? &zero : nullptr),
                      STATUS_SUCCESS);
            if (c.underLock) WdfSpinLockRelease(lock);
        }
        bool failed = assertions().size() > before;
        EXPECT_EQ(failed, c.fails) << c.name;
        if (failed) {
            EXPECT_NE(assertions().back().find("blocking wait"), std::string::npos) << c.name;
        }
    }
}

TEST_F(KernelTest, SpinLocksRaiseTheLevelAndMayNotNest) {
    expectNoAssertions = false;
    WDFDEVICE device = startDevice();
    WDF_OBJECT_ATTRIBUTES a;
    WDF_OBJECT_ATTRIBUTES_INIT(&a);
    a.ParentObject = device;
    WDFSPINLOCK port1, port2;
    ASSERT_EQ(WdfSpinLockCreate(&a, &port1), STATUS_SUCCESS);
    ASSERT_EQ(WdfSpinLockCreate(&a, &port2), STATUS_SUCCESS);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    WdfSpinLockAcquire(port1);
    EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
    EXPECT_TRUE(assertions().empty());
    WdfSpinLockAcquire(port2);
    EXPECT_TRUE(anyAssertion("two spin locks held at once"));
    WdfSpinLockRelease(port2);
    WdfSpinLockRelease(port1);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);

    // One lock at a time, from many threads: mutual exclusion holds.
    int counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 2000; ++i) {
                WdfSpinLockAcquire(port1);
                ++counter;
                WdfSpinLockRelease(port1);
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(counter, 8000);
    EXPECT_EQ(assertions().size(), 1u);
}

// ---- work items

namespace {

KEVENT allStarted;
std::atomic<int> started{0};
int blockingItems = 0;
std::atomic<int> finished{0};

void BlockingItem(WDFWORKITEM item) {
    // Each waits until every item has started: only a pool that grows finishes.
    if (++started == blockingItems) KeSetEvent(&allStarted, IO_NO_INCREMENT, FALSE);
    LONGLONG limit = -10LL * 1000 * 1000 * 10;  // 10 s
    if (KeWaitForSingleObject(&allStarted, Executive, KernelMode, FALSE, &limit) == STATUS_SUCCESS) ++finished;
    WdfObjectDelete(item);  // as the driver's delivery items do
}

std::atomic<int> runs{0}, insideItem{0};
std::atomic<bool> itemOverlapped{false};

void RequeueingItem(WDFWORKITEM item) {
    if (insideItem.fetch_add(1) != 0) itemOverlapped = true;
    if (++runs == 1) {
        WdfWorkItemEnqueue(item);  // while running: queued again at once
        // Queued still (nothing more), or taken by its run already (one more).
        WdfWorkItemEnqueue(item);
        // The second run starts while this one still goes on.
        testenv::waitFor([] { return runs >= 2; }, 10s);
    }
    insideItem--;
}

WDFWORKITEM makeItem(WDFDEVICE device, PFN_WDF_WORKITEM fn) {
    WDF_WORKITEM_CONFIG config;
    WDF_WORKITEM_CONFIG_INIT(&config, fn);
    WDF_OBJECT_ATTRIBUTES a;
    WDF_OBJECT_ATTRIBUTES_INIT(&a);
    a.ParentObject = device;
    WDFWORKITEM w = nullptr;
    EXPECT_EQ(WdfWorkItemCreate(&config, &a, &w), STATUS_SUCCESS);
    return w;
}

}  // namespace

TEST_F(KernelTest, WorkItemsThatBlockMakeThePoolGrowAndMayDeleteThemselves) {
    WDFDEVICE device = startDevice();
    blockingItems = 16;
    started = 0;
    finished = 0;
    KeInitializeEvent(&allStarted, NotificationEvent, FALSE);
    for (int i = 0; i < blockingItems; ++i) WdfWorkItemEnqueue(makeItem(device, BlockingItem));
    ASSERT_TRUE(testenv::waitFor([] { return finished == blockingItems; }, 20s));
    EXPECT_GE(fw->workerThreads(), static_cast<size_t>(blockingItems));
    ASSERT_TRUE(testenv::waitFor([] { return Framework::liveObjects(ObjectKind::WorkItem) == 0; }));
}

TEST_F(KernelTest, AWorkItemQueuedAgainWhileItRunsMayRunBesideItButIsNeverQueuedTwice) {
    WDFDEVICE device = startDevice();
    runs = 0;
    itemOverlapped = false;
    WDFWORKITEM w = makeItem(device, RequeueingItem);
    WdfWorkItemEnqueue(w);
    ASSERT_TRUE(testenv::waitFor([] { return runs >= 2; }));
    WdfWorkItemFlush(w);
    EXPECT_LE(runs.load(), 3) << "an item is never queued twice";
    EXPECT_TRUE(itemOverlapped.load()) << "the framework does not hold a queued item back while it runs";
    EXPECT_EQ(WdfWorkItemGetParentObject(w), static_cast<WDFOBJECT>(device));
}

namespace {

KEVENT removalEvent;
std::atomic<bool> releasedAtRemoval{false};

VOID ReleaseWaitersAtRemoval(WDFDEVICE) {
    releasedAtRemoval = true;
    KeSetEvent(&removalEvent, IO_NO_INCREMENT, FALSE);
}

}  // namespace

// A work item that still waits when its device is removed would hold the
// removal up for good on a real system: the model reports it (and ends the
// wait, so that the test does not hang too). A driver that lets its waiters go
// in the removal callback removes cleanly.
TEST_F(KernelTest, AWaitStillBlockedAtRemovalIsReportedUnlessTheRemovalCallbackEndsIt) {
    for (bool releases : {false, true}) {
        SCOPED_TRACE(releases ? "the removal callback signals the event" : "nothing ends the wait");
        start(FrameworkOptions{});
        releasedAtRemoval = false;
        testDeviceInit = [releases](PWDFDEVICE_INIT init) {
            if (!releases) return;
            WDF_PNPPOWER_EVENT_CALLBACKS callbacks;
            WDF_PNPPOWER_EVENT_CALLBACKS_INIT(&callbacks);
            callbacks.EvtDeviceSelfManagedIoCleanup = ReleaseWaitersAtRemoval;
            WdfDeviceInitSetPnpPowerEventCallbacks(init, &callbacks);
        };
        WDFDEVICE device = startDevice();
        started = 0;
        finished = 0;
        KeInitializeEvent(&removalEvent, NotificationEvent, FALSE);
        WdfWorkItemEnqueue(makeItem(device, [](WDFWORKITEM) {
            ++started;
            KeWaitForSingleObject(&removalEvent, Executive, KernelMode, FALSE, nullptr);
            ++finished;
        }));
        ASSERT_TRUE(testenv::waitFor([] { return started == 1; }));
        WdfObjectDelete(device);  // returns either way
        EXPECT_EQ(releasedAtRemoval.load(), releases);
        EXPECT_EQ(finished.load(), releases ? 1 : 0);
        EXPECT_EQ(anyAssertion("a real removal would hang"), !releases);
        EXPECT_TRUE(testenv::waitFor([] { return Framework::liveObjects(ObjectKind::WorkItem) == 0; }));
        fw.reset();
        EXPECT_EQ(Framework::liveObjects(), 0);
        clearAssertions();
    }
    // A task of no object still waiting when the framework goes: reported too.
    testDeviceInit = nullptr;
    start(FrameworkOptions{});
    startDevice();
    KeInitializeEvent(&removalEvent, NotificationEvent, FALSE);
    started = 0;
    fw->submitWork([] {
        ++started;
        KeWaitForSingleObject(&removalEvent, Executive, KernelMode, FALSE, nullptr);
    });
    ASSERT_TRUE(testenv::waitFor([] { return started == 1; }));
    fw.reset();  // must not hang
    EXPECT_TRUE(anyAssertion("still blocked when the framework went away"));
    expectNoAssertions = false;
}
