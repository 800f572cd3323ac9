#include "platform/WakeEvent.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

WakeEvent::WakeEvent() : fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

WakeEvent::~WakeEvent() {
    if (fd_ >= 0) ::close(fd_);
}

bool WakeEvent::set() {
    const uint64_t one = 1;
    // A counter that is already at its maximum is still set: the write would block.
    while (true) {
        if (::write(fd_, &one, sizeof one) == static_cast<ssize_t>(sizeof one)) return true;
        if (errno == EINTR) continue;
        return errno == EAGAIN;
    }
}

bool WakeEvent::reset() {
    uint64_t value = 0;
    while (true) {
        if (::read(fd_, &value, sizeof value) == static_cast<ssize_t>(sizeof value)) return true;
        if (errno == EINTR) continue;
        return errno == EAGAIN;  // was not set
    }
}
