/*
 * Serves the test-control socket. start() binds a Unix stream socket at the path, readable only by
 * its owner, and starts a listener thread. That thread accepts connections from root or this
 * effective user and gives each one a thread of its own, which reads newline-ended command lines
 * and writes the handler's one-line answer to each. stop() writes once to an eventfd that every
 * poll watches, which ends the listener and all client threads. It then joins them and removes the
 * socket file. Finished client threads are joined and dropped as new connections arrive, so no
 * more than kMaxClients are held.
 */
#include "driver/host/TestControl.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#include "driver/usbstack/ControlText.h"

namespace drvhost {
namespace {

// Once a line has begun, the rest must follow within this time; between lines a
// client may stay idle for a while (a test between its steps), not for ever.
constexpr int kLineWaitMs = 10000;
constexpr int kIdleWaitMs = 300000;

}  // namespace

TestControl::TestControl(std::string path, Handler handler, Log log)
    : path_(std::move(path)), handler_(std::move(handler)), log_(std::move(log)) {}

TestControl::~TestControl() {
    stop();
    if (stopFd_ >= 0) ::close(stopFd_);
}

bool TestControl::start(std::string* why) {
    sockaddr_un sun{};
    sun.sun_family = AF_UNIX;
    if (path_.size() >= sizeof sun.sun_path) {
        if (why) *why = "control socket path too long: " + path_;
        return false;
    }
    std::memcpy(sun.sun_path, path_.c_str(), path_.size() + 1);
    ::unlink(path_.c_str());
    listenFd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // If any step fails, the socket is closed and listenFd_ is left at -1, so stop() neither
    // closes nor unlinks it.
    if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr*>(&sun), sizeof sun) != 0 ||
        ::chmod(path_.c_str(), 0600) != 0 || ::listen(listenFd_, 4) != 0) {
        if (why) *why = path_ + ": " + std::strerror(errno);
        if (listenFd_ >= 0) ::close(listenFd_);
        listenFd_ = -1;
        return false;
    }
    stopFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    thread_ = std::thread([this] { run(); });
    return true;
}

void TestControl::stop() {
    if (stopFd_ >= 0) {
        // Never read: every thread's poll sees it until the end.
        const uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(stopFd_, &one, sizeof one);
    }
    if (thread_.joinable()) thread_.join();
    // The listener has ended, so nothing else touches clients_. Every client thread watches the
    // stop event in its polls, so each join returns.
    reapClients(true);
    if (listenFd_ >= 0) {
        ::close(listenFd_);
        ::unlink(path_.c_str());
        listenFd_ = -1;
    }
}

void TestControl::reapClients(bool all) {
    for (auto it = clients_.begin(); it != clients_.end();) {
        // done is set only after the client's socket is closed, so joining it here does not wait
        // on a live connection.
        if (all || it->done.load()) {
            if (it->thread.joinable()) it->thread.join();
            it = clients_.erase(it);
        } else {
            ++it;
        }
    }
}

void TestControl::run() {
    for (;;) {
        pollfd fds[2] = {{stopFd_, POLLIN, 0}, {listenFd_, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // The stop wins over a connection that is waiting at the same moment.
        if (fds[0].revents) return;
        if (!(fds[1].revents & POLLIN)) continue;
        const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        reapClients(false);
        ucred cred{};
        socklen_t len = sizeof cred;
        // A failed credential lookup is refused just like a foreign uid.
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 ||
            (cred.uid != 0 && cred.uid != ::geteuid())) {
            if (log_) log_("control: refused uid=" + std::to_string(cred.uid));
            ::close(fd);
            continue;
        }
        if (clients_.size() >= kMaxClients) {
            answer(fd, "error busy");
            ::close(fd);
            continue;
        }
        // The thread keeps a reference to its element. The element stays in place until
        // reapClients erases it, which happens only after joining that thread.
        Client& client = clients_.emplace_back();
        client.thread = std::thread([this, fd, &client] {
            serve(fd);
            ::close(fd);
            client.done = true;
        });
    }
}

bool TestControl::answer(int fd, const std::string& text) {
    const std::string line = text + "\n";
    size_t sent = 0;
    while (sent < line.size()) {
        pollfd fds[2] = {{stopFd_, POLLIN, 0}, {fd, POLLOUT, 0}};
        // A client that takes no bytes for kLineWaitMs, or the stop, ends the answer unsent.
        if (::poll(fds, 2, kLineWaitMs) <= 0) {
            if (errno == EINTR) continue;
            return false;  // a client that does not read its answers
        }
        if (fds[0].revents) return false;
        // MSG_NOSIGNAL makes a closed peer an EPIPE error instead of a SIGPIPE that would end the
        // host.
        const ssize_t w = ::send(fd, line.data() + sent, line.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (w < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (w <= 0) return false;
        sent += size_t(w);
    }
    return true;
}

void TestControl::serve(int fd) {
    std::string pending;  // bytes received beyond the lines answered so far
    std::vector<char> buf(64 * 1024);
    for (;;) {
        // Answer every whole line already here, in order.
        size_t eol;
        while ((eol = pending.find('\n')) != std::string::npos) {
            // A line longer than kMaxCommandLine is answered with an error and the connection
            // ends, even if later lines are already buffered.
            if (eol > usbstack::kMaxCommandLine) {
                answer(fd, "error line too long");
                return;
            }
            std::string line = pending.substr(0, eol);
            pending.erase(0, eol + 1);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (!answer(fd, handler_ ? handler_(line) : "error no commands")) return;
        }
        // This covers a partial line that has already outgrown the limit, so pending cannot grow
        // without bound while waiting for its newline.
        if (pending.size() > usbstack::kMaxCommandLine) {
            answer(fd, "error line too long");
            return;
        }
        // With nothing buffered the client may idle for up to five minutes. A started line must be
        // finished within ten seconds.
        int waitMs = pending.empty() ? kIdleWaitMs : kLineWaitMs;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
        pollfd fds[2] = {{stopFd_, POLLIN, 0}, {fd, POLLIN, 0}};
        int ready;
        do {
            // The remaining time is recomputed after each EINTR, so interruptions never stretch
            // the total wait past the deadline.
            waitMs = int(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
                             .count());
            ready = waitMs > 0 ? ::poll(fds, 2, waitMs) : 0;
        } while (ready < 0 && errno == EINTR);
        if (ready <= 0 || fds[0].revents) return;  // idle too long, a line never finished, or the stop
        const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
        if (n < 0 && errno == EINTR) continue;
        // Zero bytes means the peer has closed its sending side. A final line that lacks a newline
        // is still answered before the connection ends.
        if (n <= 0) {
            // The last line may end with the connection.
            if (!pending.empty()) {
                if (pending.back() == '\r') pending.pop_back();
                answer(fd, handler_ ? handler_(pending) : "error no commands");
            }
            return;
        }
        pending.append(buf.data(), size_t(n));
    }
}

}  // namespace drvhost
