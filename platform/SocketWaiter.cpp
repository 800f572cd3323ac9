/*
 * Polls a socket and a wake descriptor together and restarts poll after signal interruptions,
 * counting toward the first deadline. The outcome comes back as one SocketWaiter result.
 */
#include "platform/SocketWaiter.h"

#include <poll.h>

#include <cerrno>
#include <chrono>

#include "platform/SocketError.h"

namespace {

SocketWaiter::Result pollFor(pollfd* fds, nfds_t count, int timeoutMs) {
    using clock = std::chrono::steady_clock;
    const bool forever = timeoutMs < 0;
    const auto deadline = clock::now() + std::chrono::milliseconds(forever ? 0 : timeoutMs);
    int remaining = forever ? -1 : timeoutMs;
    while (true) {
        int n = ::poll(fds, count, remaining);
        if (n > 0) {
            // The socket is checked first, so when both are ready the socket is reported. poll
            // sets POLLERR and POLLHUP even when they were not requested.
            if (fds[0].revents) return SocketWaiter::SocketSignalled;
            if (count > 1 && fds[1].revents) return SocketWaiter::WakeSignalled;
            return SocketWaiter::Failed;
        }
        if (n == 0) return SocketWaiter::TimedOut;
        if (errno != EINTR) {
            // Recorded so that SocketError::last() on this thread gives the cause.
            SocketError::set(errno);
            return SocketWaiter::Failed;
        }
        if (forever) continue;
        // Example: a 500 ms wait interrupted after 200 ms polls again for 300 ms.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
        if (left <= 0) return SocketWaiter::TimedOut;
        remaining = static_cast<int>(left);
    }
}

}  // namespace

SocketWaiter::Result SocketWaiter::waitPair(int socketFd, short events, int wakeFd, int timeoutMs) {
    pollfd fds[2] = {{socketFd, events, 0}, {wakeFd, POLLIN, 0}};
    return pollFor(fds, 2, timeoutMs);
}
