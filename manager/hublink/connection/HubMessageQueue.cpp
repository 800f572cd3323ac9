#include "manager/hublink/connection/HubMessageQueue.h"

#include <algorithm>

HubMessageQueue::HubMessageQueue(size_t maxMessages, uint64_t maxBytes)
    : maxMessages_(std::max<size_t>(maxMessages, 1)), maxBytes_(std::max<uint64_t>(maxBytes, 1)) {}

HubMessageQueue::~HubMessageQueue() {
    for (HubMessage* m : queue) HubMessage::destroy(m);
}

void HubMessageQueue::push(HubMessage* message) {
    std::unique_lock<std::mutex> g(lock);
    if (message && full() && !stopped) {
        pushWaits = true;
        room.wait(g, [this] { return stopped || drained(); });
        pushWaits = false;
    }
    queue.push_back(message);
    if (message) bytes += message->totalSize();
    mostMessages_ = std::max(mostMessages_, queue.size());
    mostBytes_ = std::max(mostBytes_, bytes);
    if (takeWaits) ready.notify_one();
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
    if (pushWaits && drained()) room.notify_one();
    return message;
}

void HubMessageQueue::stop() {
    std::lock_guard<std::mutex> g(lock);
    stopped = true;
    room.notify_all();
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
