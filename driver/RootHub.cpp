// The root hub and its ports: the port records and the operations on them (each
// under the port's own lock), the root-hub requests of the USB stack above, the
// 10 ms port timers, and the manager's messages that plug devices into ports,
// unplug them and pin remote devices to fixed ports.

#include "driver/Driver.h"

namespace {

// The aligned copy of an assigned-port list while its string object is made.
constexpr ULONG TAG_PORT_LIST = POOL_TAG("kq12");

ULONG portCount(const WDF_CONTROLLER_CONTEXT* ctx) { return static_cast<ULONG>(ctx->Usb2Ports) + ctx->Usb3Ports; }

bool isUsb3Port(const WDF_CONTROLLER_CONTEXT* ctx, const PORT_RECORD* port) { return port->PortNumber > ctx->Usb2Ports; }

WDFDEVICE deviceOfHub(UCXROOTHUB hub) { return WdfObjectGet_UCX_CONTEXT(hub)->Device; }

PVOID requestArg(WDFREQUEST request) {
    WDF_REQUEST_PARAMETERS params;
    WDF_REQUEST_PARAMETERS_INIT(&params);
    WdfRequestGetParameters(request, &params);
    return params.Parameters.Others.Arg1;
}

// A root-hub request names its port in wIndex (or its low byte); the number must
// be one of ours before a record is touched.
bool portIndexOf(const WDF_CONTROLLER_CONTEXT* ctx, USHORT portNumber, ULONG* index) {
    if (portNumber == 0 || portNumber > portCount(ctx)) {
        VELM_LOG_ERROR("Invalid port %u", static_cast<unsigned>(portNumber));
        return false;
    }
    *index = static_cast<ULONG>(portNumber) - 1;
    return true;
}

// A bind, an unbind or a port list (Kind, for the log) of Address takes the
// bind gate and checks its sender (SenderHoldsSession). TRUE: the gate is
// held, and Session is the session the sender holds. Otherwise the write
// is refused: the gate is released, one line logged, and the write completed
// with STATUS_ACCESS_DENIED; the ports and the port list stay as they were.
bool enterForSessionHolder(WDFDEVICE device, WDFREQUEST request, const char* kind, ULONG address, LONG* session) {
    WDF_CONTROLLER_CONTEXT* ctx = ControllerGetContext(device);
    KeWaitForSingleObject(&ctx->BindGate, Executive, KernelMode, FALSE, nullptr);
    if (SenderHoldsSession(device, WdfRequestGetFileObject(request), session)) return true;
    KeSetEvent(&ctx->BindGate, IO_NO_INCREMENT, FALSE);
    VELM_LOG_WARN("%s of address %u refused: its sender does not hold the open manager session", kind,
                  static_cast<unsigned>(address));
    WdfRequestComplete(request, STATUS_ACCESS_DENIED);
    return false;
}

// Replaces the assigned-port table with the list in Text (Bytes of UTF-16);
// called behind the bind gate. The table keeps the old list when the copy
// cannot be made.
void replacePortList(WDFDEVICE device, const UCHAR* text, ULONG bytes) {
    // The text is UTF-16: copied to an aligned block (an odd last byte is no character).
    const ULONG chars = bytes / sizeof(WCHAR);
    PWCH copy = nullptr;
    if (chars) {
        copy = static_cast<PWCH>(ExAllocatePool2(POOL_FLAG_NON_PAGED, chars * sizeof(WCHAR), TAG_PORT_LIST));
        if (!copy) {
            VELM_LOG_ERROR("Allocation failure");
            return;
        }
        RtlCopyMemory(copy, text, chars * sizeof(WCHAR));
    }
    static WCHAR none[1] = {0};
    UNICODE_STRING source;
    source.Buffer = copy ? copy : none;
    source.Length = static_cast<USHORT>(chars * sizeof(WCHAR));
    source.MaximumLength = source.Length;
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    attributes.ParentObject = device;
    WDFSTRING string;
    NTSTATUS status = WdfStringCreate(&source, &attributes, &string);
    if (copy) ExFreePoolWithTag(copy, TAG_PORT_LIST);
    if (NT_SUCCESS(status))
        ProcessAssignedVirtualPortList(device, string);
    else
        VELM_LOG_STATUS(status);
}

void completeUrb(WDFREQUEST request, URB* urb, NTSTATUS status) {
    if (urb) urb->UrbHeader.Status = status;
    WdfRequestComplete(request, status);
}

// Runs a port operation on the port the request names; false (the request is
// completed) when the number is not one of ours.
bool runOnRequestPort(WDFDEVICE device, WDFREQUEST request, URB* urb, USHORT portNumber, PFN_PORT_OPERATION op) {
    ULONG index;
    if (!portIndexOf(ControllerGetContext(device), portNumber, &index)) {
        completeUrb(request, urb, STATUS_INVALID_PARAMETER);
        return false;
    }
    RunPortOperation(device, index, op, nullptr);
    return true;
}

// The port-status bits of a newly connected device of this speed.
void showConnection(PORT_RECORD* port) {
    port->Usb2Status.wPortStatus = USB2_PORT_POWER | USB2_PORT_CONNECTION;
    port->Usb2Status.wPortChange |= USB2_C_PORT_CONNECTION;
    // USB 3 image: power, enable and connection for a super-speed device; power,
    // link state Recovery and connection for a slower one.
    port->Usb3Status.wPortStatus = port->Speed == USB_SPEED_SUPER ? 0x0203 : 0x0301;
    port->Usb3Status.wPortChange |= USB3_C_PORT_CONNECTION;
}

void logPort(const char* function, int line, const PORT_RECORD* port) {
    DbgPrint("[velm3] INFO :%s(line %d) Port=%u,Address=%u\n", function, line, static_cast<unsigned>(port->PortNumber),
             static_cast<unsigned>(port->DeviceAddress));
}
#define LOG_PORT(port) logPort(__func__, __LINE__, (port))

void finishReset(PORT_RECORD* port, USHORT usb3Change) {
    USHORT usb2 = static_cast<USHORT>((port->Usb2Status.wPortStatus & ~USB2_PORT_RESET) | USB2_PORT_ENABLE);
    if (port->Speed == USB_SPEED_LOW) usb2 |= USB2_PORT_LOW_SPEED;
    if (port->Speed == USB_SPEED_HIGH) usb2 |= USB2_PORT_HIGH_SPEED;
    port->Usb2Status.wPortStatus = usb2;
    port->Usb2Status.wPortChange |= USB2_C_PORT_RESET;
    port->Usb3Status.wPortStatus = static_cast<USHORT>((port->Usb3Status.wPortStatus & ~USB3_PORT_RESET) | USB3_PORT_ENABLE);
    port->Usb3Status.wPortChange |= usb3Change;
}

bool speedFitsPort(const WDF_CONTROLLER_CONTEXT* ctx, const PORT_RECORD* port, UCHAR speed) {
    return isUsb3Port(ctx, port) ? speed == USB_SPEED_SUPER : speed <= USB_SPEED_HIGH;
}

bool eligible(const WDF_CONTROLLER_CONTEXT* ctx, const PORT_RECORD* port, const BIND_MATCH* m) {
    return speedFitsPort(ctx, port, m->Bind->speed) && !PortIsConnected(port);
}

bool tableNamesPort(const WDF_CONTROLLER_CONTEXT* ctx, USHORT portNumber) {
    for (ULONG i = 0; i < MAX_ASSIGNED_PORTS && ctx->AssignedPorts[i].VirtualPort != 0; ++i)
        if (ctx->AssignedPorts[i].VirtualPort == portNumber) return true;
    return false;
}

void timerFinish(WDFTIMER timer, PFN_PORT_OPERATION op) {
    auto device = static_cast<WDFDEVICE>(WdfTimerGetParentObject(timer));
    const USHORT number = WdfObjectGet_TIMER_CONTEXT(timer)->PortNumber;
    WDF_CONTROLLER_CONTEXT* ctx = ControllerGetContext(device);
    ULONG index;
    if (!portIndexOf(ctx, number, &index)) return;
    RunPortOperation(device, index, op, nullptr);
    UcxRootHubPortChanged(ctx->RootHub);
}

// Decimal value of text[from, to) as the platform's base-10 conversion reads it.
ULONG decimal(PWCH text, ULONG from, ULONG to) {
    UNICODE_STRING s;
    s.Buffer = text + from;
    s.Length = static_cast<USHORT>((to - from) * sizeof(WCHAR));
    s.MaximumLength = s.Length;
    ULONG value = 0;
    if (!NT_SUCCESS(RtlUnicodeStringToInteger(&s, 10, &value))) return 0;
    return value;
}

}  // namespace

PVOID UrbTransferBuffer(URB* Urb) {
    // Control, bulk/interrupt and isochronous URBs share the buffer fields' place.
    const URB_BULK_OR_INTERRUPT_TRANSFER& t = Urb->UrbBulkOrInterruptTransfer;
    if (t.TransferBuffer) return t.TransferBuffer;
    if (t.TransferBufferMDL) return MmGetSystemAddressForMdlSafe(t.TransferBufferMDL, NormalPagePriority | MdlMappingNoExecute);
    return nullptr;
}

// ---- running operations

VOID RunPortOperation(WDFDEVICE Device, ULONG PortIndex, PFN_PORT_OPERATION Operation, PVOID Data) {
    WDF_CONTROLLER_CONTEXT* ctx = ControllerGetContext(Device);
    if (PortIndex >= portCount(ctx)) return;
    PORT_RECORD* port = &ctx->Ports[PortIndex];
    WdfSpinLockAcquire(port->Lock);
    Operation(ctx, port, Data);
    WdfSpinLockRelease(port->Lock);
}

BOOLEAN ForEachPortUntil(WDFDEVICE Device, PFN_PORT_MATCH Match, PFN_PORT_OPERATION Apply, PVOID MatchData,
                         PVOID ApplyData) {
    WDF_CONTROLLER_CONTEXT* ctx = ControllerGetContext(Device);
    const ULONG ports = portCount(ctx);
    for (ULONG i = 0; i < ports; ++i) {
        PORT_RECORD* port = &ctx->Ports[i];
        WdfSpinLockAcquire(port->Lock);
        const bool hit = Match(ctx, port, MatchData);
        if (hit && Apply) Apply(ctx, port, ApplyData);
        WdfSpinLockRelease(port->Lock);
        if (hit) return TRUE;
    }
    return FALSE;
}

ULONG PortDeviceAddressAndGeneration(WDFDEVICE Device, USHORT PortNumber, ULONG* Generation) {
    WDF_CONTROLLER_CONTEXT* ctx = ControllerGetContext(Device);
    *Generation = 0;
    if (PortNumber == 0 || PortNumber > portCount(ctx)) return 0;
    // Under the port's lock like every other read of the record: a bind or an
    // unbind may be writing it on another thread.
    PORT_RECORD* port = &ctx->Ports[PortNumber - 1];
    WdfSpinLockAcquire(port->Lock);
    const ULONG address = port->DeviceAddress;
    *Generation = PortGeneration(port);
    WdfSpinLockRelease(port->Lock);
    return address;
}

ULONG PortDeviceForPost(WDFDEVICE Device, USHORT PortNumber, ULONG Generation, POST_GATE* Gate, BOOLEAN* Connected) {
    WDF_CONTROLLER_CONTEXT* ctx = ControllerGetContext(Device);
    *Gate = POST_GATE{};
    if (Connected) *Connected = FALSE;
    if (PortNumber == 0 || PortNumber > portCount(ctx)) return 0;
    PORT_RECORD* port = &ctx->Ports[PortNumber - 1];
    WdfSpinLockAcquire(port->Lock);
    // A login unplugs every port the sessions before it plugged, after its own
    // session began, and opens the next one only after that: a port still
    // connected here names a device of the noted session or of none, and the
    // gate refuses the latter.
    Gate->Session = ManagerSession(ctx);
    const bool samePlug = PortGeneration(port) == Generation;
    const ULONG address = samePlug ? port->DeviceAddress : 0;
    if (Connected) *Connected = samePlug && PortIsConnected(port);
    WdfSpinLockRelease(port->Lock);
    Gate->PortNumber = PortNumber;
    Gate->PortGeneration = Generation;
    return address;
}

// ---- port operations (the port's lock is held)

VOID ConnectPortOperation(WDF_CONTROLLER_CONTEXT*, PORT_RECORD* Port, PVOID Data) {
    const auto* plug = static_cast<const PORT_PLUG*>(Data);
    Port->DeviceAddress = plug->Bind->localAddress;
    Port->Speed = plug->Bind->speed;
    Port->Session = plug->Session;
    InterlockedIncrement(&Port->Generation);
    showConnection(Port);
    VELM_LOG_INFO("Port=%u,Address=%u,Speed=%u", static_cast<unsigned>(Port->PortNumber),
                  static_cast<unsigned>(Port->DeviceAddress), static_cast<unsigned>(Port->Speed));
}

VOID DisconnectPortOperation(WDF_CONTROLLER_CONTEXT*, PORT_RECORD* Port, PVOID) {
    VELM_LOG_INFO("Port=%u,Address=%u,Speed=%u", static_cast<unsigned>(Port->PortNumber),
                  static_cast<unsigned>(Port->DeviceAddress), static_cast<unsigned>(Port->Speed));
    Port->Usb2Status.wPortStatus &= static_cast<USHORT>(~USB2_PORT_CONNECTION);
    Port->Usb2Status.wPortChange |= USB2_C_PORT_CONNECTION;
    Port->Usb3Status.wPortChange |= USB3_C_PORT_CONNECTION;
    if (Port->Speed == USB_SPEED_SUPER)
        Port->Usb3Status.wPortStatus &= static_cast<USHORT>(~USB3_PORT_CONNECTION);
    else
        Port->Usb3Status.wPortStatus =
            static_cast<USHORT>((Port->Usb3Status.wPortStatus & ~0x0141) | USB3_PORT_LINK_STATE_RX_DETECT);
    Port->DeviceAddress = 0;
    // Whatever was decided on the device that leaves is refused by the post gate
    // from here on, also once a device of the same address takes the port again.
    InterlockedIncrement(&Port->Generation);
}

VOID ClearPortEnableOperation(WDF_CONTROLLER_CONTEXT*, PORT_RECORD* Port, PVOID) {
    Port->Usb2Status.wPortStatus &= static_cast<USHORT>(~USB2_PORT_ENABLE);
    Port->Usb3Status.wPortStatus &= static_cast<USHORT>(~USB3_PORT_ENABLE);
    LOG_PORT(Port);
}

VOID ClearPortConnectionChangeOperation(WDF_CONTROLLER_CONTEXT*, PORT_RECORD* Port, PVOID) {
    Port->Usb2Status.wPortChange &= static_cast<USHORT>(~USB2_C_PORT_CONNECTION);
    Port->Usb3Status.wPortChange &= static_cast<USHORT>(~USB3_C_PORT_CONNECTION);
    LOG_PORT(Port);
}

VOID ClearPortEnableChangeOperation(WDF_CONTROLLER_CONTEXT*, PORT_RECORD* Port, PVOID) {
    Port->Usb2Status.wPortChange &= static_cast<USHORT>(~USB2_C_PORT_ENABLE);
    LOG_PORT(Port);
}

VOID ClearPortResetChangeOperation(WDF_CONTROLLER_CONTEXT*, PORT_RECORD* Port, PVOID) {
    Port->Usb2Status.wPortChange &= static_cast<USHORT>(~USB2_C_PORT_RESET);
    Port->Usb3Status.wPortChange &= static_cast<USHORT>(~USB3_C_PORT_RESET);
    LOG_PORT(Port);
}

VOID ClearPortLinkStateChangeOperation(WDF_CONTROLLER_CONTEXT*, PORT_RECORD* Port, PVOID) {
    Port->Usb3Status.wPortChange &= static_cast<USHORT>(~USB3_C_PORT_LINK_STATE);
    LOG_PORT(Port);
}

VOID ClearBHPortResetChangeOperation(WDF_CONTROLLER_CONTEXT*, PORT_RECORD* Port, PVOID) {
    Port->Usb2Status.wPortChange &= static_cast<USHORT>(~USB2_C_PORT_RESET);
    Port->Usb3Status.wPortChange &= static_cast<USHORT>(~(USB3_C_PORT_RESET | USB3_C_BH_PORT_RESET));
    LOG_PORT(Port);
}

VOID SetPortPowerOnOperation(WDF_CONTROLLER_CONTEXT*, PORT_RECORD* Port, PVOID) {
    Port->Usb2Status.wPortStatus |= USB2_PORT_POWER;
    Port->Usb3Status.wPortStatus =
        static_cast<USHORT>((Port->Usb3Status.wPortStatus & ~0x0140) | USB3_PORT_POWER | USB3_PORT_LINK_STATE_RX_DETECT);
    LOG_PORT(Port);
}

VOID ResetPortOperation(WDF_CONTROLLER_CONTEXT*, PORT_RECORD* Port, PVOID) {
    Port->Usb2Status.wPortStatus |= USB2_PORT_RESET;
    Port->Usb3Status.wPortStatus |= USB3_PORT_RESET;
    WdfTimerStart(Port->ResetTimer, WDF_REL_TIMEOUT_IN_MS(10));
    LOG_PORT(Port);
}

VOID ResetBHPortOperation(WDF_CONTROLLER_CONTEXT*, PORT_RECORD* Port, PVOID) {
    Port->Usb2Status.wPortStatus |= USB2_PORT_RESET;
    Port->Usb3Status.wPortStatus |= USB3_PORT_RESET;
    WdfTimerStart(Port->WarmResetTimer, WDF_REL_TIMEOUT_IN_MS(10));
    LOG_PORT(Port);
}

VOID SetPortLinkStatePortOperation(WDF_CONTROLLER_CONTEXT*, PORT_RECORD* Port, PVOID) {
    // Whatever state is asked, the link goes to U0.
    Port->Usb3Status.wPortStatus &= static_cast<USHORT>(~USB3_PORT_LINK_STATE_MASK);
    WdfTimerStart(Port->LinkStateTimer, WDF_REL_TIMEOUT_IN_MS(10));
    LOG_PORT(Port);
}

VOID SetU1TimeoutOperation(WDF_CONTROLLER_CONTEXT*, PORT_RECORD* Port, PVOID) { LOG_PORT(Port); }

VOID FinishResetPortOperation(WDF_CONTROLLER_CONTEXT*, PORT_RECORD* Port, PVOID) {
    LOG_PORT(Port);
    finishReset(Port, USB3_C_PORT_RESET);
}

VOID FinishResetBHPortOperation(WDF_CONTROLLER_CONTEXT*, PORT_RECORD* Port, PVOID) {
    LOG_PORT(Port);
    finishReset(Port, USB3_C_PORT_RESET | USB3_C_BH_PORT_RESET);
}

VOID FinishLinkStateOperation(WDF_CONTROLLER_CONTEXT*, PORT_RECORD* Port, PVOID) {
    Port->Usb3Status.wPortChange |= USB3_C_PORT_LINK_STATE;
}

VOID FlagReconnectPortOperation(WDF_CONTROLLER_CONTEXT*, PORT_RECORD* Port, PVOID) {
    Port->Usb2Status = PORT_STATUS_BLOCK{};
    Port->Usb3Status = PORT_STATUS_BLOCK{};
    if (Port->DeviceAddress != 0) {
        Port->Usb2Status.wPortStatus = USB2_PORT_POWER | USB2_PORT_CONNECTION;
        Port->Usb2Status.wPortChange = USB2_C_PORT_CONNECTION;
        Port->Usb3Status.wPortChange = USB3_C_PORT_CONNECTION;
        Port->Usb3Status.wPortStatus = Port->Speed == USB_SPEED_SUPER ? 0x0203 : 0x0301;
    }
}

VOID GetHubPortStatusOperation(WDF_CONTROLLER_CONTEXT*, PORT_RECORD* Port, PVOID Data) {
    auto* q = static_cast<PORT_STATUS_REQUEST*>(Data);
    URB_CONTROL_TRANSFER& t = q->Urb->UrbControlTransfer;
    const USB_DEFAULT_PIPE_SETUP_PACKET setup = UrbSetupPacket(q->Urb);
    const PORT_STATUS_BLOCK* block = nullptr;
    switch (setup.wValue & 0xFF) {
        case 0:
            block = &Port->Usb2Status;
            VELM_LOG_INFO("PORT_STATUS,Port=%u,USB2_STATUS=%02x,USB2_CHANGE=%02x,", static_cast<unsigned>(Port->PortNumber),
                          static_cast<unsigned>(Port->Usb2Status.wPortStatus),
                          static_cast<unsigned>(Port->Usb2Status.wPortChange));
            break;
        case 2:
            block = &Port->Usb3Status;
            VELM_LOG_INFO("EXT_PORT_STATUS,Port=%u,USB3_STATUS=%02x,USB3_CHANGE=%02x,USB3_EXT_STATUS=%04x,",
                          static_cast<unsigned>(Port->PortNumber), static_cast<unsigned>(Port->Usb3Status.wPortStatus),
                          static_cast<unsigned>(Port->Usb3Status.wPortChange),
                          static_cast<unsigned>(Port->Usb3Status.dwExtPortStatus));
            break;
        case 1:
            VELM_LOG_WARN("PD_STATUS request (%02x,%02x,%04x,%04x,%04x)", static_cast<unsigned>(setup.bmRequestType),
                          static_cast<unsigned>(setup.bRequest), static_cast<unsigned>(setup.wValue),
                          static_cast<unsigned>(setup.wIndex), static_cast<unsigned>(setup.wLength));
            q->Result = STATUS_INTERNAL_ERROR;
            return;
        default:
            VELM_LOG_ERROR("Unknown request type for hub port status %d", static_cast<int>(setup.wValue & 0xFF));
            q->Result = STATUS_INTERNAL_ERROR;
            return;
    }
    // The answer is the 8-byte block at most, whatever length was asked.
    const ULONG n = t.TransferBufferLength < sizeof(*block) ? t.TransferBufferLength : sizeof(*block);
    RtlCopyMemory(q->Buffer, block, n);
    t.TransferBufferLength = n;
    q->Result = STATUS_SUCCESS;
}

VOID MarkPortChangeOperation(WDF_CONTROLLER_CONTEXT*, PORT_RECORD* Port, PVOID Data) {
    auto* bitmap = static_cast<PORT_CHANGE_BITMAP*>(Data);
    if (Port->Usb2Status.wPortChange == 0 && Port->Usb3Status.wPortChange == 0) return;
    const ULONG byte = Port->PortNumber / 8u;
    if (byte < bitmap->Length) bitmap->Bytes[byte] |= static_cast<UCHAR>(1u << (Port->PortNumber % 8u));
}

VOID ReadPortAssignmentOperation(WDF_CONTROLLER_CONTEXT*, PORT_RECORD* Port, PVOID Data) {
    auto* a = static_cast<PORT_ASSIGNMENT*>(Data);
    a->PortNumber = Port->PortNumber;
    a->Address = Port->DeviceAddress;
    a->Generation = PortGeneration(Port);
    a->Found = TRUE;
}

// ---- matchers

namespace {

// Marks the assigned-port entries whose hub address and hub name are the bound
// device's; a name that cannot be converted matches no entry.
void findEntriesNaming(WDF_CONTROLLER_CONTEXT* ctx, const DEVICE_BIND_FIELDS* bind, BIND_MATCH* match) {
    ANSI_STRING name;
    RtlInitAnsiString(&name, bind->hubName);
    UNICODE_STRING wide{};
    if (!NT_SUCCESS(RtlAnsiStringToUnicodeString(&wide, &name, TRUE))) return;
    for (ULONG i = 0; i < MAX_ASSIGNED_PORTS && ctx->AssignedPorts[i].VirtualPort != 0; ++i) {
        const ASSIGNED_PORT* entry = &ctx->AssignedPorts[i];
        match->NamesDevice[i] = entry->HubAddress == bind->hubAddress && RtlEqualUnicodeString(&entry->HubName, &wide, FALSE);
    }
    RtlFreeUnicodeString(&wide);
}

}  // namespace

BOOLEAN MatchPortAddress(WDF_CONTROLLER_CONTEXT*, PORT_RECORD* Port, PVOID Data) {
    const ULONG address = *static_cast<const ULONG*>(Data);
    // A free port's address reads 0: that is no device's address.
    return address != 0 && Port->DeviceAddress == address;
}

BOOLEAN MatchUnconnectedPort(WDF_CONTROLLER_CONTEXT* Context, PORT_RECORD* Port, PVOID Data) {
    return eligible(Context, Port, static_cast<const BIND_MATCH*>(Data));
}

BOOLEAN MatchUnconnectedMappedPort(WDF_CONTROLLER_CONTEXT* Context, PORT_RECORD* Port, PVOID Data) {
    auto* m = static_cast<BIND_MATCH*>(Data);
    if (!eligible(Context, Port, m)) return FALSE;
    for (ULONG i = 0; i < MAX_ASSIGNED_PORTS && Context->AssignedPorts[i].VirtualPort != 0; ++i) {
        if (!m->NamesDevice[i] || Context->AssignedPorts[i].VirtualPort != Port->PortNumber) continue;
        m->MatchedEntry = i;
        return TRUE;
    }
    return FALSE;
}

BOOLEAN MatchUnconnectedUnmappedPort(WDF_CONTROLLER_CONTEXT* Context, PORT_RECORD* Port, PVOID Data) {
    return eligible(Context, Port, static_cast<const BIND_MATCH*>(Data)) && !tableNamesPort(Context, Port->PortNumber);
}

// ---- root-hub requests

VOID EvtRootHubClearHubFeature(UCXROOTHUB, WDFREQUEST Request) {
    VELM_LOG_WARN("");
    WdfRequestComplete(Request, STATUS_SUCCESS);
}

VOID EvtRootHubSetHubFeature(UCXROOTHUB, WDFREQUEST Request) {
    VELM_LOG_WARN("");
    WdfRequestComplete(Request, STATUS_SUCCESS);
}

VOID EvtRootHubGetPortErrorCount(UCXROOTHUB, WDFREQUEST Request) {
    VELM_LOG_WARN("");
    WdfRequestComplete(Request, STATUS_SUCCESS);
}

VOID EvtRootHubGetHubStatus(UCXROOTHUB UcxRootHub, WDFREQUEST Request) {
    VELM_LOG_INFO("");
    WDF_CONTROLLER_CONTEXT* ctx = ControllerGetContext(deviceOfHub(UcxRootHub));
    auto* urb = static_cast<URB*>(requestArg(Request));
    PVOID buffer = urb ? UrbTransferBuffer(urb) : nullptr;
    if (!buffer) {
        completeUrb(Request, urb, STATUS_INVALID_PARAMETER);
        return;
    }
    URB_CONTROL_TRANSFER& t = urb->UrbControlTransfer;
    const ULONG status = ctx->HubStatus;
    const ULONG n = t.TransferBufferLength < sizeof(status) ? t.TransferBufferLength : sizeof(status);
    RtlCopyMemory(buffer, &status, n);
    t.TransferBufferLength = n;
    completeUrb(Request, urb, STATUS_SUCCESS);
}

VOID EvtRootHubClearPortFeature(UCXROOTHUB UcxRootHub, WDFREQUEST Request) {
    WDFDEVICE device = deviceOfHub(UcxRootHub);
    auto* urb = static_cast<URB*>(requestArg(Request));
    if (!urb) {
        WdfRequestComplete(Request, STATUS_INVALID_PARAMETER);
        return;
    }
    const USB_DEFAULT_PIPE_SETUP_PACKET setup = UrbSetupPacket(urb);
    PFN_PORT_OPERATION op = nullptr;
    switch (setup.wValue) {
        case PORT_ENABLE: op = ClearPortEnableOperation; break;
        case C_PORT_CONNECTION: op = ClearPortConnectionChangeOperation; break;
        case C_PORT_ENABLE: op = ClearPortEnableChangeOperation; break;
        case C_PORT_RESET: op = ClearPortResetChangeOperation; break;
        case C_PORT_LINK_STATE: op = ClearPortLinkStateChangeOperation; break;
        case C_BH_PORT_RESET: op = ClearBHPortResetChangeOperation; break;
        default:
            VELM_LOG_WARN("CLEAR PORT FEATURE 0x%04x, 0x%04x, 0x%04x UNHANDLED", static_cast<unsigned>(setup.wValue),
                          static_cast<unsigned>(setup.wIndex), static_cast<unsigned>(setup.wLength));
            break;
    }
    if (op && !runOnRequestPort(device, Request, urb, setup.wIndex, op)) return;
    completeUrb(Request, urb, STATUS_SUCCESS);
}

VOID EvtRootHubSetPortFeature(UCXROOTHUB UcxRootHub, WDFREQUEST Request) {
    WDFDEVICE device = deviceOfHub(UcxRootHub);
    auto* urb = static_cast<URB*>(requestArg(Request));
    if (!urb) {
        WdfRequestComplete(Request, STATUS_INVALID_PARAMETER);
        return;
    }
    const USB_DEFAULT_PIPE_SETUP_PACKET setup = UrbSetupPacket(urb);
    const auto lowByte = static_cast<USHORT>(setup.wIndex & 0xFF);
    bool ok;
    if (setup.wValue == PORT_POWER)
        ok = runOnRequestPort(device, Request, urb, setup.wIndex, SetPortPowerOnOperation);
    else if (setup.wValue == PORT_RESET)
        ok = runOnRequestPort(device, Request, urb, setup.wIndex, ResetPortOperation);
    else if (setup.wValue == PORT_LINK_STATE)
        ok = runOnRequestPort(device, Request, urb, lowByte, SetPortLinkStatePortOperation);
    else if (setup.wValue == BH_PORT_RESET)
        ok = runOnRequestPort(device, Request, urb, setup.wIndex, ResetBHPortOperation);
    else
        ok = runOnRequestPort(device, Request, urb, lowByte, SetU1TimeoutOperation);
    if (ok) completeUrb(Request, urb, STATUS_SUCCESS);
}

VOID EvtRootHubGetPortStatus(UCXROOTHUB UcxRootHub, WDFREQUEST Request) {
    WDFDEVICE device = deviceOfHub(UcxRootHub);
    auto* urb = static_cast<URB*>(requestArg(Request));
    PVOID buffer = urb ? UrbTransferBuffer(urb) : nullptr;
    if (!buffer) {
        completeUrb(Request, urb, STATUS_INVALID_PARAMETER);
        return;
    }
    const USB_DEFAULT_PIPE_SETUP_PACKET setup = UrbSetupPacket(urb);
    ULONG index;
    if (!portIndexOf(ControllerGetContext(device), setup.wIndex, &index)) {
        completeUrb(Request, urb, STATUS_INVALID_PARAMETER);
        return;
    }
    PORT_STATUS_REQUEST q{urb, buffer, STATUS_INTERNAL_ERROR};
    RunPortOperation(device, index, GetHubPortStatusOperation, &q);
    completeUrb(Request, urb, q.Result);
}

VOID EvtRootHubInterruptTx(UCXROOTHUB UcxRootHub, WDFREQUEST Request) {
    WDFDEVICE device = deviceOfHub(UcxRootHub);
    WDF_CONTROLLER_CONTEXT* ctx = ControllerGetContext(device);
    auto* urb = static_cast<URB*>(requestArg(Request));
    PVOID buffer = urb ? UrbTransferBuffer(urb) : nullptr;
    if (!buffer) {
        completeUrb(Request, urb, STATUS_INVALID_PARAMETER);
        return;
    }
    PORT_CHANGE_BITMAP bitmap{static_cast<PUCHAR>(buffer), urb->UrbBulkOrInterruptTransfer.TransferBufferLength};
    RtlZeroMemory(bitmap.Bytes, bitmap.Length);
    // Answered at once, also when no port has a change: the stack asks again
    // after the next "port changed".
    const ULONG ports = portCount(ctx);
    for (ULONG i = 0; i < ports; ++i) RunPortOperation(device, i, MarkPortChangeOperation, &bitmap);
    completeUrb(Request, urb, STATUS_SUCCESS);
}

VOID EvtUcxRootHubGetInfo(UCXROOTHUB UcxRootHub, WDFREQUEST Request) {
    WDF_CONTROLLER_CONTEXT* ctx = ControllerGetContext(deviceOfHub(UcxRootHub));
    auto* info = static_cast<ROOTHUB_INFO*>(requestArg(Request));
    if (!info || info->Size < sizeof(ROOTHUB_INFO)) {
        VELM_LOG_ERROR("Invalid ROOTHUB_INFO Size %d", info ? static_cast<int>(info->Size) : 0);
        WdfRequestComplete(Request, STATUS_INVALID_PARAMETER);
        return;
    }
    info->ControllerType = ControllerTypeSoftXhci;
    info->NumberOf20Ports = ctx->Usb2Ports;
    info->NumberOf30Ports = ctx->Usb3Ports;
    info->MaxU1ExitLatency = 255;
    info->MaxU2ExitLatency = 255;
    WdfRequestComplete(Request, STATUS_SUCCESS);
}

VOID EvtUcxRootHubGet20PortInfo(UCXROOTHUB UcxRootHub, WDFREQUEST Request) {
    WDF_CONTROLLER_CONTEXT* ctx = ControllerGetContext(deviceOfHub(UcxRootHub));
    auto* info = static_cast<ROOTHUB_20PORTS_INFO*>(requestArg(Request));
    if (!info || info->Size < sizeof(ROOTHUB_20PORTS_INFO)) {
        VELM_LOG_ERROR("Invalid ROOTHUB_20PORTS_INFO Size %d", info ? static_cast<int>(info->Size) : 0);
        WdfRequestComplete(Request, STATUS_INVALID_PARAMETER);
        return;
    }
    if (info->NumberOfPorts != ctx->Usb2Ports || (info->NumberOfPorts && !info->PortInfoArray)) {
        VELM_LOG_ERROR("Invalid ROOTHUB_20PORTS_INFO NumberOfPorts %d", static_cast<int>(info->NumberOfPorts));
        WdfRequestComplete(Request, STATUS_INVALID_PARAMETER);
        return;
    }
    for (ULONG i = 0; i < info->NumberOfPorts; ++i) {
        ROOTHUB_20PORT_INFO* port = info->PortInfoArray[i];
        port->PortNumber = static_cast<USHORT>(i + 1);
        port->MinorRevision = 1;
        port->HubDepth = 1;
        port->Removable = TriStateTrue;
        port->IntegratedHubImplemented = TriStateFalse;
        port->DebugCapable = TriStateFalse;
    }
    WdfRequestComplete(Request, STATUS_SUCCESS);
}

VOID EvtUcxRootHubGet30PortInfo(UCXROOTHUB UcxRootHub, WDFREQUEST Request) {
    WDF_CONTROLLER_CONTEXT* ctx = ControllerGetContext(deviceOfHub(UcxRootHub));
    auto* info = static_cast<ROOTHUB_30PORTS_INFO*>(requestArg(Request));
    if (!info || info->Size < sizeof(ROOTHUB_30PORTS_INFO)) {
        VELM_LOG_ERROR("Invalid ROOTHUB_30PORTS_INFO Size %d", info ? static_cast<int>(info->Size) : 0);
        WdfRequestComplete(Request, STATUS_INVALID_PARAMETER);
        return;
    }
    if (info->NumberOfPorts != ctx->Usb3Ports || (info->NumberOfPorts && !info->PortInfoArray)) {
        VELM_LOG_ERROR("Invalid ROOTHUB_30PORTS_INFO NumberOfPorts %d", static_cast<int>(info->NumberOfPorts));
        WdfRequestComplete(Request, STATUS_INVALID_PARAMETER);
        return;
    }
    for (ULONG i = 0; i < info->NumberOfPorts; ++i) {
        ROOTHUB_30PORT_INFO* port = info->PortInfoArray[i];
        port->PortNumber = static_cast<USHORT>(ctx->Usb2Ports + i + 1);
        port->MinorRevision = 1;
        port->Removable = TriStateTrue;
        port->DebugCapable = TriStateFalse;
    }
    WdfRequestComplete(Request, STATUS_SUCCESS);
}

// ---- port timers

VOID EvtPortTimerFinishReset(WDFTIMER Timer) { timerFinish(Timer, FinishResetPortOperation); }
VOID EvtPortTimerFinishBHReset(WDFTIMER Timer) { timerFinish(Timer, FinishResetBHPortOperation); }
VOID EvtPortTimerFinishLinkState(WDFTIMER Timer) { timerFinish(Timer, FinishLinkStateOperation); }

// ---- the manager's messages

VOID HandleDeviceBind(WDFDEVICE Device, WDFREQUEST Request, const UCHAR* Message, SIZE_T Size) {
    MSG_HEADER_FIELDS header{};
    DEVICE_BIND_FIELDS bind;
    if (!MsgReadHeader(Message, Size, &header) || !DeviceBindRead(Message, Size, &bind)) {
        VELM_LOG_INFO("DeviceBind message len %d is too small, need %d!!", static_cast<int>(header.payloadLength),
                      static_cast<int>(DEVICE_BIND_MIN_PAYLOAD));
        WdfRequestComplete(Request, STATUS_BUFFER_TOO_SMALL);
        return;
    }
    if (bind.localAddress == 0) {
        // A port whose address reads 0 looks free to every lookup by address: it
        // could never be unbound.
        VELM_LOG_ERROR("DeviceBind without a device address");
        WdfRequestComplete(Request, STATUS_INVALID_PARAMETER);
        return;
    }
    WDF_CONTROLLER_CONTEXT* ctx = ControllerGetContext(Device);
    // The checks of the sender and that the device is not plugged in, and the
    // claim of a port, are one step: two binds of one device at the same moment
    // take one port, and no session switch comes between the check and the plug.
    LONG session = 0;
    if (!enterForSessionHolder(Device, Request, "DeviceBind", bind.localAddress, &session)) return;
    // A device plugged in already keeps its one port, and the manager learns it
    // again: a second port with the same address would outlive its unbind.
    ULONG address = bind.localAddress;
    PORT_ASSIGNMENT plugged{};
    if (ForEachPortUntil(Device, MatchPortAddress, ReadPortAssignmentOperation, &address, &plugged)) {
        KeSetEvent(&ctx->BindGate, IO_NO_INCREMENT, FALSE);
        VELM_LOG_WARN("Device at address %u is on port %u already", static_cast<unsigned>(address),
                      static_cast<unsigned>(plugged.PortNumber));
        SendPortAssignment(Device, &bind, session);
        WdfRequestComplete(Request, STATUS_SUCCESS);
        return;
    }
    BIND_MATCH match{};
    match.Bind = &bind;
    // The plug is the session's: the end of that session takes it away.
    PORT_PLUG plug{&bind, session};
    BOOLEAN connected;
    bool mapped = false;
    if (ctx->AssignedPorts[0].VirtualPort == 0) {
        connected = ForEachPortUntil(Device, MatchUnconnectedPort, ConnectPortOperation, &match, &plug);
    } else {
        findEntriesNaming(ctx, &bind, &match);
        connected = ForEachPortUntil(Device, MatchUnconnectedMappedPort, ConnectPortOperation, &match, &plug);
        mapped = connected;
        if (!connected)
            connected = ForEachPortUntil(Device, MatchUnconnectedUnmappedPort, ConnectPortOperation, &match, &plug);
    }
    if (mapped) {
        // Logged once the port's lock is released (the name is pageable), and
        // before the gate is: a new list may replace the entry after it.
        const ASSIGNED_PORT* entry = &ctx->AssignedPorts[match.MatchedEntry];
        VELM_LOG_INFO("Mapped assigned %wZ.%d to port %d", &entry->HubName, static_cast<int>(entry->HubAddress),
                      static_cast<int>(entry->VirtualPort));
    }
    KeSetEvent(&ctx->BindGate, IO_NO_INCREMENT, FALSE);
    if (connected) {
        UcxRootHubPortChanged(ctx->RootHub);
        SendPortAssignment(Device, &bind, session);
    } else {
        VELM_LOG_ERROR("No more ports available for this speed device!");
        SendNoPortAssignment(Device, &bind, session);
    }
    WdfRequestComplete(Request, STATUS_SUCCESS);
}

VOID SendNoPortAssignment(WDFDEVICE Device, const DEVICE_BIND_FIELDS* Bind, LONG Session) {
    DRIVER_MSG msg = BuildPortAssignmentMsg(Bind->localAddress, 0);
    if (!msg.bytes) {
        VELM_LOG_ERROR("Allocation failure");
        return;
    }
    VELM_LOG_INFO("No port for address %u (%u)", static_cast<unsigned>(Bind->localAddress),
                  static_cast<unsigned>(Bind->hubAddress));
    NTSTATUS status = PostSessionMsg(&msg, Device, Session);
    if (!NT_SUCCESS(status)) {
        VELM_LOG_STATUS(status);
        FreeDriverMsg(&msg);
    }
}

VOID SendPortAssignment(WDFDEVICE Device, const DEVICE_BIND_FIELDS* Bind, LONG Session) {
    PORT_ASSIGNMENT assignment{};
    ULONG address = Bind->localAddress;
    if (!ForEachPortUntil(Device, MatchPortAddress, ReadPortAssignmentOperation, &address, &assignment)) return;
    DRIVER_MSG msg = BuildPortAssignmentMsg(assignment.Address, assignment.PortNumber);
    if (!msg.bytes) {
        VELM_LOG_ERROR("Allocation failure");
        return;
    }
    VELM_LOG_INFO("Port %u mapped to address %u (%u)", static_cast<unsigned>(assignment.PortNumber),
                  static_cast<unsigned>(assignment.Address), static_cast<unsigned>(Bind->hubAddress));
    // A session that ended since the bind, or a plug that changed since the
    // read, gets nothing: the next manager never bound this address.
    const POST_GATE gate{Session, static_cast<USHORT>(assignment.PortNumber), assignment.Generation};
    NTSTATUS status = PostGatedMsg(&msg, Device, &gate, nullptr);
    if (!NT_SUCCESS(status)) {
        VELM_LOG_STATUS(status);
        FreeDriverMsg(&msg);
    }
}

VOID HandleDeviceUnbind(WDFDEVICE Device, WDFREQUEST Request, const UCHAR* Message, SIZE_T Size) {
    MSG_HEADER_FIELDS header{};
    MsgReadHeader(Message, Size, &header);  // the channel checked the header's size
    WDF_CONTROLLER_CONTEXT* ctx = ControllerGetContext(Device);
    // Behind the bind gate, as the bind: the sender is checked, and the port and
    // the address's pending requests are released, all in the session checked.
    // An unbind from anyone else would unplug the manager's own device.
    LONG session = 0;
    if (!enterForSessionHolder(Device, Request, "DeviceUnbind", header.address, &session)) return;
    if (header.payloadLength < 4)
        VELM_LOG_INFO("DeviceUnbind message len %d is too small, need %d!!", static_cast<int>(header.payloadLength), 4);
    ULONG address = header.address;
    if (ForEachPortUntil(Device, MatchPortAddress, DisconnectPortOperation, &address, nullptr))
        UcxRootHubPortChanged(ctx->RootHub);
    if (address != 0) FailPendingForAddress(Device, address);
    KeSetEvent(&ctx->BindGate, IO_NO_INCREMENT, FALSE);
    WdfRequestComplete(Request, STATUS_SUCCESS);
}

VOID UnplugSessionPorts(WDFDEVICE Device, LONG Session) {
    WDF_CONTROLLER_CONTEXT* ctx = ControllerGetContext(Device);
    bool any = false;
    const ULONG ports = portCount(ctx);
    for (ULONG i = 0; i < ports; ++i) {
        PORT_RECORD* port = &ctx->Ports[i];
        WdfSpinLockAcquire(port->Lock);
        // Judged under the port's lock with the plug itself: a plug the next
        // manager made since this session ended is its own.
        if (port->DeviceAddress != 0 && SessionNoLaterThan(port->Session, Session)) {
            DisconnectPortOperation(ctx, port, nullptr);
            any = true;
        }
        WdfSpinLockRelease(port->Lock);
    }
    if (any && ctx->RootHub) UcxRootHubPortChanged(ctx->RootHub);
}

VOID HandleSetAssignedVirtualPortList(WDFDEVICE Device, WDFREQUEST Request, const UCHAR* Message, SIZE_T Size) {
    MSG_HEADER_FIELDS header{};
    MsgReadHeader(Message, Size, &header);  // the channel checked the header's size
    // The pinned ports are the open session's manager's: a list from anyone
    // else would rewrite them. The sender is checked and the table replaced in
    // one step behind the bind gate. Binds read the table only behind it, so a
    // bind sees the old table or the new one, whole; and every session switch
    // passes it, so a list checked in one session never replaces the table in
    // the next (after the next manager's own list).
    LONG session = 0;
    if (!enterForSessionHolder(Device, Request, "AssignedPortMapping", header.address, &session)) return;
    WDF_CONTROLLER_CONTEXT* ctx = ControllerGetContext(Device);
    VELM_LOG_INFO("");
    const UCHAR* text = nullptr;
    ULONG bytes = 0;
    NTSTATUS completion = STATUS_SUCCESS;
    if (!AssignedPortMappingRead(Message, Size, &text, &bytes)) {
        VELM_LOG_WARN("AssignedPortMapping message len %u is too long!!", static_cast<unsigned>(header.payloadLength));
        completion = STATUS_BUFFER_TOO_SMALL;
    } else {
        replacePortList(Device, text, bytes);
    }
    KeSetEvent(&ctx->BindGate, IO_NO_INCREMENT, FALSE);
    WdfRequestComplete(Request, completion);
}

VOID ProcessAssignedVirtualPortList(WDFDEVICE Device, WDFSTRING String) {
    WDF_CONTROLLER_CONTEXT* ctx = ControllerGetContext(Device);
    UNICODE_STRING text;
    WdfStringGetUnicodeString(String, &text);
    const ULONG n = text.Length / sizeof(WCHAR);
    ULONG stored = 0;
    if (n != 0) {
        ULONG start = 0;
        ULONG port = 0;
        ULONG hubAddress = 0;
        UNICODE_STRING name{};
        for (ULONG i = 0; i < n && stored < MAX_ASSIGNED_PORTS - 1; ++i) {
            const WCHAR c = text.Buffer[i];
            if (c == u'=') {
                port = decimal(text.Buffer, start, i);
                start = i + 1;
            } else if (c == u'.') {
                name.Buffer = text.Buffer + start;
                name.Length = static_cast<USHORT>((i - start) * sizeof(WCHAR));
                name.MaximumLength = name.Length;
                start = i + 1;
            } else if (c == u',' || i == n - 1) {
                hubAddress = decimal(text.Buffer, start, c == u',' ? i : i + 1);
                // A port number that does not fit 16 bits would read 0, the
                // table's end mark: it is refused like 0.
                const auto virtualPort = static_cast<USHORT>(port);
                if (name.Length != 0 && virtualPort != 0 && port == virtualPort && hubAddress != 0) {
                    ASSIGNED_PORT* entry = &ctx->AssignedPorts[stored++];
                    entry->VirtualPort = virtualPort;
                    entry->HubAddress = hubAddress;
                    entry->HubName = name;
                    VELM_LOG_INFO("Port Mapping %d=%wZ.%d", static_cast<int>(port), &name, static_cast<int>(hubAddress));
                } else {
                    VELM_LOG_WARN("Ignoring invalid portMapping %d=%wZ.%d", static_cast<int>(port), &name,
                                  static_cast<int>(hubAddress));
                }
                port = 0;
                hubAddress = 0;
                name = UNICODE_STRING{};
                start = i + 1;
            }
        }
    }
    ctx->AssignedPorts[stored].VirtualPort = 0;
    if (n != 0) VELM_LOG_INFO("AssignedPorts: %u", static_cast<unsigned>(stored));
}
