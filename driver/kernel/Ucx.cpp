#include "driver/kernel/Ucx.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "driver/kernel/Framework.h"
#include "driver/kernel/ModelDevice.h"
#include "driver/kernel/ModelIo.h"

// Capability identifiers: values of our own, fixed once; the driver only
// compares them.
const GUID GUID_USB_CAPABILITY_CHAINED_MDLS = {0x6A1E3F01, 0x5C21, 0x4B0D, {0x9E, 0x11, 0x3C, 0x70, 0x00, 0x00, 0x00, 0x01}};
const GUID GUID_USB_CAPABILITY_STATIC_STREAMS = {0x6A1E3F02, 0x5C21, 0x4B0D, {0x9E, 0x11, 0x3C, 0x70, 0x00, 0x00, 0x00, 0x02}};
const GUID GUID_USB_CAPABILITY_SELECTIVE_SUSPEND = {0x6A1E3F03, 0x5C21, 0x4B0D, {0x9E, 0x11, 0x3C, 0x70, 0x00, 0x00, 0x00, 0x03}};
const GUID GUID_USB_CAPABILITY_FUNCTION_SUSPEND = {0x6A1E3F04, 0x5C21, 0x4B0D, {0x9E, 0x11, 0x3C, 0x70, 0x00, 0x00, 0x00, 0x04}};
const GUID GUID_USB_CAPABILITY_HIGH_BANDWIDTH_ISOCH = {0x6A1E3F05, 0x5C21, 0x4B0D, {0x9E, 0x11, 0x3C, 0x70, 0x00, 0x00, 0x00, 0x05}};
const GUID GUID_USB_CAPABILITY_DEVICE_CONNECTION_HIGH_SPEED_COMPATIBLE = {
    0x6A1E3F06, 0x5C21, 0x4B0D, {0x9E, 0x11, 0x3C, 0x70, 0x00, 0x00, 0x00, 0x06}};
const GUID GUID_USB_CAPABILITY_DEVICE_CONNECTION_SUPER_SPEED_COMPATIBLE = {
    0x6A1E3F07, 0x5C21, 0x4B0D, {0x9E, 0x11, 0x3C, 0x70, 0x00, 0x00, 0x00, 0x07}};
const GUID GUID_USB_CAPABILITY_CLEAR_TT_BUFFER_ON_ASYNC_TRANSFER_CANCEL = {
    0x6A1E3F08, 0x5C21, 0x4B0D, {0x9E, 0x11, 0x3C, 0x70, 0x00, 0x00, 0x00, 0x08}};

namespace kmodel {
namespace {

// Declared ahead so Registry can hold pointers to classes defined further down.
class UcxControllerObject;
class UcxUsbDeviceObject;
class UcxEndpointObject;

// Controllers by their device, and every live USB device and endpoint. The
// extension answers per device, and the tests and the stack stand-in find its
// objects this way. Objects leave the maps when they are deleted.
struct Registry {
    std::mutex lock;
    // Notified whenever a map or a counter changes, so every wait function re-evaluates its
    // predicate under the lock.
    std::condition_variable changed;
    std::map<const void*, UcxControllerObject*> byDevice;
    std::map<const void*, UcxUsbDeviceObject*> usbDevices;
    std::map<const void*, UcxEndpointObject*> endpoints;
    // A single sequence shared by USB devices and endpoints, incremented before each one is
    // constructed; listings sort by it to report objects in creation order.
    uint64_t serial = 0;  // creation order of USB devices and endpoints
};
Registry& registry() {
    // A function-local static is built on first use, before any object can register in it.
    static Registry r;
    return r;
}

// The controller of one framework device, registered in byDevice by UcxControllerCreate and keyed
// by that device.
class UcxControllerObject : public Object {
public:
    UcxControllerObject(const WDF_OBJECT_ATTRIBUTES* attributes, const void* dev, const UCX_CONTROLLER_CONFIG& c)
        : Object(ObjectKind::Plain, attributes), device(dev) {
        view.controller = as<UCXCONTROLLER>();
        view.config = c;
    }
    // Erases the entry only while it still names this object, so the destructor never removes a
    // controller registered under the same device by someone else.
    ~UcxControllerObject() override {
        auto& r = registry();
        std::lock_guard l(r.lock);
        auto it = r.byDevice.find(device);
        if (it != r.byDevice.end() && it->second == this) r.byDevice.erase(it);
    }
    const void* const device;
    // All below: registry lock.
    UcxControllerView view;
    // Held through a shared_ptr so UcxRootHubPortChanged can copy it under the lock and run it on
    // a worker after the lock is released; replacing or clearing the handler does not destroy a
    // copy that is still running.
    std::shared_ptr<std::function<void()>> portChangedHandler;
    // Root-hub requests waiting for the one with the driver to complete.
    std::deque<std::function<void()>> rootHubWaiting;
    // True from the moment one root-hub request is handed to the driver until rootHubNext finds
    // the queue empty, so at most one root-hub request is with the driver at a time.
    bool rootHubBusy = false;
};

class UcxRootHubObject : public Object {
public:
    UcxRootHubObject(const WDF_OBJECT_ATTRIBUTES* attributes, UcxControllerObject* c)
        : Object(ObjectKind::Plain, attributes), controller(c) {}
    // Lets UcxRootHubPortChanged reach the controller's counters and handler from the root-hub
    // handle alone.
    UcxControllerObject* const controller;
};

template <class T>
T* ucxObject(const void* handle, const char* call) {
    // checkHandle validates the handle's kind. dynamic_cast then tells the extension's classes
    // apart, so a valid object of the wrong class asserts and yields null. A null or invalid
    // handle yields null without this second assert.
    Object* o = checkHandle(handle, ObjectKind::Plain, call);
    T* t = o ? dynamic_cast<T*>(o) : nullptr;
    if (o && !t) modelAssert(false, std::string(call) + ": not an object of the extension");
    return t;
}

}  // namespace

// Copies the controller's view under the lock; a null view only tests whether the device has a
// controller.
bool ucxController(WDFDEVICE device, UcxControllerView* view) {
    auto& r = registry();
    std::lock_guard l(r.lock);
    auto it = r.byDevice.find(device);
    if (it == r.byDevice.end()) return false;
    if (view) *view = it->second->view;
    return true;
}

// Returns true once the reset callback is queued, not once it has run; ucxWaitResets observes its
// completion. Returns false when the device has no controller or the controller has no reset
// callback.
bool ucxResetController(WDFDEVICE device) {
    UcxControllerObject* c = nullptr;
    {
        auto& r = registry();
        std::lock_guard l(r.lock);
        auto it = r.byDevice.find(device);
        if (it == r.byDevice.end() || !it->second->view.config.EvtControllerReset) return false;
        c = it->second;
    }
    // The reference keeps the controller's memory valid until the worker runs. The scope inside
    // the worker skips the callback when the controller is being deleted by then.
    ObjectRef ref(c);
    PFN_UCX_CONTROLLER_RESET fn = c->view.config.EvtControllerReset;
    // The extension asks from a worker of its own, never from the asker's thread.
    Framework::current().submitWork([c, ref, fn] {
        CallbackScope scope(c, CallbackScope::WhileLive{});
        if (scope.admitted()) fn(c->as<UCXCONTROLLER>());
    });
    return true;
}

// The count is cumulative, so a caller that saw n completed resets waits for n + 1. Returns false
// on timeout, including when the device never gets a controller.
bool ucxWaitResets(WDFDEVICE device, unsigned count, std::chrono::milliseconds limit) {
    auto& r = registry();
    std::unique_lock l(r.lock);
    return r.changed.wait_for(l, limit, [&] {
        auto it = r.byDevice.find(device);
        return it != r.byDevice.end() && it->second->view.resetsCompleted >= count;
    });
}

}  // namespace kmodel

using namespace kmodel;

void UCX_CONTROLLER_CONFIG_INIT(PUCX_CONTROLLER_CONFIG config, PFN_UCX_CONTROLLER_QUERY_USB_CAPABILITY query,
                                PFN_UCX_CONTROLLER_GET_CURRENT_FRAMENUMBER frame, PFN_UCX_CONTROLLER_USBDEVICE_ADD add,
                                PFN_UCX_CONTROLLER_RESET reset) {
    // Zero-filling leaves every callback not passed here null, and Size lets UcxControllerCreate
    // reject a structure of another layout.
    std::memset(config, 0, sizeof(*config));
    config->Size = sizeof(*config);
    config->EvtControllerQueryUsbCapability = query;
    config->EvtControllerGetCurrentFrameNumber = frame;
    config->EvtControllerUsbDeviceAdd = add;
    config->EvtControllerReset = reset;
}

NTSTATUS UcxInitializeDeviceInit(PWDFDEVICE_INIT init) {
    checkPassive("UcxInitializeDeviceInit");
    // A device-init that a device was already created from is refused as well as a null one.
    const bool ok = init && !init->used;
    modelAssert(ok, "UcxInitializeDeviceInit: no device-init, or one a device was created from already");
    if (!ok) return STATUS_INVALID_PARAMETER;
    // The test-chosen failure is checked before the init is marked, so a failed call leaves the
    // init unchanged.
    NTSTATUS injected = Framework::current().injectedFailure("UcxInitializeDeviceInit");
    if (!NT_SUCCESS(injected)) return injected;
    init->forController = true;
    return STATUS_SUCCESS;
}

NTSTATUS UcxControllerCreate(WDFDEVICE device, PUCX_CONTROLLER_CONFIG config, PWDF_OBJECT_ATTRIBUTES attributes,
                             UCXCONTROLLER* out) {
    auto& fw = Framework::current();
    auto* d = checked<Device>(device, ObjectKind::Device, "UcxControllerCreate");
    // The device handle is validated first; a wrong Size means the caller's structure is not the
    // one this model declares.
    if (!d || !config || !out || config->Size != sizeof(*config)) return STATUS_INVALID_PARAMETER;
    // The extension serves the device's requests and power through what it set
    // up in the device-init: a device created without that has no controller.
    if (!d->forController) {
        modelAssert(false, "UcxControllerCreate: the device-init was not set up with UcxInitializeDeviceInit");
        return STATUS_INVALID_DEVICE_STATE;
    }
    // All four controller callbacks are required, so later calls such as ucxUsbDeviceAdd and
    // ucxResetController never find a null EvtControllerUsbDeviceAdd on an existing controller.
    if (!config->EvtControllerQueryUsbCapability || !config->EvtControllerGetCurrentFrameNumber ||
        !config->EvtControllerUsbDeviceAdd || !config->EvtControllerReset)
        return STATUS_INVALID_PARAMETER;
    // The name must be terminated within its field.
    if (std::memchr(config->FriendlyName, 0, sizeof(config->FriendlyName)) == nullptr) return STATUS_INVALID_PARAMETER;
    NTSTATUS injected = fw.injectedFailure("UcxControllerCreate");
    if (!NT_SUCCESS(injected)) return injected;
    auto& r = registry();
    {
        std::lock_guard l(r.lock);
        if (r.byDevice.count(device)) return STATUS_INVALID_DEVICE_STATE;  // one controller per device
    }
    // The object is built and attached to the device before it enters the registry, so lookups
    // only find controllers that are fully set up.
    auto* c = new UcxControllerObject(attributes, device, *config);
    c->attach(d);
    {
        std::lock_guard l(r.lock);
        r.byDevice[device] = c;
    }
    *out = c->as<UCXCONTROLLER>();
    return STATUS_SUCCESS;
}

void UCX_CONTROLLER_RESET_COMPLETE_INFO_INIT(PUCX_CONTROLLER_RESET_COMPLETE_INFO info, UCX_CONTROLLER_STATE state,
                                             BOOLEAN coordinated) {
    // Zero-fills the rest of the structure so only the state and the coordinated flag carry
    // meaning, and sets Size for the check in UcxControllerResetComplete.
    std::memset(info, 0, sizeof(*info));
    info->Size = sizeof(*info);
    info->UcxControllerState = state;
    info->UcxCoordinated = coordinated;
}

VOID UcxControllerResetComplete(UCXCONTROLLER controller, PUCX_CONTROLLER_RESET_COMPLETE_INFO info) {
    auto* c = ucxObject<UcxControllerObject>(controller, "UcxControllerResetComplete");
    if (!c) return;
    // A missing or wrongly sized information block asserts. A null block changes no counter; a
    // wrongly sized one is still recorded.
    modelAssert(info && info->Size == sizeof(*info), "UcxControllerResetComplete without its information");
    if (!info) return;
    auto& r = registry();
    std::lock_guard l(r.lock);
    // The counter rises once per call and lastReset keeps only the latest information;
    // ucxWaitResets is woken by the notify.
    c->view.resetsCompleted++;
    c->view.lastReset = *info;
    r.changed.notify_all();
}

BOOLEAN UcxIoDeviceControl(WDFDEVICE device, WDFREQUEST request, size_t, size_t, ULONG) {
    checked<Device>(device, ObjectKind::Device, "UcxIoDeviceControl");
    // A completed request is no longer the driver's to hand over.
    uncompletedRequest(request, "UcxIoDeviceControl");
    // The extension model serves no device control of its own yet: every code is
    // declined and stays with the driver.
    return FALSE;
}

void UCX_ROOTHUB_CONFIG_INIT(PUCX_ROOTHUB_CONFIG config, PFN_UCX_ROOTHUB_REQUEST clearHubFeature,
                             PFN_UCX_ROOTHUB_REQUEST clearPortFeature, PFN_UCX_ROOTHUB_REQUEST getHubStatus,
                             PFN_UCX_ROOTHUB_REQUEST getPortStatus, PFN_UCX_ROOTHUB_REQUEST setHubFeature,
                             PFN_UCX_ROOTHUB_REQUEST setPortFeature, PFN_UCX_ROOTHUB_REQUEST getPortErrorCount,
                             PFN_UCX_ROOTHUB_REQUEST interruptTx, PFN_UCX_ROOTHUB_REQUEST getInfo,
                             PFN_UCX_ROOTHUB_REQUEST get20PortInfo, PFN_UCX_ROOTHUB_REQUEST get30PortInfo) {
    // Unset root-hub callbacks stay null; rootHubCallback then yields null and ucxRootHubRequest
    // declines that call.
    std::memset(config, 0, sizeof(*config));
    config->Size = sizeof(*config);
    config->EvtRootHubClearHubFeature = clearHubFeature;
    config->EvtRootHubClearPortFeature = clearPortFeature;
    config->EvtRootHubGetHubStatus = getHubStatus;
    config->EvtRootHubGetPortStatus = getPortStatus;
    config->EvtRootHubSetHubFeature = setHubFeature;
    config->EvtRootHubSetPortFeature = setPortFeature;
    config->EvtRootHubGetPortErrorCount = getPortErrorCount;
    config->EvtRootHubInterruptTx = interruptTx;
    config->EvtRootHubGetInfo = getInfo;
    config->EvtRootHubGet20PortInfo = get20PortInfo;
    config->EvtRootHubGet30PortInfo = get30PortInfo;
}

NTSTATUS UcxRootHubCreate(UCXCONTROLLER controller, PUCX_ROOTHUB_CONFIG config, PWDF_OBJECT_ATTRIBUTES attributes,
                          UCXROOTHUB* out) {
    auto& fw = Framework::current();
    auto* c = ucxObject<UcxControllerObject>(controller, "UcxRootHubCreate");
    if (!c || !config || !out || config->Size != sizeof(*config)) return STATUS_INVALID_PARAMETER;
    // Only these four root-hub callbacks are required; the feature, status and error-count ones
    // are optional.
    if (!config->EvtRootHubGetInfo || !config->EvtRootHubGet20PortInfo || !config->EvtRootHubGet30PortInfo ||
        !config->EvtRootHubInterruptTx)
        return STATUS_INVALID_PARAMETER;
    NTSTATUS injected = fw.injectedFailure("UcxRootHubCreate");
    if (!NT_SUCCESS(injected)) return injected;
    auto& r = registry();
    {
        std::lock_guard l(r.lock);
        if (c->view.rootHub) return STATUS_INVALID_DEVICE_STATE;  // one root hub per controller
    }
    auto* h = new UcxRootHubObject(attributes, c);
    // The root hub is attached under its controller before the controller's view refers to it.
    h->attach(c);
    {
        std::lock_guard l(r.lock);
        c->view.rootHub = h->as<UCXROOTHUB>();
        // The configuration is copied, so later ucxRootHubRequest calls use these callbacks even
        // if the driver's structure changes afterwards.
        c->view.rootHubConfig = *config;
    }
    *out = h->as<UCXROOTHUB>();
    return STATUS_SUCCESS;
}

VOID UcxRootHubPortChanged(UCXROOTHUB rootHub) {
    auto* h = ucxObject<UcxRootHubObject>(rootHub, "UcxRootHubPortChanged");
    if (!h) return;
    std::shared_ptr<std::function<void()>> handler;
    {
        auto& r = registry();
        std::lock_guard l(r.lock);
        // Counted before the handler runs, so ucxWaitPortChanged observes every notification even
        // when no handler is set.
        h->controller->view.portChanged++;
        handler = h->controller->portChangedHandler;
        r.changed.notify_all();
    }
    // The stand-in is woken on a worker: it asks the root hub at once, which
    // must not happen on the driver's stack (a timer, a channel message).
    if (handler) Framework::current().submitWork([handler] { (*handler)(); });
}

// ---- USB devices, endpoints and static streams

struct UCXUSBDEVICE_INIT {
    // Set by ucxUsbDeviceAdd; UcxUsbDeviceCreate refuses an init whose controller is not the one
    // it is called with.
    void* controller = nullptr;  // UcxControllerObject
    // Filled from the caller's information, not from the copy the driver's callback receives, so
    // edits by the driver do not reach the created device.
    UCXUSBDEVICE_INFO info{};
    UCX_USBDEVICE_EVENT_CALLBACKS callbacks{};
    // Set by a successful UcxUsbDeviceCreate, so a second create from the same init is refused.
    bool used = false;
    // Read back by ucxUsbDeviceAdd to return the handle and to detect a callback that succeeded
    // without creating a device.
    UCXUSBDEVICE created = nullptr;
};

struct UCXENDPOINT_INIT {
    void* usbDevice = nullptr;  // UcxUsbDeviceObject
    // Selects which callback set is meaningful: defaultCallbacks for the default endpoint,
    // callbacks for any other.
    bool isDefault = false;
    ULONG maxPacketSize = 0;
    USB_ENDPOINT_DESCRIPTOR descriptor{};
    bool hasCompanion = false;
    USB_SUPERSPEED_ENDPOINT_COMPANION_DESCRIPTOR companion{};
    // Set by either set-callbacks call; UcxEndpointCreate refuses an init without it.
    bool callbacksSet = false;
    UCX_DEFAULT_ENDPOINT_EVENT_CALLBACKS defaultCallbacks{};
    UCX_ENDPOINT_EVENT_CALLBACKS callbacks{};
    bool used = false;
    UCXENDPOINT created = nullptr;
};

struct UCXSSTREAMS_INIT {
    // Set by ucxStaticStreamsAdd; UcxStaticStreamsCreate refuses an init from another endpoint.
    void* endpoint = nullptr;  // UcxEndpointObject
    ULONG numberOfStreams = 0;
    bool used = false;
    UCXSSTREAMS created = nullptr;
};

namespace kmodel {
namespace {

// A USB device under one controller, registered in usbDevices from creation until its activity
// stops or it is destroyed, whichever comes first.
class UcxUsbDeviceObject : public Object {
public:
    UcxUsbDeviceObject(const WDF_OBJECT_ATTRIBUTES* attributes, UcxControllerObject* c, const UCXUSBDEVICE_INFO& i,
                       const UCX_USBDEVICE_EVENT_CALLBACKS& cb, uint64_t order)
        : Object(ObjectKind::Plain, attributes), controller(c), serial(order) {
        view.usbDevice = as<UCXUSBDEVICE>();
        // The owning framework device, reached through the controller; ucxUsbDevices filters on
        // it.
        view.device = static_cast<WDFDEVICE>(const_cast<void*>(c->device));
        view.info = i;
        view.callbacks = cb;
    }
    ~UcxUsbDeviceObject() override { forget(); }
    UcxControllerObject* const controller;
    const uint64_t serial;
    UcxUsbDeviceView view;  // registry lock; view.endpoints is filled when asked

protected:
    // Leaves the registry as soon as its activity stops, so lookups stop finding it before the
    // object is destroyed; the destructor's second erase then finds nothing.
    void stopActivity() override { forget(); }

private:
    void forget() {
        auto& r = registry();
        std::lock_guard l(r.lock);
        r.usbDevices.erase(this);
        r.changed.notify_all();
    }
};

// An endpoint of one USB device, registered in endpoints on the same terms as the USB device
// object.
class UcxEndpointObject : public Object {
public:
    UcxEndpointObject(const WDF_OBJECT_ATTRIBUTES* attributes, UcxUsbDeviceObject* d, const UCXENDPOINT_INIT& init,
                      uint64_t order)
        : Object(ObjectKind::Plain, attributes), usbDevice(d), serial(order) {
        view.endpoint = as<UCXENDPOINT>();
        view.usbDevice = d->as<UCXUSBDEVICE>();
        view.isDefault = init.isDefault;
        view.maxPacketSize = init.maxPacketSize;
        view.descriptor = init.descriptor;
        view.hasCompanion = init.hasCompanion;
        view.companion = init.companion;
        view.defaultCallbacks = init.defaultCallbacks;
        view.callbacks = init.callbacks;
    }
    ~UcxEndpointObject() override { forget(); }
    UcxUsbDeviceObject* const usbDevice;
    const uint64_t serial;
    // Holds the queue, the streams and their queues, and the purge and abort counters that the
    // Ucx* calls and the wait functions share.
    UcxEndpointView view;  // registry lock
    // Transfers submitted to the endpoint (its queue or its streams' queues) and
    // not yet completed; shared with their completions, which may come after the
    // endpoint has gone.
    std::shared_ptr<std::atomic<long>> transfers = std::make_shared<std::atomic<long>>(0);

protected:
    void stopActivity() override { forget(); }

private:
    void forget() {
        auto& r = registry();
        std::lock_guard l(r.lock);
        r.endpoints.erase(this);
        r.changed.notify_all();
    }
};

class UcxStreamsObject : public Object {
public:
    UcxStreamsObject(const WDF_OBJECT_ATTRIBUTES* attributes, UcxEndpointObject* e)
        : Object(ObjectKind::Plain, attributes), endpoint(e) {}
    // Lets UcxStaticStreamsSetStreamInfo add stream queues to the endpoint's view.
    UcxEndpointObject* const endpoint;
};

// The live object behind a handle the stand-in holds, referenced; null when it
// has been deleted (the stand-in may hold a handle of a device the driver's
// teardown removed).
template <class T>
T* liveObject(const std::map<const void*, T*>& map, const void* handle, ObjectRef* ref) {
    // Reads the map, so the caller must hold the registry lock. The reference is taken only on
    // success, so it keeps the object's memory valid after the lock is released.
    auto it = map.find(handle);
    if (it == map.end() || it->second->isDeleted()) return nullptr;
    *ref = ObjectRef(it->second);
    return it->second;
}

// Hands a request to a driver callback on a worker; a request whose object
// went away meanwhile completes with STATUS_NO_SUCH_DEVICE. The object's
// deletion waits for the callback once it has started.
void presentOnWorker(Object* owner, WDFREQUEST request, std::function<void()> invoke) {
    // Taken before the work is queued so the owner's memory outlives the wait for a worker.
    ObjectRef ref(owner);
    Framework::current().submitWork([owner, ref, request, invoke = std::move(invoke)] {
        CallbackScope scope(owner, CallbackScope::WhileLive{});
        // When the owner is already being deleted, the request is completed here instead, which
        // still runs the IoCall's completion; when admitted, completing the request is the
        // driver's callback's job.
        if (scope.admitted())
            invoke();
        else
            WdfRequestComplete(request, STATUS_NO_SUCH_DEVICE);
    });
}

void rootHubNext(UcxControllerObject* c) {
    std::function<void()> next;
    {
        auto& r = registry();
        std::lock_guard l(r.lock);
        // Clearing the busy flag only when the queue is empty, under the lock, means a request
        // arriving concurrently either finds the flag set and queues, or finds it clear and starts
        // itself.
        if (c->rootHubWaiting.empty()) {
            c->rootHubBusy = false;
            return;
        }
        next = std::move(c->rootHubWaiting.front());
        c->rootHubWaiting.pop_front();
    }
    // The flag stays set while the next request is handed over, and start() runs outside the lock
    // because it submits work.
    next();
}

PFN_UCX_ROOTHUB_REQUEST rootHubCallback(const UCX_ROOTHUB_CONFIG& c, RootHubCall call) {
    switch (call) {
        case RootHubCall::ClearHubFeature: return c.EvtRootHubClearHubFeature;
        case RootHubCall::ClearPortFeature: return c.EvtRootHubClearPortFeature;
        case RootHubCall::GetHubStatus: return c.EvtRootHubGetHubStatus;
        case RootHubCall::GetPortStatus: return c.EvtRootHubGetPortStatus;
        case RootHubCall::SetHubFeature: return c.EvtRootHubSetHubFeature;
        case RootHubCall::SetPortFeature: return c.EvtRootHubSetPortFeature;
        case RootHubCall::GetPortErrorCount: return c.EvtRootHubGetPortErrorCount;
        case RootHubCall::InterruptTx: return c.EvtRootHubInterruptTx;
        case RootHubCall::GetInfo: return c.EvtRootHubGetInfo;
        case RootHubCall::Get20PortInfo: return c.EvtRootHubGet20PortInfo;
        case RootHubCall::Get30PortInfo: return c.EvtRootHubGet30PortInfo;
    }
    // Only reached for a value outside the enumeration.
    return nullptr;
}

}  // namespace

// Returns null, with no request made, when the device has no controller or root hub, the
// controller is being deleted, or the driver left this callback unset. Requests are handed over
// one at a time: with A, B and C asked together, A starts, B and C queue, and A's completion
// starts B. The same happens for C, and C's completion finds the queue empty and clears the busy
// flag.
std::shared_ptr<IoCall> ucxRootHubRequest(WDFDEVICE device, RootHubCall call, PVOID arg, IoCall::Done done) {
    UcxControllerObject* c = nullptr;
    PFN_UCX_ROOTHUB_REQUEST fn = nullptr;
    UCXROOTHUB hub = nullptr;
    {
        auto& r = registry();
        std::lock_guard l(r.lock);
        auto it = r.byDevice.find(device);
        if (it == r.byDevice.end() || !it->second->view.rootHub || it->second->isDeleted()) return nullptr;
        c = it->second;
        hub = c->view.rootHub;
        fn = rootHubCallback(c->view.rootHubConfig, call);
        if (!fn) return nullptr;
    }
    ObjectRef cref(c);
    // The caller's completion runs first, then the next waiting request is started; cref keeps the
    // controller valid for rootHubNext even if its deletion has begun meanwhile.
    auto io = IoCall::driverOwned(device, 0, arg, nullptr, nullptr, [c, cref, done](const IoCompletion& result) {
        if (done) done(result);
        rootHubNext(c);
    });
    WDFREQUEST request = io->request();
    Object* hubObject = Object::from(hub);
    // The same closure serves both to start now and to wait in the queue, so a waiting request is
    // presented on a worker like the first one.
    auto start = [hubObject, fn, hub, request] { presentOnWorker(hubObject, request, [fn, hub, request] { fn(hub, request); }); };
    bool now = false;
    {
        auto& r = registry();
        std::lock_guard l(r.lock);
        if (c->rootHubBusy) {
            c->rootHubWaiting.push_back(start);
        } else {
            c->rootHubBusy = true;
            now = true;
        }
    }
    if (now) start();
    return io;
}

// An empty function clears the handler; a device without a controller is ignored. A handler
// already copied by UcxRootHubPortChanged still runs.
void ucxSetPortChangedHandler(WDFDEVICE device, std::function<void()> handler) {
    auto& r = registry();
    std::lock_guard l(r.lock);
    auto it = r.byDevice.find(device);
    if (it == r.byDevice.end()) return;
    it->second->portChangedHandler =
        handler ? std::make_shared<std::function<void()>>(std::move(handler)) : nullptr;
}

// Cumulative like ucxWaitResets: waits until the port-change count reaches count, or returns false
// on timeout.
bool ucxWaitPortChanged(WDFDEVICE device, unsigned count, std::chrono::milliseconds limit) {
    auto& r = registry();
    std::unique_lock l(r.lock);
    return r.changed.wait_for(l, limit, [&] {
        auto it = r.byDevice.find(device);
        return it != r.byDevice.end() && it->second->view.portChanged >= count;
    });
}

// Runs the driver's USB-device-add callback on the caller's thread, with an init on this
// function's stack, so the driver must call UcxUsbDeviceCreate within the callback. The handle is
// returned only on success; a success without a created device asserts and becomes
// STATUS_INVALID_DEVICE_STATE.
NTSTATUS ucxUsbDeviceAdd(WDFDEVICE device, const UCXUSBDEVICE_INFO& info, UCXUSBDEVICE* usbDevice) {
    if (usbDevice) *usbDevice = nullptr;
    UcxControllerObject* c = nullptr;
    {
        auto& r = registry();
        std::lock_guard l(r.lock);
        auto it = r.byDevice.find(device);
        if (it == r.byDevice.end() || it->second->isDeleted()) return STATUS_NO_SUCH_DEVICE;
        c = it->second;
    }
    ObjectRef ref(c);
    UCXUSBDEVICE_INIT init;
    init.controller = c;
    init.info = info;
    UCXUSBDEVICE_INFO copy = info;
    // Held across the callback, so the controller's deletion waits for it to return; a controller
    // already being deleted gives STATUS_NO_SUCH_DEVICE.
    CallbackScope scope(c, CallbackScope::WhileLive{});
    if (!scope.admitted()) return STATUS_NO_SUCH_DEVICE;
    NTSTATUS status = c->view.config.EvtControllerUsbDeviceAdd(c->as<UCXCONTROLLER>(), &copy, &init);
    if (NT_SUCCESS(status) && !init.created) {
        modelAssert(false, "the USB-device-add callback succeeded without creating the device");
        return STATUS_INVALID_DEVICE_STATE;
    }
    if (usbDevice) *usbDevice = NT_SUCCESS(status) ? init.created : nullptr;
    return status;
}

// Returns null when the USB device is gone or the driver left the matching callback unset.
// Otherwise the request is presented to the driver on a worker and the returned call tracks its
// completion.
std::shared_ptr<IoCall> ucxUsbDeviceRequest(UCXUSBDEVICE usbDevice, UsbDeviceCall call, PVOID params,
                                            IoCall::Done done) {
    UcxUsbDeviceObject* d = nullptr;
    ObjectRef ref;
    PFN_UCX_USBDEVICE_REQUEST fn = nullptr;
    {
        auto& r = registry();
        std::lock_guard l(r.lock);
        d = liveObject(r.usbDevices, usbDevice, &ref);
        if (!d) return nullptr;
        const auto& cb = d->view.callbacks;
        switch (call) {
            case UsbDeviceCall::EndpointsConfigure: fn = cb.EvtUsbDeviceEndpointsConfigure; break;
            case UsbDeviceCall::Enable: fn = cb.EvtUsbDeviceEnable; break;
            case UsbDeviceCall::Disable: fn = cb.EvtUsbDeviceDisable; break;
            case UsbDeviceCall::Reset: fn = cb.EvtUsbDeviceReset; break;
            case UsbDeviceCall::Address: fn = cb.EvtUsbDeviceAddress; break;
            case UsbDeviceCall::Update: fn = cb.EvtUsbDeviceUpdate; break;
            case UsbDeviceCall::HubInfo: fn = cb.EvtUsbDeviceHubInfo; break;
        }
        if (!fn) return nullptr;
    }
    // Non-null params must start with the management header: the extension fills in the device
    // handle and its hub before the driver sees them.
    if (params) {
        auto* h = static_cast<USBDEVICE_MGMT_HEADER*>(params);
        h->UsbDevice = usbDevice;
        h->Hub = d->view.info.TtHub;
    }
    auto io = IoCall::driverOwned(d->view.device, 0, params, nullptr, nullptr, std::move(done));
    WDFREQUEST request = io->request();
    UCXCONTROLLER controller = d->controller->as<UCXCONTROLLER>();
    presentOnWorker(d, request, [fn, controller, request] { fn(controller, request); });
    return io;
}

namespace {

// Shared by the default and ordinary endpoint paths. The callback runs synchronously while the USB
// device is admitted and must create the endpoint from the init before it returns.
NTSTATUS endpointAdd(UCXUSBDEVICE usbDevice, UCXENDPOINT_INIT& init, UCXENDPOINT* endpoint) {
    if (endpoint) *endpoint = nullptr;
    UcxUsbDeviceObject* d = nullptr;
    ObjectRef ref;
    {
        auto& r = registry();
        std::lock_guard l(r.lock);
        d = liveObject(r.usbDevices, usbDevice, &ref);
    }
    if (!d) return STATUS_NO_SUCH_DEVICE;
    // Lets UcxEndpointCreate confirm that the init belongs to the device it is called with.
    init.usbDevice = d;
    UCXCONTROLLER controller = d->controller->as<UCXCONTROLLER>();
    CallbackScope scope(d, CallbackScope::WhileLive{});
    if (!scope.admitted()) return STATUS_NO_SUCH_DEVICE;
    NTSTATUS status;
    if (init.isDefault) {
        auto fn = d->view.callbacks.EvtUsbDeviceDefaultEndpointAdd;
        // A device created without this callback cannot get an endpoint of this kind.
        if (!fn) return STATUS_INVALID_DEVICE_STATE;
        status = fn(controller, usbDevice, init.maxPacketSize, &init);
    } else {
        auto fn = d->view.callbacks.EvtUsbDeviceEndpointAdd;
        if (!fn) return STATUS_INVALID_DEVICE_STATE;
        // The callback gets pointers to local copies, and a null companion when none was given.
        USB_ENDPOINT_DESCRIPTOR descriptor = init.descriptor;
        USB_SUPERSPEED_ENDPOINT_COMPANION_DESCRIPTOR companion = init.companion;
        status = fn(controller, usbDevice, &descriptor, sizeof(descriptor), init.hasCompanion ? &companion : nullptr,
                    &init);
    }
    if (NT_SUCCESS(status) && !init.created) {
        modelAssert(false, "an endpoint-add callback succeeded without creating the endpoint");
        return STATUS_INVALID_DEVICE_STATE;
    }
    if (endpoint) *endpoint = NT_SUCCESS(status) ? init.created : nullptr;
    return status;
}

}  // namespace

NTSTATUS ucxDefaultEndpointAdd(UCXUSBDEVICE usbDevice, ULONG maxPacketSize, UCXENDPOINT* endpoint) {
    UCXENDPOINT_INIT init;
    init.isDefault = true;
    init.maxPacketSize = maxPacketSize;
    return endpointAdd(usbDevice, init, endpoint);
}

NTSTATUS ucxEndpointAdd(UCXUSBDEVICE usbDevice, const USB_ENDPOINT_DESCRIPTOR& descriptor,
                        const USB_SUPERSPEED_ENDPOINT_COMPANION_DESCRIPTOR* companion, UCXENDPOINT* endpoint) {
    UCXENDPOINT_INIT init;
    init.descriptor = descriptor;
    // A null companion marks the endpoint as having none; otherwise the descriptor is copied into
    // the init.
    init.hasCompanion = companion != nullptr;
    if (companion) init.companion = *companion;
    return endpointAdd(usbDevice, init, endpoint);
}

// Returns false when the endpoint is gone or the driver left the callback unset. A start also
// returns false when the endpoint is being deleted before it runs. Any other call returns true
// once it is queued, even if the worker later skips it because deletion began.
bool ucxEndpointCall(UCXENDPOINT endpoint, EndpointCall call) {
    UcxEndpointObject* e = nullptr;
    ObjectRef ref;
    std::function<void()> invoke;
    {
        auto& r = registry();
        std::lock_guard l(r.lock);
        e = liveObject(r.endpoints, endpoint, &ref);
        if (!e) return false;
        UCXCONTROLLER controller = e->usbDevice->controller->as<UCXCONTROLLER>();
        const bool def = e->view.isDefault;
        const auto& dc = e->view.defaultCallbacks;
        const auto& oc = e->view.callbacks;
        switch (call) {
            case EndpointCall::Purge:
                // The default endpoint's callbacks come from its own set; every other endpoint
                // uses the ordinary set.
                if (auto fn = def ? dc.EvtEndpointPurge : oc.EvtEndpointPurge)
                    invoke = [fn, controller, endpoint] { fn(controller, endpoint); };
                break;
            case EndpointCall::Start:
                // Documented to run at dispatch level, like the abort.
                if (auto fn = def ? dc.EvtEndpointStart : oc.EvtEndpointStart)
                    invoke = [fn, controller, endpoint] {
                        LevelScope level(DISPATCH_LEVEL);
                        fn(controller, endpoint);
                    };
                break;
            case EndpointCall::Abort:
                // Documented to run at dispatch level.
                if (auto fn = def ? dc.EvtEndpointAbort : oc.EvtEndpointAbort)
                    invoke = [fn, controller, endpoint] {
                        LevelScope level(DISPATCH_LEVEL);
                        fn(controller, endpoint);
                    };
                break;
            case EndpointCall::OkToCancelTransfers:
                if (auto fn = def ? dc.EvtEndpointOkToCancelTransfers : oc.EvtEndpointOkToCancelTransfers)
                    invoke = [fn, endpoint] { fn(endpoint); };
                break;
        }
        if (!invoke) return false;
    }
    // The extension never deletes an endpoint in a callback's midst: a call
    // runs only while the endpoint is not being deleted, and its deletion waits for it.
    if (call == EndpointCall::Start) {
        // A start has no completion call: it is done once its callback has
        // returned, and the stack hands the endpoint transfers right after it.
        // So it runs here, on the caller's thread, as the extension calls it:
        // nothing waits, so a caller at dispatch level (a DPC) may make it too.
        CallbackScope scope(e, CallbackScope::WhileLive{});
        if (!scope.admitted()) return false;
        invoke();
        return true;
    }
    Framework::current().submitWork([e, ref, invoke] {
        CallbackScope scope(e, CallbackScope::WhileLive{});
        if (scope.admitted()) invoke();
    });
    return true;
}

// Returns null when the endpoint is gone or the call does not fit it. A default-endpoint update
// needs the default endpoint, a reset needs any other endpoint, and the two static-streams calls
// need a non-default endpoint whose streams exist.
std::shared_ptr<IoCall> ucxEndpointRequest(UCXENDPOINT endpoint, EndpointRequestCall call, PVOID params,
                                           IoCall::Done done) {
    UcxEndpointObject* e = nullptr;
    ObjectRef ref;
    std::function<void(WDFREQUEST)> invoke;
    WDFDEVICE device = nullptr;
    {
        auto& r = registry();
        std::lock_guard l(r.lock);
        e = liveObject(r.endpoints, endpoint, &ref);
        if (!e) return nullptr;
        UCXCONTROLLER controller = e->usbDevice->controller->as<UCXCONTROLLER>();
        device = e->usbDevice->view.device;
        UCXSSTREAMS streams = e->view.streams;
        const auto& oc = e->view.callbacks;
        switch (call) {
            case EndpointRequestCall::DefaultEndpointUpdate:
                if (auto fn = e->view.isDefault ? e->view.defaultCallbacks.EvtDefaultEndpointUpdate : nullptr)
                    invoke = [fn, controller](WDFREQUEST q) { fn(controller, q); };
                break;
            case EndpointRequestCall::Reset:
                if (auto fn = e->view.isDefault ? nullptr : oc.EvtEndpointReset)
                    invoke = [fn, controller, endpoint](WDFREQUEST q) { fn(controller, endpoint, q); };
                break;
            case EndpointRequestCall::StaticStreamsEnable:
                if (auto fn = e->view.isDefault || !streams ? nullptr : oc.EvtEndpointStaticStreamsEnable)
                    invoke = [fn, streams, endpoint](WDFREQUEST q) { fn(endpoint, streams, q); };
                break;
            case EndpointRequestCall::StaticStreamsDisable:
                if (auto fn = e->view.isDefault || !streams ? nullptr : oc.EvtEndpointStaticStreamsDisable)
                    invoke = [fn, streams, endpoint](WDFREQUEST q) { fn(endpoint, streams, q); };
                break;
        }
        if (!invoke) return nullptr;
    }
    // Only these two requests carry a management header; static-streams parameters are left as
    // given.
    if (params && (call == EndpointRequestCall::DefaultEndpointUpdate || call == EndpointRequestCall::Reset)) {
        auto* h = static_cast<USBDEVICE_MGMT_HEADER*>(params);
        h->UsbDevice = e->view.usbDevice;
    }
    // Opening static streams is a URB submission (URB_FUNCTION_OPEN_STATIC_STREAMS)
    // and carries that control code, as the stack's transfers do; the other
    // endpoint requests carry the extension's own parameter blocks.
    const ULONG code = call == EndpointRequestCall::StaticStreamsEnable ? IOCTL_INTERNAL_USB_SUBMIT_URB : 0;
    auto io = IoCall::driverOwned(device, code, params, nullptr, nullptr, std::move(done));
    WDFREQUEST request = io->request();
    presentOnWorker(e, request, [invoke, request] { invoke(request); });
    return io;
}

// Refuses a default endpoint, or one that already has streams. The driver's streams-add callback
// runs synchronously while the endpoint is admitted and must create the streams from the init
// before returning.
NTSTATUS ucxStaticStreamsAdd(UCXENDPOINT endpoint, ULONG numberOfStreams, UCXSSTREAMS* streams) {
    if (streams) *streams = nullptr;
    UcxEndpointObject* e = nullptr;
    ObjectRef ref;
    PFN_UCX_ENDPOINT_STATIC_STREAMS_ADD fn = nullptr;
    {
        auto& r = registry();
        std::lock_guard l(r.lock);
        e = liveObject(r.endpoints, endpoint, &ref);
        if (!e) return STATUS_NO_SUCH_DEVICE;
        if (e->view.isDefault || e->view.streams) return STATUS_INVALID_DEVICE_STATE;
        fn = e->view.callbacks.EvtEndpointStaticStreamsAdd;
    }
    if (!fn) return STATUS_INVALID_DEVICE_STATE;
    UCXSSTREAMS_INIT init;
    init.endpoint = e;
    init.numberOfStreams = numberOfStreams;
    CallbackScope scope(e, CallbackScope::WhileLive{});
    if (!scope.admitted()) return STATUS_NO_SUCH_DEVICE;
    NTSTATUS status = fn(endpoint, numberOfStreams, &init);
    if (NT_SUCCESS(status) && !init.created) {
        modelAssert(false, "the static-streams-add callback succeeded without creating the streams");
        return STATUS_INVALID_DEVICE_STATE;
    }
    if (streams) *streams = NT_SUCCESS(status) ? init.created : nullptr;
    return status;
}

namespace {

// A transfer of the endpoint: counted until its completion, which the abort's
// completion may not precede.
std::shared_ptr<IoCall> submitTransfer(WDFQUEUE queue, const std::shared_ptr<std::atomic<long>>& transfers, URB* urb,
                                       IoCall::Done done) {
    // Counted before the request exists, so an abort or purge completed while the submission is
    // under way still sees the transfer outstanding; the hook passed to the call decrements it.
    ++*transfers;
    // The moment the transfer counts among its endpoint's and has not reached
    // the endpoint's queue yet.
    Framework::current().atCall("ucxSubmitUrb");
    return IoCall::internalControl(queue, IOCTL_INTERNAL_USB_SUBMIT_URB, urb, nullptr, nullptr, std::move(done),
                                   [transfers] { --*transfers; });
}

}  // namespace

// Returns null when the endpoint is gone, has no queue yet, or its queue is being deleted. The
// queue reference taken under the lock keeps the queue object valid for that check and for the
// submission after the lock is released.
std::shared_ptr<IoCall> ucxSubmitUrb(UCXENDPOINT endpoint, URB* urb, IoCall::Done done) {
    WDFQUEUE queue = nullptr;
    ObjectRef qref;
    std::shared_ptr<std::atomic<long>> transfers;
    {
        auto& r = registry();
        std::lock_guard l(r.lock);
        ObjectRef ref;
        auto* e = liveObject(r.endpoints, endpoint, &ref);
        if (!e || !e->view.queue) return nullptr;
        queue = e->view.queue;
        qref = ObjectRef(Object::from(queue));
        transfers = e->transfers;
    }
    if (Object::from(queue)->isDeleted()) return nullptr;
    return submitTransfer(queue, transfers, urb, std::move(done));
}

std::shared_ptr<IoCall> ucxSubmitStreamUrb(UCXENDPOINT endpoint, ULONG streamId, URB* urb, IoCall::Done done) {
    WDFQUEUE queue = nullptr;
    ObjectRef qref;
    std::shared_ptr<std::atomic<long>> transfers;
    {
        auto& r = registry();
        std::lock_guard l(r.lock);
        ObjectRef ref;
        auto* e = liveObject(r.endpoints, endpoint, &ref);
        if (!e) return nullptr;
        // Streams are kept in a small vector and searched linearly; id 0 never matches, since
        // UcxStaticStreamsSetStreamInfo refuses it.
        for (auto& [id, q] : e->view.streamQueues)
            if (id == streamId) queue = q;
        if (!queue) return nullptr;
        qref = ObjectRef(Object::from(queue));
        transfers = e->transfers;
    }
    if (Object::from(queue)->isDeleted()) return nullptr;
    return submitTransfer(queue, transfers, urb, std::move(done));
}

void ucxUsbDeviceDelete(UCXUSBDEVICE usbDevice) {
    ObjectRef ref;
    {
        auto& r = registry();
        std::lock_guard l(r.lock);
        // Unknown handles, and devices whose deletion has begun, are ignored; the reference keeps
        // the object valid across the delete call.
        if (!liveObject(r.usbDevices, usbDevice, &ref)) return;
    }
    WdfObjectDelete(usbDevice);
}

void ucxEndpointDelete(UCXENDPOINT endpoint) {
    ObjectRef ref;
    {
        auto& r = registry();
        std::lock_guard l(r.lock);
        if (!liveObject(r.endpoints, endpoint, &ref)) return;
    }
    WdfObjectDelete(endpoint);
}

namespace {

// Needs the registry lock. It rebuilds the endpoint list of a view copy in creation order, leaving
// out endpoints being deleted, and reports the default endpoint separately, or null when there is
// none.
void fillEndpoints(Registry& r, UcxUsbDeviceObject* d, UcxUsbDeviceView* view) {
    std::vector<UcxEndpointObject*> mine;
    for (auto& [h, e] : r.endpoints)
        if (e->usbDevice == d && !e->isDeleted()) mine.push_back(e);
    std::sort(mine.begin(), mine.end(), [](auto* a, auto* b) { return a->serial < b->serial; });
    view->endpoints.clear();
    view->defaultEndpoint = nullptr;
    for (auto* e : mine) {
        view->endpoints.push_back(e->as<UCXENDPOINT>());
        if (e->view.isDefault) view->defaultEndpoint = e->as<UCXENDPOINT>();
    }
}

}  // namespace

bool ucxUsbDevice(UCXUSBDEVICE usbDevice, UcxUsbDeviceView* view) {
    auto& r = registry();
    std::lock_guard l(r.lock);
    ObjectRef ref;
    auto* d = liveObject(r.usbDevices, usbDevice, &ref);
    if (!d) return false;
    // The stored view holds no endpoint list; the copy gets one built at this moment.
    if (view) {
        *view = d->view;
        fillEndpoints(r, d, view);
    }
    return true;
}

// Scans every registered USB device and keeps those of this framework device that are not being
// deleted, in creation order; an unknown device gives an empty list.
std::vector<UCXUSBDEVICE> ucxUsbDevices(WDFDEVICE device) {
    auto& r = registry();
    std::lock_guard l(r.lock);
    std::vector<UcxUsbDeviceObject*> mine;
    for (auto& [h, d] : r.usbDevices)
        if (d->view.device == device && !d->isDeleted()) mine.push_back(d);
    std::sort(mine.begin(), mine.end(), [](auto* a, auto* b) { return a->serial < b->serial; });
    std::vector<UCXUSBDEVICE> out;
    for (auto* d : mine) out.push_back(d->as<UCXUSBDEVICE>());
    return out;
}

bool ucxEndpoint(UCXENDPOINT endpoint, UcxEndpointView* view) {
    auto& r = registry();
    std::lock_guard l(r.lock);
    ObjectRef ref;
    auto* e = liveObject(r.endpoints, endpoint, &ref);
    if (!e) return false;
    // Copies the view under the lock, so the copy is consistent but does not follow later changes.
    if (view) *view = e->view;
    return true;
}

// Returns true only when test passes within the limit. An endpoint that is deleted or leaves the
// registry ends the wait early with false. test runs under the registry lock, so it must not call
// back into functions that take that lock.
bool ucxWaitEndpoint(UCXENDPOINT endpoint, const std::function<bool(const UcxEndpointView&)>& test,
                     std::chrono::milliseconds limit) {
    auto& r = registry();
    std::unique_lock l(r.lock);
    bool gone = false;
    const bool ok = r.changed.wait_for(l, limit, [&] {
        auto it = r.endpoints.find(endpoint);
        if (it == r.endpoints.end() || it->second->isDeleted()) {
            gone = true;
            return true;
        }
        return test(it->second->view);
    });
    return ok && !gone;
}

}  // namespace kmodel

void UCX_USBDEVICE_EVENT_CALLBACKS_INIT(PUCX_USBDEVICE_EVENT_CALLBACKS callbacks,
                                        PFN_UCX_USBDEVICE_REQUEST endpointsConfigure, PFN_UCX_USBDEVICE_REQUEST enable,
                                        PFN_UCX_USBDEVICE_REQUEST disable, PFN_UCX_USBDEVICE_REQUEST reset,
                                        PFN_UCX_USBDEVICE_REQUEST address, PFN_UCX_USBDEVICE_REQUEST update,
                                        PFN_UCX_USBDEVICE_REQUEST hubInfo,
                                        PFN_UCX_USBDEVICE_DEFAULT_ENDPOINT_ADD defaultEndpointAdd,
                                        PFN_UCX_USBDEVICE_ENDPOINT_ADD endpointAdd) {
    // Unset callbacks stay null, and ucxUsbDeviceRequest and endpointAdd decline the calls that
    // need them.
    std::memset(callbacks, 0, sizeof(*callbacks));
    callbacks->Size = sizeof(*callbacks);
    callbacks->EvtUsbDeviceEndpointsConfigure = endpointsConfigure;
    callbacks->EvtUsbDeviceEnable = enable;
    callbacks->EvtUsbDeviceDisable = disable;
    callbacks->EvtUsbDeviceReset = reset;
    callbacks->EvtUsbDeviceAddress = address;
    callbacks->EvtUsbDeviceUpdate = update;
    callbacks->EvtUsbDeviceHubInfo = hubInfo;
    callbacks->EvtUsbDeviceDefaultEndpointAdd = defaultEndpointAdd;
    callbacks->EvtUsbDeviceEndpointAdd = endpointAdd;
}

VOID UcxUsbDeviceInitSetEventCallbacks(PUCXUSBDEVICE_INIT init, PUCX_USBDEVICE_EVENT_CALLBACKS callbacks) {
    modelAssert(init && !init->used, "UcxUsbDeviceInitSetEventCallbacks: no init, or one used already");
    modelAssert(callbacks && callbacks->Size == sizeof(*callbacks), "UcxUsbDeviceInitSetEventCallbacks: bad callbacks");
    // A used init, a null structure or one of another size leaves the init's callbacks as they
    // were.
    if (!init || init->used || !callbacks || callbacks->Size != sizeof(*callbacks)) return;
    init->callbacks = *callbacks;
}

// Creates the USB device from the init ucxUsbDeviceAdd handed to the driver's callback, attaching
// it under the controller. It registers the device, then marks the init used and records the
// handle for ucxUsbDeviceAdd to return.
NTSTATUS UcxUsbDeviceCreate(UCXCONTROLLER controller, PUCXUSBDEVICE_INIT* init, PWDF_OBJECT_ATTRIBUTES attributes,
                            UCXUSBDEVICE* out) {
    auto* c = ucxObject<UcxControllerObject>(controller, "UcxUsbDeviceCreate");
    if (!c || !init || !*init || !out) return STATUS_INVALID_PARAMETER;
    UCXUSBDEVICE_INIT* i = *init;
    if (i->used || i->controller != c) {
        modelAssert(false, "UcxUsbDeviceCreate: the init is not this controller's, or used already");
        return STATUS_INVALID_PARAMETER;
    }
    NTSTATUS injected = Framework::current().injectedFailure("UcxUsbDeviceCreate");
    if (!NT_SUCCESS(injected)) return injected;
    auto& r = registry();
    uint64_t order;
    {
        std::lock_guard l(r.lock);
        // The serial is taken before construction, so creation order follows the order in which
        // these calls reach this point.
        order = ++r.serial;
    }
    auto* d = new UcxUsbDeviceObject(attributes, c, i->info, i->callbacks, order);
    d->attach(c);
    {
        std::lock_guard l(r.lock);
        r.usbDevices[d] = d;
        r.changed.notify_all();
    }
    i->used = true;
    i->created = d->as<UCXUSBDEVICE>();
    *out = i->created;
    return STATUS_SUCCESS;
}

void UCX_DEFAULT_ENDPOINT_EVENT_CALLBACKS_INIT(PUCX_DEFAULT_ENDPOINT_EVENT_CALLBACKS callbacks,
                                               PFN_UCX_ENDPOINT_PURGE purge, PFN_UCX_ENDPOINT_START start,
                                               PFN_UCX_ENDPOINT_ABORT abort,
                                               PFN_UCX_ENDPOINT_OK_TO_CANCEL_TRANSFERS okToCancel,
                                               PFN_UCX_DEFAULT_ENDPOINT_UPDATE update) {
    std::memset(callbacks, 0, sizeof(*callbacks));
    callbacks->Size = sizeof(*callbacks);
    callbacks->EvtEndpointPurge = purge;
    callbacks->EvtEndpointStart = start;
    callbacks->EvtEndpointAbort = abort;
    callbacks->EvtEndpointOkToCancelTransfers = okToCancel;
    callbacks->EvtDefaultEndpointUpdate = update;
}

void UCX_ENDPOINT_EVENT_CALLBACKS_INIT(PUCX_ENDPOINT_EVENT_CALLBACKS callbacks, PFN_UCX_ENDPOINT_PURGE purge,
                                       PFN_UCX_ENDPOINT_START start, PFN_UCX_ENDPOINT_ABORT abort,
                                       PFN_UCX_ENDPOINT_RESET reset, PFN_UCX_ENDPOINT_OK_TO_CANCEL_TRANSFERS okToCancel,
                                       PFN_UCX_ENDPOINT_STATIC_STREAMS_ADD streamsAdd,
                                       PFN_UCX_ENDPOINT_STATIC_STREAMS_ENABLE streamsEnable,
                                       PFN_UCX_ENDPOINT_STATIC_STREAMS_DISABLE streamsDisable) {
    std::memset(callbacks, 0, sizeof(*callbacks));
    callbacks->Size = sizeof(*callbacks);
    callbacks->EvtEndpointPurge = purge;
    callbacks->EvtEndpointStart = start;
    callbacks->EvtEndpointAbort = abort;
    callbacks->EvtEndpointReset = reset;
    callbacks->EvtEndpointOkToCancelTransfers = okToCancel;
    callbacks->EvtEndpointStaticStreamsAdd = streamsAdd;
    callbacks->EvtEndpointStaticStreamsEnable = streamsEnable;
    callbacks->EvtEndpointStaticStreamsDisable = streamsDisable;
}

VOID UcxDefaultEndpointInitSetEventCallbacks(PUCXENDPOINT_INIT init, PUCX_DEFAULT_ENDPOINT_EVENT_CALLBACKS callbacks) {
    const bool ok = init && !init->used && init->isDefault && callbacks && callbacks->Size == sizeof(*callbacks);
    modelAssert(ok, "UcxDefaultEndpointInitSetEventCallbacks: not a default endpoint's init, or bad callbacks");
    if (!ok) return;
    init->defaultCallbacks = *callbacks;
    init->callbacksSet = true;
}

VOID UcxEndpointInitSetEventCallbacks(PUCXENDPOINT_INIT init, PUCX_ENDPOINT_EVENT_CALLBACKS callbacks) {
    const bool ok = init && !init->used && !init->isDefault && callbacks && callbacks->Size == sizeof(*callbacks);
    modelAssert(ok, "UcxEndpointInitSetEventCallbacks: a default endpoint's init, or bad callbacks");
    if (!ok) return;
    init->callbacks = *callbacks;
    init->callbacksSet = true;
}

// Creates the endpoint from the init endpointAdd handed to the driver's callback, after the event
// callbacks were set with purge, start and abort present. It is attached under the USB device,
// registered, and its handle recorded in the init.
NTSTATUS UcxEndpointCreate(UCXUSBDEVICE usbDevice, PUCXENDPOINT_INIT* init, PWDF_OBJECT_ATTRIBUTES attributes,
                           UCXENDPOINT* out) {
    auto* d = ucxObject<UcxUsbDeviceObject>(usbDevice, "UcxEndpointCreate");
    if (!d || !init || !*init || !out) return STATUS_INVALID_PARAMETER;
    UCXENDPOINT_INIT* i = *init;
    if (i->used || i->usbDevice != d) {
        modelAssert(false, "UcxEndpointCreate: the init is not this device's, or used already");
        return STATUS_INVALID_PARAMETER;
    }
    // Every endpoint needs its purge, start and abort callbacks: the stack's
    // removal path calls them.
    const bool complete = i->isDefault ? (i->defaultCallbacks.EvtEndpointPurge && i->defaultCallbacks.EvtEndpointStart &&
                                          i->defaultCallbacks.EvtEndpointAbort)
                                       : (i->callbacks.EvtEndpointPurge && i->callbacks.EvtEndpointStart &&
                                          i->callbacks.EvtEndpointAbort);
    // An init whose callbacks were never set fails here, as does one missing any of the three
    // required callbacks.
    if (!i->callbacksSet || !complete) return STATUS_INVALID_PARAMETER;
    NTSTATUS injected = Framework::current().injectedFailure("UcxEndpointCreate");
    if (!NT_SUCCESS(injected)) return injected;
    auto& r = registry();
    uint64_t order;
    {
        std::lock_guard l(r.lock);
        order = ++r.serial;
    }
    auto* e = new UcxEndpointObject(attributes, d, *i, order);
    e->attach(d);
    {
        std::lock_guard l(r.lock);
        r.endpoints[e] = e;
        r.changed.notify_all();
    }
    i->used = true;
    i->created = e->as<UCXENDPOINT>();
    *out = i->created;
    return STATUS_SUCCESS;
}

// Sets the endpoint's transfer queue once; ucxSubmitUrb stays declined until it is set. A second
// call asserts and keeps the first queue. A queue that is not manual asserts but is still
// recorded.
VOID UcxEndpointSetWdfIoQueue(UCXENDPOINT endpoint, WDFQUEUE queue) {
    auto* e = ucxObject<UcxEndpointObject>(endpoint, "UcxEndpointSetWdfIoQueue");
    auto* q = checked<Queue>(queue, ObjectKind::Queue, "UcxEndpointSetWdfIoQueue");
    if (!e || !q) return;
    auto& r = registry();
    std::lock_guard l(r.lock);
    modelAssert(e->view.queue == nullptr, "UcxEndpointSetWdfIoQueue: the endpoint has its queue already");
    modelAssert(q->config.DispatchType == WdfIoQueueDispatchManual, "UcxEndpointSetWdfIoQueue: not a manual queue");
    if (e->view.queue) return;
    e->view.queue = queue;
    r.changed.notify_all();
}

VOID UcxEndpointPurgeComplete(UCXENDPOINT endpoint) {
    auto* e = ucxObject<UcxEndpointObject>(endpoint, "UcxEndpointPurgeComplete");
    if (!e) return;
    // As the abort: the purge completes the endpoint's outstanding transfers,
    // also those the driver took out of its queue, before it completes itself.
    if (const long open = e->transfers->load(); open > 0) {
        modelAssert(false, "UcxEndpointPurgeComplete while " + std::to_string(open) +
                               " transfer(s) of the endpoint are still outstanding");
        return;
    }
    {
        auto& r = registry();
        std::lock_guard l(r.lock);
        // Counted under the lock and notified, so ucxWaitEndpoint predicates on purgesCompleted
        // see it.
        e->view.purgesCompleted++;
        r.changed.notify_all();
    }
    // The moment the extension may act on it (start the endpoint again, abort it).
    Framework::current().atCall("UcxEndpointPurgeComplete");
}

VOID UcxEndpointAbortComplete(UCXENDPOINT endpoint) {
    auto* e = ucxObject<UcxEndpointObject>(endpoint, "UcxEndpointAbortComplete");
    if (!e) return;
    // The abort ends the endpoint's transfers: every one of them, also those the
    // driver moved out of the endpoint's queue, is completed before the abort is.
    if (const long open = e->transfers->load(); open > 0) {
        modelAssert(false, "UcxEndpointAbortComplete while " + std::to_string(open) +
                               " transfer(s) of the endpoint are still outstanding");
        return;
    }
    {
        auto& r = registry();
        std::lock_guard l(r.lock);
        e->view.abortsCompleted++;
        r.changed.notify_all();
    }
    // The moment the extension may act on it (start the endpoint again, abort it).
    Framework::current().atCall("UcxEndpointAbortComplete");
}

// Creates the streams object from the init ucxStaticStreamsAdd handed to the driver's callback. It
// is attached under the endpoint and recorded in the endpoint's view, which makes later
// ucxStaticStreamsAdd calls on that endpoint fail and lets the streams enable and disable requests
// through.
NTSTATUS UcxStaticStreamsCreate(UCXENDPOINT endpoint, PUCXSSTREAMS_INIT* init, PWDF_OBJECT_ATTRIBUTES attributes,
                                UCXSSTREAMS* out) {
    auto* e = ucxObject<UcxEndpointObject>(endpoint, "UcxStaticStreamsCreate");
    if (!e || !init || !*init || !out) return STATUS_INVALID_PARAMETER;
    UCXSSTREAMS_INIT* i = *init;
    if (i->used || i->endpoint != e) {
        modelAssert(false, "UcxStaticStreamsCreate: the init is not this endpoint's, or used already");
        return STATUS_INVALID_PARAMETER;
    }
    NTSTATUS injected = Framework::current().injectedFailure("UcxStaticStreamsCreate");
    if (!NT_SUCCESS(injected)) return injected;
    auto* s = new UcxStreamsObject(attributes, e);
    s->attach(e);
    {
        auto& r = registry();
        std::lock_guard l(r.lock);
        e->view.streams = s->as<UCXSSTREAMS>();
        r.changed.notify_all();
    }
    i->used = true;
    i->created = s->as<UCXSSTREAMS>();
    *out = i->created;
    return STATUS_SUCCESS;
}

void STREAM_INFO_INIT(PSTREAM_INFO info, WDFQUEUE queue, ULONG streamId) {
    // Zero-fills the structure and sets Size, which UcxStaticStreamsSetStreamInfo requires along
    // with a non-zero stream id and a queue.
    std::memset(info, 0, sizeof(*info));
    info->Size = sizeof(*info);
    info->WdfQueue = queue;
    info->StreamId = streamId;
}

VOID UcxStaticStreamsSetStreamInfo(UCXSSTREAMS streams, PSTREAM_INFO info) {
    auto* s = ucxObject<UcxStreamsObject>(streams, "UcxStaticStreamsSetStreamInfo");
    if (!s) return;
    const bool ok = info && info->Size == sizeof(*info) && info->StreamId != 0 && info->WdfQueue;
    modelAssert(ok, "UcxStaticStreamsSetStreamInfo: bad stream information");
    if (!ok) return;
    // Validates the queue handle only; its result is not needed beyond that check.
    checked<Queue>(info->WdfQueue, ObjectKind::Queue, "UcxStaticStreamsSetStreamInfo");
    auto& r = registry();
    std::lock_guard l(r.lock);
    auto& queues = s->endpoint->view.streamQueues;
    // A stream id given twice asserts and keeps the first queue.
    for (auto& [id, q] : queues) {
        if (id == info->StreamId) {
            modelAssert(false, "UcxStaticStreamsSetStreamInfo: a stream id given twice");
            return;
        }
    }
    // Appended in call order; ucxSubmitStreamUrb finds the queue by id.
    queues.emplace_back(info->StreamId, info->WdfQueue);
    r.changed.notify_all();
}
