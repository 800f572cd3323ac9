#include "platform/PipeListener.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

#include "platform/PipePath.h"

PipeListener::PipeListener() { wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); }

PipeListener::~PipeListener() {
    closeListener();
    if (wakeFd_ >= 0) ::close(wakeFd_);
}

void PipeListener::closeListener() {
    if (listenFd_ >= 0) {
        ::close(listenFd_);
        listenFd_ = -1;
        // Remove the socket file only while it is still the one we bound: a newer
        // server may have replaced it.
        struct stat st{};
        if (!path_.empty() && ::lstat(path_.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_ino == boundInode_)
            ::unlink(path_.c_str());
    }
}

int PipeListener::open(const std::string& path, uid_t euid, int backlog) {
    if (wakeFd_ < 0) return EMFILE;
    if (listenFd_ >= 0) return EISCONN;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof(addr.sun_path)) return ENAMETOOLONG;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);

    if (int err = PipePath::prepareFolder(path, euid)) return err;

    // Is somebody already serving this path?
    struct stat st{};
    if (::lstat(path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) return EEXIST;  // never delete a file that is no socket
        int err = 0;
        PipeSocket probe = PipeSocket::connectTo(path, err);
        if (probe.valid() || err == EAGAIN) return EADDRINUSE;
        if (err != ECONNREFUSED) return err;
        ::unlink(path.c_str());  // stale: its server is gone
    }

    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return errno;
    // Connecting needs write permission on the socket file; bind() leaves it at
    // most 0777 & ~umask inside a folder the rules keep closed, and chmod below
    // sets the final mode before anyone is accepted.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        int err = errno;
        ::close(fd);
        return err;
    }
    if (::lstat(path.c_str(), &st) == 0) boundInode_ = st.st_ino;
    path_ = path;
    listenFd_ = fd;
    if (::chmod(path.c_str(), PipePath::socketMode(path)) != 0 || ::listen(fd, backlog) != 0) {
        int err = errno;
        closeListener();
        return err;
    }
    return 0;
}

PipeSocket PipeListener::accept(int& err) {
    err = 0;
    while (!stopped()) {
        if (listenFd_ < 0) {
            err = EBADF;
            return {};
        }
        pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
        int n = ::poll(fds, 2, -1);
        if (n < 0) {
            if (errno == EINTR) continue;
            err = errno;
            return {};
        }
        if (stopped() || (fds[1].revents & POLLIN)) break;
        if (!(fds[0].revents & POLLIN)) {
            if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) {
                err = EBADF;
                return {};
            }
            continue;
        }
        int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) return PipeSocket(fd);
        switch (errno) {
            case EINTR:
            case ECONNABORTED:
            case EAGAIN:
            case EPROTO:
                continue;
            case EMFILE:
            case ENFILE:
            case ENOBUFS:
            case ENOMEM:
                // Out of descriptors or memory for now: give the connection threads a
                // moment to finish rather than ending the listener.
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                continue;
            default:
                err = errno;
                return {};
        }
    }
    return {};
}

void PipeListener::stop() {
    stopped_.store(true, std::memory_order_release);
    if (wakeFd_ >= 0) {
        uint64_t one = 1;
        ssize_t ignored = ::write(wakeFd_, &one, sizeof(one));
        (void)ignored;
    }
}
