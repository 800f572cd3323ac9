#pragma once
// The client side of the command pipe: one request, one reply, one connection.

#include <wx/object.h>
#include <wx/string.h>

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>

#include "platform/PipeSocket.h"

// Lets one thread end another thread's requests at once: the service-mode desktop
// shuts the poll thread's connection when it exits, rather than wait for a
// service that may be slow to answer. Every request made with it after cancel()
// fails at once.
class IpcRequestCanceller {
public:
    void cancel();
    bool cancelled();

    // Called by the client around a request: registers the socket of the request
    // in flight (false when already cancelled), and forgets it before it closes.
    bool enter(PipeSocket& socket);
    void leave();

private:
    std::mutex lock_;  // guards both fields; the socket belongs to the requesting thread
    bool cancelled_ = false;
    PipeSocket* current_ = nullptr;
};

class WindowsIPCClient : public wxObject {
public:
    // Sends `request` to the running manager or service and waits for its reply,
    // however long the server takes. True with the reply; false with an error text
    // that begins with "ERROR:" ("ERROR: Velmora Manager is not running." when no
    // server answers). Callable from any thread.
    static bool sendRequest(const wxString& request, wxString& reply, wxString& error);

    struct Options {
        // A server that makes no progress for this long fails the request with
        // ETIMEDOUT (0: wait for ever).
        std::chrono::milliseconds timeout{0};
        IpcRequestCanceller* canceller = nullptr;
        // The longest reply taken; a longer one is read away and the request fails
        // with EMSGSIZE. Requests still go out under the pipe's limit.
        size_t replyLimit = PipeSocket::kMessageLimit;
    };
    static bool sendRequest(const wxString& request, wxString& reply, wxString& error, const Options& options);

    // The same with the reply left as the bytes the server sent (no conversion of
    // a large reply that the caller reads as UTF-8 anyway).
    static bool sendRequestBytes(const wxString& request, std::string& reply, wxString& error,
                                 const Options& options);

    WindowsIPCClient() = delete;
};
