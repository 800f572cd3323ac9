/*
 * Runs the accept thread for one listening socket. acceptLoop polls that socket and stopFd_,
 * checks each client's peer credentials, and hands each accepted socket to a new Connection kept
 * in connections_ under lock_. Finished connections are removed by reap before each new client is
 * added. stop wakes the loop through the eventfd, joins it, then ends the remaining connections
 * together.
 */
#include "driver/host/DeviceServer.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace drvhost {

DeviceServer::DeviceServer(WDFDEVICE device, int listenFd, std::string path, Log log, HandleClosed closed,
                           std::chrono::milliseconds grace, Connection::Observe observe)
    : device_(device), listenFd_(listenFd), path_(std::move(path)), log_(std::move(log)), closed_(std::move(closed)),
      grace_(grace), observe_(std::move(observe)) {}

// stopFd_ is closed only after stop has joined the accept thread that polls it.
DeviceServer::~DeviceServer() {
    stop();
    if (stopFd_ >= 0) ::close(stopFd_);
}

bool DeviceServer::start() {
    stopFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (stopFd_ < 0) return false;
    thread_ = std::thread([this] { acceptLoop(); });
    return true;
}

void DeviceServer::stop() {
    if (stopFd_ >= 0) {
        const uint64_t one = 1;
        // Makes fds[0] readable in acceptLoop, which then returns.
        [[maybe_unused]] ssize_t n = ::write(stopFd_, &one, sizeof one);
    }
    if (thread_.joinable()) thread_.join();
    std::list<std::unique_ptr<Connection>> ending;
    {
        std::lock_guard g(lock_);
        // Taken out under the lock, so the Connection destructors, which join their threads, run
        // without holding it.
        ending.swap(connections_);
    }
    // All at once, so their grace periods run side by side.
    for (auto& c : ending) c->requestStop();
    // Each destructor joins its thread, waiting up to its grace period.
    ending.clear();
}

size_t DeviceServer::connections() {
    std::lock_guard g(lock_);
    size_t n = 0;
    // Connections that finished but were not reaped yet are not counted.
    for (auto& c : connections_) n += !c->finished();
    return n;
}

size_t DeviceServer::outstanding() {
    std::lock_guard g(lock_);
    size_t n = 0;
    for (auto& c : connections_) n += c->outstanding();
    return n;
}

size_t DeviceServer::cancelControls(uint32_t code) {
    std::lock_guard g(lock_);
    size_t n = 0;
    // lock_ is held throughout, so reap cannot remove a connection meanwhile.
    for (auto& c : connections_) n += c->cancelControls(code);
    return n;
}

void DeviceServer::reap() {
    std::list<std::unique_ptr<Connection>> ended;
    {
        std::lock_guard g(lock_);
        for (auto it = connections_.begin(); it != connections_.end();) {
            if ((*it)->finished())
                ended.splice(ended.end(), connections_, it++);
            else
                ++it;
        }
    }
    ended.clear();  // joins, outside the lock
}

void DeviceServer::acceptLoop() {
    for (;;) {
        pollfd fds[2] = {{stopFd_, POLLIN, 0}, {listenFd_, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            if (log_) log_("device interface " + path_ + ": poll failed, no more clients");
            return;
        }
        // Any event on the stop descriptor ends the loop, error flags included.
        if (fds[0].revents) return;
        if (!(fds[1].revents & POLLIN)) continue;
        const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            // Out of descriptors: wait a moment (or for the stop) rather than spin.
            if (errno == EMFILE || errno == ENFILE) {
                pollfd stopOnly{stopFd_, POLLIN, 0};
                // Waits up to 100 ms, or returns at once if stop is signalled.
                if (::poll(&stopOnly, 1, 100) > 0) return;
            }
            continue;
        }
        ucred cred{};
        socklen_t len = sizeof cred;
        // A failed getsockopt refuses the client as well; cred was zeroed, so the log then shows
        // uid 0.
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 ||
            (cred.uid != 0 && cred.uid != ::geteuid())) {
            if (log_) log_("refused uid=" + std::to_string(cred.uid) + " on " + path_);
            ::close(fd);
            continue;
        }
        reap();
        if (log_) log_("connection uid=" + std::to_string(cred.uid) + " on " + path_);
        const uid_t uid = cred.uid;
        auto c = std::make_unique<Connection>(
            fd, uid, device_, log_,
            [this, uid](WDFFILEOBJECT file) {
                if (log_) log_("connection closed uid=" + std::to_string(uid));
                if (closed_) closed_(device_, file);
            },
            grace_, observe_);
        // Started before it is listed, so lock_ is held only for the push.
        c->start();
        std::lock_guard g(lock_);
        connections_.push_back(std::move(c));
    }
}

}  // namespace drvhost
