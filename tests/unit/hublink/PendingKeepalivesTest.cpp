// The keepalive requests a link still waits on: answers are matched to them
// oldest first, and a hub that leaves requests unanswered costs a bounded ring.

#include <gtest/gtest.h>

#include <optional>

#include "manager/hublink/connection/PendingKeepalives.h"

TEST(PendingKeepalives, AnswersTakeTheOldestRequestAndTheOldestGivesWayWhenFull) {
    PendingKeepalives pending;
    EXPECT_EQ(pending.answered(), std::nullopt);
    pending.sent(10);
    pending.sent(20);
    EXPECT_EQ(pending.answered(), 10);
    pending.sent(30);
    EXPECT_EQ(pending.answered(), 20);
    EXPECT_EQ(pending.answered(), 30);
    EXPECT_EQ(pending.answered(), std::nullopt);

    // Two more than it holds, starting mid-ring: the first two are gone.
    const int64_t n = PendingKeepalives::kCapacity + 2;
    for (int64_t i = 0; i < n; ++i) pending.sent(100 + i);
    for (int64_t i = 2; i < n; ++i) EXPECT_EQ(pending.answered(), 100 + i);
    EXPECT_EQ(pending.answered(), std::nullopt);
}
