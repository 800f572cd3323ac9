// Objects, typed contexts, parent-child deletion, devices with their names, and
// the driver's Parameters key.

#include <algorithm>
#include <atomic>

#include "platform/RegistryKey.h"
#include "tests/unit/driver_kernel/KernelFixture.h"

using kmodel::Framework;
using kmodel::ObjectKind;

namespace {

// Context that makeObject attaches to each plain object; port labels the object in the entries
// that record writes, and stamp is never read here.
struct PORT_CONTEXT {
    USHORT port;
    ULONG64 stamp;
};
// Declares the WdfObjectGet_PORT_CONTEXT accessor that record and the tests use to fetch this
// context from a handle.
WDF_DECLARE_CONTEXT_TYPE(PORT_CONTEXT)

struct EXTRA_CONTEXT {
    UCHAR bytes[40];
};
// Declares the accessor under the name ExtraContext; the 40 bytes give room to check that a
// late-added context comes zeroed and aligned.
WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(EXTRA_CONTEXT, ExtraContext)

std::mutex orderLock;
// Shared by the cleanup and destroy callbacks and the tests, always under orderLock; it keeps
// entries across tests, so a test that reads it clears it first.
std::vector<std::string> order;

void record(const char* what, WDFOBJECT o) {
    std::lock_guard l(orderLock);
    // An object without this context yields null here, and the entry then ends in 0; the expected
    // "destroy2" shows the context is still readable at destroy time.
    auto* ctx = WdfObjectGet_PORT_CONTEXT(o);
    order.push_back(std::string(what) + std::to_string(ctx ? ctx->port : 0));
}
void Cleanup(WDFOBJECT o) { record("cleanup", o); }
void Destroy(WDFOBJECT o) { record("destroy", o); }

// Creates a plain object under parent with PORT_CONTEXT and both callbacks, then sets port, which
// is done before any delete can run the callbacks.
WDFOBJECT makeObject(WDFOBJECT parent, USHORT port) {
    WDF_OBJECT_ATTRIBUTES a;
    WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&a, PORT_CONTEXT);
    a.ParentObject = parent;
    a.EvtCleanupCallback = Cleanup;
    a.EvtDestroyCallback = Destroy;
    WDFOBJECT o = nullptr;
    // EXPECT rather than ASSERT, since a fatal gtest assertion cannot return from a function that
    // returns a value.
    EXPECT_EQ(WdfObjectCreate(&a, &o), STATUS_SUCCESS);
    WdfObjectGet_PORT_CONTEXT(o)->port = port;
    return o;
}

}  // namespace

TEST_F(KernelTest, TypedContextsStartZeroedAndAreFetchedByType) {
    WDFDEVICE device = startDevice();
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(TestDeviceContext(device)->value, 0u);
    TestDeviceContext(device)->value = 7;
    EXPECT_EQ(WdfObjectGetTypedContext(device, TEST_DEVICE_CONTEXT)->value, 7u);
    // A type the object does not carry is not there...
    EXPECT_EQ(WdfObjectGet_PORT_CONTEXT(device), nullptr);
    // ...until it is added, once.
    WDF_OBJECT_ATTRIBUTES a;
    WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&a, EXTRA_CONTEXT);
    PVOID extra = nullptr;
    ASSERT_EQ(WdfObjectAllocateContext(device, &a, &extra), STATUS_SUCCESS);
    EXPECT_EQ(extra, ExtraContext(device));
    auto* bytes = ExtraContext(device)->bytes;
    EXPECT_TRUE(std::all_of(bytes, bytes + 40, [](UCHAR b) { return b == 0; }));
    // The context added after creation must still satisfy its type's alignment.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(extra) % alignof(EXTRA_CONTEXT), 0u);
    // Adding the same type twice is refused, and the line after it checks that the original device
    // context was left untouched.
    EXPECT_EQ(WdfObjectAllocateContext(device, &a, &extra), STATUS_OBJECT_NAME_EXISTS);
    EXPECT_EQ(TestDeviceContext(device)->value, 7u);
}

// Builds device -> 1 -> {2 -> 3, 4}, so deletion order among siblings and the effect of an extra
// reference show in one trace.
TEST_F(KernelTest, DeletingAParentDeletesItsChildrenFirstAndReferencesKeepMemory) {
    WDFDEVICE device = startDevice();
    {
        std::lock_guard l(orderLock);
        order.clear();
    }
    WDFOBJECT parent = makeObject(device, 1);
    WDFOBJECT child = makeObject(parent, 2);
    makeObject(child, 3);
    makeObject(parent, 4);
    // Four, because only the objects from makeObject count as Plain and the device does not.
    EXPECT_EQ(Framework::liveObjects(ObjectKind::Plain), 4);

    // A reference outlives the delete: cleanup runs at the delete, destroy (and
    // the memory's release) only at the last dereference.
    WdfObjectReference(child);
    WdfObjectDelete(parent);
    // Only object 2 survives the delete, kept alive by the reference taken just above.
    EXPECT_EQ(Framework::liveObjects(ObjectKind::Plain), 1);
    EXPECT_EQ(WdfObjectGet_PORT_CONTEXT(child)->port, 2);
    WdfObjectDereference(child);
    EXPECT_EQ(Framework::liveObjects(ObjectKind::Plain), 0);

    std::lock_guard l(orderLock);
    // Trace: 4 is the newer child of 1 and goes first; then 2's subtree, with 3 fully and 2 only
    // cleaned up; then 1; and 2's destroy comes last, at the dereference.
    std::vector<std::string> expected{"cleanup4", "destroy4", "cleanup3", "destroy3", "cleanup2",
                                      "cleanup1", "destroy1", "destroy2"};
    EXPECT_EQ(order, expected);
}

namespace {

// Set by the test after the device exists and read by the removal callback, so it must outlive
// both.
WDFOBJECT driversObject = nullptr;
std::atomic<bool> foundAtRemoval{false};

// Registered as the device's self-managed I/O cleanup; it touches driversObject only when exactly
// one plain object is still live, so a removal that ran too late sets foundAtRemoval to false
// instead of using a gone handle.
VOID UseTheDriversObject(WDFDEVICE) {
    foundAtRemoval = Framework::liveObjects(ObjectKind::Plain) == 1;
    if (!foundAtRemoval) return;
    WdfObjectReference(driversObject);
    WdfObjectDereference(driversObject);
}

}  // namespace

// A device is removed before its driver unloads: its removal (and a handle's
// close before it) finds an object of the driver made after the device still
// in place, although objects otherwise go newest first.
TEST_F(KernelTest, TheDevicesAreRemovedBeforeTheDriversOtherObjectsGo) {
    // Reset because the flag is global and must not carry over from an earlier run.
    foundAtRemoval = false;
    // Must be set before startDevice, which applies it to the device's init.
    testDeviceInit = [](PWDFDEVICE_INIT init) {
        WDF_PNPPOWER_EVENT_CALLBACKS callbacks;
        WDF_PNPPOWER_EVENT_CALLBACKS_INIT(&callbacks);
        callbacks.EvtDeviceSelfManagedIoCleanup = UseTheDriversObject;
        WdfDeviceInitSetPnpPowerEventCallbacks(init, &callbacks);
    };
    startDevice();
    WDF_OBJECT_ATTRIBUTES a;
    WDF_OBJECT_ATTRIBUTES_INIT(&a);
    a.ParentObject = fw->driver();
    ASSERT_EQ(WdfObjectCreate(&a, &driversObject), STATUS_SUCCESS);
    // Tearing the framework down removes the device before the driver's own children go.
    fw.reset();
    EXPECT_TRUE(foundAtRemoval);
}

TEST_F(KernelTest, AHandleOfTheWrongKindIsCaught) {
    // This test triggers an assertion on purpose, so the fixture must not fail on it.
    expectNoAssertions = false;
    WDFDEVICE device = startDevice();
    WDFOBJECT plain = makeObject(device, 9);
    WdfIoQueueStart(static_cast<WDFQUEUE>(plain));
    EXPECT_TRUE(anyAssertion("WdfIoQueueStart: a object where a queue is expected"));
}

TEST_F(KernelTest, DeviceNamesLinksAndInterfacesArePublishedAndGoWithTheDevice) {
    auto* names = fw->memoryNames();
    ASSERT_NE(names, nullptr);
    // Taken beforehand in a different case from the link tried below, which shows that names
    // compare case-insensitively.
    names->presetExisting(u"\\??\\HCD0");
    WDFDEVICE device = startDevice();
    ASSERT_NE(device, nullptr);
    EXPECT_TRUE(names->hasName(u"\\device\\KMODEL_TEST"));

    UNICODE_STRING taken = RTL_CONSTANT_STRING(u"\\??\\hcd0");
    EXPECT_EQ(WdfDeviceCreateSymbolicLink(device, &taken), STATUS_OBJECT_NAME_COLLISION);
    UNICODE_STRING link = RTL_CONSTANT_STRING(u"\\??\\HCD1");
    EXPECT_EQ(WdfDeviceCreateSymbolicLink(device, &link), STATUS_SUCCESS);
    EXPECT_EQ(WdfDeviceCreateSymbolicLink(device, &link), STATUS_OBJECT_NAME_COLLISION);

    const GUID cls{0x925E81BD, 0x009B, 0x4FA7, {0xB7, 0x32, 0xEB, 0xBA, 0x31, 0x50, 0xA0, 0x51}};
    EXPECT_EQ(WdfDeviceCreateDeviceInterface(device, &cls, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(names->symbolicLinks(device), std::vector<std::u16string>{u"\\??\\HCD1"});
    EXPECT_EQ(names->deviceInterfaces(device), std::vector<std::string>{"{925E81BD-009B-4FA7-B732-EBBA3150A051}"});

    // A second device may not take the first one's name.
    WDFDEVICE second = nullptr;
    // A second device would get the same name, so its creation fails and the handle stays null.
    EXPECT_EQ(fw->addDevice(&second), STATUS_OBJECT_NAME_COLLISION);
    EXPECT_EQ(second, nullptr);

    fw->unload();
    // Checked in a different case from the one shown above; the preset link survives because the
    // device did not create it.
    EXPECT_FALSE(names->hasName(u"\\Device\\kmodel_test"));
    EXPECT_FALSE(names->hasName(u"\\??\\HCD1"));
    EXPECT_TRUE(names->hasName(u"\\??\\HCD0"));  // not the device's
    EXPECT_TRUE(names->deviceInterfaces(device).empty());
}

TEST_F(KernelTest, ParametersKeyAnswersPresentMissingAndUnreadableValues) {
    // The service path passed to startDevice below locates this Parameters key.
    auto key = platform::RegistryKey::create(platform::RegistryRoot::LocalMachine,
                                             "System\\Services\\kmodelreg\\Parameters");
    ASSERT_TRUE(key);
    ASSERT_TRUE(key->writeDword("USB2Ports", 8));
    ASSERT_TRUE(key->writeDword("Zero", 0));
    ASSERT_TRUE(key->writeString("USB3Ports", "4"));
    startDevice(u"\\REGISTRY\\MACHINE\\System\\Services\\kmodelreg");

    WDFKEY k = nullptr;
    ASSERT_EQ(WdfDriverOpenParametersRegistryKey(fw->driver(), KEY_READ, WDF_NO_OBJECT_ATTRIBUTES, &k), STATUS_SUCCESS);
    struct Case {
        const char16_t* name;
        NTSTATUS status;
        ULONG value;  // when read
    } cases[] = {
        {u"USB2Ports", STATUS_SUCCESS, 8},
        {u"usb2ports", STATUS_SUCCESS, 8},
        {u"Zero", STATUS_SUCCESS, 0},
        {u"USB3Ports", STATUS_OBJECT_TYPE_MISMATCH, 0},
        {u"HCD", STATUS_OBJECT_NAME_NOT_FOUND, 0},
    };
    for (auto& c : cases) {
        UNICODE_STRING name;
        RtlInitUnicodeString(&name, c.name);
        // The sentinel shows that a failed query leaves the output untouched.
        ULONG value = 12345;
        EXPECT_EQ(WdfRegistryQueryULong(k, &name, &value), c.status) << kmodel::toUtf8(c.name);
        EXPECT_EQ(value, NT_SUCCESS(c.status) ? c.value : 12345u) << kmodel::toUtf8(c.name);
    }
    WdfRegistryClose(k);
    EXPECT_EQ(Framework::liveObjects(ObjectKind::Key), 0);
}

TEST_F(KernelTest, AMissingParametersKeyCannotBeOpened) {
    // No key was written under this service, so the open fails and k stays null.
    startDevice(u"\\Registry\\Machine\\System\\Services\\kmodel_nokey");
    WDFKEY k = nullptr;
    EXPECT_EQ(WdfDriverOpenParametersRegistryKey(fw->driver(), KEY_READ, WDF_NO_OBJECT_ATTRIBUTES, &k),
              STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(k, nullptr);
}

TEST_F(KernelTest, InjectedFailuresHitTheNamedCallOnly) {
    WDFDEVICE device = startDevice();
    // With these arguments the test expects only the second call after this one to fail, and the
    // calls before and after it to succeed.
    fw->failCall("WdfSpinLockCreate", STATUS_INSUFFICIENT_RESOURCES, 1);
    WDF_OBJECT_ATTRIBUTES a;
    WDF_OBJECT_ATTRIBUTES_INIT(&a);
    a.ParentObject = device;
    WDFSPINLOCK first = nullptr, second = nullptr, third = nullptr;
    EXPECT_EQ(WdfSpinLockCreate(&a, &first), STATUS_SUCCESS);
    EXPECT_EQ(WdfSpinLockCreate(&a, &second), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(WdfSpinLockCreate(&a, &third), STATUS_SUCCESS);
    // A failed create leaves its output handle null.
    EXPECT_EQ(second, nullptr);
}

TEST_F(KernelTest, MemoryObjectsCarryTheirPoolTagUntilTheirParentGoes) {
    WDFDEVICE device = startDevice();
    WDF_OBJECT_ATTRIBUTES a;
    WDF_OBJECT_ATTRIBUTES_INIT(&a);
    a.ParentObject = device;
    WDFMEMORY memory;
    PVOID buffer = nullptr;
    ASSERT_EQ(WdfMemoryCreate(&a, NonPagedPoolNx, POOL_TAG("kq27"), 24, &memory, &buffer), STATUS_SUCCESS);
    size_t size = 0;
    EXPECT_EQ(WdfMemoryGetBuffer(memory, &size), buffer);
    EXPECT_EQ(size, 24u);
    // Pool use is accounted per tag, here the 24 bytes just made.
    EXPECT_EQ(fw->poolInUse()["kq27"].bytes, 24u);

    UCHAR streams[24] = {1, 2, 3};
    EXPECT_EQ(WdfMemoryCopyFromBuffer(memory, 0, streams, 24), STATUS_SUCCESS);
    // Offset 1 plus 24 bytes overruns the 24-byte buffer by one.
    EXPECT_EQ(WdfMemoryCopyFromBuffer(memory, 1, streams, 24), STATUS_BUFFER_TOO_SMALL);
    // SIZE_MAX plus 2 wraps around past zero, and the copy must be refused rather than treated as
    // a small offset.
    EXPECT_EQ(WdfMemoryCopyFromBuffer(memory, SIZE_MAX, streams, 2), STATUS_BUFFER_TOO_SMALL);
    UCHAR back[3] = {};
    EXPECT_EQ(WdfMemoryCopyToBuffer(memory, 0, back, 3), STATUS_SUCCESS);
    EXPECT_EQ(back[2], 3);

    // The memory's parent is the device, so unloading frees both the pool bytes and the Memory
    // object.
    fw->unload();  // the device, and the memory with it
    EXPECT_TRUE(fw->poolInUse().empty());
    EXPECT_EQ(Framework::liveObjects(ObjectKind::Memory), 0);
}
