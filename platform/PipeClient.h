#pragma once
// Opening the client end of the command pipe.

#include <chrono>
#include <functional>
#include <sys/types.h>

#include "platform/PipeSocket.h"

class PipeClient {
public:
    enum class Status {
        Connected,
        NotRunning,   // no socket file, nobody listening, or only servers we refuse
        BusyTimeout,  // a server exists but accepted nobody within the busy wait
        Failed,       // any other failure; `err` holds errno
    };

    // Tries the paths of PipePath::clientPaths in order and returns the first
    // connection whose server runs as root or as our own effective uid; a server
    // of any other uid could be a local user squatting the path, so it is treated
    // as absent. A server whose every accept slot is taken is retried for
    // `busyWait` before giving up.
    static PipeSocket connect(Status& status, int& err,
                              std::chrono::milliseconds busyWait = std::chrono::milliseconds(1000));

    // How the server's identity is read from a fresh connection: the kernel's peer
    // credentials in the program; tests hand in a reader that reports another uid,
    // since a socket served by a different user cannot be made without root.
    using CredentialReader = std::function<bool(const PipeSocket&, uid_t& uid, pid_t& pid, int& err)>;
    static PipeSocket connect(Status& status, int& err, std::chrono::milliseconds busyWait,
                              const CredentialReader& readCredentials);

    // Whether a server running as `serverUid` may answer a client running as `self`.
    static bool trustedServer(uid_t serverUid, uid_t self) { return serverUid == 0 || serverUid == self; }
};
