#pragma once
// The USB structures that travel between the USB stack above the controller and
// the driver: descriptors as the USB standard lays them out, the setup packet,
// USBD status values, and the USB request blocks (URBs) of control, bulk and
// interrupt, isochronous and open-static-streams requests.
//
// Descriptors are packed little-endian byte layouts (the bytes a device sends);
// URBs are in-memory structures that the caller owns until its request completes.

#include <cstring>

#include "driver/kernel/Kernel.h"
#include "driver/kernel/NtTypes.h"

// ---- descriptors (USB 2.0 chapter 9, USB 3.x chapter 9)
constexpr UCHAR USB_DEVICE_DESCRIPTOR_TYPE = 0x01;
constexpr UCHAR USB_CONFIGURATION_DESCRIPTOR_TYPE = 0x02;
constexpr UCHAR USB_STRING_DESCRIPTOR_TYPE = 0x03;
constexpr UCHAR USB_INTERFACE_DESCRIPTOR_TYPE = 0x04;
constexpr UCHAR USB_ENDPOINT_DESCRIPTOR_TYPE = 0x05;
constexpr UCHAR USB_BOS_DESCRIPTOR_TYPE = 0x0F;
constexpr UCHAR USB_DEVICE_CAPABILITY_DESCRIPTOR_TYPE = 0x10;
constexpr UCHAR USB_SUPERSPEED_ENDPOINT_COMPANION_DESCRIPTOR_TYPE = 0x30;

constexpr UCHAR USB_ENDPOINT_DIRECTION_MASK = 0x80;
constexpr UCHAR USB_ENDPOINT_TYPE_MASK = 0x03;
constexpr UCHAR USB_ENDPOINT_TYPE_CONTROL = 0x00;
constexpr UCHAR USB_ENDPOINT_TYPE_ISOCHRONOUS = 0x01;
constexpr UCHAR USB_ENDPOINT_TYPE_BULK = 0x02;
constexpr UCHAR USB_ENDPOINT_TYPE_INTERRUPT = 0x03;
inline bool USB_ENDPOINT_DIRECTION_IN(UCHAR address) { return (address & USB_ENDPOINT_DIRECTION_MASK) != 0; }

#pragma pack(push, 1)
struct USB_DEVICE_DESCRIPTOR {
    UCHAR bLength;
    UCHAR bDescriptorType;
    USHORT bcdUSB;
    UCHAR bDeviceClass;
    UCHAR bDeviceSubClass;
    UCHAR bDeviceProtocol;
    UCHAR bMaxPacketSize0;
    USHORT idVendor;
    USHORT idProduct;
    USHORT bcdDevice;
    UCHAR iManufacturer;
    UCHAR iProduct;
    UCHAR iSerialNumber;
    UCHAR bNumConfigurations;
};
struct USB_CONFIGURATION_DESCRIPTOR {
    UCHAR bLength;
    UCHAR bDescriptorType;
    USHORT wTotalLength;
    UCHAR bNumInterfaces;
    UCHAR bConfigurationValue;
    UCHAR iConfiguration;
    UCHAR bmAttributes;
    UCHAR MaxPower;
};
struct USB_INTERFACE_DESCRIPTOR {
    UCHAR bLength;
    UCHAR bDescriptorType;
    UCHAR bInterfaceNumber;
    UCHAR bAlternateSetting;
    UCHAR bNumEndpoints;
    UCHAR bInterfaceClass;
    UCHAR bInterfaceSubClass;
    UCHAR bInterfaceProtocol;
    UCHAR iInterface;
};
struct USB_ENDPOINT_DESCRIPTOR {
    UCHAR bLength;
    UCHAR bDescriptorType;
    UCHAR bEndpointAddress;
    UCHAR bmAttributes;
    USHORT wMaxPacketSize;
    UCHAR bInterval;
};
struct USB_SUPERSPEED_ENDPOINT_COMPANION_DESCRIPTOR {
    UCHAR bLength;
    UCHAR bDescriptorType;
    UCHAR bMaxBurst;
    UCHAR bmAttributes;  // bulk: low 5 bits MaxStreams (2^n streams)
    USHORT wBytesPerInterval;
};
struct USB_BOS_DESCRIPTOR {
    UCHAR bLength;
    UCHAR bDescriptorType;
    USHORT wTotalLength;
    UCHAR bNumDeviceCaps;
};
struct USB_STRING_DESCRIPTOR {
    UCHAR bLength;
    UCHAR bDescriptorType;
    WCHAR bString[1];
};
// The eight bytes of a control transfer's setup stage.
struct USB_DEFAULT_PIPE_SETUP_PACKET {
    UCHAR bmRequestType;
    UCHAR bRequest;
    USHORT wValue;
    USHORT wIndex;
    USHORT wLength;
};
#pragma pack(pop)
static_assert(sizeof(USB_DEVICE_DESCRIPTOR) == 18);
static_assert(sizeof(USB_CONFIGURATION_DESCRIPTOR) == 9);
static_assert(sizeof(USB_INTERFACE_DESCRIPTOR) == 9);
static_assert(sizeof(USB_ENDPOINT_DESCRIPTOR) == 7);
static_assert(sizeof(USB_SUPERSPEED_ENDPOINT_COMPANION_DESCRIPTOR) == 6);
static_assert(sizeof(USB_BOS_DESCRIPTOR) == 5);
static_assert(sizeof(USB_DEFAULT_PIPE_SETUP_PACKET) == 8);
using PUSB_DEVICE_DESCRIPTOR = USB_DEVICE_DESCRIPTOR*;
using PUSB_CONFIGURATION_DESCRIPTOR = USB_CONFIGURATION_DESCRIPTOR*;
using PUSB_INTERFACE_DESCRIPTOR = USB_INTERFACE_DESCRIPTOR*;
using PUSB_ENDPOINT_DESCRIPTOR = USB_ENDPOINT_DESCRIPTOR*;
using PUSB_SUPERSPEED_ENDPOINT_COMPANION_DESCRIPTOR = USB_SUPERSPEED_ENDPOINT_COMPANION_DESCRIPTOR*;
using PUSB_BOS_DESCRIPTOR = USB_BOS_DESCRIPTOR*;
using PUSB_DEFAULT_PIPE_SETUP_PACKET = USB_DEFAULT_PIPE_SETUP_PACKET*;

// Standard requests and hub-class selectors the stack and the root hub use.
constexpr UCHAR USB_REQUEST_GET_STATUS = 0x00;
constexpr UCHAR USB_REQUEST_CLEAR_FEATURE = 0x01;
constexpr UCHAR USB_REQUEST_SET_FEATURE = 0x03;
constexpr UCHAR USB_REQUEST_SET_ADDRESS = 0x05;
constexpr UCHAR USB_REQUEST_GET_DESCRIPTOR = 0x06;
constexpr UCHAR USB_REQUEST_SET_CONFIGURATION = 0x09;
constexpr UCHAR USB_REQUEST_SET_INTERFACE = 0x0B;

constexpr USHORT PORT_CONNECTION = 0;
constexpr USHORT PORT_ENABLE = 1;
constexpr USHORT PORT_RESET = 4;
constexpr USHORT PORT_LINK_STATE = 5;
constexpr USHORT PORT_POWER = 8;
constexpr USHORT C_PORT_CONNECTION = 16;
constexpr USHORT C_PORT_ENABLE = 17;
constexpr USHORT C_PORT_OVER_CURRENT = 19;
constexpr USHORT C_PORT_RESET = 20;
constexpr USHORT PORT_U1_TIMEOUT = 23;
constexpr USHORT PORT_U2_TIMEOUT = 24;
constexpr USHORT C_PORT_LINK_STATE = 25;
constexpr USHORT BH_PORT_RESET = 28;
constexpr USHORT C_BH_PORT_RESET = 29;

// Hub-class GetPortStatus answer: status, change, and (USB 3 extended form) the
// extended status word.
#pragma pack(push, 1)
struct USB_PORT_STATUS_AND_CHANGE {
    USHORT wPortStatus;
    USHORT wPortChange;
    ULONG dwExtPortStatus;
};
#pragma pack(pop)
static_assert(sizeof(USB_PORT_STATUS_AND_CHANGE) == 8);

// ---- USBD status values written into a URB's status field
using USBD_STATUS = LONG;
constexpr USBD_STATUS USBD_STATUS_SUCCESS = 0x00000000;
constexpr USBD_STATUS USBD_STATUS_PENDING = 0x40000000;
constexpr USBD_STATUS USBD_STATUS_CANCELED = static_cast<USBD_STATUS>(0xC0010000);
constexpr USBD_STATUS USBD_STATUS_STALL_PID = static_cast<USBD_STATUS>(0xC0000004);
constexpr USBD_STATUS USBD_STATUS_DEVICE_GONE = static_cast<USBD_STATUS>(0xC0007000);
constexpr USBD_STATUS USBD_STATUS_INVALID_PIPE_HANDLE = static_cast<USBD_STATUS>(0x80000600);
constexpr USBD_STATUS USBD_STATUS_INTERNAL_HC_ERROR = static_cast<USBD_STATUS>(0x80000800);

// ---- URBs
constexpr USHORT URB_FUNCTION_CONTROL_TRANSFER = 8;
constexpr USHORT URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER = 9;
constexpr USHORT URB_FUNCTION_ISOCH_TRANSFER = 10;
constexpr USHORT URB_FUNCTION_CONTROL_TRANSFER_EX = 50;
constexpr USHORT URB_FUNCTION_OPEN_STATIC_STREAMS = 53;

constexpr ULONG USBD_TRANSFER_DIRECTION_OUT = 0;
constexpr ULONG USBD_TRANSFER_DIRECTION_IN = 1;
constexpr ULONG USBD_SHORT_TRANSFER_OK = 2;
constexpr ULONG USBD_START_ISO_TRANSFER_ASAP = 4;

constexpr USHORT URB_OPEN_STATIC_STREAMS_VERSION_100 = 0x0100;

// The control code under which the stack above sends a URB (Arg1 of the request).
constexpr ULONG IOCTL_INTERNAL_USB_SUBMIT_URB = 0x220003;

using USBD_PIPE_HANDLE = PVOID;
using USBD_HANDLE = PVOID;

struct URB_HEADER {
    USHORT Length;
    USHORT Function;
    USBD_STATUS Status;
    PVOID UsbdDeviceHandle;
    ULONG UsbdFlags;
};

struct URB_CONTROL_TRANSFER {
    URB_HEADER Hdr;
    USBD_PIPE_HANDLE PipeHandle;
    ULONG TransferFlags;
    ULONG TransferBufferLength;
    PVOID TransferBuffer;
    PMDL TransferBufferMDL;
    PVOID UrbLink;
    UCHAR SetupPacket[8];
};

struct URB_CONTROL_TRANSFER_EX {
    URB_HEADER Hdr;
    USBD_PIPE_HANDLE PipeHandle;
    ULONG TransferFlags;
    ULONG TransferBufferLength;
    PVOID TransferBuffer;
    PMDL TransferBufferMDL;
    ULONG Timeout;  // milliseconds, 0 none
    UCHAR SetupPacket[8];
};

struct URB_BULK_OR_INTERRUPT_TRANSFER {
    URB_HEADER Hdr;
    USBD_PIPE_HANDLE PipeHandle;  // for a stream transfer: the stream's pipe handle
    ULONG TransferFlags;
    ULONG TransferBufferLength;
    PVOID TransferBuffer;
    PMDL TransferBufferMDL;
    PVOID UrbLink;
};

struct USBD_ISO_PACKET_DESCRIPTOR {
    ULONG Offset;
    ULONG Length;       // IN: the bytes received
    USBD_STATUS Status;
};

// Variable length: NumberOfPackets entries of IsoPacket; allocate with
// GET_ISO_URB_SIZE.
struct URB_ISOCH_TRANSFER {
    URB_HEADER Hdr;
    USBD_PIPE_HANDLE PipeHandle;
    ULONG TransferFlags;
    ULONG TransferBufferLength;
    PVOID TransferBuffer;
    PMDL TransferBufferMDL;
    PVOID UrbLink;
    ULONG StartFrame;
    ULONG NumberOfPackets;
    ULONG ErrorCount;
    USBD_ISO_PACKET_DESCRIPTOR IsoPacket[1];
};
constexpr size_t GET_ISO_URB_SIZE(ULONG packets) {
    return sizeof(URB_ISOCH_TRANSFER) + (packets ? packets - 1 : 0) * sizeof(USBD_ISO_PACKET_DESCRIPTOR);
}

// One stream of a bulk endpoint, as the stack opens it.
struct USBD_STREAM_INFORMATION {
    USBD_PIPE_HANDLE PipeHandle;
    ULONG StreamID;
    ULONG MaximumTransferSize;
    ULONG PipeFlags;
};
using PUSBD_STREAM_INFORMATION = USBD_STREAM_INFORMATION*;
static_assert(sizeof(USBD_STREAM_INFORMATION) == 24, "the driver walks the stream array in 24-byte steps");

struct URB_OPEN_STATIC_STREAMS {
    URB_HEADER Hdr;
    USBD_PIPE_HANDLE PipeHandle;
    ULONG NumberOfStreams;
    USHORT StreamInfoVersion;
    USHORT StreamInfoSize;
    PUSBD_STREAM_INFORMATION Streams;
};

union URB {
    URB_HEADER UrbHeader;
    URB_CONTROL_TRANSFER UrbControlTransfer;
    URB_CONTROL_TRANSFER_EX UrbControlTransferEx;
    URB_BULK_OR_INTERRUPT_TRANSFER UrbBulkOrInterruptTransfer;
    URB_ISOCH_TRANSFER UrbIsochronousTransfer;
    URB_OPEN_STATIC_STREAMS UrbOpenStaticStreams;
};
using PURB = URB*;

// The setup packet of a control URB (either form), copied out of its byte array.
inline USB_DEFAULT_PIPE_SETUP_PACKET UrbSetupPacket(const URB* urb) {
    USB_DEFAULT_PIPE_SETUP_PACKET s;
    const UCHAR* bytes = urb->UrbHeader.Function == URB_FUNCTION_CONTROL_TRANSFER_EX
                             ? urb->UrbControlTransferEx.SetupPacket
                             : urb->UrbControlTransfer.SetupPacket;
    std::memcpy(&s, bytes, sizeof(s));
    return s;
}
