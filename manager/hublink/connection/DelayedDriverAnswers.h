#pragma once
// Local answers to isochronous output transfers reach the driver a few
// milliseconds after their transfer went to the hub, as an answer from the hub
// would. One thread per connection holds them until they are due, so that the
// connection's send thread never sleeps; the connection's close ends it.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>

#include "manager/hublink/transport/HubMessage.h"
#include "platform/Thread.h"

class DriverRelaySlot;

class DelayedDriverAnswers {
public:
    // The relay is looked up in the slot when an answer is due: it may come and go.
    DelayedDriverAnswers(DriverRelaySlot& driverRelaySlot, int connectionId);
    ~DelayedDriverAnswers();
    DelayedDriverAnswers(const DelayedDriverAnswers&) = delete;
    DelayedDriverAnswers& operator=(const DelayedDriverAnswers&) = delete;

    // Takes the answer over; it goes to the relay once delay has passed, or is
    // freed when no relay exists then. Any thread; starts the thread on first use.
    void queue(HubMessage* answer, std::chrono::milliseconds delay);

    // Ends and joins the thread; answers not yet due are freed undelivered.
    void stop();

private:
    using Clock = std::chrono::steady_clock;
    struct Pending {
        Clock::time_point due;
        HubMessagePtr answer;
    };

    void threadRoutine();
    void deliver(HubMessagePtr answer);

    DriverRelaySlot& driverRelaySlot;
    const int connectionId;
    std::mutex lock;
    std::condition_variable changed;
    std::deque<Pending> pending;  // in due order: every answer waits the same time
    bool stopping = false;
    platform::Thread thread;
};
