#include "manager/events/EventQuota.h"

#include <algorithm>
#include <utility>

// Given back once, by whichever copy of the event goes last.
struct EventQuota::Ticket {
    explicit Ticket(std::shared_ptr<EventQuota> quota_) : quota(std::move(quota_)) {}
    ~Ticket() { quota->giveBack(); }
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;
    std::shared_ptr<EventQuota> quota;
};

// The ticket travels with the event object, not with its payload: a handler that
// keeps a copy of the payload (or a slice of the event) keeps no ticket.
class EventQuota::Event : public wxThreadEvent {
public:
    Event(int id, std::shared_ptr<Ticket> ticket_) : wxThreadEvent(wxEVT_THREAD, id), ticket(std::move(ticket_)) {}
    wxEvent* Clone() const override { return new Event(*this); }

private:
    std::shared_ptr<Ticket> ticket;
};

std::shared_ptr<EventQuota> EventQuota::create(size_t limit) {
    return std::shared_ptr<EventQuota>(new EventQuota(std::max<size_t>(limit, 2)));
}

wxThreadEvent* EventQuota::makeEvent(int id) {
    {
        std::unique_lock<std::mutex> g(lock);
        if (pending_ >= limit_ && !stopped_) {
            ++waiting_;
            room.wait(g, [this] { return stopped_ || pending_ <= limit_ / 2; });
            --waiting_;
        }
        ++pending_;
        mostPending_ = std::max(mostPending_, pending_);
    }
    return new Event(id, std::make_shared<Ticket>(shared_from_this()));
}

void EventQuota::giveBack() {
    std::lock_guard<std::mutex> g(lock);
    --pending_;
    if (waiting_ && pending_ <= limit_ / 2) room.notify_all();
}

void EventQuota::stop() {
    std::lock_guard<std::mutex> g(lock);
    stopped_ = true;
    room.notify_all();
}

size_t EventQuota::pending() const {
    std::lock_guard<std::mutex> g(lock);
    return pending_;
}

size_t EventQuota::mostPending() const {
    std::lock_guard<std::mutex> g(lock);
    return mostPending_;
}
