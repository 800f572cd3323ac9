// A source's quota of events on the bus: posts wait once the limit is reached and
// go on when the loop has handled half of them; the ticket comes back whether the
// event is handled, copied by a handler or cloned; stop lets a waiting post go.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "manager/events/EventQuota.h"
#include "tests/support/BusRecorder.h"
#include "tests/support/TestEnv.h"

namespace {

struct Poster {
    std::atomic<int> posted{0};
    std::thread thread;
    void run(EventQuota& quota, int total) {
        EventQuota* q = &quota;
        thread = std::thread([this, q, total] {
            for (int n = 0; n < total; ++n) {
                q->post(1000, n);
                posted = n + 1;
            }
        });
    }
    ~Poster() {
        if (thread.joinable()) thread.join();
    }
};

}  // namespace

TEST(EventQuota, PostsWaitAtTheLimitUntilTheLoopHasHandledHalfAndArriveInOrder) {
    BusRecorder bus;
    auto quota = EventQuota::create(8);
    Poster poster;
    poster.run(*quota, 30);
    ASSERT_TRUE(testenv::waitFor([&] { return poster.posted == 8; }));
    EXPECT_FALSE(testenv::waitFor([&] { return poster.posted > 8; }, std::chrono::milliseconds(200)));
    EXPECT_EQ(quota->pending(), 8u);

    // The loop handles them one by one; the poster goes on only at half.
    for (int handled = 1; handled <= 3; ++handled) {
        bus.ProcessPendingEvents();
        EXPECT_EQ(quota->pending(), size_t(8 - handled));
    }
    EXPECT_FALSE(testenv::waitFor([&] { return poster.posted > 8; }, std::chrono::milliseconds(200)));
    bus.ProcessPendingEvents();
    ASSERT_TRUE(testenv::waitFor([&] { return poster.posted > 8; }));
    ASSERT_TRUE(testenv::waitFor([&] {
        bus.dispatch();
        return poster.posted == 30 && quota->pending() == 0;
    }));
    // The recorder keeps copies of the events: a copy holds no ticket.
    ASSERT_EQ(bus.events.size(), 30u);
    for (int n = 0; n < 30; ++n) EXPECT_EQ(bus.events[n].GetPayload<int>(), n);
    EXPECT_LE(quota->mostPending(), 8u);
}

TEST(EventQuota, AClonedEventGivesItsTicketBackOnceWithItsLastCopy) {
    BusRecorder bus;
    auto quota = EventQuota::create(4);
    wxEvent* clone = nullptr;
    bus.Bind(wxEVT_THREAD, [&](wxThreadEvent& e) {
        clone = e.Clone();
        e.Skip();
    }, 1000);
    quota->post(1000, 7);
    bus.dispatch();
    EXPECT_EQ(quota->pending(), 1u);
    delete clone;
    EXPECT_EQ(quota->pending(), 0u);
}

TEST(EventQuota, StopLetsAWaitingPostGoAndNoPostWaitsAfterIt) {
    BusRecorder bus;
    auto quota = EventQuota::create(2);
    Poster poster;
    poster.run(*quota, 5);
    ASSERT_TRUE(testenv::waitFor([&] { return poster.posted == 2; }));
    EXPECT_FALSE(testenv::waitFor([&] { return poster.posted > 2; }, std::chrono::milliseconds(200)));
    quota->stop();
    EXPECT_TRUE(testenv::waitFor([&] { return poster.posted == 5; }));
    // Events still on the bus when the quota's owner has gone give their tickets
    // back to the quota they hold.
    std::weak_ptr<EventQuota> weak = quota;
    quota.reset();
    EXPECT_FALSE(weak.expired());
    bus.dispatch();
    EXPECT_TRUE(weak.expired());
}
