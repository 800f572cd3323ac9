// Driver entry and the controller's set-up: device, names, interface, the
// controller with its callbacks, queues, completion DPC, root hub and ports.

#include "driver/Driver.h"

namespace {

// {925E81BD-009B-4FA7-B732-EBBA3150A051}: the class the manager opens the driver by.
constexpr GUID kInterfaceClass = {0x925E81BD, 0x009B, 0x4FA7, {0xB7, 0x32, 0xEB, 0xBA, 0x31, 0x50, 0xA0, 0x51}};
constexpr char kFriendlyName[] = "Velmora Plus Host Controller";
constexpr ULONG kLastLinkIndex = 256;  // an index above this is not tried again
constexpr USHORT kLinkChars = 255;

// Reads one ULONG from the driver's Parameters key; false when the key or the
// value cannot be read.
bool readParameter(WDFDRIVER driver, const WCHAR* name, ULONG* value) {
    WDFKEY key;
    if (!NT_SUCCESS(WdfDriverOpenParametersRegistryKey(driver, KEY_READ, WDF_NO_OBJECT_ATTRIBUTES, &key))) return false;
    UNICODE_STRING valueName;
    RtlInitUnicodeString(&valueName, name);
    const bool ok = NT_SUCCESS(WdfRegistryQueryULong(key, &valueName, value));
    WdfRegistryClose(key);
    return ok;
}

void createSymbolicLink(WDFDEVICE device, ULONG startIndex) {
    WCHAR buffer[kLinkChars];
    for (ULONG i = startIndex;; ++i) {
        UNICODE_STRING link{0, static_cast<USHORT>(sizeof(buffer)), buffer};
        NTSTATUS status = RtlUnicodeStringPrintf(&link, u"\\??\\HCD%u", i);
        if (NT_SUCCESS(status)) status = WdfDeviceCreateSymbolicLink(device, &link);
        if (NT_SUCCESS(status)) return;
        // Without a link the device interface remains the way in.
        if (i > kLastLinkIndex) return;
        VELM_LOG_STATUS(status);
    }
}

NTSTATUS createPortTimer(WDFDEVICE device, PFN_WDF_TIMER fn, USHORT portNumber, WDFTIMER* timer) {
    WDF_TIMER_CONFIG config;
    WDF_TIMER_CONFIG_INIT(&config, fn);
    config.Period = 0;
    config.AutomaticSerialization = TRUE;
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attributes, TIMER_CONTEXT);
    attributes.ParentObject = device;
    attributes.ExecutionLevel = WdfExecutionLevelPassive;
    NTSTATUS status = WdfTimerCreate(&config, &attributes, timer);
    if (NT_SUCCESS(status)) WdfObjectGet_TIMER_CONTEXT(*timer)->PortNumber = portNumber;
    return status;
}

}  // namespace

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath) {
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    WDF_DRIVER_CONFIG config;
    WDF_DRIVER_CONFIG_INIT(&config, EvtDeviceAdd);
    NTSTATUS status = WdfDriverCreate(DriverObject, RegistryPath, &attributes, &config, WDF_NO_HANDLE);
    if (!NT_SUCCESS(status)) {
        VELM_LOG_STATUS(status);
        return status;
    }
    VELM_LOG_INFO("Velmora Plus Host Controller (%s %s) successfully loaded", __DATE__, __TIME__);
    return status;
}

NTSTATUS EvtDeviceAdd(WDFDRIVER Driver, PWDFDEVICE_INIT DeviceInit) {
    UNICODE_STRING deviceName = RTL_CONSTANT_STRING(u"\\Device\\velm_hcd3");
    NTSTATUS status = WdfDeviceInitAssignName(DeviceInit, &deviceName);
    if (!NT_SUCCESS(status)) VELM_LOG_STATUS(status);
    // A file object per handle: the session belongs to the handle that logged
    // in, and its close ends it. Its context holds what the handle is owed
    // (FILE_CONTEXT).
    WDF_FILEOBJECT_CONFIG fileConfig;
    WDF_FILEOBJECT_CONFIG_INIT(&fileConfig, nullptr, EvtFileClose, nullptr);
    WDF_OBJECT_ATTRIBUTES fileAttributes;
    WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&fileAttributes, FILE_CONTEXT);
    WdfDeviceInitSetFileObjectConfig(DeviceInit, &fileConfig, &fileAttributes);
    WDF_PNPPOWER_EVENT_CALLBACKS pnpCallbacks;
    WDF_PNPPOWER_EVENT_CALLBACKS_INIT(&pnpCallbacks);
    pnpCallbacks.EvtDeviceSelfManagedIoCleanup = EvtDeviceSelfManagedIoCleanup;
    WdfDeviceInitSetPnpPowerEventCallbacks(DeviceInit, &pnpCallbacks);
    // The extension takes its part of the device's requests and power through
    // the device-init: without this the controller cannot be created.
    status = UcxInitializeDeviceInit(DeviceInit);
    if (!NT_SUCCESS(status)) {
        VELM_LOG_STATUS(status);
        return status;
    }

    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attributes, WDF_CONTROLLER_CONTEXT);
    // Messages still on their way when the device goes are freed with it.
    attributes.EvtCleanupCallback = EvtControllerContextCleanup;
    WDFDEVICE device;
    status = WdfDeviceCreate(&DeviceInit, &attributes, &device);
    if (!NT_SUCCESS(status)) {
        VELM_LOG_STATUS(status);
        return status;
    }
    WDF_CONTROLLER_CONTEXT* ctx = ControllerGetContext(device);

    ULONG startIndex = 0;
    if (!readParameter(Driver, u"HCD", &startIndex)) startIndex = 0;
    createSymbolicLink(device, startIndex);

    status = WdfDeviceCreateDeviceInterface(device, &kInterfaceClass, nullptr);
    if (!NT_SUCCESS(status)) {
        VELM_LOG_STATUS(status);
        return status;
    }

    WDF_IO_QUEUE_CONFIG queueConfig;
    // Port counts: each at most 255 and together at most 255, summed without
    // wrap-around; anything else keeps the defaults.
    ctx->Usb2Ports = DEFAULT_PORT_COUNT;
    ctx->Usb3Ports = DEFAULT_PORT_COUNT;
    ULONG usb2 = 0, usb3 = 0;
    if (readParameter(Driver, u"USB2Ports", &usb2) && readParameter(Driver, u"USB3Ports", &usb3) &&
        static_cast<ULONG64>(usb2) + usb3 <= MAX_ROOT_HUB_PORTS) {
        ctx->Usb2Ports = static_cast<UCHAR>(usb2);
        ctx->Usb3Ports = static_cast<UCHAR>(usb3);
    }

    // The delivery work item uses the session lock: the lock comes first, so it
    // goes after the item when the device's objects go (newest first).
    WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    attributes.ParentObject = device;
    status = WdfSpinLockCreate(&attributes, &ctx->SessionLock);
    if (!NT_SUCCESS(status)) {
        VELM_LOG_STATUS(status);
        return status;
    }

    WDF_WORKITEM_CONFIG workConfig;
    WDF_WORKITEM_CONFIG_INIT(&workConfig, EvtWorkItemDispatchMsg);
    workConfig.AutomaticSerialization = TRUE;
    WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attributes, WORKITEM_CONTEXT);
    attributes.ParentObject = device;
    status = WdfWorkItemCreate(&workConfig, &attributes, &ctx->DeliveryWorkItem);
    if (!NT_SUCCESS(status)) {
        VELM_LOG_STATUS(status);
        return status;
    }
    WdfObjectGet_WORKITEM_CONTEXT(ctx->DeliveryWorkItem)->Device = device;

    // The RX queue comes after the delivery work item, so it goes first when
    // the device goes (newest first): its cleanup tells a delivery that waits
    // for a read that none will come, and the work item's deletion, which waits
    // for that delivery, ends. The events are ready before it: its cleanup
    // signals one also when a later step fails.
    KeInitializeEvent(&ctx->RxAvailable, SynchronizationEvent, FALSE);
    KeInitializeEvent(&ctx->BindGate, SynchronizationEvent, TRUE);
    KeInitializeEvent(&ctx->ReleasesDone, SynchronizationEvent, FALSE);
    // The RX and pending queues serve no hardware: they are not power-managed.
    // A power-managed queue stops while the controller is out of D0 and starts
    // again at D0 without a word to the driver, so a delivery that found it
    // paused would wait for a read nobody announces, and the requests waiting in
    // the other would never be failed.
    WDF_IO_QUEUE_CONFIG_INIT(&queueConfig, WdfIoQueueDispatchManual);
    queueConfig.PowerManaged = WdfFalse;
    WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    attributes.EvtCleanupCallback = EvtRxQueueCleanup;
    status = WdfIoQueueCreate(device, &queueConfig, &attributes, &ctx->RxQueue);
    if (!NT_SUCCESS(status)) {
        VELM_LOG_STATUS(status);
        return status;
    }

    WDF_DPC_CONFIG dpcConfig;
    WDF_DPC_CONFIG_INIT(&dpcConfig, EvtDpcCompleteRequest);
    dpcConfig.AutomaticSerialization = TRUE;
    WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    attributes.ParentObject = device;
    attributes.EvtCleanupCallback = EvtDpcCleanup;
    status = WdfDpcCreate(&dpcConfig, &attributes, &ctx->CompletionDpc);
    if (!NT_SUCCESS(status)) {
        VELM_LOG_STATUS(status);
        return status;
    }

    // The pending queue comes after the completion path it feeds: objects go
    // newest first, so requests it still holds when the device goes find that
    // path in place.
    WDF_IO_QUEUE_CONFIG_INIT(&queueConfig, WdfIoQueueDispatchManual);
    queueConfig.PowerManaged = WdfFalse;  // as the RX queue: no hardware behind it
    queueConfig.EvtIoCanceledOnQueue = pendingEvtIoCanceledOnQueue;
    status = WdfIoQueueCreate(device, &queueConfig, WDF_NO_OBJECT_ATTRIBUTES, &ctx->PendingQueue);
    if (!NT_SUCCESS(status)) {
        VELM_LOG_STATUS(status);
        return status;
    }

    // The controller comes after the queues that its endpoints' queues feed
    // (those are the endpoints' children) and before the default queue, whose
    // handlers use its root hub: objects go newest first, so a transfer that an
    // endpoint's queue still holds when the device goes finds the completion
    // path in place, and a device control still being handled finds the root hub.
    UCX_CONTROLLER_CONFIG ucxConfig;
    UCX_CONTROLLER_CONFIG_INIT(&ucxConfig, EvtControllerQueryUsbCapability, EvtControllerGetCurrentFrameNumber,
                               EvtControllerUsbDeviceAdd, EvtControllerReset);
    static_assert(sizeof(kFriendlyName) <= UCX_CONTROLLER_NAME_CHARS);
    RtlCopyMemory(ucxConfig.FriendlyName, kFriendlyName, sizeof(kFriendlyName));
    WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attributes, UCX_CONTEXT);
    UCXCONTROLLER controller;
    status = UcxControllerCreate(device, &ucxConfig, &attributes, &controller);
    if (!NT_SUCCESS(status)) {
        VELM_LOG_STATUS(status);
        return status;
    }
    WdfObjectGet_UCX_CONTEXT(controller)->Device = device;
    ctx->Controller = controller;

    // The default queue feeds the queues above, so it comes after them too: a
    // device control still being handled when the device goes finds them in place.
    // Its handlers run at passive level: the port list becomes a string object
    // and is read with string conversions, and a bind compares hub names, all
    // calls the kernel allows only there.
    WDF_IO_QUEUE_CONFIG_INIT_DEFAULT_QUEUE(&queueConfig, WdfIoQueueDispatchParallel);
    queueConfig.EvtIoDeviceControl = EvtIoDeviceControl;
    WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    attributes.ExecutionLevel = WdfExecutionLevelPassive;
    WDFQUEUE defaultQueue;
    status = WdfIoQueueCreate(device, &queueConfig, &attributes, &defaultQueue);
    if (!NT_SUCCESS(status)) {
        VELM_LOG_STATUS(status);
        return status;
    }

    UCX_ROOTHUB_CONFIG hubConfig;
    UCX_ROOTHUB_CONFIG_INIT(&hubConfig, EvtRootHubClearHubFeature, EvtRootHubClearPortFeature, EvtRootHubGetHubStatus,
                            EvtRootHubGetPortStatus, EvtRootHubSetHubFeature, EvtRootHubSetPortFeature,
                            EvtRootHubGetPortErrorCount, EvtRootHubInterruptTx, EvtUcxRootHubGetInfo,
                            EvtUcxRootHubGet20PortInfo, EvtUcxRootHubGet30PortInfo);
    hubConfig.NumberOfPresentedControlUrbCallbacks = 1;
    WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attributes, UCX_CONTEXT);
    status = UcxRootHubCreate(controller, &hubConfig, &attributes, &ctx->RootHub);
    if (!NT_SUCCESS(status)) {
        VELM_LOG_STATUS(status);
        return status;
    }
    WdfObjectGet_UCX_CONTEXT(ctx->RootHub)->Device = device;

    const ULONG ports = static_cast<ULONG>(ctx->Usb2Ports) + ctx->Usb3Ports;
    for (ULONG i = 0; i < ports; ++i) {
        PORT_RECORD* port = &ctx->Ports[i];
        const USHORT number = static_cast<USHORT>(i + 1);
        port->PortNumber = number;
        // The lock before the timers whose callbacks take it: the device's removal
        // deletes the newer objects first, so each timer is deleted (waiting for
        // a callback under way) while the lock it may hold is still there.
        WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
        attributes.ParentObject = device;
        status = WdfSpinLockCreate(&attributes, &port->Lock);
        if (NT_SUCCESS(status)) status = createPortTimer(device, EvtPortTimerFinishReset, number, &port->ResetTimer);
        if (NT_SUCCESS(status)) status = createPortTimer(device, EvtPortTimerFinishBHReset, number, &port->WarmResetTimer);
        if (NT_SUCCESS(status))
            status = createPortTimer(device, EvtPortTimerFinishLinkState, number, &port->LinkStateTimer);
        if (!NT_SUCCESS(status)) {
            VELM_LOG_STATUS(status);
            return status;
        }
    }

    return STATUS_SUCCESS;
}

VOID EvtControllerContextCleanup(WDFOBJECT Object) {
    WDF_CONTROLLER_CONTEXT* ctx = ControllerGetContext(Object);
    auto* posted = static_cast<OUTBOUND_MSG*>(InterlockedExchangePointer(&ctx->OutboundPosted, nullptr));
    for (OUTBOUND_MSG* lists[] = {ctx->DeliveryHead, posted}; OUTBOUND_MSG* node : lists) {
        while (node) {
            OUTBOUND_MSG* next = node->Next;
            FreeDriverMsg(&node->Msg);
            if (node->Writer) WdfObjectDereference(node->Writer);
            ExFreePool(node);
            node = next;
        }
    }
    ctx->DeliveryHead = ctx->DeliveryTail = nullptr;
}

// The device is going: no read will come again, so a delivery that waits for
// one looks again and drops what it holds; the messages still posted are freed
// with the device. No session's release begins any more. Both the removal
// callback and the RX queue's cleanup end up here, whichever the framework runs
// first; the removal callback, which runs before any object goes, also waits
// for the releases under way.
static VOID StopWaitingForReads(WDF_CONTROLLER_CONTEXT* ctx, bool waitForReleases) {
    WdfSpinLockAcquire(ctx->SessionLock);
    ctx->Removing = 1;
    const bool releasing = ctx->ReleasesRunning != 0;
    WdfSpinLockRelease(ctx->SessionLock);
    KeSetEvent(&ctx->RxAvailable, IO_NO_INCREMENT, FALSE);
    if (waitForReleases && releasing) KeWaitForSingleObject(&ctx->ReleasesDone, Executive, KernelMode, FALSE, nullptr);
}

VOID EvtRxQueueCleanup(WDFOBJECT Object) {
    StopWaitingForReads(ControllerGetContext(WdfIoQueueGetDevice(static_cast<WDFQUEUE>(Object))), false);
}

VOID EvtFileClose(WDFFILEOBJECT FileObject) { EndSessionOfHandle(WdfFileObjectGetDevice(FileObject), FileObject); }

VOID EvtDeviceSelfManagedIoCleanup(WDFDEVICE Device) {
    StopWaitingForReads(ControllerGetContext(Device), true);
}

NTSTATUS EvtControllerQueryUsbCapability(UCXCONTROLLER, PGUID CapabilityType, ULONG, PVOID, PULONG ResultLength) {
    *ResultLength = 0;
    const GUID& g = *CapabilityType;
    if (IsEqualGUID(g, GUID_USB_CAPABILITY_CHAINED_MDLS)) {
        VELM_LOG_INFO("GUID_USB_CAPABILITY_CHAINED_MDLS *NOT* supported");
        return STATUS_NOT_SUPPORTED;
    }
    if (IsEqualGUID(g, GUID_USB_CAPABILITY_STATIC_STREAMS)) {
        // Not offered while the manager drops stream messages: a class driver
        // that opened streams would wait for ever.
        VELM_LOG_INFO("GUID_USB_CAPABILITY_STATIC_STREAMS *NOT* supported");
        return STATUS_NOT_SUPPORTED;
    }
    if (IsEqualGUID(g, GUID_USB_CAPABILITY_SELECTIVE_SUSPEND)) {
        VELM_LOG_INFO("GUID_USB_CAPABILITY_SELECTIVE_SUSPEND *NOT* supported");
        return STATUS_NOT_SUPPORTED;
    }
    if (IsEqualGUID(g, GUID_USB_CAPABILITY_FUNCTION_SUSPEND)) {
        VELM_LOG_INFO("GUID_USB_CAPABILITY_FUNCTION_SUSPEND not supported");
        return STATUS_NOT_SUPPORTED;
    }
    if (IsEqualGUID(g, GUID_USB_CAPABILITY_HIGH_BANDWIDTH_ISOCH)) {
        VELM_LOG_INFO("GUID_USB_CAPABILITY_HIGH_BANDWIDTH_ISOCH *NOT* supported");
        return STATUS_NOT_SUPPORTED;
    }
    if (IsEqualGUID(g, GUID_USB_CAPABILITY_DEVICE_CONNECTION_HIGH_SPEED_COMPATIBLE)) {
        VELM_LOG_INFO("GUID_USB_CAPABILITY_DEVICE_CONNECTION_HIGH_SPEED_COMPATIBLE *IS* supported");
        return STATUS_SUCCESS;
    }
    if (IsEqualGUID(g, GUID_USB_CAPABILITY_DEVICE_CONNECTION_SUPER_SPEED_COMPATIBLE)) {
        VELM_LOG_INFO("GUID_USB_CAPABILITY_DEVICE_CONNECTION_SUPER_SPEED_COMPATIBLE *IS* supported");
        return STATUS_SUCCESS;
    }
    if (IsEqualGUID(g, GUID_USB_CAPABILITY_CLEAR_TT_BUFFER_ON_ASYNC_TRANSFER_CANCEL)) {
        VELM_LOG_INFO("GUID_USB_CAPABILITY_CLEAR_TT_BUFFER_ON_ASYNC_TRANSFER_CANCEL *NOT* supported");
        return STATUS_NOT_SUPPORTED;
    }
    VELM_LOG_WARN("Unhandled GUID_USB_CAPABILITY {%08lX-%04hX-%04hX-%02hhX%02hhX-%02hhX%02hhX%02hhX%02hhX%02hhX%02hhX}",
                  g.Data1, g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5],
                  g.Data4[6], g.Data4[7]);
    return STATUS_NOT_IMPLEMENTED;
}

ULONG GetFrameClock() {
    const ULONG64 t = KeQueryInterruptTimePrecise(nullptr);
    return static_cast<ULONG>(((t / 1250) >> 3) & 0x7FF);
}

NTSTATUS EvtControllerGetCurrentFrameNumber(UCXCONTROLLER, PULONG FrameNumber) {
    *FrameNumber = GetFrameClock();
    return STATUS_SUCCESS;
}

VOID EvtControllerReset(UCXCONTROLLER UcxController) {
    VELM_LOG_WARN("");
    WDFDEVICE device = WdfObjectGet_UCX_CONTEXT(UcxController)->Device;
    WDF_CONTROLLER_CONTEXT* ctx = ControllerGetContext(device);
    const ULONG ports = static_cast<ULONG>(ctx->Usb2Ports) + ctx->Usb3Ports;
    for (ULONG i = 0; i < ports; ++i) {
        PORT_RECORD* port = &ctx->Ports[i];
        WdfSpinLockAcquire(port->Lock);
        FlagReconnectPortOperation(ctx, port, nullptr);
        WdfSpinLockRelease(port->Lock);
    }
    UcxRootHubPortChanged(ctx->RootHub);
    UCX_CONTROLLER_RESET_COMPLETE_INFO info;
    UCX_CONTROLLER_RESET_COMPLETE_INFO_INIT(&info, UcxControllerStateLost, TRUE);
    UcxControllerResetComplete(UcxController, &info);
}

NTSTATUS EvtControllerUsbDeviceAdd(UCXCONTROLLER UcxController, PUCXUSBDEVICE_INFO UcxUsbDeviceInfo,
                                   PUCXUSBDEVICE_INIT UsbDeviceInit) {
    VELM_LOG_INFO("DeviceSpeed=%d", static_cast<int>(UcxUsbDeviceInfo->DeviceSpeed));
    UCX_USBDEVICE_EVENT_CALLBACKS callbacks;
    UCX_USBDEVICE_EVENT_CALLBACKS_INIT(&callbacks, EvtUcxUsbDeviceEndpointsConfigure, EvtUcxUsbDeviceEnable,
                                       EvtUcxUsbDeviceDisable, EvtUcxUsbDeviceReset, EvtUcxUsbDeviceAddress,
                                       EvtUcxUsbDeviceUpdate, EvtUcxUsbDeviceHubInfo, EvtUcxUsbDeviceDefaultEndpointAdd,
                                       EvtUcxUsbDeviceEndpointAdd);
    UcxUsbDeviceInitSetEventCallbacks(UsbDeviceInit, &callbacks);
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attributes, UCX_DEVICE_CONTEXT);
    UCXUSBDEVICE usbDevice;
    NTSTATUS status = UcxUsbDeviceCreate(UcxController, &UsbDeviceInit, &attributes, &usbDevice);
    if (!NT_SUCCESS(status)) {
        VELM_LOG_STATUS(status);
        return status;
    }
    UCX_DEVICE_CONTEXT* deviceContext = WdfObjectGet_UCX_DEVICE_CONTEXT(usbDevice);
    deviceContext->Device = WdfObjectGet_UCX_CONTEXT(UcxController)->Device;
    deviceContext->PortNumber = static_cast<USHORT>(UcxUsbDeviceInfo->PortPath.PortPath[0]);
    // The plug the device came from: its endpoints tell the hub nothing once
    // the port has lost it.
    PortDeviceAddressAndGeneration(deviceContext->Device, deviceContext->PortNumber, &deviceContext->PortGeneration);
    return status;
}
