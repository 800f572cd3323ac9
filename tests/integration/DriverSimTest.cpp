// The stand-in driver host (build/driversim) seen through the manager's side of the
// device interface: it is found where the manager looks, answers login and logout
// as the driver does, logs what it gets, and on command sends the driver's messages
// and misbehaves.

#include <gtest/gtest.h>

#include <cstring>
#include <mutex>

#include "platform/DeviceFrames.h"
#include "platform/DeviceInterface.h"
#include "tests/support/DriverSimProcess.h"
#include "tests/support/TestEnv.h"

using namespace std::chrono_literals;

namespace {

std::vector<uint8_t> hostMessage(uint8_t type, uint32_t address = 0, uint32_t length = 0) {
    std::vector<uint8_t> m(33 + length, 0);
    m[0] = type;
    std::memcpy(&m[25], &address, 4);
    std::memcpy(&m[29], &length, 4);
    return m;
}

uint32_t u32(const std::vector<uint8_t>& m, size_t at) {
    uint32_t v;
    std::memcpy(&v, &m[at], 4);
    return v;
}

struct DriverSimSession : ::testing::Test {
    DriverSimProcess sim{2};
    std::mutex logLock;
    std::vector<std::string> clientLog;
    DeviceInterface dev{[this](const std::string& l) {
        std::lock_guard<std::mutex> g(logLock);
        clientLog.push_back(l);
    }};
    std::vector<uint8_t> rxBuffer = std::vector<uint8_t>(devframes::kRxBufferSize);

    void SetUp() override {
        ASSERT_TRUE(sim.start()) << sim.logText();
        std::vector<std::string> paths;
        ASSERT_EQ(DeviceInterface::enumerate(DeviceInterface::interfaceFolder(), paths), 0);
        ASSERT_EQ(paths, std::vector<std::string>{sim.path()});
        ASSERT_EQ(dev.open(paths[0]), 0);
        ASSERT_TRUE(sim.waitForLog({"session uid="})) << sim.logText();
    }

    DeviceRequestPtr issueRead() {
        DeviceRequestPtr r;
        EXPECT_EQ(dev.issue(devframes::kIoctlUserspaceRx, nullptr, 0, rxBuffer.data(), uint32_t(rxBuffer.size()), r),
                  deviceerror::kIoPending);
        return r;
    }

    // One message from the driver.
    std::vector<uint8_t> read() {
        auto r = issueRead();
        if (!r || !r->wait(testenv::kPatience) || r->error() != deviceerror::kSuccess) {
            ADD_FAILURE() << "no message: " << sim.logText();
            return {};
        }
        return std::vector<uint8_t>(rxBuffer.begin(), rxBuffer.begin() + long(r->information()));
    }

    void write(const std::vector<uint8_t>& m) {
        DeviceRequestPtr r;
        ASSERT_EQ(dev.issue(devframes::kIoctlUserspaceTx, m.data(), uint32_t(m.size()), nullptr, 0, r),
                  deviceerror::kIoPending);
        ASSERT_TRUE(r->wait(testenv::kPatience));
        EXPECT_EQ(r->error(), deviceerror::kSuccess);
    }
};

}  // namespace

TEST_F(DriverSimSession, AnswersLoginWithItsVersionAndLogoutAndLogsEveryMessage) {
    write(hostMessage(4));
    auto ack = read();
    ASSERT_EQ(ack.size(), 35u);
    EXPECT_EQ(ack[0], 5);
    EXPECT_EQ(ack[33], 0);
    EXPECT_EQ(ack[34], 2);

    EXPECT_EQ(sim.command("version 3"), "ok");
    write(hostMessage(4));
    EXPECT_EQ(read()[34], 3);

    auto text = hostMessage(55, 0, 4);
    std::memcpy(&text[33], "ABCD", 4);
    write(text);
    write(hostMessage(6));
    auto bye = read();
    ASSERT_EQ(bye.size(), 33u);
    EXPECT_EQ(bye[0], 7);

    EXPECT_EQ(sim.countLog({"msg type=4 ", "size=33"}), 2u);
    EXPECT_EQ(sim.countLog({"msg type=55 ", "length=4", "41424344"}), 1u);
    EXPECT_EQ(sim.countLog({"msg type=6 "}), 1u);

    // A write whose size is not 33 + L is logged as such, not as a message.
    auto bad = hostMessage(8, 4, 0);
    bad[29] = 5;
    write(bad);
    EXPECT_TRUE(sim.waitForLog({"bad-message size=33 length=5"})) << sim.logText();
}

TEST_F(DriverSimSession, SendsTheDriversRequestsOnCommand) {
    // An unknown type, one byte longer than its L says: sent as given.
    const std::string raw = "48" + std::string(66, '0');
    struct Case {
        std::string command;
        uint8_t type;
        size_t size;
        size_t checkAt;  // a field of the layout and its value
        uint32_t value;
    } cases[] = {
        {"control 4 0x00 9 1 0 8 77", 16, 49 + 8, 47, 8},         // OUT carries wLength bytes
        {"control 4 0x80 6 0x100 0 18 78", 16, 49, 41, 0x0680},  // IN: bmRequestType, bRequest
        {"bulk 5 0x02 64 79", 21, 46 + 64, 38, 3},               // bulk OUT: pipe type 3
        {"bulk 5 0x81 512 80", 21, 46, 42, 512},                 // IN: only the length
        {"interrupt 5 0x83 8 81", 21, 46, 38, 1},                // interrupt pipe
        {"iso 6 0x84 4 192 82", 39, 50 + 48, 46, 4},             // IN: packet table only
        {"iso 6 0x05 2 100 83", 39, 50 + 24 + 200, 38, 200},     // OUT: table and data
        {"port 4 7", 56, 37, 33, 7},
        {"send " + raw, 72, 34, 29, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command.substr(0, 40));
        ASSERT_EQ(sim.command(c.command), "ok");
        auto m = read();
        ASSERT_EQ(m.size(), c.size);
        EXPECT_EQ(m[0], c.type);
        // The control transfer's fields are 8 and 16 bits wide; read two bytes of them.
        const uint32_t field =
            c.type == 16 ? uint32_t(m[c.checkAt] | (m[c.checkAt + 1] << 8)) : u32(m, c.checkAt);
        EXPECT_EQ(field, c.value);
        if (c.type != 72) {
            EXPECT_EQ(u32(m, 29) + 33, m.size());
            EXPECT_EQ(u32(m, 25), uint32_t(std::stoul(c.command.substr(c.command.find(' ') + 1))));
        }
    }
    EXPECT_NE(sim.command("bulk 5"), "ok");
    EXPECT_NE(sim.command("send 4"), "ok");
}

TEST_F(DriverSimSession, FailsAbortsAndCancelsReadsAndIgnoresWhatItWasNotAsked) {
    auto failed = issueRead();
    // The read must have reached driversim before it can fail it.
    ASSERT_TRUE(testenv::waitFor([&] { return sim.command("rx-fail failed") == "ok"; }));
    ASSERT_TRUE(failed->wait(testenv::kPatience));
    EXPECT_EQ(failed->error(), deviceerror::kGenFailure);

    auto aborted = issueRead();
    ASSERT_TRUE(testenv::waitFor([&] { return sim.command("rx-fail aborted") == "ok"; }));
    ASSERT_TRUE(aborted->wait(testenv::kPatience));
    EXPECT_EQ(aborted->error(), deviceerror::kOperationAborted);

    auto cancelled = issueRead();
    ASSERT_TRUE(dev.cancel(cancelled));
    ASSERT_TRUE(cancelled->wait(testenv::kPatience));
    EXPECT_EQ(cancelled->error(), deviceerror::kOperationAborted);
    EXPECT_EQ(sim.countLog({"cancel tag=" + std::to_string(cancelled->tag()), "found=1"}), 1u);

    // A completion for a tag never issued is dropped by the manager's side; the
    // channel goes on.
    ASSERT_EQ(sim.command("stray-reply"), "ok");
    ASSERT_EQ(sim.command("port 4 9"), "ok");
    EXPECT_EQ(read()[0], 56);
    {
        std::lock_guard<std::mutex> g(logLock);
        ASSERT_EQ(clientLog.size(), 1u);
        EXPECT_NE(clientLog[0].find("not outstanding"), std::string::npos);
    }

    // Silence: nothing completes, not even a write.
    ASSERT_EQ(sim.command("silence on"), "ok");
    auto login = hostMessage(4);
    DeviceRequestPtr w;
    ASSERT_EQ(dev.issue(devframes::kIoctlUserspaceTx, login.data(), 33, nullptr, 0, w), deviceerror::kIoPending);
    auto r = issueRead();
    EXPECT_FALSE(w->wait(300ms));
    EXPECT_FALSE(r->done());
    // Closing our end cancels both, as closing the handle does, and ends the session.
    dev.close();
    EXPECT_EQ(w->error(), deviceerror::kOperationAborted);
    EXPECT_EQ(r->error(), deviceerror::kOperationAborted);
    EXPECT_TRUE(sim.waitForLog({"session closed"})) << sim.logText();
}

TEST_F(DriverSimSession, AManagerThatGoesAwayEndsItsSessionAndTheNextOneStartsClean) {
    ASSERT_EQ(sim.command("port 4 1"), "ok");  // waits in the outbox
    dev.close();
    ASSERT_TRUE(sim.waitForLog({"session closed"})) << sim.logText();
    ASSERT_EQ(dev.open(sim.path()), 0);
    ASSERT_TRUE(testenv::waitFor([&] { return sim.countLog({"session uid="}) == 2; }));
    write(hostMessage(4));
    EXPECT_EQ(read()[0], 5);  // the old session's port assignment is gone with it
}

namespace {

// The answer the hub gives a bulk transfer: result, then the IN data.
std::vector<uint8_t> bulkAck(const std::vector<uint8_t>& request, uint32_t result, uint32_t dataLength) {
    auto m = hostMessage(22, u32(request, 25), 4 + dataLength);
    std::memcpy(&m[5], &request[5], 4);  // the request id
    std::memcpy(&m[33], &result, 4);
    return m;
}

}  // namespace

// A load keeps exactly its number of transfers out: each answer sends the next, and
// an answer whose result is not the request's length is counted as failed.
TEST_F(DriverSimSession, ALoadKeepsItsTransfersOutstandingAndCountsWrongAnswers) {
    struct Case {
        std::string command;
        uint32_t requestSize;  // 46, or 46 + the OUT data
        uint32_t answerData;   // IN data in a right answer
    } cases[] = {
        {"load 4 0x81 100 2 3", 46, 100},
        {"load 4 0x02 100 2 3", 146, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        const size_t done = sim.countLog({"load done "});
        ASSERT_EQ(sim.command(c.command), "ok");
        const auto first = read();
        const auto second = read();
        for (const auto& r : {first, second}) {
            ASSERT_EQ(r.size(), c.requestSize);
            EXPECT_EQ(r[0], 21);
            EXPECT_EQ(u32(r, 25), 4u);
            EXPECT_EQ(u32(r, 42), 100u);
        }
        EXPECT_EQ(u32(second, 5), u32(first, 5) + 1);
        // Two are out: a third read stays open until one of them is answered.
        auto third = issueRead();
        EXPECT_FALSE(third->wait(300ms));
        EXPECT_NE(sim.command(c.command), "ok");  // one load at a time

        write(bulkAck(first, 99, c.answerData));  // one byte short: failed
        ASSERT_TRUE(third->wait(testenv::kPatience));
        ASSERT_EQ(third->error(), deviceerror::kSuccess);
        const std::vector<uint8_t> last(rxBuffer.begin(), rxBuffer.begin() + long(third->information()));
        EXPECT_EQ(u32(last, 5), u32(first, 5) + 2);
        write(bulkAck(second, 100, c.answerData));
        write(bulkAck(last, 100, c.answerData));
        ASSERT_TRUE(testenv::waitFor([&] { return sim.countLog({"load done "}) > done; })) << sim.logText();
        EXPECT_EQ(sim.countLog({"load done requests=3 failed=1 bytes=300 "}), done + 1) << sim.logText();
        // The load's answers are counted, not logged one by one.
        EXPECT_EQ(sim.countLog({"msg type=22 "}), 0u) << sim.logText();
    }
}
