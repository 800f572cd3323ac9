/*
 * Picks a launcher for administrator rights ($VELM_ELEVATE, then pkexec, then sudo found on PATH)
 * and starts a program through it by a double fork, so the caller waits only for the short-lived
 * intermediate child. Also reads the running executable's path from /proc/self/exe.
 */
#include "platform/Elevation.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "platform/ErrorText.h"

namespace platform {

namespace {

std::string findInPath(const std::string& name) {
    const char* path = std::getenv("PATH");
    // An unset or empty PATH falls back to a fixed search list.
    std::string dirs = path && *path ? path : "/usr/local/bin:/usr/bin:/bin";
    size_t start = 0;
    // The <= bound also visits the empty segment after a trailing colon, and an empty segment
    // means the current directory: "/bin:" tries /bin/name, then ./name.
    while (start <= dirs.size()) {
        size_t end = dirs.find(':', start);
        if (end == std::string::npos) end = dirs.size();
        std::string dir = dirs.substr(start, end - start);
        if (dir.empty()) dir = ".";
        const std::string candidate = dir + "/" + name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        start = end + 1;
    }
    return std::string();
}

}  // namespace

std::string elevationLauncher() {
    // A non-empty $VELM_ELEVATE is returned as is, without checking that it exists or is
    // executable.
    if (const char* custom = std::getenv("VELM_ELEVATE"); custom && *custom) return custom;
    for (const char* name : {"pkexec", "sudo"}) {
        std::string found = findInPath(name);
        if (!found.empty()) return found;
    }
    return std::string();
}

bool startElevated(const std::string& program, const std::vector<std::string>& args, std::string* error) {
    const std::string launcher = elevationLauncher();
    if (launcher.empty()) {
        if (error) *error = "no program to start " + program + " with administrator rights (pkexec or sudo)";
        return false;
    }
    // Everything the child needs is built before fork: after it only
    // async-signal-safe calls are allowed.
    std::vector<std::string> words = {launcher, program};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // argv points into words, so words must stay alive and unchanged until execv.
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);

    // Two forks: the launcher belongs to no one here, so nothing is left to reap
    // and the caller never waits for the user's answer.
    const pid_t child = ::fork();
    if (child < 0) {
        if (error) *error = "fork failed: " + errorText(errno);
        return false;
    }
    if (child == 0) {
        ::setsid();
        const pid_t grandchild = ::fork();
        if (grandchild == 0) {
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::_exit(grandchild < 0 ? 1 : 0);
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    // Exit status 0 only says the grandchild was forked, not that the launcher ran.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        if (error) *error = "the elevated start could not be created";
        return false;
    }
    return true;
}

std::string currentExecutable() {
    char buf[PATH_MAX];
    // readlink does not add a terminator, so the string is built from the returned length n.
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return std::string();
    return std::string(buf, static_cast<size_t>(n));
}

}  // namespace platform
