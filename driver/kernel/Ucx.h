#pragma once
// The USB host-controller extension, controller side: the controller object with
// its callbacks and friendly name, the extension's device-control entry, the
// controller-reset handshake, and the root hub as far as the controller's set-up
// needs it (its creation with callbacks, and "port changed").
//
// Controller and root hub are framework objects: they carry typed contexts and go
// away with their parent device.

#include <chrono>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "driver/kernel/IoCall.h"
#include "driver/kernel/Usb.h"
#include "driver/kernel/WdfIo.h"

KMODEL_DECLARE_HANDLE(UCXCONTROLLER);
KMODEL_DECLARE_HANDLE(UCXROOTHUB);
KMODEL_DECLARE_HANDLE(UCXUSBDEVICE);
KMODEL_DECLARE_HANDLE(UCXENDPOINT);
KMODEL_DECLARE_HANDLE(UCXSSTREAMS);
using PGUID = GUID*;

// ---- capabilities the stack above asks a controller about (our own values)
extern const GUID GUID_USB_CAPABILITY_CHAINED_MDLS;
extern const GUID GUID_USB_CAPABILITY_STATIC_STREAMS;
extern const GUID GUID_USB_CAPABILITY_SELECTIVE_SUSPEND;
extern const GUID GUID_USB_CAPABILITY_FUNCTION_SUSPEND;
extern const GUID GUID_USB_CAPABILITY_HIGH_BANDWIDTH_ISOCH;
extern const GUID GUID_USB_CAPABILITY_DEVICE_CONNECTION_HIGH_SPEED_COMPATIBLE;
extern const GUID GUID_USB_CAPABILITY_DEVICE_CONNECTION_SUPER_SPEED_COMPATIBLE;
extern const GUID GUID_USB_CAPABILITY_CLEAR_TT_BUFFER_ON_ASYNC_TRANSFER_CANCEL;

// ---- USB device announcement (what the stack tells the controller of a new device)
enum USB_DEVICE_SPEED { UsbLowSpeed = 0, UsbFullSpeed, UsbHighSpeed, UsbSuperSpeed };

struct USB_DEVICE_PORT_PATH {
    ULONG Size;
    ULONG PortPathDepth;
    ULONG TTHubDepth;
    ULONG PortPath[6];  // PortPath[0] is the root-hub port
};

struct UCXUSBDEVICE_INFO {
    ULONG Size;
    UCXUSBDEVICE TtHub;
    USB_DEVICE_PORT_PATH PortPath;
    USB_DEVICE_SPEED DeviceSpeed;
};
using PUCXUSBDEVICE_INFO = UCXUSBDEVICE_INFO*;

struct UCXUSBDEVICE_INIT;
using PUCXUSBDEVICE_INIT = UCXUSBDEVICE_INIT*;

// ---- controller
typedef NTSTATUS EVT_UCX_CONTROLLER_QUERY_USB_CAPABILITY(UCXCONTROLLER UcxController, PGUID CapabilityType,
                                                         ULONG OutputBufferLength, PVOID OutputBuffer,
                                                         PULONG ResultLength);
typedef EVT_UCX_CONTROLLER_QUERY_USB_CAPABILITY* PFN_UCX_CONTROLLER_QUERY_USB_CAPABILITY;
typedef NTSTATUS EVT_UCX_CONTROLLER_GET_CURRENT_FRAMENUMBER(UCXCONTROLLER UcxController, PULONG FrameNumber);
typedef EVT_UCX_CONTROLLER_GET_CURRENT_FRAMENUMBER* PFN_UCX_CONTROLLER_GET_CURRENT_FRAMENUMBER;
typedef NTSTATUS EVT_UCX_CONTROLLER_USBDEVICE_ADD(UCXCONTROLLER UcxController, PUCXUSBDEVICE_INFO UcxUsbDeviceInfo,
                                                  PUCXUSBDEVICE_INIT UsbDeviceInit);
typedef EVT_UCX_CONTROLLER_USBDEVICE_ADD* PFN_UCX_CONTROLLER_USBDEVICE_ADD;
typedef VOID EVT_UCX_CONTROLLER_RESET(UCXCONTROLLER UcxController);
typedef EVT_UCX_CONTROLLER_RESET* PFN_UCX_CONTROLLER_RESET;
typedef NTSTATUS EVT_UCX_CONTROLLER_GET_TRANSPORT_CHARACTERISTICS(UCXCONTROLLER UcxController, PVOID Characteristics);
typedef EVT_UCX_CONTROLLER_GET_TRANSPORT_CHARACTERISTICS* PFN_UCX_CONTROLLER_GET_TRANSPORT_CHARACTERISTICS;

enum UCX_CONTROLLER_PARENT_BUS_TYPE {
    UcxControllerParentBusTypeUnknown = 0,
    UcxControllerParentBusTypePci,
    UcxControllerParentBusTypeAcpi,
};

constexpr size_t UCX_CONTROLLER_NAME_CHARS = 40;

struct UCX_CONTROLLER_CONFIG {
    ULONG Size;
    ULONG NumberOfPresentedControlUrbCallbacks;
    PFN_UCX_CONTROLLER_QUERY_USB_CAPABILITY EvtControllerQueryUsbCapability;
    PVOID EvtControllerReserved1;
    PFN_UCX_CONTROLLER_GET_CURRENT_FRAMENUMBER EvtControllerGetCurrentFrameNumber;
    PFN_UCX_CONTROLLER_USBDEVICE_ADD EvtControllerUsbDeviceAdd;
    PFN_UCX_CONTROLLER_RESET EvtControllerReset;
    PFN_UCX_CONTROLLER_GET_TRANSPORT_CHARACTERISTICS EvtControllerGetTransportCharacteristics;
    UCX_CONTROLLER_PARENT_BUS_TYPE ParentBusType;
    // The name the controller is shown under: NUL-terminated 8-bit text.
    CHAR FriendlyName[UCX_CONTROLLER_NAME_CHARS];
};
using PUCX_CONTROLLER_CONFIG = UCX_CONTROLLER_CONFIG*;

// Zero-fills the configuration and sets the four callbacks every controller has.
void UCX_CONTROLLER_CONFIG_INIT(PUCX_CONTROLLER_CONFIG Config,
                                PFN_UCX_CONTROLLER_QUERY_USB_CAPABILITY EvtControllerQueryUsbCapability,
                                PFN_UCX_CONTROLLER_GET_CURRENT_FRAMENUMBER EvtControllerGetCurrentFrameNumber,
                                PFN_UCX_CONTROLLER_USBDEVICE_ADD EvtControllerUsbDeviceAdd,
                                PFN_UCX_CONTROLLER_RESET EvtControllerReset);

// Sets the device-init up for the extension (its own device-control and
// power handling); a host-controller driver calls it before WdfDeviceCreate.
NTSTATUS UcxInitializeDeviceInit(PWDFDEVICE_INIT DeviceInit);

// One controller per device, whose device-init was set up by
// UcxInitializeDeviceInit; its parent is the device.
NTSTATUS UcxControllerCreate(WDFDEVICE Device, PUCX_CONTROLLER_CONFIG Config, PWDF_OBJECT_ATTRIBUTES Attributes,
                             UCXCONTROLLER* Controller);

enum UCX_CONTROLLER_STATE { UcxControllerStateLost = 0, UcxControllerStatePreserved = 1 };

struct UCX_CONTROLLER_RESET_COMPLETE_INFO {
    ULONG Size;
    UCX_CONTROLLER_STATE UcxControllerState;
    BOOLEAN UcxCoordinated;
};
using PUCX_CONTROLLER_RESET_COMPLETE_INFO = UCX_CONTROLLER_RESET_COMPLETE_INFO*;
void UCX_CONTROLLER_RESET_COMPLETE_INFO_INIT(PUCX_CONTROLLER_RESET_COMPLETE_INFO Info, UCX_CONTROLLER_STATE State,
                                             BOOLEAN UcxCoordinated);

// Ends a reset that the extension asked for with the controller's reset callback.
VOID UcxControllerResetComplete(UCXCONTROLLER Controller, PUCX_CONTROLLER_RESET_COMPLETE_INFO Info);

// The extension's own handling of device controls sent to the controller's
// device: TRUE when it took (and will complete) the request, FALSE when it
// declines the code and the driver keeps the request.
BOOLEAN UcxIoDeviceControl(WDFDEVICE Device, WDFREQUEST Request, size_t OutputBufferLength, size_t InputBufferLength,
                           ULONG IoControlCode);

// ---- root hub
// Every root-hub callback receives one request of the stack above and completes it.
typedef VOID EVT_UCX_ROOTHUB_REQUEST(UCXROOTHUB UcxRootHub, WDFREQUEST Request);
typedef EVT_UCX_ROOTHUB_REQUEST* PFN_UCX_ROOTHUB_REQUEST;

struct UCX_ROOTHUB_CONFIG {
    ULONG Size;
    ULONG NumberOfPresentedControlUrbCallbacks;
    PFN_UCX_ROOTHUB_REQUEST EvtRootHubClearHubFeature;
    PFN_UCX_ROOTHUB_REQUEST EvtRootHubClearPortFeature;
    PFN_UCX_ROOTHUB_REQUEST EvtRootHubGetHubStatus;
    PFN_UCX_ROOTHUB_REQUEST EvtRootHubGetPortStatus;
    PFN_UCX_ROOTHUB_REQUEST EvtRootHubSetHubFeature;
    PFN_UCX_ROOTHUB_REQUEST EvtRootHubSetPortFeature;
    PFN_UCX_ROOTHUB_REQUEST EvtRootHubGetPortErrorCount;
    PFN_UCX_ROOTHUB_REQUEST EvtRootHubInterruptTx;
    PFN_UCX_ROOTHUB_REQUEST EvtRootHubGetInfo;
    PFN_UCX_ROOTHUB_REQUEST EvtRootHubGet20PortInfo;
    PFN_UCX_ROOTHUB_REQUEST EvtRootHubGet30PortInfo;
    PFN_UCX_ROOTHUB_REQUEST EvtRootHubControlUrb;
};
using PUCX_ROOTHUB_CONFIG = UCX_ROOTHUB_CONFIG*;

void UCX_ROOTHUB_CONFIG_INIT(PUCX_ROOTHUB_CONFIG Config, PFN_UCX_ROOTHUB_REQUEST ClearHubFeature,
                             PFN_UCX_ROOTHUB_REQUEST ClearPortFeature, PFN_UCX_ROOTHUB_REQUEST GetHubStatus,
                             PFN_UCX_ROOTHUB_REQUEST GetPortStatus, PFN_UCX_ROOTHUB_REQUEST SetHubFeature,
                             PFN_UCX_ROOTHUB_REQUEST SetPortFeature, PFN_UCX_ROOTHUB_REQUEST GetPortErrorCount,
                             PFN_UCX_ROOTHUB_REQUEST InterruptTx, PFN_UCX_ROOTHUB_REQUEST GetInfo,
                             PFN_UCX_ROOTHUB_REQUEST Get20PortInfo, PFN_UCX_ROOTHUB_REQUEST Get30PortInfo);

// One root hub per controller; its parent is the controller.
NTSTATUS UcxRootHubCreate(UCXCONTROLLER Controller, PUCX_ROOTHUB_CONFIG Config, PWDF_OBJECT_ATTRIBUTES Attributes,
                          UCXROOTHUB* RootHub);
// Tells the stack above that some port's status changed; it will ask.
VOID UcxRootHubPortChanged(UCXROOTHUB RootHub);

// ---- root-hub request parameters
// Feature and status requests carry a control URB (Arg1): the setup packet gives
// wValue, wIndex and wLength, the transfer buffer takes the answer. The
// interrupt transfer carries a bulk-or-interrupt URB whose buffer takes the
// port-change bitmap. The information requests carry the structures below.
enum CONTROLLER_TYPE { ControllerTypeXhciIntel = 0, ControllerTypeSoftXhci = 1 };

struct ROOTHUB_INFO {
    ULONG Size;
    CONTROLLER_TYPE ControllerType;
    USHORT NumberOf20Ports;
    USHORT NumberOf30Ports;
    USHORT MaxU1ExitLatency;
    USHORT MaxU2ExitLatency;
};
using PROOTHUB_INFO = ROOTHUB_INFO*;
static_assert(sizeof(ROOTHUB_INFO) == 16);

enum TRISTATE : UCHAR { TriStateUnknown = 0, TriStateFalse = 'f', TriStateTrue = 't' };

struct ROOTHUB_20PORT_INFO {
    USHORT PortNumber;
    UCHAR MinorRevision;
    UCHAR HubDepth;
    TRISTATE Removable;
    TRISTATE IntegratedHubImplemented;
    TRISTATE ControllerUsb20HardwareLpmFlags;
    TRISTATE DebugCapable;
};
using PROOTHUB_20PORT_INFO = ROOTHUB_20PORT_INFO*;

// PortInfoArray holds NumberOfPorts pointers, one per port entry.
struct ROOTHUB_20PORTS_INFO {
    ULONG Size;
    USHORT NumberOfPorts;
    USHORT PortInfoSize;
    PROOTHUB_20PORT_INFO* PortInfoArray;
};
using PROOTHUB_20PORTS_INFO = ROOTHUB_20PORTS_INFO*;
static_assert(sizeof(ROOTHUB_20PORTS_INFO) == 16);

struct ROOTHUB_30PORT_INFO {
    USHORT PortNumber;
    UCHAR MinorRevision;
    UCHAR HubDepth;
    TRISTATE Removable;
    TRISTATE DebugCapable;
};
using PROOTHUB_30PORT_INFO = ROOTHUB_30PORT_INFO*;

struct ROOTHUB_30PORTS_INFO {
    ULONG Size;
    USHORT NumberOfPorts;
    USHORT PortInfoSize;
    PROOTHUB_30PORT_INFO* PortInfoArray;
};
using PROOTHUB_30PORTS_INFO = ROOTHUB_30PORTS_INFO*;
static_assert(sizeof(ROOTHUB_30PORTS_INFO) == 16);

// ---- USB devices
// Every USB-device request carries one of these structures (Arg1); each begins
// with the header naming the device.
struct USBDEVICE_MGMT_HEADER {
    ULONG Size;
    UCXUSBDEVICE Hub;
    UCXUSBDEVICE UsbDevice;
};

struct ENDPOINTS_CONFIGURE {
    USBDEVICE_MGMT_HEADER Header;
    ULONG EndpointsToEnableCount;
    UCXENDPOINT* EndpointsToEnable;
    ULONG EndpointsToDisableCount;
    UCXENDPOINT* EndpointsToDisable;
    ULONG EndpointsEnabledAndUnchangedCount;
    UCXENDPOINT* EndpointsEnabledAndUnchanged;
    ULONG FailureFlags;
    ULONG ExitLatencyDelta;
    UCHAR ConfigurationValue;
    UCHAR InterfaceNumber;
    UCHAR AlternateSetting;
};
using PENDPOINTS_CONFIGURE = ENDPOINTS_CONFIGURE*;

struct USBDEVICE_ENABLE {
    USBDEVICE_MGMT_HEADER Header;
    UCXENDPOINT DefaultEndpoint;
    ULONG FailureFlags;
};
struct USBDEVICE_DISABLE {
    USBDEVICE_MGMT_HEADER Header;
    UCXENDPOINT DefaultEndpoint;
};
struct USBDEVICE_RESET {
    USBDEVICE_MGMT_HEADER Header;
    UCXENDPOINT DefaultEndpoint;
    ULONG EndpointsToDisableCount;
    UCXENDPOINT* EndpointsToDisable;
};
struct USBDEVICE_ADDRESS {
    USBDEVICE_MGMT_HEADER Header;
    UCXENDPOINT DefaultEndpoint;
    ULONG UsbDeviceAddress;
    ULONG FailureFlags;
};
struct USBDEVICE_UPDATE {
    USBDEVICE_MGMT_HEADER Header;
    UCXENDPOINT DefaultEndpoint;
    ULONG Flags;
    PUSB_DEVICE_DESCRIPTOR DeviceDescriptor;
    PUSB_BOS_DESCRIPTOR BosDescriptor;
    ULONG MaxExitLatency;
    BOOLEAN IsHub;
    ULONG FailureFlags;
    ULONG Usb20HardwareLpmParameters;
    USHORT RootPortResumeTime;
};
struct USBDEVICE_HUB_INFO {
    USBDEVICE_MGMT_HEADER Header;
    ULONG TtCount;
    USHORT NumberOfPorts;
    USHORT NumberOfTTs;
    UCHAR TTThinkTime;
    BOOLEAN IsRootHub;
    BOOLEAN IsMultiTtHub;
};
using PUSBDEVICE_ENABLE = USBDEVICE_ENABLE*;
using PUSBDEVICE_DISABLE = USBDEVICE_DISABLE*;
using PUSBDEVICE_RESET = USBDEVICE_RESET*;
using PUSBDEVICE_ADDRESS = USBDEVICE_ADDRESS*;
using PUSBDEVICE_UPDATE = USBDEVICE_UPDATE*;
using PUSBDEVICE_HUB_INFO = USBDEVICE_HUB_INFO*;

struct UCXENDPOINT_INIT;
using PUCXENDPOINT_INIT = UCXENDPOINT_INIT*;

typedef VOID EVT_UCX_USBDEVICE_REQUEST(UCXCONTROLLER UcxController, WDFREQUEST Request);
typedef EVT_UCX_USBDEVICE_REQUEST* PFN_UCX_USBDEVICE_REQUEST;
typedef EVT_UCX_USBDEVICE_REQUEST EVT_UCX_USBDEVICE_ENDPOINTS_CONFIGURE;
typedef EVT_UCX_USBDEVICE_REQUEST EVT_UCX_USBDEVICE_ENABLE;
typedef EVT_UCX_USBDEVICE_REQUEST EVT_UCX_USBDEVICE_DISABLE;
typedef EVT_UCX_USBDEVICE_REQUEST EVT_UCX_USBDEVICE_RESET;
typedef EVT_UCX_USBDEVICE_REQUEST EVT_UCX_USBDEVICE_ADDRESS;
typedef EVT_UCX_USBDEVICE_REQUEST EVT_UCX_USBDEVICE_UPDATE;
typedef EVT_UCX_USBDEVICE_REQUEST EVT_UCX_USBDEVICE_HUB_INFO;
typedef NTSTATUS EVT_UCX_USBDEVICE_DEFAULT_ENDPOINT_ADD(UCXCONTROLLER UcxController, UCXUSBDEVICE UcxUsbDevice,
                                                       ULONG MaxPacketSize, PUCXENDPOINT_INIT EndpointInit);
typedef EVT_UCX_USBDEVICE_DEFAULT_ENDPOINT_ADD* PFN_UCX_USBDEVICE_DEFAULT_ENDPOINT_ADD;
typedef NTSTATUS EVT_UCX_USBDEVICE_ENDPOINT_ADD(UCXCONTROLLER UcxController, UCXUSBDEVICE UcxUsbDevice,
                                               PUSB_ENDPOINT_DESCRIPTOR EndpointDescriptor,
                                               ULONG EndpointDescriptorBufferLength,
                                               PUSB_SUPERSPEED_ENDPOINT_COMPANION_DESCRIPTOR SuperSpeedEndpointCompanionDescriptor,
                                               PUCXENDPOINT_INIT EndpointInit);
typedef EVT_UCX_USBDEVICE_ENDPOINT_ADD* PFN_UCX_USBDEVICE_ENDPOINT_ADD;

struct UCX_USBDEVICE_EVENT_CALLBACKS {
    ULONG Size;
    PFN_UCX_USBDEVICE_REQUEST EvtUsbDeviceEndpointsConfigure;
    PFN_UCX_USBDEVICE_REQUEST EvtUsbDeviceEnable;
    PFN_UCX_USBDEVICE_REQUEST EvtUsbDeviceDisable;
    PFN_UCX_USBDEVICE_REQUEST EvtUsbDeviceReset;
    PFN_UCX_USBDEVICE_REQUEST EvtUsbDeviceAddress;
    PFN_UCX_USBDEVICE_REQUEST EvtUsbDeviceUpdate;
    PFN_UCX_USBDEVICE_REQUEST EvtUsbDeviceHubInfo;
    PFN_UCX_USBDEVICE_DEFAULT_ENDPOINT_ADD EvtUsbDeviceDefaultEndpointAdd;
    PFN_UCX_USBDEVICE_ENDPOINT_ADD EvtUsbDeviceEndpointAdd;
};
using PUCX_USBDEVICE_EVENT_CALLBACKS = UCX_USBDEVICE_EVENT_CALLBACKS*;

void UCX_USBDEVICE_EVENT_CALLBACKS_INIT(PUCX_USBDEVICE_EVENT_CALLBACKS Callbacks,
                                        PFN_UCX_USBDEVICE_REQUEST EndpointsConfigure, PFN_UCX_USBDEVICE_REQUEST Enable,
                                        PFN_UCX_USBDEVICE_REQUEST Disable, PFN_UCX_USBDEVICE_REQUEST Reset,
                                        PFN_UCX_USBDEVICE_REQUEST Address, PFN_UCX_USBDEVICE_REQUEST Update,
                                        PFN_UCX_USBDEVICE_REQUEST HubInfo,
                                        PFN_UCX_USBDEVICE_DEFAULT_ENDPOINT_ADD DefaultEndpointAdd,
                                        PFN_UCX_USBDEVICE_ENDPOINT_ADD EndpointAdd);

VOID UcxUsbDeviceInitSetEventCallbacks(PUCXUSBDEVICE_INIT UsbDeviceInit, PUCX_USBDEVICE_EVENT_CALLBACKS Callbacks);
// Only inside the controller's USB-device-add callback, with the init it was
// given; the device's parent is the controller. The init is used up.
NTSTATUS UcxUsbDeviceCreate(UCXCONTROLLER Controller, PUCXUSBDEVICE_INIT* UsbDeviceInit,
                            PWDF_OBJECT_ATTRIBUTES Attributes, UCXUSBDEVICE* UsbDevice);

// ---- endpoints
typedef VOID EVT_UCX_ENDPOINT_PURGE(UCXCONTROLLER UcxController, UCXENDPOINT UcxEndpoint);
typedef EVT_UCX_ENDPOINT_PURGE* PFN_UCX_ENDPOINT_PURGE;
typedef VOID EVT_UCX_ENDPOINT_START(UCXCONTROLLER UcxController, UCXENDPOINT UcxEndpoint);
typedef EVT_UCX_ENDPOINT_START* PFN_UCX_ENDPOINT_START;
typedef VOID EVT_UCX_ENDPOINT_ABORT(UCXCONTROLLER UcxController, UCXENDPOINT UcxEndpoint);
typedef EVT_UCX_ENDPOINT_ABORT* PFN_UCX_ENDPOINT_ABORT;
typedef VOID EVT_UCX_ENDPOINT_OK_TO_CANCEL_TRANSFERS(UCXENDPOINT UcxEndpoint);
typedef EVT_UCX_ENDPOINT_OK_TO_CANCEL_TRANSFERS* PFN_UCX_ENDPOINT_OK_TO_CANCEL_TRANSFERS;
// The request carries a DEFAULT_ENDPOINT_UPDATE (Arg1).
typedef VOID EVT_UCX_DEFAULT_ENDPOINT_UPDATE(UCXCONTROLLER UcxController, WDFREQUEST Request);
typedef EVT_UCX_DEFAULT_ENDPOINT_UPDATE* PFN_UCX_DEFAULT_ENDPOINT_UPDATE;
// The request carries an ENDPOINT_RESET (Arg1).
typedef VOID EVT_UCX_ENDPOINT_RESET(UCXCONTROLLER UcxController, UCXENDPOINT UcxEndpoint, WDFREQUEST Request);
typedef EVT_UCX_ENDPOINT_RESET* PFN_UCX_ENDPOINT_RESET;

struct UCXSSTREAMS_INIT;
using PUCXSSTREAMS_INIT = UCXSSTREAMS_INIT*;
typedef NTSTATUS EVT_UCX_ENDPOINT_STATIC_STREAMS_ADD(UCXENDPOINT UcxEndpoint, ULONG NumberOfStreams,
                                                    PUCXSSTREAMS_INIT UcxStaticStreamsInit);
typedef EVT_UCX_ENDPOINT_STATIC_STREAMS_ADD* PFN_UCX_ENDPOINT_STATIC_STREAMS_ADD;
// The enable request carries a URB_OPEN_STATIC_STREAMS (Arg1); disable carries nothing the driver reads.
typedef VOID EVT_UCX_ENDPOINT_STATIC_STREAMS_ENABLE(UCXENDPOINT UcxEndpoint, UCXSSTREAMS UcxStaticStreams,
                                                   WDFREQUEST Request);
typedef EVT_UCX_ENDPOINT_STATIC_STREAMS_ENABLE* PFN_UCX_ENDPOINT_STATIC_STREAMS_ENABLE;
typedef VOID EVT_UCX_ENDPOINT_STATIC_STREAMS_DISABLE(UCXENDPOINT UcxEndpoint, UCXSSTREAMS UcxStaticStreams,
                                                    WDFREQUEST Request);
typedef EVT_UCX_ENDPOINT_STATIC_STREAMS_DISABLE* PFN_UCX_ENDPOINT_STATIC_STREAMS_DISABLE;

struct DEFAULT_ENDPOINT_UPDATE {
    USBDEVICE_MGMT_HEADER Header;
    UCXENDPOINT DefaultEndpoint;
    ULONG MaxPacketSize;
};
using PDEFAULT_ENDPOINT_UPDATE = DEFAULT_ENDPOINT_UPDATE*;

struct ENDPOINT_RESET {
    USBDEVICE_MGMT_HEADER Header;
    UCXENDPOINT Endpoint;
    ULONG Flags;
};
using PENDPOINT_RESET = ENDPOINT_RESET*;

struct UCX_DEFAULT_ENDPOINT_EVENT_CALLBACKS {
    ULONG Size;
    PFN_UCX_ENDPOINT_PURGE EvtEndpointPurge;
    PFN_UCX_ENDPOINT_START EvtEndpointStart;
    PFN_UCX_ENDPOINT_ABORT EvtEndpointAbort;
    PFN_UCX_ENDPOINT_OK_TO_CANCEL_TRANSFERS EvtEndpointOkToCancelTransfers;
    PFN_UCX_DEFAULT_ENDPOINT_UPDATE EvtDefaultEndpointUpdate;
};
using PUCX_DEFAULT_ENDPOINT_EVENT_CALLBACKS = UCX_DEFAULT_ENDPOINT_EVENT_CALLBACKS*;
void UCX_DEFAULT_ENDPOINT_EVENT_CALLBACKS_INIT(PUCX_DEFAULT_ENDPOINT_EVENT_CALLBACKS Callbacks,
                                               PFN_UCX_ENDPOINT_PURGE Purge, PFN_UCX_ENDPOINT_START Start,
                                               PFN_UCX_ENDPOINT_ABORT Abort,
                                               PFN_UCX_ENDPOINT_OK_TO_CANCEL_TRANSFERS OkToCancelTransfers,
                                               PFN_UCX_DEFAULT_ENDPOINT_UPDATE DefaultEndpointUpdate);

struct UCX_ENDPOINT_EVENT_CALLBACKS {
    ULONG Size;
    PFN_UCX_ENDPOINT_PURGE EvtEndpointPurge;
    PFN_UCX_ENDPOINT_START EvtEndpointStart;
    PFN_UCX_ENDPOINT_ABORT EvtEndpointAbort;
    PFN_UCX_ENDPOINT_RESET EvtEndpointReset;
    PFN_UCX_ENDPOINT_OK_TO_CANCEL_TRANSFERS EvtEndpointOkToCancelTransfers;
    PFN_UCX_ENDPOINT_STATIC_STREAMS_ADD EvtEndpointStaticStreamsAdd;
    PFN_UCX_ENDPOINT_STATIC_STREAMS_ENABLE EvtEndpointStaticStreamsEnable;
    PFN_UCX_ENDPOINT_STATIC_STREAMS_DISABLE EvtEndpointStaticStreamsDisable;
};
using PUCX_ENDPOINT_EVENT_CALLBACKS = UCX_ENDPOINT_EVENT_CALLBACKS*;
void UCX_ENDPOINT_EVENT_CALLBACKS_INIT(PUCX_ENDPOINT_EVENT_CALLBACKS Callbacks, PFN_UCX_ENDPOINT_PURGE Purge,
                                       PFN_UCX_ENDPOINT_START Start, PFN_UCX_ENDPOINT_ABORT Abort,
                                       PFN_UCX_ENDPOINT_RESET Reset,
                                       PFN_UCX_ENDPOINT_OK_TO_CANCEL_TRANSFERS OkToCancelTransfers,
                                       PFN_UCX_ENDPOINT_STATIC_STREAMS_ADD StaticStreamsAdd,
                                       PFN_UCX_ENDPOINT_STATIC_STREAMS_ENABLE StaticStreamsEnable,
                                       PFN_UCX_ENDPOINT_STATIC_STREAMS_DISABLE StaticStreamsDisable);

VOID UcxDefaultEndpointInitSetEventCallbacks(PUCXENDPOINT_INIT EndpointInit,
                                             PUCX_DEFAULT_ENDPOINT_EVENT_CALLBACKS Callbacks);
VOID UcxEndpointInitSetEventCallbacks(PUCXENDPOINT_INIT EndpointInit, PUCX_ENDPOINT_EVENT_CALLBACKS Callbacks);
// Only inside an endpoint-add callback, with its init; the endpoint's parent is
// the USB device. The init is used up.
NTSTATUS UcxEndpointCreate(UCXUSBDEVICE UsbDevice, PUCXENDPOINT_INIT* EndpointInit, PWDF_OBJECT_ATTRIBUTES Attributes,
                           UCXENDPOINT* Endpoint);
// The queue that takes the endpoint's transfers (a manual queue of the
// controller's device); set once.
VOID UcxEndpointSetWdfIoQueue(UCXENDPOINT Endpoint, WDFQUEUE WdfQueue);
// End a purge or an abort that the extension asked for. An abort ends only once
// every transfer submitted to the endpoint has completed, whichever queue holds
// it now: completing the abort earlier is a model assertion, and it is refused.
VOID UcxEndpointPurgeComplete(UCXENDPOINT Endpoint);
VOID UcxEndpointAbortComplete(UCXENDPOINT Endpoint);

// ---- static streams
// Only inside the static-streams-add callback, with its init; the streams
// object's parent is the endpoint.
NTSTATUS UcxStaticStreamsCreate(UCXENDPOINT Endpoint, PUCXSSTREAMS_INIT* StaticStreamsInit,
                                PWDF_OBJECT_ATTRIBUTES Attributes, UCXSSTREAMS* StaticStreams);
struct STREAM_INFO {
    ULONG Size;
    WDFQUEUE WdfQueue;
    ULONG StreamId;
};
using PSTREAM_INFO = STREAM_INFO*;
void STREAM_INFO_INIT(PSTREAM_INFO StreamInfo, WDFQUEUE WdfQueue, ULONG StreamId);
// Tells the extension the queue of one stream (ids 1 to the number of streams).
VOID UcxStaticStreamsSetStreamInfo(UCXSSTREAMS StaticStreams, PSTREAM_INFO StreamInfo);

// ---- the model's side, for the stack stand-in and the tests//
// Model choices (what the extension does is not documented to this detail):
// - Root-hub requests are presented one at a time per root hub, in the order
//   asked: a request asked while another is with the driver waits for its
//   completion. (The extension presents one control URB at a time; we hold every
//   root-hub request to that, since the driver answers each at once.)
// - "Port changed" wakes the stand-in on a worker, never inside the driver's call
//   (the driver calls it from timers and under no lock, but the stand-in then
//   asks the root hub, which must not run on the caller's stack).
// - USB-device, endpoint and stream requests are presented on a worker; their
//   void callbacks (purge, start, abort, ok-to-cancel) are called on a worker and
//   the presenter does not wait for them.
// - Levels: the endpoint abort runs at dispatch level, as documented for it; the
//   extension's other callbacks run at passive level.
namespace kmodel {

struct UcxControllerView {
    UCXCONTROLLER controller = nullptr;
    UCX_CONTROLLER_CONFIG config{};
    UCXROOTHUB rootHub = nullptr;
    UCX_ROOTHUB_CONFIG rootHubConfig{};
    unsigned portChanged = 0;  // UcxRootHubPortChanged calls so far
    unsigned resetsCompleted = 0;
    UCX_CONTROLLER_RESET_COMPLETE_INFO lastReset{};
};

// The controller of a device as the extension holds it; false when it has none.
bool ucxController(WDFDEVICE device, UcxControllerView* view);
// Calls the controller's reset callback, as the extension does when the stack
// above asks for a controller reset.
bool ucxResetController(WDFDEVICE device);
// Waits until the device's controller has completed count resets in all.
bool ucxWaitResets(WDFDEVICE device, unsigned count, std::chrono::milliseconds limit);

// ---- root hub
enum class RootHubCall {
    ClearHubFeature,
    ClearPortFeature,
    GetHubStatus,
    GetPortStatus,
    SetHubFeature,
    SetPortFeature,
    GetPortErrorCount,
    InterruptTx,
    GetInfo,
    Get20PortInfo,
    Get30PortInfo,
};
// Presents one request to the root hub's callback: arg is the URB (feature,
// status and interrupt requests) or the information structure; it must live
// until the request completes. Null when the device has no root hub or the
// callback is not registered.
std::shared_ptr<IoCall> ucxRootHubRequest(WDFDEVICE device, RootHubCall call, PVOID arg, IoCall::Done done = {});
// The stand-in's wake-up: runs on a worker once for every UcxRootHubPortChanged
// after it is set (an empty function clears it). Cleared before the stand-in goes;
// a wake-up already handed to a worker still runs, so what it touches must
// outlive it.
void ucxSetPortChangedHandler(WDFDEVICE device, std::function<void()> handler);
// Waits until the root hub has reported count port changes in all.
bool ucxWaitPortChanged(WDFDEVICE device, unsigned count, std::chrono::milliseconds limit);

// ---- USB devices and endpoints
// Announces a new device to the controller (its USB-device-add callback, on
// this thread); *device is the device the driver created, or null.
NTSTATUS ucxUsbDeviceAdd(WDFDEVICE device, const UCXUSBDEVICE_INFO& info, UCXUSBDEVICE* usbDevice);
enum class UsbDeviceCall { EndpointsConfigure, Enable, Disable, Reset, Address, Update, HubInfo };
// Presents a USB-device request; params is the structure of the call (its
// header is filled in here) and must live until completion.
std::shared_ptr<IoCall> ucxUsbDeviceRequest(UCXUSBDEVICE usbDevice, UsbDeviceCall call, PVOID params,
                                            IoCall::Done done = {});
// The endpoint-add callbacks, on this thread; *endpoint is the endpoint created, or null.
NTSTATUS ucxDefaultEndpointAdd(UCXUSBDEVICE usbDevice, ULONG maxPacketSize, UCXENDPOINT* endpoint);
NTSTATUS ucxEndpointAdd(UCXUSBDEVICE usbDevice, const USB_ENDPOINT_DESCRIPTOR& descriptor,
                        const USB_SUPERSPEED_ENDPOINT_COMPANION_DESCRIPTOR* companion, UCXENDPOINT* endpoint);
// The endpoint callbacks without a request; false when the endpoint is gone or
// has no such callback. Each runs only while the endpoint is not being deleted,
// and the endpoint's deletion waits until it has returned.
// - Purge, Abort, OkToCancelTransfers: handed to a worker, and the call returns
//   at once; a purge or an abort ends with the driver's completion call (see
//   ucxWaitEndpoint).
// - Start: has no completion call; it is done once its callback has returned.
//   The callback runs on the calling thread, at dispatch level, and the call
//   returns only after it, so a transfer sent after the call finds the endpoint
//   started, and a later abort of the endpoint follows the start. False, and
//   the callback does not run, when the endpoint is being deleted. The call
//   itself waits for nothing, so any thread may make it, at any level (a DPC
//   too); but the caller must not hold a lock the callback takes: a spin lock
//   fails a model assertion, any other lock hangs.
enum class EndpointCall { Purge, Start, Abort, OkToCancelTransfers };
bool ucxEndpointCall(UCXENDPOINT endpoint, EndpointCall call);
// The endpoint callbacks with a request: params is DEFAULT_ENDPOINT_UPDATE,
// ENDPOINT_RESET, URB_OPEN_STATIC_STREAMS (enable) or null (disable). Null when
// the endpoint has no such callback (or no streams, for the stream calls).
enum class EndpointRequestCall { DefaultEndpointUpdate, Reset, StaticStreamsEnable, StaticStreamsDisable };
std::shared_ptr<IoCall> ucxEndpointRequest(UCXENDPOINT endpoint, EndpointRequestCall call, PVOID params,
                                           IoCall::Done done = {});
// The static-streams-add callback, on this thread; *streams is the object created, or null.
NTSTATUS ucxStaticStreamsAdd(UCXENDPOINT endpoint, ULONG numberOfStreams, UCXSSTREAMS* streams);
// A transfer into the endpoint's queue (or a stream's queue), as the stack
// sends it: IOCTL_INTERNAL_USB_SUBMIT_URB with the URB as Arg1. The URB and its
// buffer must live until completion. Null when there is no such queue.
std::shared_ptr<IoCall> ucxSubmitUrb(UCXENDPOINT endpoint, URB* urb, IoCall::Done done = {});
std::shared_ptr<IoCall> ucxSubmitStreamUrb(UCXENDPOINT endpoint, ULONG streamId, URB* urb, IoCall::Done done = {});
// Deletes a device (with its endpoints and streams) or one endpoint, as the
// stack does after disabling them.
void ucxUsbDeviceDelete(UCXUSBDEVICE usbDevice);
void ucxEndpointDelete(UCXENDPOINT endpoint);

struct UcxUsbDeviceView {
    UCXUSBDEVICE usbDevice = nullptr;
    WDFDEVICE device = nullptr;  // the controller's device
    UCXUSBDEVICE_INFO info{};
    UCX_USBDEVICE_EVENT_CALLBACKS callbacks{};
    UCXENDPOINT defaultEndpoint = nullptr;
    std::vector<UCXENDPOINT> endpoints;  // every live endpoint, default one included
};
bool ucxUsbDevice(UCXUSBDEVICE usbDevice, UcxUsbDeviceView* view);
// The USB devices of a controller's device, oldest first.
std::vector<UCXUSBDEVICE> ucxUsbDevices(WDFDEVICE device);

struct UcxEndpointView {
    UCXENDPOINT endpoint = nullptr;
    UCXUSBDEVICE usbDevice = nullptr;
    bool isDefault = false;
    ULONG maxPacketSize = 0;                  // default endpoint
    USB_ENDPOINT_DESCRIPTOR descriptor{};     // other endpoints
    bool hasCompanion = false;
    USB_SUPERSPEED_ENDPOINT_COMPANION_DESCRIPTOR companion{};
    UCX_DEFAULT_ENDPOINT_EVENT_CALLBACKS defaultCallbacks{};
    UCX_ENDPOINT_EVENT_CALLBACKS callbacks{};
    WDFQUEUE queue = nullptr;
    unsigned purgesCompleted = 0;
    unsigned abortsCompleted = 0;
    UCXSSTREAMS streams = nullptr;
    std::vector<std::pair<ULONG, WDFQUEUE>> streamQueues;  // by stream id, as the driver set them
};
bool ucxEndpoint(UCXENDPOINT endpoint, UcxEndpointView* view);
// Waits until the endpoint's view satisfies the test (purge or abort completed,
// a queue set); false at the deadline or when the endpoint is gone.
bool ucxWaitEndpoint(UCXENDPOINT endpoint, const std::function<bool(const UcxEndpointView&)>& test,
                     std::chrono::milliseconds limit);

}  // namespace kmodel
