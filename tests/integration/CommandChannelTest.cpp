// The command channel of the real window-less instance ("velmmanager -n"): the
// command tool's replies and exit codes, the access gate for a caller of another
// user, and bad input on the real pipe socket, after each of which "VERSION" still
// answers; the instance still ends with 0 when it is stopped with clients hanging.

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "platform/PipeSocket.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/FileText.h"
#include "tests/support/ServiceInstance.h"
#include "tests/support/TestEnv.h"

namespace {

using Instance = testenv::ServiceInstance;

testenv::RunResult tool(const std::vector<std::string>& args, const testenv::EnvChanges& extra = {}) {
    return testenv::commandTool(args, extra);
}

// A raw client on the pipe socket. Like the real client it tries again while
// every accept slot is taken (right after a burst of clients).
PipeSocket connectPipe(const std::string& path) {
    int err = 0;
    PipeSocket s;
    testenv::waitFor([&] {
        s = PipeSocket::connectTo(path, err);
        return s.valid() || err != EAGAIN;
    });
    EXPECT_TRUE(s.valid()) << "connect: " << err;
    return s;
}

// One request and its reply on an open connection; "<none>" when none came.
std::string ask(PipeSocket& s, const std::string& request) {
    int err = 0;
    if (!s.writeMessage(request, err)) return "<write failed>";
    std::string reply;
    if (s.readMessage(reply, PipeSocket::kMessageLimit, err) != PipeSocket::ReadResult::Complete) return "<none>";
    return reply;
}

std::string ask(const std::string& path, const std::string& request) {
    PipeSocket s = connectPipe(path);
    return ask(s, request);
}

}  // namespace

TEST(CommandChannel, CommandToolRepliesAndExitCodes) {
    // The instance's own refresh (every 30 s at the least) would mark a full state
    // too: once a day, it cannot fall inside the test however slow the machine.
    testenv::writeInstanceSettings("tool", "[General]\nAutoRefreshLookupPeriod=86400\n");
    Instance instance("tool");
    ASSERT_TRUE(instance.ready()) << instance.log();
    struct Case {
        std::vector<std::string> args;
        std::string out;  // the start of standard output
        int exitCode;
    };
    const Case cases[] = {
        {{"-t", "VERSION"}, "3.1.26.1\n", 0},
        {{"version"}, "3.1.26.1\n", 0},
        {{"-t", "IS SERVICE"}, "TRUE\n", 0},
        {{"-t", "NO SUCH WORD"}, "ERROR: Unknown IPC request\n", 2},
        {{"list", "full"}, " Velmora Manager, below are the available devices:\n\n", 0},
        {{"-t", "LIST"}, " Velmora Manager, below are the available devices:\n\n", 0},
        {{"-t", "HELP"}, "\nVelmora\xC2\xAE Manager (v3.1.26.1)\n", 0},
        {{"-t", "EXIT"}, "OK\n", 0},  // the service's manager keeps running
        {{"-t", "VERSION"}, "3.1.26.1\n", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.back());
        const auto r = tool(c.args);
        EXPECT_EQ(r.exitCode, c.exitCode);
        EXPECT_EQ(r.out.substr(0, c.out.size()), c.out) << r.out;
    }
    EXPECT_TRUE(tool({"-t", "LIST"}).out.find("Velmora Manager is running as a service\n") != std::string::npos);

    // A refresh sent as an event (as the service-mode window does) marks the next
    // full state, and only that one.
    EXPECT_EQ(tool({"-t", "EVT,<EmptyPayload eventId=\"108\"/>"}).out, "OK\n");
    EXPECT_NE(tool({"-t", "GET FULL STATE"}).out.find("<clear_connections/>"), std::string::npos);
    EXPECT_EQ(tool({"-t", "GET FULL STATE"}).out.find("clear_connections"), std::string::npos);

    // STOP_SVC answers and ends the instance with 0.
    const auto r = tool({"-t", "STOP_SVC"});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, "OK\n");
    EXPECT_EQ(instance.process().waitExit(testenv::kPatience), std::optional<int>(0)) << instance.log();
    // Nobody serves the pipe any more.
    const auto gone = tool({"-t", "VERSION"});
    EXPECT_EQ(gone.exitCode, 2);
    EXPECT_EQ(gone.out, "ERROR: Velmora Manager is not running.\n");
}

// "-t -": the command text comes from standard input, so that a password never
// shows in the process list.
TEST(CommandChannel, CommandToolReadsTheCommandFromStandardInput) {
    Instance instance("stdin");
    ASSERT_TRUE(instance.ready()) << instance.log();
    struct Case {
        std::string input;
        std::string out;
        int exitCode;
    };
    const Case cases[] = {
        {"VERSION\n", "3.1.26.1\n", 0},
        {"version", "3.1.26.1\n", 0},
        {"NO SUCH WORD\r\n", "ERROR: Unknown IPC request\n", 2},
        // The password's commas stay with it; the unknown hub is the answer.
        {"CONNECT DEVICE,NoSuchHub.1201,se,cret\n", "ERROR: Invalid address\n", 2},
        {"", "ERROR: no command on standard input\n", 2},
        {"\n", "ERROR: no command on standard input\n", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        const std::string out = instance.folder() + "/tool.out";
        testenv::EnvChanges env = testenv::headless();
        env["VELM_PIPE_PATH"] = instance.pipe();
        testenv::ChildProcess toolProcess({testenv::buildDir() + "/velmmanager", "-t", "-"},
                                          testenv::ChildOptions().environment(env).output(out, "").inputPipe());
        ASSERT_TRUE(toolProcess.running());
        ASSERT_TRUE(toolProcess.writeStdin(c.input.data(), c.input.size()));
        toolProcess.closeStdin();
        EXPECT_EQ(toolProcess.waitExit(std::chrono::seconds(60)), std::optional<int>(c.exitCode));
        EXPECT_EQ(readFile(out), c.out);
    }
    EXPECT_EQ(instance.log().find("se,cret"), std::string::npos);
}

// An instance run as root, asked by another user: "IS SERVICE" answers with
// NOAUTH and every other word is refused; root gets everything.
TEST(CommandChannel, CallerOfAnotherUserGetsOnlyWhatTheGateAllows) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the caller as another user";
    if (std::system("command -v setpriv >/dev/null 2>&1") != 0) GTEST_SKIP() << "setpriv is not installed";
    // The other user must reach the socket: a folder it may enter, outside the test
    // folder, and a socket it may connect to.
    char shared[] = "/tmp/velm-access-XXXXXX";
    ASSERT_NE(::mkdtemp(shared), nullptr);
    ::chmod(shared, 0755);
    const std::string pipe = std::string(shared) + "/pipe";
    {
        Instance instance("access", pipe);
        ASSERT_TRUE(instance.ready()) << instance.log();
        ASSERT_EQ(::chmod(pipe.c_str(), 0666), 0);
        struct Case {
            const char* request;
            std::string nobody;
            int nobodyExit;
            std::string root;
        };
        const Case cases[] = {
            {"IS SERVICE", "TRUE,NOAUTH\n", 0, "TRUE\n"},
            {"VERSION", "ERROR: Invalid access for action\n", 2, "3.1.26.1\n"},
            {"SHOW", "ERROR: Invalid access for action\n", 2, "OK\n"},
            {"NO SUCH WORD", "ERROR: Invalid access for action\n", 2, "ERROR: Unknown IPC request\n"},
            {"STOP_SVC", "ERROR: Invalid access for action\n", 2, ""},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.request);
            const auto other = testenv::runProgram(
                {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", testenv::buildDir() + "/velmmanager",
                 "-t", c.request},
                {{"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}, {"VELM_PIPE_PATH", pipe},
                 {"HOME", "/nonexistent"}, {"ASAN_OPTIONS", "detect_leaks=0"}},
                std::chrono::seconds(60));
            EXPECT_EQ(other.out, c.nobody) << other.err;
            EXPECT_EQ(other.exitCode, c.nobodyExit);
            if (!c.root.empty()) {
                EXPECT_EQ(ask(pipe, c.request) + "\n", c.root);
            }
        }
        EXPECT_TRUE(instance.process().running());
        EXPECT_EQ(ask(pipe, "STOP_SVC"), "OK");
        EXPECT_EQ(instance.process().waitExit(testenv::kPatience), std::optional<int>(0)) << instance.log();
    }
    std::filesystem::remove_all(shared);
}

TEST(CommandChannel, BadInputIsAnsweredOrDroppedAndVersionStillAnswers) {
    Instance instance("bad-input");
    ASSERT_TRUE(instance.ready()) << instance.log();
    const std::string pipe = instance.pipe();

    struct Case {
        const char* name;
        std::string request;
        std::string reply;
    };
    const std::string mib(PipeSocket::kMessageLimit, ' ');
    const Case cases[] = {
        {"lower case", "version", "3.1.26.1"},
        {"mixed case and blanks", " \t Version \r\n", "3.1.26.1"},
        {"trailing commas", "VERSION,,,", "3.1.26.1"},
        {"leading comma", ",VERSION", "ERROR: Unknown IPC request"},
        {"blank in the word", "VER SION", "ERROR: Unknown IPC request"},
        {"empty", "", "ERROR: Unknown IPC request"},
        {"commas alone", ",,,", "ERROR: Unknown IPC request"},
        {"unknown word", "FROBNICATE,1,2,3,4,5", "ERROR: Unknown IPC request"},
        {"not UTF-8", "VERSION\xff\xfe", "ERROR: Unknown IPC request"},
        {"NUL inside", std::string("VERSION\0X", 9), "ERROR: Unknown IPC request"},
        {"exactly 1 MiB", "VERSION" + mib.substr(7), "3.1.26.1"},
        {"list, lower case full", "list,full", ""},
    };
    PipeSocket one = connectPipe(pipe);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string reply = ask(one, c.request);
        if (c.reply.empty())
            EXPECT_EQ(reply.rfind(" Velmora Manager, below", 0), 0u) << reply;
        else
            EXPECT_EQ(reply, c.reply);
        EXPECT_EQ(ask(pipe, "VERSION"), "3.1.26.1");
    }

    {
        SCOPED_TRACE("one byte over 1 MiB: dropped, the connection answers the next request");
        int err = 0;
        ASSERT_TRUE(one.writeMessage("VERSION" + mib.substr(6), err));
        EXPECT_EQ(ask(one, "VERSION"), "3.1.26.1");
    }
    {
        SCOPED_TRACE("2,000 clients that connect and close at once");
        std::vector<std::thread> clients;
        for (int t = 0; t < 8; ++t)
            clients.emplace_back([&] {
                for (int i = 0; i < 250; ++i) {
                    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
                    if (fd < 0) continue;
                    sockaddr_un addr{};
                    addr.sun_family = AF_UNIX;
                    std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", pipe.c_str());
                    (void)::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
                    ::close(fd);
                }
            });
        for (auto& t : clients) t.join();
        EXPECT_EQ(ask(pipe, "VERSION"), "3.1.26.1");
        EXPECT_EQ(ask(one, "VERSION"), "3.1.26.1");
    }

    // A client that sent half a frame and hangs, one that sent half a message, and
    // one that connected and says nothing: the others are still served.
    PipeSocket halfFrame = connectPipe(pipe);
    PipeSocket halfMessage = connectPipe(pipe);
    PipeSocket silent = connectPipe(pipe);
    int err = 0;
    ASSERT_TRUE(halfFrame.writeRaw("\x07\x00", 2, err));
    ASSERT_TRUE(halfMessage.writeRaw("\x07\x00\x00\x00VER", 7, err));
    EXPECT_EQ(ask(pipe, "VERSION"), "3.1.26.1");
    EXPECT_EQ(ask(one, "VERSION"), "3.1.26.1");

    // The stop ends those connections too, and the instance ends with 0.
    EXPECT_EQ(ask(pipe, "STOP_SVC"), "OK");
    EXPECT_EQ(instance.process().waitExit(testenv::kPatience), std::optional<int>(0)) << instance.log();
    std::string rest;
    EXPECT_NE(halfFrame.readMessage(rest, PipeSocket::kMessageLimit, err), PipeSocket::ReadResult::Complete);
    const std::string log = instance.log();
    EXPECT_EQ(log.find("ERROR :IPC"), std::string::npos) << log;
}
