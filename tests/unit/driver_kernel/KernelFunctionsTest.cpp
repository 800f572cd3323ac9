// Kernel functions: events, interrupt time, pool tags, the debug print and the
// log convention, counted strings and conversions, interlocked arithmetic, MDLs.

#include <atomic>
#include <climits>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "driver/kernel/DriverLog.h"
#include "tests/unit/driver_kernel/KernelFixture.h"

using kmodel::Framework;
using kmodel::FrameworkOptions;
using namespace std::chrono_literals;

namespace {

// A zero timeout makes a wait check the event and return at once, with STATUS_TIMEOUT if it is not
// signaled, instead of blocking.
LONGLONG zeroWait = 0;

// Tests the event without blocking. On a synchronization event a successful poll also takes the
// signal, so two polls in a row give success and then a timeout.
NTSTATUS poll(KEVENT& e) { return KeWaitForSingleObject(&e, Executive, KernelMode, FALSE, &zeroWait); }

// Starts n waiters on e; each adds 1 to released when its wait succeeds. They
// wait as long as a test waits for anything: a waiter that gave up early would
// leave the event before the test has them all parked on a busy machine.
std::vector<std::thread> waiters(KEVENT& e, int n, std::atomic<int>& released) {
    // The threads capture e and released by reference, so the caller must join every one before
    // either leaves scope.
    std::vector<std::thread> out;
    for (int i = 0; i < n; ++i)
        out.emplace_back([&] {
            // A negative timeout is relative and counted in 100-ns units, hence microseconds times
            // 10. For a patience of 5 s that is -50,000,000.
            LONGLONG limit = -std::chrono::duration_cast<std::chrono::microseconds>(testenv::kPatience).count() * 10;
            // Only a success counts. A waiter that timed out leaves released short, and the test's
            // waitFor on the count then fails.
            if (KeWaitForSingleObject(&e, Executive, KernelMode, FALSE, &limit) == STATUS_SUCCESS) ++released;
        });
    return out;
}

}  // namespace

// A synchronization event resets itself when a wait takes its signal, so each signal releases at
// most one waiter.
TEST_F(KernelTest, ASynchronizationEventReleasesExactlyOneWaiterPerSignal) {
    KEVENT e;
    KeInitializeEvent(&e, SynchronizationEvent, FALSE);
    // The event was initialized clear (FALSE), so the zero-timeout wait times out.
    EXPECT_EQ(poll(e), STATUS_TIMEOUT);

    // Two signals while nobody waits count as one, and a wait takes it.
    EXPECT_EQ(KeSetEvent(&e, IO_NO_INCREMENT, FALSE), 0);
    // KeSetEvent returns the previous state: 0 for the first call, 1 here because the event is
    // already set, so the second signal adds nothing.
    EXPECT_EQ(KeSetEvent(&e, IO_NO_INCREMENT, FALSE), 1);
    // This poll takes the single stored signal and clears the event, so the next poll times out.
    EXPECT_EQ(poll(e), STATUS_SUCCESS);
    EXPECT_EQ(poll(e), STATUS_TIMEOUT);

    // waiters threads are parked before signals are sent. released is how many must be let go by
    // those signals alone.
    struct Case {
        const char* name;
        int waiters;
        int signals;
        int released;
    } cases[] = {
        {"one waiter, one signal", 1, 1, 1},
        {"two waiters, two signals back to back", 2, 2, 2},
        {"three waiters, two signals", 3, 2, 2},
    };
    for (auto& c : cases) {
        std::atomic<int> released{0};
        // e is reused across cases; each case must leave it clear, which the check at its end
        // confirms.
        auto threads = waiters(e, c.waiters, released);
        // Until a waiter is parked in the event a signal would stay set, which is
        // a different case: wait until the model holds them all.
        EXPECT_TRUE(testenv::waitFor([&] { return kmodel::eventWaiterCount(&e) == static_cast<size_t>(c.waiters); }));
        // Each signal goes to one parked waiter. With three waiters and two signals, two are
        // released and one stays parked: 3 - 2 = 1, checked below.
        for (int i = 0; i < c.signals; ++i) KeSetEvent(&e, IO_NO_INCREMENT, FALSE);
        EXPECT_TRUE(testenv::waitFor([&] { return released.load() == c.released; })) << c.name;
        EXPECT_EQ(kmodel::eventWaiterCount(&e), static_cast<size_t>(c.waiters - c.released))
            << c.name << ": the others still wait";
        EXPECT_EQ(KeReadStateEvent(&e), 0) << c.name << ": a signal taken by a waiter leaves the event clear";
        // The rest are let go one signal each, once they are all that waits.
        for (int i = c.released; i < c.waiters; ++i) KeSetEvent(&e, IO_NO_INCREMENT, FALSE);
        // The joins must come before released goes out of scope at the end of the iteration,
        // because each waiter still holds a reference to it.
        for (auto& t : threads) t.join();
        EXPECT_EQ(released.load(), c.waiters) << c.name;
        // The event must be clear when the next case starts, or that case's first waiter would
        // take a stale signal.
        EXPECT_EQ(KeReadStateEvent(&e), 0) << c.name;
    }
}

// A notification event stays set until it is cleared, so one signal releases every waiter and
// later waits pass too.
TEST_F(KernelTest, ANotificationEventReleasesEveryWaiterAndStaysSet) {
    KEVENT e;
    KeInitializeEvent(&e, NotificationEvent, FALSE);
    std::atomic<int> released{0};
    auto threads = waiters(e, 3, released);
    EXPECT_TRUE(testenv::waitFor([&] { return kmodel::eventWaiterCount(&e) == 3; }));
    // A single set releases all three parked waiters, so every join returns.
    KeSetEvent(&e, IO_NO_INCREMENT, FALSE);
    for (auto& t : threads) t.join();
    EXPECT_EQ(released.load(), 3);
    // Waits on a notification event do not consume the signal, so both polls succeed until
    // KeClearEvent resets it.
    EXPECT_EQ(poll(e), STATUS_SUCCESS);
    EXPECT_EQ(poll(e), STATUS_SUCCESS);
    KeClearEvent(&e);
    EXPECT_EQ(poll(e), STATUS_TIMEOUT);
}

// With the virtual clock, interrupt time changes only when the test sets or advances it.
TEST_F(KernelTest, InterruptTimeFollowsTheVirtualClock) {
    FrameworkOptions o;
    o.virtualClock = true;
    start(o);
    // Interrupt time counts 100-ns units.
    fw->setClock(123456789);
    ULONG64 qpc = 0;
    // In this model, the precise query also writes the same value to its out parameter.
    EXPECT_EQ(KeQueryInterruptTimePrecise(&qpc), 123456789u);
    EXPECT_EQ(qpc, 123456789u);
    // 123456789 + 10000 = 123466789; 10000 units of 100 ns is 1 ms.
    fw->advanceClock(10000);
    EXPECT_EQ(KeQueryInterruptTime(), 123466789u);

    start(FrameworkOptions{});  // the machine's clock: moves on by itself
    ULONG64 a = KeQueryInterruptTimePrecise(nullptr);
    std::this_thread::sleep_for(2ms);
    // sleep_for waits at least 2 ms, which is at least 20000 units of 100 ns. Only a lower bound
    // is checked, because the real clock may run on further.
    EXPECT_GE(KeQueryInterruptTimePrecise(nullptr) - a, 20000u);
}

// Live blocks are counted per tag. Double frees and frees with the wrong tag are reported through
// the assertion handler.
TEST_F(KernelTest, PoolBlocksAreAccountedByTagUntilFreed) {
    // This test provokes assertions on purpose, so teardown must not require that none came.
    expectNoAssertions = false;
    void* a = ExAllocatePool2(POOL_FLAG_NON_PAGED, 46, POOL_TAG("kq07"));
    void* b = ExAllocatePool2(POOL_FLAG_NON_PAGED, 100, POOL_TAG("kq07"));
    // ExAllocatePoolWithTag is accounted the same way as ExAllocatePool2, giving two tags in use.
    void* c = ExAllocatePoolWithTag(NonPagedPoolNx, 8, POOL_TAG("37kq"));
    ASSERT_TRUE(a && b && c);
    // RtlCompareMemory returns how many leading bytes match. 46 against a block of zeros means
    // every byte came back zeroed.
    EXPECT_EQ(RtlCompareMemory(a, std::vector<uint8_t>(46, 0).data(), 46), 46u);  // zeroed
    auto use = fw->poolInUse();
    ASSERT_EQ(use.size(), 2u);
    EXPECT_EQ(use["kq07"].blocks, 2u);
    // Two blocks under one tag: 46 + 100 = 146 bytes.
    EXPECT_EQ(use["kq07"].bytes, 146u);
    EXPECT_EQ(use["37kq"].blocks, 1u);

    // A free with the wrong tag is refused and the block stays allocated, which is why a is freed
    // again with its own tag below.
    ExFreePoolWithTag(a, POOL_TAG("kq05"));  // the wrong tag: refused
    EXPECT_TRUE(anyAssertion("freed with tag kq05, allocated with kq07"));
    ExFreePoolWithTag(a, POOL_TAG("kq07"));
    ExFreePoolWithTag(b, POOL_TAG("kq07"));
    ExFreePool(c);
    // The second free of c is caught and reported rather than acted on.
    ExFreePool(c);
    EXPECT_TRUE(anyAssertion("freed twice"));
    // Every block is freed, so no tag remains in use.
    EXPECT_TRUE(fw->poolInUse().empty());

    // An allocation failure can be injected per tag.
    fw->failCall("pool:kq05", STATUS_INSUFFICIENT_RESOURCES);
    // The injected failure hits only this call; the next allocation with the same tag succeeds.
    EXPECT_EQ(ExAllocatePool2(POOL_FLAG_NON_PAGED, 10, POOL_TAG("kq05")), nullptr);
    void* d = ExAllocatePool2(POOL_FLAG_NON_PAGED, 10, POOL_TAG("kq05"));
    EXPECT_NE(d, nullptr);
    ExFreePoolWithTag(d, POOL_TAG("kq05"));
}

namespace {

// Holds the source line of the first log call, so the expected "(line N)" prefixes need no
// hard-coded numbers.
int firstLogLine;

void LoggingCallback() {  // the name the log lines carry
    // The five log calls must stay on consecutive lines after this one. The test adds 0 to 4 to
    // this value.
    firstLogLine = __LINE__ + 1;
    VELM_LOG_INFO("Velmora Plus Host Controller (%s %s) successfully loaded", "Dec 13 2026", "22:00:00");
    // An empty message still produces the level, function and line prefix, with nothing after it.
    VELM_LOG_INFO("");
    VELM_LOG_WARN("DeviceBind message len %d is too small, need %d!!", 12, 65878);
    VELM_LOG_ERROR("Unsupported IoControlCode 0x%08x", 0x220464u);
    // The status is printed at ERROR level as a lower-case hex number, 0xc0000023 here.
    VELM_LOG_STATUS(STATUS_BUFFER_TOO_SMALL);
}

}  // namespace

// Each line has the form "[velm3] LEVEL:function(line N) message", with the level padded to five
// characters.
TEST_F(KernelTest, TheDebugPrintKeepsTheDriversLinesAndFormats) {
    LoggingCallback();
    int line = firstLogLine;
    auto lines = fw->debugLines();
    ASSERT_EQ(lines.size(), 5u);
    // Builds the "(line N) " prefix for the n-th log call after firstLogLine.
    auto at = [&](int n) { return "(line " + std::to_string(line + n) + ") "; };
    EXPECT_EQ(lines[0], "[velm3] INFO :LoggingCallback" + at(0) +
                            "Velmora Plus Host Controller (Dec 13 2026 22:00:00) successfully loaded");
    EXPECT_EQ(lines[1], "[velm3] INFO :LoggingCallback" + at(1));
    EXPECT_EQ(lines[2], "[velm3] WARN :LoggingCallback" + at(2) + "DeviceBind message len 12 is too small, need 65878!!");
    EXPECT_EQ(lines[3], "[velm3] ERROR:LoggingCallback" + at(3) + "Unsupported IoControlCode 0x00220464");
    EXPECT_EQ(lines[4], "[velm3] ERROR:LoggingCallback(line " + std::to_string(line + 4) + ") 0xc0000023");

    // The conversions of the driver's system: "l" is 32 bits, strings may be
    // counted or UTF-16.
    const GUID g{0x925E81BD, 0x009B, 0x4FA7, {0xB7, 0x32, 0xEB, 0xBA, 0x31, 0x50, 0xA0, 0x51}};
    UNICODE_STRING hub = RTL_CONSTANT_STRING(u"hubÄ");
    ANSI_STRING ansi;
    RtlInitAnsiString(&ansi, "narrow");
    struct Case {
        std::function<void()> print;
        const char* expected;
    } cases[] = {
        {[&] {
             // In the driver's conventions l means 32 bits, h 16 and hh 8, so each field is
             // printed at its own width.
             DbgPrint("{%08lX-%04hX-%04hX-%02hhX%02hhX-%02hhX%02hhX%02hhX%02hhX%02hhX%02hhX}", g.Data1, g.Data2, g.Data3,
                      g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
         },
         "{925E81BD-009B-4FA7-B732-EBBA3150A051}"},
        {[&] { DbgPrint("Mapped assigned %wZ.%d to port %d", &hub, 11, 3); }, "Mapped assigned hubÄ.11 to port 3"},
        {[&] { DbgPrint("%ws|%S|%Z", u"wide", u"W", &ansi); }, "wide|W|narrow"},
        {[&] { DbgPrint("%I64u %llx %lu %ld %d%%", 1ULL << 40, 0xABCULL, 0xFFFFFFFFu, LONG{-7}, -5); },
         "1099511627776 abc 4294967295 -7 -5%"},
        {[&] { DbgPrint("ep%02x, attr %d|%5s|%-3c|", 0x81, 2, "ab", 'z'); }, "ep81, attr 2|   ab|z  |"},
    };
    for (auto& c : cases) {
        // Clearing before each case leaves exactly that case's single line to compare.
        fw->clearDebugLines();
        c.print();
        ASSERT_EQ(fw->debugLines().size(), 1u);
        EXPECT_EQ(fw->debugLines()[0], c.expected);
    }
}

TEST_F(KernelTest, TheDebugPrintRingKeepsTheNewestLinesAndTheFileGetsAll) {
    std::string file = testenv::path("dbgprint.log");
    // The file sink appends, so a file left from an earlier run would add lines to the read-back.
    std::filesystem::remove(file);  // the sink appends
    FrameworkOptions o;
    // The ring holds three lines, so of five prints only the newest three stay; the file gets
    // every line.
    o.ringLines = 3;
    o.printFile = file;
    start(o);
    for (int i = 1; i <= 5; ++i) DbgPrint("line %d\n", i);
    // Lines in the ring have their trailing newline removed.
    EXPECT_EQ(fw->debugLines(), (std::vector<std::string>{"line 3", "line 4", "line 5"}));
    EXPECT_TRUE(fw->waitForDebugLine("line 4", 1s));
    // Replacing the framework destroys the old one and closes its file, so the read below sees all
    // of it.
    start(FrameworkOptions{});  // closes the file
    std::ifstream in(file);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The file keeps every line in order, with its newline.
    EXPECT_EQ(all, "line 1\nline 2\nline 3\nline 4\nline 5\n");
}

TEST_F(KernelTest, CountedStringsFormatConvertAndCompare) {
    WCHAR buffer[255];
    // The fields are Length, MaximumLength and Buffer, with both lengths in bytes: 255 WCHARs give
    // a MaximumLength of 510.
    UNICODE_STRING link{0, sizeof buffer, buffer};
    EXPECT_EQ(RtlUnicodeStringPrintf(&link, u"\\??\\HCD%u", 257u), STATUS_SUCCESS);
    EXPECT_EQ(std::u16string(link.Buffer, link.Length / 2), u"\\??\\HCD257");
    WCHAR small[4];
    UNICODE_STRING cut{0, sizeof small, small};
    EXPECT_EQ(RtlUnicodeStringPrintf(&cut, u"\\??\\HCD%u", 1u), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(std::u16string(cut.Buffer, cut.Length / 2), u"\\??\\");

    // value is what v holds after the call. It starts at 77, so a failed call can be shown to
    // leave it untouched.
    struct Number {
        const char16_t* text;
        ULONG base;
        NTSTATUS status;
        ULONG value;
    } numbers[] = {
        {u"42", 10, STATUS_SUCCESS, 42},           {u"  7,hubA", 10, STATUS_SUCCESS, 7},
        {u"12=hub", 10, STATUS_SUCCESS, 12},       {u"", 10, STATUS_SUCCESS, 0},
        {u"-1", 10, STATUS_SUCCESS, 0xFFFFFFFF},   {u"4294967297", 10, STATUS_SUCCESS, 1},
        {u"0x10", 10, STATUS_SUCCESS, 0},          {u"0x10", 0, STATUS_SUCCESS, 16},
        {u"ff", 16, STATUS_SUCCESS, 255},          {u"9", 7, STATUS_INVALID_PARAMETER, 77},
        {u"12ab", 10, STATUS_SUCCESS, 12},         {u"0b101", 0, STATUS_SUCCESS, 5},
    };
    // Each row, checked against its expected value: leading spaces are skipped, and parsing stops
    // at the first non-digit. An empty string gives 0. "-1" wraps to 0xFFFFFFFF, and 4294967297
    // wraps modulo 2^32 to 1. Base 0 reads a 0x or 0b prefix, while base 10 stops at the x. Base 7
    // is refused.
    for (auto& n : numbers) {
        UNICODE_STRING s;
        RtlInitUnicodeString(&s, n.text);
        ULONG v = 77;
        EXPECT_EQ(RtlUnicodeStringToInteger(&s, n.base, &v), n.status) << kmodel::toUtf8(n.text);
        EXPECT_EQ(v, n.value) << kmodel::toUtf8(n.text);
    }

    // UTF-8 input is converted to UTF-16. A bad byte or an overlong sequence fails with
    // STATUS_UNMAPPABLE_CHARACTER.
    struct Conversion {
        const char* text;
        NTSTATUS status;
        std::u16string wide;
    } conversions[] = {
        {"hubA", STATUS_SUCCESS, u"hubA"},
        {"B\xC3\xBC", STATUS_SUCCESS, u"Bü"},
        {"\xF0\x9F\x98\x80", STATUS_SUCCESS, u"\U0001F600"},
        {"bad\xFF", STATUS_UNMAPPABLE_CHARACTER, u""},
        {"\xC0\x80", STATUS_UNMAPPABLE_CHARACTER, u""},  // an overlong NUL
    };
    for (auto& c : conversions) {
        ANSI_STRING a;
        RtlInitAnsiString(&a, c.text);
        UNICODE_STRING u{};
        // TRUE makes the call allocate u.Buffer from pool, so only successful conversions have a
        // buffer to free.
        EXPECT_EQ(RtlAnsiStringToUnicodeString(&u, &a, TRUE), c.status) << c.text;
        if (NT_SUCCESS(c.status)) {
            EXPECT_EQ(std::u16string(u.Buffer, u.Length / 2), c.wide);
            RtlFreeUnicodeString(&u);
        }
    }
    // Shows that each successful conversion's buffer was freed and that failed ones allocated
    // nothing.
    EXPECT_TRUE(fw->poolInUse().empty());

    UNICODE_STRING x = RTL_CONSTANT_STRING(u"hubA"), y = RTL_CONSTANT_STRING(u"HUBA"), z = RTL_CONSTANT_STRING(u"hubAB");
    EXPECT_FALSE(RtlEqualUnicodeString(&x, &y, FALSE));
    EXPECT_TRUE(RtlEqualUnicodeString(&x, &y, TRUE));
    // A string and a longer string that starts with it are never equal, even ignoring case.
    EXPECT_FALSE(RtlEqualUnicodeString(&x, &z, TRUE));
    // A string that is a prefix of a longer one sorts first, giving a negative result.
    EXPECT_LT(RtlCompareUnicodeString(&x, &z, FALSE), 0);
    const uint8_t m1[] = {1, 2, 3, 4}, m2[] = {1, 2, 9, 4};
    // The count of matching leading bytes, not a boolean: 1 and 2 match, then 3 differs from 9, so
    // the result is 2.
    EXPECT_EQ(RtlCompareMemory(m1, m2, 4), 2u);
    EXPECT_EQ(RtlCompareMemory(m1, m1, 4), 4u);
}

// 4 threads each add 10000, so no lost update means exactly 40000.
TEST_F(KernelTest, InterlockedIncrementIsAtomicAndWraps) {
    LONG counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 10000; ++i) InterlockedIncrement(&counter);
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(counter, 40000);
    LONG top = INT_MAX;
    // INT_MAX + 1 wraps to INT_MIN, and the call returns the new value.
    EXPECT_EQ(InterlockedIncrement(&top), INT_MIN);
}

TEST_F(KernelTest, AnMdlGivesItsMappingOrNoneWhenMadeUnmappable) {
    std::vector<uint8_t> data(64, 0x5A);
    // later describes 32 bytes starting 8 bytes into the same buffer.
    PMDL mapped = IoAllocateMdl(data.data(), 64, FALSE, FALSE, nullptr);
    PMDL later = IoAllocateMdl(data.data() + 8, 32, FALSE, FALSE, nullptr);
    PMDL unmappable = IoAllocateMdl(data.data(), 64, FALSE, FALSE, nullptr);
    ASSERT_TRUE(mapped && later && unmappable);
    // Only mapped is built for non-paged pool, yet later still maps below.
    MmBuildMdlForNonPagedPool(mapped);
    // This model field forces every mapping of the MDL to fail.
    unmappable->ModelUnmappable = TRUE;
    EXPECT_EQ(MmGetSystemAddressForMdlSafe(mapped, NormalPagePriority | MdlMappingNoExecute), data.data());
    // The mapping points at the start of the described range, 8 bytes in, and sets
    // MDL_MAPPED_TO_SYSTEM_VA on the MDL.
    EXPECT_EQ(MmGetSystemAddressForMdlSafe(later, NormalPagePriority), data.data() + 8);
    EXPECT_TRUE(later->MdlFlags & MDL_MAPPED_TO_SYSTEM_VA);
    EXPECT_EQ(MmGetMdlByteCount(later), 32u);
    EXPECT_EQ(MmGetSystemAddressForMdlSafe(unmappable, NormalPagePriority), nullptr);
    // Both mapping calls return null for an unmappable MDL.
    EXPECT_EQ(MmMapLockedPagesSpecifyCache(unmappable, KernelMode, MmCached, nullptr, FALSE, NormalPagePriority), nullptr);
    IoFreeMdl(mapped);
    IoFreeMdl(later);
    IoFreeMdl(unmappable);
    // The MDLs come from pool, so freeing all three leaves nothing in use.
    EXPECT_TRUE(fw->poolInUse().empty());
}

TEST_F(KernelTest, PassiveOnlyCallsAndPageableMemoryAreCaughtAtDispatchLevel) {
    // The dispatch-level calls below raise assertions on purpose.
    expectNoAssertions = false;
    WDFDEVICE device = startDevice();
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    // Objects parented to the device are deleted along with it.
    attributes.ParentObject = device;
    WDFSPINLOCK lock = nullptr;
    ASSERT_EQ(WdfSpinLockCreate(&attributes, &lock), STATUS_SUCCESS);
    UNICODE_STRING text = RTL_CONSTANT_STRING(u"hubA");
    WDFSTRING stringObject = nullptr;
    ASSERT_EQ(WdfStringCreate(&text, &attributes, &stringObject), STATUS_SUCCESS);
    UNICODE_STRING paged;
    // The string object's text lies in pageable memory, so reading it at dispatch level is caught.
    WdfStringGetUnicodeString(stringObject, &paged);
    auto* pagedBlock = static_cast<uint8_t*>(ExAllocatePool2(POOL_FLAG_PAGED, 16, POOL_TAG("tst1")));
    auto* residentBlock = static_cast<uint8_t*>(ExAllocatePool2(POOL_FLAG_NON_PAGED, 16, POOL_TAG("tst2")));
    ASSERT_TRUE(pagedBlock && residentBlock);
    ANSI_STRING ansi;
    RtlInitAnsiString(&ansi, "hubA");
    UNICODE_STRING converted{};
    // The buffer allocated by the conversion is treated as pageable, as the "read a converted
    // string" case expects.
    ASSERT_EQ(RtlAnsiStringToUnicodeString(&converted, &ansi, TRUE), STATUS_SUCCESS);

    struct Case {
        const char* name;
        std::function<void()> call;
        const char* caught;  // null: allowed at dispatch level
    } cases[] = {
        {"compare counted strings", [&] { RtlEqualUnicodeString(&text, &text, FALSE); }, "RtlEqualUnicodeString"},
        {"convert to UTF-16",
         [&] {
             WCHAR buffer[8];
             UNICODE_STRING out{0, sizeof buffer, buffer};
             RtlAnsiStringToUnicodeString(&out, &ansi, FALSE);
         },
         "RtlAnsiStringToUnicodeString"},
        {"print a counted UTF-16 string", [&] { DbgPrint("name %wZ\n", &text); }, "DbgPrint of a counted UTF-16"},
        {"print numbers", [&] { DbgPrint("port %u\n", 3u); }, nullptr},
        {"make a string object", [&] { WDFSTRING s; if (NT_SUCCESS(WdfStringCreate(&text, &attributes, &s))) WdfObjectDelete(s); }, "WdfStringCreate"},
        {"read a string object's text", [&] { RtlCompareMemory(paged.Buffer, text.Buffer, 8); }, "pageable memory"},
        {"read a converted string", [&] { RtlCompareMemory(converted.Buffer, text.Buffer, 8); }, "pageable memory"},
        {"read a paged pool block", [&] { RtlCompareMemory(pagedBlock + 8, residentBlock, 4); }, "pageable memory"},
        {"read a non-paged pool block", [&] { RtlCompareMemory(residentBlock, residentBlock + 8, 8); }, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The assertion count before each case, so each call can be judged by what it adds.
        const size_t before = assertions().size();
        c.call();  // passive level: always allowed
        EXPECT_EQ(assertions().size(), before);
        // Holding the spin lock raises the thread to dispatch level, so the second call runs
        // there.
        WdfSpinLockAcquire(lock);
        c.call();
        WdfSpinLockRelease(lock);
        const auto seen = assertions();
        if (!c.caught) {
            EXPECT_EQ(seen.size(), before);
        } else {
            // ASSERT rather than EXPECT, so seen.back() is never read when nothing new was
            // recorded. Each caught case must add exactly one assertion that names the call.
            ASSERT_EQ(seen.size(), before + 1);
            EXPECT_NE(seen.back().find(c.caught), std::string::npos) << seen.back();
        }
    }
    // The cleanup runs after the loop, at passive level, once the lock has been released.
    RtlFreeUnicodeString(&converted);
    ExFreePool(pagedBlock);
    ExFreePool(residentBlock);
}
