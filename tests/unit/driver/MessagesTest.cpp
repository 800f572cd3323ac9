// The driver's message layouts, byte by byte, and the bounds of its readers.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "driver/Messages.h"
#include "driver/kernel/Framework.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A failed build leaves bytes null and compares as an empty vector.
Bytes bytesOf(const DRIVER_MSG& m) { return m.bytes ? Bytes(m.bytes, m.bytes + m.size) : Bytes{}; }

// A 33-byte header as the driver writes it.
Bytes header(uint8_t type, uint32_t timeout, uint32_t id, uint64_t cls, uint32_t address, uint32_t length) {
    Bytes b(33, 0);
    b[0] = type;
    for (int i = 0; i < 4; ++i) {
        b[1 + i] = static_cast<uint8_t>(timeout >> (8 * i));
        b[5 + i] = static_cast<uint8_t>(id >> (8 * i));
        b[25 + i] = static_cast<uint8_t>(address >> (8 * i));
        b[29 + i] = static_cast<uint8_t>(length >> (8 * i));
    }
    for (int i = 0; i < 8; ++i) b[17 + i] = static_cast<uint8_t>(cls >> (8 * i));
    return b;
}

Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

Bytes le32(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }

class DriverMessages : public ::testing::Test {
protected:
    kmodel::Framework fw;

    // Each block a test builds must be handed back to FreeDriverMsg, or its tag stays in the pool.
    void TearDown() override { EXPECT_TRUE(fw.poolInUse().empty()) << "a message block was not freed"; }
};

// Each builder is compared byte by byte and by tag, and its pool block must be exactly the
// message's size; the message is freed before the next case, so only the current tag is in the
// pool.
TEST_F(DriverMessages, EveryMessageTheDriverWritesIsByteExactWithItsTag) {
    const Bytes eight = {1, 2, 3, 4, 5, 6, 7, 8};
    const Bytes bulkOut = {0xAA, 0xBB, 0xCC};
    const Bytes iso(576, 0x5A);
    const ULONG isoOffsets[] = {0, 192, 384};
    struct Case {
        const char* name;
        std::function<DRIVER_MSG()> build;
        Bytes expected;
        const char* tag;
    };
    const Case cases[] = {
        {"login reply", [] { return BuildLoginAckMsg(0); }, header(5, 0, 0, 0, 0, 2) + Bytes{0, 3}, "kq02"},
        {"failed login reply", [] { return BuildLoginAckMsg(0xFF); }, header(5, 0, 0, 0, 0, 2) + Bytes{0xFF, 3}, "kq02"},
        {"logout reply", [] { return BuildLogoutAckMsg(); }, header(7, 0, 0, 0, 0, 0), "kq03"},
        {"abort pipe", [] { return BuildPipeRequestMsg(MSG_ABORT_PIPE, 9, 0x81); }, header(33, 0, 0, 3, 9, 4) + le32(0x81),
         "kq04"},
        {"reset pipe", [] { return BuildPipeRequestMsg(MSG_RESET_PIPE, 9, 0x02); }, header(31, 0, 0, 3, 9, 4) + le32(2),
         "kq04"},
        {"reset port", [] { return BuildResetPortMsg(77, 4); }, header(25, 0, 77, 6, 4, 0), "37kq"},
        {"port assignment", [] { return BuildPortAssignmentMsg(12, 130); }, header(56, 0, 0, 0, 12, 4) + le32(130),
         "kq11"},
        {"stream allocation keeps the low byte of the count",
         [] { return BuildAllocStreamsMsg(5, 3, 0x104, 0x83); },
         header(72, 0, 5, 1, 3, 9) + le32(4) + le32(1) + Bytes{0x83}, "kq37"},
        {"control OUT carries its data",
         [&] { return BuildCtrlMsg(11, 2, 3000, CTRL_SETUP{0x21, 0x09, 0x0200, 0x0001, 8}, eight.data()); },
         header(16, 3000, 11, 5, 2, 24) + Bytes(8, 0) + Bytes{0x21, 0x09, 0x00, 0x02, 0x01, 0x00, 0x08, 0x00} + eight,
         "kq06"},
        {"control IN has the setup only",
         [] { return BuildCtrlMsg(12, 2, 500, CTRL_SETUP{0x80, 0x06, 0x0100, 0, 8}, nullptr); },
         header(16, 500, 12, 5, 2, 16) + Bytes(8, 0) + Bytes{0x80, 0x06, 0x00, 0x01, 0x00, 0x00, 0x08, 0x00}, "kq06"},
        {"bulk OUT without short-transfer-ok",
         [&] { return BuildBulkMsg(MSG_BULK_INTERRUPT_TRANSFER, 3, 1, 0x02, false, 3, 3, bulkOut.data()); },
         header(21, 0, 3, 2, 1, 16) + le32(2) + Bytes{2} + le32(3) + le32(3) + bulkOut, "kq07"},
        {"interrupt IN with short-transfer-ok",
         [] { return BuildBulkMsg(MSG_BULK_INTERRUPT_TRANSFER, 4, 1, 0x81, true, 1, 64, nullptr); },
         header(21, 0, 4, 2, 1, 13) + le32(0x81) + Bytes{0} + le32(1) + le32(64), "kq07"},
        {"stream IN carries the stream id",
         [] { return BuildBulkMsg(MSG_BULK_STREAM_TRANSFER, 6, 1, 0x81, true, 7, 1024, nullptr); },
         header(76, 0, 6, 2, 1, 13) + le32(0x81) + Bytes{0} + le32(7) + le32(1024), "kq07"},
        {"isochronous OUT of three packets",
         [&] {
             // The isochronous payload is 629 bytes: 17 fixed bytes, then 12 per packet (a length
             // from the offset differences, 192 each, and 8 zero bytes), 36 in all, then the 576
             // data bytes.
             return BuildIsoMsg(ISO_MSG_PARAMS{8, 5, 0x03, false, true, 576, 1000, 3, isoOffsets, iso.data()});
         },
         header(39, 0, 8, 4, 5, 629) + le32(3) + Bytes{6} + le32(576) + le32(1000) + le32(3) + le32(192) + Bytes(8, 0) +
             le32(192) + Bytes(8, 0) + le32(192) + Bytes(8, 0) + iso,
         "kq05"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DRIVER_MSG m = c.build();
        ASSERT_NE(m.bytes, nullptr);
        EXPECT_EQ(bytesOf(m), c.expected);
        EXPECT_EQ(kmodel::Framework::tagText(m.tag), c.tag);
        EXPECT_EQ(fw.poolInUse()[c.tag].bytes, c.expected.size()) << "allocated at its exact size";
        FreeDriverMsg(&m);
    }
}

// The bulk payload has 13 fixed bytes, so data of limitPayload - 13 makes the total exactly
// MSG_MAX_TOTAL_SIZE and one byte more is refused.
TEST_F(DriverMessages, AMessageOverNineMebibytesIsNeverBuilt) {
    const ULONG limitPayload = static_cast<ULONG>(MSG_MAX_TOTAL_SIZE - 33);
    Bytes data(limitPayload, 1);
    // Exactly at the limit: built. One byte more, or a length that would wrap: refused.
    DRIVER_MSG atLimit = BuildBulkMsg(MSG_BULK_INTERRUPT_TRANSFER, 1, 1, 0x01, true, 3, limitPayload - 13, data.data());
    ASSERT_NE(atLimit.bytes, nullptr);
    EXPECT_EQ(atLimit.size, MSG_MAX_TOTAL_SIZE);
    FreeDriverMsg(&atLimit);
    DRIVER_MSG over = BuildBulkMsg(MSG_BULK_INTERRUPT_TRANSFER, 1, 1, 0x01, true, 3, limitPayload - 12, data.data());
    EXPECT_EQ(over.bytes, nullptr);
    // A payload length of 0xFFFFFFFF must be refused outright rather than wrap when 33 is added.
    EXPECT_EQ(AllocDriverMsg(21, 2, 1, 1, 0xFFFFFFFFull, TAG_BULK).bytes, nullptr);
    const ULONG offsets[1] = {0};
    ISO_MSG_PARAMS iso{1, 1, 0x81, true, false, 0, 0, 0xFFFFFFFFu, offsets, nullptr};
    EXPECT_EQ(BuildIsoMsg(iso).bytes, nullptr) << "12 x N passes the limit";
}

// Each reader takes a byte count and must refuse a buffer even one byte short of the fields it
// reads.
TEST_F(DriverMessages, ReadersStayInsideTheBytesTheyAreGiven) {
    Bytes ctrlAck = header(0, 0, 9, 5, 2, 16) + Bytes(8, 0) + le32(static_cast<uint32_t>(-32)) + le32(18);
    LONG status = 0, actual = 0;
    ASSERT_TRUE(CtrlAckRead(ctrlAck.data(), ctrlAck.size(), &status, &actual));
    EXPECT_EQ(status, -32);
    EXPECT_EQ(actual, 18);
    EXPECT_FALSE(CtrlAckRead(ctrlAck.data(), ctrlAck.size() - 1, &status, &actual));

    // After 12 leading bytes, each isochronous packet entry is 12 bytes, with 4 zero bytes, its
    // length and its status: packet 0 is 60 and 0xC0000011, packet 1 is 40 and 0.
    Bytes isoAck = header(0, 0, 9, 4, 2, 36) + le32(100) + Bytes(8, 0) + Bytes(4, 0) + le32(60) + le32(0xC0000011u) +
                   Bytes(4, 0) + le32(40) + le32(0);
    ULONG len = 0, st = 0;
    ASSERT_TRUE(IsoAckReadPacket(isoAck.data(), isoAck.size(), 1, &len, &st));
    EXPECT_EQ(len, 40u);
    EXPECT_TRUE(IsoAckReadPacket(isoAck.data(), isoAck.size(), 0, &len, &st));
    EXPECT_EQ(st, 0xC0000011u);
    EXPECT_FALSE(IsoAckReadPacket(isoAck.data(), isoAck.size(), 2, &len, &st));
    // 0x15555555 x 12 is 0xFFFFFFFC, so adding the 45 bytes before the entries would wrap past
    // 2^32 in 32-bit arithmetic.
    EXPECT_FALSE(IsoAckReadPacket(isoAck.data(), isoAck.size(), 0x15555555u, &len, &st)) << "12 x i must not wrap";

    MSG_HEADER_FIELDS h{};
    EXPECT_FALSE(MsgReadHeader(ctrlAck.data(), 32, &h));
    ASSERT_TRUE(MsgReadHeader(ctrlAck.data(), 33, &h));
    EXPECT_EQ(h.handlerClass, 5u);
    EXPECT_EQ(h.requestId, 9u);
    // 33 + 0xFFFFFFFF is 0x100000020, which shows the total is computed in 64 bits.
    EXPECT_EQ(MsgTotalSize(MSG_HEADER_FIELDS{0, 0, 0, 0, 0, 0xFFFFFFFFu}), 0x100000020ull) << "no wrap-around";

    // Classes 1, 2, 3 and 6 need a 4-byte acknowledgement payload, 4 needs 12 and 5 needs 16,
    // while 0 and 7 have no minimum.
    for (auto [cls, minimum] : std::vector<std::pair<ULONG64, ULONG>>{{1, 4}, {2, 4}, {3, 4}, {4, 12}, {5, 16}, {6, 4}, {0, 0}, {7, 0}})
        EXPECT_EQ(AckMinimumPayload(cls), minimum) << "class " << cls;
}

// The local address comes from the header's address field, the speed from payload byte 4, and the
// hub address from two little-endian bytes.
TEST_F(DriverMessages, BindRecordFieldsAndTheHubNameEndWithinTheirField) {
    Bytes bind = header(42, 0, 0, 0, 7, DEVICE_BIND_MIN_PAYLOAD) + Bytes(DEVICE_BIND_MIN_PAYLOAD, 0);
    bind[37] = 2;
    bind[65715] = 0x34;
    bind[65716] = 0x12;
    // A hub name filling its whole field with no NUL still comes out as a terminated string of 63
    // characters.
    for (size_t i = 65847; i < bind.size(); ++i) bind[i] = 'h';  // no NUL before the end
    DEVICE_BIND_FIELDS f{};
    ASSERT_TRUE(DeviceBindRead(bind.data(), bind.size(), &f));
    EXPECT_EQ(f.localAddress, 7u);
    EXPECT_EQ(f.speed, 2);
    EXPECT_EQ(f.hubAddress, 0x1234u);
    EXPECT_EQ(std::string(f.hubName), std::string(63, 'h'));

    EXPECT_FALSE(DeviceBindRead(bind.data(), bind.size() - 1, &f)) << "fewer bytes than the record";
    Bytes shortBind = header(42, 0, 0, 0, 7, DEVICE_BIND_MIN_PAYLOAD - 1) + Bytes(DEVICE_BIND_MIN_PAYLOAD - 1, 0);
    EXPECT_FALSE(DeviceBindRead(shortBind.data(), shortBind.size(), &f));

    Bytes mapping = header(85, 0, 0, 0, 0, 4) + Bytes{'1', 0, '2', 0};
    const UCHAR* text = nullptr;
    ULONG n = 0;
    ASSERT_TRUE(AssignedPortMappingRead(mapping.data(), mapping.size(), &text, &n));
    EXPECT_EQ(n, 4u);
    EXPECT_EQ(text, mapping.data() + 33);
    // A 4-byte mapping is returned in place at offset 33, while a payload of 8193 bytes is
    // refused.
    Bytes tooLong = header(85, 0, 0, 0, 0, 8193) + Bytes(8193, 0);
    EXPECT_FALSE(AssignedPortMappingRead(tooLong.data(), tooLong.size(), &text, &n));
    EXPECT_FALSE(AssignedPortMappingRead(mapping.data(), mapping.size() - 1, &text, &n));
}

}  // namespace
