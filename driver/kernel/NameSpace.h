#pragma once
// Where a device publishes its names: device object names, symbolic links and
// device interfaces. The tests use the in-memory table; the driver host gives
// the framework a name space of its own (files and sockets under its runtime
// folder) through the same interface.

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "driver/kernel/NtTypes.h"

namespace kmodel {

class NameSpace {
public:
    virtual ~NameSpace() = default;
    // Each returns STATUS_OBJECT_NAME_COLLISION when the name is taken.
    virtual NTSTATUS addDeviceName(const std::u16string& name, const void* device) = 0;
    virtual NTSTATUS addSymbolicLink(const std::u16string& link, const void* device) = 0;
    virtual NTSTATUS addDeviceInterface(const GUID& interfaceClass, const std::u16string& reference,
                                        const void* device) = 0;
    // Everything the device published goes when the device is deleted.
    virtual void removeDevice(const void* device) = 0;
};

class MemoryNameSpace : public NameSpace {
public:
    NTSTATUS addDeviceName(const std::u16string& name, const void* device) override;
    NTSTATUS addSymbolicLink(const std::u16string& link, const void* device) override;
    NTSTATUS addDeviceInterface(const GUID& interfaceClass, const std::u16string& reference,
                                const void* device) override;
    void removeDevice(const void* device) override;

    // Marks a name as taken by someone else (a device name or a link).
    void presetExisting(const std::u16string& name);

    // Names are compared without regard to ASCII letter case, as the system's
    // object names are.
    bool hasName(const std::u16string& name) const;
    std::vector<std::u16string> symbolicLinks(const void* device) const;
    std::vector<std::string> deviceInterfaces(const void* device) const;  // "{GUID}" or "{GUID}\\reference"

private:
    static std::u16string key(const std::u16string& name);
    mutable std::mutex lock;
    std::map<std::u16string, const void*> names;  // device names and links; null owner: preset
    std::map<std::u16string, const void*> links;  // the links alone, with their original spelling
    std::multimap<const void*, std::string> interfaces;
};

std::string guidText(const GUID& g);  // "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}"
std::string toUtf8(const std::u16string& s);

}  // namespace kmodel
