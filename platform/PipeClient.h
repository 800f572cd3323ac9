#pragma once
// Opening the client end of the command pipe.

#include <chrono>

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
};
