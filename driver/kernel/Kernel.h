#pragma once
// The kernel functions the driver calls besides the framework: events, interrupt
// time, pool allocation, the debug print, counted strings and conversions,
// interlocked arithmetic, memory descriptor lists and the current level.

#include "driver/kernel/NtTypes.h"

// ---- levels
KIRQL KeGetCurrentIrql();

// ---- events
enum EVENT_TYPE { NotificationEvent = 0, SynchronizationEvent = 1 };
enum KWAIT_REASON { Executive = 0 };
enum KPROCESSOR_MODE { KernelMode = 0, UserMode = 1 };
using KPRIORITY = LONG;
constexpr KPRIORITY IO_NO_INCREMENT = 0;

// Lives inside zero-filled contexts, so it is plain data; the model keeps its
// waiters aside, keyed by the event's address.
struct KEVENT {
    int32_t Type;
    int32_t Signalled;
    int32_t Initialized;
};
using PKEVENT = KEVENT*;
using PRKEVENT = KEVENT*;

VOID KeInitializeEvent(PRKEVENT Event, EVENT_TYPE Type, BOOLEAN State);
// A synchronization event releases exactly one waiter per signal; a signal that
// finds nobody waiting leaves the event set, and setting a set event changes
// nothing (two such signals count as one). Returns the previous state.
LONG KeSetEvent(PRKEVENT Event, KPRIORITY Increment, BOOLEAN Wait);
VOID KeClearEvent(PRKEVENT Event);
LONG KeResetEvent(PRKEVENT Event);
LONG KeReadStateEvent(PRKEVENT Event);

// Timeout: null waits without limit; negative is relative (100 ns units); zero
// only tests. STATUS_SUCCESS or STATUS_TIMEOUT. A wait that may block, at
// dispatch level or under a spin lock, is a model assertion.
NTSTATUS KeWaitForSingleObject(PVOID Object, KWAIT_REASON WaitReason, KPROCESSOR_MODE WaitMode, BOOLEAN Alertable,
                               const LONGLONG* Timeout);

// ---- time (100-nanosecond units since an arbitrary start; the framework's clock)
ULONG64 KeQueryInterruptTimePrecise(PULONG64 QpcTimeStamp);
ULONG64 KeQueryInterruptTime();

// ---- pool
using POOL_FLAGS = ULONG64;
constexpr POOL_FLAGS POOL_FLAG_NON_PAGED = 0x0040;
constexpr POOL_FLAGS POOL_FLAG_PAGED = 0x0100;
constexpr POOL_FLAGS POOL_FLAG_UNINITIALIZED = 0x0002;
// Tags are four characters in memory order: POOL_TAG("kq07").
constexpr ULONG POOL_TAG(const char (&t)[5]) {
    return static_cast<ULONG>(static_cast<uint8_t>(t[0])) | static_cast<ULONG>(static_cast<uint8_t>(t[1])) << 8 |
           static_cast<ULONG>(static_cast<uint8_t>(t[2])) << 16 | static_cast<ULONG>(static_cast<uint8_t>(t[3])) << 24;
}
// Zero-filled unless POOL_FLAG_UNINITIALIZED. Paged blocks (POOL_FLAG_PAGED,
// PagedPool) are allocated at passive level only and are pageable memory.
PVOID ExAllocatePool2(POOL_FLAGS Flags, SIZE_T NumberOfBytes, ULONG Tag);
// Not zero-filled (the model fills it with a pattern so that reliance shows).
PVOID ExAllocatePoolWithTag(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag);
VOID ExFreePoolWithTag(PVOID P, ULONG Tag);  // the tag must match the allocation's
VOID ExFreePool(PVOID P);

// ---- debug print: one line per call, to the framework's line sink.
// The driver's format strings follow the system it was written for: "l" is 32
// bits wide ("ll" and "I64" 64), and besides printf's conversions there are %wZ
// (PUNICODE_STRING), %Z (PANSI_STRING), %ws and %S (null-terminated UTF-16).
// The UTF-16 conversions (%wZ, %ws, %S, %wc, %C) work at passive level only.
ULONG DbgPrint(PCSTR Format, ...);
#define KdPrint(args) DbgPrint args

// ---- strings
// The conversions, compares and formatting below that take or make UTF-16 text
// run at passive level only, as documented for the real kernel (a call at
// dispatch level is a model assertion); RtlAnsiStringToUnicodeString allocates
// from the paged pool. The others may run at dispatch level on resident memory.
VOID RtlInitUnicodeString(PUNICODE_STRING Destination, PCWSTR Source);
VOID RtlInitAnsiString(PANSI_STRING Destination, PCSTR Source);
VOID RtlCopyUnicodeString(PUNICODE_STRING Destination, PCUNICODE_STRING Source);
// Formats into Destination's buffer (MaximumLength bytes); STATUS_BUFFER_OVERFLOW
// (the text cut to fit) when it does not fit.
NTSTATUS RtlUnicodeStringPrintf(PUNICODE_STRING Destination, PCWSTR Format, ...);
constexpr NTSTATUS STATUS_BUFFER_OVERFLOW = ntStatus(0x80000005);
// Base 2, 8, 10 or 16 (0: from the prefix 0x, 0o, 0b, default 10). Skips leading
// blanks, takes a sign, stops at the first character that is not a digit of the
// base; an empty string or one without digits gives 0.
NTSTATUS RtlUnicodeStringToInteger(PCUNICODE_STRING String, ULONG Base, PULONG Value);
NTSTATUS RtlCharToInteger(PCSTR String, ULONG Base, PULONG Value);
// 8-bit text is taken as UTF-8 (the code page of the systems the model runs on);
// invalid sequences fail with STATUS_UNMAPPABLE_CHARACTER.
NTSTATUS RtlAnsiStringToUnicodeString(PUNICODE_STRING Destination, PCANSI_STRING Source,
                                      BOOLEAN AllocateDestinationString);
constexpr NTSTATUS STATUS_UNMAPPABLE_CHARACTER = ntStatus(0xC0000162);
VOID RtlFreeUnicodeString(PUNICODE_STRING UnicodeString);
LONG RtlCompareUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2, BOOLEAN CaseInSensitive);
BOOLEAN RtlEqualUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2, BOOLEAN CaseInSensitive);
// The number of leading bytes that are equal.
SIZE_T RtlCompareMemory(const VOID* Source1, const VOID* Source2, SIZE_T Length);
#define RtlCopyMemory(d, s, n) memcpy((d), (s), (n))
#define RtlMoveMemory(d, s, n) memmove((d), (s), (n))
#define RtlZeroMemory(d, n) memset((d), 0, (n))
#define RtlFillMemory(d, n, v) memset((d), (v), (n))

// ---- interlocked (wraps silently)
LONG InterlockedIncrement(LONG volatile* Addend);
LONG InterlockedDecrement(LONG volatile* Addend);
LONG InterlockedExchange(LONG volatile* Target, LONG Value);
LONG InterlockedCompareExchange(LONG volatile* Destination, LONG Exchange, LONG Comparand);
PVOID InterlockedExchangePointer(PVOID volatile* Target, PVOID Value);
PVOID InterlockedCompareExchangePointer(PVOID volatile* Destination, PVOID Exchange, PVOID Comparand);

// ---- memory descriptor lists
struct MDL {
    MDL* Next;
    SHORT Size;
    SHORT MdlFlags;
    PVOID MappedSystemVa;  // valid with MDL_MAPPED_TO_SYSTEM_VA or MDL_SOURCE_IS_NONPAGED_POOL
    PVOID StartVa;
    ULONG ByteCount;
    ULONG ByteOffset;
    // Model switch: no system mapping can be made for this list (a real system
    // fails so under memory pressure); the driver must treat the buffer as
    // unreachable.
    BOOLEAN ModelUnmappable;
};
using PMDL = MDL*;
constexpr SHORT MDL_MAPPED_TO_SYSTEM_VA = 0x0001;
constexpr SHORT MDL_SOURCE_IS_NONPAGED_POOL = 0x0004;

enum MEMORY_CACHING_TYPE { MmNonCached = 0, MmCached = 1, MmWriteCombined = 2 };
enum MM_PAGE_PRIORITY { LowPagePriority = 0, NormalPagePriority = 16, HighPagePriority = 32 };
constexpr ULONG MdlMappingNoExecute = 0x40000000;
constexpr ULONG MdlMappingNoWrite = 0x80000000;

// A list over Length bytes at VirtualAddress, not yet mapped.
PMDL IoAllocateMdl(PVOID VirtualAddress, ULONG Length, BOOLEAN SecondaryBuffer, BOOLEAN ChargeQuota, PVOID Irp);
VOID IoFreeMdl(PMDL Mdl);
// Marks the list as mapped already (memory from the non-paged pool).
VOID MmBuildMdlForNonPagedPool(PMDL Mdl);
// The existing mapping, else a new one; null when it cannot be mapped.
PVOID MmGetSystemAddressForMdlSafe(PMDL Mdl, ULONG Priority);
PVOID MmMapLockedPagesSpecifyCache(PMDL Mdl, KPROCESSOR_MODE AccessMode, MEMORY_CACHING_TYPE CacheType,
                                   PVOID RequestedAddress, ULONG BugCheckOnFailure, ULONG Priority);
inline ULONG MmGetMdlByteCount(PMDL Mdl) { return Mdl->ByteCount; }
inline PVOID MmGetMdlVirtualAddress(PMDL Mdl) { return static_cast<char*>(Mdl->StartVa) + Mdl->ByteOffset; }
