// The pipe server in-process on the real pipe socket, with this test's thread as
// the event loop: requests in sequence on one connection, bytes that are not
// text, a second server on a live socket, a stop while a client waits for a
// device's record, and the share of connections another user may hold.

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <future>
#include <grp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "manager/service/WindowsIPCClient.h"
#include "manager/service/WindowsIPCServer.h"
#include "platform/PipeSocket.h"
#include "tests/support/AssertCapture.h"
#include "tests/support/BusRecorder.h"
#include "tests/support/FakeApplication.h"
#include "tests/support/LogCapture.h"
#include "tests/support/ScopedEnv.h"
#include "tests/support/TestEnv.h"

namespace {

const std::string& pipePath() {
    static const std::string p = std::getenv("VELM_PIPE_PATH");
    return p;
}

// Waits registered so far (the handler runs on the test's thread).
int registered = 0;

wxString useDevice(IPCServer& server, IpcCommand& command) {
    unsigned address = 0;
    int id = 0;
    if (!server.parseDeviceAddress(command.arg1, &address, &id)) return "ERROR: Invalid address";
    command.wait = server.addListenFor(static_cast<int>(address), id, ListenFor::UseDevice);
    ++registered;
    return "OK";
}

// Dispatches the bus until `done` holds or the deadline passes.
bool pumpUntil(BusRecorder& bus, const std::function<bool()>& done,
               std::chrono::milliseconds deadline = testenv::kPatience) {
    return testenv::waitFor(
        [&] {
            bus.dispatch();
            return done();
        },
        deadline, std::chrono::milliseconds(2));
}


// A process of another user (forked, its identity dropped to `uid`) that opens
// `count` connections to the pipe and reports how many the server left open once
// no more than `expected` are (or its deadline passed). Told to let go, it closes
// them and asks "IS SERVICE" on a new connection until one is served, and reports
// the reply. Only system calls run in the child.
class OtherUserClients {
public:
    OtherUserClients(const std::string& path, uid_t uid, int count, int expected) {
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
        if (::pipe2(report_, O_CLOEXEC) != 0 || ::pipe2(control_, O_CLOEXEC) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) child(addr, uid, count, expected);
        ::close(report_[1]);
        ::close(control_[0]);
    }
    ~OtherUserClients() {
        ::close(report_[0]);
        if (control_[1] >= 0) ::close(control_[1]);
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    bool started() const { return pid_ > 0; }
    // The connections it holds; -1 when it could not take on the other identity.
    int held() {
        int n = -1;
        return ::read(report_[0], &n, sizeof n) == static_cast<ssize_t>(sizeof n) ? n : -1;
    }
    void release() {
        ::close(control_[1]);
        control_[1] = -1;
    }
    std::string reply() {
        char buf[256];
        const ssize_t n = ::read(report_[0], buf, sizeof buf);
        return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
    }

private:
    static constexpr int kMax = 256;

    static long long nowMs() {
        timespec t{};
        ::clock_gettime(CLOCK_MONOTONIC, &t);
        return t.tv_sec * 1000LL + t.tv_nsec / 1000000;
    }

    static int connectTo(const sockaddr_un& addr) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
            ::close(fd);
            return -1;
        }
        return fd;
    }

    [[noreturn]] void child(const sockaddr_un& addr, uid_t uid, int count, int expected) {
        ::close(report_[0]);
        ::close(control_[1]);
        int fds[kMax];
        int open = 0;
        if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) {
            open = -1;
            (void)!::write(report_[1], &open, sizeof open);
            ::_exit(1);
        }
        for (int i = 0; i < count && i < kMax; ++i)
            if ((fds[open] = connectTo(addr)) >= 0) ++open;
        // The connections the server turns away end at once: wait for them.
        const long long deadline = nowMs() + 10000;
        while (open > expected && nowMs() < deadline) {
            pollfd p[kMax];
            for (int i = 0; i < open; ++i) p[i] = {fds[i], POLLIN, 0};
            if (::poll(p, static_cast<nfds_t>(open), static_cast<int>(deadline - nowMs())) <= 0) continue;
            char c;
            for (int i = open - 1; i >= 0; --i) {
                if (p[i].revents && ::read(fds[i], &c, 1) <= 0) {
                    ::close(fds[i]);
                    fds[i] = fds[--open];
                }
            }
        }
        (void)!::write(report_[1], &open, sizeof open);
        char c;
        (void)!::read(control_[0], &c, 1);  // until the test lets go
        for (int i = 0; i < open; ++i) ::close(fds[i]);

        // The server notices the closed ones in its own time: ask until served.
        const char request[] = "\x0a\x00\x00\x00IS SERVICE";
        char reply[260];
        ssize_t got = 0;
        const long long until = nowMs() + 10000;
        while (got <= 4 && nowMs() < until) {
            const int fd = connectTo(addr);
            got = 0;
            if (fd >= 0 && ::write(fd, request, sizeof request - 1) == static_cast<ssize_t>(sizeof request - 1)) {
                // One frame: its length, then that many bytes (the connection stays open).
                ssize_t n;
                while (got < static_cast<ssize_t>(sizeof reply) &&
                       (got < 4 || got < 4 + static_cast<ssize_t>(static_cast<unsigned char>(reply[0]))) &&
                       (n = ::read(fd, reply + got, sizeof reply - static_cast<size_t>(got))) > 0)
                    got += n;
            }
            if (fd >= 0) ::close(fd);
            if (got <= 4) {
                const timespec pause{0, 10 * 1000 * 1000};
                ::nanosleep(&pause, nullptr);
            }
        }
        if (got > 4) (void)!::write(report_[1], reply + 4, static_cast<size_t>(got - 4));
        ::_exit(0);
    }

    pid_t pid_ = -1;
    int report_[2] = {-1, -1};
    int control_[2] = {-1, -1};
};

}  // namespace

TEST(WindowsIPCServer, AnswersRequestsInSequenceOnOneConnection) {
    std::filesystem::remove(pipePath());
    FakeApplication app;
    BusRecorder bus;
    WindowsIPCServer server(app, true);
    ASSERT_TRUE(server.start());
    registered = 0;

    auto client = std::async(std::launch::async, [] {
        int err = 0;
        PipeSocket s = PipeSocket::connectTo(pipePath(), err);
        std::vector<std::string> replies;
        for (const char* request : {"VERSION", "IS SERVICE", "nonsense", "version"}) {
            std::string reply;
            if (!s.writeMessage(request, err) ||
                s.readMessage(reply, PipeSocket::kMessageLimit, err) != PipeSocket::ReadResult::Complete)
                break;
            replies.push_back(reply);
        }
        return replies;
    });
    ASSERT_TRUE(pumpUntil(bus, [&] { return client.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
    // The same user as the server: bit 1.
    EXPECT_EQ(client.get(),
              (std::vector<std::string>{"3.1.26.1", "TRUE", "ERROR: Unknown IPC request", "3.1.26.1"}));
    server.stop();
    EXPECT_EQ(server.connectionCount(), 0u);
}

// Any local user writes to the pipe: bytes that are not text, a sequence above
// U+10FFFF among them, read as U+FFFD and never trip the toolkit's conversions, in
// the address parsers or in a reply that echoes them.
TEST(WindowsIPCServer, RequestBytesThatAreNotTextReadAsReplacementCharacters) {
    std::filesystem::remove(pipePath());
    FakeApplication app;
    BusRecorder bus;
    WindowsIPCServer server(app, true);
    server.addCommand("USE", useDevice);
    ASSERT_TRUE(server.start());
    struct Case {
        const char* name;
        std::string request;
        std::string reply;
    };
    const Case cases[] = {
        {"in a device address", "USE,12\xF4\xB3\x96\x8C", "ERROR: Invalid address"},
        {"in a group address", "CONNECT GROUP,lab.\xF4\xB3\x96\x8C", "ERROR: Invalid address"},
        {"echoed as a default", "CONFIG_READ_STRING,/No/Such,L\xF4\xB3\x96\x8Ct", "L\xEF\xBF\xBDt"},
        {"a lone continuation byte", "CONFIG_READ_STRING,/No/Such,a\x80" "b", "a\xEF\xBF\xBD" "b"},
    };
    AssertCapture asserts;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto client = std::async(std::launch::async, [&] {
            int err = 0;
            PipeSocket s = PipeSocket::connectTo(pipePath(), err);
            std::string reply = "(none)";
            if (s.writeMessage(c.request, err)) s.readMessage(reply, PipeSocket::kMessageLimit, err);
            return reply;
        });
        ASSERT_TRUE(
            pumpUntil(bus, [&] { return client.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
        EXPECT_EQ(client.get(), c.reply);
    }
    EXPECT_EQ(asserts.failures(), 0) << asserts.last();
    server.stop();
}

TEST(WindowsIPCServer, SecondServerOnALiveSocketFailsToStart) {
    std::filesystem::remove(pipePath());
    FakeApplication app;
    BusRecorder bus;
    WindowsIPCServer first(app, false);
    ASSERT_TRUE(first.start());
    LogCapture log;
    WindowsIPCServer second(app, false);
    EXPECT_FALSE(second.start());
    second.stop();
    EXPECT_TRUE(log.contains("Create pipe failed, error 98 (Address already in use)")) << log.dump();
    // The first one still answers.
    auto reply = std::async(std::launch::async, [] {
        wxString text, error;
        WindowsIPCClient::sendRequest("VERSION", text, error);
        return text;
    });
    ASSERT_TRUE(pumpUntil(bus, [&] { return reply.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
    EXPECT_EQ(reply.get(), "3.1.26.1");
    first.stop();
}

// A client waits for a device's record when the server stops: the stop returns at
// once with every thread joined, the client gets no reply, and a second client that
// hangs in the middle of a frame does not hold the stop either.
TEST(WindowsIPCServer, StopWhileAClientWaitsForARecord) {
    std::filesystem::remove(pipePath());
    FakeApplication app;
    BusRecorder bus;
    auto server = std::make_unique<WindowsIPCServer>(app, true);
    server->addCommand("USE", useDevice);
    ASSERT_TRUE(server->start());

    int err = 0;
    PipeSocket hanging = PipeSocket::connectTo(pipePath(), err);
    ASSERT_TRUE(hanging.writeRaw("\x10\x00", 2, err));
    auto waiting = std::async(std::launch::async, [] {
        wxString reply, error;
        const bool ok = WindowsIPCClient::sendRequest("USE,1201", reply, error);
        return std::make_pair(ok, error);
    });
    // Dispatched, and its thread waits for the record.
    registered = 0;
    ASSERT_TRUE(pumpUntil(bus, [&] { return registered == 1 && server->connectionCount() == 2; }));
    EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);

    const auto start = std::chrono::steady_clock::now();
    server->stop();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    EXPECT_EQ(server->connectionCount(), 0u);
    server.reset();
    ASSERT_EQ(waiting.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    const auto [ok, error] = waiting.get();
    EXPECT_FALSE(ok);
    EXPECT_TRUE(error.StartsWith("ERROR: IPC client ReadFile failed")) << error;
}

// The root service's pipe is open to every local user: another user holding many
// connections keeps only its share of them, and root is answered at once beside
// it. Once it lets go, that user is served again.
TEST(WindowsIPCServer, ConnectionsOfAnotherUserAreBounded) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    constexpr uid_t kNobody = 65534;
    // A pipe in a folder every user may reach, as the system pipe is.
    const std::string folder = testenv::path("open-pipe");
    std::filesystem::create_directories(folder);
    ::chmod(testenv::dir().c_str(), 0711);
    ::chmod(folder.c_str(), 0755);
    const std::string path = folder + "/pipe";
    ScopedEnv pipe("VELM_PIPE_PATH", path);
    FakeApplication app;
    BusRecorder bus;
    WindowsIPCServer server(app, true);
    ASSERT_TRUE(server.start());
    ASSERT_EQ(::chmod(path.c_str(), 0666), 0);

    const int bound = static_cast<int>(WindowsIPCServer::kConnectionsWithoutAccess);
    LogCapture log;
    OtherUserClients other(path, kNobody, 64, bound);
    ASSERT_TRUE(other.started());
    EXPECT_EQ(other.held(), bound);
    EXPECT_EQ(server.connectionCount(), static_cast<size_t>(bound));
    // Said once, however many were turned away.
    size_t said = 0;
    for (const auto& r : log.records())
        if (r.text.find("IPC connections of user 65534 refused: it holds 8 already") != std::string::npos) ++said;
    EXPECT_EQ(said, 1u) << log.dump();

    auto version = std::async(std::launch::async, [] {
        wxString reply, error;
        WindowsIPCClient::sendRequest("VERSION", reply, error);
        return reply;
    });
    ASSERT_TRUE(pumpUntil(bus, [&] { return version.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
                          std::chrono::seconds(5)));
    EXPECT_EQ(version.get(), "3.1.26.1");

    other.release();
    auto reply = std::async(std::launch::async, [&] { return other.reply(); });
    ASSERT_TRUE(pumpUntil(bus, [&] { return reply.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
                          std::chrono::seconds(20)));
    EXPECT_EQ(reply.get(), "TRUE,NOAUTH");
    server.stop();
}
