/*
 * Runs an action in a forked child whose /dev is a private folder holding a datagram socket named
 * log, so whatever the child sends to /dev/log lands on the parent's socket. After the child exits
 * with 0, the parent drains the queued datagrams, one record each. Any failed step, a child that
 * cannot set up the namespace (exit 77) or one that ends otherwise than with 0 gives nullopt.
 */
#include "tests/support/SyslogCapture.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "tests/support/TestEnv.h"

namespace testenv {

namespace {

bool writeFile(const char* path, const std::string& text) {
    int fd = ::open(path, O_WRONLY);
    if (fd < 0) return false;
    // A single write, since each /proc map file takes its content in one write.
    bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    return ok;
}

// In the child: a mount namespace of its own with the folder bound over /dev.
bool enterPrivateDev(const std::string& folder) {
    if (geteuid() == 0) {
        if (unshare(CLONE_NEWNS) != 0) return false;
    } else {
        uid_t uid = geteuid();
        gid_t gid = getegid();
        // Without root, a new user namespace mapping the caller's ids to 0 gives the right to make
        // mounts in it.
        if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return false;
        // gid_map is refused for an unprivileged process until setgroups is denied.
        writeFile("/proc/self/setgroups", "deny");
        if (!writeFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1")) return false;
        if (!writeFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1")) return false;
    }
    // Private propagation keeps the bind over /dev from reaching the parent's mounts.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
    return mount(folder.c_str(), "/dev", nullptr, MS_BIND, nullptr) == 0;
}

}  // namespace

std::optional<std::vector<std::string>> captureSyslog(const std::function<void()>& action) {
    std::string folder = path("devlog-XXXXXX");
    // mkdtemp replaces the XXXXXX in folder in place.
    if (!mkdtemp(folder.data())) return std::nullopt;
    const std::string socketPath = folder + "/log";

    int sock = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (sock < 0) return std::nullopt;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socketPath.c_str());
    if (::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(sock);
        return std::nullopt;
    }

    // Flushed so buffered stdio output is not written a second time by the child.
    std::fflush(nullptr);
    pid_t child = fork();
    if (child == 0) {
        if (!enterPrivateDev(folder)) _exit(77);
        action();
        // _exit keeps the child from running the parent's exit handlers and static destructors.
        _exit(0);
    }
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        ::close(sock);
        return std::nullopt;
    }

    std::vector<std::string> records;
    char buf[8192];
    while (true) {
        // Datagrams sent before the child exited stay queued; MSG_DONTWAIT ends the loop once none
        // is left, and a datagram longer than buf is cut short.
        ssize_t n = ::recv(sock, buf, sizeof buf, MSG_DONTWAIT);
        if (n < 0) break;
        records.emplace_back(buf, static_cast<size_t>(n));
    }
    ::close(sock);
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
    return records;
}

}  // namespace testenv
