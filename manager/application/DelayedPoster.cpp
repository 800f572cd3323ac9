/*
 * Each scheduled action gets its own thread, which waits out its pause and then runs the action
 * unless stop has set the flag first. Workers sit in a std::list, so their addresses stay fixed
 * while threads hold them. Finished workers are joined by the next schedule, and stop joins all of
 * them.
 */
#include "manager/application/DelayedPoster.h"

#include "manager/core/ThreadLogging.h"

DelayedPoster::~DelayedPoster() { stop(); }

void DelayedPoster::schedule(std::function<std::chrono::milliseconds()> pause, std::function<void()> action) {
    std::unique_lock<std::mutex> held(lock);
    if (stopping) return;
    joinFinished(held);
    workers.emplace_back();
    Worker* self = &workers.back();  // list nodes stay where they are
    self->thread = startLoggingThread([this, self, pause = std::move(pause), action = std::move(action)] {
        // pause() is called before the lock is taken, so a slow read does not hold up schedule or
        // stop.
        const auto deadline = std::chrono::steady_clock::now() + pause();
        std::unique_lock<std::mutex> g(lock);
        const bool stopped = wake.wait_until(g, deadline, [this] { return stopping; });
        if (!stopped) {
            // The action runs unlocked, so it does not block schedule, stop or pending while it
            // runs.
            g.unlock();
            action();
            g.lock();
        }
        // Set under the lock, so joinFinished reads it consistently; the thread is joined later,
        // never here.
        self->done = true;
    });
}

void DelayedPoster::joinFinished(std::unique_lock<std::mutex>& held) {
    std::list<Worker> finished;
    for (auto it = workers.begin(); it != workers.end();) {
        auto next = std::next(it);
        if (it->done) finished.splice(finished.end(), workers, it);
        it = next;
    }
    // A finished thread may still be returning from its last unlock: join it
    // without the lock it last held.
    held.unlock();
    for (Worker& w : finished) w.thread.join();
    held.lock();
}

void DelayedPoster::stop() {
    std::list<Worker> all;
    {
        std::lock_guard<std::mutex> g(lock);
        stopping = true;
        // Splicing under the lock empties workers, so pending reads 0. Joining happens after the
        // lock is released, because waiting threads must take it again to wake.
        all.splice(all.end(), workers);
    }
    wake.notify_all();
    for (Worker& w : all) w.thread.join();
}

size_t DelayedPoster::pending() {
    std::lock_guard<std::mutex> g(lock);
    return workers.size();
}
