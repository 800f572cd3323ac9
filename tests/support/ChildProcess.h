#pragma once
// Running the built programs from tests: a run to completion with its output
// captured, or a peer in the background that is stopped when the test ends.

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace testenv {

// Changes to the test process's environment for a child: a value sets the
// variable, std::nullopt removes it.
using EnvChanges = std::map<std::string, std::optional<std::string>>;

struct RunResult {
    int exitCode = -1;      // the exit status, or -1 when killed by a signal
    int signal = 0;         // the signal that ended it, if any
    bool timedOut = false;  // killed at the deadline
    std::string out;
    std::string err;
};

// Runs argv[0] (a path) with the arguments and waits for it, at most `deadline`.
RunResult runProgram(const std::vector<std::string>& argv, const EnvChanges& env = {},
                     std::chrono::milliseconds deadline = std::chrono::seconds(60));

// A program running in the background with its output going to files in the
// test folder. Stopped (SIGTERM, then SIGKILL after a deadline) when destroyed.
class ChildProcess {
public:
    ChildProcess(const std::vector<std::string>& argv, const EnvChanges& env = {});
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }
    bool running();
    // Sends SIGTERM and waits for the end; returns the exit status or -1.
    int stop(std::chrono::milliseconds deadline = std::chrono::seconds(10));

private:
    pid_t pid_ = -1;
    int status_ = -1;
};

}  // namespace testenv
