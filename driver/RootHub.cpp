// The root hub's callbacks, port timers and the channel messages that bind
// devices to ports. The controller registers them all at set-up; the port
// state machine behind them is not here yet, so each answers the way a hub
// without that logic must: requests of the stack above are refused rather than
// left waiting, and the manager's messages are accepted and checked for length.

#include "driver/Driver.h"

namespace {

void refuse(WDFREQUEST request) { WdfRequestComplete(request, STATUS_NOT_IMPLEMENTED); }

}  // namespace

VOID EvtRootHubClearHubFeature(UCXROOTHUB, WDFREQUEST Request) { refuse(Request); }
VOID EvtRootHubClearPortFeature(UCXROOTHUB, WDFREQUEST Request) { refuse(Request); }
VOID EvtRootHubGetHubStatus(UCXROOTHUB, WDFREQUEST Request) { refuse(Request); }
VOID EvtRootHubGetPortStatus(UCXROOTHUB, WDFREQUEST Request) { refuse(Request); }
VOID EvtRootHubSetHubFeature(UCXROOTHUB, WDFREQUEST Request) { refuse(Request); }
VOID EvtRootHubSetPortFeature(UCXROOTHUB, WDFREQUEST Request) { refuse(Request); }
VOID EvtRootHubGetPortErrorCount(UCXROOTHUB, WDFREQUEST Request) { refuse(Request); }
VOID EvtRootHubInterruptTx(UCXROOTHUB, WDFREQUEST Request) { refuse(Request); }
VOID EvtUcxRootHubGetInfo(UCXROOTHUB, WDFREQUEST Request) { refuse(Request); }
VOID EvtUcxRootHubGet20PortInfo(UCXROOTHUB, WDFREQUEST Request) { refuse(Request); }
VOID EvtUcxRootHubGet30PortInfo(UCXROOTHUB, WDFREQUEST Request) { refuse(Request); }

VOID EvtPortTimerFinishReset(WDFTIMER) {}
VOID EvtPortTimerFinishBHReset(WDFTIMER) {}
VOID EvtPortTimerFinishLinkState(WDFTIMER) {}

VOID FlagReconnectPortOperation(WDFDEVICE, PORT_RECORD*) {}

VOID UnplugAllPorts(WDFDEVICE) {}

VOID HandleDeviceBind(WDFDEVICE, WDFREQUEST Request, const UCHAR* Message, SIZE_T Size) {
    DEVICE_BIND_FIELDS fields;
    WdfRequestComplete(Request, DeviceBindRead(Message, Size, &fields) ? STATUS_SUCCESS : STATUS_BUFFER_TOO_SMALL);
}

VOID HandleDeviceUnbind(WDFDEVICE, WDFREQUEST Request, const UCHAR*, SIZE_T) {
    WdfRequestComplete(Request, STATUS_SUCCESS);
}

VOID HandleSetAssignedVirtualPortList(WDFDEVICE, WDFREQUEST Request, const UCHAR* Message, SIZE_T Size) {
    const UCHAR* text = nullptr;
    ULONG bytes = 0;
    WdfRequestComplete(Request,
                       AssignedPortMappingRead(Message, Size, &text, &bytes) ? STATUS_SUCCESS : STATUS_BUFFER_TOO_SMALL);
}
