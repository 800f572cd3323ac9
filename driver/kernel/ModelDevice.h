#pragma once
// The model's driver, device-init, device, registry-key and string objects.

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>
#include <optional>
#include <string>

#include "driver/kernel/ModelObject.h"
#include "driver/kernel/WdfDriver.h"
#include "platform/RegistryKey.h"

struct WDFDEVICE_INIT {
    std::u16string name;  // empty: no name assigned
    bool used = false;
    bool fileObjects = false;  // the driver configured file objects
    WDF_FILEOBJECT_CONFIG fileConfig{};
    WDF_OBJECT_ATTRIBUTES fileAttributes{};
    bool fileAttributesGiven = false;
    WDF_PNPPOWER_EVENT_CALLBACKS pnp{};
    bool forController = false;  // UcxInitializeDeviceInit was called on it
};

namespace kmodel {

class Queue;

class Driver : public Object {
public:
    explicit Driver(const WDF_OBJECT_ATTRIBUTES* attributes) : Object(ObjectKind::Driver, attributes) {}
    WDF_DRIVER_CONFIG config{};
};

class Device : public Object {
public:
    Device(const WDF_OBJECT_ATTRIBUTES* attributes, Driver* owner) : Object(ObjectKind::Device, attributes), driver(owner) {}
    Driver* const driver;
    Queue* defaultQueue = nullptr;  // the framework's ioLock
    std::vector<Queue*> queues;     // the framework's ioLock: its live queues
    bool working = true;            // the framework's ioLock: in D0
    bool published = false;         // has names in the name space
    // Set at creation from the device-init, never changed.
    bool fileObjects = false;
    WDF_FILEOBJECT_CONFIG fileConfig{};
    WDF_OBJECT_ATTRIBUTES fileAttributes{};
    bool fileAttributesGiven = false;
    WDF_PNPPOWER_EVENT_CALLBACKS pnp{};
    bool forController = false;  // its init was set up for the host-controller extension
    // Its device-add succeeded: only a started device is told of its removal.
    std::atomic<bool> started{false};

protected:
    void stopActivity() override;
};

class Key : public Object {
public:
    Key(const WDF_OBJECT_ATTRIBUTES* attributes, platform::RegistryKey k)
        : Object(ObjectKind::Key, attributes), key(std::move(k)) {}
    platform::RegistryKey key;
};

// The framework keeps a string object's text in the paged pool: pageable memory.
class StringObject : public Object {
public:
    StringObject(const WDF_OBJECT_ATTRIBUTES* attributes, std::u16string t);
    ~StringObject() override;
    const std::u16string text;
};

// A handle opened on a device that configured file objects. Requests sent
// through it hold it; once it is closed and the last of them has completed, the
// driver's close callback runs and the object goes.
class FileObject : public Object {
public:
    FileObject(const WDF_OBJECT_ATTRIBUTES* attributes, Device* d) : Object(ObjectKind::File, attributes), device(d) {}
    Device* const device;
    std::mutex lock;
    int outstanding = 0;  // lock: requests sent through it, not yet completed
    bool closed = false;  // lock: the handle was closed (cleanup done)
    bool closeDone = false;  // lock: the close callback has been called or handed on
    // lock: the thread running the driver's close callback. A handle's close is
    // over before its device can go: the device's removal waits for it.
    std::thread::id closer;
    std::condition_variable closed_cv;

protected:
    void stopActivity() override;
};
// A request sent through the file object starts or ends.
void fileRequestStarted(FileObject* file);
void fileRequestEnded(FileObject* file);

// The parent an object gets: the one its attributes name, else the driver.
Object* parentFor(const WDF_OBJECT_ATTRIBUTES* attributes, const char* call);

}  // namespace kmodel
