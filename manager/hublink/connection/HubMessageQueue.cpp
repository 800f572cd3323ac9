/*
 * A bounded producer-consumer queue of owned message pointers: push and waitForRoom block on room
 * while the queue is full, and take blocks on ready while it is empty. Each condition is notified
 * only when someone is known to wait. Null entries count as messages but add no bytes, and end
 * frees everything queued and marks later appends for freeing.
 */
#include "manager/hublink/connection/HubMessageQueue.h"

#include <algorithm>

HubMessageQueue::HubMessageQueue(size_t maxMessages, uint64_t maxBytes)
    : maxMessages_(std::max<size_t>(maxMessages, 1)), maxBytes_(std::max<uint64_t>(maxBytes, 1)) {}

HubMessageQueue::~HubMessageQueue() {
    for (HubMessage* m : queue) HubMessage::destroy(m);
}

void HubMessageQueue::waitWhileFull(std::unique_lock<std::mutex>& g) {
    if (!full() || stopped) return;
    ++roomWaiters;
    room.wait(g, [this] { return stopped || drained(); });
    --roomWaiters;
}

void HubMessageQueue::appendLocked(HubMessage* message) {
    if (ended) {
        // Nothing would ever take it.
        HubMessage::destroy(message);
        return;
    }
    queue.push_back(message);
    if (message) bytes += message->totalSize();
    mostMessages_ = std::max(mostMessages_, queue.size());
    mostBytes_ = std::max(mostBytes_, bytes);
    // takeWaits spares a notify when the single consumer is not waiting.
    if (takeWaits) ready.notify_one();
}

void HubMessageQueue::push(HubMessage* message) {
    std::unique_lock<std::mutex> g(lock);
    // Null skips the wait, so the consumer's end marker always gets in.
    if (message) waitWhileFull(g);
    appendLocked(message);
}

void HubMessageQueue::append(HubMessage* message) {
    std::lock_guard<std::mutex> g(lock);
    appendLocked(message);
}

void HubMessageQueue::waitForRoom() {
    std::unique_lock<std::mutex> g(lock);
    waitWhileFull(g);
}

HubMessage* HubMessageQueue::take() {
    std::unique_lock<std::mutex> g(lock);
    if (queue.empty()) {
        takeWaits = true;
        ready.wait(g, [this] { return !queue.empty(); });
        takeWaits = false;
    }
    HubMessage* message = queue.front();
    queue.pop_front();
    if (message) bytes -= message->totalSize();
    if (roomWaiters > 0 && drained()) room.notify_all();
    return message;
}

void HubMessageQueue::stop() {
    std::lock_guard<std::mutex> g(lock);
    stopped = true;
    room.notify_all();
}

void HubMessageQueue::end() {
    std::deque<HubMessage*> left;
    {
        std::lock_guard<std::mutex> g(lock);
        ended = true;
        stopped = true;
        left.swap(queue);
        bytes = 0;
        room.notify_all();
    }
    // Freed outside the lock, after the swap has left the queue empty.
    for (HubMessage* m : left) HubMessage::destroy(m);
}

size_t HubMessageQueue::size() const {
    std::lock_guard<std::mutex> g(lock);
    return queue.size();
}

size_t HubMessageQueue::mostMessages() const {
    std::lock_guard<std::mutex> g(lock);
    return mostMessages_;
}

uint64_t HubMessageQueue::mostBytes() const {
    std::lock_guard<std::mutex> g(lock);
    return mostBytes_;
}
