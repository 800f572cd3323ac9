// The pipe framing on both ends: message limits, drop-and-skip of an oversized
// message, and what a reader sees when its peer goes away.

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <string>
#include <thread>
#include <vector>

#include "platform/PipeSocket.h"

namespace {

struct SocketPair {
    PipeSocket a, b;
    SocketPair() {
        int fds[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        a = PipeSocket(fds[0]);
        b = PipeSocket(fds[1]);
    }
};

std::string frame(uint32_t len, const std::string& body) {
    std::string s(4, '\0');
    for (int i = 0; i < 4; ++i) s[i] = static_cast<char>(len >> (8 * i));
    return s + body;
}

// Writes on a thread: the messages here are larger than the socket buffer.
void writeAsync(PipeSocket& to, std::vector<std::string> messages, std::thread& t) {
    t = std::thread([&to, messages = std::move(messages)] {
        int err = 0;
        for (const auto& m : messages) to.writeMessage(m, err);
    });
}

// The read sizes a reader may ask for: the pipe's 512 bytes, an odd size that
// splits every message unevenly, and the large reads of the client's replies.
const size_t kChunks[] = {PipeSocket::kChunkSize, 1000, 64 * 1024};

}  // namespace

TEST(PipeSocket, MessagesUpToTheLimitPassAndLargerOnesAreSkipped) {
    for (const size_t chunk : kChunks) {
        SCOPED_TRACE("reads of " + std::to_string(chunk));
        SocketPair p;
        const size_t limit = PipeSocket::kMessageLimit;
        std::thread writer;
        // A pattern that shows any byte out of its place.
        std::string first(limit, '\0');
        for (size_t i = 0; i < limit; ++i) first[i] = static_cast<char>('a' + i % 23);
        writeAsync(p.a,
                   {first, std::string(limit + 1, 'b'), "", std::string(limit + 4096, 'c'), "after",
                    std::string(1000, 'd')},
                   writer);

        std::string got;
        int err = 0;
        ASSERT_EQ(p.b.readMessage(got, limit, err, chunk), PipeSocket::ReadResult::Complete);
        EXPECT_TRUE(got == first);

        // The oversized message is read to its end and dropped: the next read starts
        // with the following message, not with the oversized one's tail.
        EXPECT_EQ(p.b.readMessage(got, limit, err, chunk), PipeSocket::ReadResult::TooLarge);
        EXPECT_EQ(got, "");
        ASSERT_EQ(p.b.readMessage(got, limit, err, chunk), PipeSocket::ReadResult::Complete);
        EXPECT_EQ(got, "");
        EXPECT_EQ(p.b.readMessage(got, limit, err, chunk), PipeSocket::ReadResult::TooLarge);
        ASSERT_EQ(p.b.readMessage(got, limit, err, chunk), PipeSocket::ReadResult::Complete);
        EXPECT_EQ(got, "after");
        ASSERT_EQ(p.b.readMessage(got, limit, err, chunk), PipeSocket::ReadResult::Complete);
        EXPECT_EQ(got, std::string(1000, 'd'));
        writer.join();

        p.a.close();
        EXPECT_EQ(p.b.readMessage(got, limit, err, chunk), PipeSocket::ReadResult::Closed);
    }
}

// A reader that expects large messages raises its own limit; the same socket
// still refuses what passes it.
TEST(PipeSocket, ALargerLimitTakesLargerMessages) {
    SocketPair p;
    const size_t limit = 3 * PipeSocket::kMessageLimit;
    std::string big(limit, '\0');
    for (size_t i = 0; i < limit; ++i) big[i] = static_cast<char>('A' + i % 29);
    std::thread writer;
    writeAsync(p.a, {big, std::string(limit + 1, 'b'), "next"}, writer);
    std::string got;
    int err = 0;
    ASSERT_EQ(p.b.readMessage(got, limit, err, 64 * 1024), PipeSocket::ReadResult::Complete);
    EXPECT_TRUE(got == big);
    EXPECT_EQ(p.b.readMessage(got, limit, err, 64 * 1024), PipeSocket::ReadResult::TooLarge);
    ASSERT_EQ(p.b.readMessage(got, limit, err, 64 * 1024), PipeSocket::ReadResult::Complete);
    EXPECT_EQ(got, "next");
    writer.join();
}

TEST(PipeSocket, PeerGoingAwayInsideAMessageIsBrokenNotComplete) {
    struct Case {
        const char* name;
        std::string bytes;  // what the peer writes before it closes
        PipeSocket::ReadResult expected;
        std::string held;  // what the reader holds afterwards
    };
    const Case cases[] = {
        {"nothing", "", PipeSocket::ReadResult::Closed, ""},
        {"half a header", std::string("\x05\x00", 2), PipeSocket::ReadResult::Broken, ""},
        {"header only", frame(5, ""), PipeSocket::ReadResult::Broken, ""},
        {"part of the body", frame(5, "ab"), PipeSocket::ReadResult::Broken, "ab"},
        {"most of a long body", frame(1000, std::string(999, 'm')), PipeSocket::ReadResult::Broken,
         std::string(999, 'm')},
        {"oversized, cut short", frame(0xFFFFFFFFu, std::string(3000, 'x')), PipeSocket::ReadResult::Broken, ""},
    };
    for (const Case& c : cases) {
        for (const size_t chunk : kChunks) {
            SCOPED_TRACE(std::string(c.name) + ", reads of " + std::to_string(chunk));
            SocketPair p;
            int err = 0;
            ASSERT_TRUE(p.a.writeRaw(c.bytes.data(), c.bytes.size(), err));
            p.a.close();
            std::string got;
            EXPECT_EQ(p.b.readMessage(got, 1024, err, chunk), c.expected);
            EXPECT_EQ(got, c.held);
        }
    }
}

TEST(PipeSocket, ManyMessagesOnOneConnectionArriveWholeAndInOrder) {
    SocketPair p;
    std::vector<std::string> sent;
    for (int i = 0; i < 200; ++i) sent.push_back(std::string(static_cast<size_t>(i * 37 % 1500), char('A' + i % 26)));
    for (const size_t chunk : kChunks) {
        SCOPED_TRACE("reads of " + std::to_string(chunk));
        std::thread writer;
        writeAsync(p.a, sent, writer);
        for (const auto& expected : sent) {
            std::string got;
            int err = 0;
            ASSERT_EQ(p.b.readMessage(got, PipeSocket::kMessageLimit, err, chunk), PipeSocket::ReadResult::Complete);
            ASSERT_EQ(got, expected);
        }
        writer.join();
    }
}
