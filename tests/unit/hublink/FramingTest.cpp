// Framing over a real loopback TCP socket: what sendMsg puts on the wire, and which
// frames readMsg accepts or refuses, with the log line of each refusal.

#include <gtest/gtest.h>
#include <lz4.h>

#include <cstring>
#include <functional>
#include <random>
#include <thread>
#include <vector>

#include "manager/hublink/transport/FrameCodec.h"
#include "manager/hublink/transport/HubMessage.h"
#include "manager/hublink/transport/TCPTransport.h"
#include "tests/support/FakeApplication.h"
#include "tests/support/LogCapture.h"
#include "tests/support/LoopbackPair.h"
#include "tests/support/TestTransportOwner.h"

namespace {

using Bytes = std::vector<uint8_t>;
constexpr uint32_t kMax = 9437184;

// Builds a message's raw bytes. It fills the payload only when there is one, because a zero-length
// payload has nothing to copy, and returns header plus payload as one byte vector.
Bytes messageBytes(uint8_t type, uint32_t address, const Bytes& payload) {
    HubMessagePtr m(HubMessage::create(type, static_cast<uint32_t>(payload.size())));
    m->address = address;
    if (!payload.empty()) std::memcpy(m->payload(), payload.data(), payload.size());
    return Bytes(m->bytes(), m->bytes() + m->totalSize());
}

// Repeats the 14-character text "usb hub frame " so that LZ4 shrinks the payload a lot.
Bytes compressible(size_t n) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>("usb hub frame "[i % 14]);
    return b;
}

// Fixed seed 99, so every run produces the same incompressible bytes and a failing case can be
// reproduced.
Bytes noise(size_t n) {
    std::mt19937 gen(99);
    Bytes b(n);
    for (auto& x : b) x = static_cast<uint8_t>(gen());
    return b;
}

// Writes the frame header through FrameCodec and then appends the body unchanged. The sizes given
// need not match the body, which lets receive cases build frames that lie about their lengths.
Bytes frame(uint32_t compressedSize, uint32_t uncompressedSize, const Bytes& body) {
    Bytes f(FrameCodec::kHeaderSize);
    FrameCodec::writeHeader(f.data(), {compressedSize, uncompressedSize});
    f.insert(f.end(), body.begin(), body.end());
    return f;
}

// A compressed size of 0 marks a plain frame, whose body is the message itself.
Bytes plainFrame(const Bytes& msg) { return frame(0, static_cast<uint32_t>(msg.size()), msg); }

Bytes lz4(const Bytes& in) {
    // LZ4_compressBound gives the largest output LZ4 can produce for this input, so the buffer
    // always fits the compressed block.
    Bytes out(static_cast<size_t>(LZ4_compressBound(static_cast<int>(in.size()))));
    int n = LZ4_compress_default(reinterpret_cast<const char*>(in.data()), reinterpret_cast<char*>(out.data()),
                                 static_cast<int>(in.size()), static_cast<int>(out.size()));
    // Trims the buffer to the bytes LZ4 actually wrote.
    out.resize(static_cast<size_t>(n));
    return out;
}

Bytes compressedFrame(const Bytes& msg) {
    Bytes body = lz4(msg);
    return frame(static_cast<uint32_t>(body.size()), static_cast<uint32_t>(msg.size()), body);
}

// A message of exactly size bytes (size >= 33) whose payload compresses well.
Bytes messageOfSize(uint32_t size, bool compressiblePayload = true) {
    // HubMessage::kHeaderSize is taken from the requested total, so the finished message is
    // exactly size bytes long. For example, 385 gives a 352-byte payload.
    const size_t payload = size - HubMessage::kHeaderSize;
    return messageBytes(40, 3, compressiblePayload ? compressible(payload) : noise(payload));
}

struct Case {
    std::string name;
    // Send cases: the message handed to sendMsg. Receive cases: empty.
    std::function<Bytes()> toSend;
    // Receive cases: the bytes the peer writes.
    std::function<Bytes()> toReceive;
    // SentPlain and SentCompressed check the frame the peer reads. Accepted, Refused and
    // RefusedSilently check what readMsg returns and whether an error line was logged.
    // RefusedBeforeWriting checks that sendMsg fails and that no byte reaches the peer.
    enum Expect { SentPlain, SentCompressed, Accepted, Refused, RefusedSilently, RefusedBeforeWriting } expect;
    std::string logText;  // the refusal's line (prefix), for Refused
};

// Makes gtest print a failing parameter by its case name instead of dumping the struct's bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class Framing : public ::testing::TestWithParam<Case> {
protected:
    void SetUp() override {
        ASSERT_TRUE(pair.isOk());
        // Hands the local end of the loopback pair to the transport; the test then speaks as the
        // hub through the peer end.
        transport = std::make_unique<TCPTransport>(pair.takeLocal(), &app, "127.0.0.1", pair.port(), false);
        ASSERT_TRUE(transport->isOk());
        // The owner records whether the transport reported an error; the send cases check that
        // flag.
        transport->setOwner(&owner);
    }

    FakeApplication app;
    TestTransportOwner owner;
    LoopbackPair pair;
    // Declared after app, owner and pair, so the transport is destroyed before the objects it was
    // given.
    std::unique_ptr<TCPTransport> transport;
    LogCapture log;
};

TEST_P(Framing, OverRealSocket) {
    const Case& c = GetParam();
    if (c.toSend) {
        const Bytes msg = c.toSend();
        // Over-long cases claim a payload longer than the block: the claim alone must
        // refuse the message, before any payload byte is read.
        auto* m = HubMessage::copyOf(msg.data(), static_cast<uint32_t>(msg.size()));
        GrowableBuffer frameBuffer;
        const bool sent = transport->sendMsg(m, frameBuffer);
        if (c.expect == Case::RefusedBeforeWriting) {
            EXPECT_FALSE(sent);
            EXPECT_TRUE(owner.error);
            EXPECT_TRUE(log.contains(c.logText, wxLOG_Error)) << log.dump();
            // Gives any stray bytes time to arrive before the peer's pending count is checked.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            EXPECT_EQ(pair.peerPending(), 0) << "no byte may reach the hub";
            HubMessage::destroy(m);  // a refused message stays the caller's
            return;
        }
        ASSERT_TRUE(sent);
        EXPECT_FALSE(owner.error);
        uint8_t header[8];
        ASSERT_TRUE(pair.peerRead(header, 8));
        // The peer decodes the header exactly as a hub would. The uncompressed size must equal the
        // whole message, whether or not compression was used.
        const auto h = FrameCodec::readHeader(header);
        EXPECT_EQ(h.uncompressedSize, msg.size());
        // FrameCodec::bodySize decides how many bytes follow the header, so a wrong length would
        // show up as a short read or as leftover bytes.
        Bytes body(FrameCodec::bodySize(h));
        ASSERT_TRUE(pair.peerRead(body.data(), static_cast<unsigned>(body.size())));
        if (c.expect == Case::SentPlain) {
            EXPECT_EQ(h.compressedSize, 0u);
            EXPECT_EQ(body, msg);
        } else {
            EXPECT_GT(h.compressedSize, 0u);
            // A compressed frame must not be larger than the message it replaces.
            EXPECT_LE(h.compressedSize, msg.size());
            Bytes back(msg.size());
            // Decompressing must give back exactly the message's length and bytes.
            EXPECT_EQ(LZ4_decompress_safe(reinterpret_cast<const char*>(body.data()),
                                          reinterpret_cast<char*>(back.data()), static_cast<int>(body.size()),
                                          static_cast<int>(back.size())),
                      static_cast<int>(msg.size()));
            EXPECT_EQ(back, msg);
        }
        return;
    }

    const Bytes wire = c.toReceive();
    // Large frames exceed the socket buffers: the peer writes while the transport reads.
    std::thread writer([&] { pair.peerWrite(wire.data(), static_cast<unsigned>(wire.size())); });
    // Blocks until one whole frame has been read and checked, or refused.
    HubMessagePtr got(transport->readMsg());
    // Joined before any check, so the writer thread never outlives the wire buffer it reads from.
    writer.join();
    if (c.expect == Case::Accepted) {
        ASSERT_TRUE(got) << log.dump();
        const auto h = FrameCodec::readHeader(wire.data());
        ASSERT_EQ(got->totalSize(), h.uncompressedSize);
        // The message handed over is the one that was framed, byte for byte.
        Bytes expected = h.compressedSize ? Bytes() : Bytes(wire.begin() + 8, wire.end());
        if (h.compressedSize) {
            expected.resize(h.uncompressedSize);
            LZ4_decompress_safe(reinterpret_cast<const char*>(wire.data() + 8),
                                reinterpret_cast<char*>(expected.data()), static_cast<int>(h.compressedSize),
                                static_cast<int>(h.uncompressedSize));
        }
        EXPECT_TRUE(std::memcmp(got->bytes(), expected.data(), expected.size()) == 0);
        // An empty text matches any line, so this asserts that no error at all was logged.
        EXPECT_FALSE(log.contains("", wxLOG_Error)) << log.dump();
    } else {
        EXPECT_FALSE(got);
        // RefusedSilently means readMsg returns nothing and logs no error, as with the empty
        // frame.
        if (c.expect == Case::Refused)
            EXPECT_TRUE(log.contains(c.logText, wxLOG_Error)) << "want: " << c.logText << "\n" << log.dump();
        else
            EXPECT_FALSE(log.contains("", wxLOG_Error)) << log.dump();
    }
}

// Overwrites the 4-byte payload-length field at offset 29 in native byte order and leaves the
// payload as it is. The message then claims 33 plus payloadLength bytes; for example, a 7-byte
// payload set to 10 claims 43 while holding 40.
Bytes withPayloadLength(Bytes msg, uint32_t payloadLength) {
    std::memcpy(msg.data() + 29, &payloadLength, 4);
    return msg;
}

std::vector<Case> cases() {
    // 384 plain against 385 compressed pins the size at which compressible messages start being
    // compressed. The send sizes in the error lines are 33 plus the claimed payload: kMax - 32
    // gives 9437185, and 0xFFFFFFF0 gives 4294967313, which is printed without wrapping to 32
    // bits.
    std::vector<Case> v = {
        {"Send384BytesPlain", [] { return messageOfSize(384); }, {}, Case::SentPlain, ""},
        {"Send385CompressibleCompressed", [] { return messageOfSize(385); }, {}, Case::SentCompressed, ""},
        {"Send64KiBNoisePlain", [] { return messageOfSize(65536, false); }, {}, Case::SentPlain, ""},
        {"SendMaximumCompressed", [] { return messageOfSize(kMax); }, {}, Case::SentCompressed, ""},
        {"SendOver9MiBRefusedBeforeWriting", [] { return withPayloadLength(messageOfSize(64), kMax - 32); }, {},
         Case::RefusedBeforeWriting, "Msg too big (9437185 bytes) to send!"},
        {"SendPayloadLengthNear4GiBRefused", [] { return withPayloadLength(messageOfSize(64), 0xFFFFFFF0u); }, {},
         Case::RefusedBeforeWriting, "Msg too big (4294967313 bytes) to send!"},

        {"ReceiveSmallPlain", {}, [] { return plainFrame(messageBytes(20, 1, {1, 2, 3})); }, Case::Accepted, ""},
        {"ReceiveSmallCompressed", {}, [] { return compressedFrame(messageBytes(20, 1, {1, 2, 3})); },
         Case::Accepted, ""},
        {"ReceiveLargePlain", {}, [] { return plainFrame(messageOfSize(200000)); }, Case::Accepted, ""},
        {"ReceiveMaximumPlain", {}, [] { return plainFrame(messageOfSize(kMax, false)); }, Case::Accepted, ""},
        {"ReceiveMaximumCompressed", {}, [] { return compressedFrame(messageOfSize(kMax)); }, Case::Accepted, ""},
        {"ReceiveUncompressedOverLimit", {}, [] { return frame(0, kMax + 1, {}); }, Case::Refused,
         "Data stream corruption, compressedSize=0, uncompressedSize=9437185"},
        {"ReceiveCompressedOverLimit", {}, [] { return frame(kMax + 1, 100, {}); }, Case::Refused,
         "Data stream corruption, compressedSize=9437185, uncompressedSize=100"},
        {"ReceiveLengthMismatch", {}, [] { return plainFrame(withPayloadLength(messageBytes(20, 1, Bytes(7)), 10)); },
         Case::Refused, "Bad protocol message length (got 40, expected 43)"},
        {"ReceiveCompressedLengthMismatch", {},
         [] { return compressedFrame(withPayloadLength(messageOfSize(2000), 5)); }, Case::Refused,
         "Bad protocol message length (got 2000, expected 38)"},
        {"ReceivePayloadLengthNear4GiB", {},
         [] { return plainFrame(withPayloadLength(messageBytes(20, 1, Bytes(7)), 0xFFFFFFFFu)); }, Case::Refused,
         "Bad protocol message length (got 40, expected 4294967328)"},
        {"ReceiveCorruptLz4", {},
         [] {
             Bytes body = lz4(messageOfSize(400));
             body[0] = 0xFF;  // literal length runs past the block
             // Cut to 12 bytes, so the error text carries the uncompressed and compressed sizes,
             // 400 and 12.
             body.resize(12);
             return frame(static_cast<uint32_t>(body.size()), 400, body);
         },
         Case::Refused, "Message decompression error (400:12:"},
        {"ReceiveShortDecompression", {},
         [] {
             // A whole block of a 100-byte message, framed as if it held 150 bytes.
             Bytes msg = withPayloadLength(messageOfSize(100), 150 - 33);
             // The message's own header claims 150 bytes, matching the frame, so only the
             // decompressed count of 100 differs from the claim.
             Bytes body = lz4(msg);
             return frame(static_cast<uint32_t>(body.size()), 150, body);
         },
         Case::Refused, "Message decompression error (150:"},
        {"ReceiveEmptyFrame", {}, [] { return frame(0, 0, {}); }, Case::RefusedSilently, ""},
    };
    // Sizes too short for a header, plain and compressed.
    for (uint32_t n : {1u, 2u, 8u, 29u, 32u}) {
        // Every size below the 33-byte header fails the length check whether it arrives plain or
        // compressed, and the expected length is always 33.
        const std::string text = "Bad protocol message length (got " + std::to_string(n) + ", expected 33)";
        v.push_back({"ReceiveTooShortPlain" + std::to_string(n), {}, [n] { return frame(0, n, Bytes(n, 0xFF)); },
                     Case::Refused, text});
        v.push_back({"ReceiveTooShortCompressed" + std::to_string(n), {},
                     [n] {
                         // Even tiny inputs are compressed, so the header check is also reached
                         // after decompression.
                         Bytes body = lz4(Bytes(n, 0xFF));
                         return frame(static_cast<uint32_t>(body.size()), n, body);
                     },
                     Case::Refused, text});
    }
    return v;
}

// Case names become test names, so each one must be unique and made of identifier characters.
INSTANTIATE_TEST_SUITE_P(Table, Framing, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

}  // namespace
