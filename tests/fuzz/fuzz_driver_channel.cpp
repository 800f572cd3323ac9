// Fuzz target of the driver's side of the manager channel: every write the
// manager can send, as the driver's write control receives it, with its length
// field left as the input has it (the driver checks 33 + L itself).
//
// Input: two mode bytes (16 bits, little-endian), then writes, each a 32-bit
// little-endian length and that many bytes (cut short at the input's end). Mode
// bits: 1 parks a read with room before the writes, 2 parks a read too small for
// any message, 4 leaves a request waiting for the hub (id 1, address 1), 8 ends
// the manager's session after the writes, 16 logs a manager in (only a
// logged-in manager's device gets transfers through to the hub), plugs a device
// (address 1) into port 1 and leaves three transfers of one endpoint waiting
// for the hub: bulk (request id 1), control IN (id 2) and isochronous with 3
// packets (id 3); 32 makes that endpoint OUT (0x02) instead of IN (0x81); 64 has
// the caller cancel those transfers after the writes; 128 hands them to the
// endpoint only after the writes, which may have logged the manager out,
// unplugged the port or plugged the next device in. 512 logs a manager in and
// plugs the device as 16 does, and has the stack add it with a bulk IN
// endpoint, which it aborts after the writes (1024: resets it instead). 256
// makes the writes at a moment instead of in turn: once a request has read its
// port and builds its message, before it posts it (an unbind and a bind of the
// same address, or the next manager's login, fit there): the bulk transfer's
// (16), or the endpoint's abort or reset (512), which then come at once.
// Every write goes through the same handle-less caller as the login of 16 and
// 512: the driver takes its binds, unbinds, port lists, acknowledgements and
// logouts only while that login's session is open, or closing until its logout
// reply is delivered (a login among the writes opens one too); before it they
// are refused, and an unknown message fails no request. With 2048, a write
// whose length field has its top bit set (no part of the length) comes instead
// through a handle of another client: a logout of a sender whose login is not
// the last one (or that never logged in) must be refused. 4096 (with 2048) also
// parks two reads through that handle before the writes, where a reply to its
// logout that a later login overtook, or the word that a later login took its
// session, may land.
// Each input runs on a framework of its own, so that it starts from a
// fresh controller and every object and message it leaves is accounted for.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "driver/DriverEntryPoints.h"
#include "driver/kernel/Framework.h"
#include "driver/kernel/IoCall.h"
#include "driver/kernel/Ucx.h"
#include "platform/RegistryKey.h"

namespace {

using namespace std::chrono_literals;

// Two ports keep each set-up small.
const std::u16string& registryPath() {
    static const std::u16string path = [] {
        if (auto key = platform::RegistryKey::create(platform::RegistryRoot::LocalMachine,
                                                     "System\\Services\\velm3hc_fuzz\\Parameters")) {
            key->writeDword("USB2Ports", 1);
            key->writeDword("USB3Ports", 1);
        }
        return std::u16string(u"\\Registry\\Machine\\System\\Services\\velm3hc_fuzz");
    }();
    return path;
}

// A transfer the stack above left with the driver: its URB and buffer outlive
// the framework, which completes whatever still waits when it goes.
struct Transfer {
    std::vector<uint64_t> urbStorage;
    std::vector<uint8_t> buffer;
    ULONG length = 0;
    std::shared_ptr<kmodel::IoCall> call;
    URB* urb() { return reinterpret_cast<URB*>(urbStorage.data()); }
};

void checkAt(bool ok, int line) {
    if (!ok) {
        std::fprintf(stderr, "fuzz_driver_channel: check at line %d failed\n", line);
        std::abort();
    }
}
#define check(ok) checkAt((ok), __LINE__)

size_t pendingCount(WDFQUEUE queue) {
    size_t n = 0;
    WDFREQUEST previous = nullptr;
    for (;;) {
        WDFREQUEST found = nullptr;
        NTSTATUS status = WdfIoQueueFindRequest(queue, previous, nullptr, nullptr, &found);
        if (previous) WdfObjectDereference(previous);
        if (status != STATUS_SUCCESS) return status == STATUS_NOT_FOUND ? 0 : n;
        ++n;
        previous = found;
    }
}

// Plugs port 1 and makes an endpoint queue of its device as the endpoint
// callbacks make it.
WDFQUEUE plugEndpoint(WDFDEVICE device, WDF_CONTROLLER_CONTEXT* ctx, bool out) {
    PORT_RECORD& port = ctx->Ports[0];
    WdfSpinLockAcquire(port.Lock);
    port.DeviceAddress = 1;
    port.Usb2Status.wPortStatus |= USB2_PORT_CONNECTION;
    const ULONG generation = PortGeneration(&port);
    WdfSpinLockRelease(port.Lock);

    WDF_IO_QUEUE_CONFIG config;
    WDF_IO_QUEUE_CONFIG_INIT(&config, WdfIoQueueDispatchManual);
    config.EvtIoCanceledOnQueue = EvtIoCanceledOnQueue;
    WDF_OBJECT_ATTRIBUTES a;
    WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&a, ENDPOINT_QUEUE_CONTEXT);
    WDFQUEUE queue = nullptr;
    check(WdfIoQueueCreate(device, &config, &a, &queue) == STATUS_SUCCESS);
    auto* eq = WdfObjectGet_ENDPOINT_QUEUE_CONTEXT(queue);
    eq->PortNumber = 1;
    eq->bEndpointAddress = out ? 0x02 : 0x81;
    eq->bmAttributes = USB_ENDPOINT_TYPE_BULK;
    eq->PortGeneration = generation;
    check(WdfIoQueueReadyNotify(queue, EndpointRequestProcessor, nullptr) == STATUS_SUCCESS);
    return queue;
}

// Hands three transfers to the endpoint queue; returns once the driver has
// taken all three (waiting for the hub unless the port no longer holds them).
void leaveTransfers(WDFQUEUE queue, WDF_CONTROLLER_CONTEXT* ctx, bool out, std::vector<Transfer>& transfers,
                    std::vector<std::shared_ptr<kmodel::IoCall>>& calls) {

    const ULONG inFlag = out ? 0 : USBD_TRANSFER_DIRECTION_IN;
    transfers.resize(3);
    for (auto& t : transfers) t.urbStorage.assign(GET_ISO_URB_SIZE(3) / 8 + 1, 0);
    transfers[0].buffer.assign(512, 0x5A);
    URB_BULK_OR_INTERRUPT_TRANSFER& b = transfers[0].urb()->UrbBulkOrInterruptTransfer;
    b.Hdr.Function = URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;
    b.TransferFlags = inFlag | USBD_SHORT_TRANSFER_OK;
    b.TransferBuffer = transfers[0].buffer.data();
    b.TransferBufferLength = 512;
    transfers[1].buffer.assign(18, 0);
    URB_CONTROL_TRANSFER& c = transfers[1].urb()->UrbControlTransfer;
    c.Hdr.Function = URB_FUNCTION_CONTROL_TRANSFER;
    c.TransferFlags = USBD_TRANSFER_DIRECTION_IN;
    c.TransferBuffer = transfers[1].buffer.data();
    c.TransferBufferLength = 18;
    const uint8_t getDescriptor[8] = {0x80, 0x06, 0x00, 0x01, 0x00, 0x00, 18, 0};
    std::memcpy(c.SetupPacket, getDescriptor, 8);
    transfers[2].buffer.assign(576, 0x3C);
    URB_ISOCH_TRANSFER& i = transfers[2].urb()->UrbIsochronousTransfer;
    i.Hdr.Function = URB_FUNCTION_ISOCH_TRANSFER;
    i.TransferFlags = inFlag | USBD_START_ISO_TRANSFER_ASAP;
    i.TransferBuffer = transfers[2].buffer.data();
    i.TransferBufferLength = 576;
    i.NumberOfPackets = 3;
    for (ULONG k = 0; k < 3; ++k) i.IsoPacket[k].Offset = 192 * k;
    std::vector<std::shared_ptr<kmodel::IoCall>> submitted;
    for (auto& t : transfers) {
        t.length = t.urb()->UrbBulkOrInterruptTransfer.TransferBufferLength;
        t.call = kmodel::IoCall::internalControl(queue, IOCTL_INTERNAL_USB_SUBMIT_URB, t.urb());
        submitted.push_back(t.call);
    }
    const auto taken = [&] {
        size_t done = 0;
        for (auto& c : submitted) done += c->done() ? 1 : 0;
        return pendingCount(ctx->PendingQueue) + done >= 3;
    };
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!taken()) {
        check(std::chrono::steady_clock::now() < deadline);
        std::this_thread::sleep_for(1ms);
    }
    calls.insert(calls.end(), submitted.begin(), submitted.end());
}

// The device on port 1 as the stack adds it, with a started bulk IN endpoint.
UCXENDPOINT stackEndpoint(WDFDEVICE device) {
    UCXUSBDEVICE_INFO info{};
    info.Size = sizeof(info);
    info.DeviceSpeed = UsbHighSpeed;
    info.PortPath.PortPathDepth = 1;
    info.PortPath.PortPath[0] = 1;
    UCXUSBDEVICE usb = nullptr;
    check(kmodel::ucxUsbDeviceAdd(device, info, &usb) == STATUS_SUCCESS);
    UCXENDPOINT ep0 = nullptr, in = nullptr;
    check(kmodel::ucxDefaultEndpointAdd(usb, 64, &ep0) == STATUS_SUCCESS);
    const USB_ENDPOINT_DESCRIPTOR bulkIn{7, USB_ENDPOINT_DESCRIPTOR_TYPE, 0x81, USB_ENDPOINT_TYPE_BULK, 512, 0};
    check(kmodel::ucxEndpointAdd(usb, bulkIn, nullptr, &in) == STATUS_SUCCESS);
    check(kmodel::ucxEndpointCall(in, kmodel::EndpointCall::Start));
    return in;
}

// The endpoint's abort, or its reset, until it has ended.
void endEndpoint(UCXENDPOINT endpoint, bool reset, ENDPOINT_RESET* resetParams) {
    if (!reset) {
        check(kmodel::ucxEndpointCall(endpoint, kmodel::EndpointCall::Abort));
        check(kmodel::ucxWaitEndpoint(
            endpoint, [](const kmodel::UcxEndpointView& v) { return v.abortsCompleted == 1; }, 10s));
        return;
    }
    resetParams->Endpoint = endpoint;
    auto call = kmodel::ucxEndpointRequest(endpoint, kmodel::EndpointRequestCall::Reset, resetParams);
    check(call && call->wait(10s) && call->completions() == 1);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // A registry of the fuzzer's own unless the caller chose one, gone again when
    // the run ends (a run that crashes leaves it beside its crash input).
    if (!std::getenv("VELM_REGISTRY_DIR")) {
        const char* tmp = std::getenv("TMPDIR");
        static std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/velm-fuzz-registry-XXXXXX";
        if (mkdtemp(dir.data())) {
            setenv("VELM_REGISTRY_DIR", dir.c_str(), 0);
            std::atexit([] {
                std::error_code ignored;
                std::filesystem::remove_all(dir, ignored);
            });
        }
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1u << 20)) return 0;
    const unsigned mode = (size > 0 ? data[0] : 0u) | (size > 1 ? data[1] << 8 : 0u);
    size_t at = std::min<size_t>(size, 2);
    struct Write {
        std::vector<uint8_t> bytes;
        bool otherClient;
    };
    std::vector<Write> writes;
    while (at + 4 <= size && writes.size() < 16) {
        size_t n = data[at] | static_cast<size_t>(data[at + 1]) << 8 | static_cast<size_t>(data[at + 2]) << 16 |
                   static_cast<size_t>(data[at + 3]) << 24;
        at += 4;
        const bool otherClient = (mode & 2048) && (n & 0x80000000u);
        if (mode & 2048) n &= 0x7FFFFFFFu;
        n = std::min(n, size - at);
        writes.push_back(Write{std::vector<uint8_t>(data + at, data + at + n), otherClient});
        at += n;
    }

    std::vector<std::shared_ptr<kmodel::IoCall>> calls;
    std::vector<Transfer> transfers;
    {
        kmodel::Framework fw;
        check(fw.loadDriver(DriverEntry, registryPath()) == STATUS_SUCCESS);
        WDFDEVICE device = nullptr;
        check(fw.addDevice(&device) == STATUS_SUCCESS);
        WDF_CONTROLLER_CONTEXT* ctx = VelmControllerContext(device);
        if (mode & 1) calls.push_back(kmodel::IoCall::deviceControl(device, IOCTL_HCD_USERSPACE_RX, {}, 4096));
        if (mode & 2) calls.push_back(kmodel::IoCall::deviceControl(device, IOCTL_HCD_USERSPACE_RX, {}, 8));
        if (mode & 4) {
            auto waiting = kmodel::IoCall::internalControl(ctx->PendingQueue, 0x220003, nullptr);
            WDF_OBJECT_ATTRIBUTES a;
            WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&a, REQUEST_CONTEXT);
            PVOID context = nullptr;
            check(WdfObjectAllocateContext(waiting->request(), &a, &context) == STATUS_SUCCESS);
            static_cast<REQUEST_CONTEXT*>(context)->RequestId = 1;
            static_cast<REQUEST_CONTEXT*>(context)->DeviceAddress = 1;
            calls.push_back(waiting);
        }
        WDFQUEUE endpoint = nullptr;
        UCXENDPOINT stackIn = nullptr;
        ENDPOINT_RESET resetParams{};
        const bool out = (mode & 32) != 0;
        const bool atMoment = (mode & 256) && (mode & (16 | 512));
        // The other client of 2048; it goes before the framework.
        std::unique_ptr<kmodel::FileHandle> other;
        if (mode & 2048) other = std::make_unique<kmodel::FileHandle>(device);
        if (other && (mode & 4096)) {
            for (int i = 0; i < 2; ++i)
                calls.push_back(
                    kmodel::IoCall::deviceControl(device, IOCTL_HCD_USERSPACE_RX, {}, 4096, {}, other->object()));
        }
        // Whose login came last: a logout from anyone else must be refused.
        enum class LoggedIn { Nobody, Caller, OtherClient };
        LoggedIn last = (mode & (16 | 512)) ? LoggedIn::Caller : LoggedIn::Nobody;
        const auto makeWrites = [device, &writes, &other, &last] {
            for (auto& w : writes) {
                auto call = kmodel::IoCall::deviceControl(device, IOCTL_HCD_USERSPACE_TX, w.bytes, 0, {},
                                                          w.otherClient ? other->object() : nullptr);
                // Every write is answered: none is left with the driver.
                check(call->wait(10s));
                check(call->completions() == 1);
                MSG_HEADER_FIELDS h;
                if (!MsgReadHeader(w.bytes.data(), w.bytes.size(), &h) || MsgTotalSize(h) != w.bytes.size() ||
                    h.handlerClass != HANDLER_CHANNEL)
                    continue;
                const LoggedIn sender = w.otherClient ? LoggedIn::OtherClient : LoggedIn::Caller;
                if (h.type == MSG_HUB_LOGIN) last = sender;
                if (h.type == MSG_HUB_LOGOUT && sender != last) check(call->result().status == STATUS_ACCESS_DENIED);
            }
        };
        if (mode & (16 | 512)) {
            std::vector<uint8_t> login(33, 0);
            login[0] = MSG_HUB_LOGIN;
            auto call = kmodel::IoCall::deviceControl(device, IOCTL_HCD_USERSPACE_TX, login, 0);
            check(call->wait(10s) && call->result().status == STATUS_SUCCESS);
            endpoint = plugEndpoint(device, ctx, out);
            if (mode & 512) stackIn = stackEndpoint(device);
        }
        // The moment: the abort's or reset's message (512), else the bulk
        // transfer's, is being made after its port was read.
        const char* moment = (mode & 512) ? "pool:kq04" : "pool:kq07";
        if (atMoment) fw.beforeCall(moment, makeWrites);
        if ((mode & 16) && (atMoment || !(mode & 128))) leaveTransfers(endpoint, ctx, out, transfers, calls);
        if (atMoment && (mode & 512)) endEndpoint(stackIn, (mode & 1024) != 0, &resetParams);
        // Past the moment (or it never came): nothing more is written then.
        if (atMoment) fw.beforeCall(moment, [] {});
        if (!atMoment) makeWrites();
        if ((mode & 16) && !atMoment && (mode & 128)) leaveTransfers(endpoint, ctx, out, transfers, calls);
        if (!atMoment && (mode & 512)) endEndpoint(stackIn, (mode & 1024) != 0, &resetParams);
        if (mode & 64) {
            for (auto& c : calls) c->cancel();
        }
        if (mode & 8) EndManagerSession(device);
    }
    // The framework is gone: whatever the driver still held was completed once.
    for (auto& c : calls) check(c->done() && c->completions() == 1);
    // A transfer completed as cancelled says so in its URB: a cancel that meets
    // an answer the hub gave (its data copied, its URB filled in) leaves it be.
    for (auto& t : transfers) {
        check(t.call->result().status != STATUS_CANCELLED || t.urb()->UrbHeader.Status == USBD_STATUS_CANCELED);
        t.call.reset();
    }
    calls.clear();
    // No answer made a transfer report more bytes than its buffer holds.
    for (auto& t : transfers) check(t.urb()->UrbBulkOrInterruptTransfer.TransferBufferLength <= t.length);
    check(kmodel::Framework::liveObjects() == 0);
    return 0;
}
