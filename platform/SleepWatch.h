#pragma once
// Tells when the machine is about to sleep and when it has woken: the login
// manager (logind) announces both with its PrepareForSleep signal on the system
// bus (true before the sleep, false after it). The service layer turns them into
// the power events a Windows service receives from its control manager.
//
// The system bus is the one sd-bus finds: $DBUS_SYSTEM_BUS_ADDRESS when set (the
// tests' private bus), otherwise the system's socket.
//
// A connection that the bus ends (the bus daemon restarted, the connection was
// dropped) is opened again by the watch's thread, after a wait that doubles with
// each failed try up to its longest; the loss and the return are logged once each.
// A login manager that comes and goes needs nothing of that: the subscription
// names the manager's bus name, not its connection.
//
// Threads: the constructor subscribes on the calling thread, so the watch is in
// place once it returns; from then on only the watch's own thread uses the bus
// connection (reading it, running the callback, opening it again); the destructor
// ends and joins that thread before it closes the connection.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>

#include "platform/Thread.h"

struct sd_bus;
struct sd_bus_slot;

namespace platform {

class SleepWatch {
public:
    // suspending: true before the sleep, false after the wake.
    using Callback = std::function<void(bool suspending)>;
    // Where faults found after the start go (the watch's thread): one line each.
    using LogSink = std::function<void(const std::string&)>;

    // The waits between tries to open a lost bus connection again: the first, then
    // twice the one before, up to the longest.
    struct Backoff {
        std::chrono::milliseconds first{1000};
        std::chrono::milliseconds longest{60000};
    };

    explicit SleepWatch(Callback callback, LogSink log = {});
    SleepWatch(Callback callback, LogSink log, Backoff backoff);
    ~SleepWatch();
    SleepWatch(const SleepWatch&) = delete;
    SleepWatch& operator=(const SleepWatch&) = delete;

    // Why no sleep will be reported: the system bus cannot be reached, or no login
    // manager is on it (one that comes later is still heard). Empty when one is.
    const std::string& absence() const { return absence_; }
    bool watching() const { return thread_.joinable(); }

private:
    // Opens the bus and subscribes; the reason in `why` when that failed.
    bool connect(std::string* why);
    void threadRoutine();
    // Reads the bus until it ends (false, with the reason) or a stop (true).
    bool watchUntilStop(std::string* why);
    // Waits for the stop request at most `wait`; true when it came.
    bool stopWithin(std::chrono::milliseconds wait) const;
    void log(const std::string& line) const;

    Callback callback_;
    LogSink log_;
    Backoff backoff_;
    std::string absence_;
    sd_bus* bus_ = nullptr;
    sd_bus_slot* match_ = nullptr;
    int wakeFd_ = -1;
    Thread thread_;
};

}  // namespace platform
