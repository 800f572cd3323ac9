#pragma once
// A limit on how many events one source may have waiting on the application event
// bus at once. A hub connection posts an event for most messages its hub sends;
// once its limit is reached, the connection's thread waits until the event loop
// has handled some of them. It then reads nothing more from the hub, so TCP holds
// the hub back, instead of the bus growing for as long as the hub sends.
//
// Each event posted through the quota carries a ticket that comes back when the
// event is deleted: once handled, or with the loop's queue. A waiting poster
// wakes when half of the limit has come back, not at every event, so that the
// event loop and the poster take turns in batches.
//
// Threads: post from the source's threads (several may share a quota); tickets
// come back on the event-loop thread; stop from any thread. `lock` guards the
// counts. Held by shared ownership: its events may outlive the source.

#include <wx/event.h>

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>

#include "manager/events/AppEvents.h"

class EventQuota : public std::enable_shared_from_this<EventQuota> {
public:
    static std::shared_ptr<EventQuota> create(size_t limit);
    EventQuota(const EventQuota&) = delete;
    EventQuota& operator=(const EventQuota&) = delete;

    // Posts an event with that payload on the bus once there is room for it.
    template <typename T>
    void post(int id, const T& payload) {
        wxThreadEvent* event = makeEvent(id);
        event->SetPayload(payload);
        appevents::postEvent(event);
    }

    // From now on a post never waits, and a post that waits goes on at once: the
    // source is closing, and its last events must not hold its close. What it
    // still posts is bounded by what it still holds.
    void stop();

    // Events posted through the quota and not yet deleted; the most there were.
    size_t pending() const;
    size_t mostPending() const;
    size_t limit() const { return limit_; }

private:
    struct Ticket;
    class Event;

    explicit EventQuota(size_t limit) : limit_(limit) {}
    // Waits for room (unless stopped), then makes an event that holds a ticket.
    wxThreadEvent* makeEvent(int id);
    void giveBack();

    const size_t limit_;
    mutable std::mutex lock;
    std::condition_variable room;
    size_t pending_ = 0;
    size_t mostPending_ = 0;
    size_t waiting_ = 0;
    bool stopped_ = false;
};
