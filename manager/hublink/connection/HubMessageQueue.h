#pragma once
// The protocol handler's receive queue: the messages of one hub in arrival order,
// between the connection's receive thread and the handler's thread, with a bound
// on what it holds. A full queue makes the receive thread wait: it reads nothing
// more from the hub meanwhile, so TCP holds the hub back, and nothing the hub sent
// is dropped or reordered. Once full, the receiver waits until the handler has
// taken half of it, not one message: both threads then run in batches.
//
// A message is admitted while the queue holds fewer than `maxMessages` and fewer
// than `maxBytes` bytes, so it holds at most maxBytes plus one message.
//
// Threads: push from the receive thread (and null from the close), take from the
// handler's thread, stop from the close; `lock` guards everything below it.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>

#include "manager/hublink/transport/HubMessage.h"

class HubMessageQueue {
public:
    HubMessageQueue(size_t maxMessages, uint64_t maxBytes);
    // Frees what is left.
    ~HubMessageQueue();
    HubMessageQueue(const HubMessageQueue&) = delete;
    HubMessageQueue& operator=(const HubMessageQueue&) = delete;

    // Appends a message, which the queue takes over; waits while the queue is full,
    // until stop(). Null (the consumer's end) is appended at once.
    void push(HubMessage* message);
    // Waits until there is an entry and takes it; the caller owns it (null: the end).
    HubMessage* take();
    // Pushes wait no more, and a waiting push goes on at once (the link closes).
    void stop();

    size_t size() const;
    // The most messages and bytes it has held at once.
    size_t mostMessages() const;
    uint64_t mostBytes() const;

private:
    bool full() const { return queue.size() >= maxMessages_ || bytes >= maxBytes_; }
    bool drained() const { return queue.size() <= maxMessages_ / 2 && bytes <= maxBytes_ / 2; }

    const size_t maxMessages_;
    const uint64_t maxBytes_;
    mutable std::mutex lock;
    std::condition_variable ready;  // an entry was pushed
    std::condition_variable room;   // the queue drained to half
    std::deque<HubMessage*> queue;
    uint64_t bytes = 0;
    size_t mostMessages_ = 0;
    uint64_t mostBytes_ = 0;
    bool pushWaits = false;
    bool takeWaits = false;
    bool stopped = false;
};
