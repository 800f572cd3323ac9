#include "manager/hublink/driver/DriverRelaySlot.h"

#include "manager/hublink/driver/ClientDriver.h"

#include <utility>

DriverRelaySlot::~DriverRelaySlot() { reset(); }

std::shared_ptr<ClientDriver> DriverRelaySlot::get() const {
    std::lock_guard<std::mutex> g(lock);
    return relay;
}

bool DriverRelaySlot::queueToDriver(HubMessagePtr message, int connectionId) {
    std::lock_guard<std::mutex> g(lock);
    if (!relay) return false;
    relay->queueToDriver(message.release(), connectionId);
    return true;
}

void DriverRelaySlot::set(std::unique_ptr<ClientDriver> next) {
    std::shared_ptr<ClientDriver> previous;
    {
        std::lock_guard<std::mutex> g(lock);
        previous = std::exchange(relay, std::shared_ptr<ClientDriver>(std::move(next)));
    }
    if (previous) previous->unbindEvents();
}

void DriverRelaySlot::reset() { set(nullptr); }
