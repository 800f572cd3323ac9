/*
 * Implements the driver, device, file-object, registry and string calls of the kernel model on top
 * of Framework::current(), which keeps the driver's registry path, the name table and the last
 * device created. WdfDriverCreate records the driver and its machine-relative path.
 * WdfDeviceCreate copies what a device-init collected (name, PnP callbacks, file-object
 * configuration) onto a new Device parented to the driver. FileHandle models one open handle:
 * close runs the cleanup callback, then runClose runs the close callback and deletes the file
 * object, either at once or from fileRequestEnded on a worker once the last outstanding request
 * completes. The stopActivity methods let running callbacks finish before a removal deletes
 * objects.
 */
#include <algorithm>
#include <cstring>

#include "driver/kernel/Framework.h"
#include "driver/kernel/IoCall.h"
#include "driver/kernel/ModelDevice.h"

using namespace kmodel;

namespace {

// Length counts bytes, so a Length of 10 yields 5 UTF-16 units and no terminator is needed; a null
// string or null Buffer yields empty text.
std::u16string textOf(PCUNICODE_STRING s) {
    if (!s || !s->Buffer) return {};
    return std::u16string(s->Buffer, s->Length / sizeof(WCHAR));
}

// "\Registry\Machine\X\Y" -> "X\Y" (the registry layer's path under the machine root).
std::string machinePath(const std::u16string& path) {
    std::string p = toUtf8(path);
    const std::string prefix = "\\registry\\machine\\";
    // Only the prefix is lowered for the comparison, so "\REGISTRY\Machine\System\Svc" gives
    // "System\Svc" with the rest's case kept; a path without the prefix comes back whole, in
    // UTF-8.
    if (p.size() >= prefix.size()) {
        std::string head = p.substr(0, prefix.size());
        for (auto& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (head == prefix) return p.substr(prefix.size());
    }
    return p;
}

}  // namespace

namespace kmodel {

// Runs the cleanup callback only for a started device that registered one, then drops its names,
// then clears the default queue under ioLock so that presentToDevice refuses new requests with
// STATUS_INVALID_DEVICE_REQUEST.
void Device::stopActivity() {
    auto& fw = Framework::current();
    // The driver lets go of what waits before any of the device's objects goes.
    if (started && pnp.EvtDeviceSelfManagedIoCleanup) {
        LevelScope level(PASSIVE_LEVEL);
        pnp.EvtDeviceSelfManagedIoCleanup(as<WDFDEVICE>());
    }
    fw.names().removeDevice(handle());
    std::lock_guard l(fw.ioLock);
    defaultQueue = nullptr;
}

namespace {

// The driver's close callback, then the file object goes: at once when the
// handle closes with nothing outstanding, else on a worker after the last
// request's completion (never inside the driver's own completion call).
void runClose(FileObject* f) {
    {
        // Checked under the lock the deletion looks at: either the close runs
        // and the deletion waits for it, or the object is going and it never runs.
        std::lock_guard l(f->lock);
        if (f->isDeleted()) return;
        // Records which thread runs the close, so FileObject::stopActivity waits for that thread
        // and never for itself.
        f->closer = std::this_thread::get_id();
    }
    // Clears closer and wakes waiters when its scope ends, before deleteTree below, so the
    // deletion's own stopActivity finds no close running and does not wait.
    struct Finish {
        FileObject* f;
        ~Finish() {
            {
                std::lock_guard l(f->lock);
                f->closer = {};
            }
            f->closed_cv.notify_all();
        }
    };
    {
        Finish finish{f};
        if (auto fn = f->device->fileConfig.EvtFileClose) {
            LevelScope level(PASSIVE_LEVEL);
            CallbackScope scope(f);
            fn(f->as<WDFFILEOBJECT>());
        }
    }
    f->deleteTree();
}

}  // namespace

void FileObject::stopActivity() {
    std::unique_lock l(lock);
    // No close running, or a removal started from inside the close callback on this same thread:
    // waiting here would never end.
    if (closer == std::thread::id{} || closer == std::this_thread::get_id()) return;
    checkMayBlock("a device's removal waiting for a handle's close");
    // Sleeps on closed_cv until runClose's Finish clears closer.
    awaitReturn(l, closed_cv, [this] { return closer == std::thread::id{}; },
                "a handle's close still runs at its device's removal");
}

// Called by IoCall::deviceControl when a request carries this file; paired with one
// fileRequestEnded from complete.
void fileRequestStarted(FileObject* file) {
    std::lock_guard l(file->lock);
    ++file->outstanding;
}

void fileRequestEnded(FileObject* file) {
    {
        std::lock_guard l(file->lock);
        --file->outstanding;
        // The close becomes due only for a closed handle with no request left and no close already
        // claimed; closeDone, set under the lock, lets exactly one of this path and
        // FileHandle::close run it. Example: closed with 2 outstanding, the first completion
        // leaves 1 and returns, the second reaches 0 and claims it.
        if (!file->closed || file->outstanding > 0 || file->closeDone) return;
        file->closeDone = true;
    }
    // Keeps the file object alive until the worker runs; the worker keeps the close callback out
    // of the completion call that got here.
    ObjectRef ref(file);
    Framework::current().submitWork([file, ref] { runClose(file); });
}

FileHandle::FileHandle(WDFDEVICE device) {
    auto* d = checked<Device>(device, ObjectKind::Device, "FileHandle");
    // No file object when the device did not configure them or is being deleted; object() then
    // returns null.
    if (!d || !d->fileObjects || d->isDeleted()) return;
    auto* f = new FileObject(d->fileAttributesGiven ? &d->fileAttributes : nullptr, d);
    // Parented to the device, so the device's deletion takes the file object with it.
    f->attach(d);
    file_ = ObjectRef(f);  // beside the tree's reference, which goes with the close
}

FileHandle::~FileHandle() { close(); }

WDFFILEOBJECT FileHandle::object() const {
    return file_.get() ? file_.get()->as<WDFFILEOBJECT>() : nullptr;
}

void FileHandle::close() {
    auto* f = static_cast<FileObject*>(file_.get());
    if (!f || f->isDeleted()) return;
    {
        std::lock_guard l(f->lock);
        // A second close is a no-op.
        if (f->closed) return;
        f->closed = true;
    }
    if (auto fn = f->device->fileConfig.EvtFileCleanup) {
        LevelScope level(PASSIVE_LEVEL);
        CallbackScope scope(f);
        fn(f->as<WDFFILEOBJECT>());
    }
    {
        std::lock_guard l(f->lock);
        // Requests still outstanding: the last completion runs the close through fileRequestEnded.
        if (f->outstanding > 0 || f->closeDone) return;  // the last request's completion closes it
        f->closeDone = true;
    }
    runClose(f);
}

}  // namespace kmodel

void WDF_DRIVER_CONFIG_INIT(PWDF_DRIVER_CONFIG config, PFN_WDF_DRIVER_DEVICE_ADD add) {
    // Zeroing leaves the unload callback null and the flags and pool tag 0.
    std::memset(config, 0, sizeof(*config));
    config->Size = sizeof(*config);
    config->EvtDriverDeviceAdd = add;
}

NTSTATUS WdfDriverCreate(PDRIVER_OBJECT driverObject, PCUNICODE_STRING registryPath, PWDF_OBJECT_ATTRIBUTES attributes,
                         PWDF_DRIVER_CONFIG config, WDFDRIVER* out) {
    auto& fw = Framework::current();
    NTSTATUS injected = fw.injectedFailure("WdfDriverCreate");
    if (!NT_SUCCESS(injected)) return injected;
    if (!driverObject || !config) return STATUS_INVALID_PARAMETER;
    // One framework driver per DRIVER_OBJECT: a second create returns STATUS_INVALID_DEVICE_STATE.
    if (driverObject->Driver) return STATUS_INVALID_DEVICE_STATE;
    auto* d = new Driver(attributes);
    d->config = *config;
    d->attach(nullptr);
    // WdfDriverOpenParametersRegistryKey appends "\Parameters" to this; a null registryPath leaves
    // just "\Parameters".
    fw.driverRegistryPath = machinePath(textOf(registryPath));
    driverObject->Driver = d->as<WDFDRIVER>();
    if (out) *out = driverObject->Driver;
    return STATUS_SUCCESS;
}

NTSTATUS WdfDeviceInitAssignName(PWDFDEVICE_INIT init, PCUNICODE_STRING name) {
    checkPassive("WdfDeviceInitAssignName");
    NTSTATUS injected = Framework::current().injectedFailure("WdfDeviceInitAssignName");
    if (!NT_SUCCESS(injected)) return injected;
    // Only before WdfDeviceCreate consumes the init; a second call replaces the first name.
    if (!init || init->used) return STATUS_INVALID_PARAMETER;
    init->name = textOf(name);
    return STATUS_SUCCESS;
}

void WDF_PNPPOWER_EVENT_CALLBACKS_INIT(PWDF_PNPPOWER_EVENT_CALLBACKS callbacks) {
    std::memset(callbacks, 0, sizeof(*callbacks));
    callbacks->Size = sizeof(*callbacks);
}

VOID WdfDeviceInitSetPnpPowerEventCallbacks(PWDFDEVICE_INIT init, PWDF_PNPPOWER_EVENT_CALLBACKS callbacks) {
    // A Size of anything but this struct's, as left by a missing INIT call, is refused.
    const bool ok = init && !init->used && callbacks && callbacks->Size == sizeof(*callbacks);
    modelAssert(ok, "WdfDeviceInitSetPnpPowerEventCallbacks: no device-init, one used already, or bad callbacks");
    if (ok) init->pnp = *callbacks;
}

void WDF_FILEOBJECT_CONFIG_INIT(PWDF_FILEOBJECT_CONFIG config, PFN_WDF_DEVICE_FILE_CREATE create, PFN_WDF_FILE_CLOSE close,
                                PFN_WDF_FILE_CLEANUP cleanup) {
    std::memset(config, 0, sizeof(*config));
    config->Size = sizeof(*config);
    config->EvtDeviceFileCreate = create;
    config->EvtFileClose = close;
    config->EvtFileCleanup = cleanup;
}

VOID WdfDeviceInitSetFileObjectConfig(PWDFDEVICE_INIT init, PWDF_FILEOBJECT_CONFIG config, PWDF_OBJECT_ATTRIBUTES attributes) {
    const bool ok = init && !init->used && config && config->Size == sizeof(*config);
    modelAssert(ok, "WdfDeviceInitSetFileObjectConfig: no device-init, one used already, or a bad configuration");
    if (!ok) return;
    modelAssert(!config->EvtDeviceFileCreate, "WdfDeviceInitSetFileObjectConfig: a create callback is not modelled");
    init->fileObjects = true;
    init->fileConfig = *config;
    // Cleared even if the assertion above failed, so a device never holds a create callback.
    init->fileConfig.EvtDeviceFileCreate = nullptr;
    init->fileAttributesGiven = attributes != nullptr;
    if (attributes) init->fileAttributes = *attributes;
}

WDFDEVICE WdfFileObjectGetDevice(WDFFILEOBJECT file) {
    auto* f = checked<FileObject>(file, ObjectKind::File, "WdfFileObjectGetDevice");
    return f ? f->device->as<WDFDEVICE>() : nullptr;
}

NTSTATUS WdfDeviceCreate(PWDFDEVICE_INIT* init, PWDF_OBJECT_ATTRIBUTES attributes, WDFDEVICE* out) {
    auto& fw = Framework::current();
    if (!init || !*init || (*init)->used) return STATUS_INVALID_PARAMETER;
    WDFDEVICE_INIT* in = *init;
    // Consumed before the injected failure and every later check, so *init is null after any
    // return past the argument test above.
    in->used = true;
    *init = nullptr;
    NTSTATUS injected = fw.injectedFailure("WdfDeviceCreate");
    if (!NT_SUCCESS(injected)) return injected;
    WDFDRIVER drv = fw.driver();
    if (!drv) return STATUS_INVALID_DEVICE_STATE;
    auto* dev = new Device(attributes, checked<Driver>(drv, ObjectKind::Driver, "WdfDeviceCreate"));
    dev->fileObjects = in->fileObjects;
    dev->fileConfig = in->fileConfig;
    dev->fileAttributes = in->fileAttributes;
    dev->fileAttributesGiven = in->fileAttributesGiven;
    dev->pnp = in->pnp;
    dev->forController = in->forController;
    if (!in->name.empty()) {
        // Registered before attach: on a failure such as a duplicate name the device is released
        // without ever joining the driver's tree.
        NTSTATUS s = fw.names().addDeviceName(in->name, dev->handle());
        if (!NT_SUCCESS(s)) {
            dev->release();
            return s;
        }
    }
    // A device's parent is its driver, whatever the attributes say.
    dev->attach(Object::from(drv));
    *out = dev->as<WDFDEVICE>();
    fw.lastDevice = *out;
    return STATUS_SUCCESS;
}

WDFDRIVER WdfDeviceGetDriver(WDFDEVICE device) {
    auto* d = checked<Device>(device, ObjectKind::Device, "WdfDeviceGetDriver");
    return d ? d->driver->as<WDFDRIVER>() : nullptr;
}

NTSTATUS WdfDeviceCreateSymbolicLink(WDFDEVICE device, PCUNICODE_STRING link) {
    checkPassive("WdfDeviceCreateSymbolicLink");
    auto& fw = Framework::current();
    auto* d = checked<Device>(device, ObjectKind::Device, "WdfDeviceCreateSymbolicLink");
    // An empty link is refused before an injected failure could be reported.
    if (!d || !link || !link->Buffer || link->Length == 0) return STATUS_INVALID_PARAMETER;
    NTSTATUS injected = fw.injectedFailure("WdfDeviceCreateSymbolicLink");
    if (!NT_SUCCESS(injected)) return injected;
    return fw.names().addSymbolicLink(textOf(link), d->handle());
}

NTSTATUS WdfDeviceCreateDeviceInterface(WDFDEVICE device, const GUID* interfaceClass, PCUNICODE_STRING reference) {
    checkPassive("WdfDeviceCreateDeviceInterface");
    auto& fw = Framework::current();
    auto* d = checked<Device>(device, ObjectKind::Device, "WdfDeviceCreateDeviceInterface");
    if (!d || !interfaceClass) return STATUS_INVALID_PARAMETER;
    NTSTATUS injected = fw.injectedFailure("WdfDeviceCreateDeviceInterface");
    if (!NT_SUCCESS(injected)) return injected;
    return fw.names().addDeviceInterface(*interfaceClass, textOf(reference), d->handle());
}

NTSTATUS WdfDriverOpenParametersRegistryKey(WDFDRIVER driver, ACCESS_MASK access, PWDF_OBJECT_ATTRIBUTES attributes,
                                            WDFKEY* out) {
    checkPassive("WdfDriverOpenParametersRegistryKey");
    auto& fw = Framework::current();
    if (!checked<Driver>(driver, ObjectKind::Driver, "WdfDriverOpenParametersRegistryKey")) return STATUS_INVALID_PARAMETER;
    NTSTATUS injected = fw.injectedFailure("WdfDriverOpenParametersRegistryKey");
    if (!NT_SUCCESS(injected)) return injected;
    std::string path = fw.driverRegistryPath + "\\Parameters";
    // Write access may create the key; read access needs it to exist.
    auto key = (access & KEY_WRITE & ~KEY_READ) ? platform::RegistryKey::create(platform::RegistryRoot::LocalMachine, path)
                                                : platform::RegistryKey::open(platform::RegistryRoot::LocalMachine, path);
    // KEY_WRITE & ~KEY_READ leaves 0x6, so KEY_WRITE (0x20006) creates the key while KEY_READ
    // (0x20019) or KEY_QUERY_VALUE (0x1) only opens it; a failed open or create both report a
    // missing name.
    if (!key) return STATUS_OBJECT_NAME_NOT_FOUND;
    auto* k = new Key(attributes, std::move(*key));
    k->attach(parentFor(attributes, "WdfDriverOpenParametersRegistryKey"));
    *out = k->as<WDFKEY>();
    return STATUS_SUCCESS;
}

NTSTATUS WdfRegistryQueryULong(WDFKEY key, PCUNICODE_STRING valueName, PULONG value) {
    checkPassive("WdfRegistryQueryULong");
    auto* k = checked<Key>(key, ObjectKind::Key, "WdfRegistryQueryULong");
    if (!k || !value) return STATUS_INVALID_PARAMETER;
    NTSTATUS injected = Framework::current().injectedFailure("WdfRegistryQueryULong");
    if (!NT_SUCCESS(injected)) return injected;
    std::string name = toUtf8(textOf(valueName));
    uint32_t v = 0;
    if (k->key.readDword(name, v)) {
        *value = v;
        return STATUS_SUCCESS;
    }
    std::string text;
    // A DWORD is tried first; a string value gives TYPE_MISMATCH, any other value that neither
    // read accepts reads as not found.
    if (k->key.readString(name, text)) return STATUS_OBJECT_TYPE_MISMATCH;
    return STATUS_OBJECT_NAME_NOT_FOUND;
}

VOID WdfRegistryClose(WDFKEY key) {
    checkPassive("WdfRegistryClose");
    // Deletes the key object with any children attached to it.
    if (auto* k = checked<Key>(key, ObjectKind::Key, "WdfRegistryClose")) k->deleteTree();
}

StringObject::StringObject(const WDF_OBJECT_ATTRIBUTES* attributes, std::u16string t)
    : Object(ObjectKind::String, attributes), text(std::move(t)) {
    // The destructor unmarks by the same data pointer; currentOrNull lets a string outlive the
    // framework without touching it.
    Framework::current().markPageable(text.data(), text.size() * sizeof(char16_t));
}

StringObject::~StringObject() {
    if (auto* fw = Framework::currentOrNull()) fw->unmarkPageable(text.data());
}

NTSTATUS WdfStringCreate(PCUNICODE_STRING text, PWDF_OBJECT_ATTRIBUTES attributes, WDFSTRING* out) {
    checkPassive("WdfStringCreate");
    auto& fw = Framework::current();
    NTSTATUS injected = fw.injectedFailure("WdfStringCreate");
    if (!NT_SUCCESS(injected)) return injected;
    // A null text gives an empty string object.
    auto* s = new StringObject(attributes, textOf(text));
    s->attach(parentFor(attributes, "WdfStringCreate"));
    *out = s->as<WDFSTRING>();
    return STATUS_SUCCESS;
}

VOID WdfStringGetUnicodeString(WDFSTRING string, PUNICODE_STRING out) {
    auto* s = checked<StringObject>(string, ObjectKind::String, "WdfStringGetUnicodeString");
    if (!s || !out) return;
    out->Buffer = const_cast<PWCH>(s->text.data());
    // Length is in bytes, capped at 0xFFFE, the largest even USHORT: 40000 characters give 80000
    // bytes, reported as 65534. Buffer points into the object's own text, with no room counted for
    // a terminator.
    out->Length = static_cast<USHORT>(std::min<size_t>(s->text.size() * 2, 0xFFFE));
    out->MaximumLength = out->Length;
}
