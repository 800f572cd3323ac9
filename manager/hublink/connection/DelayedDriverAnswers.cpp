/*
 * A worker thread, started by the first queue call, holds answers in pending until they are due
 * and then hands each to whatever relay the slot holds at that moment. queue and the thread share
 * pending and stopping under lock; changed wakes the thread on a new answer or on stop, and the
 * destructor runs stop so that the thread ends before the object goes.
 */
#include "manager/core/ThreadLogging.h"
#include "manager/hublink/connection/DelayedDriverAnswers.h"

#include <wx/log.h>

#include <system_error>

#include "manager/hublink/driver/ClientDriver.h"
#include "manager/hublink/driver/DriverRelaySlot.h"

DelayedDriverAnswers::DelayedDriverAnswers(DriverRelaySlot& driverRelaySlot, int connectionId)
    : driverRelaySlot(driverRelaySlot), connectionId(connectionId) {}

DelayedDriverAnswers::~DelayedDriverAnswers() { stop(); }

void DelayedDriverAnswers::queue(HubMessage* answer, std::chrono::milliseconds delay) {
    // Owned before the lock is taken, so an answer refused during stop is freed on return.
    HubMessagePtr owned(answer);
    std::unique_lock<std::mutex> guard(lock);
    if (stopping) return;
    if (!thread.joinable()) {
        try {
            thread = startLoggingThread(&DelayedDriverAnswers::threadRoutine, this);
        } catch (const std::system_error& e) {
            // Unlocked before logging and delivering; without a thread, the answer goes out at
            // once, with no delay.
            guard.unlock();
            wxLogError("Cannot start the local answer thread of connection %d: %s", connectionId, e.what());
            deliver(std::move(owned));
            return;
        }
    }
    pending.push_back({Clock::now() + delay, std::move(owned)});
    changed.notify_one();
}

void DelayedDriverAnswers::stop() {
    {
        std::lock_guard<std::mutex> guard(lock);
        stopping = true;
        changed.notify_one();
    }
    // Joined outside the lock, which the thread needs in order to leave its wait.
    if (thread.joinable()) thread.join();
    std::lock_guard<std::mutex> guard(lock);
    pending.clear();
}

void DelayedDriverAnswers::threadRoutine() {
    std::unique_lock<std::mutex> guard(lock);
    while (!stopping) {
        if (pending.empty()) {
            changed.wait(guard);
            continue;
        }
        if (Clock::now() < pending.front().due) {
            changed.wait_until(guard, pending.front().due);
            continue;
        }
        HubMessagePtr answer = std::move(pending.front().answer);
        pending.pop_front();
        // Delivery runs unlocked, so queue is not held up while the relay takes the answer.
        guard.unlock();
        deliver(std::move(answer));
        guard.lock();
    }
}

void DelayedDriverAnswers::deliver(HubMessagePtr answer) {
    if (const std::shared_ptr<ClientDriver> relay = driverRelaySlot.get())
        relay->queueToDriver(answer.release(), connectionId);
}
