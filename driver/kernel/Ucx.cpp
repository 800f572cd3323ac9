#include "driver/kernel/Ucx.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>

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

class UcxControllerObject;

// Controllers by their device. The extension answers per device, and the
// tests and the stack stand-in find a controller this way.
struct Registry {
    std::mutex lock;
    std::condition_variable changed;
    std::map<const void*, UcxControllerObject*> byDevice;
};
Registry& registry() {
    static Registry r;
    return r;
}

class UcxControllerObject : public Object {
public:
    UcxControllerObject(const WDF_OBJECT_ATTRIBUTES* attributes, const void* dev, const UCX_CONTROLLER_CONFIG& c)
        : Object(ObjectKind::Plain, attributes), device(dev) {
        view.controller = as<UCXCONTROLLER>();
        view.config = c;
    }
    ~UcxControllerObject() override {
        auto& r = registry();
        std::lock_guard l(r.lock);
        auto it = r.byDevice.find(device);
        if (it != r.byDevice.end() && it->second == this) r.byDevice.erase(it);
    }
    const void* const device;
    UcxControllerView view;  // registry lock
};

class UcxRootHubObject : public Object {
public:
    UcxRootHubObject(const WDF_OBJECT_ATTRIBUTES* attributes, UcxControllerObject* c)
        : Object(ObjectKind::Plain, attributes), controller(c) {}
    UcxControllerObject* const controller;
};

template <class T>
T* ucxObject(const void* handle, const char* call) {
    Object* o = checkHandle(handle, ObjectKind::Plain, call);
    T* t = o ? dynamic_cast<T*>(o) : nullptr;
    if (o && !t) modelAssert(false, std::string(call) + ": not an object of the extension");
    return t;
}

}  // namespace

bool ucxController(WDFDEVICE device, UcxControllerView* view) {
    auto& r = registry();
    std::lock_guard l(r.lock);
    auto it = r.byDevice.find(device);
    if (it == r.byDevice.end()) return false;
    if (view) *view = it->second->view;
    return true;
}

bool ucxResetController(WDFDEVICE device) {
    UcxControllerObject* c = nullptr;
    {
        auto& r = registry();
        std::lock_guard l(r.lock);
        auto it = r.byDevice.find(device);
        if (it == r.byDevice.end() || !it->second->view.config.EvtControllerReset) return false;
        c = it->second;
    }
    ObjectRef ref(c);
    PFN_UCX_CONTROLLER_RESET fn = c->view.config.EvtControllerReset;
    // The extension asks from a worker of its own, never from the asker's thread.
    Framework::current().submitWork([c, ref, fn] {
        if (!c->isDeleted()) fn(c->as<UCXCONTROLLER>());
    });
    return true;
}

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
    std::memset(config, 0, sizeof(*config));
    config->Size = sizeof(*config);
    config->EvtControllerQueryUsbCapability = query;
    config->EvtControllerGetCurrentFrameNumber = frame;
    config->EvtControllerUsbDeviceAdd = add;
    config->EvtControllerReset = reset;
}

NTSTATUS UcxControllerCreate(WDFDEVICE device, PUCX_CONTROLLER_CONFIG config, PWDF_OBJECT_ATTRIBUTES attributes,
                             UCXCONTROLLER* out) {
    auto& fw = Framework::current();
    auto* d = checked<Device>(device, ObjectKind::Device, "UcxControllerCreate");
    if (!d || !config || !out || config->Size != sizeof(*config)) return STATUS_INVALID_PARAMETER;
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
    std::memset(info, 0, sizeof(*info));
    info->Size = sizeof(*info);
    info->UcxControllerState = state;
    info->UcxCoordinated = coordinated;
}

VOID UcxControllerResetComplete(UCXCONTROLLER controller, PUCX_CONTROLLER_RESET_COMPLETE_INFO info) {
    auto* c = ucxObject<UcxControllerObject>(controller, "UcxControllerResetComplete");
    if (!c) return;
    modelAssert(info && info->Size == sizeof(*info), "UcxControllerResetComplete without its information");
    if (!info) return;
    auto& r = registry();
    std::lock_guard l(r.lock);
    c->view.resetsCompleted++;
    c->view.lastReset = *info;
    r.changed.notify_all();
}

BOOLEAN UcxIoDeviceControl(WDFDEVICE device, WDFREQUEST request, size_t, size_t, ULONG) {
    checked<Device>(device, ObjectKind::Device, "UcxIoDeviceControl");
    checked<Request>(request, ObjectKind::Request, "UcxIoDeviceControl");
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
    h->attach(c);
    {
        std::lock_guard l(r.lock);
        c->view.rootHub = h->as<UCXROOTHUB>();
        c->view.rootHubConfig = *config;
    }
    *out = h->as<UCXROOTHUB>();
    return STATUS_SUCCESS;
}

VOID UcxRootHubPortChanged(UCXROOTHUB rootHub) {
    auto* h = ucxObject<UcxRootHubObject>(rootHub, "UcxRootHubPortChanged");
    if (!h) return;
    auto& r = registry();
    std::lock_guard l(r.lock);
    h->controller->view.portChanged++;
    r.changed.notify_all();
}
