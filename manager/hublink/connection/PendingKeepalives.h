#pragma once
// When each keepalive request of a link that is still waiting for its answer was
// queued, oldest first. A hub answers its requests in order, one answer each, so
// an answer belongs to the oldest request still waiting. Measured from the newest
// request instead, an answer would show less than its round trip whenever the
// next request went out before it came: an answer slower than the keepalive
// period, or a keepalive thread that woke late and sent again at the next whole
// second a moment later.
//
// It holds at most kCapacity times: the oldest gives way to a new one, so a hub
// that leaves requests unanswered costs nothing however long its link runs.
//
// Threads: sent on the keepalive thread, answered on the receive thread; `lock`
// guards everything below it.

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>

class PendingKeepalives {
public:
    static constexpr size_t kCapacity = 32;

    // A request queued at that monotonic time (nanoseconds).
    void sent(int64_t timeNs);
    // An answer came: the time of the request it answers, which no longer waits;
    // none when no request was waiting.
    std::optional<int64_t> answered();

private:
    std::mutex lock;
    std::array<int64_t, kCapacity> times{};
    size_t oldest = 0;
    size_t count = 0;
};
