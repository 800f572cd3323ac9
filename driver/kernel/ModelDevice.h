#pragma once
// The model's driver, device-init, device, registry-key and string objects.

#include <optional>
#include <string>

#include "driver/kernel/ModelObject.h"
#include "driver/kernel/WdfDriver.h"
#include "platform/RegistryKey.h"

struct WDFDEVICE_INIT {
    std::u16string name;  // empty: no name assigned
    bool used = false;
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
    bool published = false;         // has names in the name space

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

// The parent an object gets: the one its attributes name, else the driver.
Object* parentFor(const WDF_OBJECT_ATTRIBUTES* attributes, const char* call);

}  // namespace kmodel
