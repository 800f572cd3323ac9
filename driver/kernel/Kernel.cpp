/*
 * Models the kernel routines the driver calls, each checked against the model's rules before it
 * acts. Events are plain structs inside driver contexts; their waiters live in a side table keyed
 * by the event's address, all guarded by one lock and woken through one condition variable.
 * KeSetEvent grants a waiter directly, and every woken thread rechecks its own grant. Pool, MDL
 * and clock calls go to the current Framework. Counted-string and integer conversions, DbgPrint
 * formatting and the interlocked operations are done locally, with level and residency checks
 * (checkPassive, checkResident, checkMayBlock) run before the work.
 */
#include "driver/kernel/Kernel.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <deque>
#include <string>
#include <unordered_map>

#include "driver/kernel/Framework.h"

namespace kmodel {

namespace {

// Waiters of every event, by the event's address; the events themselves are
// plain data inside the driver's contexts.
std::mutex eventLock;
// One condition variable serves every event, so each signal must notify all, and a woken thread
// rechecks its own Waiter to tell whether the wake was for it.
std::condition_variable eventCv;
// Lives on the waiting thread's stack; KeSetEvent sets granted under eventLock when it hands the
// signal to this waiter and removes it from the queue.
struct Waiter {
    bool granted = false;
};
// Waiters per event in arrival order: a synchronization event grants the front one first.
std::unordered_map<const KEVENT*, std::deque<Waiter*>> eventWaiters;

// Runs under eventLock when a wait ends without a grant; erasing the emptied entry lets
// eventWaiterCount report 0 and KeSetEvent find no waiters.
void dropWaiter(const KEVENT* e, Waiter* w) {
    auto it = eventWaiters.find(e);
    if (it == eventWaiters.end()) return;
    std::erase(it->second, w);
    if (it->second.empty()) eventWaiters.erase(it);
}

// Why this thread's wait can never end: its callback's object is being removed
// (the removal waits for the callback), or the framework is going away; empty
// when it may go on waiting.
std::string hangReason() {
    // With no framework, or off a model thread, no reason is ever given, so such waits are never
    // reported.
    Framework* fw = Framework::currentOrNull();
    if (!fw || !onModelThread()) return {};
    if (Object* o = callbackObject(); o && o->isDeleted())
        return std::string("a callback of a ") + kindName(o->kind) +
               " blocked in KeWaitForSingleObject while its object is removed: a real removal would hang";
    if (fw->tearingDown()) return "a wait still blocked when the framework went away: a real removal would hang";
    return {};
}

// RtlFreeUnicodeString frees with kRtlTag, matching the tag RtlAnsiStringToUnicodeString allocates
// with.
const ULONG kRtlTag = POOL_TAG("RtlS");
const ULONG kMdlTag = POOL_TAG("Mdl ");

// n counts UTF-16 units, not bytes.
std::string narrow(const char16_t* p, size_t n) { return toUtf8(std::u16string(p, n)); }

// Counts units up to the terminating zero; p must not be null.
size_t length16(const char16_t* p) {
    size_t n = 0;
    while (p[n]) ++n;
    return n;
}

// UTF-8 to UTF-16; false on an invalid sequence.
bool widen(const char* p, size_t n, std::u16string& out) {
    out.clear();
    // The lead byte gives the sequence length and its payload bits, e.g. C3 A9: 0xC3 gives c = 3,
    // len = 2, then A9 gives c = (3 << 6) | 0x29 = 0xE9.
    for (size_t i = 0; i < n;) {
        auto b = static_cast<uint8_t>(p[i]);
        uint32_t c;
        size_t len;
        if (b < 0x80) {
            c = b;
            len = 1;
        } else if ((b & 0xE0) == 0xC0) {
            c = b & 0x1F;
            len = 2;
        } else if ((b & 0xF0) == 0xE0) {
            c = b & 0x0F;
            len = 3;
        } else if ((b & 0xF8) == 0xF0) {
            c = b & 0x07;
            len = 4;
        } else {
            return false;
        }
        // A sequence cut off by the end of the input is rejected.
        if (i + len > n) return false;
        for (size_t k = 1; k < len; ++k) {
            auto cb = static_cast<uint8_t>(p[i + k]);
            if ((cb & 0xC0) != 0x80) return false;
            c = (c << 6) | (cb & 0x3F);
        }
        // The per-length minimum rejects overlong forms: C0 80 decodes to 0, below 0x80. Surrogate
        // code points and values past U+10FFFF are rejected too.
        static const uint32_t minimum[] = {0, 0, 0x80, 0x800, 0x10000};
        if (c < minimum[len] || c > 0x10FFFF || (c >= 0xD800 && c < 0xE000)) return false;
        // Above the BMP a surrogate pair is emitted: U+1F600 gives c = 0xF600, high 0xD800 + 0x3D
        // = 0xD83D, low 0xDC00 + 0x200 = 0xDE00.
        if (c >= 0x10000) {
            c -= 0x10000;
            out += static_cast<char16_t>(0xD800 + (c >> 10));
            out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
        } else {
            out += static_cast<char16_t>(c);
        }
        i += len;
    }
    return true;
}

}  // namespace

// Threads currently blocked on e and not yet granted.
size_t eventWaiterCount(const KEVENT* e) {
    std::lock_guard l(eventLock);
    auto it = eventWaiters.find(e);
    return it == eventWaiters.end() ? 0 : it->second.size();
}

// Wakes every waiter without granting anything, so each rechecks its hang reason and the
// framework's teardown.
void wakeAllEventWaiters() {
    std::lock_guard l(eventLock);
    eventCv.notify_all();
}

// printf with the driver's conversions (see DbgPrint). Each conversion is
// handed to snprintf on its own, with the argument read at the width the
// driver's system gives it.
std::string formatDriverText(const char* fmt, va_list ap) {
    // buf caps numeric, character and pointer conversions at 511 characters (snprintf truncates);
    // strings are sized separately below.
    std::string out;
    char buf[512];
    for (const char* p = fmt; *p;) {
        if (*p != '%') {
            out += *p++;
            continue;
        }
        // start is kept so a directive that is cut off or unknown can be copied through verbatim.
        const char* start = p++;
        if (*p == '%') {
            out += '%';
            ++p;
            continue;
        }
        std::string directive = "%";
        while (*p && std::strchr("-+ #0", *p)) directive += *p++;
        if (*p == '*') {
            // A '*' width is read from the arguments and written as digits, so the rebuilt
            // directive never holds a '*'.
            directive += std::to_string(va_arg(ap, int));
            ++p;
        } else {
            while (*p >= '0' && *p <= '9') directive += *p++;
        }
        if (*p == '.') {
            directive += *p++;
            if (*p == '*') {
                directive += std::to_string(va_arg(ap, int));
                ++p;
            } else {
                while (*p >= '0' && *p <= '9') directive += *p++;
            }
        }
        // 'l' and I32 read 32 bits as an int; ll, I64 and j read 64 bits; I, z and t read pointer
        // width.
        enum { None, HH, H, L32, L64, Size, Wide, LongDouble } len = None;
        if (p[0] == 'h' && p[1] == 'h') {
            len = HH;
            p += 2;
        } else if (*p == 'h') {
            len = H;
            ++p;
        } else if (p[0] == 'l' && p[1] == 'l') {
            len = L64;
            p += 2;
        } else if (*p == 'l') {
            len = L32;
            ++p;
        } else if (p[0] == 'I' && p[1] == '6' && p[2] == '4') {
            len = L64;
            p += 3;
        } else if (p[0] == 'I' && p[1] == '3' && p[2] == '2') {
            len = L32;
            p += 3;
        } else if (*p == 'I' || *p == 'z' || *p == 't' || *p == 'j') {
            len = *p == 'j' ? L64 : Size;
            ++p;
        } else if (*p == 'w') {
            len = Wide;
            ++p;
        } else if (*p == 'L') {
            len = LongDouble;
            ++p;
        }
        char conv = *p;
        // A format ending inside a directive is copied from its '%' to the end, and formatting
        // stops.
        if (!conv) {
            out.append(start);
            break;
        }
        ++p;
        switch (conv) {
        case 'd':
        case 'i': {
            // Every signed integer is widened and printed with lld, replacing the driver's own
            // modifier; hh and h truncate first, so %hhd of 300 prints 44.
            long long v;
            if (len == L64) v = va_arg(ap, long long);
            else if (len == Size) v = va_arg(ap, ptrdiff_t);
            else v = va_arg(ap, int);
            if (len == HH) v = static_cast<signed char>(v);
            if (len == H) v = static_cast<short>(v);
            std::snprintf(buf, sizeof buf, (directive + "lld").c_str(), v);
            out += buf;
            break;
        }
        case 'u':
        case 'x':
        case 'X':
        case 'o': {
            unsigned long long v;
            if (len == L64) v = va_arg(ap, unsigned long long);
            else if (len == Size) v = va_arg(ap, size_t);
            else v = va_arg(ap, unsigned int);
            if (len == HH) v = static_cast<unsigned char>(v);
            if (len == H) v = static_cast<unsigned short>(v);
            std::snprintf(buf, sizeof buf, (directive + "ll" + conv).c_str(), v);
            out += buf;
            break;
        }
        case 'c':
        case 'C': {
            int v = va_arg(ap, int);
            // A UTF-16 character is converted to UTF-8 and added without the directive's width or
            // flags.
            if (conv == 'C' || len == Wide) {
                checkPassive("DbgPrint of a UTF-16 character");
                out += toUtf8(std::u16string(1, static_cast<char16_t>(v)));
            } else {
                std::snprintf(buf, sizeof buf, (directive + "c").c_str(), v);
                out += buf;
            }
            break;
        }
        case 's':
        case 'S': {
            std::string text;
            if (conv == 'S' || len == Wide) {
                checkPassive("DbgPrint of a UTF-16 string");
                auto* w = va_arg(ap, const char16_t*);
                text = w ? narrow(w, length16(w)) : "(null)";
            } else {
                auto* s = va_arg(ap, const char*);
                if (s) checkResident(s, std::strlen(s) + 1, "DbgPrint");
                text = s ? s : "(null)";
            }
            // The output is measured first and formatted into a string of exactly that size, so
            // long strings are not cut to the 512 bytes of buf.
            std::string f = directive + "s";
            int n = std::snprintf(nullptr, 0, f.c_str(), text.c_str());
            std::string padded(n > 0 ? n : 0, '\0');
            std::snprintf(padded.data(), padded.size() + 1, f.c_str(), text.c_str());
            out += padded;
            break;
        }
        // Counted strings: Length is in bytes, so a UTF-16 string passes Length / 2 units; width
        // and flags are ignored.
        case 'Z': {
            std::string text;
            if (len == Wide) {
                checkPassive("DbgPrint of a counted UTF-16 string");
                auto* u = va_arg(ap, const UNICODE_STRING*);
                text = u && u->Buffer ? narrow(u->Buffer, u->Length / 2) : "(null)";
            } else {
                auto* a = va_arg(ap, const ANSI_STRING*);
                if (a && a->Buffer) checkResident(a->Buffer, a->Length, "DbgPrint");
                text = a && a->Buffer ? std::string(a->Buffer, a->Length) : "(null)";
            }
            out += text;
            break;
        }
        case 'p': {
            std::snprintf(buf, sizeof buf, (directive + "p").c_str(), va_arg(ap, void*));
            out += buf;
            break;
        }
        case 'e':
        case 'E':
        case 'f':
        case 'F':
        case 'g':
        case 'G':
        case 'a':
        case 'A': {
            if (len == LongDouble) {
                std::snprintf(buf, sizeof buf, (directive + "L" + conv).c_str(), va_arg(ap, long double));
            } else {
                std::snprintf(buf, sizeof buf, (directive + conv).c_str(), va_arg(ap, double));
            }
            out += buf;
            break;
        }
        // %n consumes its pointer argument.
        case 'n':
            (void)va_arg(ap, void*);  // never written
            break;
        // An unknown conversion is copied as text and consumes no argument.
        default:
            out.append(start, p);
            break;
        }
    }
    return out;
}

}  // namespace kmodel

using namespace kmodel;

// Byte-wise comparison of the whole structure.
bool IsEqualGUID(const GUID& a, const GUID& b) { return std::memcmp(&a, &b, sizeof(GUID)) == 0; }

KIRQL KeGetCurrentIrql() { return currentLevel(); }

// Initialized lets KeSetEvent and KeWaitForSingleObject assert that this call came first.
VOID KeInitializeEvent(PRKEVENT e, EVENT_TYPE type, BOOLEAN state) {
    std::lock_guard l(eventLock);
    e->Type = type;
    e->Signalled = state ? 1 : 0;
    e->Initialized = 1;
}

// Returns the previous state. A synchronization event that is clear hands its signal to the oldest
// waiter and stays clear; otherwise it becomes signalled. A notification event becomes signalled
// and releases every waiter.
LONG KeSetEvent(PRKEVENT e, KPRIORITY, BOOLEAN) {
    std::lock_guard l(eventLock);
    modelAssert(e->Initialized == 1, "KeSetEvent on an event never initialised");
    LONG previous = e->Signalled;
    auto it = eventWaiters.find(e);
    if (e->Type == SynchronizationEvent) {
        if (it != eventWaiters.end() && !e->Signalled) {
            // A waiter takes the signal at once; the event stays clear.
            it->second.front()->granted = true;
            it->second.pop_front();
            if (it->second.empty()) eventWaiters.erase(it);
        } else {
            e->Signalled = 1;
        }
    } else {
        e->Signalled = 1;
        if (it != eventWaiters.end()) {
            for (Waiter* w : it->second) w->granted = true;
            eventWaiters.erase(it);
        }
    }
    eventCv.notify_all();
    return previous;
}

// Waiters already granted stay granted.
VOID KeClearEvent(PRKEVENT e) {
    std::lock_guard l(eventLock);
    e->Signalled = 0;
}

LONG KeResetEvent(PRKEVENT e) {
    std::lock_guard l(eventLock);
    LONG previous = e->Signalled;
    e->Signalled = 0;
    return previous;
}

LONG KeReadStateEvent(PRKEVENT e) {
    std::lock_guard l(eventLock);
    return e->Signalled;
}

// The object is always taken as a KEVENT. The time-out is in 100 ns units, negative for relative;
// zero polls, and only a poll may run where blocking is not allowed.
NTSTATUS KeWaitForSingleObject(PVOID object, KWAIT_REASON, KPROCESSOR_MODE, BOOLEAN, const LONGLONG* timeout) {
    auto* e = static_cast<PRKEVENT>(object);
    bool poll = timeout && *timeout == 0;
    if (!poll) checkMayBlock("KeWaitForSingleObject");
    std::unique_lock l(eventLock);
    modelAssert(e->Initialized == 1, "KeWaitForSingleObject on an event never initialised");
    // A synchronization event is consumed by the waiter that finds it signalled.
    if (e->Signalled) {
        if (e->Type == SynchronizationEvent) e->Signalled = 0;
        return STATUS_SUCCESS;
    }
    if (poll) return STATUS_TIMEOUT;
    // Time-outs run on the machine's clock, also under the virtual clock: they
    // bound a test's wait, they are not part of what the clock orders.
    modelAssert(!timeout || *timeout < 0, "KeWaitForSingleObject with an absolute time-out");
    // e.g. a time-out of -10'000'000 gives 1'000'000'000 ns, one second from now; no time-out
    // leaves the deadline unused.
    auto deadline = std::chrono::steady_clock::now() +
                    std::chrono::nanoseconds(timeout ? -*timeout * 100 : 0);
    // Every exit path either was removed by KeSetEvent when granted or calls dropWaiter, so the
    // table never keeps a pointer to this stack object after the return.
    Waiter w;
    eventWaiters[e].push_back(&w);
    for (;;) {
        if (w.granted) return STATUS_SUCCESS;
        // An unbounded wait may hold up a removal for good: reported. A bounded
        // one would end by itself; when the framework goes it only ends sooner.
        if (std::string why = timeout ? std::string() : hangReason(); !why.empty()) {
            dropWaiter(e, &w);
            // eventLock is released before modelAssert runs.
            l.unlock();
            modelAssert(false, why);
            throw TeardownUnwind{};
        }
        // A bounded wait during teardown unwinds without a report; the unique_lock releases
        // eventLock as the exception leaves.
        if (timeout && onModelThread() && Framework::current().tearingDown()) {
            dropWaiter(e, &w);
            throw TeardownUnwind{};
        }
        if (timeout) {
            // A grant arriving with the deadline is not lost: the loop sees granted and returns
            // success.
            if (eventCv.wait_until(l, deadline) == std::cv_status::timeout && !w.granted) {
                dropWaiter(e, &w);
                return STATUS_TIMEOUT;
            }
        } else {
            eventCv.wait(l);
        }
    }
}

// Both results are the framework's interrupt time; qpc, when given, gets the same value.
ULONG64 KeQueryInterruptTimePrecise(PULONG64 qpc) {
    ULONG64 t = Framework::current().interruptTime();
    if (qpc) *qpc = t;
    return t;
}

ULONG64 KeQueryInterruptTime() { return Framework::current().interruptTime(); }

// Memory is zeroed unless POOL_FLAG_UNINITIALIZED is set; paged memory may only be asked for at
// passive level.
PVOID ExAllocatePool2(POOL_FLAGS flags, SIZE_T bytes, ULONG tag) {
    if (flags & POOL_FLAG_PAGED) checkPassive("ExAllocatePool2 from the paged pool");
    return Framework::current().poolAllocate(bytes, tag, !(flags & POOL_FLAG_UNINITIALIZED), (flags & POOL_FLAG_PAGED) != 0);
}

// Never asks for zeroed memory, unlike ExAllocatePool2.
PVOID ExAllocatePoolWithTag(POOL_TYPE type, SIZE_T bytes, ULONG tag) {
    if (type == PagedPool) checkPassive("ExAllocatePoolWithTag from the paged pool");
    return Framework::current().poolAllocate(bytes, tag, false, type == PagedPool);
}

VOID ExFreePoolWithTag(PVOID p, ULONG tag) { Framework::current().poolFree(p, tag, true); }

// Passes no tag and false, where ExFreePoolWithTag passes its tag and true.
VOID ExFreePool(PVOID p) { Framework::current().poolFree(p, 0, false); }

// Always returns STATUS_SUCCESS; without a framework the text goes to stderr.
ULONG DbgPrint(PCSTR format, ...) {
    va_list ap;
    va_start(ap, format);
    std::string text = formatDriverText(format, ap);
    va_end(ap);
    if (auto* fw = Framework::currentOrNull())
        fw->printLine(text);
    else
        std::fputs(text.c_str(), stderr);
    return STATUS_SUCCESS;
}

// Residency is checked for the full string and its terminator before the length is capped at
// 0x7FFE units (Length 0xFFFC, MaximumLength 0xFFFE); a null source gives lengths 0.
VOID RtlInitUnicodeString(PUNICODE_STRING d, PCWSTR s) {
    size_t n = s ? length16(s) : 0;
    checkResident(s, n * 2 + 2, "RtlInitUnicodeString");
    n = std::min<size_t>(n, 0x7FFE);
    d->Buffer = const_cast<PWCH>(s);
    d->Length = static_cast<USHORT>(n * 2);
    d->MaximumLength = s ? static_cast<USHORT>(n * 2 + 2) : 0;
}

// Caps at 0xFFFE characters so MaximumLength, n + 1, still fits a USHORT.
VOID RtlInitAnsiString(PANSI_STRING d, PCSTR s) {
    size_t n = s ? std::min<size_t>(std::strlen(s), 0xFFFE) : 0;
    d->Buffer = const_cast<PCHAR>(s);
    d->Length = static_cast<USHORT>(n);
    d->MaximumLength = s ? static_cast<USHORT>(n + 1) : 0;
}

// Copies the smaller of the source length and the destination capacity, rounded down to whole
// units, e.g. Length 10, MaximumLength 7 copies 6 bytes and writes no terminator (6 + 2 > 7).
VOID RtlCopyUnicodeString(PUNICODE_STRING d, PCUNICODE_STRING s) {
    if (!s || !s->Buffer) {
        d->Length = 0;
        return;
    }
    USHORT bytes = std::min(s->Length, d->MaximumLength);
    bytes &= static_cast<USHORT>(~1u);
    checkResident(s->Buffer, bytes, "RtlCopyUnicodeString");
    checkResident(d->Buffer, bytes, "RtlCopyUnicodeString");
    std::memmove(d->Buffer, s->Buffer, bytes);
    d->Length = bytes;
    if (bytes + 2 <= d->MaximumLength) d->Buffer[bytes / 2] = 0;
}

// The format is narrowed to UTF-8, formatted, then widened back. Output longer than MaximumLength
// / 2 units is cut there and returns STATUS_BUFFER_OVERFLOW; no terminator is written.
NTSTATUS RtlUnicodeStringPrintf(PUNICODE_STRING d, PCWSTR format, ...) {
    checkPassive("RtlUnicodeStringPrintf");
    if (!d || !d->Buffer || !format) return STATUS_INVALID_PARAMETER;
    std::string fmt = narrow(format, length16(format));
    va_list ap;
    va_start(ap, format);
    std::string text = formatDriverText(fmt.c_str(), ap);
    va_end(ap);
    std::u16string wide;
    if (!widen(text.data(), text.size(), wide)) return STATUS_INVALID_PARAMETER;
    size_t room = d->MaximumLength / 2;
    bool fits = wide.size() <= room;
    size_t n = std::min(wide.size(), room);
    std::memcpy(d->Buffer, wide.data(), n * 2);
    d->Length = static_cast<USHORT>(n * 2);
    return fits ? STATUS_SUCCESS : STATUS_BUFFER_OVERFLOW;
}

namespace {

template <class Char>
NTSTATUS toInteger(const Char* p, size_t n, ULONG base, PULONG value) {
    // Base 0 means detect from a prefix; any other base outside 2, 8, 10 and 16 is rejected.
    if (!value || (base != 0 && base != 2 && base != 8 && base != 10 && base != 16)) return STATUS_INVALID_PARAMETER;
    size_t i = 0;
    while (i < n && p[i] <= ' ') ++i;
    bool negative = false;
    if (i < n && (p[i] == '+' || p[i] == '-')) negative = p[i++] == '-';
    if (base == 0) {
        base = 10;
        // A prefix needs two characters after the sign: "0x" moves to base 16, "0o" to 8, "0b" to
        // 2.
        if (i + 1 < n && p[i] == '0') {
            Char c = p[i + 1];
            if (c == 'x' || c == 'X') base = 16;
            else if (c == 'o' || c == 'O') base = 8;
            else if (c == 'b' || c == 'B') base = 2;
            if (base != 10) i += 2;
        }
    }
    ULONG v = 0;
    for (; i < n; ++i) {
        Char c = p[i];
        ULONG digit;
        if (c >= '0' && c <= '9') digit = static_cast<ULONG>(c - '0');
        else if (c >= 'a' && c <= 'f') digit = static_cast<ULONG>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F') digit = static_cast<ULONG>(c - 'A' + 10);
        else break;
        // Conversion stops at the first character that is not a digit of the base; no digits at
        // all still succeed with 0.
        if (digit >= base) break;
        v = v * base + digit;  // wraps, as the system's conversion does
    }
    *value = negative ? static_cast<ULONG>(0u - v) : v;
    return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS RtlUnicodeStringToInteger(PCUNICODE_STRING s, ULONG base, PULONG value) {
    checkPassive("RtlUnicodeStringToInteger");
    if (!s) return STATUS_INVALID_PARAMETER;
    if (Framework* fw = Framework::currentOrNull()) {
        // A test can inject a failure here, checked after the null argument.
        NTSTATUS injected = fw->injectedFailure("RtlUnicodeStringToInteger");
        if (!NT_SUCCESS(injected)) return injected;
    }
    return toInteger(s->Buffer, s->Buffer ? s->Length / 2 : 0, base, value);
}

NTSTATUS RtlCharToInteger(PCSTR s, ULONG base, PULONG value) {
    checkPassive("RtlCharToInteger");
    if (!s) return STATUS_INVALID_PARAMETER;
    return toInteger(s, std::strlen(s), base, value);
}

// The ANSI bytes are decoded as UTF-8; an invalid sequence returns STATUS_UNMAPPABLE_CHARACTER.
NTSTATUS RtlAnsiStringToUnicodeString(PUNICODE_STRING d, PCANSI_STRING s, BOOLEAN allocate) {
    checkPassive("RtlAnsiStringToUnicodeString");
    if (!d || !s) return STATUS_INVALID_PARAMETER;
    std::u16string wide;
    if (!widen(s->Buffer ? s->Buffer : "", s->Buffer ? s->Length : 0, wide)) return STATUS_UNMAPPABLE_CHARACTER;
    // Rejects strings whose bytes plus terminator would not fit a USHORT length, e.g. 32767 units
    // needs 65536 bytes.
    if (wide.size() * 2 + 2 > 0xFFFE) return STATUS_INVALID_PARAMETER;
    auto bytes = static_cast<USHORT>(wide.size() * 2);
    // The allocated buffer holds the bytes plus a zeroed terminator and is freed by
    // RtlFreeUnicodeString with the same tag.
    if (allocate) {
        // The kernel allocates the destination from the paged pool.
        auto* buf = static_cast<PWCH>(Framework::current().poolAllocate(bytes + 2u, kRtlTag, true, true));
        if (!buf) return STATUS_NO_MEMORY;
        d->Buffer = buf;
        d->MaximumLength = static_cast<USHORT>(bytes + 2);
    } else if (bytes > d->MaximumLength) {
        return STATUS_BUFFER_OVERFLOW;
    }
    std::memcpy(d->Buffer, wide.data(), bytes);
    d->Length = bytes;
    if (bytes + 2 <= d->MaximumLength) d->Buffer[bytes / 2] = 0;
    return STATUS_SUCCESS;
}

// The string is reset to empty even when it had no buffer.
VOID RtlFreeUnicodeString(PUNICODE_STRING s) {
    checkPassive("RtlFreeUnicodeString");
    if (s && s->Buffer) Framework::current().poolFree(s->Buffer, kRtlTag, true);
    if (s) *s = UNICODE_STRING{0, 0, nullptr};
}

namespace {

// Returns the difference of the first differing (folded) units, else the difference in length in
// units.
LONG compareCounted(PCUNICODE_STRING a, PCUNICODE_STRING b, BOOLEAN caseInsensitive) {
    size_t na = a->Length / 2, nb = b->Length / 2;
    // Case folding covers ASCII letters only: the driver compares hub names,
    // which it takes case-sensitively anyway.
    auto fold = [&](char16_t c) -> char16_t {
        return caseInsensitive && c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - u'a' + u'A') : c;
    };
    for (size_t i = 0; i < std::min(na, nb); ++i) {
        char16_t x = fold(a->Buffer[i]), y = fold(b->Buffer[i]);
        if (x != y) return static_cast<LONG>(x) - static_cast<LONG>(y);
    }
    return static_cast<LONG>(na) - static_cast<LONG>(nb);
}

}  // namespace

LONG RtlCompareUnicodeString(PCUNICODE_STRING a, PCUNICODE_STRING b, BOOLEAN caseInsensitive) {
    checkPassive("RtlCompareUnicodeString");
    return compareCounted(a, b, caseInsensitive);
}

BOOLEAN RtlEqualUnicodeString(PCUNICODE_STRING a, PCUNICODE_STRING b, BOOLEAN caseInsensitive) {
    checkPassive("RtlEqualUnicodeString");
    // Lengths are compared first, so strings of different lengths are never compared unit by unit.
    return a->Length == b->Length && compareCounted(a, b, caseInsensitive) == 0;
}

// Returns how many leading bytes are equal, n when all are.
SIZE_T RtlCompareMemory(const VOID* a, const VOID* b, SIZE_T n) {
    checkResident(a, n, "RtlCompareMemory");
    checkResident(b, n, "RtlCompareMemory");
    auto* x = static_cast<const uint8_t*>(a);
    auto* y = static_cast<const uint8_t*>(b);
    SIZE_T i = 0;
    while (i < n && x[i] == y[i]) ++i;
    return i;
}

// The arithmetic is done unsigned, so incrementing LONG's maximum wraps to its minimum.
LONG InterlockedIncrement(LONG volatile* p) {
    std::atomic_ref<LONG> a(*const_cast<LONG*>(p));
    return static_cast<LONG>(static_cast<ULONG>(a.fetch_add(1)) + 1u);
}

LONG InterlockedDecrement(LONG volatile* p) {
    std::atomic_ref<LONG> a(*const_cast<LONG*>(p));
    return static_cast<LONG>(static_cast<ULONG>(a.fetch_sub(1)) - 1u);
}

LONG InterlockedExchange(LONG volatile* p, LONG v) {
    std::atomic_ref<LONG> a(*const_cast<LONG*>(p));
    return a.exchange(v);
}

// Returns the initial value: on failure compare_exchange_strong writes the current value into
// comparand, on success comparand already equals it.
LONG InterlockedCompareExchange(LONG volatile* p, LONG exchange, LONG comparand) {
    std::atomic_ref<LONG> a(*const_cast<LONG*>(p));
    a.compare_exchange_strong(comparand, exchange);
    return comparand;
}

PVOID InterlockedExchangePointer(PVOID volatile* p, PVOID v) {
    std::atomic_ref<PVOID> a(*const_cast<PVOID*>(p));
    return a.exchange(v);
}

PVOID InterlockedCompareExchangePointer(PVOID volatile* p, PVOID exchange, PVOID comparand) {
    std::atomic_ref<PVOID> a(*const_cast<PVOID*>(p));
    a.compare_exchange_strong(comparand, exchange);
    return comparand;
}

// Only Size, StartVa and ByteCount are set; the rest stays zero from the zeroed allocation, and
// the remaining arguments are ignored.
PMDL IoAllocateMdl(PVOID va, ULONG length, BOOLEAN, BOOLEAN, PVOID) {
    auto* m = static_cast<PMDL>(Framework::current().poolAllocate(sizeof(MDL), kMdlTag, true));
    if (!m) return nullptr;
    m->Size = sizeof(MDL);
    m->StartVa = va;
    m->ByteCount = length;
    return m;
}

VOID IoFreeMdl(PMDL m) { Framework::current().poolFree(m, kMdlTag, true); }

// Marks the MDL as nonpaged so later mapping requests return StartVa + ByteOffset without mapping.
VOID MmBuildMdlForNonPagedPool(PMDL m) {
    m->MdlFlags |= MDL_SOURCE_IS_NONPAGED_POOL;
    m->MappedSystemVa = static_cast<char*>(m->StartVa) + m->ByteOffset;
}

// ModelUnmappable makes mapping fail with null, so a driver's mapping-failure path can be
// exercised.
PVOID MmMapLockedPagesSpecifyCache(PMDL m, KPROCESSOR_MODE, MEMORY_CACHING_TYPE, PVOID, ULONG, ULONG) {
    if (!m || m->ModelUnmappable) return nullptr;
    m->MappedSystemVa = static_cast<char*>(m->StartVa) + m->ByteOffset;
    m->MdlFlags |= MDL_MAPPED_TO_SYSTEM_VA;
    return m->MappedSystemVa;
}

// An MDL already mapped or built for nonpaged pool returns its existing address; otherwise it is
// mapped now.
PVOID MmGetSystemAddressForMdlSafe(PMDL m, ULONG priority) {
    if (!m) return nullptr;
    if (m->MdlFlags & (MDL_MAPPED_TO_SYSTEM_VA | MDL_SOURCE_IS_NONPAGED_POOL)) return m->MappedSystemVa;
    return MmMapLockedPagesSpecifyCache(m, KernelMode, MmCached, nullptr, FALSE, priority);
}
