// USB devices and endpoints on the root hub's ports, driven as the stack drives
// them: endpoint queues with their port and descriptor, enable and disable,
// purge, abort and reset with the messages they send the manager, the device
// reset that waits for the hub, and static streams with a queue per stream.

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/TestEnv.h"
#include "tests/unit/driver/RootHubFixture.h"

namespace {

using kmodel::EndpointCall;
using kmodel::EndpointRequestCall;
using kmodel::UsbDeviceCall;

const USB_ENDPOINT_DESCRIPTOR kBulkIn{7, USB_ENDPOINT_DESCRIPTOR_TYPE, 0x81, USB_ENDPOINT_TYPE_BULK, 512, 0};
const USB_ENDPOINT_DESCRIPTOR kBulkOut{7, USB_ENDPOINT_DESCRIPTOR_TYPE, 0x02, USB_ENDPOINT_TYPE_BULK, 1024, 0};
const USB_SUPERSPEED_ENDPOINT_COMPANION_DESCRIPTOR kCompanion{6, USB_SUPERSPEED_ENDPOINT_COMPANION_DESCRIPTOR_TYPE, 15,
                                                              4, 0};

Bytes bytesOf(DRIVER_MSG m) {
    Bytes b(m.bytes, m.bytes + m.size);
    FreeDriverMsg(&m);
    return b;
}

uint32_t requestIdOf(const Bytes& msg) {
    return msg.size() < 9 ? 0 : static_cast<uint32_t>(msg[5] | msg[6] << 8 | msg[7] << 16 | msg[8] << 24);
}

class DevicesTest : public RootHubTest {
protected:
    // A device of this speed bound by the manager (address 5, through its
    // handle Manager, null for the fixture's) and announced by the stack on its
    // port, with its default endpoint.
    void plugDevice(uint8_t speed, uint16_t expectedPort, WDFFILEOBJECT manager = nullptr) {
        ASSERT_EQ(writeThrough(manager, bindMsg(5, speed)), STATUS_SUCCESS);
        ASSERT_EQ(readThrough(manager), assignmentMsg(5, expectedPort));
        UCXUSBDEVICE_INFO info{};
        info.Size = sizeof(info);
        info.DeviceSpeed = static_cast<USB_DEVICE_SPEED>(speed);
        info.PortPath.PortPathDepth = 1;
        info.PortPath.PortPath[0] = expectedPort;
        ASSERT_EQ(kmodel::ucxUsbDeviceAdd(device, info, &usbDevice), STATUS_SUCCESS);
        ASSERT_EQ(kmodel::ucxDefaultEndpointAdd(usbDevice, speed == 3 ? 512 : 64, &ep0), STATUS_SUCCESS);
    }

    WDFQUEUE queueOf(UCXENDPOINT endpoint) {
        kmodel::UcxEndpointView view;
        EXPECT_TRUE(kmodel::ucxEndpoint(endpoint, &view));
        return view.queue;
    }

    // The requests waiting in a queue (not yet taken by the driver); with
    // `only`, whether that one does.
    size_t waitingIn(WDFQUEUE queue, WDFREQUEST only = nullptr) {
        size_t n = 0;
        WDFREQUEST previous = nullptr;
        for (;;) {
            WDFREQUEST found = nullptr;
            NTSTATUS status = WdfIoQueueFindRequest(queue, previous, nullptr, nullptr, &found);
            if (previous) WdfObjectDereference(previous);
            if (!NT_SUCCESS(status) || status == STATUS_NO_MORE_ENTRIES) return n;
            if (!only || found == only) ++n;
            previous = found;
        }
    }
    // A stopped queue answers a retrieval with "paused" and keeps its requests
    // (a running one would hand them over). The stop is made before the call
    // that stops the queue completes, and a submit puts its request in the
    // queue before it returns: nothing here is left to the machine's speed.
    bool holds(WDFQUEUE queue) {
        WDFREQUEST taken = nullptr;
        const NTSTATUS status = WdfIoQueueRetrieveNextRequest(queue, &taken);
        if (NT_SUCCESS(status) && status != STATUS_NO_MORE_ENTRIES) WdfRequestComplete(taken, STATUS_CANCELLED);
        return status == STATUS_WDF_PAUSED && waitingIn(queue) == 1;
    }
    // The queue's ready notification runs on a worker, which a busy machine
    // may start late: waited for as long as a test is patient.
    bool drains(WDFQUEUE queue) {
        return testenv::waitFor([&] { return waitingIn(queue) == 0; }, testenv::kPatience, 1ms);
    }

    std::shared_ptr<kmodel::IoCall> usbDeviceRequest(UsbDeviceCall call, void* params) {
        auto io = kmodel::ucxUsbDeviceRequest(usbDevice, call, params);
        EXPECT_TRUE(io);
        return io;
    }
    // The extension presents the request on a worker; a stop or a start it
    // makes has taken effect once it completes.
    NTSTATUS usbDeviceCall(UsbDeviceCall call, void* params) {
        auto io = usbDeviceRequest(call, params);
        EXPECT_TRUE(io && io->wait(testenv::kPatience));
        return io && io->done() ? io->result().status : STATUS_PENDING;
    }
    // Stops or starts endpoints as the stack's endpoints-configure does.
    void configure(std::vector<UCXENDPOINT> enable, std::vector<UCXENDPOINT> disable) {
        ENDPOINTS_CONFIGURE c{};
        c.Header.Size = sizeof(c);
        c.EndpointsToEnableCount = static_cast<ULONG>(enable.size());
        c.EndpointsToEnable = enable.data();
        c.EndpointsToDisableCount = static_cast<ULONG>(disable.size());
        c.EndpointsToDisable = disable.data();
        c.ConfigurationValue = 1;
        EXPECT_EQ(usbDeviceCall(UsbDeviceCall::EndpointsConfigure, &c), STATUS_SUCCESS);
    }

    // The stack asks the device on ep0 for the first Length bytes of its device
    // descriptor, as its enumeration begins; the data lands in Data.
    std::shared_ptr<kmodel::IoCall> getDeviceDescriptor(uint16_t length, Bytes** data) {
        Bytes& descriptor = buffers.emplace_back(length, 0);
        URB& urb = *urbs.emplace_back(std::make_unique<URB>());
        urb = URB{};
        urb.UrbHeader.Function = URB_FUNCTION_CONTROL_TRANSFER;
        urb.UrbHeader.Length = sizeof(URB_CONTROL_TRANSFER);
        const USB_DEFAULT_PIPE_SETUP_PACKET getDescriptor{0x80, 0x06, 0x0100, 0, length};
        std::memcpy(urb.UrbControlTransfer.SetupPacket, &getDescriptor, sizeof(getDescriptor));
        urb.UrbControlTransfer.TransferFlags = USBD_TRANSFER_DIRECTION_IN;
        urb.UrbControlTransfer.TransferBuffer = descriptor.data();
        urb.UrbControlTransfer.TransferBufferLength = static_cast<ULONG>(descriptor.size());
        if (data) *data = &descriptor;
        auto io = kmodel::ucxSubmitUrb(ep0, &urb);
        EXPECT_TRUE(io);
        return io;
    }

    // The stack asks the device for its device descriptor (8 bytes, landing in
    // *Descriptor): Transfer is the stack's request, Sent the control transfer
    // that the manager (through its handle Manager) reads for it.
    void askDescriptor(WDFFILEOBJECT manager, std::shared_ptr<kmodel::IoCall>* transfer, Bytes* sent,
                       Bytes** descriptor = nullptr) {
        *transfer = getDeviceDescriptor(8, descriptor);
        ASSERT_TRUE(*transfer);
        *sent = readThrough(manager);
        ASSERT_GE(sent->size(), 33u);
        ASSERT_EQ((*sent)[MSG_OFFSET_TYPE], MSG_CONTROL_TRANSFER);
    }

    // The hub's answer to a control transfer of the device at address 5, as the
    // manager writes it: 8 bytes, the status, the actual length, the data.
    static Bytes ctrlAck(uint64_t handlerClass, uint32_t requestId, const Bytes& data) {
        Bytes payload(16, 0);
        payload[12] = static_cast<uint8_t>(data.size());
        payload.insert(payload.end(), data.begin(), data.end());
        return managerMsg(0, handlerClass, requestId, 5, payload);
    }

    std::shared_ptr<kmodel::IoCall> submit(UCXENDPOINT endpoint) {
        urbs.emplace_back(std::make_unique<URB>());
        URB* urb = urbs.back().get();
        *urb = URB{};
        urb->UrbHeader.Function = URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;
        auto io = kmodel::ucxSubmitUrb(endpoint, urb);
        EXPECT_TRUE(io);
        return io;
    }

    UCXUSBDEVICE usbDevice = nullptr;
    UCXENDPOINT ep0 = nullptr;
    std::vector<std::unique_ptr<URB>> urbs;  // live until the test ends
    std::deque<Bytes> buffers;               // the URBs' transfer buffers, as long
};

TEST_F(DevicesTest, EveryEndpointGetsAManualQueueWithItsPortAndDescriptor) {
    ASSERT_EQ(start(), STATUS_SUCCESS);
    plugDevice(2, 1);
    EXPECT_TRUE(logged("[velm3] INFO :EvtControllerUsbDeviceAdd(line ") && logged(") DeviceSpeed=2"));
    const UCX_DEVICE_CONTEXT* d = WdfObjectGet_UCX_DEVICE_CONTEXT(usbDevice);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->PortNumber, 1);
    EXPECT_EQ(d->Device, device);

    UCXENDPOINT in = nullptr, out = nullptr;
    ASSERT_EQ(kmodel::ucxEndpointAdd(usbDevice, kBulkIn, nullptr, &in), STATUS_SUCCESS);
    EXPECT_TRUE(logged(") ep=0x81,bmAttributes=0x02,MaxPacketSize=512,epLen=7, NO SSCD"));
    ASSERT_EQ(kmodel::ucxEndpointAdd(usbDevice, kBulkOut, &kCompanion, &out), STATUS_SUCCESS);
    EXPECT_TRUE(logged(") ep=0x02,bmAttributes=0x02,MaxPacketSize=1024,epLen=7,SSECD:bMaxBurst=0x0f,bmAttributes=0x04,"
                       "wBytesPerInterval=0x0000"));

    struct Case {
        const char* name;
        UCXENDPOINT endpoint;
        UCHAR isDefault;
        ENDPOINT_QUEUE_CONTEXT queue;
    } cases[] = {
        {"default endpoint", ep0, 1, {1, 0, 0, 0, 0, 0, 0, 1, ep0}},
        {"bulk IN", in, 0, {1, 7, 5, 0x81, 2, 512, 0, 1, in}},
        {"bulk OUT", out, 0, {1, 7, 5, 0x02, 2, 1024, 0, 1, out}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const UCX_ENDPOINT_CONTEXT* e = WdfObjectGet_UCX_ENDPOINT_CONTEXT(c.endpoint);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->IsDefault, c.isDefault);
        EXPECT_EQ(e->Queue, queueOf(c.endpoint)) << "the queue the extension was given";
        EXPECT_EQ(WdfIoQueueGetDevice(e->Queue), device);
        const ENDPOINT_QUEUE_CONTEXT* q = WdfObjectGet_ENDPOINT_QUEUE_CONTEXT(e->Queue);
        ASSERT_NE(q, nullptr);
        EXPECT_EQ(q->PortNumber, c.queue.PortNumber);
        EXPECT_EQ(q->bLength, c.queue.bLength);
        EXPECT_EQ(q->bDescriptorType, c.queue.bDescriptorType);
        EXPECT_EQ(q->bEndpointAddress, c.queue.bEndpointAddress);
        EXPECT_EQ(q->bmAttributes, c.queue.bmAttributes);
        EXPECT_EQ(q->Endpoint, c.queue.Endpoint);
        EXPECT_EQ(q->wMaxPacketSize, c.queue.wMaxPacketSize);
        EXPECT_EQ(q->bInterval, c.queue.bInterval);
        EXPECT_EQ(q->PortGeneration, c.queue.PortGeneration) << "the port's first device";
    }

    // A device the controller cannot create is refused with its status.
    fw->failCall("UcxUsbDeviceCreate", STATUS_INSUFFICIENT_RESOURCES);
    UCXUSBDEVICE second = nullptr;
    UCXUSBDEVICE_INFO info{};
    info.PortPath.PortPath[0] = 2;
    EXPECT_EQ(kmodel::ucxUsbDeviceAdd(device, info, &second), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(second, nullptr);
    EXPECT_TRUE(logged("[velm3] ERROR:EvtControllerUsbDeviceAdd(line ") && logged(") 0xc000009a"));
}

TEST_F(DevicesTest, ADisabledDeviceHoldsItsTransfersUntilItIsEnabledAgain) {
    ASSERT_EQ(start(), STATUS_SUCCESS);
    plugDevice(2, 1);
    USBDEVICE_DISABLE disable{};
    disable.DefaultEndpoint = ep0;
    EXPECT_EQ(usbDeviceCall(UsbDeviceCall::Disable, &disable), STATUS_SUCCESS);
    auto transfer = submit(ep0);
    EXPECT_TRUE(holds(queueOf(ep0))) << "a stopped queue holds it";

    USBDEVICE_ENABLE enable{};
    enable.DefaultEndpoint = ep0;
    EXPECT_EQ(usbDeviceCall(UsbDeviceCall::Enable, &enable), STATUS_SUCCESS);
    EXPECT_TRUE(drains(queueOf(ep0))) << "the transfer path takes it once the queue runs";

    // Endpoints-configure stops the endpoints to disable and starts those to enable.
    UCXENDPOINT in = nullptr;
    ASSERT_EQ(kmodel::ucxEndpointAdd(usbDevice, kBulkIn, nullptr, &in), STATUS_SUCCESS);
    configure({}, {in});
    submit(in);
    EXPECT_TRUE(holds(queueOf(in)));
    configure({in}, {});
    EXPECT_TRUE(drains(queueOf(in)));
    EXPECT_TRUE(logged(") EndpointsToEnableCount=1,EndpointsToEnable=0x"));
}

// The abort ends the endpoint's transfers before it ends itself: those still
// in its queue, and one that already went to the hub and waits for its answer.
TEST_F(DevicesTest, AbortTellsTheHubAndEndsOnlyOnceEveryTransferOfTheEndpointHasCompleted) {
    ASSERT_EQ(start(), STATUS_SUCCESS);
    plugDevice(2, 1);
    UCXENDPOINT in = nullptr;
    ASSERT_EQ(kmodel::ucxEndpointAdd(usbDevice, kBulkIn, nullptr, &in), STATUS_SUCCESS);
    configure({in}, {});
    auto sent = submit(in);
    const URB* sentUrb = urbs.back().get();
    ASSERT_EQ(readOne()[0], MSG_BULK_INTERRUPT_TRANSFER) << "it waits for the hub's answer";
    configure({}, {in});
    auto first = submit(in);
    auto second = submit(in);

    ASSERT_TRUE(kmodel::ucxEndpointCall(in, EndpointCall::Abort));
    EXPECT_EQ(readOne(), bytesOf(BuildPipeRequestMsg(MSG_ABORT_PIPE, 5, 0x81)));
    ASSERT_TRUE(kmodel::ucxWaitEndpoint(in, [](const kmodel::UcxEndpointView& v) { return v.abortsCompleted == 1; }, 5s));
    EXPECT_TRUE(sent->done() && first->done() && second->done()) << "their callers have them before the abort ends";
    ASSERT_TRUE(fw->waitForDebugLine("[velm3] INFO :ReleaseEndpointTransfer(line ", 5s));
    const auto lines = fw->debugLines();
    const auto firstOf = [&](const std::string& text) {
        return std::find_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != l.npos; });
    };
    const auto aborted = firstOf("[velm3] INFO :ReleaseEndpointTransfer(line ");
    ASSERT_NE(aborted, lines.end());
    EXPECT_EQ(std::count_if(lines.begin(), aborted,
                            [](const std::string& l) { return l.find("[velm3] WARN :EvtIoCanceledOnQueue(line ") != l.npos; }),
              2);
    for (const auto* call : {&sent, &first, &second}) EXPECT_EQ((*call)->result().status, STATUS_CANCELLED);
    EXPECT_EQ(sentUrb->UrbHeader.Status, USBD_STATUS_CANCELED);
    EXPECT_TRUE(logged(") address 5, ep 0x81"));
    EXPECT_EQ(waitingIn(ctx->PendingQueue), 0u) << "nothing of it waits for the hub any more";
    // The abort's own message went after the transfer the hub held: it needs
    // no other. The next message is the endpoint's next transfer.
    configure({in}, {});
    auto next = submit(in);
    EXPECT_EQ(readOne()[0], MSG_BULK_INTERRUPT_TRANSFER) << "a second abort went";

    // Start runs the queue again; purge empties it without stopping it.
    ASSERT_TRUE(kmodel::ucxEndpointCall(in, EndpointCall::Start));
    ASSERT_TRUE(fw->waitForDebugLine("[velm3] INFO :EvtUcxEndpointStart(line ", 5s));
    submit(in);
    EXPECT_TRUE(drains(queueOf(in)));
    ASSERT_TRUE(kmodel::ucxEndpointCall(in, EndpointCall::Purge));
    EXPECT_TRUE(kmodel::ucxWaitEndpoint(in, [](const kmodel::UcxEndpointView& v) { return v.purgesCompleted == 1; }, 5s));
    EXPECT_TRUE(logged("[velm3] WARN :EvtUcxEndpointPurge(line "));
    EXPECT_TRUE(fw->waitForDebugLine("[velm3] INFO :Endpoint_WdfEvtPurgeComplete(line ", 5s));
}

// The purge too ends the endpoint's transfers before it ends itself: one that
// went to the hub and waits for its answer is cancelled, and the hub is told to
// give it up.
TEST_F(DevicesTest, APurgeEndsOnlyOnceTheTransfersWaitingForTheHubHaveCompleted) {
    ASSERT_EQ(start(), STATUS_SUCCESS);
    plugDevice(2, 1);
    UCXENDPOINT in = nullptr;
    ASSERT_EQ(kmodel::ucxEndpointAdd(usbDevice, kBulkIn, nullptr, &in), STATUS_SUCCESS);
    configure({in}, {});
    auto sent = submit(in);
    const URB* sentUrb = urbs.back().get();
    ASSERT_EQ(readOne()[0], MSG_BULK_INTERRUPT_TRANSFER) << "it waits for the hub's answer";

    ASSERT_TRUE(kmodel::ucxEndpointCall(in, EndpointCall::Purge));
    ASSERT_TRUE(kmodel::ucxWaitEndpoint(in, [](const kmodel::UcxEndpointView& v) { return v.purgesCompleted == 1; }, 5s));
    EXPECT_TRUE(sent->done()) << "its caller has it before the purge ends";
    EXPECT_EQ(sent->result().status, STATUS_CANCELLED);
    EXPECT_EQ(sentUrb->UrbHeader.Status, USBD_STATUS_CANCELED);
    EXPECT_EQ(waitingIn(ctx->PendingQueue), 0u);
    EXPECT_EQ(readOne(), bytesOf(BuildPipeRequestMsg(MSG_ABORT_PIPE, 5, 0x81)));
}

// A transfer posted while the abort's own message is being made may reach the
// hub after that message: the hub is told once more, and only then.
TEST_F(DevicesTest, ATransferPostedBesideTheAbortsMessageIsAbortedOnceMore) {
    ASSERT_EQ(start(), STATUS_SUCCESS);
    plugDevice(2, 1);
    UCXENDPOINT in = nullptr;
    ASSERT_EQ(kmodel::ucxEndpointAdd(usbDevice, kBulkIn, nullptr, &in), STATUS_SUCCESS);
    configure({in}, {});
    std::shared_ptr<kmodel::IoCall> beside;
    fw->beforeCall("pool:kq04", [&] {
        // counted after the abort noted the count, and posted before its message
        const LONG before = InterlockedCompareExchange(&ctx->TransferPosts, 0, 0);
        beside = submit(in);
        EXPECT_TRUE(testenv::waitFor([&] { return InterlockedCompareExchange(&ctx->TransferPosts, 0, 0) != before; }));
    });
    ASSERT_TRUE(kmodel::ucxEndpointCall(in, EndpointCall::Abort));
    ASSERT_TRUE(kmodel::ucxWaitEndpoint(in, [](const kmodel::UcxEndpointView& v) { return v.abortsCompleted == 1; }, 5s));
    ASSERT_TRUE(beside && beside->wait(5s));
    EXPECT_EQ(beside->result().status, STATUS_CANCELLED);
    std::vector<Bytes> sent;
    for (int i = 0; i < 3; ++i) sent.push_back(readOne());
    const Bytes abort = bytesOf(BuildPipeRequestMsg(MSG_ABORT_PIPE, 5, 0x81));
    EXPECT_EQ(std::count(sent.begin(), sent.end(), abort), 2);
    EXPECT_EQ(sent.back(), abort) << "the last word the hub has of the endpoint is an abort";
}

// The last transfer of an endpoint completes and ends the purge that waited for
// it; at that moment the extension starts the endpoint again, a transfer goes to
// the hub, and an abort begins. The abort ends only after that transfer, which
// waits behind the completing one, never with the purge's completion.
TEST_F(DevicesTest, AnAbortThatBeginsAsAPurgeEndsWaitsForItsOwnTransfers) {
    ASSERT_EQ(start(), STATUS_SUCCESS);
    plugDevice(2, 1);
    UCXENDPOINT in = nullptr;
    ASSERT_EQ(kmodel::ucxEndpointAdd(usbDevice, kBulkIn, nullptr, &in), STATUS_SUCCESS);
    configure({in}, {});
    auto first = submit(in);
    const Bytes sent = readOne();
    ASSERT_EQ(sent[0], MSG_BULK_INTERRUPT_TRANSFER);

    // The hub's answer takes the transfer out of the pending queue; before the
    // completion DPC is queued for it the purge runs to its own release, so the
    // answered transfer is the endpoint's last and ends the purge on the DPC.
    bool purged = false;
    fw->beforeCall("WdfDpcEnqueue", [&] {
        ASSERT_TRUE(kmodel::ucxEndpointCall(in, EndpointCall::Purge));
        ASSERT_TRUE(fw->waitForDebugLine("[velm3] INFO :Endpoint_WdfEvtPurgeComplete(line ", 5s));
        purged = kmodel::waitQueueCallbacksIdle(queueOf(in), 5s);
    });
    std::shared_ptr<kmodel::IoCall> second;
    bool aborting = false;
    fw->beforeCall("UcxEndpointPurgeComplete", [&] {
        ASSERT_TRUE(kmodel::ucxEndpointCall(in, EndpointCall::Start));
        // The queue takes transfers again once the start has run.
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        do {
            second = submit(in);
            if (!second->done()) break;
            std::this_thread::sleep_for(1ms);
        } while (std::chrono::steady_clock::now() < deadline);
        ASSERT_FALSE(second->done());
        ASSERT_EQ(readOne()[0], MSG_BULK_INTERRUPT_TRANSFER);
        // The abort cancels it; its completion waits behind this one on the DPC.
        ASSERT_TRUE(kmodel::ucxEndpointCall(in, EndpointCall::Abort));
        ASSERT_TRUE(fw->waitForDebugLine("[velm3] INFO :Endpoint_WdfEvtAbortComplete(line ", 5s));
        aborting = kmodel::waitQueueCallbacksIdle(queueOf(in), 5s);
    });
    EXPECT_EQ(writeAndWait(managerMsg(MSG_BULK_INTERRUPT_TRANSFER, HANDLER_BULK_INTERRUPT, requestIdOf(sent), 5,
                                      {0, 0, 0, 0})),
              STATUS_SUCCESS);
    ASSERT_TRUE(kmodel::ucxWaitEndpoint(
        in, [](const kmodel::UcxEndpointView& v) { return v.purgesCompleted == 1 && v.abortsCompleted == 1; }, 5s));
    EXPECT_TRUE(purged && aborting);
    EXPECT_TRUE(first->done());
    EXPECT_EQ(first->result().status, STATUS_SUCCESS);
    ASSERT_TRUE(second);
    EXPECT_TRUE(second->done()) << "its caller has it before the abort ends";
    EXPECT_EQ(second->result().status, STATUS_CANCELLED);
}

TEST_F(DevicesTest, ADeviceThatLeftItsPortTellsTheHubNothingOfItsEndpointsOrItsReset) {
    ASSERT_EQ(start(), STATUS_SUCCESS);
    struct Case {
        const char* name;
        // Takes the device (address 5, port 1) away before the stack lets it go.
        std::function<void()> leave;
        uint32_t unbindAfter;
    } cases[] = {
        // The port reads address 0, which names no device.
        {"unbound", [&] { ASSERT_EQ(writeAndWait(unbindMsg(5)), STATUS_SUCCESS); }, 0},
        // The next manager's device has the port: the abort and reset must not
        // name it, and the next manager hears nothing of the first one's device.
        {"its manager's session ended and the next one's device took the port",
         [&] {
             login();
             ASSERT_EQ(writeAndWait(bindMsg(6, 2)), STATUS_SUCCESS);
             ASSERT_EQ(readOne(), assignmentMsg(6, 1));
         },
         6},
    };
    ULONG round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(plugDevice(2, 1));
        UCXENDPOINT in = nullptr;
        ASSERT_EQ(kmodel::ucxEndpointAdd(usbDevice, kBulkIn, nullptr, &in), STATUS_SUCCESS);
        ASSERT_NO_FATAL_FAILURE(c.leave());

        fw->clearDebugLines();
        ENDPOINT_RESET reset{};
        reset.Endpoint = in;
        auto io = kmodel::ucxEndpointRequest(in, EndpointRequestCall::Reset, &reset);
        ASSERT_TRUE(io && io->wait(5s));
        EXPECT_EQ(io->result().status, STATUS_SUCCESS);
        ASSERT_TRUE(kmodel::ucxEndpointCall(in, EndpointCall::Abort));
        ASSERT_TRUE(kmodel::ucxWaitEndpoint(in, [](const kmodel::UcxEndpointView& v) { return v.abortsCompleted == 1; }, 5s));
        EXPECT_TRUE(logged(") address 0, ep 0x81") && logged(") Address 0, Ep 0x81"));
        // A device reset has no device to name: it fails at once.
        USBDEVICE_RESET deviceReset{};
        deviceReset.DefaultEndpoint = ep0;
        auto resetting = usbDeviceRequest(UsbDeviceCall::Reset, &deviceReset);
        ASSERT_TRUE(resetting->wait(5s)) << "the reset waits for an answer about a device nobody has";
        EXPECT_EQ(resetting->result().status, STATUS_NO_SUCH_DEVICE);
        DRIVER_MSG m = BuildPortAssignmentMsg(++round, 99);
        const Bytes marker(m.bytes, m.bytes + m.size);
        ASSERT_EQ(PostMsg(&m, device), STATUS_SUCCESS);
        EXPECT_EQ(readOne(), marker) << "no abort or reset of either kind went to the manager";

        if (c.unbindAfter) {
            ASSERT_EQ(writeAndWait(unbindMsg(c.unbindAfter)), STATUS_SUCCESS);
        }
        kmodel::ucxUsbDeviceDelete(usbDevice);
    }
}

TEST_F(DevicesTest, EndpointResetIsSentAtOnceAndADeviceResetWaitsForTheHub) {
    ASSERT_EQ(start(), STATUS_SUCCESS);
    plugDevice(2, 1);
    UCXENDPOINT in = nullptr;
    ASSERT_EQ(kmodel::ucxEndpointAdd(usbDevice, kBulkIn, nullptr, &in), STATUS_SUCCESS);

    ENDPOINT_RESET reset{};
    reset.Endpoint = in;
    auto io = kmodel::ucxEndpointRequest(in, EndpointRequestCall::Reset, &reset);
    ASSERT_TRUE(io && io->wait(5s));
    EXPECT_EQ(io->result().status, STATUS_SUCCESS);
    EXPECT_EQ(readOne(), bytesOf(BuildPipeRequestMsg(MSG_RESET_PIPE, 5, 0x81)));
    EXPECT_TRUE(logged("[velm3] WARN :EvtUcxEndpointReset(line ") && logged(") Address 5, Ep 0x81"));

    USBDEVICE_RESET deviceReset{};
    deviceReset.DefaultEndpoint = ep0;
    UCXENDPOINT toDisable[] = {in};
    deviceReset.EndpointsToDisableCount = 1;
    deviceReset.EndpointsToDisable = toDisable;
    auto waiting = usbDeviceRequest(UsbDeviceCall::Reset, &deviceReset);
    const Bytes sent = readOne();
    const uint32_t id = requestIdOf(sent);
    EXPECT_NE(id, 0u);
    EXPECT_EQ(sent, bytesOf(BuildResetPortMsg(id, 5)));
    // The message goes out before the line that says so is written.
    EXPECT_TRUE(fw->waitForDebugLine(") Remote reset sent!", 5s) && logged(") Disabling 1 endpoints!"));
    EXPECT_FALSE(waiting->done()) << "it waits for the hub's answer";
    submit(in);
    EXPECT_TRUE(holds(queueOf(in))) << "the listed endpoint is stopped";

    // The device goes before the hub answers: the reset fails with it.
    EXPECT_EQ(writeAndWait(unbindMsg(5)), STATUS_SUCCESS);
    ASSERT_TRUE(waiting->wait(5s));
    EXPECT_EQ(waiting->result().status, STATUS_NO_SUCH_DEVICE);
}

TEST_F(DevicesTest, ADeviceResetWhoseSessionEndedBeforeItWasSentFailsAndNeverReachesTheNextManager) {
    ASSERT_EQ(start(), STATUS_SUCCESS);
    plugDevice(2, 1);
    // The next manager logs in after the reset found its device on the port and
    // before the reset waits for the hub: the login unplugs the port and fails
    // what waits already, and the next manager never bound address 5.
    fw->beforeCall("WdfRequestForwardToIoQueue",
                   [&] { EXPECT_EQ(writeAndWait(managerMsg(MSG_HUB_LOGIN, 0, 0, 0)), STATUS_SUCCESS); });
    USBDEVICE_RESET deviceReset{};
    deviceReset.DefaultEndpoint = ep0;
    auto resetting = usbDeviceRequest(UsbDeviceCall::Reset, &deviceReset);
    ASSERT_TRUE(resetting->wait(5s)) << "the reset waits for an answer nobody owes";
    EXPECT_EQ(resetting->result().status, STATUS_NO_SUCH_DEVICE);
    EXPECT_EQ(readOne()[0], MSG_HUB_LOGIN_ACK);
    DRIVER_MSG m = BuildPortAssignmentMsg(0xEE, 99);
    const Bytes marker(m.bytes, m.bytes + m.size);
    ASSERT_EQ(PostMsg(&m, device), STATUS_SUCCESS);
    EXPECT_EQ(readOne(), marker) << "no reset went to the next manager";
    kmodel::ucxUsbDeviceDelete(usbDevice);
}

// A bind that comes after a login has unplugged every port and before its
// answer opens the session: no session is open then, so the bind is refused,
// whoever writes it, and leaves no plug. The next session's first messages are
// its login answer, the port assignment of its own device (on the first port,
// which the refused bind did not take) and the stack's first request of that
// device; nothing of the refused bind's device.
TEST_F(DevicesTest, ABindBetweenALoginsUnplugAndItsAnswerLeavesNothingForTheNextSession) {
    const Bytes loginAnswer = managerMsg(MSG_HUB_LOGIN_ACK, 0, 0, 0, {0x00, 0x03});
    enum class Sender { LoggingIn, NeverLoggedIn, EarlierManager };
    struct Case {
        const char* name;
        Sender sender;
    } cases[] = {
        {"through the handle that is logging in", Sender::LoggingIn},
        {"from a client that never logged in", Sender::NeverLoggedIn},
        {"from the manager whose session the login ends", Sender::EarlierManager},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<kmodel::FileHandle> earlier, stray;
        fw.reset();
        ASSERT_EQ(DriverTest::start(), STATUS_SUCCESS);
        // The session before: a manager with a device on port 1.
        earlier = std::make_unique<kmodel::FileHandle>(device);
        stray = std::make_unique<kmodel::FileHandle>(device);
        ASSERT_NO_FATAL_FAILURE(loginThrough(earlier->object()));
        ASSERT_EQ(writeThrough(earlier->object(), bindMsg(7, 2)), STATUS_SUCCESS);
        ASSERT_EQ(readThrough(earlier->object()), assignmentMsg(7, 1));

        // The next manager (the fixture's writes) logs in. Its answer's list
        // node is the last thing made before the answer opens its session.
        const WDFFILEOBJECT sender = c.sender == Sender::LoggingIn        ? nullptr
                                     : c.sender == Sender::EarlierManager ? earlier->object()
                                                                          : stray->object();
        NTSTATUS windowBind = STATUS_PENDING;
        fw->beforeCall("pool:kq01", [&] {
            EXPECT_EQ(usb2(1).status & USB2_PORT_CONNECTION, 0) << "the login has unplugged the port";
            windowBind = writeThrough(sender, bindMsg(9, 2));
        });
        fw->clearDebugLines();
        ASSERT_EQ(writeAndWait(managerMsg(MSG_HUB_LOGIN, 0, 0, 0)), STATUS_SUCCESS);
        EXPECT_EQ(windowBind, STATUS_ACCESS_DENIED);
        EXPECT_EQ(linesWith(") DeviceBind of address 9 refused").size(), 1u);
        EXPECT_EQ(usb2(1).status & USB2_PORT_CONNECTION, 0) << "nothing is plugged when the session opens";
        EXPECT_EQ(usb2(2), (PortWords{0, 0}));

        EXPECT_EQ(readOne(), loginAnswer);
        ASSERT_NO_FATAL_FAILURE(plugDevice(2, 1));
        // The stack enumerates the device on port 1: its first request.
        std::shared_ptr<kmodel::IoCall> enumeration;
        Bytes first;
        ASSERT_NO_FATAL_FAILURE(askDescriptor(nullptr, &enumeration, &first));
        EXPECT_EQ(first[MSG_OFFSET_ADDRESS], 5) << "the manager's own device";

        // The device goes before the hub answers; the handles close.
        ASSERT_EQ(writeAndWait(unbindMsg(5)), STATUS_SUCCESS);
        ASSERT_TRUE(enumeration->wait(5s));
        EXPECT_EQ(enumeration->result().status, STATUS_NO_SUCH_DEVICE);
        kmodel::ucxUsbDeviceDelete(usbDevice);
        earlier.reset();
        stray.reset();
    }
}

// The hub's acknowledgements and the assigned-port list are taken only from the
// handle that holds the open session. A client that never logged in, a sender
// without a handle and the manager whose session a later login ended each write
// an acknowledgement of every class with the id of the control transfer that
// the manager's device waits on, a message of no known class with that id, and
// a port list: each acknowledgement and the list are refused with one line, the
// unknown message gets its usual answer, and none of them touches the transfer
// or the manager's pinned ports. The transfer then takes the data of the
// manager's own acknowledgement, and the manager's next device its pinned port.
TEST_F(DevicesTest, AcknowledgementsAndPortListsFromAnyoneButTheLoggedInManagerAreRefused) {
    const Bytes straysData(8, 0xEE), managersData{0x12, 0x01, 0x00, 0x02, 0x00, 0x00, 0x00, 0x40};
    for (const Stray kind : kStrays) {
        SCOPED_TRACE(nameOf(kind));
        Senders senders;
        ASSERT_NO_FATAL_FAILURE(restartBeside(kind, {}, &senders));
        const auto [manager, stray] = senders;
        // The manager pins its device hubA.12 to port 3, binds hubA.11 (port
        // 1), and the stack asks the device for its descriptor.
        ASSERT_EQ(writeThrough(manager, portListMsg(u"3=hubA.12")), STATUS_SUCCESS);
        ASSERT_NO_FATAL_FAILURE(plugDevice(2, 1, manager));
        Bytes* descriptor = nullptr;
        std::shared_ptr<kmodel::IoCall> transfer;
        Bytes sent;
        ASSERT_NO_FATAL_FAILURE(askDescriptor(manager, &transfer, &sent, &descriptor));
        const uint32_t id = requestIdOf(sent);
        fw->clearDebugLines();

        for (uint64_t handlerClass = HANDLER_STREAM; handlerClass <= HANDLER_RESET_PORT; ++handlerClass) {
            SCOPED_TRACE(handlerClass);
            EXPECT_EQ(writeThrough(stray, ctrlAck(handlerClass, id, straysData)), STATUS_ACCESS_DENIED);
            EXPECT_EQ(linesWith(") Acknowledgement of handler class " + std::to_string(handlerClass) + " (request " +
                                std::to_string(id) +
                                ") of address 5 refused: its sender does not hold the open manager session")
                          .size(),
                      1u);
        }
        EXPECT_EQ(writeThrough(stray, managerMsg(21, 9, id, 5)), STATUS_INVALID_PARAMETER);
        EXPECT_TRUE(logged(") Device at address 5 unknown msg->type 21 handler 9"));
        EXPECT_EQ(writeThrough(stray, portListMsg(u"1=hubB.99")), STATUS_ACCESS_DENIED);
        EXPECT_EQ(linesWith("AssignedPortMapping").size(), 1u);
        EXPECT_TRUE(
            logged(") AssignedPortMapping of address 0 refused: its sender does not hold the open manager session"));
        EXPECT_FALSE(transfer->done()) << "the transfer still waits for the manager's answer";

        EXPECT_EQ(writeThrough(manager, ctrlAck(HANDLER_CTRL, id, managersData)), STATUS_SUCCESS);
        ASSERT_TRUE(transfer->wait(5s));
        EXPECT_EQ(transfer->result().status, STATUS_SUCCESS);
        EXPECT_EQ(*descriptor, managersData);
        ASSERT_EQ(writeThrough(manager, bindMsg(6, 2, 12, "hubA")), STATUS_SUCCESS);
        EXPECT_EQ(readThrough(manager), assignmentMsg(6, 3)) << "the manager's list still pins the port";

        ASSERT_EQ(writeThrough(manager, unbindMsg(5)), STATUS_SUCCESS);
        kmodel::ucxUsbDeviceDelete(usbDevice);
    }
}

// The end of a session lets the bind gate go before it unplugs the session's
// ports and fails the requests waiting in it, so the next manager may log in,
// bind and be sent a transfer before a slow end is done. Here the earlier
// manager's handle closes while the stack waits for the hub's answer to a
// transfer of its device, and the end is held at the completion of that
// transfer. Meanwhile the next manager logs in, binds its device under the same
// address (it gets the same port) and is sent the stack's first request of it.
// Then the end goes on and leaves all that alone: the transfer waits for the
// next manager's answer and takes it, and the device stays on its port.
TEST_F(DevicesTest, ASessionThatEndsLateTakesNothingOfTheNextOne) {
    ASSERT_EQ(DriverTest::start(), STATUS_SUCCESS);
    auto earlier = std::make_unique<kmodel::FileHandle>(device);
    ASSERT_NO_FATAL_FAILURE(loginThrough(earlier->object()));
    ASSERT_NO_FATAL_FAILURE(plugDevice(2, 1, earlier->object()));
    const UCXUSBDEVICE earlierDevice = usbDevice;
    std::shared_ptr<kmodel::IoCall> earlierTransfer;
    Bytes earlierSent;
    ASSERT_NO_FATAL_FAILURE(askDescriptor(earlier->object(), &earlierTransfer, &earlierSent));

    // The next manager writes through the fixture's calls.
    std::promise<void> heldThrough;
    auto held = heldThrough.get_future();
    Bytes* descriptor = nullptr;
    std::shared_ptr<kmodel::IoCall> transfer;
    Bytes sent;
    fw->beforeCall("WdfDpcEnqueue", [&] {
        struct Release {
            std::promise<void>& done;
            ~Release() { done.set_value(); }
        } release{heldThrough};
        EXPECT_EQ(usb2(1).status & USB2_PORT_CONNECTION, 0) << "the end has unplugged the earlier device";
        ASSERT_NO_FATAL_FAILURE(login());
        ASSERT_NO_FATAL_FAILURE(plugDevice(2, 1));
        ASSERT_NO_FATAL_FAILURE(askDescriptor(nullptr, &transfer, &sent, &descriptor));
    });
    // The close ends the session here, or on a worker of the framework once
    // the handle's last request has left it.
    earlier->close();
    if (held.wait_for(testenv::kPatience) != std::future_status::ready) {
        fw->beforeCall("WdfDpcEnqueue", [] {});
        FAIL() << "the end failed no request";
    }
    ASSERT_TRUE(earlierTransfer->wait(5s));
    EXPECT_EQ(earlierTransfer->result().status, STATUS_NO_SUCH_DEVICE) << "the earlier transfer ends with its session";
    ASSERT_TRUE(transfer) << "the stack never asked the next device anything";

    const Bytes data{0x12, 0x01, 0x00, 0x02, 0x00, 0x00, 0x00, 0x40};
    EXPECT_EQ(writeAndWait(ctrlAck(HANDLER_CTRL, requestIdOf(sent), data)), STATUS_SUCCESS);
    ASSERT_TRUE(transfer->wait(5s));
    EXPECT_EQ(transfer->result().status, STATUS_SUCCESS) << "the earlier session's end failed the next one's transfer";
    EXPECT_EQ(*descriptor, data);
    EXPECT_EQ(usb2(1).status & USB2_PORT_CONNECTION, USB2_PORT_CONNECTION)
        << "the earlier session's end unplugged the next one's device";

    ASSERT_EQ(writeAndWait(unbindMsg(5)), STATUS_SUCCESS);
    kmodel::ucxUsbDeviceDelete(usbDevice);
    kmodel::ucxUsbDeviceDelete(earlierDevice);
}

// The manager holds its session until it has its logout's reply: what it
// answers before the logout, and after it while the reply is on its way, is
// taken. Once the read that carries the reply has completed, the session ends
// as at its handle's close: its devices leave their ports, the transfer nobody
// answered fails, and the manager's writes are refused from then on.
TEST_F(DevicesTest, TheManagersAnswersUntilItHasItsLogoutReplyAreTaken) {
    const Bytes logout = managerMsg(MSG_HUB_LOGOUT, 0, 0, 0);
    const Bytes data{0x12, 0x01, 0x00, 0x02, 0x00, 0x00, 0x00, 0x40};
    enum class Answer { Acknowledgement, Bind, Unbind, PortList };
    struct Case {
        const char* name;
        Answer answer;
        bool afterLogout;  // written after the logout, before its reply is read
    } cases[] = {
        {"acknowledgement before the logout", Answer::Acknowledgement, false},
        {"acknowledgement after the logout", Answer::Acknowledgement, true},
        {"bind before the logout", Answer::Bind, false},
        {"bind after the logout", Answer::Bind, true},
        {"unbind before the logout", Answer::Unbind, false},
        {"unbind after the logout", Answer::Unbind, true},
        {"port list before the logout", Answer::PortList, false},
        {"port list after the logout", Answer::PortList, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fw.reset();
        ASSERT_EQ(start(), STATUS_SUCCESS);
        // The manager's device on port 1; the stack waits for its descriptor.
        ASSERT_NO_FATAL_FAILURE(plugDevice(2, 1));
        Bytes* descriptor = nullptr;
        std::shared_ptr<kmodel::IoCall> transfer;
        Bytes sent;
        ASSERT_NO_FATAL_FAILURE(askDescriptor(nullptr, &transfer, &sent, &descriptor));
        Bytes answer;
        switch (c.answer) {
        case Answer::Acknowledgement: answer = ctrlAck(HANDLER_CTRL, requestIdOf(sent), data); break;
        case Answer::Bind: answer = bindMsg(6, 2, 12); break;
        case Answer::Unbind: answer = unbindMsg(5); break;
        case Answer::PortList: answer = portListMsg(u"3=hubA.12"); break;
        }

        if (c.afterLogout) {
            ASSERT_EQ(writeAndWait(logout), STATUS_SUCCESS);
        }
        fw->clearDebugLines();
        EXPECT_EQ(writeAndWait(answer), STATUS_SUCCESS);
        EXPECT_FALSE(logged(" refused: its sender does not hold the open manager session"));
        switch (c.answer) {
        case Answer::Acknowledgement:
            ASSERT_TRUE(transfer->wait(5s));
            EXPECT_EQ(transfer->result().status, STATUS_SUCCESS);
            EXPECT_EQ(*descriptor, data);
            break;
        case Answer::Bind:
            EXPECT_EQ(usb2(2).status & USB2_PORT_CONNECTION, USB2_PORT_CONNECTION);
            // Nothing is posted once the logout's reply is: the reply comes next.
            if (!c.afterLogout) {
                EXPECT_EQ(readOne(), assignmentMsg(6, 2));
            }
            break;
        case Answer::Unbind:
            ASSERT_TRUE(transfer->wait(5s));
            EXPECT_EQ(transfer->result().status, STATUS_NO_SUCH_DEVICE);
            EXPECT_EQ(usb2(1).status & USB2_PORT_CONNECTION, 0);
            break;
        case Answer::PortList: EXPECT_TRUE(logged(") Port Mapping 3=hubA.12")); break;
        }
        if (!c.afterLogout) {
            ASSERT_EQ(writeAndWait(logout), STATUS_SUCCESS);
        }
        EXPECT_EQ(readOne(), managerMsg(MSG_HUB_LOGOUT_ACK, 0, 0, 0));

        // The reply is delivered: the session ends with what it left.
        EXPECT_TRUE(testenv::waitFor([&] {
            return !InterlockedCompareExchangePointer(&ctx->LoginObject, nullptr, nullptr) &&
                   ((usb2(1).status | usb2(2).status) & USB2_PORT_CONNECTION) == 0;
        })) << "a device outlived its session";
        EXPECT_TRUE(transfer->wait(5s)) << "the transfer waits for an answer nobody may give";
        if (transfer->done()) {
            EXPECT_EQ(transfer->result().status,
                      c.answer == Answer::Acknowledgement ? STATUS_SUCCESS : STATUS_NO_SUCH_DEVICE);
        }
        EXPECT_EQ(writeAndWait(bindMsg(7, 2)), STATUS_ACCESS_DENIED) << "the session is over";
        kmodel::ucxUsbDeviceDelete(usbDevice);
    }
}

// A transfer the manager left unanswered at its logout can still be answered
// until the manager has the reply (above). Once the reply is delivered nobody
// may answer it, so it ends then, its device leaving its port. A read too small
// for the reply does not deliver it: the transfer still waits.
TEST_F(DevicesTest, ATransferLeftUnansweredAtTheLogoutEndsOnceTheReplyIsDelivered) {
    ASSERT_EQ(start(), STATUS_SUCCESS);
    ASSERT_NO_FATAL_FAILURE(plugDevice(2, 1));
    std::shared_ptr<kmodel::IoCall> transfer;
    Bytes sent;
    ASSERT_NO_FATAL_FAILURE(askDescriptor(nullptr, &transfer, &sent));
    const unsigned changes = portChanges();

    ASSERT_EQ(writeAndWait(managerMsg(MSG_HUB_LOGOUT, 0, 0, 0)), STATUS_SUCCESS);
    auto tooSmall = read(10);
    ASSERT_TRUE(tooSmall->wait(5s));
    EXPECT_EQ(tooSmall->result().status, STATUS_BUFFER_TOO_SMALL);
    EXPECT_FALSE(transfer->done()) << "a reply the manager could not take ended its session";
    EXPECT_EQ(usb2(1).status & USB2_PORT_CONNECTION, USB2_PORT_CONNECTION);

    EXPECT_EQ(readOne(), managerMsg(MSG_HUB_LOGOUT_ACK, 0, 0, 0));
    ASSERT_TRUE(transfer->wait(5s)) << "the transfer waits for an answer nobody may give";
    EXPECT_EQ(transfer->result().status, STATUS_NO_SUCH_DEVICE);
    EXPECT_EQ(urbs.back()->UrbHeader.Status, USBD_STATUS_DEVICE_GONE);
    // The port is unplugged before the transfer is failed.
    EXPECT_EQ(usb2(1).status & USB2_PORT_CONNECTION, 0) << "the device outlived its session";
    EXPECT_GT(portChanges(), changes) << "the stack was not told";
    EXPECT_EQ(writeAndWait(ctrlAck(HANDLER_CTRL, requestIdOf(sent), Bytes(8, 0))), STATUS_ACCESS_DENIED)
        << "an answer once the manager had its reply";
    kmodel::ucxUsbDeviceDelete(usbDevice);
}

// Only the session's holder ends it with a logout. A client that never logged
// in, a sender without a handle and the manager whose session the holder's
// login ended each write a logout while the holder has a device on port 1 and
// the stack waits for the answer to its descriptor request: the write is
// refused at once with one line, and nothing of the session changes. The
// holder reads no reply (the next message it reads is the port assignment of
// its next bind, which is taken), the transfer takes the holder's answer and
// the device stays on its port.
TEST_F(DevicesTest, ALogoutFromAnyoneButTheSessionsHolderChangesNothingOfTheSession) {
    const Bytes data{0x12, 0x01, 0x00, 0x02, 0x00, 0x00, 0x00, 0x40};
    for (const Stray kind : kStrays) {
        SCOPED_TRACE(nameOf(kind));
        Senders senders;
        ASSERT_NO_FATAL_FAILURE(restartBeside(kind, {}, &senders));
        const auto [manager, stray] = senders;
        ASSERT_NO_FATAL_FAILURE(plugDevice(2, 1, manager));
        Bytes* descriptor = nullptr;
        std::shared_ptr<kmodel::IoCall> transfer;
        Bytes sent;
        ASSERT_NO_FATAL_FAILURE(askDescriptor(manager, &transfer, &sent, &descriptor));
        fw->clearDebugLines();

        EXPECT_EQ(writeThrough(stray, managerMsg(MSG_HUB_LOGOUT, 0, 0, 0)), STATUS_ACCESS_DENIED);
        EXPECT_EQ(linesWith("Logout").size(), 1u);
        EXPECT_TRUE(logged(") Logout refused: its sender does not hold the open manager session"));
        EXPECT_FALSE(transfer->done());
        EXPECT_EQ(usb2(1).status & USB2_PORT_CONNECTION, USB2_PORT_CONNECTION);

        EXPECT_EQ(writeThrough(manager, ctrlAck(HANDLER_CTRL, requestIdOf(sent), data)), STATUS_SUCCESS);
        ASSERT_TRUE(transfer->wait(testenv::kPatience));
        EXPECT_EQ(transfer->result().status, STATUS_SUCCESS);
        EXPECT_EQ(*descriptor, data);
        EXPECT_EQ(writeThrough(manager, bindMsg(6, 2, 12)), STATUS_SUCCESS);
        EXPECT_EQ(readThrough(manager), assignmentMsg(6, 2)) << "the holder read a reply to a logout it never wrote";
        EXPECT_EQ(usb2(1).status & USB2_PORT_CONNECTION, USB2_PORT_CONNECTION) << "the holder's device left its port";
        EXPECT_FALSE(logged("ProcessHubLogout"));

        ASSERT_EQ(writeThrough(manager, unbindMsg(6)), STATUS_SUCCESS);
        ASSERT_EQ(writeThrough(manager, unbindMsg(5)), STATUS_SUCCESS);
        kmodel::ucxUsbDeviceDelete(usbDevice);
    }
}

// Every logout of the holder is answered, also a second one written while the
// first one's reply is on its way: before that reply is read, or once it has
// been copied out and its delivery has not ended the session yet (the test
// holds the bind gate, behind which that end happens). Both replies reach the
// holder, and the session ends once, with the first: the transfer left waiting
// fails once, the device leaves its port, and a logout after that is refused.
TEST_F(DevicesTest, EveryLogoutOfTheHolderIsAnsweredAndItsSessionEndsOnce) {
    const Bytes logout = managerMsg(MSG_HUB_LOGOUT, 0, 0, 0), reply = managerMsg(MSG_HUB_LOGOUT_ACK, 0, 0, 0);
    enum class Second { BeforeTheFirstReplyIsRead, AfterTheFirstReplysCopy };
    struct Case {
        const char* name;
        Second second;
    } cases[] = {
        {"the second logout before the first reply is read", Second::BeforeTheFirstReplyIsRead},
        {"the second logout after the first reply's copy", Second::AfterTheFirstReplysCopy},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fw.reset();
        ASSERT_EQ(start(), STATUS_SUCCESS);
        ASSERT_NO_FATAL_FAILURE(plugDevice(2, 1));
        std::shared_ptr<kmodel::IoCall> transfer;
        Bytes sent;
        ASSERT_NO_FATAL_FAILURE(askDescriptor(nullptr, &transfer, &sent));
        fw->clearDebugLines();

        ASSERT_EQ(writeAndWait(logout), STATUS_SUCCESS);
        if (c.second == Second::BeforeTheFirstReplyIsRead) {
            EXPECT_EQ(writeAndWait(logout), STATUS_SUCCESS);
            EXPECT_EQ(readOne(), reply);
        } else {
            ASSERT_EQ(KeWaitForSingleObject(&ctx->BindGate, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
            EXPECT_EQ(readOne(), reply);
            EXPECT_FALSE(transfer->done()) << "the session ended behind the held gate";
            EXPECT_EQ(writeAndWait(logout), STATUS_SUCCESS);
            KeSetEvent(&ctx->BindGate, IO_NO_INCREMENT, FALSE);
        }
        EXPECT_EQ(readOne(), reply) << "the second logout went unanswered";

        ASSERT_TRUE(transfer->wait(testenv::kPatience)) << "the session never ended";
        EXPECT_EQ(transfer->result().status, STATUS_NO_SUCH_DEVICE);
        EXPECT_EQ(transfer->completions(), 1);
        EXPECT_EQ(usb2(1).status & USB2_PORT_CONNECTION, 0) << "the device outlived its session";
        EXPECT_EQ(writeAndWait(logout), STATUS_ACCESS_DENIED) << "a logout once the session has ended";
        // The next login's answer is delivered after both replies' deliveries
        // have returned: by then every end of the session has been logged.
        ASSERT_NO_FATAL_FAILURE(login());
        EXPECT_EQ(linesWith("ProcessHubLogout(line ").size(), 1u) << "the session ended more than once";
        EXPECT_FALSE(logged("dropped message type 7"));
        kmodel::ucxUsbDeviceDelete(usbDevice);
    }
}

// Holds the driver's delivery as if a run of it were busy delivering: what is
// posted meanwhile waits in the list, in order, until the hold is let go.
class DeliveryHeld {
public:
    explicit DeliveryHeld(WDF_CONTROLLER_CONTEXT* ctx) : ctx_(ctx) {
        EXPECT_TRUE(testenv::waitFor([&] { return InterlockedCompareExchange(&ctx_->DeliveryActive, 1, 0) == 0; }))
            << "the delivery never went idle";
    }
    ~DeliveryHeld() { release(); }
    DeliveryHeld(const DeliveryHeld&) = delete;
    DeliveryHeld& operator=(const DeliveryHeld&) = delete;
    void release() {
        if (!ctx_) return;
        InterlockedExchange(&ctx_->DeliveryActive, 0);
        WdfWorkItemEnqueue(ctx_->DeliveryWorkItem);
        ctx_ = nullptr;
    }

private:
    WDF_CONTROLLER_CONTEXT* ctx_;
};

// A logout the driver took is answered to the handle that wrote it, whatever
// login comes before the reply's delivery: a newer manager's while the
// delivery is busy and the holder's read is parked, a newer manager's while no
// read of the holder is parked, or the holder's own handle logging in again.
// The reply reaches nobody else, and the new session stays whole: its login is
// answered, its bind plugs a port and its port assignment reaches its holder.
// A reply that cannot be made for the read that is to carry it once leaves no
// read waiting for it: that read fails with STATUS_INSUFFICIENT_RESOURCES, the
// reply goes to the next read, and what follows it comes after it, in order.
TEST_F(DevicesTest, ALogoutTheDriverTookIsAnsweredToItsWriterWhateverLoginComesFirst) {
    const Bytes logout = managerMsg(MSG_HUB_LOGOUT, 0, 0, 0), reply = managerMsg(MSG_HUB_LOGOUT_ACK, 0, 0, 0);
    const Bytes loginAnswer = managerMsg(MSG_HUB_LOGIN_ACK, 0, 0, 0, {0x00, 0x03});
    enum class Order { NewerLoginWithTheReadParked, NewerLoginWithNoReadParked, OwnHandleLogsInAgain };
    struct Case {
        const char* name;
        Order order;
        bool replyFailsOnce;  // the reply's bytes cannot be allocated for the first read it goes to
    } cases[] = {
        {"a newer login while the delivery is busy and the holder's read is parked", Order::NewerLoginWithTheReadParked,
         false},
        {"a newer login while no read of the holder is parked", Order::NewerLoginWithNoReadParked, false},
        {"the holder's own handle logging in again", Order::OwnHandleLogsInAgain, false},
        {"a newer login while the holder's read is parked, the reply failing once", Order::NewerLoginWithTheReadParked,
         true},
        {"the holder's own handle logging in again, the reply failing once", Order::OwnHandleLogsInAgain, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Senders senders;
        ASSERT_NO_FATAL_FAILURE(restartBeside(Stray::NeverLoggedIn, {}, &senders));
        const WDFFILEOBJECT holder = senders.manager;
        const WDFFILEOBJECT next = c.order == Order::OwnHandleLogsInAgain ? holder : senders.stray;
        ASSERT_NO_FATAL_FAILURE(plugDevice(2, 1, holder));
        fw->clearDebugLines();

        std::shared_ptr<kmodel::IoCall> parked;
        if (c.order == Order::NewerLoginWithTheReadParked) {
            parked = kmodel::IoCall::deviceControl(device, IOCTL_HCD_USERSPACE_RX, {}, 4096, {}, holder);
            // The read reaches the driver on a worker, which a busy machine may
            // start late: parked before the logout, or the reply failing once
            // would be spent on a look that found no read, and the read parked
            // later would be served a reply made then.
            ASSERT_TRUE(testenv::waitFor([&] { return waitingIn(ctx->RxQueue, parked->request()) == 1; }))
                << "the holder's read was never parked";
        }
        const auto replyFails = [&] { fw->failCall("pool:kq03", STATUS_INSUFFICIENT_RESOURCES); };
        {
            DeliveryHeld held(ctx);
            ASSERT_EQ(writeThrough(holder, logout), STATUS_SUCCESS);
            ASSERT_EQ(writeThrough(next, managerMsg(MSG_HUB_LOGIN, 0, 0, 0)), STATUS_SUCCESS);
            // The next reply made is the one for the parked read.
            if (c.replyFailsOnce && parked) replyFails();
        }
        if (c.replyFailsOnce && !parked) {
            // Once the delivery has found no read for the reply, left it owed and
            // gone on to wait with the login's answer: the next reply made is the
            // one for the read parked below.
            ASSERT_TRUE(testenv::waitFor([&] {
                return InterlockedCompareExchange(&FileGetContext(holder)->OwedLogoutReplies, 0, 0) == 1 &&
                       kmodel::eventWaiterCount(&ctx->RxAvailable) == 1 && KeReadStateEvent(&ctx->RxAvailable) == 0;
            })) << "the reply never waited for the holder's read";
            replyFails();
        }
        if (c.replyFailsOnce) {
            auto failed =
                parked ? parked : kmodel::IoCall::deviceControl(device, IOCTL_HCD_USERSPACE_RX, {}, 4096, {}, holder);
            ASSERT_TRUE(failed->wait(testenv::kPatience)) << "the read waits for a reply that could not be made";
            EXPECT_EQ(failed->result().status, STATUS_INSUFFICIENT_RESOURCES);
            EXPECT_EQ(failed->result().information, 0u);
            parked = nullptr;
        }
        if (parked) {
            ASSERT_TRUE(parked->wait(testenv::kPatience)) << "the taken logout went unanswered";
            EXPECT_EQ(delivered(*parked), reply);
        } else {
            EXPECT_EQ(readThrough(holder), reply) << "the taken logout went unanswered";
        }
        EXPECT_EQ(readThrough(next), loginAnswer) << "the new session's login went unanswered";
        EXPECT_FALSE(logged("dropped message type 7"));
        EXPECT_EQ(usb2(1).status & USB2_PORT_CONNECTION, 0) << "the holder's device outlived its session";

        ASSERT_EQ(writeThrough(next, bindMsg(6, 2, 12)), STATUS_SUCCESS);
        EXPECT_EQ(readThrough(next), assignmentMsg(6, 1)) << "the new session's bind reached nobody";
        EXPECT_EQ(usb2(1).status & USB2_PORT_CONNECTION, USB2_PORT_CONNECTION);
        if (next != holder) {
            // The earlier holder logged out: it is owed nothing more, and is not
            // told that the session was taken.
            auto quiet = kmodel::IoCall::deviceControl(device, IOCTL_HCD_USERSPACE_RX, {}, 4096, {}, holder);
            ASSERT_EQ(writeThrough(next, unbindMsg(6)), STATUS_SUCCESS);
            EXPECT_FALSE(quiet->done()) << "the earlier holder read something after its reply";
            quiet->cancel();
            ASSERT_TRUE(quiet->wait(testenv::kPatience));
        } else {
            ASSERT_EQ(writeThrough(next, unbindMsg(6)), STATUS_SUCCESS);
        }
    }
}

// A login through another handle takes the session from its holder, which
// learns it at its read: the one it keeps parked, or the next, completes with
// STATUS_ACCESS_DENIED once; its later reads wait as any other client's. The
// notice does not go to a holder that logged out first, nor when the holder's
// own handle logs in again; and the new holder's session is whole.
TEST_F(DevicesTest, AHolderWhoseSessionALoginThroughAnotherHandleTookIsToldAtItsRead) {
    const Bytes loginAnswer = managerMsg(MSG_HUB_LOGIN_ACK, 0, 0, 0, {0x00, 0x03});
    enum class Before { ReadParked, NoReadParked, LoggedOut, OwnLoginAgain, LoginStillUnanswered };
    struct Case {
        const char* name;
        Before before;
        bool told;
    } cases[] = {
        {"its read parked", Before::ReadParked, true},
        {"no read parked", Before::NoReadParked, true},
        {"its login's answer still on its way", Before::LoginStillUnanswered, true},
        {"it logged out first", Before::LoggedOut, false},
        {"its own handle logs in again", Before::OwnLoginAgain, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Senders senders;
        ASSERT_NO_FATAL_FAILURE(restartBeside(Stray::NeverLoggedIn, {}, &senders));
        const WDFFILEOBJECT holder = senders.manager;
        const WDFFILEOBJECT taker = c.before == Before::OwnLoginAgain ? holder : senders.stray;
        ASSERT_NO_FATAL_FAILURE(plugDevice(2, 1, holder));
        auto readOf = [&](WDFFILEOBJECT file) {
            return kmodel::IoCall::deviceControl(device, IOCTL_HCD_USERSPACE_RX, {}, 4096, {}, file);
        };
        std::shared_ptr<kmodel::IoCall> notice;
        if (c.before == Before::ReadParked) notice = readOf(holder);
        if (c.before == Before::LoggedOut) {
            ASSERT_EQ(writeThrough(holder, managerMsg(MSG_HUB_LOGOUT, 0, 0, 0)), STATUS_SUCCESS);
            ASSERT_EQ(readThrough(holder), managerMsg(MSG_HUB_LOGOUT_ACK, 0, 0, 0));
        }
        if (c.before == Before::LoginStillUnanswered) {
            DeliveryHeld held(ctx);
            ASSERT_EQ(writeThrough(holder, managerMsg(MSG_HUB_LOGIN, 0, 0, 0)), STATUS_SUCCESS);
            ASSERT_EQ(writeThrough(taker, managerMsg(MSG_HUB_LOGIN, 0, 0, 0)), STATUS_SUCCESS);
        } else {
            ASSERT_EQ(writeThrough(taker, managerMsg(MSG_HUB_LOGIN, 0, 0, 0)), STATUS_SUCCESS);
        }
        EXPECT_EQ(readThrough(taker), loginAnswer);
        if (!notice) notice = readOf(holder);
        if (c.told) {
            ASSERT_TRUE(notice->wait(testenv::kPatience)) << "the holder was not told";
            EXPECT_EQ(notice->result().status, STATUS_ACCESS_DENIED);
            EXPECT_EQ(notice->result().information, 0u);
            notice = readOf(holder);  // told once: this one waits
        }
        EXPECT_EQ(usb2(1).status & USB2_PORT_CONNECTION, 0) << "the holder's device outlived its session";
        ASSERT_EQ(writeThrough(taker, bindMsg(6, 2, 12)), STATUS_SUCCESS);
        if (c.before == Before::OwnLoginAgain) {
            ASSERT_TRUE(notice->wait(testenv::kPatience));
            EXPECT_EQ(delivered(*notice), assignmentMsg(6, 1)) << "the holder's own new session was not its";
        } else {
            EXPECT_EQ(readThrough(taker), assignmentMsg(6, 1)) << "the new holder's bind reached nobody";
            EXPECT_FALSE(notice->done()) << "the earlier holder read something meant for nobody";
            EXPECT_EQ(writeThrough(holder, bindMsg(7, 2, 13)), STATUS_ACCESS_DENIED);
            notice->cancel();
            ASSERT_TRUE(notice->wait(testenv::kPatience));
        }
        EXPECT_EQ(usb2(1).status & USB2_PORT_CONNECTION, USB2_PORT_CONNECTION);
        ASSERT_EQ(writeThrough(taker, unbindMsg(6)), STATUS_SUCCESS);
    }
}

// A handle that logs out and logs in again on itself before the delivery
// reaches its reply reads that reply first, before anything else: then the
// new session's messages, which reach its parked reads at once however many
// it parked, or, when a login through another handle takes that new session,
// the word that it was taken, once.
// Reads parked at once while the reply waits for one: each read's look for
// what its handle is owed is held until the delivery, which waits to hand the
// handle its login's answer, has taken that read's wake-up and waits again,
// and the next read is parked from there. Every wake-up is spent before the
// reply is served. A read parked as the reply goes into the first: the
// delivery is woken (as a read parked through any handle wakes it) while the
// reply is being copied, and must not complete the second read first.
TEST_F(DevicesTest, AHandleThatLogsInAgainOnItselfReadsItsOwedReplyFirst) {
    const Bytes logout = managerMsg(MSG_HUB_LOGOUT, 0, 0, 0), reply = managerMsg(MSG_HUB_LOGOUT_ACK, 0, 0, 0);
    const Bytes login = managerMsg(MSG_HUB_LOGIN, 0, 0, 0);
    const Bytes loginAnswer = managerMsg(MSG_HUB_LOGIN_ACK, 0, 0, 0, {0x00, 0x03});
    enum class Then { ReadsParkedAtOnce, ReadParkedAsTheReplyGoesIn, AnotherLoginTakesIt };
    struct Case {
        const char* name;
        Then then;
        size_t reads;
    } cases[] = {
        {"two reads parked at once while the reply waits for one", Then::ReadsParkedAtOnce, 2},
        {"three reads parked at once while the reply waits for one", Then::ReadsParkedAtOnce, 3},
        {"a second read parked as the reply goes into the first", Then::ReadParkedAsTheReplyGoesIn, 2},
        {"its read parked, and a login through another handle takes the new session", Then::AnotherLoginTakesIt, 1},
        {"two reads parked, and a login through another handle takes the new session", Then::AnotherLoginTakesIt, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Senders senders;
        ASSERT_NO_FATAL_FAILURE(restartBeside(Stray::NeverLoggedIn, {}, &senders));
        const WDFFILEOBJECT holder = senders.manager, taker = senders.stray;
        const bool taken = c.then == Then::AnotherLoginTakesIt;
        auto readOf = [&](WDFFILEOBJECT file) {
            return kmodel::IoCall::deviceControl(device, IOCTL_HCD_USERSPACE_RX, {}, 4096, {}, file);
        };
        const auto deliveryWaitsAgain = [&] {
            return testenv::waitFor([&] {
                return kmodel::eventWaiterCount(&ctx->RxAvailable) == 1 && KeReadStateEvent(&ctx->RxAvailable) == 0;
            });
        };
        std::vector<std::shared_ptr<kmodel::IoCall>> reads(c.reads);
        if (taken) {
            // One after the other: the first parked is the first served.
            for (size_t i = 0; i < reads.size(); ++i) {
                reads[i] = readOf(holder);
                ASSERT_TRUE(testenv::waitFor([&] { return waitingIn(ctx->RxQueue) == i + 1; }));
            }
        }
        {
            DeliveryHeld held(ctx);
            ASSERT_EQ(writeThrough(holder, logout), STATUS_SUCCESS);
            ASSERT_EQ(writeThrough(holder, login), STATUS_SUCCESS);
            if (taken) {
                ASSERT_EQ(writeThrough(taker, login), STATUS_SUCCESS);
            }
        }
        if (!taken) {
            ASSERT_TRUE(testenv::waitFor([&] {
                return InterlockedCompareExchange(&FileGetContext(holder)->OwedLogoutReplies, 0, 0) == 1;
            })) << "the reply never waited for the holder's read";
            ASSERT_TRUE(deliveryWaitsAgain()) << "the delivery never waited with the login's answer";
        }
        if (c.then == Then::ReadsParkedAtOnce) {
            std::atomic<size_t> looked{0};
            std::function<void(size_t)> park = [&](size_t i) {
                fw->beforeCall("pool:kq03", [&, i] {
                    EXPECT_TRUE(deliveryWaitsAgain()) << "read " << i << "'s wake-up was never taken";
                    if (i + 1 < reads.size()) {
                        park(i + 1);
                        EXPECT_TRUE(testenv::waitFor([&] { return looked == reads.size() - 1 - i; }));
                    }
                    ++looked;
                });
                reads[i] = readOf(holder);
            };
            park(0);
            ASSERT_TRUE(testenv::waitFor([&] { return looked == reads.size(); })) << "a read never looked";
        }
        if (c.then == Then::ReadParkedAsTheReplyGoesIn) {
            std::atomic<bool> copied{false};
            fw->beforeCall("WdfRequestRetrieveOutputMemory", [&] {
                reads[1] = readOf(holder);
                EXPECT_TRUE(testenv::waitFor([&] { return reads[1]->done() || waitingIn(ctx->RxQueue) == 1; }));
                KeSetEvent(&ctx->RxAvailable, IO_NO_INCREMENT, FALSE);
                EXPECT_TRUE(testenv::waitFor([&] {
                    return reads[1]->done() || (kmodel::eventWaiterCount(&ctx->RxAvailable) == 1 &&
                                                KeReadStateEvent(&ctx->RxAvailable) == 0);
                }));
                EXPECT_FALSE(reads[1]->done()) << "the login's answer was completed before the owed reply";
                copied = true;
            });
            reads[0] = readOf(holder);
            ASSERT_TRUE(testenv::waitFor([&] { return copied.load(); })) << "the reply never went into the read";
        }
        ASSERT_TRUE(reads[0]->wait(testenv::kPatience)) << "the owed reply went unanswered";
        EXPECT_EQ(delivered(*reads[0]), reply) << "something came before the owed reply";
        if (!taken) {
            ASSERT_TRUE(reads[1]->wait(testenv::kPatience)) << "the new session's login went unanswered";
            EXPECT_EQ(delivered(*reads[1]), loginAnswer);
            ASSERT_EQ(writeThrough(holder, bindMsg(6, 2, 12)), STATUS_SUCCESS);
            if (c.reads > 2) {
                ASSERT_TRUE(reads[2]->wait(testenv::kPatience)) << "the new session's bind reached nobody";
                EXPECT_EQ(delivered(*reads[2]), assignmentMsg(6, 1));
            } else {
                EXPECT_EQ(readThrough(holder), assignmentMsg(6, 1)) << "the new session's bind reached nobody";
            }
            EXPECT_EQ(usb2(1).status & USB2_PORT_CONNECTION, USB2_PORT_CONNECTION);
            ASSERT_EQ(writeThrough(holder, unbindMsg(6)), STATUS_SUCCESS);
        } else {
            auto notice = c.reads > 1 ? reads[1] : readOf(holder);
            ASSERT_TRUE(notice->wait(testenv::kPatience)) << "the holder was not told";
            EXPECT_EQ(notice->result().status, STATUS_ACCESS_DENIED);
            EXPECT_EQ(notice->result().information, 0u);
            EXPECT_EQ(readThrough(taker), loginAnswer) << "the taker's login went unanswered";
            auto quiet = readOf(holder);
            ASSERT_EQ(writeThrough(taker, bindMsg(6, 2, 12)), STATUS_SUCCESS);
            EXPECT_EQ(readThrough(taker), assignmentMsg(6, 1)) << "the taker's bind reached nobody";
            EXPECT_FALSE(quiet->done()) << "the holder was told twice, or read what was meant for nobody";
            quiet->cancel();
            ASSERT_TRUE(quiet->wait(testenv::kPatience));
            ASSERT_EQ(writeThrough(taker, unbindMsg(6)), STATUS_SUCCESS);
        }
        EXPECT_FALSE(logged("dropped message type 7"));
    }
}

// A device reset and a stream opening wait in the pending queue for the hub's
// answer. From the moment they are queued, whoever takes them out may complete
// them, and their caller may then let them go: the driver reads nothing of
// them after that moment. Here, as soon as each is queued, its caller lets its
// side of the request go and the request is ended (by its device's unbind, or
// by its caller's cancel, which leaves its message free to go) and freed before
// the driver goes on from the hand-over. That the request was freed does not
// say that the driver's callback has returned: the test waits for its return
// before it looks at what went to the manager.
TEST_F(DevicesTest, ARequestHandedToThePendingQueueIsNotReadAgain) {
    ASSERT_EQ(start(), STATUS_SUCCESS);
    USBDEVICE_RESET reset{};
    std::vector<USBD_STREAM_INFORMATION> info(2);
    URB open{};
    // The extension's object whose callback the request is handed to.
    void* presentedTo = nullptr;
    using Ask = std::function<std::shared_ptr<kmodel::IoCall>(kmodel::IoCall::Done)>;
    struct Case {
        const char* name;
        Ask ask;
    } cases[] = {
        {"device reset",
         [&](kmodel::IoCall::Done done) {
             reset = USBDEVICE_RESET{};
             reset.DefaultEndpoint = ep0;
             presentedTo = usbDevice;
             return kmodel::ucxUsbDeviceRequest(usbDevice, UsbDeviceCall::Reset, &reset, std::move(done));
         }},
        {"stream opening",
         [&](kmodel::IoCall::Done done) {
             UCXENDPOINT in = nullptr;
             EXPECT_EQ(kmodel::ucxEndpointAdd(usbDevice, kBulkIn, nullptr, &in), STATUS_SUCCESS);
             presentedTo = in;
             UCXSSTREAMS streams = nullptr;
             EXPECT_EQ(kmodel::ucxStaticStreamsAdd(in, 2, &streams), STATUS_SUCCESS);
             for (ULONG i = 0; i < 2; ++i) info[i] = {&info[i], i + 1, 512, 0};
             open = URB{};
             open.UrbOpenStaticStreams.Hdr.Function = URB_FUNCTION_OPEN_STATIC_STREAMS;
             open.UrbOpenStaticStreams.StreamInfoVersion = URB_OPEN_STATIC_STREAMS_VERSION_100;
             open.UrbOpenStaticStreams.StreamInfoSize = sizeof(USBD_STREAM_INFORMATION);
             open.UrbOpenStaticStreams.NumberOfStreams = 2;
             open.UrbOpenStaticStreams.Streams = info.data();
             return kmodel::ucxEndpointRequest(in, EndpointRequestCall::StaticStreamsEnable, &open, std::move(done));
         }},
    };
    struct Ending {
        const char* name;
        NTSTATUS status;
        bool unbind;  // else the caller cancels it
    } endings[] = {
        {"unbound", STATUS_NO_SUCH_DEVICE, true},
        {"cancelled", STATUS_CANCELLED, false},
    };
    for (auto& c : cases) {
        for (auto& e : endings) {
            SCOPED_TRACE(std::string(c.name) + ", " + e.name);
            ASSERT_NO_FATAL_FAILURE(plugDevice(2, 1));
            std::promise<void> letGo;
            std::promise<NTSTATUS> ended;
            const std::shared_future<NTSTATUS> status = ended.get_future().share();
            std::atomic<int> completions{0};
            std::shared_ptr<kmodel::IoCall> caller;
            std::promise<void> hookDone;
            fw->beforeCall("WdfRequestForwardToIoQueue:queued", [&] {
                letGo.get_future().wait();
                if (e.unbind) {
                    EXPECT_EQ(writeAndWait(unbindMsg(5)), STATUS_SUCCESS);
                } else {
                    EXPECT_TRUE(caller->cancel());
                }
                caller.reset();
                EXPECT_EQ(status.wait_for(10s), std::future_status::ready) << "it was not ended";
                // Every processor taken by a DPC of the test's: the completion
                // DPC's run has returned, and with it the framework's hold on the
                // request its caller let go.
                DpcProcessorsHeld completionRunsOver(device);
                hookDone.set_value();
            });
            const long requestsBefore = kmodel::Framework::liveObjects(kmodel::ObjectKind::Request);
            caller = c.ask([&](const kmodel::IoCompletion& r) {
                if (++completions == 1) ended.set_value(r.status);
            });
            ASSERT_TRUE(caller);
            letGo.set_value();
            ASSERT_EQ(status.wait_for(10s), std::future_status::ready) << "it never ended";
            EXPECT_EQ(status.get(), e.status);
            // The driver has gone on from the hand-over, let the request go too
            // and returned: whatever it posted of it is queued by now.
            ASSERT_EQ(hookDone.get_future().wait_for(testenv::kPatience), std::future_status::ready);
            ASSERT_TRUE(kmodel::waitCallbacksReturned(presentedTo, testenv::kPatience))
                << "the driver's callback never returned";
            EXPECT_TRUE(testenv::waitFor(
                [&] { return kmodel::Framework::liveObjects(kmodel::ObjectKind::Request) <= requestsBefore; }))
                << "the request was never freed";
            DRIVER_MSG m = BuildPortAssignmentMsg(0xEE, 99);
            const Bytes marker(m.bytes, m.bytes + m.size);
            ASSERT_EQ(PostMsg(&m, device), STATUS_SUCCESS);
            EXPECT_EQ(readOne(), marker) << "its message went after it was ended";
            EXPECT_EQ(completions, 1);
            if (!e.unbind) {
                EXPECT_EQ(writeAndWait(unbindMsg(5)), STATUS_SUCCESS);
            }
            fw->clearDebugLines();
            kmodel::ucxUsbDeviceDelete(usbDevice);
        }
    }
}

TEST_F(DevicesTest, StaticStreamsGetAQueuePerStreamAndTheirAllocationGoesToTheHub) {
    ASSERT_EQ(start(), STATUS_SUCCESS);
    plugDevice(3, 128);
    UCXENDPOINT out = nullptr;
    ASSERT_EQ(kmodel::ucxEndpointAdd(usbDevice, kBulkOut, &kCompanion, &out), STATUS_SUCCESS);
    UCXSSTREAMS streams = nullptr;
    ASSERT_EQ(kmodel::ucxStaticStreamsAdd(out, 4, &streams), STATUS_SUCCESS);
    auto added = linesWith("[velm3] INFO :EvtUcxEndpointStaticStreamsAdd(line ");
    ASSERT_EQ(added.size(), 1u);
    EXPECT_NE(added[0].find(") " + std::string(49, '*')), std::string::npos);
    EXPECT_EQ(added[0].find(std::string(50, '*')), std::string::npos);
    kmodel::UcxEndpointView view;
    ASSERT_TRUE(kmodel::ucxEndpoint(out, &view));
    ASSERT_EQ(view.streamQueues.size(), 4u);
    for (ULONG i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(view.streamQueues[i].first, i + 1);
        const STREAM_QUEUE_CONTEXT* s = WdfObjectGet_STREAM_QUEUE_CONTEXT(view.streamQueues[i].second);
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(s->StreamId, i + 1);
        EXPECT_EQ(s->Endpoint, out);
    }
    // A transfer on a stream reaches that stream's queue and its processor.
    URB streamUrb{};
    streamUrb.UrbHeader.Function = URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;
    auto onStream = kmodel::ucxSubmitStreamUrb(out, 2, &streamUrb);
    ASSERT_TRUE(onStream);
    EXPECT_TRUE(drains(view.streamQueues[1].second));
    // It names no stream the driver knows and fails; the driver is done with its
    // URB only then.
    ASSERT_TRUE(onStream->wait(5s));
    EXPECT_FALSE(kmodel::ucxSubmitStreamUrb(out, 5, &streamUrb)) << "no stream 5";

    std::vector<USBD_STREAM_INFORMATION> info(4);
    for (ULONG i = 0; i < 4; ++i) info[i] = {reinterpret_cast<USBD_PIPE_HANDLE>(0x1000 + i), i + 1, 65536, 0};
    struct Case {
        const char* name;
        USHORT function;
        USHORT version;
        USHORT elementSize;
        NTSTATUS status;
        const char* line;
    } refused[] = {
        {"version 2.0", URB_FUNCTION_OPEN_STATIC_STREAMS, 0x0200, 24, ntStatus(0xC00000E9),
         ") Unknown static stream enable URB type 53"},
        {"not an open-streams URB", URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER, 0x0100, 24, ntStatus(0xC00000E9),
         ") Unknown static stream enable URB type 9"},
        {"entries of another size", URB_FUNCTION_OPEN_STATIC_STREAMS, 0x0100, 16, STATUS_INVALID_PARAMETER,
         ") Invalid static stream information (4 streams of 16 bytes)"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        URB urb{};
        urb.UrbOpenStaticStreams.Hdr.Function = c.function;
        urb.UrbOpenStaticStreams.StreamInfoVersion = c.version;
        urb.UrbOpenStaticStreams.StreamInfoSize = c.elementSize;
        urb.UrbOpenStaticStreams.NumberOfStreams = 4;
        urb.UrbOpenStaticStreams.Streams = info.data();
        auto io = kmodel::ucxEndpointRequest(out, EndpointRequestCall::StaticStreamsEnable, &urb);
        ASSERT_TRUE(io && io->wait(5s));
        EXPECT_EQ(io->result().status, c.status);
        EXPECT_EQ(urb.UrbHeader.Status, c.status);
        EXPECT_TRUE(logged(c.line)) << c.line;
    }

    URB open{};
    open.UrbOpenStaticStreams.Hdr.Function = URB_FUNCTION_OPEN_STATIC_STREAMS;
    open.UrbOpenStaticStreams.StreamInfoVersion = URB_OPEN_STATIC_STREAMS_VERSION_100;
    open.UrbOpenStaticStreams.StreamInfoSize = sizeof(USBD_STREAM_INFORMATION);
    open.UrbOpenStaticStreams.NumberOfStreams = 4;
    open.UrbOpenStaticStreams.Streams = info.data();
    auto enabling = kmodel::ucxEndpointRequest(out, EndpointRequestCall::StaticStreamsEnable, &open);
    ASSERT_TRUE(enabling);
    const Bytes sent = readOne();
    EXPECT_EQ(sent, bytesOf(BuildAllocStreamsMsg(requestIdOf(sent), 5, 4, 0x02)));
    EXPECT_FALSE(enabling->done()) << "it waits for the hub's answer";
    const UCX_ENDPOINT_CONTEXT* e = WdfObjectGet_UCX_ENDPOINT_CONTEXT(out);
    EXPECT_EQ(e->StreamCount, 4u);
    EXPECT_EQ(e->StreamInfoSize, 24);
    size_t size = 0;
    const void* copy = WdfMemoryGetBuffer(e->StreamInfo, &size);
    ASSERT_EQ(size, 4 * sizeof(USBD_STREAM_INFORMATION));
    EXPECT_EQ(std::memcmp(copy, info.data(), size), 0);
    EXPECT_EQ(fw->poolInUse()["kq27"].blocks, 1u);

    auto disabling = kmodel::ucxEndpointRequest(out, EndpointRequestCall::StaticStreamsDisable, nullptr);
    ASSERT_TRUE(disabling && disabling->wait(5s));
    EXPECT_EQ(disabling->result().status, STATUS_SUCCESS);

    EXPECT_EQ(writeAndWait(unbindMsg(5)), STATUS_SUCCESS);
    ASSERT_TRUE(enabling->wait(5s));
    EXPECT_EQ(enabling->result().status, STATUS_NO_SUCH_DEVICE);
}

}  // namespace
