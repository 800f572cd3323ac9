// The server end of the pipe as a client sees it over the real socket: requests up
// to the limit are answered, a larger one gets no reply, and the connection goes
// on serving the next request.

#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/PipeSocket.h"
#include "tests/support/TestPipeServer.h"

using testenv::TestPipeServer;

TEST(PipeServerEnd, OversizedRequestGetsNoReplyAndTheConnectionStaysUsable) {
    const std::string path = std::getenv("VELM_PIPE_PATH");
    TestPipeServer server(path, [](const std::string& req, int) {
        return TestPipeServer::reply("size " + std::to_string(req.size()));
    });
    ASSERT_EQ(server.openError(), 0);

    int err = 0;
    PipeSocket client = PipeSocket::connectTo(path, err);
    ASSERT_TRUE(client.valid()) << err;
    std::string reply;

    ASSERT_TRUE(client.writeMessage(std::string(1048576, 'a'), err));
    ASSERT_EQ(client.readMessage(reply, PipeSocket::kMessageLimit, err), PipeSocket::ReadResult::Complete);
    EXPECT_EQ(reply, "size 1048576");

    // Too large: no reply. The next request on the same connection is answered,
    // and it is the first reply that arrives.
    ASSERT_TRUE(client.writeMessage(std::string(1048577, 'b'), err));
    ASSERT_TRUE(client.writeMessage(std::string(1048576 + 600, 'c'), err));
    ASSERT_TRUE(client.writeMessage("ping", err));
    ASSERT_EQ(client.readMessage(reply, PipeSocket::kMessageLimit, err), PipeSocket::ReadResult::Complete);
    EXPECT_EQ(reply, "size 4");
    EXPECT_EQ(server.tooLargeCount(), 2);
    EXPECT_EQ(server.requests().size(), 2u);

    // Several requests in sequence: one reply each, in order.
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(client.writeMessage(std::string(size_t(i), 'x'), err));
    for (int i = 0; i < 20; ++i) {
        ASSERT_EQ(client.readMessage(reply, PipeSocket::kMessageLimit, err), PipeSocket::ReadResult::Complete);
        EXPECT_EQ(reply, "size " + std::to_string(i));
    }
}
