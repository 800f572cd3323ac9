#pragma once
// Runs an action once a pause has passed, each on a thread of its own, unless the
// poster is stopped first. Used for the power cycle's switch-on: the handler must
// not wait, and nothing may be posted once teardown has begun.
//
// Threading: schedule and stop are called on the event-loop thread; each action
// runs on its own thread. stop wakes every waiting thread at once (no action runs
// after it) and joins them all; schedule after stop does nothing.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <mutex>

#include "platform/Thread.h"

class DelayedPoster {
public:
    DelayedPoster() = default;
    ~DelayedPoster();
    DelayedPoster(const DelayedPoster&) = delete;
    DelayedPoster& operator=(const DelayedPoster&) = delete;

    // `pause` is read on the new thread (it may read settings); the action runs
    // after that many milliseconds unless stop comes first.
    void schedule(std::function<std::chrono::milliseconds()> pause, std::function<void()> action);
    void stop();
    // Threads started and not yet joined (finished ones are joined by the next
    // schedule or by stop).
    size_t pending();

private:
    struct Worker {
        platform::Thread thread;
        bool done = false;
    };
    void joinFinished(std::unique_lock<std::mutex>& held);

    std::mutex lock;
    std::condition_variable wake;
    bool stopping = false;
    std::list<Worker> workers;
};
