/*
 * Connects to the command pipe by trying each client path in order, waiting out a busy server,
 * reading the peer's credentials and keeping the first connection whose server is trusted. Status
 * starts as NotRunning and becomes Failed only when some path failed with an unexpected errno.
 */
#include "platform/PipeClient.h"

#include <cerrno>
#include <thread>
#include <unistd.h>

#include "platform/PipePath.h"

PipeSocket PipeClient::connect(Status& status, int& err, std::chrono::milliseconds busyWait) {
    return connect(status, err, busyWait, [](const PipeSocket& s, uid_t& uid, pid_t& pid, int& e) {
        return s.peerCredentials(uid, pid, e);
    });
}

PipeSocket PipeClient::connect(Status& status, int& err, std::chrono::milliseconds busyWait,
                               const CredentialReader& readCredentials) {
    const uid_t self = ::geteuid();
    int failure = 0;
    status = Status::NotRunning;
    err = 0;
    for (const std::string& path : PipePath::clientPaths(self)) {
        int e = 0;
        PipeSocket s = PipeSocket::connectTo(path, e);
        // EAGAIN means the server accepts nobody yet; the path is retried every 10 ms until
        // busyWait passes, and a still-busy server ends the whole search.
        if (!s.valid() && e == EAGAIN) {
            const auto end = std::chrono::steady_clock::now() + busyWait;
            while (!s.valid() && e == EAGAIN && std::chrono::steady_clock::now() < end) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
                s = PipeSocket::connectTo(path, e);
            }
            if (!s.valid() && e == EAGAIN) {
                status = Status::BusyTimeout;
                err = EAGAIN;
                return {};
            }
        }
        if (!s.valid()) {
            // Only the first unexpected errno is kept; a missing socket or refused connection just
            // means no server there.
            if (e != ENOENT && e != ECONNREFUSED && failure == 0) failure = e;
            continue;
        }
        uid_t uid = 0;
        pid_t pid = 0;
        if (!readCredentials(s, uid, pid, e)) {
            if (failure == 0) failure = e;
            continue;
        }
        if (!trustedServer(uid, self)) continue;
        status = Status::Connected;
        return s;
    }
    if (failure != 0) {
        status = Status::Failed;
        err = failure;
    }
    return {};
}
