#pragma once
// The listening end of the command pipe.
//
// Opening replaces a stale socket file that nobody answers on, but leaves a live
// one alone and fails (another instance serves the pipe). A thread blocked in
// accept() is woken by stop(), which signals an eventfd in its poll set; the socket
// file is never deleted to wake it.

#include <atomic>
#include <string>
#include <sys/types.h>

#include "platform/PipeSocket.h"

class PipeListener {
public:
    PipeListener();
    ~PipeListener();
    PipeListener(const PipeListener&) = delete;
    PipeListener& operator=(const PipeListener&) = delete;

    // Creates the folder (PipePath::prepareFolder), replaces a stale socket file,
    // binds and listens. Returns 0 or an errno value (EADDRINUSE: a live server
    // already answers at `path`).
    int open(const std::string& path, uid_t euid, int backlog = 64);

    // Waits for the next client. Returns an invalid socket once stop() was called
    // or when the listener failed for good (`err` then holds errno). Transient
    // failures (EINTR, ECONNABORTED, EMFILE/ENFILE after a short pause) are retried.
    PipeSocket accept(int& err);

    // Wakes a blocked accept() and makes every later one return at once.
    // Callable from any thread.
    void stop();
    bool stopped() const { return stopped_.load(std::memory_order_acquire); }

    const std::string& path() const { return path_; }

private:
    void closeListener();

    int listenFd_ = -1;
    int wakeFd_ = -1;
    std::string path_;
    ino_t boundInode_ = 0;
    std::atomic<bool> stopped_{false};
};
