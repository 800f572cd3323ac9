// The pipe client's check of the server it reached, with the server's identity
// handed in: a socket served by another user cannot be made here without root
// (PipeAccess covers the real switch of users where the tests run as root).

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <unistd.h>

#include "platform/PipeClient.h"
#include "tests/support/TestPipeServer.h"

TEST(PipeClient, TrustsOnlyRootOrItsOwnUid) {
    const uid_t self = ::geteuid();
    const uid_t other = self == 0 ? 1000 : (self == 4242 ? 4243 : 4242);
    struct Case {
        const char* name;
        bool readable;
        uid_t server;
        PipeClient::Status status;
        int err;
    };
    const Case cases[] = {
        {"root", true, 0, PipeClient::Status::Connected, 0},
        {"own uid", true, self, PipeClient::Status::Connected, 0},
        {"another user squatting the path", true, other, PipeClient::Status::NotRunning, 0},
        {"credentials the kernel cannot tell", false, 0, PipeClient::Status::Failed, EINVAL},
    };
    testenv::TestPipeServer server(std::getenv("VELM_PIPE_PATH"),
                                   [](const std::string&, int) { return testenv::TestPipeServer::reply("OK"); });
    ASSERT_EQ(server.openError(), 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PipeClient::Status status;
        int err = -1;
        PipeSocket s = PipeClient::connect(status, err, std::chrono::milliseconds(1000),
                                           [&](const PipeSocket&, uid_t& uid, pid_t& pid, int& e) {
                                               uid = c.server;
                                               pid = 1;
                                               e = c.readable ? 0 : EINVAL;
                                               return c.readable;
                                           });
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(err, c.err);
        EXPECT_EQ(s.valid(), c.status == PipeClient::Status::Connected);
    }
}
