#pragma once
// The USB host-controller extension, controller side: the controller object with
// its callbacks and friendly name, the extension's device-control entry, the
// controller-reset handshake, and the root hub as far as the controller's set-up
// needs it (its creation with callbacks, and "port changed").
//
// Controller and root hub are framework objects: they carry typed contexts and go
// away with their parent device.

#include <chrono>

#include "driver/kernel/WdfIo.h"

KMODEL_DECLARE_HANDLE(UCXCONTROLLER);
KMODEL_DECLARE_HANDLE(UCXROOTHUB);
KMODEL_DECLARE_HANDLE(UCXUSBDEVICE);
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

// One controller per device; its parent is the device.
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

// ---- the model's side, for the stack stand-in and the tests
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

}  // namespace kmodel
