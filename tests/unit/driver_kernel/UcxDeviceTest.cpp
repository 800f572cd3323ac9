// The host-controller extension's side of the root hub and of USB devices, as
// the stack stand-in uses it: root-hub requests one at a time, USB devices with
// their endpoints and queues, purge and abort that end with the driver's
// completion calls, a start that ends with its callback, static streams with a
// queue each, and deletion. Last, a device's removal, which waits for the
// callbacks running on its objects.

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <ostream>
#include <thread>
#include <tuple>
#include <vector>

#include "driver/kernel/IoCall.h"
#include "driver/kernel/Ucx.h"
#include "tests/unit/driver_kernel/KernelFixture.h"

using namespace std::chrono_literals;

namespace {

// The test driver's state: one device at a time.
struct Held {
    std::mutex lock;
    std::vector<WDFREQUEST> portStatus;  // root-hub requests held by the driver
    WDFDEVICE device = nullptr;
    bool misuse = false;  // the endpoint-add callback breaks the rules once
};
Held held;

// Holds one callback of the test driver for the removal tests: once armed, the
// next callback to pass says that it has started and goes on only when
// released; then, if asked to, it looks at its device's context, which is there
// for as long as the device is.
struct CallbackGate {
    std::mutex lock;
    std::condition_variable cv;
    bool armed = false;
    bool entered = false;
    bool released = false;
    bool lookAtDevice = false;
    bool looked = false;
    void* deviceContext = nullptr;

    void arm(bool look) {
        std::lock_guard l(lock);
        armed = true;
        entered = released = looked = false;
        lookAtDevice = look;
        deviceContext = nullptr;
    }
    void pass() {
        std::unique_lock l(lock);
        if (!armed) return;
        armed = false;
        entered = true;
        cv.notify_all();
        cv.wait(l, [this] { return released; });
        if (lookAtDevice) deviceContext = TestDeviceContext(held.device);
        looked = true;
        cv.notify_all();
    }
    void release() {
        std::lock_guard l(lock);
        released = true;
        cv.notify_all();
    }
    bool isReleased() {
        std::lock_guard l(lock);
        return released;
    }
    bool waitFor(bool CallbackGate::*flag) {
        std::unique_lock l(lock);
        return cv.wait_for(l, testenv::kPatience, [this, flag] { return this->*flag; });
    }
    bool has(bool CallbackGate::*flag) {
        std::lock_guard l(lock);
        return this->*flag;
    }
};
CallbackGate gate;

// Lets the held callback go and joins the thread whose call it held, also after
// a failed check.
struct ReleaseAndJoin {
    std::thread& caller;
    ~ReleaseAndJoin() {
        gate.release();
        caller.join();
    }
};

NTSTATUS QueryCapability(UCXCONTROLLER, PGUID, ULONG, PVOID, PULONG) { return STATUS_SUCCESS; }
NTSTATUS FrameNumber(UCXCONTROLLER, PULONG) { return STATUS_SUCCESS; }
VOID Reset(UCXCONTROLLER) { gate.pass(); }
VOID CompleteAtOnce(UCXROOTHUB, WDFREQUEST request) {
    gate.pass();
    WdfRequestComplete(request, STATUS_SUCCESS);
}
VOID HoldPortStatus(UCXROOTHUB, WDFREQUEST request) {
    std::lock_guard l(held.lock);
    held.portStatus.push_back(request);
}

WDFQUEUE endpointQueue(UCXENDPOINT endpoint) {
    kmodel::UcxEndpointView v;
    return kmodel::ucxEndpoint(endpoint, &v) ? v.queue : nullptr;
}
VOID PurgeDone(WDFQUEUE, WDFCONTEXT endpoint) { UcxEndpointPurgeComplete(static_cast<UCXENDPOINT>(endpoint)); }
VOID AbortDone(WDFQUEUE, WDFCONTEXT endpoint) { UcxEndpointAbortComplete(static_cast<UCXENDPOINT>(endpoint)); }
VOID Purge(UCXCONTROLLER, UCXENDPOINT endpoint) { WdfIoQueuePurge(endpointQueue(endpoint), PurgeDone, endpoint); }
std::atomic<KIRQL> startLevel{PASSIVE_LEVEL};
VOID Start(UCXCONTROLLER, UCXENDPOINT endpoint) {
    startLevel = KeGetCurrentIrql();
    gate.pass();
    // Held through a removal, it finds the endpoint's view gone: nothing to start.
    if (WDFQUEUE queue = endpointQueue(endpoint)) WdfIoQueueStart(queue);
}
VOID Abort(UCXCONTROLLER, UCXENDPOINT endpoint) { WdfIoQueueStopAndPurge(endpointQueue(endpoint), AbortDone, endpoint); }
VOID OkToCancel(UCXENDPOINT) { gate.pass(); }
VOID DeviceRequest(UCXCONTROLLER, WDFREQUEST request) {
    gate.pass();
    WdfRequestComplete(request, STATUS_SUCCESS);
}
VOID EndpointReset(UCXCONTROLLER, UCXENDPOINT, WDFREQUEST request) {
    gate.pass();
    WdfRequestComplete(request, STATUS_SUCCESS);
}
VOID StreamsRequest(UCXENDPOINT, UCXSSTREAMS, WDFREQUEST request) {
    gate.pass();
    WdfRequestComplete(request, STATUS_SUCCESS);
}

WDFQUEUE manualQueue() {
    WDF_IO_QUEUE_CONFIG qc;
    WDF_IO_QUEUE_CONFIG_INIT(&qc, WdfIoQueueDispatchManual);
    WDFQUEUE queue = nullptr;
    EXPECT_EQ(WdfIoQueueCreate(held.device, &qc, WDF_NO_OBJECT_ATTRIBUTES, &queue), STATUS_SUCCESS);
    return queue;
}

NTSTATUS StreamsAdd(UCXENDPOINT endpoint, ULONG count, PUCXSSTREAMS_INIT init) {
    UCXSSTREAMS streams;
    NTSTATUS status = UcxStaticStreamsCreate(endpoint, &init, WDF_NO_OBJECT_ATTRIBUTES, &streams);
    if (!NT_SUCCESS(status)) return status;
    for (ULONG id = 1; id <= count; ++id) {
        STREAM_INFO info;
        STREAM_INFO_INIT(&info, manualQueue(), id);
        UcxStaticStreamsSetStreamInfo(streams, &info);
    }
    return STATUS_SUCCESS;
}

NTSTATUS DefaultEndpointAdd(UCXCONTROLLER, UCXUSBDEVICE usbDevice, ULONG, PUCXENDPOINT_INIT init) {
    UCX_DEFAULT_ENDPOINT_EVENT_CALLBACKS cb;
    UCX_DEFAULT_ENDPOINT_EVENT_CALLBACKS_INIT(&cb, Purge, Start, Abort, OkToCancel, DeviceRequest);
    UcxDefaultEndpointInitSetEventCallbacks(init, &cb);
    UCXENDPOINT endpoint;
    NTSTATUS status = UcxEndpointCreate(usbDevice, &init, WDF_NO_OBJECT_ATTRIBUTES, &endpoint);
    if (NT_SUCCESS(status)) UcxEndpointSetWdfIoQueue(endpoint, manualQueue());
    return status;
}

NTSTATUS EndpointAdd(UCXCONTROLLER, UCXUSBDEVICE usbDevice, PUSB_ENDPOINT_DESCRIPTOR, ULONG,
                     PUSB_SUPERSPEED_ENDPOINT_COMPANION_DESCRIPTOR, PUCXENDPOINT_INIT init) {
    UCXENDPOINT endpoint;
    if (held.misuse) {
        // Without callbacks first, then the init twice, then the queue twice.
        EXPECT_EQ(UcxEndpointCreate(usbDevice, &init, WDF_NO_OBJECT_ATTRIBUTES, &endpoint), STATUS_INVALID_PARAMETER);
    }
    UCX_ENDPOINT_EVENT_CALLBACKS cb;
    UCX_ENDPOINT_EVENT_CALLBACKS_INIT(&cb, Purge, Start, Abort, EndpointReset, OkToCancel, StreamsAdd, StreamsRequest,
                                      StreamsRequest);
    UcxEndpointInitSetEventCallbacks(init, &cb);
    NTSTATUS status = UcxEndpointCreate(usbDevice, &init, WDF_NO_OBJECT_ATTRIBUTES, &endpoint);
    if (!NT_SUCCESS(status)) return status;
    WDFQUEUE queue = manualQueue();
    UcxEndpointSetWdfIoQueue(endpoint, queue);
    if (held.misuse) {
        UCXENDPOINT again;
        EXPECT_EQ(UcxEndpointCreate(usbDevice, &init, WDF_NO_OBJECT_ATTRIBUTES, &again), STATUS_INVALID_PARAMETER);
        UcxEndpointSetWdfIoQueue(endpoint, manualQueue());
    }
    return status;
}

NTSTATUS UsbDeviceAdd(UCXCONTROLLER controller, PUCXUSBDEVICE_INFO, PUCXUSBDEVICE_INIT init) {
    UCX_USBDEVICE_EVENT_CALLBACKS cb;
    UCX_USBDEVICE_EVENT_CALLBACKS_INIT(&cb, DeviceRequest, DeviceRequest, DeviceRequest, DeviceRequest, DeviceRequest,
                                       DeviceRequest, DeviceRequest, DefaultEndpointAdd, EndpointAdd);
    UcxUsbDeviceInitSetEventCallbacks(init, &cb);
    UCXUSBDEVICE usbDevice;
    return UcxUsbDeviceCreate(controller, &init, WDF_NO_OBJECT_ATTRIBUTES, &usbDevice);
}

class UcxDeviceTest : public KernelTest {
protected:
    void SetUp() override {
        testDeviceInit = nullptr;
        start(frameworkOptions());
        testDeviceInit = [](PWDFDEVICE_INIT init) { EXPECT_EQ(UcxInitializeDeviceInit(init), STATUS_SUCCESS); };
        device = startDevice();
        held.device = device;
        held.misuse = false;
        held.portStatus.clear();
        UCX_CONTROLLER_CONFIG c;
        UCX_CONTROLLER_CONFIG_INIT(&c, QueryCapability, FrameNumber, UsbDeviceAdd, Reset);
        std::strcpy(c.FriendlyName, "test controller");
        ASSERT_EQ(UcxControllerCreate(device, &c, WDF_NO_OBJECT_ATTRIBUTES, &controller), STATUS_SUCCESS);
        UCX_ROOTHUB_CONFIG h;
        UCX_ROOTHUB_CONFIG_INIT(&h, CompleteAtOnce, CompleteAtOnce, CompleteAtOnce, HoldPortStatus, CompleteAtOnce,
                                CompleteAtOnce, CompleteAtOnce, CompleteAtOnce, CompleteAtOnce, CompleteAtOnce,
                                CompleteAtOnce);
        ASSERT_EQ(UcxRootHubCreate(controller, &h, WDF_NO_OBJECT_ATTRIBUTES, &hub), STATUS_SUCCESS);
    }

    virtual kmodel::FrameworkOptions frameworkOptions() const { return {}; }

    size_t heldRequests() {
        std::lock_guard l(held.lock);
        return held.portStatus.size();
    }
    bool waitHeld(size_t n) {
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (heldRequests() < n) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(1ms);
        }
        return true;
    }

    UCXUSBDEVICE addDevice(ULONG port) {
        UCXUSBDEVICE_INFO info{};
        info.Size = sizeof(info);
        info.DeviceSpeed = UsbHighSpeed;
        info.PortPath.PortPathDepth = 1;
        info.PortPath.PortPath[0] = port;
        UCXUSBDEVICE usbDevice = nullptr;
        EXPECT_EQ(kmodel::ucxUsbDeviceAdd(device, info, &usbDevice), STATUS_SUCCESS);
        return usbDevice;
    }

    WDFDEVICE device = nullptr;
    UCXCONTROLLER controller = nullptr;
    UCXROOTHUB hub = nullptr;
};

const USB_ENDPOINT_DESCRIPTOR kBulkIn{7, USB_ENDPOINT_DESCRIPTOR_TYPE, 0x81, USB_ENDPOINT_TYPE_BULK, 512, 0};

TEST_F(UcxDeviceTest, RootHubRequestsAreHandedOverOneAtATimeInTheOrderAsked) {
    URB urbs[3]{};
    std::shared_ptr<kmodel::IoCall> calls[3];
    for (int i = 0; i < 3; ++i) calls[i] = kmodel::ucxRootHubRequest(device, kmodel::RootHubCall::GetPortStatus, &urbs[i]);
    auto info = kmodel::ucxRootHubRequest(device, kmodel::RootHubCall::GetInfo, nullptr);
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(waitHeld(i + 1));
        WDFREQUEST request;
        {
            std::lock_guard l(held.lock);
            ASSERT_EQ(held.portStatus.size(), static_cast<size_t>(i + 1)) << "the next waits for this one";
            request = held.portStatus.back();
        }
        WDF_REQUEST_PARAMETERS p;
        WDF_REQUEST_PARAMETERS_INIT(&p);
        WdfRequestGetParameters(request, &p);
        EXPECT_EQ(p.Parameters.Others.Arg1, &urbs[i]) << "in the order asked";
        EXPECT_FALSE(info->done());
        WdfRequestComplete(request, STATUS_SUCCESS);
        ASSERT_TRUE(calls[i]->wait(5s));
    }
    EXPECT_TRUE(info->wait(5s));
    EXPECT_EQ(info->result().status, STATUS_SUCCESS);
}

// The abort and the purge end the endpoint's transfers, wherever the driver
// keeps them: a transfer it moved out of the endpoint's queue into a queue of
// its own still belongs to the endpoint, and completing either before it is refused.
TEST_F(UcxDeviceTest, AnAbortOrAPurgeCompletesOnlyOnceEveryTransferOfTheEndpointHasCompleted) {
    struct Case {
        const char* name;
        kmodel::EndpointCall call;
        USHORT port;
        const char* refusal;
        unsigned kmodel::UcxEndpointView::*completed;
    } cases[] = {
        {"abort", kmodel::EndpointCall::Abort, 2, "UcxEndpointAbortComplete while 1 transfer(s) of the endpoint",
         &kmodel::UcxEndpointView::abortsCompleted},
        {"purge", kmodel::EndpointCall::Purge, 4, "UcxEndpointPurgeComplete while 1 transfer(s) of the endpoint",
         &kmodel::UcxEndpointView::purgesCompleted},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        clearAssertions();
        UCXUSBDEVICE usbDevice = addDevice(c.port);
        ASSERT_NE(usbDevice, nullptr);
        UCXENDPOINT in = nullptr;
        ASSERT_EQ(kmodel::ucxEndpointAdd(usbDevice, kBulkIn, nullptr, &in), STATUS_SUCCESS);
        WDFQUEUE queue = endpointQueue(in);
        WDFQUEUE elsewhere = manualQueue();
        URB urb{};
        auto transfer = kmodel::ucxSubmitUrb(in, &urb);
        WDFREQUEST request = nullptr;
        ASSERT_EQ(WdfIoQueueRetrieveNextRequest(queue, &request), STATUS_SUCCESS);
        ASSERT_EQ(WdfRequestForwardToIoQueue(request, elsewhere), STATUS_SUCCESS);

        // The endpoint's queue is empty, so its purge ends at once; the transfer has not.
        ASSERT_TRUE(kmodel::ucxEndpointCall(in, c.call));
        ASSERT_TRUE(testenv::waitFor([&] { return anyAssertion(c.refusal); }));
        kmodel::UcxEndpointView ev;
        ASSERT_TRUE(kmodel::ucxEndpoint(in, &ev));
        EXPECT_EQ(ev.*c.completed, 0u) << "refused";
        EXPECT_FALSE(transfer->done());

        // Once it has completed, the call may end.
        ASSERT_EQ(WdfIoQueueRetrieveNextRequest(elsewhere, &request), STATUS_SUCCESS);
        WdfRequestComplete(request, STATUS_CANCELLED);
        ASSERT_TRUE(transfer->wait(5s));
        clearAssertions();
        ASSERT_TRUE(kmodel::ucxEndpointCall(in, c.call));
        const auto completed = c.completed;
        EXPECT_TRUE(kmodel::ucxWaitEndpoint(in, [completed](const kmodel::UcxEndpointView& v) { return v.*completed == 1; }, 5s));
    }
}

TEST_F(UcxDeviceTest, EndpointsTakeTransfersAndPurgeAndAbortEndWithTheDriversCalls) {
    UCXUSBDEVICE usbDevice = addDevice(3);
    ASSERT_NE(usbDevice, nullptr);
    EXPECT_EQ(kmodel::ucxUsbDevices(device), std::vector<UCXUSBDEVICE>{usbDevice});
    UCXENDPOINT ep0 = nullptr, in = nullptr;
    ASSERT_EQ(kmodel::ucxDefaultEndpointAdd(usbDevice, 64, &ep0), STATUS_SUCCESS);
    ASSERT_EQ(kmodel::ucxEndpointAdd(usbDevice, kBulkIn, nullptr, &in), STATUS_SUCCESS);
    kmodel::UcxUsbDeviceView dv;
    ASSERT_TRUE(kmodel::ucxUsbDevice(usbDevice, &dv));
    EXPECT_EQ(dv.info.PortPath.PortPath[0], 3u);
    EXPECT_EQ(dv.defaultEndpoint, ep0);
    EXPECT_EQ(dv.endpoints, (std::vector<UCXENDPOINT>{ep0, in}));
    kmodel::UcxEndpointView ev;
    ASSERT_TRUE(kmodel::ucxEndpoint(in, &ev));
    EXPECT_FALSE(ev.isDefault);
    EXPECT_EQ(ev.descriptor.bEndpointAddress, 0x81);

    // A transfer arrives in the endpoint's queue as the stack sends it.
    URB taken{}, queued{};
    auto first = kmodel::ucxSubmitUrb(in, &taken);
    auto second = kmodel::ucxSubmitUrb(in, &queued);
    WDFREQUEST request = nullptr;
    ASSERT_EQ(WdfIoQueueRetrieveNextRequest(ev.queue, &request), STATUS_SUCCESS);
    WDF_REQUEST_PARAMETERS p;
    WDF_REQUEST_PARAMETERS_INIT(&p);
    WdfRequestGetParameters(request, &p);
    EXPECT_EQ(p.Parameters.Others.Arg1, &taken);
    EXPECT_EQ(p.Parameters.Others.IoControlCode, IOCTL_INTERNAL_USB_SUBMIT_URB);

    // The abort ends only when the driver has completed what it holds.
    ASSERT_TRUE(kmodel::ucxEndpointCall(in, kmodel::EndpointCall::Abort));
    ASSERT_TRUE(second->wait(5s));
    EXPECT_EQ(second->result().status, STATUS_CANCELLED);
    ASSERT_TRUE(kmodel::ucxEndpoint(in, &ev));
    EXPECT_EQ(ev.abortsCompleted, 0u);
    WdfRequestComplete(request, STATUS_CANCELLED);
    EXPECT_TRUE(kmodel::ucxWaitEndpoint(in, [](const kmodel::UcxEndpointView& v) { return v.abortsCompleted == 1; }, 5s));
    EXPECT_TRUE(first->done()) << "its caller has the completion before the abort ends";
    ASSERT_TRUE(kmodel::ucxEndpointCall(ep0, kmodel::EndpointCall::Purge));
    EXPECT_TRUE(kmodel::ucxWaitEndpoint(ep0, [](const kmodel::UcxEndpointView& v) { return v.purgesCompleted == 1; }, 5s));

    // Requests with parameters reach the device's and the endpoint's callbacks.
    USBDEVICE_ADDRESS address{};
    auto addressed = kmodel::ucxUsbDeviceRequest(usbDevice, kmodel::UsbDeviceCall::Address, &address);
    ASSERT_TRUE(addressed && addressed->wait(5s));
    EXPECT_EQ(address.Header.UsbDevice, usbDevice);
    EXPECT_FALSE(kmodel::ucxEndpointRequest(ep0, kmodel::EndpointRequestCall::Reset, nullptr))
        << "the default endpoint has no reset";
    EXPECT_FALSE(kmodel::ucxEndpointRequest(in, kmodel::EndpointRequestCall::StaticStreamsEnable, nullptr))
        << "no streams yet";

    // Deleting the device takes its endpoints; the stand-in's handles then lead nowhere.
    kmodel::ucxUsbDeviceDelete(usbDevice);
    EXPECT_FALSE(kmodel::ucxUsbDevice(usbDevice, nullptr));
    EXPECT_FALSE(kmodel::ucxEndpoint(in, nullptr));
    EXPECT_TRUE(kmodel::ucxUsbDevices(device).empty());
    EXPECT_FALSE(kmodel::ucxSubmitUrb(in, &taken));
    EXPECT_FALSE(kmodel::ucxUsbDeviceRequest(usbDevice, kmodel::UsbDeviceCall::Enable, nullptr));
    EXPECT_FALSE(kmodel::ucxEndpointCall(in, kmodel::EndpointCall::Start));
}

// A start has no completion call: it is done once its callback has returned,
// and the stack sends the endpoint's transfers (or aborts it again) right after
// the call. So the call returns only after the callback, which runs at
// dispatch level as documented; the call is made from a thread of its own here,
// since its callback is held.
TEST_F(UcxDeviceTest, AnEndpointStartReturnsOnlyOnceItsCallbackHasRun) {
    UCXUSBDEVICE usbDevice = addDevice(1);
    ASSERT_NE(usbDevice, nullptr);
    UCXENDPOINT ep0 = nullptr, in = nullptr;
    ASSERT_EQ(kmodel::ucxDefaultEndpointAdd(usbDevice, 64, &ep0), STATUS_SUCCESS);
    ASSERT_EQ(kmodel::ucxEndpointAdd(usbDevice, kBulkIn, nullptr, &in), STATUS_SUCCESS);
    for (UCXENDPOINT endpoint : {ep0, in}) {
        SCOPED_TRACE(endpoint == ep0 ? "default endpoint" : "bulk in");
        startLevel = PASSIVE_LEVEL;
        gate.arm(false);
        std::atomic<bool> returned{false};
        bool started = false, callbackHadRun = false;
        std::thread caller([&] {
            started = kmodel::ucxEndpointCall(endpoint, kmodel::EndpointCall::Start);
            callbackHadRun = gate.has(&CallbackGate::looked);
            returned = true;
        });
        ReleaseAndJoin finish{caller};
        ASSERT_TRUE(gate.waitFor(&CallbackGate::entered)) << "the start callback never ran";
        EXPECT_FALSE(returned.load()) << "the start returned while its callback was held";
        gate.release();
        ASSERT_TRUE(testenv::waitFor([&] { return returned.load(); })) << "the start never returned";
        EXPECT_TRUE(started);
        EXPECT_TRUE(callbackHadRun) << "the start returned before its callback had";
        EXPECT_EQ(startLevel.load(), DISPATCH_LEVEL);
    }
}

TEST_F(UcxDeviceTest, StaticStreamsHaveAQueueEachByTheirId) {
    UCXUSBDEVICE usbDevice = addDevice(1);
    UCXENDPOINT in = nullptr;
    ASSERT_EQ(kmodel::ucxEndpointAdd(usbDevice, kBulkIn, nullptr, &in), STATUS_SUCCESS);
    UCXSSTREAMS streams = nullptr;
    ASSERT_EQ(kmodel::ucxStaticStreamsAdd(in, 3, &streams), STATUS_SUCCESS);
    ASSERT_NE(streams, nullptr);
    UCXSSTREAMS again = nullptr;
    EXPECT_EQ(kmodel::ucxStaticStreamsAdd(in, 3, &again), STATUS_INVALID_DEVICE_STATE) << "streams once per endpoint";
    kmodel::UcxEndpointView ev;
    ASSERT_TRUE(kmodel::ucxEndpoint(in, &ev));
    ASSERT_EQ(ev.streamQueues.size(), 3u);
    URB urb{};
    auto onStream = kmodel::ucxSubmitStreamUrb(in, 2, &urb);
    ASSERT_TRUE(onStream);
    for (auto& [id, queue] : ev.streamQueues) {
        SCOPED_TRACE(id);
        WDFREQUEST request = nullptr;
        NTSTATUS status = WdfIoQueueRetrieveNextRequest(queue, &request);
        if (id != 2) {
            EXPECT_EQ(status, STATUS_NO_MORE_ENTRIES);
            continue;
        }
        ASSERT_EQ(status, STATUS_SUCCESS);
        WdfRequestComplete(request, STATUS_SUCCESS);
    }
    EXPECT_TRUE(onStream->wait(5s));
    EXPECT_FALSE(kmodel::ucxSubmitStreamUrb(in, 4, &urb));
    auto enabled = kmodel::ucxEndpointRequest(in, kmodel::EndpointRequestCall::StaticStreamsEnable, &urb);
    ASSERT_TRUE(enabled && enabled->wait(5s));
}

TEST_F(UcxDeviceTest, MisuseOfInitsAndQueuesIsCaught) {
    expectNoAssertions = false;
    UCXUSBDEVICE usbDevice = addDevice(1);
    held.misuse = true;
    UCXENDPOINT in = nullptr;
    ASSERT_EQ(kmodel::ucxEndpointAdd(usbDevice, kBulkIn, nullptr, &in), STATUS_SUCCESS);
    EXPECT_TRUE(anyAssertion("UcxEndpointCreate: the init is not this device's, or used already"));
    EXPECT_TRUE(anyAssertion("UcxEndpointSetWdfIoQueue: the endpoint has its queue already"));
    held.misuse = false;
    // A device the extension does not know gets no USB device.
    EXPECT_EQ(kmodel::ucxUsbDeviceAdd(nullptr, UCXUSBDEVICE_INFO{}, nullptr), STATUS_NO_SUCH_DEVICE);
}

// ---- removal and the callbacks under way

VOID GatedReady(WDFQUEUE, WDFCONTEXT) { gate.pass(); }
VOID GatedCancel(WDFREQUEST request) {
    gate.pass();
    WdfRequestComplete(request, STATUS_CANCELLED);
}
VOID GatedDpc(WDFDPC) { gate.pass(); }
VOID GatedWorkItem(WDFWORKITEM) { gate.pass(); }
VOID GatedTimer(WDFTIMER) { gate.pass(); }

// What the removal tests' device holds besides its controller and root hub.
struct RemovalObjects {
    WDFDEVICE device = nullptr;
    UCXUSBDEVICE usbDevice = nullptr;
    UCXENDPOINT in = nullptr;  // with two static streams
    URB urb{};
    ENDPOINT_RESET reset{};
    // A call that returns only with its callback, made from here.
    std::thread caller;
    ~RemovalObjects() {
        if (!caller.joinable()) return;
        gate.release();  // also after a failed check
        caller.join();
    }
};

WDF_OBJECT_ATTRIBUTES childOf(WDFDEVICE device) {
    WDF_OBJECT_ATTRIBUTES a;
    WDF_OBJECT_ATTRIBUTES_INIT(&a);
    a.ParentObject = device;
    return a;
}

WDFQUEUE manualQueueOf(WDFDEVICE device) {
    WDF_IO_QUEUE_CONFIG qc;
    WDF_IO_QUEUE_CONFIG_INIT(&qc, WdfIoQueueDispatchManual);
    WDFQUEUE queue = nullptr;
    EXPECT_EQ(WdfIoQueueCreate(device, &qc, WDF_NO_OBJECT_ATTRIBUTES, &queue), STATUS_SUCCESS);
    return queue;
}

// A way the framework or the extension calls the test driver for one of the
// device's objects; the call it answers, if any.
struct CallbackKind {
    const char* name;
    std::shared_ptr<kmodel::IoCall> (*call)(RemovalObjects& o);
};
void PrintTo(const CallbackKind& kind, std::ostream* os) { *os << kind.name; }

const CallbackKind kCallbackKinds[] = {
    {"RootHubRequest",
     [](RemovalObjects& o) { return kmodel::ucxRootHubRequest(o.device, kmodel::RootHubCall::GetHubStatus, &o.urb); }},
    {"UsbDeviceRequest",
     [](RemovalObjects& o) {
         return kmodel::ucxUsbDeviceRequest(o.usbDevice, kmodel::UsbDeviceCall::Enable, nullptr);
     }},
    {"EndpointReset",
     [](RemovalObjects& o) {
         o.reset.Endpoint = o.in;
         return kmodel::ucxEndpointRequest(o.in, kmodel::EndpointRequestCall::Reset, &o.reset);
     }},
    {"StreamOpening",
     [](RemovalObjects& o) {
         return kmodel::ucxEndpointRequest(o.in, kmodel::EndpointRequestCall::StaticStreamsEnable, &o.urb);
     }},
    {"EndpointCall",
     [](RemovalObjects& o) {
         EXPECT_TRUE(kmodel::ucxEndpointCall(o.in, kmodel::EndpointCall::OkToCancelTransfers));
         return std::shared_ptr<kmodel::IoCall>();
     }},
    {"EndpointStart",
     [](RemovalObjects& o) {
         o.caller = std::thread([in = o.in] { EXPECT_TRUE(kmodel::ucxEndpointCall(in, kmodel::EndpointCall::Start)); });
         return std::shared_ptr<kmodel::IoCall>();
     }},
    {"ControllerReset",
     [](RemovalObjects& o) {
         EXPECT_TRUE(kmodel::ucxResetController(o.device));
         return std::shared_ptr<kmodel::IoCall>();
     }},
    {"ReadyNotification",
     [](RemovalObjects& o) {
         WDFQUEUE queue = manualQueueOf(o.device);
         EXPECT_EQ(WdfIoQueueReadyNotify(queue, GatedReady, nullptr), STATUS_SUCCESS);
         return kmodel::IoCall::internalControl(queue, IOCTL_INTERNAL_USB_SUBMIT_URB, &o.urb);
     }},
    {"RequestCancel",
     [](RemovalObjects& o) {
         WDFQUEUE queue = manualQueueOf(o.device);
         auto io = kmodel::IoCall::internalControl(queue, IOCTL_INTERNAL_USB_SUBMIT_URB, &o.urb);
         WDFREQUEST request = nullptr;
         EXPECT_EQ(WdfIoQueueRetrieveNextRequest(queue, &request), STATUS_SUCCESS);
         EXPECT_EQ(WdfRequestMarkCancelableEx(request, GatedCancel), STATUS_SUCCESS);
         EXPECT_TRUE(io->cancel());
         return io;
     }},
    {"Dpc",
     [](RemovalObjects& o) {
         WDF_DPC_CONFIG config;
         WDF_DPC_CONFIG_INIT(&config, GatedDpc);
         WDF_OBJECT_ATTRIBUTES a = childOf(o.device);
         WDFDPC dpc = nullptr;
         EXPECT_EQ(WdfDpcCreate(&config, &a, &dpc), STATUS_SUCCESS);
         EXPECT_TRUE(WdfDpcEnqueue(dpc));
         return std::shared_ptr<kmodel::IoCall>();
     }},
    {"WorkItem",
     [](RemovalObjects& o) {
         WDF_WORKITEM_CONFIG config;
         WDF_WORKITEM_CONFIG_INIT(&config, GatedWorkItem);
         WDF_OBJECT_ATTRIBUTES a = childOf(o.device);
         WDFWORKITEM item = nullptr;
         EXPECT_EQ(WdfWorkItemCreate(&config, &a, &item), STATUS_SUCCESS);
         WdfWorkItemEnqueue(item);
         return std::shared_ptr<kmodel::IoCall>();
     }},
    {"Timer",
     [](RemovalObjects& o) {
         WDF_TIMER_CONFIG config;
         WDF_TIMER_CONFIG_INIT(&config, GatedTimer);
         WDF_OBJECT_ATTRIBUTES a = childOf(o.device);
         WDFTIMER timer = nullptr;
         EXPECT_EQ(WdfTimerCreate(&config, &a, &timer), STATUS_SUCCESS);
         EXPECT_FALSE(WdfTimerStart(timer, -1));
         return std::shared_ptr<kmodel::IoCall>();
     }},
};

// Each kind of callback, once returning when the removal lets it go on and
// once never returning in the removal's patience.
class RemovalTest : public UcxDeviceTest, public ::testing::WithParamInterface<std::tuple<CallbackKind, bool>> {
protected:
    static constexpr std::chrono::milliseconds kShortPatience{100};
    kmodel::FrameworkOptions frameworkOptions() const override {
        kmodel::FrameworkOptions options;
        if (!std::get<1>(GetParam())) options.removalPatience = kShortPatience;
        return options;
    }
};

// The framework never removes a device while a callback it called for one of
// the device's objects runs: the removal waits until the callback has
// returned, and the callback finds its device to the end. A callback that
// never returns would hold a real removal up for good: the model reports that
// once its removal patience has passed, and the removal goes on.
TEST_P(RemovalTest, WaitsForTheCallbacksRunningOnTheDevicesObjects) {
    const auto& [kind, returns] = GetParam();
    RemovalObjects objects;
    objects.device = device;
    objects.usbDevice = addDevice(1);
    ASSERT_NE(objects.usbDevice, nullptr);
    ASSERT_EQ(kmodel::ucxEndpointAdd(objects.usbDevice, kBulkIn, nullptr, &objects.in), STATUS_SUCCESS);
    UCXSSTREAMS streams = nullptr;
    ASSERT_EQ(kmodel::ucxStaticStreamsAdd(objects.in, 2, &streams), STATUS_SUCCESS);

    gate.arm(returns);
    auto call = kind.call(objects);
    ASSERT_TRUE(gate.waitFor(&CallbackGate::entered)) << "the callback never ran";
    // The removal lets the callback go on only where it waits for it.
    if (returns) fw->beforeCall("WdfObjectDelete:waitsForCallback", [] { gate.release(); });
    std::atomic<bool> removed{false};
    std::thread remover([&] {
        WdfObjectDelete(device);
        removed = true;
    });
    {
        ReleaseAndJoin finish{remover};
        if (returns) {
            ASSERT_TRUE(testenv::waitFor([&] { return removed.load() || gate.isReleased(); }))
                << "the removal neither waited for the callback nor ended";
        } else {
            ASSERT_TRUE(testenv::waitFor([&] { return removed.load(); })) << "the removal waited for ever";
        }
    }
    ASSERT_TRUE(gate.waitFor(&CallbackGate::looked));
    if (returns) {
        EXPECT_NE(gate.deviceContext, nullptr) << "the device went while a callback on its objects ran";
    } else {
        EXPECT_TRUE(anyAssertion("a real removal would hang"));
        expectNoAssertions = false;
    }
    if (call) {
        EXPECT_TRUE(call->wait(testenv::kPatience)) << "the call was never answered";
    }
}

INSTANTIATE_TEST_SUITE_P(Callbacks, RemovalTest,
                         ::testing::Combine(::testing::ValuesIn(kCallbackKinds), ::testing::Bool()),
                         [](const ::testing::TestParamInfo<RemovalTest::ParamType>& info) {
                             return std::string(std::get<0>(info.param).name) +
                                    (std::get<1>(info.param) ? "Returns" : "NeverReturns");
                         });

}  // namespace
