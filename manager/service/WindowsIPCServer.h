#pragma once
// The server side of the command pipe: a listener thread that accepts clients on
// the pipe socket and one connection thread per client, which reads framed
// requests, works out the caller's access flags from the socket's peer
// credentials for every request, hands each request to the interpreter and writes
// its reply back.
//
// Threads: start and stop run on the event-loop thread; the listener thread runs
// connectionThreadRoutine; each connection thread runs pipeHandlerThreadRoutine.
// connectionsLock_ guards connections_, every Connection's `done` and the count of
// connections held by callers without access. stop joins
// the listener and every connection thread before it returns, so the server is
// never freed under a thread that still uses it.

#include <sys/types.h>

#include <condition_variable>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "manager/service/IPCServer.h"
#include "platform/PipeListener.h"
#include "platform/PipeSocket.h"
#include "platform/Thread.h"

class WindowsIPCServer : public IPCServer {
public:
    WindowsIPCServer(Application& application, bool isService);
    ~WindowsIPCServer() override;

    // Opens the pipe socket and starts the listener. False (logged) when the socket
    // cannot be opened, for example because another instance serves it.
    bool start() override;
    // Stops the interpreter, ends the listener and every connection, and joins all
    // their threads. Idempotent.
    void stop() override;

    // The number of connection threads not yet joined (tests).
    size_t connectionCount();

    // The pipe of the root service is open to every local user, and each
    // connection takes a thread: a user who is neither root nor the server's own
    // user may hold this many at once; further ones are closed as they arrive.
    static constexpr size_t kConnectionsWithoutAccess = 8;

protected:
    virtual void connectionThreadRoutine();

private:
    struct Connection {
        PipeSocket socket;
        platform::Thread thread;
        bool done = false;         // under connectionsLock_
        bool withoutAccess = false;  // counted in heldWithoutAccess_ while not done
        uid_t uid = 0;
    };

    void pipeHandlerThreadRoutine(Connection* connection);
    int checkIpcClientCredentials(const PipeSocket& socket) const;
    // Joins the connection threads that have ended (listener thread).
    void reapConnections();
    // Takes a new client on (listener thread): false when it is a caller without
    // access that holds its share of connections already.
    bool admit(Connection& connection);
    // Under connectionsLock_: marks the connection ended.
    void markDone(Connection& connection);

    uid_t serverEuid_;
    PipeListener listener_;
    platform::Thread listenerThread_;
    bool stopped_ = false;

    std::mutex connectionsLock_;
    std::condition_variable connectionsChanged_;
    std::list<std::unique_ptr<Connection>> connections_;
    std::map<uid_t, size_t> heldWithoutAccess_;
    std::set<uid_t> refusalLogged_;  // said once per user until it is below its share again
};
