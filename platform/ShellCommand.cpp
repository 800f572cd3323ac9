#include "platform/ShellCommand.h"

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "platform/ErrorText.h"

extern char** environ;

namespace platform {

int decodeWaitStatus(int waitStatus) {
    if (WIFEXITED(waitStatus)) return WEXITSTATUS(waitStatus);
    if (WIFSIGNALED(waitStatus)) return 128 + WTERMSIG(waitStatus);
    return -1;
}

std::unique_ptr<ShellCommand> ShellCommand::start(const std::string& text, std::string* error) {
    // The manager blocks and ignores signals for its own threads; a command must
    // not inherit that (a blocked SIGTERM would make it unstoppable).
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    char shell[] = "/bin/sh", dashC[] = "-c";
    char* argv[] = {shell, dashC, const_cast<char*>(text.c_str()), nullptr};
    pid_t pid = 0;
    const int spawnError = ::posix_spawn(&pid, shell, nullptr, &attr, argv, environ);
    posix_spawnattr_destroy(&attr);
    if (spawnError != 0) {
        if (error) *error = "cannot start /bin/sh: " + errorText(spawnError);
        return nullptr;
    }
    // The child is not reaped yet, so its pid cannot have been reused.
    // (Called directly: the C library's declaration lacks C linkage in C++.)
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    return std::unique_ptr<ShellCommand>(new ShellCommand(pid, pidfd));
}

ShellCommand::~ShellCommand() {
    if (!ended_) {
        int ignored = 0;
        reap(&ignored);  // only when it has ended meanwhile: no waiting here
    }
    if (pidfd_ >= 0) ::close(pidfd_);
}

bool ShellCommand::reap(int* status) {
    int raw = 0;
    pid_t got;
    while ((got = ::waitpid(pid_, &raw, WNOHANG)) < 0 && errno == EINTR) {
    }
    if (got == 0) return false;
    ended_ = true;
    status_ = got == pid_ ? decodeWaitStatus(raw) : -1;  // -1: someone else reaped it
    *status = status_;
    return true;
}

bool ShellCommand::wait(std::chrono::milliseconds limit, int* status) {
    if (ended_) return *status = status_, true;
    if (pidfd_ < 0) {
        // Without a process handle the wait cannot be bounded: wait to the end,
        // as system() does.
        int raw = 0;
        pid_t got;
        while ((got = ::waitpid(pid_, &raw, 0)) < 0 && errno == EINTR) {
        }
        ended_ = true;
        status_ = got == pid_ ? decodeWaitStatus(raw) : -1;
        return *status = status_, true;
    }
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        const long long ms = std::clamp<long long>(left.count(), 0, INT_MAX);
        pollfd p{pidfd_, POLLIN, 0};
        const int n = ::poll(&p, 1, static_cast<int>(ms));
        if (n > 0) return reap(status);
        if (n == 0) return false;
        if (errno != EINTR) return reap(status);
    }
}

bool ShellCommand::waitOrWake(int wakeFd, int* status) {
    // Without a process handle there is nothing to wait on beside the wake-up: the
    // wait runs to the end, as wait() does.
    if (ended_ || pidfd_ < 0) return wait(std::chrono::milliseconds(0), status);
    for (;;) {
        pollfd p[2] = {{pidfd_, POLLIN, 0}, {wakeFd, POLLIN, 0}};
        const int n = ::poll(p, 2, -1);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 || p[0].revents != 0) return reap(status);
        if (p[1].revents != 0) return false;
    }
}

}  // namespace platform
