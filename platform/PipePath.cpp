/*
 * Turns the environment and the effective uid into the socket paths that servers and clients agree
 * on, and readies the socket's folder before a server binds. VELM_PIPE_PATH overrides every rule;
 * prepareFolder and socketMode single out kSystemPath by exact string comparison.
 */
#include "platform/PipePath.h"

#include <cerrno>
#include <cstdlib>
#include <sys/stat.h>

namespace {

std::string envOrEmpty(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
}

// Directory part of a socket path: "pipe" gives ".", "/pipe" gives "/", "/run/velm/pipe" gives
// "/run/velm".
std::string parentOf(const std::string& path) {
    auto pos = path.find_last_of('/');
    if (pos == std::string::npos) return ".";
    if (pos == 0) return "/";
    return path.substr(0, pos);
}

}  // namespace

std::string PipePath::perUserPath(uid_t euid) {
    std::string runtime = envOrEmpty("XDG_RUNTIME_DIR");
    if (!runtime.empty()) return runtime + "/velm/pipe";
    return "/tmp/velm-" + std::to_string(euid) + "/pipe";
}

std::string PipePath::serverPath(uid_t euid) {
    std::string forced = envOrEmpty("VELM_PIPE_PATH");
    if (!forced.empty()) return forced;
    return euid == 0 ? std::string(kSystemPath) : perUserPath(euid);
}

std::vector<std::string> PipePath::clientPaths(uid_t euid) {
    std::string forced = envOrEmpty("VELM_PIPE_PATH");
    if (!forced.empty()) return {forced};
    std::vector<std::string> paths{kSystemPath};
    std::string own = perUserPath(euid);
    // When XDG_RUNTIME_DIR is "/run" the per-user path equals the system one, so it is listed only
    // once.
    if (own != paths.front()) paths.push_back(own);
    return paths;
}

mode_t PipePath::socketMode(const std::string& socketPath) {
    return socketPath == kSystemPath ? 0666 : 0600;
}

int PipePath::prepareFolder(const std::string& socketPath, uid_t euid) {
    const std::string folder = parentOf(socketPath);
    const bool system = socketPath == kSystemPath;
    const mode_t mode = system ? 0755 : 0700;

    // Only the last level is created; a missing parent makes mkdir fail with ENOENT, which is
    // returned.
    if (::mkdir(folder.c_str(), mode) == 0) {
        // mkdir applies the umask; the folder's mode is part of the access rules.
        if (::chmod(folder.c_str(), mode) != 0) return errno;
        return 0;
    }
    if (errno != EEXIST) return errno;

    struct stat st{};
    // lstat rather than stat, so a symbolic link standing where the folder should be fails the
    // directory test below with ENOTDIR.
    if (::lstat(folder.c_str(), &st) != 0) return errno;
    if (!S_ISDIR(st.st_mode)) return ENOTDIR;
    // A folder given explicitly through the environment is the caller's business;
    // the default folders must be ours and closed to other writers.
    if (!envOrEmpty("VELM_PIPE_PATH").empty()) return 0;
    // A folder owned by root passes the owner test, so a non-root server can use a root-made
    // folder as long as it is closed to group and other writers.
    if (st.st_uid != euid && st.st_uid != 0) return EPERM;
    if (st.st_mode & (S_IWGRP | S_IWOTH)) return EPERM;
    return 0;
}
