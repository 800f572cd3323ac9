/*
 * Sets up a system-bus subscription to the login manager's PrepareForSleep signal on the
 * constructing thread, then hands the connection to a thread that reads it until stopped. The
 * thread's poll waits on the bus descriptor and on an eventfd together; the destructor writes that
 * eventfd to end whichever wait the thread is in, joins it, and only then frees the slot and the
 * bus. When the bus fails, the thread drops the connection and retries connect with doubling waits
 * that the same eventfd can cut short. After the constructor returns, only the thread touches bus_
 * and match_.
 */
#include "platform/SleepWatch.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <system_error>

namespace platform {

namespace {

constexpr const char* kLoginManager = "org.freedesktop.login1";
constexpr const char* kLoginPath = "/org/freedesktop/login1";
constexpr const char* kLoginInterface = "org.freedesktop.login1.Manager";
// A bus that stops answering must not hold the service's start for long.
constexpr uint64_t kCallTimeoutUsec = 2'000'000;

// sd-bus reports failures as negative errno values, so the sign is flipped first: -ENOENT gives
// strerror(ENOENT).
std::string errnoText(int negative) { return std::strerror(-negative); }

// Milliseconds until sd-bus's next deadline (an absolute monotonic time), for poll.
int pollTimeout(sd_bus* bus) {
    uint64_t until = 0;
    // UINT64_MAX means sd-bus has no pending deadline, so poll waits without a limit.
    if (sd_bus_get_timeout(bus, &until) < 0 || until == UINT64_MAX) return -1;
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    const uint64_t nowUsec = uint64_t(now.tv_sec) * 1'000'000 + uint64_t(now.tv_nsec) / 1000;
    if (until <= nowUsec) return 0;
    // Rounded up so that poll never wakes before the deadline: 1500 µs left gives 2 ms. The 60 s
    // cap keeps the result in int range.
    const uint64_t ms = (until - nowUsec + 999) / 1000;
    return ms > 60'000 ? 60'000 : int(ms);
}

// userdata: the watch's callback.
int onPrepareForSleep(sd_bus_message* message, void* userdata, sd_bus_error*) {
    // An sd-bus "b" field is read into an int, not a bool.
    int start = 0;
    // A signal of another shape is not the login manager's: nothing to report.
    if (sd_bus_message_read(message, "b", &start) < 0) return 0;
    (*static_cast<SleepWatch::Callback*>(userdata))(start != 0);
    return 0;
}

}  // namespace

SleepWatch::SleepWatch(Callback callback, LogSink log) : SleepWatch(std::move(callback), std::move(log), Backoff()) {}

SleepWatch::SleepWatch(Callback callback, LogSink log, Backoff backoff)
    : callback_(std::move(callback)), log_(std::move(log)), backoff_(backoff) {
    // When the bus cannot be opened, no thread starts, watching() stays false and absence_ holds
    // the reason.
    if (!connect(&absence_)) return;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    int owned = 0;
    // This synchronous call is bounded by the call timeout that connect set.
    int r = sd_bus_call_method(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                           "NameHasOwner", &error, &reply, "s", kLoginManager);
    if (r >= 0) r = sd_bus_message_read(reply, "b", &owned);
    if (r < 0)
        absence_ = std::string("the system bus did not say whether a login manager runs: ") +
                   (sd_bus_error_is_set(&error) && error.message ? error.message : errnoText(r).c_str());
    else if (!owned)
        absence_ = std::string("no login manager (") + kLoginManager + ") is on the system bus";
    sd_bus_message_unref(reply);
    sd_bus_error_free(&error);

    wakeFd_ = ::eventfd(0, EFD_CLOEXEC);
    if (wakeFd_ >= 0) {
        try {
            // The thread starts last, after this thread's own use of bus_ is done, because from
            // then on only the thread reads the bus. The return skips the teardown below.
            thread_ = Thread(&SleepWatch::threadRoutine, this);
            return;
        } catch (const std::system_error&) {
        }
    }
    // A reason found earlier, such as a missing login manager, is kept rather than overwritten.
    if (absence_.empty()) absence_ = "no thread could be started to watch the system bus";
    if (wakeFd_ >= 0) ::close(wakeFd_);
    wakeFd_ = -1;
    // The unref calls return null, which clears the fields so the destructor finds nothing left to
    // free.
    match_ = sd_bus_slot_unref(match_);
    bus_ = sd_bus_flush_close_unref(bus_);
}

SleepWatch::~SleepWatch() {
    if (thread_.joinable()) {
        const uint64_t one = 1;
        // Nothing ever reads the eventfd, so once written it stays readable for both
        // watchUntilStop and stopWithin.
        [[maybe_unused]] const ssize_t n = ::write(wakeFd_, &one, sizeof one);
        thread_.join();
    }
    if (wakeFd_ >= 0) ::close(wakeFd_);
    match_ = sd_bus_slot_unref(match_);
    // bus_ is null when the thread was stopped while the connection was down.
    if (bus_) bus_ = sd_bus_flush_close_unref(bus_);
}

bool SleepWatch::connect(std::string* why) {
    int r = sd_bus_open_system(&bus_);
    if (r < 0) {
        bus_ = nullptr;
        *why = "the system bus cannot be reached: " + errnoText(r);
        return false;
    }
    // Limits synchronous calls such as NameHasOwner to kCallTimeoutUsec.
    sd_bus_set_method_call_timeout(bus_, kCallTimeoutUsec);
    // Matched on the name, not on today's owner: a login manager that starts or
    // restarts later is heard as well.
    r = sd_bus_match_signal(bus_, &match_, kLoginManager, kLoginPath, kLoginInterface, "PrepareForSleep",
                            &onPrepareForSleep, &callback_);
    if (r < 0) {
        *why = "the system bus refused the subscription: " + errnoText(r);
        bus_ = sd_bus_flush_close_unref(bus_);
        return false;
    }
    return true;
}

bool SleepWatch::watchUntilStop(std::string* why) {
    while (true) {
        int r;
        // A positive result means sd-bus did work and may have more queued; the loop runs until it
        // returns 0. PrepareForSleep callbacks run here, on this thread.
        while ((r = sd_bus_process(bus_, nullptr)) > 0) {
        }
        if (r < 0) {
            *why = errnoText(r);
            return false;
        }
        // The events are read again on each pass because what sd-bus waits for changes, for
        // example while outgoing data is still queued.
        pollfd fds[2] = {{sd_bus_get_fd(bus_), short(sd_bus_get_events(bus_)), 0}, {wakeFd_, POLLIN, 0}};
        // EINTR is not a failure; the loop processes the bus and polls again.
        if (::poll(fds, 2, pollTimeout(bus_)) < 0 && errno != EINTR) {
            *why = std::string("waiting on it failed: ") + std::strerror(errno);
            return false;
        }
        if (fds[1].revents != 0) return true;
    }
}

bool SleepWatch::stopWithin(std::chrono::milliseconds wait) const {
    pollfd fd{wakeFd_, POLLIN, 0};
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (true) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        // The cap keeps the value in int range; the loop recomputes what is left after each wake.
        const int n = ::poll(&fd, 1, int(std::min<long long>(left.count(), 60'000)));
        if (n > 0) return true;
        // Any failure other than EINTR counts as "no stop", so the thread goes on to try connect.
        if (n < 0 && errno != EINTR) return false;
    }
}

void SleepWatch::threadRoutine() {
    std::string why;
    while (!watchUntilStop(&why)) {
        log("The system bus connection ended (" + why + "): sleep is not watched until it is opened again");
        // The slot is released before its bus is closed.
        match_ = sd_bus_slot_unref(match_);
        bus_ = sd_bus_flush_close_unref(bus_);
        // With the default Backoff, the waits are 1, 2, 4, 8, 16, 32, 60, 60… seconds. Failed
        // tries are not logged, so the loss is logged only once.
        for (auto wait = backoff_.first;; wait = std::min(wait * 2, backoff_.longest)) {
            if (stopWithin(wait)) return;
            if (connect(&why)) break;
        }
        log("The system bus connection is open again: sleep is watched again");
    }
}

void SleepWatch::log(const std::string& line) const {
    // An empty LogSink is allowed; the line is then dropped.
    if (log_) log_(line);
}

}  // namespace platform
