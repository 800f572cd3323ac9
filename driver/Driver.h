#pragma once
// The virtual host controller's contexts and the functions its units share.
//
// Threads: device controls arrive on the parallel default queue (any worker);
// the extension's callbacks on its own workers; timers at passive level on the
// timer thread; the completion DPC at dispatch level. They share state only
// through the port locks (one per port record, never two held at once), the
// framework's queues, interlocked counters and the outbound message list.

#include "driver/Messages.h"
#include "driver/kernel/DriverLog.h"
#include "driver/kernel/Ucx.h"
#include "driver/kernel/Wdf.h"

constexpr ULONG MAX_ASSIGNED_PORTS = 127;
constexpr ULONG MAX_ROOT_HUB_PORTS = 255;
constexpr UCHAR DEFAULT_PORT_COUNT = 127;

struct ASSIGNED_PORT {
    USHORT VirtualPort;  // 0 ends the table
    ULONG HubAddress;
    UNICODE_STRING HubName;
};

// One root-hub port. Changed only under Lock.
struct PORT_RECORD {
    USHORT PortNumber;  // 1-based
    WDFTIMER ResetTimer;
    WDFTIMER WarmResetTimer;
    WDFTIMER LinkStateTimer;
    WDFSPINLOCK Lock;
};

// A posted driver message on its way to the manager.
struct OUTBOUND_MSG {
    OUTBOUND_MSG* Next;
    DRIVER_MSG Msg;
};

struct WDF_CONTROLLER_CONTEXT {
    ULONG HubStatus;
    KEVENT RxAvailable;  // one signal per parked read request
    UCHAR Usb2Ports;
    UCHAR Usb3Ports;
    ASSIGNED_PORT AssignedPorts[MAX_ASSIGNED_PORTS];
    PORT_RECORD Ports[MAX_ROOT_HUB_PORTS];
    // Exists while the manager is logged in. Swapped with interlocked exchanges:
    // logins run on the default queue, a logout on the delivery work item.
    PVOID volatile LoginObject;
    WDFQUEUE PendingQueue;  // requests waiting for the hub's answer
    UCXROOTHUB RootHub;
    WDFQUEUE RxQueue;  // the manager's parked read requests
    LONG RequestIdCounter;
    WDFDPC CompletionDpc;
    WDFQUEUE CompletionQueue;

    // Messages reach the manager in the order they were posted. Posters push
    // onto OutboundPosted (newest first, interlocked); the one delivery work
    // item moves them, oldest first, to its own list DeliveryHead..DeliveryTail,
    // which nothing else touches while the device lives.
    PVOID volatile OutboundPosted;
    OUTBOUND_MSG* DeliveryHead;
    OUTBOUND_MSG* DeliveryTail;
    WDFWORKITEM DeliveryWorkItem;
    UCXCONTROLLER Controller;
};
WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(WDF_CONTROLLER_CONTEXT, ControllerGetContext)

struct UCX_CONTEXT {
    WDFDEVICE Device;
};
WDF_DECLARE_CONTEXT_TYPE(UCX_CONTEXT)

struct TIMER_CONTEXT {
    USHORT PortNumber;
};
WDF_DECLARE_CONTEXT_TYPE(TIMER_CONTEXT)

struct REQUEST_CONTEXT {
    ULONG RequestId;
    ULONG DeviceAddress;
    UCHAR bLength;
    UCHAR bDescriptorType;
    UCHAR bEndpointAddress;
    UCHAR bmAttributes;
    USHORT wMaxPacketSize;
    UCHAR bInterval;
    NTSTATUS CompletionStatus;
};
WDF_DECLARE_CONTEXT_TYPE(REQUEST_CONTEXT)

struct DPC_CONTEXT {
    WDFREQUEST Request;
};
WDF_DECLARE_CONTEXT_TYPE(DPC_CONTEXT)

struct WORKITEM_CONTEXT {
    WDFDEVICE Device;
};
WDF_DECLARE_CONTEXT_TYPE(WORKITEM_CONTEXT)

// Control codes of the manager channel.
constexpr ULONG IOCTL_HCD_USERSPACE_TX = 0x2A0002;
constexpr ULONG IOCTL_HCD_USERSPACE_RX = 0x2A0006;
constexpr ULONG IOCTL_USB_GET_TRANSPORT_CHARACTERISTICS = 0x220464;
constexpr ULONG IOCTL_USB_REGISTER_FOR_TRANSPORT_CHARACTERISTICS_CHANGE = 0x220468;
constexpr ULONG IOCTL_USB_UNREGISTER_FOR_TRANSPORT_CHARACTERISTICS_CHANGE = 0x220470;

// ---- set-up (Driver.cpp)
extern "C" DRIVER_INITIALIZE DriverEntry;
EVT_WDF_DRIVER_DEVICE_ADD EvtDeviceAdd;
EVT_UCX_CONTROLLER_QUERY_USB_CAPABILITY EvtControllerQueryUsbCapability;
EVT_UCX_CONTROLLER_GET_CURRENT_FRAMENUMBER EvtControllerGetCurrentFrameNumber;
EVT_UCX_CONTROLLER_USBDEVICE_ADD EvtControllerUsbDeviceAdd;
EVT_UCX_CONTROLLER_RESET EvtControllerReset;
EVT_WDF_OBJECT_CONTEXT_CLEANUP EvtControllerContextCleanup;
// The USB frame number (0..2047, one per millisecond) from the interrupt time.
ULONG GetFrameClock();

// ---- manager channel (Channel.cpp)
EVT_WDF_IO_QUEUE_IO_DEVICE_CONTROL EvtIoDeviceControl;
VOID HandleUserspaceTx(WDFDEVICE Device, WDFREQUEST Request);
VOID HandleUserspaceRx(WDFDEVICE Device, WDFREQUEST Request);
VOID ProcessUserspaceTxMsg(WDFDEVICE Device, WDFREQUEST Request, const UCHAR* Message, SIZE_T Size);
// Takes the message on success; on failure the caller keeps (and frees) it.
NTSTATUS PostMsg(DRIVER_MSG* Message, WDFDEVICE Device);
EVT_WDF_WORKITEM EvtWorkItemDispatchMsg;
VOID DispatchMsgToUserspace(WDFDEVICE Device, DRIVER_MSG* Message);
VOID HandleHubLogin(WDFDEVICE Device, WDFREQUEST Request);
NTSTATUS ProcessHubLogin(WDFDEVICE Device);
VOID HandleHubLogout(WDFDEVICE Device, WDFREQUEST Request);
VOID ProcessHubLogout(WDFDEVICE Device);
VOID HandleSetDebugLevel(WDFDEVICE Device, WDFREQUEST Request);
VOID HandleUnknownMessage(WDFDEVICE Device, WDFREQUEST Request, const UCHAR* Message, SIZE_T Size);
WDFREQUEST GetRequestInQueue(WDFQUEUE Queue, ULONG RequestId);
WDFREQUEST takeRequestForAddress(WDFQUEUE Queue, ULONG Address);
VOID FailPendingForAddress(WDFDEVICE Device, ULONG Address);
// Every pending request of every device, failed with STATUS_NO_SUCH_DEVICE.
VOID FailAllPending(WDFDEVICE Device);
// The manager is gone (its handle closed) or a new one logged in: no session,
// every port unplugged, every pending request failed.
VOID EndManagerSession(WDFDEVICE Device);

// ---- completion path (Completion.cpp)
VOID DispatchRequestCompletion(WDFDEVICE Device, WDFREQUEST Request, NTSTATUS Status);
EVT_WDF_IO_QUEUE_STATE CompletionProcessor;
EVT_WDF_DPC EvtDpcCompleteRequest;
EVT_WDF_OBJECT_CONTEXT_CLEANUP EvtDpcCleanup;
EVT_WDF_IO_QUEUE_IO_CANCELED_ON_QUEUE pendingEvtIoCanceledOnQueue;

// ---- root hub and ports (RootHub.cpp; the port logic comes with the root hub's own work)
EVT_UCX_ROOTHUB_REQUEST EvtRootHubClearHubFeature;
EVT_UCX_ROOTHUB_REQUEST EvtRootHubClearPortFeature;
EVT_UCX_ROOTHUB_REQUEST EvtRootHubGetHubStatus;
EVT_UCX_ROOTHUB_REQUEST EvtRootHubGetPortStatus;
EVT_UCX_ROOTHUB_REQUEST EvtRootHubSetHubFeature;
EVT_UCX_ROOTHUB_REQUEST EvtRootHubSetPortFeature;
EVT_UCX_ROOTHUB_REQUEST EvtRootHubGetPortErrorCount;
EVT_UCX_ROOTHUB_REQUEST EvtRootHubInterruptTx;
EVT_UCX_ROOTHUB_REQUEST EvtUcxRootHubGetInfo;
EVT_UCX_ROOTHUB_REQUEST EvtUcxRootHubGet20PortInfo;
EVT_UCX_ROOTHUB_REQUEST EvtUcxRootHubGet30PortInfo;
EVT_WDF_TIMER EvtPortTimerFinishReset;
EVT_WDF_TIMER EvtPortTimerFinishBHReset;
EVT_WDF_TIMER EvtPortTimerFinishLinkState;
// Called under the port's lock.
VOID FlagReconnectPortOperation(WDFDEVICE Device, PORT_RECORD* Port);
// Unplugs every occupied port (the manager's session ended).
VOID UnplugAllPorts(WDFDEVICE Device);
// Channel messages that belong to the root hub's port table.
VOID HandleDeviceBind(WDFDEVICE Device, WDFREQUEST Request, const UCHAR* Message, SIZE_T Size);
VOID HandleDeviceUnbind(WDFDEVICE Device, WDFREQUEST Request, const UCHAR* Message, SIZE_T Size);
VOID HandleSetAssignedVirtualPortList(WDFDEVICE Device, WDFREQUEST Request, const UCHAR* Message, SIZE_T Size);

// ---- acknowledgements of transfer requests (Transfers.cpp; filled in with the transfers)
VOID HandleStreamAck(WDFDEVICE Device, WDFREQUEST Request, const UCHAR* Message, SIZE_T Size);
VOID HandleBulkInterruptAck(WDFDEVICE Device, WDFREQUEST Request, const UCHAR* Message, SIZE_T Size);
VOID HandlePipeRequestAck(WDFDEVICE Device, WDFREQUEST Request, const UCHAR* Message, SIZE_T Size);
VOID HandleIsoAck(WDFDEVICE Device, WDFREQUEST Request, const UCHAR* Message, SIZE_T Size);
VOID HandleCtrlAck(WDFDEVICE Device, WDFREQUEST Request, const UCHAR* Message, SIZE_T Size);
VOID HandleResetPortAck(WDFDEVICE Device, WDFREQUEST Request, const UCHAR* Message, SIZE_T Size);
