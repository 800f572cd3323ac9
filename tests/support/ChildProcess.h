#pragma once
// Running programs from tests: a run to completion with its output captured, or a
// program in the background (the manager, a stand-in hub, avahi-publish, openssl
// s_server, ...) that is stopped and reaped when the object goes.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/TestEnv.h"

namespace testenv {

// Changes to the test process's environment for a child: a value sets the
// variable, std::nullopt removes it.
using EnvChanges = std::map<std::string, std::optional<std::string>>;

// No display: the manager runs as it does on a machine without one.
inline const EnvChanges& headless() {
    static const EnvChanges env = {{"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}};
    return env;
}

// The process has ended: it is gone, or a zombie that nobody has reaped yet (its
// parent, which started it, is gone too).
bool processGone(long pid);

struct RunResult {
    int exitCode = -1;      // the exit status, or -1 when killed by a signal
    int signal = 0;         // the signal that ended it, if any
    bool timedOut = false;  // killed at the deadline
    std::string out;
    std::string err;
};

// Runs argv[0] (a path, or a name looked up in PATH) with the arguments and waits
// for it, at most `deadline`.
RunResult runProgram(const std::vector<std::string>& argv, const EnvChanges& env = {},
                     std::chrono::milliseconds deadline = testenv::kPatience);

// How a background program is started: its environment changes and where its
// standard streams go.
struct ChildOptions {
    EnvChanges env;
    std::string stdoutPath;  // empty: /dev/null
    std::string stderrPath;  // empty: the test's own standard error, so that a
                             // sanitizer report of the child is seen
    bool stdinPipe = false;  // true: ChildProcess::writeStdin feeds it; false: /dev/null

    ChildOptions& environment(EnvChanges changes) {
        env = std::move(changes);
        return *this;
    }
    ChildOptions& output(std::string out, std::string err) {
        stdoutPath = std::move(out);
        stderrPath = std::move(err);
        return *this;
    }
    ChildOptions& inputPipe() {
        stdinPipe = true;
        return *this;
    }
};

// A program running in the background. argv[0] is a path, or a name looked up in
// PATH. When the object goes the program gets SIGTERM, then SIGKILL after a grace
// period; it also gets SIGTERM when the thread that started it ends (a test that
// dies leaves nothing running), so start it from the test's own thread.
class ChildProcess {
public:
    ChildProcess() = default;
    // Starts at once; running() tells whether that worked.
    explicit ChildProcess(const std::vector<std::string>& argv, const ChildOptions& options = {});
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // False when the program could not be started (or one runs already).
    bool start(const std::vector<std::string>& argv, const ChildOptions& options = {});

    pid_t pid() const { return pid_; }
    bool running();
    bool writeStdin(const void* data, size_t size);
    void closeStdin();

    // The exit status (128 + the signal when a signal ended it) once the program
    // has ended, within the deadline; nothing while it still runs.
    std::optional<int> waitExit(std::chrono::milliseconds deadline);
    // SIGTERM, then SIGKILL when it is still there after the grace period. Returns
    // the exit status as waitExit gives it, or -1 when nothing ran.
    int stop(std::chrono::milliseconds grace = testenv::kPatience);

private:
    // Reaps the program once it has ended; true then.
    bool reap(bool block);

    pid_t pid_ = -1;
    int pidFd_ = -1;  // becomes readable when the program ends
    int stdinFd_ = -1;
    std::optional<int> status_;
};

}  // namespace testenv
