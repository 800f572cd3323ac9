// The listening end and the access rules: stale sockets, live servers, stop
// wake-up, and the access flags and server check that peer credentials give.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <future>
#include <grp.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "platform/PipeClient.h"
#include "platform/PipeListener.h"
#include "platform/PipePath.h"
#include "tests/support/TestEnv.h"

namespace {

std::string freshPath(const std::string& name) { return testenv::path("runtime/" + name); }

// A socket file whose server is gone, as a crashed instance leaves it.
void leaveStaleSocket(const std::string& path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", path.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    ::close(fd);
}

uid_t uidOf(const char* name) {
    passwd* pw = ::getpwnam(name);
    return pw ? pw->pw_uid : static_cast<uid_t>(-1);
}

// Runs `body` in a forked child with the given uid; returns its exit code.
// Only plain system calls run in the child.
template <typename F>
pid_t forkAs(uid_t uid, F body) {
    pid_t pid = ::fork();
    if (pid == 0) {
        if (uid != ::geteuid()) {
            if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(120);
        }
        ::_exit(body());
    }
    return pid;
}

int waitExit(pid_t pid) {
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A folder that every uid of these tests can reach, removed afterwards.
struct SharedFolder {
    std::string path;
    SharedFolder() {
        char tmpl[] = "/tmp/velm-shared-XXXXXX";
        path = ::mkdtemp(tmpl);
        ::chmod(path.c_str(), 01777);
    }
    ~SharedFolder() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
};

// Waits for a socket file to appear.
bool socketAppears(const std::string& path) {
    return testenv::waitFor([&] {
        struct stat st{};
        return ::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
    });
}

}  // namespace

TEST(PipeListener, StaleSocketIsReplacedAndALiveServerIsLeftAlone) {
    const std::string path = freshPath("stale");
    leaveStaleSocket(path);

    PipeListener first;
    ASSERT_EQ(first.open(path, ::geteuid()), 0);

    PipeListener second;
    EXPECT_EQ(second.open(path, ::geteuid()), EADDRINUSE);

    // The first server still answers on its file.
    int err = 0;
    PipeSocket client = PipeSocket::connectTo(path, err);
    ASSERT_TRUE(client.valid()) << err;
    PipeSocket accepted = first.accept(err);
    EXPECT_TRUE(accepted.valid());
}

TEST(PipeListener, NeverDeletesAFileThatIsNoSocket) {
    const std::string path = freshPath("not-a-socket");
    { std::FILE* f = std::fopen(path.c_str(), "w"); std::fclose(f); }
    PipeListener l;
    EXPECT_EQ(l.open(path, ::geteuid()), EEXIST);
    EXPECT_TRUE(std::filesystem::is_regular_file(path));
}

TEST(PipeListener, StopWakesABlockedAcceptPromptly) {
    PipeListener l;
    ASSERT_EQ(l.open(freshPath("stop"), ::geteuid()), 0);
    auto result = std::async(std::launch::async, [&] {
        int err = 0;
        return l.accept(err).valid();
    });
    EXPECT_EQ(result.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    const auto begin = std::chrono::steady_clock::now();
    l.stop();
    ASSERT_EQ(result.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_FALSE(result.get());
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(1));
    // The socket file is still there until the listener is gone: stop does not
    // delete it to wake anybody.
    EXPECT_TRUE(std::filesystem::exists(l.path()));
}

TEST(PipePath, RulesForServerAndClient) {
    const char* saved = std::getenv("VELM_PIPE_PATH");
    const std::string keep = saved ? saved : "";
    const std::string runtime = std::getenv("XDG_RUNTIME_DIR");

    ::unsetenv("VELM_PIPE_PATH");
    EXPECT_EQ(PipePath::serverPath(0), "/run/velm/pipe");
    EXPECT_EQ(PipePath::serverPath(1000), runtime + "/velm/pipe");
    EXPECT_EQ(PipePath::clientPaths(1000), (std::vector<std::string>{"/run/velm/pipe", runtime + "/velm/pipe"}));
    ::unsetenv("XDG_RUNTIME_DIR");
    EXPECT_EQ(PipePath::serverPath(1000), "/tmp/velm-1000/pipe");
    ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);

    ::setenv("VELM_PIPE_PATH", "/somewhere/pipe", 1);
    EXPECT_EQ(PipePath::serverPath(0), "/somewhere/pipe");
    EXPECT_EQ(PipePath::clientPaths(1000), std::vector<std::string>{"/somewhere/pipe"});
    ::setenv("VELM_PIPE_PATH", keep.c_str(), 1);

    EXPECT_EQ(PipePath::socketMode("/run/velm/pipe"), 0666u);
    EXPECT_EQ(PipePath::socketMode(runtime + "/velm/pipe"), 0600u);
}

TEST(PipePath, PerUserFolderIsPrivateAndAForeignOneIsRefused) {
    const std::string base = testenv::path("runtime/folders");
    std::filesystem::create_directories(base);
    ::unsetenv("VELM_PIPE_PATH");
    const std::string saved = testenv::path("runtime/velm-pipe");

    // Created by us: 0700.
    ASSERT_EQ(PipePath::prepareFolder(base + "/mine/pipe", ::geteuid()), 0);
    struct stat st{};
    ASSERT_EQ(::stat((base + "/mine").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);

    // A folder others can write to could hold a socket planted by anybody.
    std::filesystem::create_directories(base + "/open");
    ::chmod((base + "/open").c_str(), 0777);
    EXPECT_EQ(PipePath::prepareFolder(base + "/open/pipe", ::geteuid()), EPERM);

    // A folder owned by another user is not ours to serve from. Root gives one
    // away; anybody else has one of its own that another uid would serve from.
    std::filesystem::create_directories(base + "/foreign");
    uid_t server = ::geteuid() + 1;
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown((base + "/foreign").c_str(), uidOf("nobody"), static_cast<gid_t>(-1)), 0);
        server = 1000;
    }
    ::chmod((base + "/foreign").c_str(), 0700);
    EXPECT_EQ(PipePath::prepareFolder(base + "/foreign/pipe", server), EPERM);

    ::setenv("VELM_PIPE_PATH", saved.c_str(), 1);
}

namespace {

// Root plays every user of these cases; anybody else plays only itself as the
// non-root user.
uid_t caseUser() { return ::geteuid() == 0 ? uidOf("nobody") : ::geteuid(); }
bool caseRuns(uid_t server, uid_t client) {
    return ::geteuid() == 0 || (server == ::geteuid() && client == ::geteuid());
}
const char* const kCasesNeedRoot = "the cases of other users switch users and need root";

}  // namespace

// Access flags come from the peer's credentials on every request: bit 0 for root,
// bit 1 for the server's own uid, nothing for anybody else.
TEST(PipeAccess, FlagsFromPeerCredentials) {
    const uid_t user = caseUser();
    ASSERT_NE(user, static_cast<uid_t>(-1));
    struct Case {
        const char* name;
        uid_t server, client;
        int flags;
    };
    const Case cases[] = {
        {"root to root", 0, 0, 3},
        {"another uid to root", 0, user, 0},
        {"same non-root uid", user, user, 2},
        {"root to a non-root server", user, 0, 1},
    };
    SharedFolder shared;
    int n = 0;
    bool left = false;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (!caseRuns(c.server, c.client)) {
            left = true;
            continue;
        }
        const std::string path = shared.path + "/pipe" + std::to_string(n++);
        // The server accepts one client and answers with the flags it computed.
        pid_t server = forkAs(c.server, [&] {
            PipeListener l;
            if (l.open(path, ::geteuid()) != 0) return 101;
            ::chmod(path.c_str(), 0666);  // let the other uid connect in this test
            int err = 0;
            PipeSocket s = l.accept(err);
            if (!s.valid()) return 102;
            std::string req;
            if (s.readMessage(req, 1024, err) != PipeSocket::ReadResult::Complete) return 103;
            return s.writeMessage(std::to_string(s.peerAccessFlags(::geteuid())), err) ? 0 : 104;
        });
        ASSERT_TRUE(socketAppears(path));
        pid_t client = forkAs(c.client, [&] {
            int err = 0;
            PipeSocket s = PipeSocket::connectTo(path, err);
            if (!s.valid()) return 110;
            std::string reply;
            if (!s.writeMessage("FLAGS", err) || s.readMessage(reply, 1024, err) != PipeSocket::ReadResult::Complete)
                return 111;
            return std::atoi(reply.c_str());
        });
        EXPECT_EQ(waitExit(client), c.flags);
        EXPECT_EQ(waitExit(server), 0);
    }
    if (left) GTEST_SKIP() << kCasesNeedRoot;
}

// A client takes only a server that runs as root or as itself; anything else
// could be another user squatting the path and is treated as absent.
TEST(PipeAccess, ClientRefusesAServerOfAnotherUid) {
    const uid_t user = caseUser();
    const uid_t daemonUid = uidOf("daemon");
    struct Case {
        const char* name;
        uid_t server, client;
        bool accepted;
    };
    const Case cases[] = {
        {"root server, root client", 0, 0, true},
        {"root server, user client", 0, user, true},
        {"own uid", user, user, true},
        {"user server, root client", user, 0, false},
        {"other user's server", daemonUid, user, false},
    };
    SharedFolder shared;
    const std::string saved = std::getenv("VELM_PIPE_PATH");
    int n = 0;
    bool left = false;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (!caseRuns(c.server, c.client)) {
            left = true;
            continue;
        }
        const std::string path = shared.path + "/pipe" + std::to_string(n++);
        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        pid_t server = forkAs(c.server, [&] {
            PipeListener l;
            if (l.open(path, ::geteuid()) != 0) return 101;
            ::chmod(path.c_str(), 0666);
            int err = 0;
            PipeSocket s = l.accept(err);  // the client's probe, or the end signal below
            char byte;
            return ::read(ready[0], &byte, 1) == 1 ? 0 : 102;
        });
        ASSERT_TRUE(socketAppears(path));
        ::setenv("VELM_PIPE_PATH", path.c_str(), 1);
        pid_t client = forkAs(c.client, [&] {
            PipeClient::Status status;
            int err = 0;
            PipeSocket s = PipeClient::connect(status, err);
            if (status == PipeClient::Status::Connected) return 1;
            return status == PipeClient::Status::NotRunning ? 0 : 2;
        });
        ::setenv("VELM_PIPE_PATH", saved.c_str(), 1);
        EXPECT_EQ(waitExit(client), c.accepted ? 1 : 0);
        ASSERT_EQ(::write(ready[1], "x", 1), 1);  // lets the server end
        EXPECT_EQ(waitExit(server), 0);
        ::close(ready[0]);
        ::close(ready[1]);
    }
    if (left) GTEST_SKIP() << kCasesNeedRoot;
}

TEST(PipeClient, BusyServerTimesOutAfterTheWait) {
    const std::string path = freshPath("busy");
    PipeListener l;
    ASSERT_EQ(l.open(path, ::geteuid(), 0), 0);  // a backlog of one, never accepted
    const std::string saved = std::getenv("VELM_PIPE_PATH");
    ::setenv("VELM_PIPE_PATH", path.c_str(), 1);
    std::vector<PipeSocket> queued;
    int err = 0;
    for (int i = 0; i < 4; ++i) {
        PipeSocket s = PipeSocket::connectTo(path, err);
        if (!s.valid()) break;
        queued.push_back(std::move(s));
    }
    ASSERT_EQ(err, EAGAIN);
    PipeClient::Status status;
    const auto begin = std::chrono::steady_clock::now();
    PipeSocket s = PipeClient::connect(status, err, std::chrono::milliseconds(300));
    EXPECT_EQ(status, PipeClient::Status::BusyTimeout);
    EXPECT_GE(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(300));
    ::setenv("VELM_PIPE_PATH", saved.c_str(), 1);
}
