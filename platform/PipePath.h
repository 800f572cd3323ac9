#pragma once
// Where the command pipe lives. On Linux the pipe is a Unix stream socket; the
// server and the client agree on its path through these rules so that the desktop
// instance, the service and the command tool find each other.

#include <string>
#include <sys/types.h>
#include <vector>

class PipePath {
public:
    // The socket a server running with effective uid `euid` listens on:
    // $VELM_PIPE_PATH when set, else /run/velm/pipe for root, else the per-user path.
    static std::string serverPath(uid_t euid);

    // The sockets a client tries, in order: the system-wide one first, then its own.
    static std::vector<std::string> clientPaths(uid_t euid);

    // $XDG_RUNTIME_DIR/velm/pipe, or /tmp/velm-<uid>/pipe without a runtime folder.
    static std::string perUserPath(uid_t euid);

    // The system-wide socket of a server running as root.
    static constexpr const char* kSystemPath = "/run/velm/pipe";

    // Creates the socket's folder with the mode the rules give it (0755 for the
    // system-wide folder, 0700 otherwise). An existing folder must be a real
    // directory owned by `euid` (or root) that nobody else can write to, so that a
    // local user cannot plant a socket for us. Returns 0 or an errno value.
    static int prepareFolder(const std::string& socketPath, uid_t euid);

    // The mode of the socket file itself: world-connectable for the system-wide
    // socket (access is decided per request from the peer's credentials).
    static mode_t socketMode(const std::string& socketPath);
};
