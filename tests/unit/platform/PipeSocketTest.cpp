// The pipe framing on both ends: message limits, drop-and-skip of an oversized
// message, and what a reader sees when its peer goes away.

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <thread>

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

}  // namespace

TEST(PipeSocket, MessagesUpToTheLimitPassAndLargerOnesAreSkipped) {
    SocketPair p;
    const size_t limit = PipeSocket::kMessageLimit;
    std::thread writer;
    writeAsync(p.a,
               {std::string(limit, 'a'), std::string(limit + 1, 'b'), "", std::string(limit + 4096, 'c'),
                "after", std::string(1000, 'd')},
               writer);

    std::string got;
    int err = 0;
    ASSERT_EQ(p.b.readMessage(got, limit, err), PipeSocket::ReadResult::Complete);
    EXPECT_EQ(got.size(), limit);
    EXPECT_EQ(got.find_first_not_of('a'), std::string::npos);

    // The oversized message is read to its end and dropped: the next read starts
    // with the following message, not with the oversized one's tail.
    EXPECT_EQ(p.b.readMessage(got, limit, err), PipeSocket::ReadResult::TooLarge);
    ASSERT_EQ(p.b.readMessage(got, limit, err), PipeSocket::ReadResult::Complete);
    EXPECT_EQ(got, "");
    EXPECT_EQ(p.b.readMessage(got, limit, err), PipeSocket::ReadResult::TooLarge);
    ASSERT_EQ(p.b.readMessage(got, limit, err), PipeSocket::ReadResult::Complete);
    EXPECT_EQ(got, "after");
    ASSERT_EQ(p.b.readMessage(got, limit, err), PipeSocket::ReadResult::Complete);
    EXPECT_EQ(got, std::string(1000, 'd'));
    writer.join();

    p.a.close();
    EXPECT_EQ(p.b.readMessage(got, limit, err), PipeSocket::ReadResult::Closed);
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
        {"oversized, cut short", frame(0xFFFFFFFFu, std::string(3000, 'x')), PipeSocket::ReadResult::Broken, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SocketPair p;
        int err = 0;
        ASSERT_TRUE(p.a.writeRaw(c.bytes.data(), c.bytes.size(), err));
        p.a.close();
        std::string got;
        EXPECT_EQ(p.b.readMessage(got, 1024, err), c.expected);
        EXPECT_EQ(got, c.held);
    }
}

TEST(PipeSocket, ManyMessagesOnOneConnectionArriveWholeAndInOrder) {
    SocketPair p;
    std::vector<std::string> sent;
    for (int i = 0; i < 200; ++i) sent.push_back(std::string(static_cast<size_t>(i * 37 % 1500), char('A' + i % 26)));
    std::thread writer;
    writeAsync(p.a, sent, writer);
    for (const auto& expected : sent) {
        std::string got;
        int err = 0;
        ASSERT_EQ(p.b.readMessage(got, PipeSocket::kMessageLimit, err), PipeSocket::ReadResult::Complete);
        ASSERT_EQ(got, expected);
    }
    writer.join();
}
