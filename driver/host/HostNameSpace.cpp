#include "driver/host/HostNameSpace.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace drvhost {
namespace {

std::string errnoText(const std::string& what) { return what + ": " + std::strerror(errno); }

// Creates the missing folders of path (0755: they only lead to the private folder).
bool makeParents(const std::string& path) {
    std::string sofar;
    std::stringstream parts(path);
    for (std::string part; std::getline(parts, part, '/');) {
        if (part.empty()) continue;
        sofar += "/" + part;
        if (::mkdir(sofar.c_str(), 0755) != 0 && errno != EEXIST) return false;
    }
    return true;
}

// A folder of ours that nobody else may enter: another user who could write in it
// could put a socket of their own in the manager's way.
bool makePrivateFolder(const std::string& path, std::string& why) {
    const auto slash = path.rfind('/');
    if (slash != std::string::npos && slash > 0 && !makeParents(path.substr(0, slash))) {
        why = errnoText(path.substr(0, slash));
        return false;
    }
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
        why = errnoText(path);
        return false;
    }
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
        why = path + ": not a folder of this user";
        return false;
    }
    if (::chmod(path.c_str(), 0700) != 0) {
        why = errnoText(path);
        return false;
    }
    return true;
}

bool fillAddress(const std::string& path, sockaddr_un& sun) {
    sun = {};
    sun.sun_family = AF_UNIX;
    if (path.size() >= sizeof sun.sun_path) return false;
    std::memcpy(sun.sun_path, path.c_str(), path.size() + 1);
    return true;
}

bool someoneAnswers(const std::string& path) {
    sockaddr_un sun;
    if (!fillAddress(path, sun)) return false;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const bool live = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&sun), sizeof sun) == 0;
    if (fd >= 0) ::close(fd);
    return live;
}

bool processLives(long pid) { return pid > 0 && (::kill(pid_t(pid), 0) == 0 || errno == EPERM); }

// The last element of an object name ("\??\HCD0" -> "HCD0"), when it can be a
// file name.
std::string fileNameOf(const std::u16string& objectName) {
    std::string text = kmodel::toUtf8(objectName);
    const auto sep = text.rfind('\\');
    if (sep != std::string::npos) text = text.substr(sep + 1);
    if (text.empty() || text == "." || text == ".." || text.find('/') != std::string::npos ||
        text.find('\0') != std::string::npos)
        return {};
    return text;
}

}  // namespace

HostNameSpace::HostNameSpace(std::string dir, Log l) : deviceDir(std::move(dir)), log(std::move(l)) {}

HostNameSpace::~HostNameSpace() {
    std::lock_guard g(fileLock);
    for (auto& s : sockets) {
        ::close(s.listenFd);
        ::unlink(s.path.c_str());
    }
    for (auto& [d, path] : linkFiles) ::unlink(path.c_str());
}

NTSTATUS HostNameSpace::addDeviceName(const std::u16string& name, const void* device) {
    NTSTATUS s = MemoryNameSpace::addDeviceName(name, device);
    if (NT_SUCCESS(s)) {
        std::lock_guard g(fileLock);
        deviceNames[device] = kmodel::toUtf8(name);
    }
    return s;
}

bool HostNameSpace::claimLinkFile(const std::string& path, const void* device) {
    // Written whole under a temporary name, so a reader never sees half a file.
    const std::string temp = path + ".tmp" + std::to_string(::getpid());
    {
        std::ofstream out(temp, std::ios::trunc);
        const auto it = deviceNames.find(device);
        out << (it == deviceNames.end() ? std::string() : it->second) << "\n" << ::getpid() << "\n";
        if (!out) {
            ::unlink(temp.c_str());
            return false;
        }
    }
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        ::unlink(temp.c_str());
        return false;
    }
    return true;
}

NTSTATUS HostNameSpace::addSymbolicLink(const std::u16string& link, const void* device) {
    const std::string name = fileNameOf(link);
    if (name.empty()) return STATUS_OBJECT_NAME_INVALID;
    std::lock_guard g(fileLock);
    std::string why;
    if (!makePrivateFolder(linkFolder(), why)) {
        if (log) log("cannot publish link " + name + ": " + why);
        return STATUS_UNSUCCESSFUL;
    }
    const std::string path = linkFolder() + "/" + name;
    // Another host of this folder holds the name: as a taken name in the system's
    // object space, the driver goes on to its next index.
    struct stat st{};
    if (::lstat(path.c_str(), &st) == 0) {
        std::ifstream in(path);
        std::string owner;
        long pid = 0;
        if (in && std::getline(in, owner) && (in >> pid) && pid != ::getpid() && processLives(pid))
            return STATUS_OBJECT_NAME_COLLISION;
    }
    NTSTATUS s = MemoryNameSpace::addSymbolicLink(link, device);
    if (!NT_SUCCESS(s)) return s;
    if (!claimLinkFile(path, device)) {
        if (log) log(errnoText("cannot write link file " + path));
        // The in-process name stays taken until the device goes; the driver moves on
        // to its next name.
        return STATUS_UNSUCCESSFUL;
    }
    linkFiles.emplace(device, path);
    return STATUS_SUCCESS;
}

NTSTATUS HostNameSpace::addDeviceInterface(const GUID& interfaceClass, const std::u16string& reference,
                                           const void* device) {
    NTSTATUS s = MemoryNameSpace::addDeviceInterface(interfaceClass, reference, device);
    if (!NT_SUCCESS(s)) return s;
    std::lock_guard g(fileLock);
    const std::string folder = deviceDir + "/" + kmodel::guidText(interfaceClass);
    std::string why;
    if (!makePrivateFolder(folder, why)) {
        if (log) log("cannot publish the device interface: " + why);
        return STATUS_UNSUCCESSFUL;
    }
    std::string path;
    const std::string named = fileNameOf(reference);
    if (!reference.empty()) {
        if (named.empty()) return STATUS_OBJECT_NAME_INVALID;
        path = folder + "/" + named;
        if (someoneAnswers(path)) return STATUS_OBJECT_NAME_COLLISION;
    } else {
        // The first number nobody serves; the manager takes the first entry in name
        // order, so a lone host is "0".
        for (unsigned n = 0;; ++n) {
            path = folder + "/" + std::to_string(n);
            if (!someoneAnswers(path)) break;
        }
    }
    // Bound and listening under a name outside the interface folder first, then
    // moved into place: a client that finds the entry can connect to it at once.
    const std::string temp = deviceDir + "/.listening-" + std::to_string(::getpid());
    ::unlink(temp.c_str());
    sockaddr_un sun;
    if (!fillAddress(path, sun) || !fillAddress(temp, sun)) {
        if (log) log("device interface path too long: " + path);
        return STATUS_OBJECT_NAME_INVALID;
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&sun), sizeof sun) != 0 || ::chmod(temp.c_str(), 0600) != 0 ||
        ::listen(fd, 16) != 0 || ::rename(temp.c_str(), path.c_str()) != 0) {  // replaces a stale socket
        if (log) log(errnoText("cannot serve the device interface at " + path));
        if (fd >= 0) ::close(fd);
        ::unlink(temp.c_str());
        return STATUS_UNSUCCESSFUL;
    }
    sockets.push_back({device, path, fd});
    return STATUS_SUCCESS;
}

void HostNameSpace::removeDevice(const void* device) {
    MemoryNameSpace::removeDevice(device);
    std::lock_guard g(fileLock);
    for (auto it = sockets.begin(); it != sockets.end();) {
        if (it->device == device) {
            ::close(it->listenFd);
            ::unlink(it->path.c_str());
            it = sockets.erase(it);
        } else {
            ++it;
        }
    }
    auto [b, e] = linkFiles.equal_range(device);
    for (auto it = b; it != e; ++it) ::unlink(it->second.c_str());
    linkFiles.erase(device);
    deviceNames.erase(device);
}

std::vector<HostNameSpace::Interface> HostNameSpace::interfaces() const {
    std::lock_guard g(fileLock);
    return sockets;
}

}  // namespace drvhost
