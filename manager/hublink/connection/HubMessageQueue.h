#pragma once
// One hub link's messages in order between two threads, with a bound on what the
// queue holds: the protocol handler's receive queue (receive thread to handler)
// and the connection's send queue (any thread to the send thread).
//
// push waits while the queue is full: a receive thread held there reads nothing
// more from the hub, so TCP holds the hub back, and nothing the hub sent is
// dropped or reordered. Once full, the producer waits until the consumer has taken
// half of it, not one message: both threads then run in batches. append never
// waits and may go past the bound, for producers that must not be held (the event
// loop, the driver relay, the keepalive thread); waitForRoom lets a thread that
// feeds such producers wait for the same room without queueing anything itself.
//
// The queue is full while it holds `maxMessages` or more, or `maxBytes` bytes or
// more, so push leaves at most maxBytes plus one message in it.
//
// Threads: producers on any thread, take from one consumer thread, stop and end
// from the close or the consumer; `lock` guards everything below it.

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
    // Appends at once, full or not.
    void append(HubMessage* message);
    // Waits while the queue is full, until stop().
    void waitForRoom();
    // Waits until there is an entry and takes it; the caller owns it (null: the end).
    HubMessage* take();
    // Pushes wait no more, and a waiting push goes on at once (the link closes).
    void stop();
    // The consumer has ended: what is queued is freed, and so is every message
    // handed in from now on; nothing waits any more.
    void end();

    size_t size() const;
    // The most messages and bytes it has held at once.
    size_t mostMessages() const;
    uint64_t mostBytes() const;

private:
    bool full() const { return queue.size() >= maxMessages_ || bytes >= maxBytes_; }
    bool drained() const { return queue.size() <= maxMessages_ / 2 && bytes <= maxBytes_ / 2; }
    // The caller holds lock (g); waits while full, until stopped.
    void waitWhileFull(std::unique_lock<std::mutex>& g);
    // The caller holds lock; frees the message once the consumer has ended.
    void appendLocked(HubMessage* message);

    const size_t maxMessages_;
    const uint64_t maxBytes_;
    mutable std::mutex lock;
    std::condition_variable ready;  // an entry was pushed
    std::condition_variable room;   // the queue drained to half
    std::deque<HubMessage*> queue;
    uint64_t bytes = 0;
    size_t mostMessages_ = 0;
    uint64_t mostBytes_ = 0;
    int roomWaiters = 0;
    bool takeWaits = false;
    bool stopped = false;
    bool ended = false;
};
