/*
 * Simulates a USB host controller and its root hub for the driver under test, using the UCX and
 * WDF calls the stack makes. All state lives in file-scope globals guarded by g_lock: the ports
 * with their simulated devices and status words, the maps between queues, endpoints and ports, the
 * held bulk IN requests, and an event log that tests read back. configure clears that state, g_hub
 * included, so it comes before FakeDriverEntry creates the controller and root hub; after that,
 * plug and unplug change a port and notify the hub. Transfers arrive at EndpointReady through each
 * endpoint's manual queue and are answered by transfer: control requests from the device's
 * descriptors, and bulk OUT data into a per-port loop that feeds held bulk IN requests.
 */
#include "tests/unit/usbstack/FakeController.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>

#include "driver/kernel/Wdf.h"

namespace fakehc {
namespace {

using usbstack::Bytes;
using usbstack::Speed;

// One root-hub port. status and change are the words GetPortStatus returns, and device is the
// simulated device plugged in, if any.
struct Port {
    bool usb3 = false;
    uint16_t status = 0, change = 0;
    std::optional<SimDevice> device;
    Bytes loop;          // bulk OUT data waiting for bulk IN
    uint32_t counter = 0;  // interrupt IN
};

// What an endpoint queue's ready callback needs; port is 0 when the device's port was never
// recorded.
struct EndpointState {
    UCXENDPOINT endpoint = nullptr;
    unsigned port = 0;
    uint8_t address = 0;
    uint8_t type = 0;
};

// A bulk IN request waiting in g_held for loop data, marked cancelable with HeldCancelled.
struct Held {
    WDFREQUEST request;
    unsigned port;
    UCXENDPOINT endpoint;
};

// Guards every global below. std::mutex is not recursive, so code that already holds it pushes to
// g_events directly instead of calling event().
std::mutex g_lock;
Options g_options;
std::vector<Port> g_ports;  // index = port number - 1
UCXROOTHUB g_hub = nullptr;
// Maps each queue to its endpoint and each endpoint back to its queue. makeEndpoint fills both,
// and only configure clears them.
std::map<WDFQUEUE, EndpointState> g_queues;
std::map<UCXENDPOINT, WDFQUEUE> g_endpointQueue;
// The root port of each USB device, recorded in UsbDeviceAdd for makeEndpoint.
std::map<UCXUSBDEVICE, unsigned> g_devicePort;
// Kept in holding order, so serveHeld gives loop data to a port's oldest request first.
std::vector<Held> g_held;
// Endpoints whose abort has begun: a transfer that reaches one now ends at once
// instead of being held. Cleared when the endpoint starts again.
std::set<UCXENDPOINT> g_aborting;
// The text of each notable call, in order; tests read a copy through events().
std::vector<std::string> g_events;
// DeviceReset settings set by onReset: whether to refuse, whether to hold the first reset until
// releaseReset, and a replacement device descriptor.
bool g_refuseReset = false;
bool g_holdReset = false;
Bytes g_deviceAfterReset;
WDFREQUEST g_heldReset = nullptr;
// A one-shot hook that HubClearPortFeature runs before a connection change is cleared.
std::function<void()> g_beforeConnectionClear;

constexpr uint16_t kConnection = 0x0001, kEnable = 0x0002, kReset = 0x0010;
// kPower3 and kLowSpeed share 0x0200. The first is set only on USB 3 ports and the second only on
// other ports, so what the bit means depends on the port's kind.
constexpr uint16_t kPower2 = 0x0100, kPower3 = 0x0200, kLowSpeed = 0x0200, kHighSpeed = 0x0400;

// Takes g_lock itself, so it is called only where the lock is not already held.
void event(const std::string& text) {
    std::lock_guard l(g_lock);
    g_events.push_back(text);
}

std::string hex8(unsigned v) {
    char b[8];
    // "0x", two digits and the terminator take 5 of the 8 bytes. The mask keeps larger values to
    // two digits.
    std::snprintf(b, sizeof b, "0x%02x", v & 0xFF);
    return b;
}

// Each request handled here carries its URB or information block in Arg1.
PVOID arg1(WDFREQUEST request) {
    WDF_REQUEST_PARAMETERS p;
    WDF_REQUEST_PARAMETERS_INIT(&p);
    WdfRequestGetParameters(request, &p);
    return p.Parameters.Others.Arg1;
}

// Port numbers start at 1; 0, or any number past the last port, gives null. Callers hold g_lock.
Port* portOf(unsigned number) { return number >= 1 && number <= g_ports.size() ? &g_ports[number - 1] : nullptr; }

// The USBD status goes into the URB header before completion. A failed bulk or interrupt transfer
// also reports zero bytes moved.
void finish(WDFREQUEST request, URB* urb, USBD_STATUS usbd, NTSTATUS status) {
    urb->UrbHeader.Status = usbd;
    // A transfer that did not happen moved nothing.
    if (!NT_SUCCESS(status) && urb->UrbHeader.Function == URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER)
        urb->UrbBulkOrInterruptTransfer.TransferBufferLength = 0;
    WdfRequestComplete(request, status);
}

// ---- root hub

VOID HubDone(UCXROOTHUB, WDFREQUEST request) { WdfRequestComplete(request, STATUS_SUCCESS); }

VOID HubGetInfo(UCXROOTHUB, WDFREQUEST request) {
    auto* info = static_cast<ROOTHUB_INFO*>(arg1(request));
    info->ControllerType = ControllerTypeSoftXhci;
    info->NumberOf20Ports = USHORT(g_options.ports20);
    info->NumberOf30Ports = USHORT(g_options.ports30);
    WdfRequestComplete(request, STATUS_SUCCESS);
}

// The 2.0 ports are numbered 1 to ports20, the same order configure uses for g_ports.
VOID HubGet20(UCXROOTHUB, WDFREQUEST request) {
    auto* info = static_cast<ROOTHUB_20PORTS_INFO*>(arg1(request));
    for (unsigned i = 0; i < info->NumberOfPorts && i < g_options.ports20; ++i) info->PortInfoArray[i]->PortNumber = USHORT(i + 1);
    WdfRequestComplete(request, STATUS_SUCCESS);
}

VOID HubGet30(UCXROOTHUB, WDFREQUEST request) {
    auto* info = static_cast<ROOTHUB_30PORTS_INFO*>(arg1(request));
    // The 3.0 ports follow the 2.0 ones: with two of each, they are numbered 3 and 4.
    for (unsigned i = 0; i < info->NumberOfPorts && i < g_options.ports30; ++i)
        info->PortInfoArray[i]->PortNumber = USHORT(g_options.ports20 + i + 1);
    WdfRequestComplete(request, STATUS_SUCCESS);
}

// wIndex names the port. The block is the status word followed by the change word, each low byte
// first. As much of the block as the buffer holds is copied, up to 8 bytes.
VOID HubGetPortStatus(UCXROOTHUB, WDFREQUEST request) {
    auto* urb = static_cast<URB*>(arg1(request));
    const auto setup = UrbSetupPacket(urb);
    auto& u = urb->UrbControlTransfer;
    uint8_t block[8] = {};
    {
        std::lock_guard l(g_lock);
        Port* p = portOf(setup.wIndex);
        if (!p) return finish(request, urb, USBD_STATUS_STALL_PID, STATUS_INVALID_PARAMETER);
        block[0] = uint8_t(p->status);
        block[1] = uint8_t(p->status >> 8);
        block[2] = uint8_t(p->change);
        block[3] = uint8_t(p->change >> 8);
    }
    const ULONG n = std::min<ULONG>(u.TransferBufferLength, 8);
    std::memcpy(u.TransferBuffer, block, n);
    u.TransferBufferLength = n;
    finish(request, urb, USBD_STATUS_SUCCESS, STATUS_SUCCESS);
}

VOID HubSetPortFeature(UCXROOTHUB hub, WDFREQUEST request) {
    auto* urb = static_cast<URB*>(arg1(request));
    const auto setup = UrbSetupPacket(urb);
    bool changed = false;
    {
        std::lock_guard l(g_lock);
        Port* p = portOf(setup.wIndex);
        if (!p) return finish(request, urb, USBD_STATUS_STALL_PID, STATUS_INVALID_PARAMETER);
        // Port power sets the power bit that matches the port's kind.
        if (setup.wValue == PORT_POWER) p->status |= p->usb3 ? kPower3 : kPower2;
        // A reset is acted on only while a device is connected. On an empty port the request still
        // succeeds and nothing changes.
        if (setup.wValue == PORT_RESET && (p->status & kConnection)) {
            // The reset ends at once: enabled, its speed shown, the reset change set.
            p->status = uint16_t((p->status & ~kReset) | kEnable);
            // USB 3 ports show no speed bits, and a full-speed device sets neither bit.
            if (!p->usb3 && p->device && p->device->speed == Speed::High) p->status |= kHighSpeed;
            if (!p->usb3 && p->device && p->device->speed == Speed::Low) p->status |= kLowSpeed;
            p->change |= kReset;
            changed = true;
        }
    }
    finish(request, urb, USBD_STATUS_SUCCESS, STATUS_SUCCESS);
    // The change is signalled only after the request is completed and the lock is released.
    if (changed) UcxRootHubPortChanged(hub);
}

VOID HubClearPortFeature(UCXROOTHUB, WDFREQUEST request) {
    auto* urb = static_cast<URB*>(arg1(request));
    const auto setup = UrbSetupPacket(urb);
    // The hook is swapped out under the lock, so it runs at most once. It runs without the lock,
    // so it may call back into this file. It runs before the port lookup and before the change bit
    // is cleared.
    if (setup.wValue == C_PORT_CONNECTION) {
        std::function<void()> now;
        {
            std::lock_guard l(g_lock);
            now.swap(g_beforeConnectionClear);
        }
        if (now) now();
    }
    {
        std::lock_guard l(g_lock);
        Port* p = portOf(setup.wIndex);
        if (!p) return finish(request, urb, USBD_STATUS_STALL_PID, STATUS_INVALID_PARAMETER);
        if (setup.wValue == C_PORT_CONNECTION) p->change &= uint16_t(~kConnection);
        if (setup.wValue == C_PORT_ENABLE) p->change &= uint16_t(~kEnable);
        if (setup.wValue == C_PORT_RESET) p->change &= uint16_t(~kReset);
    }
    finish(request, urb, USBD_STATUS_SUCCESS, STATUS_SUCCESS);
}

// Bit n of the bitmap stands for port n, and bit 0 is left clear: port 9 sets bit 1 of byte 1. A
// port whose byte lies past the end of the buffer is left out.
VOID HubInterrupt(UCXROOTHUB, WDFREQUEST request) {
    auto* urb = static_cast<URB*>(arg1(request));
    auto& u = urb->UrbBulkOrInterruptTransfer;
    auto* bitmap = static_cast<uint8_t*>(u.TransferBuffer);
    // The whole buffer is cleared first, so no stale bits remain.
    std::memset(bitmap, 0, u.TransferBufferLength);
    {
        std::lock_guard l(g_lock);
        for (unsigned n = 1; n <= g_ports.size(); ++n)
            if (g_ports[n - 1].change && n / 8 < u.TransferBufferLength) bitmap[n / 8] |= uint8_t(1u << (n % 8));
    }
    finish(request, urb, USBD_STATUS_SUCCESS, STATUS_SUCCESS);
}

// ---- transfers

VOID HeldCancelled(WDFREQUEST request) {
    {
        // The request is removed under the lock so that neither serveHeld nor endHeld completes it
        // a second time.
        std::lock_guard l(g_lock);
        g_held.erase(std::remove_if(g_held.begin(), g_held.end(), [&](const Held& h) { return h.request == request; }),
                     g_held.end());
    }
    finish(request, static_cast<URB*>(arg1(request)), USBD_STATUS_CANCELED, STATUS_CANCELLED);
}

// Ends the held requests that match; outside the lock, each once.
void endHeld(const std::function<bool(const Held&)>& match, USBD_STATUS usbd, NTSTATUS status) {
    // Matches are removed under the lock and completed after it is released.
    std::vector<WDFREQUEST> ending;
    {
        std::lock_guard l(g_lock);
        for (auto it = g_held.begin(); it != g_held.end();) {
            if (match(*it)) {
                ending.push_back(it->request);
                it = g_held.erase(it);
            } else {
                ++it;
            }
        }
    }
    // When unmarking returns STATUS_CANCELLED, the cancel routine already owns the request and
    // HeldCancelled completes it, so it is skipped here.
    for (WDFREQUEST r : ending)
        if (WdfRequestUnmarkCancelable(r) != STATUS_CANCELLED) finish(r, static_cast<URB*>(arg1(r)), usbd, status);
}

// Serves held bulk IN requests of the port from its loop buffer.
void serveHeld(unsigned port) {
    // Each round serves one request: the port's oldest held request gets min(its buffer, loop
    // size) bytes, and any remainder waits for the next round. The loop ends when there is no loop
    // data or no held request left. For example, 600 waiting bytes and two held 512-byte requests
    // give 512, then 88.
    for (;;) {
        WDFREQUEST r = nullptr;
        Bytes data;
        {
            std::lock_guard l(g_lock);
            Port* p = portOf(port);
            auto it = std::find_if(g_held.begin(), g_held.end(), [&](const Held& h) { return h.port == port; });
            if (!p || p->loop.empty() || it == g_held.end()) return;
            r = it->request;
            g_held.erase(it);
            auto& u = static_cast<URB*>(arg1(r))->UrbBulkOrInterruptTransfer;
            const size_t n = std::min<size_t>(u.TransferBufferLength, p->loop.size());
            data.assign(p->loop.begin(), p->loop.begin() + long(n));
            p->loop.erase(p->loop.begin(), p->loop.begin() + long(n));
        }
        if (WdfRequestUnmarkCancelable(r) == STATUS_CANCELLED) continue;  // its cancel completes it
        auto* urb = static_cast<URB*>(arg1(r));
        std::memcpy(urb->UrbBulkOrInterruptTransfer.TransferBuffer, data.data(), data.size());
        urb->UrbBulkOrInterruptTransfer.TransferBufferLength = ULONG(data.size());
        finish(r, urb, USBD_STATUS_SUCCESS, STATUS_SUCCESS);
    }
}

// GET_DESCRIPTOR is answered from the simulated device's device, configuration or BOS bytes.
// SET_CONFIGURATION and SET_INTERFACE are logged. Everything else stalls.
void control(WDFREQUEST request, URB* urb, unsigned port) {
    const auto setup = UrbSetupPacket(urb);
    auto& u = urb->UrbControlTransferEx;
    Bytes answer;
    bool ok = true;
    {
        std::lock_guard l(g_lock);
        Port* p = portOf(port);
        if (!p || !p->device) return finish(request, urb, USBD_STATUS_DEVICE_GONE, STATUS_NO_SUCH_DEVICE);
        // Only a GET_DESCRIPTOR with bmRequestType 0x80 is answered; other forms fall to the stall
        // branch. An unknown or empty descriptor also stalls.
        if (setup.bmRequestType == 0x80 && setup.bRequest == USB_REQUEST_GET_DESCRIPTOR) {
            const unsigned type = setup.wValue >> 8;
            g_events.push_back("get-descriptor " + std::to_string(type) + " " + std::to_string(setup.wLength));
            answer = type == USB_DEVICE_DESCRIPTOR_TYPE          ? p->device->device
                     : type == USB_CONFIGURATION_DESCRIPTOR_TYPE ? p->device->config
                     : type == USB_BOS_DESCRIPTOR_TYPE           ? p->device->bos
                                                                 : Bytes{};
            ok = !answer.empty();
        } else if (setup.bmRequestType == 0 && setup.bRequest == USB_REQUEST_SET_CONFIGURATION) {
            g_events.push_back("set-configuration " + std::to_string(setup.wValue));
        } else if (setup.bmRequestType == 1 && setup.bRequest == USB_REQUEST_SET_INTERFACE) {
            g_events.push_back("set-interface " + std::to_string(setup.wIndex) + " " + std::to_string(setup.wValue));
            // A SET_INTERFACE stalls when its alternate setting equals the stallAlternate option.
            ok = int(setup.wValue) != g_options.stallAlternate;
        } else {
            g_events.push_back("stall " + std::to_string(setup.bRequest));
            ok = false;
        }
    }
    if (!ok) return finish(request, urb, USBD_STATUS_STALL_PID, STATUS_UNSUCCESSFUL);
    // The shortest of the answer, wLength and the buffer wins: asking for 9 bytes of a 76-byte
    // configuration gives 9.
    const ULONG n = ULONG(std::min<size_t>({answer.size(), setup.wLength, u.TransferBufferLength}));
    if (n) std::memcpy(u.TransferBuffer, answer.data(), n);
    u.TransferBufferLength = n;
    finish(request, urb, USBD_STATUS_SUCCESS, STATUS_SUCCESS);
}

// Dispatches one request by its URB function. The endpoint's direction comes from bit 0x80 of its
// address.
void transfer(WDFREQUEST request, const EndpointState& ep) {
    auto* urb = static_cast<URB*>(arg1(request));
    const bool in = (ep.address & 0x80) != 0;
    switch (urb->UrbHeader.Function) {
        case URB_FUNCTION_CONTROL_TRANSFER:
        case URB_FUNCTION_CONTROL_TRANSFER_EX:
            return control(request, urb, ep.port);
        case URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER: {
            auto& u = urb->UrbBulkOrInterruptTransfer;
            // An interrupt IN never waits. Each read advances the port's counter first and returns
            // it, so the first read gives 1, copied in memory order, up to 4 bytes.
            if (ep.type == USB_ENDPOINT_TYPE_INTERRUPT && in) {
                uint32_t counter;
                {
                    std::lock_guard l(g_lock);
                    counter = ++portOf(ep.port)->counter;
                }
                const ULONG n = std::min<ULONG>(u.TransferBufferLength, 4);
                std::memcpy(u.TransferBuffer, &counter, n);
                u.TransferBufferLength = n;
                return finish(request, urb, USBD_STATUS_SUCCESS, STATUS_SUCCESS);
            }
            // Bulk OUT data is appended to the port's loop and the request is completed. The data
            // then serves any bulk IN requests already held.
            if (!in) {
                {
                    std::lock_guard l(g_lock);
                    auto* bytes = static_cast<uint8_t*>(u.TransferBuffer);
                    portOf(ep.port)->loop.insert(portOf(ep.port)->loop.end(), bytes, bytes + u.TransferBufferLength);
                }
                finish(request, urb, USBD_STATUS_SUCCESS, STATUS_SUCCESS);
                return serveHeld(ep.port);
            }
            // Held and marked cancelable in one step under the lock, and not at
            // all once the endpoint's abort has begun: a request taken from the
            // queue just before the abort would otherwise be held after the abort
            // ended the held ones and after its purge passed it by, and the abort
            // would never complete.
            NTSTATUS held = STATUS_CANCELLED;
            {
                std::lock_guard l(g_lock);
                if (!g_aborting.count(ep.endpoint)) {
                    held = WdfRequestMarkCancelableEx(request, HeldCancelled);
                    if (NT_SUCCESS(held)) g_held.push_back({request, ep.port, ep.endpoint});
                }
            }
            // Either holding failed or the endpoint is aborting, so the request ends at once as
            // cancelled.
            if (!NT_SUCCESS(held)) return finish(request, urb, USBD_STATUS_CANCELED, STATUS_CANCELLED);
            // Data may already be waiting in the loop, so the newly held request is served right
            // away.
            return serveHeld(ep.port);
        }
        case URB_FUNCTION_ISOCH_TRANSFER: {
            auto& u = urb->UrbIsochronousTransfer;
            // Each packet runs from its offset to the next packet's offset, or to the end of the
            // buffer for the last packet. IN packet i is filled with the value i + 1: offsets 0
            // and 192 in a 384-byte buffer give 192 bytes of 1, then 192 bytes of 2.
            for (ULONG i = 0; i < u.NumberOfPackets; ++i) {
                const ULONG end = i + 1 < u.NumberOfPackets ? u.IsoPacket[i + 1].Offset : u.TransferBufferLength;
                const ULONG length = end - u.IsoPacket[i].Offset;
                if (in) {
                    std::memset(static_cast<uint8_t*>(u.TransferBuffer) + u.IsoPacket[i].Offset, int(i + 1), length);
                    u.IsoPacket[i].Length = length;
                }
                u.IsoPacket[i].Status = USBD_STATUS_SUCCESS;
            }
            return finish(request, urb, USBD_STATUS_SUCCESS, STATUS_SUCCESS);
        }
        default:
            // Any other function is answered with an invalid pipe handle.
            return finish(request, urb, USBD_STATUS_INVALID_PIPE_HANDLE, STATUS_INVALID_PARAMETER);
    }
}

VOID EndpointReady(WDFQUEUE queue, WDFCONTEXT) {
    EndpointState ep;
    {
        std::lock_guard l(g_lock);
        auto it = g_queues.find(queue);
        if (it == g_queues.end()) return;
        // The state is copied so the lock can be released before transfer, which takes the lock
        // again.
        ep = it->second;
    }
    // Drains the queue until retrieval fails.
    WDFREQUEST request;
    while (NT_SUCCESS(WdfIoQueueRetrieveNextRequest(queue, &request))) transfer(request, ep);
}

// A request cancelled while it still sits in the queue ends as cancelled.
VOID QueueCancelled(WDFQUEUE, WDFREQUEST request) {
    finish(request, static_cast<URB*>(arg1(request)), USBD_STATUS_CANCELED, STATUS_CANCELLED);
}

// Returns null for an endpoint with no recorded queue.
WDFQUEUE queueOf(UCXENDPOINT endpoint) {
    std::lock_guard l(g_lock);
    auto it = g_endpointQueue.find(endpoint);
    return it == g_endpointQueue.end() ? nullptr : it->second;
}

VOID PurgeDone(WDFQUEUE, WDFCONTEXT context) { UcxEndpointPurgeComplete(static_cast<UCXENDPOINT>(context)); }
// With withholdAbortComplete set, the abort is never reported complete, for tests that need an
// unfinished abort.
VOID AbortDone(WDFQUEUE, WDFCONTEXT context) {
    if (!g_options.withholdAbortComplete) UcxEndpointAbortComplete(static_cast<UCXENDPOINT>(context));
}

// Searches the queues one by one. Returns 0 for an unknown endpoint, which is also the default
// endpoint's address.
uint8_t addressOf(UCXENDPOINT endpoint) {
    std::lock_guard l(g_lock);
    for (auto& [q, e] : g_queues)
        if (e.endpoint == endpoint) return e.address;
    return 0;
}

// Logged with the endpoint's address for the tests; PurgeDone reports completion with the endpoint
// as context.
VOID EpPurge(UCXCONTROLLER, UCXENDPOINT endpoint) {
    event("purge " + hex8(addressOf(endpoint)));
    WdfIoQueuePurge(queueOf(endpoint), PurgeDone, endpoint);
}
// The abort mark is cleared before the queue starts, so transfers that arrive after the start can
// be held again.
VOID EpStart(UCXCONTROLLER, UCXENDPOINT endpoint) {
    {
        std::lock_guard l(g_lock);
        g_aborting.erase(endpoint);
    }
    WdfIoQueueStart(queueOf(endpoint));
}
// Order matters here. First the mark is set, so any transfer that arrives from now on ends at
// once. Then the held requests end. Then the queue stops and purges, and AbortDone reports
// completion.
VOID EpAbort(UCXCONTROLLER, UCXENDPOINT endpoint) {
    event("abort " + hex8(addressOf(endpoint)));
    {
        std::lock_guard l(g_lock);
        g_aborting.insert(endpoint);
    }
    endHeld([&](const Held& h) { return h.endpoint == endpoint; }, USBD_STATUS_CANCELED, STATUS_CANCELLED);
    WdfIoQueueStopAndPurge(queueOf(endpoint), AbortDone, endpoint);
}
VOID EpOkToCancel(UCXENDPOINT) {}
VOID EpDefaultUpdate(UCXCONTROLLER, WDFREQUEST request) { WdfRequestComplete(request, STATUS_SUCCESS); }
VOID EpReset(UCXCONTROLLER, UCXENDPOINT, WDFREQUEST request) { WdfRequestComplete(request, STATUS_SUCCESS); }
// Streams are not offered, and both stream callbacks fail.
NTSTATUS EpStreamsAdd(UCXENDPOINT, ULONG, PUCXSSTREAMS_INIT) { return STATUS_NOT_SUPPORTED; }
VOID EpStreamsRequest(UCXENDPOINT, UCXSSTREAMS, WDFREQUEST request) { WdfRequestComplete(request, STATUS_NOT_SUPPORTED); }

// Creates the UCX endpoint and a manual queue under the device's WDF device, records both in the
// maps, and asks for EndpointReady to be called when requests arrive.
NTSTATUS makeEndpoint(UCXUSBDEVICE usbDevice, PUCXENDPOINT_INIT init, uint8_t address, uint8_t type) {
    UCXENDPOINT endpoint;
    NTSTATUS s = UcxEndpointCreate(usbDevice, &init, WDF_NO_OBJECT_ATTRIBUTES, &endpoint);
    if (!NT_SUCCESS(s)) return s;
    WDFDEVICE device = nullptr;
    unsigned port = 0;
    {
        // The device view is read before the lock is taken. g_devicePort's operator[] gives 0 for
        // a device that was never recorded.
        kmodel::UcxUsbDeviceView view;
        kmodel::ucxUsbDevice(usbDevice, &view);
        device = view.device;
        std::lock_guard l(g_lock);
        port = g_devicePort[usbDevice];
    }
    WDF_IO_QUEUE_CONFIG config;
    WDF_IO_QUEUE_CONFIG_INIT(&config, WdfIoQueueDispatchManual);
    config.EvtIoCanceledOnQueue = QueueCancelled;
    WDFQUEUE queue;
    s = WdfIoQueueCreate(device, &config, WDF_NO_OBJECT_ATTRIBUTES, &queue);
    if (!NT_SUCCESS(s)) return s;
    {
        std::lock_guard l(g_lock);
        g_queues[queue] = {endpoint, port, address, type};
        g_endpointQueue[endpoint] = queue;
        g_aborting.erase(endpoint);  // a handle of a deleted endpoint, made anew
    }
    s = WdfIoQueueReadyNotify(queue, EndpointReady, nullptr);
    if (!NT_SUCCESS(s)) return s;
    UcxEndpointSetWdfIoQueue(endpoint, queue);
    return STATUS_SUCCESS;
}

NTSTATUS DefaultEndpointAdd(UCXCONTROLLER, UCXUSBDEVICE usbDevice, ULONG, PUCXENDPOINT_INIT init) {
    UCX_DEFAULT_ENDPOINT_EVENT_CALLBACKS cb;
    UCX_DEFAULT_ENDPOINT_EVENT_CALLBACKS_INIT(&cb, EpPurge, EpStart, EpAbort, EpOkToCancel, EpDefaultUpdate);
    UcxDefaultEndpointInitSetEventCallbacks(init, &cb);
    // The default endpoint has address 0 and the control type.
    return makeEndpoint(usbDevice, init, 0, USB_ENDPOINT_TYPE_CONTROL);
}

NTSTATUS EndpointAdd(UCXCONTROLLER, UCXUSBDEVICE usbDevice, PUSB_ENDPOINT_DESCRIPTOR descriptor, ULONG,
                     PUSB_SUPERSPEED_ENDPOINT_COMPANION_DESCRIPTOR, PUCXENDPOINT_INIT init) {
    UCX_ENDPOINT_EVENT_CALLBACKS cb;
    UCX_ENDPOINT_EVENT_CALLBACKS_INIT(&cb, EpPurge, EpStart, EpAbort, EpReset, EpOkToCancel, EpStreamsAdd,
                                      EpStreamsRequest, EpStreamsRequest);
    UcxEndpointInitSetEventCallbacks(init, &cb);
    // The low two bits of bmAttributes give the transfer type.
    return makeEndpoint(usbDevice, init, descriptor->bEndpointAddress, descriptor->bmAttributes & 3);
}

// Queues of enabled endpoints start, and queues of disabled endpoints stop without waiting. The
// log line gives the enable count, adding the disable count, interface and alternate setting when
// any of them is non-zero, as in "endpoints-configure 2 disable 0 interface 1 alternate 1".
VOID DeviceEndpointsConfigure(UCXCONTROLLER, WDFREQUEST request) {
    auto* c = static_cast<ENDPOINTS_CONFIGURE*>(arg1(request));
    for (ULONG i = 0; i < c->EndpointsToEnableCount; ++i) WdfIoQueueStart(queueOf(c->EndpointsToEnable[i]));
    for (ULONG i = 0; i < c->EndpointsToDisableCount; ++i) WdfIoQueueStop(queueOf(c->EndpointsToDisable[i]), nullptr, nullptr);
    std::string text = "endpoints-configure " + std::to_string(c->EndpointsToEnableCount);
    if (c->EndpointsToDisableCount || c->InterfaceNumber || c->AlternateSetting)
        text += " disable " + std::to_string(c->EndpointsToDisableCount) + " interface " +
                std::to_string(c->InterfaceNumber) + " alternate " + std::to_string(c->AlternateSetting);
    event(text);
    WdfRequestComplete(request, STATUS_SUCCESS);
}
// Starting the default endpoint's queue lets control transfers flow.
VOID DeviceEnable(UCXCONTROLLER, WDFREQUEST request) {
    WdfIoQueueStart(queueOf(static_cast<USBDEVICE_ENABLE*>(arg1(request))->DefaultEndpoint));
    WdfRequestComplete(request, STATUS_SUCCESS);
}
VOID DeviceDisable(UCXCONTROLLER, WDFREQUEST request) {
    event("disable");
    WdfRequestComplete(request, STATUS_SUCCESS);
}
VOID DeviceAddress(UCXCONTROLLER, WDFREQUEST request) {
    event("address " + std::to_string(static_cast<USBDEVICE_ADDRESS*>(arg1(request))->UsbDeviceAddress));
    WdfRequestComplete(request, STATUS_SUCCESS);
}
VOID DeviceDone(UCXCONTROLLER, WDFREQUEST request) { WdfRequestComplete(request, STATUS_SUCCESS); }
// The queues of the disabled endpoints stop first. A refused reset completes with
// STATUS_INTERNAL_ERROR and keeps the descriptor; otherwise a non-empty replacement takes the
// device descriptor's place. With hold set, the first reset is kept in g_heldReset until
// releaseReset, and later resets complete while it waits.
VOID DeviceReset(UCXCONTROLLER, WDFREQUEST request) {
    auto* r = static_cast<USBDEVICE_RESET*>(arg1(request));
    for (ULONG i = 0; i < r->EndpointsToDisableCount; ++i) WdfIoQueueStop(queueOf(r->EndpointsToDisable[i]), nullptr, nullptr);
    const WDFQUEUE ep0 = queueOf(r->DefaultEndpoint);
    bool refused;
    {
        std::lock_guard l(g_lock);
        g_events.push_back("reset disable " + std::to_string(r->EndpointsToDisableCount));
        refused = g_refuseReset;
        // The port is found through the default endpoint's queue.
        Port* p = portOf(g_queues[ep0].port);
        if (!refused && p && p->device && !g_deviceAfterReset.empty()) p->device->device = g_deviceAfterReset;
        if (g_holdReset && !g_heldReset) {
            g_heldReset = request;
            return;
        }
    }
    WdfRequestComplete(request, refused ? STATUS_INTERNAL_ERROR : STATUS_SUCCESS);
}

// Registers the device callbacks, creates the device, and records the first entry of the port
// path, the root port, for the endpoints made later.
NTSTATUS UsbDeviceAdd(UCXCONTROLLER controller, PUCXUSBDEVICE_INFO info, PUCXUSBDEVICE_INIT init) {
    UCX_USBDEVICE_EVENT_CALLBACKS cb;
    UCX_USBDEVICE_EVENT_CALLBACKS_INIT(&cb, DeviceEndpointsConfigure, DeviceEnable, DeviceDisable, DeviceReset,
                                       DeviceAddress, DeviceDone, DeviceDone, DefaultEndpointAdd, EndpointAdd);
    UcxUsbDeviceInitSetEventCallbacks(init, &cb);
    UCXUSBDEVICE usbDevice;
    NTSTATUS s = UcxUsbDeviceCreate(controller, &init, WDF_NO_OBJECT_ATTRIBUTES, &usbDevice);
    if (!NT_SUCCESS(s)) return s;
    std::lock_guard l(g_lock);
    g_devicePort[usbDevice] = info->PortPath.PortPath[0];
    g_events.push_back("device-add port " + std::to_string(info->PortPath.PortPath[0]) + " speed " +
                       std::to_string(int(info->DeviceSpeed)));
    return STATUS_SUCCESS;
}

NTSTATUS QueryCapability(UCXCONTROLLER, PGUID, ULONG, PVOID, PULONG) { return STATUS_NOT_SUPPORTED; }
// The frame number is always 0.
NTSTATUS FrameNumber(UCXCONTROLLER, PULONG frame) {
    *frame = 0;
    return STATUS_SUCCESS;
}
// A controller reset loses state: every port with a device shows a connection change, and the hub
// is told, so it looks at the ports again.
VOID ControllerReset(UCXCONTROLLER controller) {
    {
        std::lock_guard l(g_lock);
        for (auto& p : g_ports)
            if (p.device) p.change |= kConnection;
    }
    UCX_CONTROLLER_RESET_COMPLETE_INFO info;
    UCX_CONTROLLER_RESET_COMPLETE_INFO_INIT(&info, UcxControllerStateLost, FALSE);
    UcxControllerResetComplete(controller, &info);
    UcxRootHubPortChanged(g_hub);
}

// UcxInitializeDeviceInit must run on init before WdfDeviceCreate. The root hub, made last, is
// kept in g_hub for port-change notices.
NTSTATUS FakeDeviceAdd(WDFDRIVER, PWDFDEVICE_INIT init) {
    NTSTATUS s = UcxInitializeDeviceInit(init);
    if (!NT_SUCCESS(s)) return s;
    WDFDEVICE device;
    s = WdfDeviceCreate(&init, WDF_NO_OBJECT_ATTRIBUTES, &device);
    if (!NT_SUCCESS(s)) return s;
    UCX_CONTROLLER_CONFIG config;
    UCX_CONTROLLER_CONFIG_INIT(&config, QueryCapability, FrameNumber, UsbDeviceAdd, ControllerReset);
    std::strcpy(config.FriendlyName, "fake controller");
    UCXCONTROLLER controller;
    s = UcxControllerCreate(device, &config, WDF_NO_OBJECT_ATTRIBUTES, &controller);
    if (!NT_SUCCESS(s)) return s;
    UCX_ROOTHUB_CONFIG hub;
    UCX_ROOTHUB_CONFIG_INIT(&hub, HubDone, HubClearPortFeature, HubDone, HubGetPortStatus, HubDone, HubSetPortFeature,
                            HubDone, HubInterrupt, HubGetInfo, HubGet20, HubGet30);
    return UcxRootHubCreate(controller, &hub, WDF_NO_OBJECT_ATTRIBUTES, &g_hub);
}

}  // namespace

// Resets every global to a fresh state, with ports20 2.0 ports followed by ports30 USB 3 ports.
// g_hub is cleared too, so the driver is started after this call.
void configure(const Options& options) {
    std::lock_guard l(g_lock);
    g_options = options;
    g_ports.assign(options.ports20 + options.ports30, Port{});
    for (unsigned i = options.ports20; i < g_ports.size(); ++i) g_ports[i].usb3 = true;
    g_queues.clear();
    g_endpointQueue.clear();
    g_devicePort.clear();
    g_held.clear();
    g_aborting.clear();
    g_events.clear();
    g_refuseReset = false;
    g_holdReset = false;
    g_deviceAfterReset.clear();
    g_heldReset = nullptr;
    g_beforeConnectionClear = nullptr;
    g_hub = nullptr;
}

NTSTATUS FakeDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath) {
    WDF_DRIVER_CONFIG config;
    WDF_DRIVER_CONFIG_INIT(&config, FakeDeviceAdd);
    return WdfDriverCreate(driver, registryPath, WDF_NO_OBJECT_ATTRIBUTES, &config, nullptr);
}

// Replaces any earlier device and its loop data, keeps only the power bits, then sets connected
// and the connection change. An unknown port is ignored without any notice.
void plug(unsigned port, const SimDevice& device) {
    {
        std::lock_guard l(g_lock);
        Port* p = portOf(port);
        if (!p) return;
        p->device = device;
        p->loop.clear();
        p->status = uint16_t((p->status & (kPower2 | kPower3)) | kConnection);
        p->change |= kConnection;
    }
    UcxRootHubPortChanged(g_hub);
}

// Clears the device and every status bit except power, and marks a connection change.
void unplug(unsigned port) {
    {
        std::lock_guard l(g_lock);
        Port* p = portOf(port);
        if (!p) return;
        p->device.reset();
        p->status &= uint16_t(kPower2 | kPower3);
        p->change |= kConnection;
    }
    // What the device had outstanding ends as a gone device's transfers do.
    endHeld([&](const Held& h) { return h.port == port; }, USBD_STATUS_DEVICE_GONE, STATUS_NO_SUCH_DEVICE);
    UcxRootHubPortChanged(g_hub);
}

// Replaces any hook that has not run yet.
void beforeConnectionChangeCleared(std::function<void()> fn) {
    std::lock_guard l(g_lock);
    g_beforeConnectionClear = std::move(fn);
}

// Returns a copy, so the caller reads it without holding the lock.
std::vector<std::string> events() {
    std::lock_guard l(g_lock);
    return g_events;
}

// Takes effect on the next DeviceReset. An empty deviceAfterReset leaves the descriptor as it is.
void onReset(bool refuse, const Bytes& deviceAfterReset, bool hold) {
    std::lock_guard l(g_lock);
    g_refuseReset = refuse;
    g_deviceAfterReset = deviceAfterReset;
    g_holdReset = hold;
}

// Completes the held reset with success and returns whether one was held.
bool releaseReset() {
    WDFREQUEST request;
    {
        std::lock_guard l(g_lock);
        request = g_heldReset;
        g_heldReset = nullptr;
    }
    if (request) WdfRequestComplete(request, STATUS_SUCCESS);
    return request != nullptr;
}

// Counts the held bulk IN requests not yet served, cancelled or ended.
size_t heldTransfers() {
    std::lock_guard l(g_lock);
    return g_held.size();
}

}  // namespace fakehc
