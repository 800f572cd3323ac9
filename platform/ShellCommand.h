#pragma once
// One command line run by /bin/sh -c, as the C library's system() would run it,
// but with a wait that can give up: the caller decides how long it waits, and a
// command that is still running afterwards can be asked again later.
//
// One owner thread calls everything; the object is not shared.

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>

namespace platform {

class ShellCommand {
public:
    // Starts `text` through /bin/sh -c with the caller's environment and standard
    // streams, every signal at its default and none blocked. nullptr with the
    // reason in `error` when the shell could not be started.
    static std::unique_ptr<ShellCommand> start(const std::string& text, std::string* error);

    // A command that has not ended is left running; it is reaped when it ends
    // only if another wait asks for it, else by the system after this process.
    ~ShellCommand();
    ShellCommand(const ShellCommand&) = delete;
    ShellCommand& operator=(const ShellCommand&) = delete;

    // Waits at most `limit` (zero: only looks) for the command to end. True with
    // its status: the exit code, or 128 plus the number of the signal that ended
    // it. False while it still runs.
    bool wait(std::chrono::milliseconds limit, int* status);
    // Waits until the command ends (true, with its status) or `wakeFd` becomes
    // readable (false, the command still runs).
    bool waitOrWake(int wakeFd, int* status);

    pid_t pid() const { return pid_; }

private:
    ShellCommand(pid_t pid, int pidfd) : pid_(pid), pidfd_(pidfd) {}
    bool reap(int* status);

    pid_t pid_;
    int pidfd_;  // readable once the process has ended; -1 when the kernel offers none
    bool ended_ = false;
    int status_ = 0;
};

// The status of a wait: the exit code, or 128 plus the signal number.
int decodeWaitStatus(int waitStatus);

}  // namespace platform
