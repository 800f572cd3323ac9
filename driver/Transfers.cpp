// The hub's acknowledgements of transfer requests. Each is checked against its
// minimum length before anything else is read; matching it to its waiting
// request and finishing the transfer come with the transfers themselves.

#include "driver/Driver.h"

namespace {

void acknowledge(WDFREQUEST request, ULONG64 handlerClass, const UCHAR* message, SIZE_T size) {
    MSG_HEADER_FIELDS h;
    const bool fits = MsgReadHeader(message, size, &h) && h.payloadLength >= AckMinimumPayload(handlerClass);
    WdfRequestComplete(request, fits ? STATUS_SUCCESS : STATUS_BUFFER_TOO_SMALL);
}

}  // namespace

VOID HandleStreamAck(WDFDEVICE, WDFREQUEST Request, const UCHAR* Message, SIZE_T Size) {
    acknowledge(Request, HANDLER_STREAM, Message, Size);
}
VOID HandleBulkInterruptAck(WDFDEVICE, WDFREQUEST Request, const UCHAR* Message, SIZE_T Size) {
    acknowledge(Request, HANDLER_BULK_INTERRUPT, Message, Size);
}
VOID HandlePipeRequestAck(WDFDEVICE, WDFREQUEST Request, const UCHAR* Message, SIZE_T Size) {
    acknowledge(Request, HANDLER_PIPE_REQUEST, Message, Size);
}
VOID HandleIsoAck(WDFDEVICE, WDFREQUEST Request, const UCHAR* Message, SIZE_T Size) {
    acknowledge(Request, HANDLER_ISO, Message, Size);
}
VOID HandleCtrlAck(WDFDEVICE, WDFREQUEST Request, const UCHAR* Message, SIZE_T Size) {
    acknowledge(Request, HANDLER_CTRL, Message, Size);
}
VOID HandleResetPortAck(WDFDEVICE, WDFREQUEST Request, const UCHAR* Message, SIZE_T Size) {
    acknowledge(Request, HANDLER_RESET_PORT, Message, Size);
}

// ---- the transfer path (requests from the endpoint and stream queues)

namespace {

// Until the transfer path exists every transfer is refused, never left waiting.
void refuseAll(WDFQUEUE queue) {
    WDFREQUEST request;
    while (NT_SUCCESS(WdfIoQueueRetrieveNextRequest(queue, &request)))
        WdfRequestComplete(request, STATUS_NOT_IMPLEMENTED);
}

}  // namespace

VOID EndpointRequestProcessor(WDFQUEUE Queue, WDFCONTEXT) { refuseAll(Queue); }
VOID PortEndpointRequestProcessor(WDF_CONTROLLER_CONTEXT*, ULONG, WDFQUEUE, WDFREQUEST Request) {
    WdfRequestComplete(Request, STATUS_NOT_IMPLEMENTED);
}
VOID StreamRequestProcessor(WDFQUEUE Queue, WDFCONTEXT) { refuseAll(Queue); }
UCHAR FindStreamIdForPipe(UCX_ENDPOINT_CONTEXT*, USBD_PIPE_HANDLE) { return 0; }
DRIVER_MSG CreateCtrlMsg(REQUEST_CONTEXT*, URB*, ULONG) { return DRIVER_MSG{}; }
DRIVER_MSG CreateBulkInterruptMsg(REQUEST_CONTEXT*, URB*) { return DRIVER_MSG{}; }
DRIVER_MSG CreateIsoMsg(REQUEST_CONTEXT*, URB*) { return DRIVER_MSG{}; }
DRIVER_MSG CreatePipeRequestMsg(UCHAR Type, ULONG Address, UCHAR EndpointAddress) {
    return BuildPipeRequestMsg(Type, Address, EndpointAddress);
}
VOID EvtIoCanceledOnQueue(WDFQUEUE, WDFREQUEST Request) { WdfRequestComplete(Request, STATUS_CANCELLED); }
