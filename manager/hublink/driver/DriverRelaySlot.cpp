/*
 * Keeps the relay pointer under `lock` and the stopped-use bookkeeping under `stopsLock`, so
 * neither kind of caller waits on the other. Both the stopped marks and the kept bind records are
 * keyed by connection and hub address, packed into one 64-bit number.
 */
#include "manager/hublink/driver/DriverRelaySlot.h"

#include "manager/hublink/driver/ClientDriver.h"

#include <utility>

// Going through reset means a relay still in the slot has its events unbound before the slot goes.
DriverRelaySlot::~DriverRelaySlot() { reset(); }

std::shared_ptr<ClientDriver> DriverRelaySlot::get() const {
    std::lock_guard<std::mutex> g(lock);
    return relay;
}

// With no relay, `message` still owns the message and frees it on return; otherwise ownership
// passes to the relay as a raw pointer.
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
        // The old relay is unbound only after the lock is dropped, so readers calling get are not
        // held up while it unbinds.
        previous = std::exchange(relay, std::shared_ptr<ClientDriver>(std::move(next)));
    }
    if (previous) previous->unbindEvents();
}

void DriverRelaySlot::reset() { set(nullptr); }

void DriverRelaySlot::markStoppedUse(int connectionId, uint32_t address, bool stopped) {
    std::lock_guard<std::mutex> g(stopsLock);
    if (stopped)
        stoppedUses.insert(key(connectionId, address));
    else
        stoppedUses.erase(key(connectionId, address));
}

void DriverRelaySlot::forgetStoppedUses(int connectionId) {
    // Keys put the connection's low 16 bits above the 32-bit address, so connection 3 spans
    // 0x3_00000000 to 0x3_FFFFFFFF and one range erase clears it.
    const uint64_t first = key(connectionId, 0), last = key(connectionId, UINT32_MAX);
    std::lock_guard<std::mutex> g(stopsLock);
    stoppedUses.erase(stoppedUses.lower_bound(first), stoppedUses.upper_bound(last));
    withheldBinds.erase(withheldBinds.lower_bound(first), withheldBinds.upper_bound(last));
}

bool DriverRelaySlot::withholdBind(int connectionId, HubMessagePtr& bindRecord) {
    if (!bindRecord) return false;
    const uint64_t k = key(connectionId, bindRecord->address);
    std::lock_guard<std::mutex> g(stopsLock);
    if (!stoppedUses.count(k)) return false;
    // A second bind of the same use raises the count and replaces the earlier record, which is
    // freed here.
    Withheld& kept = withheldBinds[k];
    ++kept.binds;
    kept.record = std::move(bindRecord);
    return true;
}

bool DriverRelaySlot::dropWithheldBind(int connectionId, uint32_t address) {
    std::lock_guard<std::mutex> g(stopsLock);
    const auto it = withheldBinds.find(key(connectionId, address));
    if (it == withheldBinds.end() || !it->second.record) return false;
    // The entry and its count stay, so the coming takeWithheldBind still reports withheld, with no
    // record.
    it->second.record.reset();
    return true;
}

DriverRelaySlot::WithheldBind DriverRelaySlot::takeWithheldBind(int connectionId, uint32_t address) {
    WithheldBind out;
    std::lock_guard<std::mutex> g(stopsLock);
    const auto it = withheldBinds.find(key(connectionId, address));
    if (it == withheldBinds.end()) return out;
    out.withheld = true;
    out.record = std::move(it->second.record);
    // Two withholds give binds 2: the first take gets the latest record, and the second gets
    // withheld with an empty record and erases the entry.
    if (--it->second.binds == 0) withheldBinds.erase(it);
    return out;
}
