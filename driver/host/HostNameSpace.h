#pragma once
// The driver host's name space. Device names stay inside the process (they name
// objects nobody outside reaches); symbolic links become files in
// <device dir>/links, each holding the device's name and the host's pid; a device
// interface becomes a listening Unix stream socket <device dir>/{GUID}/<name>, in a
// folder only this user may enter: the path the manager's DeviceInterface lists.
//
// A link file or socket left by a host that is gone is replaced; one whose host
// still runs (its pid lives, its socket answers) counts as taken, so a second host
// beside the first picks the next link index and the next interface name.
//
// Threads: the framework calls in from device-add and device deletion; files and
// sockets are guarded by fileLock. The listening sockets stay owned here until their
// device goes; whoever accepts on them stops before that.

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "driver/kernel/NameSpace.h"

namespace drvhost {

class HostNameSpace : public kmodel::MemoryNameSpace {
public:
    using Log = std::function<void(const std::string&)>;

    HostNameSpace(std::string deviceDir, Log log);
    ~HostNameSpace() override;

    NTSTATUS addDeviceName(const std::u16string& name, const void* device) override;
    NTSTATUS addSymbolicLink(const std::u16string& link, const void* device) override;
    NTSTATUS addDeviceInterface(const GUID& interfaceClass, const std::u16string& reference,
                                const void* device) override;
    void removeDevice(const void* device) override;

    struct Interface {
        const void* device;
        std::string path;
        int listenFd;  // owned by the name space
    };
    std::vector<Interface> interfaces() const;
    std::string linkFolder() const { return deviceDir + "/links"; }

private:
    bool claimLinkFile(const std::string& path, const void* device);

    const std::string deviceDir;
    const Log log;
    mutable std::mutex fileLock;
    std::map<const void*, std::string> deviceNames;
    std::multimap<const void*, std::string> linkFiles;
    std::vector<Interface> sockets;
};

}  // namespace drvhost
