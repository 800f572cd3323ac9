#pragma once
// The base types, status values and counted strings that the driver's code is
// written against, declared here from their documented widths and meanings.
// Only what the driver uses is defined; the numeric status values are those the
// driver and the manager exchange or compare.

#include <cstddef>
#include <cstdint>

using NTSTATUS = int32_t;
using ULONG = uint32_t;
using LONG = int32_t;
using USHORT = uint16_t;
using SHORT = int16_t;
using UCHAR = uint8_t;
using CHAR = char;
using BOOLEAN = uint8_t;
using ULONG64 = uint64_t;
using LONG64 = int64_t;
using LONGLONG = int64_t;
using ULONGLONG = uint64_t;
using SIZE_T = size_t;
using ULONG_PTR = uintptr_t;
using LONG_PTR = intptr_t;
using PVOID = void*;
using PCVOID = const void*;
using WCHAR = char16_t;  // UTF-16 code unit, as the driver's strings and messages carry them
using PWCH = WCHAR*;
using PWSTR = WCHAR*;
using PCWSTR = const WCHAR*;
using PCHAR = char*;
using PSTR = char*;
using PCSTR = const char*;
using PULONG = ULONG*;
using PULONG64 = ULONG64*;
using PUCHAR = UCHAR*;
using PLONG = LONG*;
typedef void VOID;

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif
#define UNREFERENCED_PARAMETER(p) ((void)(p))

constexpr bool NT_SUCCESS(NTSTATUS s) { return s >= 0; }

constexpr NTSTATUS ntStatus(uint32_t v) { return static_cast<NTSTATUS>(v); }

constexpr NTSTATUS STATUS_SUCCESS = 0;
constexpr NTSTATUS STATUS_TIMEOUT = ntStatus(0x00000102);
constexpr NTSTATUS STATUS_PENDING = ntStatus(0x00000103);
constexpr NTSTATUS STATUS_OBJECT_NAME_EXISTS = ntStatus(0x40000000);
constexpr NTSTATUS STATUS_NO_MORE_ENTRIES = ntStatus(0x8000001A);
constexpr NTSTATUS STATUS_UNSUCCESSFUL = ntStatus(0xC0000001);
constexpr NTSTATUS STATUS_NOT_IMPLEMENTED = ntStatus(0xC0000002);
constexpr NTSTATUS STATUS_INVALID_PARAMETER = ntStatus(0xC000000D);
constexpr NTSTATUS STATUS_NO_SUCH_DEVICE = ntStatus(0xC000000E);
constexpr NTSTATUS STATUS_INVALID_DEVICE_REQUEST = ntStatus(0xC0000010);
constexpr NTSTATUS STATUS_NO_MEMORY = ntStatus(0xC0000017);
constexpr NTSTATUS STATUS_ACCESS_DENIED = ntStatus(0xC0000022);
constexpr NTSTATUS STATUS_BUFFER_TOO_SMALL = ntStatus(0xC0000023);
constexpr NTSTATUS STATUS_OBJECT_TYPE_MISMATCH = ntStatus(0xC0000024);
constexpr NTSTATUS STATUS_OBJECT_NAME_INVALID = ntStatus(0xC0000033);
constexpr NTSTATUS STATUS_OBJECT_NAME_NOT_FOUND = ntStatus(0xC0000034);
constexpr NTSTATUS STATUS_OBJECT_NAME_COLLISION = ntStatus(0xC0000035);
constexpr NTSTATUS STATUS_INSUFFICIENT_RESOURCES = ntStatus(0xC000009A);
constexpr NTSTATUS STATUS_NOT_SUPPORTED = ntStatus(0xC00000BB);
constexpr NTSTATUS STATUS_INTERNAL_ERROR = ntStatus(0xC00000E5);
constexpr NTSTATUS STATUS_CANCELLED = ntStatus(0xC0000120);
constexpr NTSTATUS STATUS_INVALID_DEVICE_STATE = ntStatus(0xC0000184);
constexpr NTSTATUS STATUS_NOT_FOUND = ntStatus(0xC0000225);
constexpr NTSTATUS STATUS_WDF_BUSY = ntStatus(0xC0200204);
// A stopped queue answers a retrieval with this (our value for the framework's
// "paused" answer; the driver only tells it apart from success).
constexpr NTSTATUS STATUS_WDF_PAUSED = ntStatus(0xC0200203);
constexpr NTSTATUS STATUS_INTEGER_OVERFLOW = ntStatus(0xC0000095);

struct GUID {
    uint32_t Data1;
    uint16_t Data2;
    uint16_t Data3;
    uint8_t Data4[8];
};
using LPGUID = GUID*;
using LPCGUID = const GUID*;
bool IsEqualGUID(const GUID& a, const GUID& b);

// Counted strings: lengths in bytes, not characters; the buffer need not end in
// a terminator.
struct UNICODE_STRING {
    USHORT Length;
    USHORT MaximumLength;
    PWCH Buffer;
};
using PUNICODE_STRING = UNICODE_STRING*;
using PCUNICODE_STRING = const UNICODE_STRING*;

struct ANSI_STRING {
    USHORT Length;
    USHORT MaximumLength;
    PCHAR Buffer;
};
using PANSI_STRING = ANSI_STRING*;
using PCANSI_STRING = const ANSI_STRING*;

// A counted string over a literal: RTL_CONSTANT_STRING(u"text").
#define RTL_CONSTANT_STRING(s)                                                  \
    UNICODE_STRING {                                                            \
        static_cast<USHORT>(sizeof(s) - sizeof((s)[0])), static_cast<USHORT>(sizeof(s)), \
            const_cast<PWCH>(s)                                                 \
    }

enum POOL_TYPE { NonPagedPool = 0, PagedPool = 1, NonPagedPoolNx = 512 };

// Interrupt request levels the model tracks per thread.
using KIRQL = UCHAR;
constexpr KIRQL PASSIVE_LEVEL = 0;
constexpr KIRQL APC_LEVEL = 1;
constexpr KIRQL DISPATCH_LEVEL = 2;
