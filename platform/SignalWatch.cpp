#include "platform/SignalWatch.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>

namespace platform {

namespace {

// The pipe lives as long as the process: a handler that already read the write
// end's number may still write after a watch has ended, and must never hit a
// descriptor that was closed and handed out again.
int g_pipe[2] = {-1, -1};
std::once_flag g_pipeOnce;
std::atomic<bool> g_active{false};

static_assert(std::atomic<bool>::is_always_lock_free, "used from a signal handler");

void onSignal(int signo) {
    const int saved = errno;
    const unsigned char number = static_cast<unsigned char>(signo);
    // A full pipe drops the signal: hundreds are already waiting to be read.
    [[maybe_unused]] const ssize_t n = ::write(g_pipe[1], &number, 1);
    errno = saved;
}

bool openPipe() {
    std::call_once(g_pipeOnce, [] {
        if (::pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0) g_pipe[0] = g_pipe[1] = -1;
    });
    return g_pipe[0] >= 0;
}

void drainPipe() {
    unsigned char buf[64];
    while (::read(g_pipe[0], buf, sizeof buf) > 0) {
    }
}

}  // namespace

SignalWatch::SignalWatch(std::initializer_list<int> signals, Callback callback) : callback_(std::move(callback)) {
    bool expected = false;
    if (!openPipe() || !g_active.compare_exchange_strong(expected, true)) return;
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC);
    if (wakeFd_ < 0) {
        g_active = false;
        return;
    }
    drainPipe();  // nothing of an earlier watch reaches this one
    for (int signo : signals) {
        struct sigaction action {};
        action.sa_handler = &onSignal;
        sigfillset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        struct sigaction old {};
        if (::sigaction(signo, &action, &old) != 0) {
            restoreHandlers();
            ::close(wakeFd_);
            wakeFd_ = -1;
            g_active = false;
            return;
        }
        previous_.emplace_back(signo, old);
    }
    thread_ = Thread(&SignalWatch::threadRoutine, this);
}

SignalWatch::~SignalWatch() {
    if (!thread_.joinable()) return;
    restoreHandlers();
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(wakeFd_, &one, sizeof one);
    thread_.join();
    ::close(wakeFd_);
    g_active = false;
}

void SignalWatch::restoreHandlers() {
    for (auto it = previous_.rbegin(); it != previous_.rend(); ++it) ::sigaction(it->first, &it->second, nullptr);
    previous_.clear();
}

void SignalWatch::threadRoutine() {
    pollfd fds[2] = {{g_pipe[0], POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    while (true) {
        fds[0].revents = fds[1].revents = 0;
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[1].revents != 0) return;
        unsigned char buf[64];
        const ssize_t n = ::read(g_pipe[0], buf, sizeof buf);
        for (ssize_t i = 0; i < n; ++i) callback_(buf[i]);
    }
}

}  // namespace platform
