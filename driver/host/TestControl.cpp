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

namespace drvhost {
namespace {

// A command line longer than this is not one of ours.
constexpr size_t kMaxLine = 4096;
constexpr int kLineWaitMs = 2000;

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
        const uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(stopFd_, &one, sizeof one);
    }
    if (thread_.joinable()) thread_.join();
    if (listenFd_ >= 0) {
        ::close(listenFd_);
        ::unlink(path_.c_str());
        listenFd_ = -1;
    }
}

void TestControl::run() {
    for (;;) {
        pollfd fds[2] = {{stopFd_, POLLIN, 0}, {listenFd_, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[0].revents) return;
        if (!(fds[1].revents & POLLIN)) continue;
        const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        ucred cred{};
        socklen_t len = sizeof cred;
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 ||
            (cred.uid != 0 && cred.uid != ::geteuid())) {
            if (log_) log_("control: refused uid=" + std::to_string(cred.uid));
        } else {
            serve(fd);
        }
        ::close(fd);
    }
}

void TestControl::serve(int fd) {
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kLineWaitMs);
    char buf[512];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return;  // a client that never finishes its line
        pollfd fds[2] = {{stopFd_, POLLIN, 0}, {fd, POLLIN, 0}};
        if (::poll(fds, 2, int(left.count())) <= 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[0].revents) return;
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // the line may end with the connection
        line.append(buf, size_t(n));
        if (line.find('\n') != std::string::npos) break;
        if (line.size() > kMaxLine) {
            const std::string answer = "error line too long\n";
            [[maybe_unused]] ssize_t w = ::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
            return;
        }
    }
    const auto end = line.find_first_of("\r\n");
    if (end != std::string::npos) line.resize(end);
    const std::string answer = (handler_ ? handler_(line) : "error no commands") + "\n";
    size_t sent = 0;
    while (sent < answer.size()) {
        const ssize_t w = ::send(fd, answer.data() + sent, answer.size() - sent, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return;
        sent += size_t(w);
    }
}

}  // namespace drvhost
