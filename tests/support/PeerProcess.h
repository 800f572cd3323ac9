#pragma once
// A program started by a test (a stand-in hub, openssl s_server, ...), stopped and
// reaped when the object goes. Its standard output and error go to files; its
// standard input is a pipe the test may write to.

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

class PeerProcess {
public:
    PeerProcess() = default;
    ~PeerProcess();
    PeerProcess(const PeerProcess&) = delete;
    PeerProcess& operator=(const PeerProcess&) = delete;

    // stdoutPath/stderrPath empty: /dev/null.
    bool start(const std::vector<std::string>& argv, const std::string& stdoutPath = {},
               const std::string& stderrPath = {});

    bool running();
    pid_t pid() const { return pid_; }
    bool writeStdin(const void* data, size_t size);
    void closeStdin();

    // The exit status (or 128 + signal) once the program has ended, within the deadline.
    std::optional<int> waitExit(std::chrono::milliseconds deadline);
    // SIGTERM, then SIGKILL when it is still there after the grace period.
    void stop(std::chrono::milliseconds grace = std::chrono::seconds(5));

private:
    pid_t pid_ = -1;
    int stdinFd_ = -1;
    std::optional<int> status_;
};
