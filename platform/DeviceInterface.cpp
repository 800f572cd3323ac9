#include "platform/DeviceInterface.h"

#include <dirent.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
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
        case devframes::kStatusAccessDenied: return kAccessDenied;
        default: return kGenFailure;
    }
}

std::string text(uint32_t code) {
    switch (code) {
        case kSuccess: return "The operation completed successfully.";
        case kAccessDenied: return "Access is denied.";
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
    const int ep = ::epoll_create1(EPOLL_CLOEXEC);
    const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    epoll_event socketWatch{};  // one-shot, armed by settleWatch()
    socketWatch.events = EPOLLONESHOT;
    socketWatch.data.fd = fd;
    epoll_event wakeWatch{};
    wakeWatch.events = EPOLLIN;
    wakeWatch.data.fd = wake;
    if (ep < 0 || wake < 0 || ::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &socketWatch) != 0 ||
        ::epoll_ctl(ep, EPOLL_CTL_ADD, wake, &wakeWatch) != 0) {
        const int err = errno;
        for (int f : {ep, wake, fd})
            if (f >= 0) ::close(f);
        return err;
    }
    {
        std::lock_guard<std::mutex> w(writeLock_);
        std::lock_guard<std::mutex> g(mapLock_);
        fd_ = fd;
        epollFd_ = ep;
        wakeFd_ = wake;
        failed_ = false;
        closing_ = false;
        readerBusy_ = false;
        watchArmed_ = false;
        settleWatch();
    }
    open_ = true;
    reader_ = platform::Thread([this] { readLoop(); });
    return 0;
}

void DeviceInterface::close() {
    int fd;
    {
        std::lock_guard<std::mutex> g(mapLock_);
        closing_ = true;
        fd = fd_;
    }
    // Wakes whoever reads and any writer blocked on a full socket.
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
    wakeBackground();
    if (reader_.joinable()) reader_.join();
    {
        // A waiter reading replies sees the end of the stream and gives the turn up;
        // nobody takes it while closing, so the socket is then ours to close.
        std::unique_lock<std::mutex> g(mapLock_);
        readCond_.wait(g, [this] { return !readerBusy_; });
    }
    {
        std::lock_guard<std::mutex> w(writeLock_);
        std::lock_guard<std::mutex> g(mapLock_);
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
        for (int* f : {&epollFd_, &wakeFd_}) {
            if (*f >= 0) ::close(*f);
            *f = -1;
        }
    }
    open_ = false;
    failAll(deviceerror::kOperationAborted);
    // The waiters' requests are done now; they leave without touching the socket.
    std::unique_lock<std::mutex> g(mapLock_);
    readCond_.wait(g, [this] { return waiters_ == 0; });
}

void DeviceInterface::wakeBackground() {
    std::lock_guard<std::mutex> w(writeLock_);
    if (wakeFd_ < 0) return;
    const uint64_t one = 1;
    // A full counter still wakes the reader: nothing to do on failure.
    [[maybe_unused]] const ssize_t n = ::write(wakeFd_, &one, sizeof one);
}

void DeviceInterface::settleWatch() {
    if (epollFd_ < 0) {
        watchArmed_ = false;
        return;
    }
    const bool want = !readerBusy_ && waiters_ == 0 && !failed_ && !closing_;
    if (want == watchArmed_) return;
    epoll_event e{};
    e.events = want ? (EPOLLIN | EPOLLRDHUP | EPOLLONESHOT) : EPOLLONESHOT;
    e.data.fd = fd_;
    if (::epoll_ctl(epollFd_, EPOLL_CTL_MOD, fd_, &e) == 0) watchArmed_ = want;
}

uint32_t DeviceInterface::issueAndWait(uint32_t controlCode, const void* input, uint32_t inputLength, void* output,
                                       uint32_t outputCapacity, DeviceRequestPtr& request) {
    {
        // Counted as a waiter before the control goes out: a reply quicker than
        // this thread's way into the wait finds the background reader asleep.
        std::lock_guard<std::mutex> g(mapLock_);
        ++waiters_;
        settleWatch();
    }
    const uint32_t issued = issue(controlCode, input, inputLength, output, outputCapacity, request);
    std::unique_lock<std::mutex> g(mapLock_);
    if (issued == deviceerror::kIoPending) {
        waitCounted(request, g);
    } else {
        --waiters_;
        settleWatch();
        readCond_.notify_all();
    }
    return issued;
}

void DeviceInterface::waitCounted(const DeviceRequestPtr& request, std::unique_lock<std::mutex>& g) {
    while (!request->done()) {
        if (readerBusy_ || failed_ || closing_) {
            // Someone else reads (and completes this request or hands the turn
            // on), or the channel is ending and its end completes everything.
            readCond_.wait(g);
            continue;
        }
        readerBusy_ = true;
        g.unlock();
        while (!request->done() && readReply(request.get())) {
        }
        g.lock();
        readerBusy_ = false;
        // The turn goes to another waiter, or lets a close go on.
        readCond_.notify_all();
    }
    --waiters_;
    settleWatch();
    if (closing_ && waiters_ == 0) readCond_.notify_all();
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
    // Our own close ends the stream this way too; what it leaves is cancelled, as
    // closing a handle cancels.
    failAll(report ? deviceerror::kBrokenPipe : deviceerror::kOperationAborted);
    wakeBackground();
}

void DeviceInterface::failAll(uint32_t error) {
    const uint32_t status =
        error == deviceerror::kOperationAborted ? devframes::kStatusCancelled : devframes::kStatusUnsuccessful;
    {
        std::lock_guard<std::mutex> g(mapLock_);
        failed_ = true;
        // Completed under the lock, so that a waiter testing its request under it
        // cannot miss the wake-up below.
        for (auto& [tag, r] : outstanding_) r->complete(error, status, 0);
        outstanding_.clear();
        settleWatch();
    }
    readCond_.notify_all();
}

bool DeviceInterface::readReply(const DeviceRequest* own) {
    uint8_t raw[devframes::kReplyHeaderSize];
    bool none = false;
    if (!readExact(raw, sizeof raw, none)) {
        channelError(none ? "the driver host closed the connection" : "a reply header was cut short");
        return false;
    }
    devframes::ReplyHeader h;
    std::string why;
    if (!devframes::decodeReply(raw, h, &why)) {
        channelError("bad reply header (" + why + ")");
        return false;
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
        std::vector<uint8_t> scratch(std::min<size_t>(h.dataLength, 65536));
        uint32_t left = h.dataLength;
        while (left > 0) {
            const uint32_t n = std::min<uint32_t>(left, uint32_t(scratch.size()));
            if (!readExact(scratch.data(), n, none)) {
                channelError("a reply's data was cut short");
                return false;
            }
            left -= n;
        }
        return true;
    }
    // Only a fault needs the words: every reply passes here.
    const auto sizes = [&] {
        char b[16];
        std::snprintf(b, sizeof b, "%08x", h.status);
        return "tag " + std::to_string(h.tag) + ", status 0x" + b + ", information " + std::to_string(h.information) +
               ", data " + std::to_string(h.dataLength) + " bytes, output " + std::to_string(r->capacity_) +
               " bytes";
    };
    if (h.status == devframes::kStatusPending) {
        channelError("a completion that is still pending (" + sizes() + ")");
        return false;
    }
    if (h.status == devframes::kStatusSuccess) {
        if (h.dataLength > r->capacity_ || h.information != h.dataLength) {
            channelError("reply sizes do not fit (" + sizes() + ")");
            return false;
        }
    } else if (h.dataLength != 0) {
        channelError("data on a failed reply (" + sizes() + ")");
        return false;
    }
    if (h.dataLength > 0 && !readExact(r->output_, h.dataLength, none)) {
        channelError("a reply's data was cut short (" + sizes() + ")");
        return false;
    }
    {
        std::lock_guard<std::mutex> g(mapLock_);
        outstanding_.erase(h.tag);
        // Under the lock, as in failAll: its waiter tests it under the lock.
        r->complete(deviceerror::fromStatus(h.status), h.status, h.information);
    }
    // The reader's own request needs no wake-up; waiters for the turn get theirs
    // when it is given up.
    if (r.get() != own) readCond_.notify_all();
    return true;
}

void DeviceInterface::readLoop() {
    for (;;) {
        epoll_event events[2];
        const int n = ::epoll_wait(epollFd_, events, 2, -1);
        if (n < 0 && errno != EINTR) {
            channelError(std::string("waiting for replies failed: ") + std::strerror(errno));
            return;
        }
        bool socketFired = false;
        for (int i = 0; i < n; ++i) {
            if (events[i].data.fd == wakeFd_) {
                uint64_t count;
                [[maybe_unused]] const ssize_t got = ::read(wakeFd_, &count, sizeof count);
            } else {
                socketFired = true;
            }
        }
        {
            std::lock_guard<std::mutex> g(mapLock_);
            if (socketFired) watchArmed_ = false;  // one-shot: it fired
            if (failed_ || closing_) return;
            // A waiter holds or wants the turn and reads what came; whoever gives
            // the turn up last arms the watch again.
            if (readerBusy_ || waiters_ > 0) continue;
            readerBusy_ = true;
        }
        // Every reply already here, but never a wait for one still to come while
        // holding the turn: a waiter may want it then.
        bool channelOk = true;
        for (;;) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 0) <= 0) break;
            if (!(channelOk = readReply(nullptr))) break;
            std::lock_guard<std::mutex> g(mapLock_);
            if (waiters_ > 0) break;
        }
        {
            std::lock_guard<std::mutex> g(mapLock_);
            readerBusy_ = false;
            settleWatch();
        }
        readCond_.notify_all();
        if (!channelOk) return;
    }
}
