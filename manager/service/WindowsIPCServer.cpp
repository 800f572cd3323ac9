#include "manager/service/WindowsIPCServer.h"

#include <sys/socket.h>
#include <unistd.h>
#include <wx/log.h>

#include <chrono>
#include <system_error>

#include "manager/core/ThreadLogging.h"
#include "manager/events/Utf8Text.h"
#include "platform/ErrorText.h"
#include "platform/PipePath.h"

namespace {

// How long a reply that is being written when the server stops may take before
// its connection is cut.
constexpr auto kReplyGrace = std::chrono::seconds(2);

wxString errorString(int err) { return wxString::FromUTF8(errorText(err)); }

}  // namespace

WindowsIPCServer::WindowsIPCServer(Application& application, bool isService)
    : IPCServer(application, isService), serverEuid_(::geteuid()) {}

WindowsIPCServer::~WindowsIPCServer() { WindowsIPCServer::stop(); }

bool WindowsIPCServer::start() {
    const std::string path = PipePath::serverPath(serverEuid_);
    if (const int err = listener_.open(path, serverEuid_)) {
        wxLogError("Create pipe failed, error %lu (%s)", static_cast<unsigned long>(err), errorString(err));
        return false;
    }
    listenerThread_ = startLoggingThread(&WindowsIPCServer::connectionThreadRoutine, this);
    return true;
}

void WindowsIPCServer::stop() {
    if (stopped_) return;
    stopped_ = true;
    // The interpreter first: requests in flight end unanswered and nothing new is
    // taken, so every connection thread is either reading, writing or ending.
    IPCServer::stop();
    listener_.stop();
    if (listenerThread_.joinable()) listenerThread_.join();

    std::unique_lock<std::mutex> lock(connectionsLock_);
    const auto allDone = [this] {
        for (const auto& connection : connections_)
            if (!connection->done) return false;
        return true;
    };
    // Readers wake at once; a reply being written gets a moment to reach its client.
    for (const auto& connection : connections_)
        if (!connection->done) ::shutdown(connection->socket.fd(), SHUT_RD);
    if (!connectionsChanged_.wait_for(lock, kReplyGrace, allDone)) {
        for (const auto& connection : connections_)
            if (!connection->done) connection->socket.shutdownBoth();
        connectionsChanged_.wait(lock, allDone);
    }
    std::list<std::unique_ptr<Connection>> ended;
    ended.swap(connections_);
    lock.unlock();
    for (const auto& connection : ended)
        if (connection->thread.joinable()) connection->thread.join();
}

size_t WindowsIPCServer::connectionCount() {
    std::lock_guard<std::mutex> lock(connectionsLock_);
    return connections_.size();
}

void WindowsIPCServer::reapConnections() {
    std::list<std::unique_ptr<Connection>> ended;
    {
        std::lock_guard<std::mutex> lock(connectionsLock_);
        for (auto it = connections_.begin(); it != connections_.end();) {
            if ((*it)->done) {
                ended.push_back(std::move(*it));
                it = connections_.erase(it);
            } else {
                ++it;
            }
        }
    }
    // Each of these has marked itself done as its last step: the joins are short.
    for (const auto& connection : ended)
        if (connection->thread.joinable()) connection->thread.join();
}

void WindowsIPCServer::connectionThreadRoutine() {
    for (;;) {
        int err = 0;
        PipeSocket socket = listener_.accept(err);
        if (!socket.valid()) {
            // Transient failures are retried inside accept; this one is for good.
            if (!listener_.stopped() && !stopping())
                wxLogMessage("IPC ConnectNamedPipe, error %lu (%s)", static_cast<unsigned long>(err), errorString(err));
            return;
        }
        if (stopping()) return;

        auto connection = std::make_unique<Connection>();
        connection->socket = std::move(socket);
        if (!admit(*connection)) {
            // Closed before any thread is spent on it; the clients already served
            // keep their threads, and the next connection is taken at once.
            connection->socket.close();
            reapConnections();
            continue;
        }
        Connection* const started = connection.get();
        {
            std::lock_guard<std::mutex> lock(connectionsLock_);
            connections_.push_back(std::move(connection));
        }
        try {
            started->thread = startLoggingThread(&WindowsIPCServer::pipeHandlerThreadRoutine, this, started);
        } catch (const std::system_error& e) {
            // Out of threads for now: this client is turned away, the pipe is still served.
            wxLogError("IPC connection thread not started (%s)", e.what());
            std::lock_guard<std::mutex> lock(connectionsLock_);
            markDone(*started);
            connections_.remove_if([started](const auto& c) { return c.get() == started; });
        }
        // After the new client's thread is on its way, so that it does not wait for
        // the joins.
        reapConnections();
    }
}

void WindowsIPCServer::pipeHandlerThreadRoutine(Connection* connection) {
    PipeSocket& socket = connection->socket;
    while (!stopping()) {
        std::string bytes;
        int err = 0;
        const PipeSocket::ReadResult result = socket.readMessage(bytes, PipeSocket::kMessageLimit, err);
        if (result == PipeSocket::ReadResult::TooLarge) {
            // Read to its end and dropped; the connection goes on with the next one.
            wxLogMessage("IPC request of more than %lu bytes dropped",
                         static_cast<unsigned long>(PipeSocket::kMessageLimit));
            continue;
        }
        if (result == PipeSocket::ReadResult::Failed && !stopping())
            wxLogError("IPC ReadFile failed, error %lu (%s)", static_cast<unsigned long>(err), errorString(err));
        // A client that closed, broke off or failed is gone for good.
        if (result != PipeSocket::ReadResult::Complete) break;

        const int access = checkIpcClientCredentials(socket);
        // Any local user may write here: bytes that are not UTF-8 read as U+FFFD,
        // so that no code point the toolkit cannot encode reaches the interpreter.
        const wxString request = Utf8Text::decode(bytes);
        bool answered = false;
        const wxString reply = processRequest(request, access, &answered);
        if (!answered) break;  // the server stopped first
        if (!socket.writeMessage(Utf8Text::encode(reply), err))
            wxLogError("IPC WriteFile failed, error %lu (%s)", static_cast<unsigned long>(err), errorString(err));
    }
    // Closed under the lock that stop takes to shut connections down, so that stop
    // never touches a descriptor number that has been closed and reused.
    std::lock_guard<std::mutex> lock(connectionsLock_);
    socket.close();
    markDone(*connection);
    connectionsChanged_.notify_all();
}

bool WindowsIPCServer::admit(Connection& connection) {
    uid_t uid = 0;
    pid_t pid = 0;
    int err = 0;
    // Credentials that cannot be read count as a caller without access, as each
    // request of the connection would.
    const bool known = connection.socket.peerCredentials(uid, pid, err);
    if (known && (uid == 0 || uid == serverEuid_)) return true;
    if (!known) uid = static_cast<uid_t>(-1);

    bool sayOnce = false;
    {
        std::lock_guard<std::mutex> lock(connectionsLock_);
        size_t& held = heldWithoutAccess_[uid];
        if (held < kConnectionsWithoutAccess) {
            ++held;
            connection.withoutAccess = true;
            connection.uid = uid;
            return true;
        }
        sayOnce = refusalLogged_.insert(uid).second;
    }
    if (sayOnce)
        wxLogMessage("IPC connections of user %lu refused: it holds %lu already", static_cast<unsigned long>(uid),
                     static_cast<unsigned long>(kConnectionsWithoutAccess));
    return false;
}

void WindowsIPCServer::markDone(Connection& connection) {
    if (connection.done) return;
    connection.done = true;
    if (!connection.withoutAccess) return;
    const auto it = heldWithoutAccess_.find(connection.uid);
    if (it == heldWithoutAccess_.end()) return;
    if (--it->second == 0) heldWithoutAccess_.erase(it);
    refusalLogged_.erase(connection.uid);
}

int WindowsIPCServer::checkIpcClientCredentials(const PipeSocket& socket) const {
    uid_t uid = 0;
    pid_t pid = 0;
    int err = 0;
    if (!socket.peerCredentials(uid, pid, err)) {
        wxLogError("SO_PEERCRED error %lu (%s)", static_cast<unsigned long>(err), errorString(err));
        return 0;
    }
    int flags = 0;
    if (uid == 0) flags |= 1;            // administrator
    if (uid == serverEuid_) flags |= 2;  // same user as the server
    return flags;
}
