// The pipe client against a real server on the socket: its replies, its limits
// and the error texts of every way a request can fail.

#include <gtest/gtest.h>

#include <filesystem>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "manager/service/WindowsIPCClient.h"
#include "tests/support/AssertCapture.h"
#include "tests/support/TestEnv.h"
#include "tests/support/TestPipeServer.h"

using testenv::TestPipeServer;

namespace {

// The socket path comes from VELM_PIPE_PATH, read on the first call and kept for every later test.
const std::string& pipePath() {
    static const std::string p = std::getenv("VELM_PIPE_PATH");
    return p;
}

// Frames the body behind a four-byte little-endian length. For example, frame(10, "FAIL")
// announces 10 bytes but sends 4, so the client sees the connection end in the middle of a reply.
std::string frame(uint32_t len, const std::string& body) {
    std::string s(4, '\0');
    for (int i = 0; i < 4; ++i) s[i] = static_cast<char>(len >> (8 * i));
    return s + body;
}

}  // namespace

TEST(WindowsIPCClient, NoServerMeansNotRunning) {
    // With no socket file at the path, the connect finds nothing to reach.
    std::filesystem::remove(pipePath());
    wxString reply, error;
    EXPECT_FALSE(WindowsIPCClient::sendRequest("LIST", reply, error));
    EXPECT_EQ(error, "ERROR: Velmora Manager is not running.");

    // A socket file left behind by a server that is gone counts the same.
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", pipePath().c_str());
    // Bound but never listening, then closed, the socket leaves a file at the path that refuses
    // every connection.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    ::close(fd);
    error.clear();
    EXPECT_FALSE(WindowsIPCClient::sendRequest("LIST", reply, error));
    EXPECT_EQ(error, "ERROR: Velmora Manager is not running.");
    std::filesystem::remove(pipePath());
}

TEST(WindowsIPCClient, RepliesAndFailuresOfTheServer) {
    // 1048576 bytes is the pipe's reply limit. A reply of exactly that size is accepted, and one
    // byte more fails with error 90.
    const std::string limit(1048576, 'r');
    struct Case {
        const char* name;
        TestPipeServer::Answer answer;
        bool ok;
        wxString reply;  // expected reply (checked when short)
        // Counted in wxString characters, not bytes. For example, "Grüße 东京" is G, r, ü, ß, e,
        // space and two ideographs, so 8.
        size_t replySize;
        wxString error;
    };
    const Case cases[] = {
        {"plain reply", TestPipeServer::reply("OK"), true, "OK", 2, ""},
        {"empty reply", TestPipeServer::reply(""), true, "", 0, ""},
        {"UTF-8 both ways", TestPipeServer::reply("Grüße 東京"), true, wxString::FromUTF8("Grüße 東京"), 8, ""},
        // Bytes that are not text read as U+FFFD, one per byte or per sequence
        // beyond U+10FFFF; the rest of the reply stays.
        {"reply that is not UTF-8", TestPipeServer::reply("\xff\xfe"), true, wxString(L"\uFFFD\uFFFD"), 2, ""},
        {"reply beyond U+10FFFF", TestPipeServer::reply("L\xF4\xB3\x96\x8Ct"), true, wxString(L"L\uFFFDt"), 3, ""},
        {"reply of exactly 1 MiB", TestPipeServer::reply(limit), true, "", 1048576, ""},
        {"reply over 1 MiB", TestPipeServer::reply(limit + "x"), false, "", 0,
         "ERROR: IPC client ReadFile failed, error 90 (Message too long)"},
        {"server closes mid-reply", {TestPipeServer::Answer::Raw, frame(10, "FAIL")}, false, "FAIL", 4,
         "ERROR: IPC client ReadFile failed, error 32 (Broken pipe)"},
        {"server closes without a reply", {TestPipeServer::Answer::CloseNoReply, ""}, false, "", 0,
         "ERROR: IPC client ReadFile failed, error 32 (Broken pipe)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh server per case gives the same answer whatever the request.
        TestPipeServer server(pipePath(), [&](const std::string&, int) { return c.answer; });
        ASSERT_EQ(server.openError(), 0);
        // Catches any toolkit assertion raised while the reply bytes are converted to text.
        AssertCapture asserts;
        wxString reply, error;
        EXPECT_EQ(WindowsIPCClient::sendRequest(wxString::FromUTF8("GET Grüße"), reply, error), c.ok);
        EXPECT_EQ(asserts.failures(), 0) << asserts.last();
        EXPECT_EQ(reply.length(), c.replySize);
        // Long replies are compared by length alone.
        if (c.replySize < 100) {
            EXPECT_EQ(reply, c.reply);
        }
        EXPECT_EQ(error, c.error);
        // The request must reach the server once, as exactly its UTF-8 bytes.
        EXPECT_EQ(server.requests(), std::vector<std::string>{"GET Grüße"});
    }
}

// A caller that expects a large reply raises the limit for its own request; the
// raised limit still holds, and the next request has the pipe's limit again.
TEST(WindowsIPCClient, ACallerMayTakeALargerReply) {
    const size_t raised = 4 * 1048576;
    std::string large(3 * 1048576, '\0');
    // A repeating alphabet, so a lost or reordered byte makes the comparison with the sent reply
    // fail.
    for (size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>('a' + i % 26);
    struct Case {
        const char* name;
        std::string reply;
        size_t limit;
        bool ok;
        wxString error;
    };
    const Case cases[] = {
        {"3 MiB under a raised limit", large, raised, true, ""},
        {"exactly the raised limit", std::string(raised, 'r'), raised, true, ""},
        {"over the raised limit", std::string(raised + 1, 'r'), raised, false,
         "ERROR: IPC client ReadFile failed, error 90 (Message too long)"},
        {"3 MiB under the pipe's limit", large, 1048576, false,
         "ERROR: IPC client ReadFile failed, error 90 (Message too long)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestPipeServer server(pipePath(), [&](const std::string&, int) { return TestPipeServer::reply(c.reply); });
        ASSERT_EQ(server.openError(), 0);
        WindowsIPCClient::Options options;
        options.replyLimit = c.limit;
        std::string reply;
        wxString error;
        EXPECT_EQ(WindowsIPCClient::sendRequestBytes("GET FULL STATE", reply, error, options), c.ok);
        EXPECT_EQ(error, c.error);
        // A failed call must leave the reply empty.
        EXPECT_TRUE(c.ok ? reply == c.reply : reply.empty());
    }
    // Without a limit of its own a request has the pipe's.
    TestPipeServer server(pipePath(), [&](const std::string&, int) { return TestPipeServer::reply(large); });
    ASSERT_EQ(server.openError(), 0);
    wxString reply, error;
    EXPECT_FALSE(WindowsIPCClient::sendRequest("GET FULL STATE", reply, error));
    EXPECT_EQ(error, "ERROR: IPC client ReadFile failed, error 90 (Message too long)");
}

TEST(WindowsIPCClient, ConcurrentCallersEachGetTheirOwnReply) {
    TestPipeServer server(pipePath(), [](const std::string& req, int) { return TestPipeServer::reply("re:" + req); });
    ASSERT_EQ(server.openError(), 0);
    std::vector<std::thread> threads;
    std::atomic<int> good{0};
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([t, &good] {
            for (int i = 0; i < 20; ++i) {
                wxString reply, error;
                const wxString req = wxString::Format("REQ %d %d", t, i);
                if (WindowsIPCClient::sendRequest(req, reply, error) && reply == "re:" + req) ++good;
            }
        });
    }
    for (auto& th : threads) th.join();
    // 8 threads of 20 requests each give 160. Each reply echoes its own request, so a reply that
    // went to the wrong caller would not be counted.
    EXPECT_EQ(good.load(), 160);
}
