#include "platform/DeviceInterface.h"

#include <dirent.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/DeviceFrames.h"

namespace deviceerror {

uint32_t fromStatus(uint32_t status) {
    switch (status) {
        case devframes::kStatusSuccess: return kSuccess;
        case devframes::kStatusPending: return kIoPending;
        case devframes::kStatusCancelled: return kOperationAborted;
        case devframes::kStatusBufferTooSmall: return kInsufficientBuffer;
        default: return kGenFailure;
    }
}

std::string text(uint32_t code) {
    switch (code) {
        case kSuccess: return "The operation completed successfully.";
        case kInvalidHandle: return "The handle is invalid.";
        case kGenFailure: return "A device attached to the system is not functioning.";
        case kBrokenPipe: return "The pipe has been ended.";
        case kInsufficientBuffer: return "The data area passed to a system call is too small.";
        case kNoMoreItems: return "No more data is available.";
        case kOperationAborted: return "The I/O operation has been aborted because of either a thread exit or an application request.";
        case kIoPending: return "Overlapped I/O operation is in progress.";
        default: return "Unknown error " + std::to_string(code) + ".";
    }
}

}  // namespace deviceerror

// ---- DeviceRequest ----

bool DeviceRequest::wait(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> g(lock_);
    return doneCond_.wait_for(g, timeout, [this] { return done_; });
}

void DeviceRequest::wait() {
    std::unique_lock<std::mutex> g(lock_);
    doneCond_.wait(g, [this] { return done_; });
}

bool DeviceRequest::done() {
    std::lock_guard<std::mutex> g(lock_);
    return done_;
}

uint32_t DeviceRequest::error() {
    std::lock_guard<std::mutex> g(lock_);
    return error_;
}

uint32_t DeviceRequest::status() {
    std::lock_guard<std::mutex> g(lock_);
    return status_;
}

uint64_t DeviceRequest::information() {
    std::lock_guard<std::mutex> g(lock_);
    return information_;
}

void DeviceRequest::complete(uint32_t error, uint32_t status, uint64_t information) {
    {
        std::lock_guard<std::mutex> g(lock_);
        if (done_) return;
        done_ = true;
        error_ = error;
        status_ = status;
        information_ = information;
    }
    doneCond_.notify_all();
}

// ---- DeviceInterface ----

std::string DeviceInterface::interfaceFolder() {
    const char* dir = std::getenv("VELM_DEVICE_DIR");
    std::string base = dir && *dir ? dir : "/run/velm/devices";
    return base + "/" + kInterfaceClass;
}

int DeviceInterface::enumerate(const std::string& folder, std::vector<std::string>& paths) {
    paths.clear();
    DIR* d = ::opendir(folder.c_str());
    if (!d) return errno == ENOENT ? 0 : errno;
    std::vector<std::string> names;
    while (dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        struct stat st{};
        // Only sockets are interfaces; anything else in the folder is not ours to open.
        if (::lstat((folder + "/" + name).c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) names.push_back(name);
    }
    ::closedir(d);
    std::sort(names.begin(), names.end());
    for (const auto& n : names) paths.push_back(folder + "/" + n);
    return 0;
}

DeviceInterface::DeviceInterface(LogSink log) : log_(std::move(log)) {}

DeviceInterface::~DeviceInterface() { close(); }

int DeviceInterface::open(const std::string& path) {
    close();
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof(addr.sun_path)) return ENAMETOOLONG;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return errno;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        const int err = errno;
        ::close(fd);
        return err;
    }
    // Only a host running as root or as this user may stand in for the driver: a
    // socket planted by someone else would see every device's traffic.
    ucred cred{};
    socklen_t len = sizeof(cred);
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
        const int err = errno;
        ::close(fd);
        return err;
    }
    if (cred.uid != 0 && cred.uid != ::geteuid()) {
        ::close(fd);
        return EACCES;
    }
    {
        std::lock_guard<std::mutex> w(writeLock_);
        std::lock_guard<std::mutex> g(mapLock_);
        fd_ = fd;
        failed_ = false;
        closing_ = false;
    }
    open_ = true;
    reader_ = std::thread([this] { readLoop(); });
    return 0;
}

void DeviceInterface::close() {
    int fd;
    {
        std::lock_guard<std::mutex> g(mapLock_);
        closing_ = true;
        fd = fd_;
    }
    // Wakes the reader and any writer blocked on a full socket.
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
    if (reader_.joinable()) reader_.join();
    {
        std::lock_guard<std::mutex> w(writeLock_);
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    open_ = false;
    failAll(deviceerror::kOperationAborted);
}

size_t DeviceInterface::outstanding() {
    std::lock_guard<std::mutex> g(mapLock_);
    return outstanding_.size();
}

uint32_t DeviceInterface::issue(uint32_t controlCode, const void* input, uint32_t inputLength, void* output,
                                uint32_t outputCapacity, DeviceRequestPtr& request) {
    request.reset();
    if (inputLength > devframes::kMaxFrameData || outputCapacity > devframes::kMaxFrameData)
        return deviceerror::kInsufficientBuffer;
    auto r = std::make_shared<DeviceRequest>();
    r->output_ = static_cast<uint8_t*>(output);
    r->capacity_ = output ? outputCapacity : 0;
    {
        std::lock_guard<std::mutex> g(mapLock_);
        if (!open_ || closing_) return deviceerror::kInvalidHandle;
        if (failed_) return deviceerror::kBrokenPipe;
        r->tag_ = nextTag_++;
        outstanding_[r->tag_] = r;
    }
    devframes::RequestHeader h;
    h.operation = devframes::kDeviceControl;
    h.tag = r->tag_;
    h.controlCode = controlCode;
    h.inputLength = inputLength;
    h.outputCapacity = r->capacity_;
    uint8_t header[devframes::kRequestHeaderSize];
    devframes::encodeRequest(h, header);
    if (!writeFrame(header, input, inputLength)) {
        std::lock_guard<std::mutex> g(mapLock_);
        outstanding_.erase(r->tag_);
        return deviceerror::kBrokenPipe;
    }
    request = std::move(r);
    return deviceerror::kIoPending;
}

bool DeviceInterface::cancel(const DeviceRequestPtr& request) {
    if (!request) return false;
    {
        std::lock_guard<std::mutex> g(mapLock_);
        if (failed_ || closing_ || !outstanding_.count(request->tag_)) return false;
    }
    devframes::RequestHeader h;
    h.operation = devframes::kCancel;
    h.tag = request->tag_;
    uint8_t header[devframes::kRequestHeaderSize];
    devframes::encodeRequest(h, header);
    return writeFrame(header, nullptr, 0);
}

bool DeviceInterface::writeFrame(const uint8_t* header, const void* input, uint32_t inputLength) {
    std::lock_guard<std::mutex> w(writeLock_);
    if (fd_ < 0) return false;
    iovec iov[2] = {{const_cast<uint8_t*>(header), devframes::kRequestHeaderSize},
                    {const_cast<void*>(input), input ? inputLength : 0}};
    int first = 0;
    while (first < 2) {
        msghdr m{};
        m.msg_iov = iov + first;
        m.msg_iovlen = size_t(2 - first);
        const ssize_t n = ::sendmsg(fd_, &m, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            // A frame cut off halfway leaves the stream out of step: end the channel
            // so that the reader fails what is outstanding.
            ::shutdown(fd_, SHUT_RDWR);
            return false;
        }
        size_t left = size_t(n);
        while (first < 2 && left >= iov[first].iov_len) {
            left -= iov[first].iov_len;
            ++first;
        }
        if (first < 2) {
            iov[first].iov_base = static_cast<uint8_t*>(iov[first].iov_base) + left;
            iov[first].iov_len -= left;
        }
    }
    return true;
}

bool DeviceInterface::readExact(void* data, size_t size, bool& sawNone) {
    auto* p = static_cast<uint8_t*>(data);
    size_t got = 0;
    sawNone = true;
    while (got < size) {
        const ssize_t n = ::recv(fd_, p + got, size - got, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        got += size_t(n);
        sawNone = false;
    }
    return true;
}

void DeviceInterface::channelError(const std::string& why) {
    bool report;
    {
        std::lock_guard<std::mutex> g(mapLock_);
        report = !closing_;
    }
    if (report && log_) log_("Device interface channel error: " + why);
    ::shutdown(fd_, SHUT_RDWR);
    // Our own close ends the reader this way too; what it leaves is cancelled, as
    // closing a handle cancels.
    failAll(report ? deviceerror::kBrokenPipe : deviceerror::kOperationAborted);
}

void DeviceInterface::failAll(uint32_t error) {
    std::map<uint64_t, DeviceRequestPtr> pending;
    {
        std::lock_guard<std::mutex> g(mapLock_);
        failed_ = true;
        pending.swap(outstanding_);
    }
    const uint32_t status =
        error == deviceerror::kOperationAborted ? devframes::kStatusCancelled : devframes::kStatusUnsuccessful;
    for (auto& [tag, r] : pending) r->complete(error, status, 0);
}

void DeviceInterface::readLoop() {
    std::vector<uint8_t> scratch;
    for (;;) {
        uint8_t raw[devframes::kReplyHeaderSize];
        bool none = false;
        if (!readExact(raw, sizeof raw, none)) {
            if (none)
                channelError("the driver host closed the connection");
            else
                channelError("a reply header was cut short");
            return;
        }
        devframes::ReplyHeader h;
        std::string why;
        if (!devframes::decodeReply(raw, h, &why)) {
            channelError("bad reply header (" + why + ")");
            return;
        }
        DeviceRequestPtr r;
        {
            std::lock_guard<std::mutex> g(mapLock_);
            auto it = outstanding_.find(h.tag);
            if (it != outstanding_.end()) r = it->second;
        }
        if (!r) {
            // Not ours (never issued, or already completed): skip exactly this reply.
            if (log_)
                log_("Device interface: reply for tag " + std::to_string(h.tag) + " that is not outstanding, " +
                     std::to_string(h.dataLength) + " data bytes dropped");
            scratch.resize(std::min<size_t>(h.dataLength, 65536));
            uint32_t left = h.dataLength;
            while (left > 0) {
                const uint32_t n = std::min<uint32_t>(left, uint32_t(scratch.size()));
                if (!readExact(scratch.data(), n, none)) {
                    channelError("a reply's data was cut short");
                    return;
                }
                left -= n;
            }
            continue;
        }
        const std::string sizes = "tag " + std::to_string(h.tag) + ", status 0x" + [&] {
            char b[16];
            std::snprintf(b, sizeof b, "%08x", h.status);
            return std::string(b);
        }() + ", information " + std::to_string(h.information) + ", data " + std::to_string(h.dataLength) +
                                  " bytes, output " + std::to_string(r->capacity_) + " bytes";
        if (h.status == devframes::kStatusPending) {
            channelError("a completion that is still pending (" + sizes + ")");
            return;
        }
        if (h.status == devframes::kStatusSuccess) {
            if (h.dataLength > r->capacity_ || h.information != h.dataLength) {
                channelError("reply sizes do not fit (" + sizes + ")");
                return;
            }
        } else if (h.dataLength != 0) {
            channelError("data on a failed reply (" + sizes + ")");
            return;
        }
        if (h.dataLength > 0 && !readExact(r->output_, h.dataLength, none)) {
            channelError("a reply's data was cut short (" + sizes + ")");
            return;
        }
        {
            std::lock_guard<std::mutex> g(mapLock_);
            outstanding_.erase(h.tag);
        }
        r->complete(deviceerror::fromStatus(h.status), h.status, h.information);
    }
}
