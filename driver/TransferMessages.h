#pragma once
// Transfer requests turned into driver messages, and access to the transfer
// buffers of their URBs. Pure functions of the URB they are given: no queue, no
// lock, no request.

#include "driver/Driver.h"
#include "driver/kernel/Usb.h"

// Length bytes of a URB's transfer buffer: TransferBuffer when it is set, else
// the system address of TransferBufferMDL (its mapping, or a new one). False
// when the buffer cannot be reached for that many bytes (no buffer, no mapping,
// or an MDL shorter than Length); true with a null *Data when Length is 0.
bool TransferBufferAddress(PVOID TransferBuffer, PMDL TransferBufferMDL, ULONG Length, PUCHAR* Data);

// The builders answer STATUS_SUCCESS with the message in *Message, or:
// STATUS_INVALID_PARAMETER when an OUT buffer cannot be reached or the message
// would pass MSG_MAX_TOTAL_SIZE, STATUS_NO_MEMORY when it cannot be allocated.
// Each logs why it failed.

// MSG_CONTROL_TRANSFER from the URB's setup packet (function 8 or 50).
NTSTATUS CreateCtrlMsg(const URB* Urb, ULONG RequestId, ULONG Address, ULONG TimeoutMs, DRIVER_MSG* Message);
// MSG_BULK_INTERRUPT_TRANSFER (PipeOrStream from bmAttributes) or
// MSG_BULK_STREAM_TRANSFER (the stream id).
NTSTATUS CreateBulkInterruptMsg(UCHAR Type, const URB* Urb, ULONG RequestId, ULONG Address, UCHAR EndpointAddress,
                                UCHAR bmAttributes, ULONG StreamId, DRIVER_MSG* Message);
NTSTATUS CreateIsoMsg(const URB* Urb, ULONG RequestId, ULONG Address, UCHAR EndpointAddress, DRIVER_MSG* Message);
