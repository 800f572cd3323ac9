/*
 * A fixed ring buffer of send times: oldest indexes the first of count filled slots.
 */
#include "manager/hublink/connection/PendingKeepalives.h"

void PendingKeepalives::sent(int64_t timeNs) {
    std::lock_guard<std::mutex> g(lock);
    if (count == kCapacity) {
        oldest = (oldest + 1) % kCapacity;
        --count;
    }
    // When full with oldest at 5: oldest becomes 6, count becomes 31, and the new time goes to
    // slot (6 + 31) % 32 = 5.
    times[(oldest + count) % kCapacity] = timeNs;
    ++count;
}

std::optional<int64_t> PendingKeepalives::answered() {
    std::lock_guard<std::mutex> g(lock);
    if (count == 0) return std::nullopt;
    const int64_t timeNs = times[oldest];
    oldest = (oldest + 1) % kCapacity;
    --count;
    return timeNs;
}
