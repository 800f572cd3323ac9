// The relay's own parts, without a driver: the local address table, the messages it
// builds, the dispatch of the driver's messages, and the bound set with the unbinds
// that a closed connection causes.

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <vector>

#include "manager/events/ConnectionEvent.h"
#include "manager/events/EventIds.h"
#include "manager/hublink/driver/ClientDriver.h"
#include "tests/support/FakeApplication.h"
#include "tests/support/LogCapture.h"

namespace {

// `start` and `stop` are no-ops, so the relay's own logic runs without a driver.
class Relay : public ClientDriver {
public:
    using ClientDriver::ClientDriver;
    bool start(Application&) override { return true; }
    void stop() override {}
};

// Connections as the relay sees them: a version per live connection, and what was sent.
struct Links : HubLinks {
    std::map<int, drivermsg::HubVersion> live;
    std::vector<std::pair<int, std::vector<uint8_t>>> sent;
    // Returns false for a connection that is not in `live`.
    bool hubVersion(int c, drivermsg::HubVersion& v) override {
        auto it = live.find(c);
        if (it == live.end()) return false;
        v = it->second;
        return true;
    }
    // Messages to connections not in `live` are dropped. The first `totalSize()` bytes are copied,
    // so tests see exactly what would go out.
    void send(int c, HubMessagePtr m) override {
        if (!live.count(c)) return;
        sent.push_back({c, std::vector<uint8_t>(m->bytes(), m->bytes() + m->totalSize())});
    }
};

// Creates a message with the given type and payload length, then sets its address.
HubMessage* message(uint8_t type, uint32_t address, uint32_t length = 0) {
    HubMessage* m = HubMessage::create(type, length);
    m->address = address;
    return m;
}

struct RelayTest : ::testing::Test {
    FakeApplication app;
    Relay relay{app};
    Links links;
    LogCapture log;
    // The relay is wired to the fake links before each test.
    void SetUp() override { relay.setHubLinks(&links); }

    // Takes `n` records from the relay's queue toward the driver. `driverTxBlockingTake` blocks,
    // so asking for more records than are queued would hang.
    std::vector<ClientDriver::TxRecord> drain(size_t n) {
        std::vector<ClientDriver::TxRecord> out;
        for (size_t i = 0; i < n; ++i) out.push_back(relay.driverTxBlockingTake());
        return out;
    }
};

}  // namespace

TEST_F(RelayTest, LocalAddressesAreGivenOnceKeptAndReusedAfterTheirConnectionCloses) {
    // Slots start at 4 and are given lowest-free first, and the same (hub address, connection)
    // pair gets the same slot again. After connection 1 is released, 4 and 5 are free, so
    // connection 3 gets 4.
    EXPECT_EQ(relay.compressAddress(0x10000, 1), 4);
    EXPECT_EQ(relay.compressAddress(0x20000, 1), 5);
    EXPECT_EQ(relay.compressAddress(0x10000, 1), 4);
    EXPECT_EQ(relay.compressAddress(0x10000, 2), 6);  // same hub address, other connection
    relay.releaseConnectionAddresses(1);
    // 4 and 5 are free again; the device in 6 is still found there.
    EXPECT_EQ(relay.compressAddress(0x10000, 2), 6);
    EXPECT_EQ(relay.compressAddress(0x30000, 3), 4);

    uint32_t field = 6;
    // `expandAddress` rewrites the field in place to the hub address and returns the connection.
    EXPECT_EQ(relay.expandAddress(field), 2);
    EXPECT_EQ(field, 0x10000u);
    // A free slot, and slots outside 4..254, resolve to no connection and address 0.
    for (uint32_t unknown : {5u, 0u, 3u, 255u, 0x104u}) {
        field = unknown;
        SCOPED_TRACE(unknown);
        // 0x104 has low byte 4, which is the slot just given to hub address 0x30000 on connection
        // 3.
        EXPECT_EQ(relay.expandAddress(field), unknown == 0x104u ? 3 : 0);  // only the low byte counts
        EXPECT_EQ(field, unknown == 0x104u ? 0x30000u : 0u);
    }
}

TEST_F(RelayTest, AFullTableLogsAndNothingReachesTheDriverForThatDevice) {
    // Devices 1 to 251 fill slots 4 to 254 (d + 3). The 252nd device gets 0 and an error is
    // logged.
    for (uint32_t d = 1; d <= 251; ++d) ASSERT_EQ(relay.compressAddress(d, 1), uint8_t(d + 3));
    EXPECT_FALSE(log.contains("out of addresses"));
    EXPECT_EQ(relay.compressAddress(252, 1), 0);
    EXPECT_TRUE(log.contains("Internal error, out of addresses!", wxLOG_Error));

    // With `kBindMinimumSize - 33` payload bytes the whole message is just long enough, so the
    // refusal comes from the missing address, not from the length.
    HubMessagePtr bind(message(drivermsg::kDeviceBind, 252, drivermsg::kBindMinimumSize - 33));
    EXPECT_FALSE(relay.prepareForDriver(*bind, 1, nullptr));
    // A device that has an address still goes through.
    HubMessagePtr known(message(drivermsg::kDeviceUnbind, 7));
    ASSERT_TRUE(relay.prepareForDriver(*known, 1, nullptr));
    // Hub address 7 got slot 7 + 3 = 10 in the loop above.
    EXPECT_EQ(uint32_t(known->address), 10u);
}

TEST_F(RelayTest, ABindRecordCarriesItsLocalAddressConnectionAndHubAddress) {
    HubMessagePtr bind(message(drivermsg::kDeviceBind, 0x1000, 65878));
    uint32_t hub = 0;
    // `prepareForDriver` puts the local slot into the address field and returns the original hub
    // address through `hub`.
    ASSERT_TRUE(relay.prepareForDriver(*bind, 3, &hub));
    EXPECT_EQ(hub, 0x1000u);
    EXPECT_EQ(uint32_t(bind->address), 4u);
    uint16_t c;
    uint32_t a;
    // The connection id and hub address are read at offsets 65713 and 65715, counted from the
    // start of the message.
    std::memcpy(&c, bind->bytes() + 65713, 2);
    std::memcpy(&a, bind->bytes() + 65715, 4);
    EXPECT_EQ(c, 3);
    EXPECT_EQ(a, 0x1000u);
    // `noteWritten` with the returned hub address adds the device to the bound set.
    relay.noteWritten(bind->type, 3, hub);
    EXPECT_EQ(relay.getBoundDeviceCount(), 1);

    // A bind record too short for those fields is refused, not written past.
    HubMessagePtr shortBind(message(drivermsg::kDeviceBind, 0x2000, 100));
    EXPECT_FALSE(relay.prepareForDriver(*shortBind, 3, nullptr));
    EXPECT_TRUE(log.contains("bind record of 100 payload bytes is too short"));
}

TEST_F(RelayTest, AClosedConnectionsDevicesAreUnboundInOrderBeforeItsAddressesGo) {
    // Three devices are bound, two of them on connection 1, with 0x20000 bound before 0x10000.
    for (auto [c, a] : {std::pair{1, 0x20000u}, {2, 0x10000u}, {1, 0x10000u}}) {
        ASSERT_NE(relay.compressAddress(a, c), 0);
        relay.noteWritten(drivermsg::kDeviceBind, c, a);
    }
    ConnectionEvent closed;
    closed.connectionId = 1;
    // Only state 5 causes unbinds here; the later case with state 4 changes nothing.
    closed.state = 5;
    wxThreadEvent ev(wxEVT_THREAD, ID_CONNECTION_EVENT);
    ev.SetPayload(closed);
    relay.handleConnectionEvent(ev);
    EXPECT_EQ(relay.getBoundDeviceCount(), 1);

    // Connection 1's devices are unbound in reverse bind order, addressed by hub address, followed
    // by a connection-closed message whose address is the connection id. Connection 2's device
    // stays bound, so the count is 1.
    auto q = drain(3);
    EXPECT_EQ(int(q[0].message->type), drivermsg::kDeviceUnbind);
    EXPECT_EQ(uint32_t(q[0].message->address), 0x10000u);
    EXPECT_EQ(int(q[1].message->type), drivermsg::kDeviceUnbind);
    EXPECT_EQ(uint32_t(q[1].message->address), 0x20000u);
    EXPECT_EQ(int(q[2].message->type), drivermsg::kConnectionClosed);
    EXPECT_EQ(uint32_t(q[2].message->address), 1u);
    for (auto& r : q) EXPECT_EQ(r.connectionId, 1);

    // Other states change nothing.
    closed.connectionId = 2;
    closed.state = 4;
    ev.SetPayload(closed);
    relay.handleConnectionEvent(ev);
    EXPECT_EQ(relay.getBoundDeviceCount(), 1);
}

TEST_F(RelayTest, DriverMessagesAreDispatchedByTypeWithTheHubsVersionConversions) {
    // Each entry is a hub version (major, minor, revision). Connection 9 has no entry, so nothing
    // is sent to it.
    links.live[1] = {1, 8, 1};
    links.live[2] = {1, 8, 2};
    links.live[3] = {3, 8, 0};
    links.live[4] = {3, 9, 0};
    links.live[5] = {4, 0, 0};
    links.live[6] = {1, 8, 7};
    links.live[7] = {1, 9, 0};
    // Type 53 goes out as 29 to hubs up to 1.8.1 and unchanged after that. Type 54 goes out as 25
    // up to 1.8.7. Type 39 is unchanged on 3.8.0 and goes out as 84 on 3.9.0 and 4.0.0.
    struct Case {
        uint8_t type;
        int connection;
        int sentAs;  // -1: nothing sent
    } cases[] = {
        {16, 1, 16}, {21, 2, 21}, {61, 3, 61},  // forwarded unchanged
        {53, 1, 29}, {53, 2, 53}, {53, 7, 53},  // up to 1.8.1 only
        {54, 6, 25}, {54, 7, 54},               // up to 1.8.7 only
        {39, 3, 39}, {39, 4, 84}, {39, 5, 84},  // after 3.8
        {39, 9, -1}, {16, 9, -1},               // no such connection: freed
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.type) + " on " + std::to_string(c.connection));
        links.sent.clear();
        // The message is created raw and never deleted by the test; the relay takes it, including
        // when there is no such connection.
        relay.handleDriverRxMsg(message(c.type, 0x10000, 3), c.connection);
        if (c.sentAs < 0) {
            EXPECT_TRUE(links.sent.empty());
            continue;
        }
        ASSERT_EQ(links.sent.size(), 1u);
        EXPECT_EQ(links.sent[0].first, c.connection);
        EXPECT_EQ(links.sent[0].second[0], c.sentAs);
        // 33 header bytes plus 3 payload bytes make 36, so the type conversion keeps the size.
        EXPECT_EQ(links.sent[0].second.size(), 36u);
    }
    for (int unknown : {72, 76, 255, 0}) {
        // Each unknown type logs a warning naming the type number.
        relay.handleDriverRxMsg(message(uint8_t(unknown), 0), 1);
        EXPECT_TRUE(log.contains("ClientDriver no handler function for msg " + std::to_string(unknown), wxLOG_Warning));
    }
}

TEST_F(RelayTest, TheLoginAnswerSetsTheVersionAndAShortOneIsRefused) {
    // A one-byte payload is too short, so the version stays -1.
    relay.handleDriverRxMsg(message(drivermsg::kHubLoginAck, 0, 1), ClientDriver::kNoConnection);
    EXPECT_EQ(relay.getDriverVersion(), -1);
    HubMessage* ack = message(drivermsg::kHubLoginAck, 0, 2);
    ack->payload()[0] = 0xFF;  // not read
    // The version is taken from the second payload byte.
    ack->payload()[1] = 3;
    relay.handleDriverRxMsg(ack, ClientDriver::kNoConnection);
    EXPECT_EQ(relay.getDriverVersion(), 3);
    // The answer has already arrived, so a zero timeout is enough.
    EXPECT_TRUE(relay.waitForLoginAnswer(std::chrono::milliseconds(0)));
    EXPECT_TRUE(log.contains("Connected to the Velmora Manager Driver (Version 3)"));
}

TEST(DriverMessages, BuildersGiveTheDriversLayouts) {
    auto login = drivermsg::login();
    EXPECT_EQ(int(login->type), 4);
    // 33 bytes is the header alone, so login has an empty payload.
    EXPECT_EQ(login->totalSize(), 33u);
    EXPECT_EQ(int(drivermsg::logout()->type), 6);

    auto debug = drivermsg::setDebugLevel(7, wxString::FromUTF8("0123456789abcdefghijklmnopqrstuvwxyz"));
    // 66 = 33 + 33, where the payload is the level byte, the text cut to 31 characters, and a
    // terminating NUL; the string comparison stops at that NUL.
    ASSERT_EQ(debug->totalSize(), 66u);
    EXPECT_EQ(debug->payload()[0], 7);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(debug->payload() + 1)), "0123456789abcdefghijklmnopqrstu");

    auto text = drivermsg::textCommand("SET ADDRESS_INSTANCEID");
    EXPECT_EQ(uint32_t(text->payloadLength), 22u);
    // 33 + 22 = 55.
    EXPECT_EQ(text->totalSize(), 55u);
    EXPECT_EQ(std::memcmp(text->payload(), "SET ADDRESS_INSTANCEID", 22), 0);
    EXPECT_EQ(text->payload()[22], 0);  // in the block, outside L

    // One character outside the basic plane: two UTF-16 code units.
    auto ports = drivermsg::assignedPorts(wxString::FromUTF8("1=S\xF0\x9F\x98\x80.4"));
    const uint8_t expected[] = {'1', 0, '=', 0, 'S', 0, 0x3D, 0xD8, 0x00, 0xDE, '.', 0, '4', 0, 0, 0};
    ASSERT_EQ(uint32_t(ports->payloadLength), sizeof expected);
    EXPECT_EQ(std::memcmp(ports->payload(), expected, sizeof expected), 0);
    auto none = drivermsg::assignedPorts(wxString());
    // The empty string still gets its two-byte terminator, which `payloadLength` counts.
    EXPECT_EQ(uint32_t(none->payloadLength), 2u);
}

TEST(DriverMessages, ReadersCheckThatTheLengthMatchesTheBytes) {
    // L sits at bytes 29 to 32 as a little-endian 32-bit value. L = 4 gives 33 + 4 = 37 bytes, and
    // the port is at byte 33.
    std::vector<uint8_t> m(37, 0);
    m[29] = 4;
    m[33] = 9;
    EXPECT_TRUE(drivermsg::wholeMessage(m.data(), m.size(), nullptr));
    EXPECT_EQ(drivermsg::assignedPort(m.data(), m.size()), 9u);
    std::string why;
    EXPECT_FALSE(drivermsg::wholeMessage(m.data(), 36, &why));
    EXPECT_NE(why.find("33 + L = 37 but 36"), std::string::npos);
    // 20 bytes is shorter than the 33-byte header.
    EXPECT_FALSE(drivermsg::wholeMessage(m.data(), 20, nullptr));
    m[32] = 0xFF;  // L near 4 GiB: no wrap-around
    EXPECT_FALSE(drivermsg::wholeMessage(m.data(), m.size(), nullptr));
    EXPECT_FALSE(drivermsg::assignedPort(m.data(), m.size()));
    // The login answer reader uses the same length check, so L taken from byte 32's 0xFF fails
    // against 34 bytes.
    EXPECT_FALSE(drivermsg::loginAnswerVersion(m.data(), 34));
}
