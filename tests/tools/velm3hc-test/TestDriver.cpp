/*
 * Builds a small test driver and hands it to the driver host through binding(). TestDriverEntry
 * registers DeviceAdd with the framework. DeviceAdd creates the named device and reads three
 * Parameters values into its TEST_CONTEXT. It then adds a symbolic link and the device interface,
 * and creates a default parallel queue that sends device-control requests to DeviceControl, plus a
 * manual queue for parked requests. DeviceControl picks a reply by control code, reading the
 * values and the parked queue from the shared context; ParkedCancelled ends parked requests when
 * they are cancelled.
 */
#include "tests/tools/velm3hc-test/TestDriver.h"

#include <string>

#include "driver/kernel/DriverLog.h"
#include "driver/kernel/Wdf.h"

namespace {

// Per-device context that DeviceAdd fills and DeviceControl reads; settings holds USB2Ports,
// USB3Ports and HCD in that order.
struct TEST_CONTEXT {
    WDFQUEUE parked;
    ULONG settings[3];
};
WDF_DECLARE_CONTEXT_TYPE(TEST_CONTEXT)

// {925E81BD-009B-4FA7-B732-EBBA3150A051}: the interface class the manager opens.
const GUID kInterfaceClass = {0x925E81BD, 0x009B, 0x4FA7, {0xB7, 0x32, 0xEB, 0xBA, 0x31, 0x50, 0xA0, 0x51}};

// Points the UNICODE_STRING at the string's own buffer without copying, so text must outlive the
// result; Length is in bytes with no terminator, e.g. u"HCD" gives 6.
UNICODE_STRING counted(std::u16string& text) {
    UNICODE_STRING s;
    s.Buffer = text.data();
    s.Length = USHORT(text.size() * 2);
    s.MaximumLength = s.Length;
    return s;
}

// The framework calls this for a request cancelled while it sits in the manual parked queue;
// completing it here is what ends that request.
VOID ParkedCancelled(WDFQUEUE, WDFREQUEST request) {
    DbgPrint("[test] parked request cancelled\n");
    WdfRequestComplete(request, STATUS_CANCELLED);
}

VOID DeviceControl(WDFQUEUE queue, WDFREQUEST request, size_t outputLength, size_t inputLength, ULONG code) {
    auto* ctx = WdfObjectGet_TEST_CONTEXT(WdfIoQueueGetDevice(queue));
    if (code == testdriver::kEcho) {
        // sizeof counts the terminating NUL, so "velmtest" gives 9 - 1 = 8; with 5 input bytes,
        // needed is 13.
        const size_t prefix = sizeof testdriver::kEchoPrefix - 1;
        const size_t needed = prefix + inputLength;
        if (outputLength < needed) {
            // The needed size goes back in Information so the caller can retry with a large enough
            // buffer.
            WdfRequestCompleteWithInformation(request, STATUS_BUFFER_TOO_SMALL, needed);
            return;
        }
        PVOID out = nullptr;
        NTSTATUS s = WdfRequestRetrieveOutputBuffer(request, needed, &out, nullptr);
        if (!NT_SUCCESS(s)) {
            WdfRequestComplete(request, s);
            return;
        }
        std::memcpy(out, testdriver::kEchoPrefix, prefix);
        // With no input, the input buffer is not fetched and the reply is the prefix alone.
        if (inputLength) {
            PVOID in = nullptr;
            s = WdfRequestRetrieveInputBuffer(request, inputLength, &in, nullptr);
            if (!NT_SUCCESS(s)) {
                WdfRequestComplete(request, s);
                return;
            }
            std::memcpy(static_cast<char*>(out) + prefix, in, inputLength);
        }
        WdfRequestCompleteWithInformation(request, STATUS_SUCCESS, needed);
    } else if (code == testdriver::kPark) {
        // On success the parked queue owns the request until it is cancelled; on failure it is
        // still ours and must be completed here.
        NTSTATUS s = WdfRequestForwardToIoQueue(request, ctx->parked);
        if (!NT_SUCCESS(s)) WdfRequestComplete(request, s);
    } else if (code == testdriver::kSettings) {
        PVOID out = nullptr;
        NTSTATUS s = WdfRequestRetrieveOutputBuffer(request, sizeof ctx->settings, &out, nullptr);
        if (!NT_SUCCESS(s)) {
            // Any failure to get 12 output bytes is reported as too small, with 12 as the size
            // needed.
            WdfRequestCompleteWithInformation(request, STATUS_BUFFER_TOO_SMALL, sizeof ctx->settings);
            return;
        }
        auto* bytes = static_cast<uint8_t*>(out);
        for (int i = 0; i < 3; ++i)
            for (int b = 0; b < 4; ++b) bytes[i * 4 + b] = uint8_t(ctx->settings[i] >> (8 * b));
        WdfRequestCompleteWithInformation(request, STATUS_SUCCESS, sizeof ctx->settings);
    } else {
        VELM_LOG_ERROR("Unsupported IoControlCode 0x%08x", code);
        WdfRequestComplete(request, STATUS_INVALID_DEVICE_REQUEST);
    }
}

NTSTATUS DeviceAdd(WDFDRIVER driver, PWDFDEVICE_INIT init) {
    std::u16string name = u"\\Device\\testhc";
    UNICODE_STRING deviceName = counted(name);
    WdfDeviceInitAssignName(init, &deviceName);
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attributes, TEST_CONTEXT);
    WDFDEVICE device;
    NTSTATUS s = WdfDeviceCreate(&init, &attributes, &device);
    if (!NT_SUCCESS(s)) return s;
    auto* ctx = WdfObjectGet_TEST_CONTEXT(device);

    std::u16string valueNames[3] = {u"USB2Ports", u"USB3Ports", u"HCD"};
    WDFKEY key;
    const bool haveKey = NT_SUCCESS(WdfDriverOpenParametersRegistryKey(driver, KEY_READ, nullptr, &key));
    for (int i = 0; i < 3; ++i) {
        // Preset for the no-key case, and a failed query is reset to the same value, so only a
        // value actually read replaces 0xFFFFFFFF.
        ctx->settings[i] = 0xFFFFFFFF;
        UNICODE_STRING v = counted(valueNames[i]);
        if (haveKey && !NT_SUCCESS(WdfRegistryQueryULong(key, &v, &ctx->settings[i]))) ctx->settings[i] = 0xFFFFFFFF;
    }
    if (haveKey) WdfRegistryClose(key);

    // Tries TESTHC0 to TESTHC3 and keeps the first that succeeds; if all four fail, the device
    // goes on without a link and no error is returned.
    for (unsigned i = 0; i < 4; ++i) {
        std::u16string link = u"\\??\\TESTHC";
        for (char c : std::to_string(i)) link += char16_t(c);
        UNICODE_STRING l = counted(link);
        if (NT_SUCCESS(WdfDeviceCreateSymbolicLink(device, &l))) break;
    }
    s = WdfDeviceCreateDeviceInterface(device, &kInterfaceClass, nullptr);
    if (!NT_SUCCESS(s)) return s;

    WDF_IO_QUEUE_CONFIG config;
    WDF_IO_QUEUE_CONFIG_INIT_DEFAULT_QUEUE(&config, WdfIoQueueDispatchParallel);
    config.EvtIoDeviceControl = DeviceControl;
    s = WdfIoQueueCreate(device, &config, WDF_NO_OBJECT_ATTRIBUTES, nullptr);
    if (!NT_SUCCESS(s)) return s;
    // The same config is reinitialised for the manual queue, which holds requests until they are
    // cancelled.
    WDF_IO_QUEUE_CONFIG_INIT(&config, WdfIoQueueDispatchManual);
    config.EvtIoCanceledOnQueue = ParkedCancelled;
    // The handle lands in the context, where DeviceControl forwards parked requests.
    return WdfIoQueueCreate(device, &config, WDF_NO_OBJECT_ATTRIBUTES, &ctx->parked);
}

NTSTATUS TestDriverEntry(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath) {
    WDF_DRIVER_CONFIG config;
    WDF_DRIVER_CONFIG_INIT(&config, DeviceAdd);
    return WdfDriverCreate(driverObject, registryPath, WDF_NO_OBJECT_ATTRIBUTES, &config, nullptr);
}

}  // namespace

namespace testdriver {

drvhost::DriverBinding binding() {
    drvhost::DriverBinding b;
    b.entry = TestDriverEntry;
    b.serviceName = "velm3hc-test";
    b.handleClosed = [](WDFDEVICE, WDFFILEOBJECT) { DbgPrint("[test] handle closed\n"); };
    return b;
}

}  // namespace testdriver
