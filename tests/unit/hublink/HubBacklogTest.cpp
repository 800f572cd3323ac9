// The bounds of one hub's backlog, each on its own: the protocol handler's receive
// queue, the connection's send queue and the driver relay's queue for one
// connection. A full one holds its
// producer until half of it has gone, never drops or reorders, and lets go of a
// waiting producer at once when told to (the close, or a relay whose writer ended).

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "manager/hublink/connection/HubMessageQueue.h"
#include "manager/hublink/driver/ClientDriver.h"
#include "tests/support/FakeApplication.h"
#include "tests/support/TestEnv.h"

namespace {

HubMessage* numbered(uint32_t n, uint32_t payload = 0) {
    HubMessage* m = HubMessage::create(19, payload);
    m->address = n;
    return m;
}

// A producer thread that pushes `total` numbered messages and counts how many it
// has handed over so far.
struct Producer {
    std::atomic<uint32_t> pushed{0};
    std::thread thread;
    template <typename Push>
    void run(uint32_t total, Push push) {
        thread = std::thread([this, total, push] {
            for (uint32_t n = 0; n < total; ++n) {
                push(n);
                pushed = n + 1;
            }
        });
    }
    ~Producer() {
        if (thread.joinable()) thread.join();
    }
};

}  // namespace

TEST(HubMessageQueue, AFullQueueHoldsTheReceiverUntilHalfIsTakenAndKeepsTheOrder) {
    struct Case {
        const char* name;
        size_t maxMessages;
        uint64_t maxBytes;
        uint32_t payload;  // each message is 33 + payload bytes
        size_t heldAt;     // where the producer stops
    };
    const Case cases[] = {
        {"by count", 8, 1 << 20, 0, 8},
        // 100-byte messages against 450 bytes: admitted while under, so five fit.
        {"by bytes", 1000, 450, 67, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HubMessageQueue queue(c.maxMessages, c.maxBytes);
        Producer producer;
        const uint32_t total = 40;
        producer.run(total, [&](uint32_t n) { queue.push(numbered(n, c.payload)); });
        ASSERT_TRUE(testenv::waitFor([&] { return producer.pushed == c.heldAt; }));
        // Held there: it does not go on while nothing is taken.
        EXPECT_FALSE(testenv::waitFor([&] { return producer.pushed > c.heldAt; }, std::chrono::milliseconds(200)));
        EXPECT_EQ(queue.size(), c.heldAt);

        // One taken is not enough to let it go on; down to half is.
        uint32_t next = 0;
        auto takeOne = [&] {
            HubMessagePtr m(queue.take());
            ASSERT_TRUE(m);
            EXPECT_EQ(uint32_t(m->address), next++);
        };
        takeOne();
        EXPECT_FALSE(testenv::waitFor([&] { return producer.pushed > c.heldAt; }, std::chrono::milliseconds(200)));
        while (queue.size() > c.heldAt / 2) takeOne();
        ASSERT_TRUE(testenv::waitFor([&] { return producer.pushed > c.heldAt; }));
        while (next < total) takeOne();
        EXPECT_LE(queue.mostMessages(), c.maxMessages);
        EXPECT_LT(queue.mostBytes(), c.maxBytes + 33 + c.payload);
    }
}

TEST(HubMessageQueue, TheEndEntryAndTheCloseNeverWait) {
    HubMessageQueue queue(2, 1 << 20);
    queue.push(numbered(0));
    queue.push(numbered(1));
    // The consumer's end goes behind a full queue at once.
    queue.push(nullptr);
    Producer producer;
    producer.run(1, [&](uint32_t) { queue.push(numbered(2)); });
    EXPECT_FALSE(testenv::waitFor([&] { return producer.pushed == 1; }, std::chrono::milliseconds(200)));
    // The close lets the waiting receiver go, and nothing waits from then on.
    queue.stop();
    ASSERT_TRUE(testenv::waitFor([&] { return producer.pushed == 1; }));
    queue.push(numbered(3));
    const uint32_t expected[] = {0, 1};
    for (uint32_t n : expected) {
        HubMessagePtr m(queue.take());
        ASSERT_TRUE(m);
        EXPECT_EQ(uint32_t(m->address), n);
    }
    EXPECT_EQ(queue.take(), nullptr);
    // What is left behind the end is freed with the queue (the sanitizer checks).
}

// The send queue's use: senders that serve every hub append past the bound and
// never wait; the receive thread waits for room before it reads, until half has
// been sent, and goes on at once when the link closes or the send thread ends.
TEST(HubMessageQueue, AppendsGoPastTheBoundWhileTheReceiverWaitsForRoom) {
    struct Case {
        const char* name;
        int release;  // 0: half taken, 1: stop, 2: the consumer ends
    };
    for (const Case c : {Case{"half sent", 0}, Case{"the link closes", 1}, Case{"the send thread ends", 2}}) {
        SCOPED_TRACE(c.name);
        HubMessageQueue queue(4, 1 << 20);
        for (uint32_t n = 0; n < 6; ++n) queue.append(numbered(n));
        EXPECT_EQ(queue.size(), 6u);
        Producer reader;
        reader.run(1, [&](uint32_t) { queue.waitForRoom(); });
        EXPECT_FALSE(testenv::waitFor([&] { return reader.pushed == 1; }, std::chrono::milliseconds(200)));
        // Appending goes on meanwhile, in order.
        queue.append(numbered(6));
        if (c.release == 0) {
            // Held while more than half (2) is left: 3 of the 7 are not enough.
            for (uint32_t n = 0; n < 5; ++n) {
                if (n == 4) {
                    EXPECT_FALSE(testenv::waitFor([&] { return reader.pushed == 1; }, std::chrono::milliseconds(100)));
                }
                HubMessagePtr m(queue.take());
                ASSERT_TRUE(m);
                EXPECT_EQ(uint32_t(m->address), n);
            }
        } else if (c.release == 1) {
            queue.stop();
        } else {
            queue.end();
            EXPECT_EQ(queue.size(), 0u);
            // Whatever comes later is freed at once (the sanitizer checks).
            queue.append(numbered(7));
            queue.append(nullptr);
            EXPECT_EQ(queue.size(), 0u);
        }
        ASSERT_TRUE(testenv::waitFor([&] { return reader.pushed == 1; }));
        // And it waits no more once stopped or ended.
        if (c.release != 0) queue.waitForRoom();
    }
}

namespace {

class Relay : public ClientDriver {
public:
    using ClientDriver::ClientDriver;
    bool start(Application&) override {
        setWriterRunning(true);
        return true;
    }
    void stop() override { setWriterRunning(false); }
};

// The relay forwards a hub's messages only for devices the hub has bound to this
// machine: the device's bind record goes through first (and is taken off the
// queue again), and the messages then carry the device's address and their
// number as request id.
constexpr uint32_t kDevice = 1201;
void carryDevice(Relay& relay, int connectionId) {
    HubMessage* record = HubMessage::create(drivermsg::kDeviceBind, 0);
    record->address = kDevice;
    relay.queueToDriver(record, connectionId);
    ClientDriver::TxRecord bind = relay.driverTxBlockingTake();
    ASSERT_EQ(bind.message->type, drivermsg::kDeviceBind);
}
HubMessage* forDevice(uint32_t n) {
    HubMessage* m = numbered(kDevice);
    m->requestId = n;
    return m;
}

}  // namespace

TEST(RelayBacklog, AConnectionsFullQueueHoldsItsForwarderAloneUntilHalfIsWritten) {
    FakeApplication app;
    Relay relay(app);
    relay.start(app);
    const int flooding = 1, other = 2;
    ASSERT_NO_FATAL_FAILURE(carryDevice(relay, flooding));
    ASSERT_NO_FATAL_FAILURE(carryDevice(relay, other));
    const uint32_t total = ClientDriver::kMaxQueuedPerConnection + 10;
    std::atomic<bool> giveUp{false};
    Producer producer;
    producer.run(total, [&](uint32_t n) {
        relay.waitForRoom(flooding, giveUp);
        relay.queueToDriver(forDevice(n), flooding);
    });
    ASSERT_TRUE(testenv::waitFor([&] { return producer.pushed == ClientDriver::kMaxQueuedPerConnection; }));
    EXPECT_FALSE(testenv::waitFor([&] { return producer.pushed > ClientDriver::kMaxQueuedPerConnection; },
                                  std::chrono::milliseconds(200)));
    // Another connection is not held by it.
    relay.waitForRoom(other, giveUp);
    relay.queueToDriver(forDevice(99999), other);

    // Written in order; the forwarder goes on once half has been written.
    uint32_t next = 0;
    for (; next < ClientDriver::kMaxQueuedPerConnection / 2; ++next) {
        ClientDriver::TxRecord r = relay.driverTxBlockingTake();
        ASSERT_EQ(r.connectionId, flooding);
        ASSERT_EQ(uint32_t(r.message->requestId), next);
    }
    ASSERT_TRUE(testenv::waitFor([&] { return producer.pushed == total; }));
    for (; next < total; ++next) {
        ClientDriver::TxRecord r = relay.driverTxBlockingTake();
        if (r.connectionId == other) r = relay.driverTxBlockingTake();
        ASSERT_EQ(r.connectionId, flooding);
        ASSERT_EQ(uint32_t(r.message->requestId), next);
    }
    EXPECT_LE(relay.mostQueuedForOneConnection(), ClientDriver::kMaxQueuedPerConnection);
}

TEST(RelayBacklog, AWaitingForwarderGoesOnAtTheCloseAndWhenTheWriterEnds) {
    struct Case {
        const char* name;
        bool byClose;  // else the writer ends
    };
    for (const Case c : {Case{"the connection closes", true}, Case{"the write thread ends", false}}) {
        SCOPED_TRACE(c.name);
        FakeApplication app;
        Relay relay(app);
        relay.start(app);
        ASSERT_NO_FATAL_FAILURE(carryDevice(relay, 1));
        std::atomic<bool> giveUp{false};
        for (uint32_t n = 0; n < ClientDriver::kMaxQueuedPerConnection; ++n) relay.queueToDriver(forDevice(n), 1);
        Producer producer;
        producer.run(1, [&](uint32_t) { relay.waitForRoom(1, giveUp); });
        EXPECT_FALSE(testenv::waitFor([&] { return producer.pushed == 1; }, std::chrono::milliseconds(200)));
        if (c.byClose) {
            giveUp = true;
            relay.wakeRoomWaiters();
        } else {
            relay.stop();
        }
        EXPECT_TRUE(testenv::waitFor([&] { return producer.pushed == 1; }));
        // And nothing waits from then on.
        relay.waitForRoom(1, giveUp);
    }
}
