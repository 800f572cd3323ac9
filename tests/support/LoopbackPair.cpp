/*
 * Builds a connected loopback TCP pair by listening on a port the kernel picks, connecting to it
 * and accepting once, then closing the listener so only the two ends remain. An end is -1 when its
 * step failed, which isOk reports. takeLocal and takePeer hand an end to the caller by setting the
 * member to -1, so the destructor and closePeer close only what is still held.
 */
#include "tests/support/LoopbackPair.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

LoopbackPair::LoopbackPair() {
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Zero-initialized, so sin_port is 0 and bind picks a free port; getsockname then writes that
    // port back into sin, which the connect below reuses.
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sin;
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&sin), len) != 0 || ::listen(listener, 1) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&sin), &len) != 0) {
        if (listener >= 0) ::close(listener);
        return;
    }
    port_ = ntohs(sin.sin_port);
    local_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The backlog of 1 holds the finished connection, so accept4 returns at once.
    if (local_ >= 0 && ::connect(local_, reinterpret_cast<sockaddr*>(&sin), len) == 0)
        peer_ = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ::close(listener);
    // As on the manager's own hub links: small frames go out at once.
    const int one = 1;
    if (local_ >= 0) ::setsockopt(local_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (peer_ >= 0) ::setsockopt(peer_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

LoopbackPair::~LoopbackPair() {
    if (local_ >= 0) ::close(local_);
    closePeer();
}

int LoopbackPair::takeLocal() {
    int fd = local_;
    local_ = -1;
    return fd;
}

int LoopbackPair::takePeer() {
    int fd = peer_;
    peer_ = -1;
    return fd;
}

bool LoopbackPair::peerRead(void* buffer, unsigned n, int timeoutMs) {
    auto* p = static_cast<char*>(buffer);
    while (n > 0) {
        // Each chunk gets its own timeoutMs wait, so the whole read can take longer; recv
        // returning 0 means the other end closed.
        pollfd pfd{peer_, POLLIN, 0};
        if (::poll(&pfd, 1, timeoutMs) <= 0) return false;
        ssize_t r = ::recv(peer_, p, n, 0);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        p += r;
        n -= static_cast<unsigned>(r);
    }
    return true;
}

bool LoopbackPair::peerWrite(const void* data, unsigned n) {
    const auto* p = static_cast<const char*>(data);
    while (n > 0) {
        // MSG_NOSIGNAL turns a send to a closed end into a failed call instead of SIGPIPE.
        ssize_t r = ::send(peer_, p, n, MSG_NOSIGNAL);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        p += r;
        n -= static_cast<unsigned>(r);
    }
    return true;
}

int LoopbackPair::peerPending() const {
    int n = 0;
    ::ioctl(peer_, FIONREAD, &n);
    return n;
}

void LoopbackPair::closePeer() {
    if (peer_ >= 0) ::close(peer_);
    peer_ = -1;
}
