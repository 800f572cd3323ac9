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
