/*
 * Runs a pipe server on one background thread. The constructor opens the listener for the current
 * effective user and starts run() only if that succeeded. run accepts and serves one connection at
 * a time, and stop wakes both the listener and the connection being served before joining. The
 * request list and the too-large count are written on that thread and read by tests under the same
 * mutex.
 */
#include "tests/support/TestPipeServer.h"

#include <unistd.h>

namespace testenv {

TestPipeServer::TestPipeServer(const std::string& path, Responder responder) : responder_(std::move(responder)) {
    openError_ = listener_.open(path, ::geteuid());
    if (openError_ == 0) thread_ = std::thread([this] { run(); });
}

TestPipeServer::~TestPipeServer() { stop(); }

void TestPipeServer::stop() {
    listener_.stop();
    {
        std::lock_guard<std::mutex> g(lock_);
        // current_ points at a local in run(); reading it under lock_ is valid because run clears
        // it under lock_ before that local is destroyed.
        if (current_) current_->shutdownBoth();
    }
    if (thread_.joinable()) thread_.join();
}

std::vector<std::string> TestPipeServer::requests() {
    std::lock_guard<std::mutex> g(lock_);
    return requests_;
}

int TestPipeServer::tooLargeCount() {
    std::lock_guard<std::mutex> g(lock_);
    return tooLarge_;
}

void TestPipeServer::run() {
    while (!listener_.stopped()) {
        int err = 0;
        PipeSocket conn = listener_.accept(err);
        if (!conn.valid()) return;
        {
            std::lock_guard<std::mutex> g(lock_);
            // Checked again under the lock: a stop that ran its locked part before this one would
            // otherwise find current_ empty and leave this connection's read blocking.
            if (listener_.stopped()) return;
            current_ = &conn;
        }
        const int flags = conn.peerAccessFlags(::geteuid());
        bool open = true;
        while (open) {
            std::string request;
            switch (conn.readMessage(request, PipeSocket::kMessageLimit, err)) {
                case PipeSocket::ReadResult::Complete: {
                    {
                        std::lock_guard<std::mutex> g(lock_);
                        requests_.push_back(request);
                    }
                    // The responder runs outside the lock, so it may call requests() itself
                    // without deadlocking.
                    Answer a = responder_(request, flags);
                    if (a.kind == Answer::Reply)
                        open = conn.writeMessage(a.bytes, err);
                    else if (a.kind == Answer::Raw) {
                        conn.writeRaw(a.bytes.data(), a.bytes.size(), err);
                        open = false;  // a raw answer is the last thing this connection sees
                    } else {
                        open = false;
                    }
                    break;
                }
                case PipeSocket::ReadResult::TooLarge: {
                    std::lock_guard<std::mutex> g(lock_);
                    // An oversized message is only counted; the connection stays open and the loop
                    // reads on.
                    ++tooLarge_;
                    break;
                }
                default:
                    open = false;
            }
        }
        // Cleared before conn is destroyed at the end of this iteration, so stop never touches a
        // dead connection.
        std::lock_guard<std::mutex> g(lock_);
        current_ = nullptr;
    }
}

}  // namespace testenv
