#pragma once
// Turns process signals into calls on an ordinary thread. A signal handler may do
// next to nothing safely, so the handler only writes the signal's number into a
// pipe; the watch's own thread reads it and runs the callback there, where posting
// events, logging and taking locks are allowed.
//
// The service layer receives SIGTERM this way (a stop control of the service
// manager). One watch may be active at a time in a process.

#include <functional>
#include <initializer_list>
#include <vector>

#include <signal.h>

#include "platform/Thread.h"

namespace platform {

class SignalWatch {
public:
    using Callback = std::function<void(int signo)>;

    // Installs the handler for each signal and starts the thread. When another
    // watch is active, or the handler or thread cannot be set up, nothing is
    // installed and ok() is false.
    SignalWatch(std::initializer_list<int> signals, Callback callback);
    // Restores the handlers that were there before, then ends and joins the thread.
    ~SignalWatch();
    SignalWatch(const SignalWatch&) = delete;
    SignalWatch& operator=(const SignalWatch&) = delete;

    bool ok() const { return thread_.joinable(); }

private:
    void threadRoutine();
    void restoreHandlers();

    Callback callback_;
    std::vector<std::pair<int, struct sigaction>> previous_;
    int wakeFd_ = -1;
    Thread thread_;
};

}  // namespace platform
