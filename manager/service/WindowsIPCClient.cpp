#include "manager/service/WindowsIPCClient.h"

#include "manager/events/Utf8Text.h"
#include <cerrno>

#include "platform/ErrorText.h"
#include "platform/PipeClient.h"
#include "platform/PipeSocket.h"

namespace {

// Replies are read in pieces of this size: a reply of a megabyte takes a few dozen
// system calls rather than two thousand.
constexpr size_t kReplyChunk = 64 * 1024;

wxString failure(const char* format, int err) {
    return wxString::Format(format, static_cast<unsigned long>(err), wxString::FromUTF8(errorText(err)));
}

// A receive or send timeout reads as EAGAIN; the caller hears that the server
// took too long.
int timeoutAsErrno(int err) { return err == EAGAIN || err == EWOULDBLOCK ? ETIMEDOUT : err; }

// Keeps the request's socket known to the canceller while it is open.
class CancelScope {
public:
    explicit CancelScope(IpcRequestCanceller* canceller) : canceller_(canceller) {}
    ~CancelScope() {
        if (entered_) canceller_->leave();
    }
    CancelScope(const CancelScope&) = delete;
    CancelScope& operator=(const CancelScope&) = delete;
    bool enter(PipeSocket& socket) {
        if (!canceller_) return true;
        entered_ = canceller_->enter(socket);
        return entered_;
    }

private:
    IpcRequestCanceller* canceller_;
    bool entered_ = false;
};

}  // namespace

void IpcRequestCanceller::cancel() {
    std::lock_guard<std::mutex> guard(lock_);
    cancelled_ = true;
    if (current_) current_->shutdownBoth();
}

bool IpcRequestCanceller::cancelled() {
    std::lock_guard<std::mutex> guard(lock_);
    return cancelled_;
}

bool IpcRequestCanceller::enter(PipeSocket& socket) {
    std::lock_guard<std::mutex> guard(lock_);
    if (cancelled_) return false;
    current_ = &socket;
    return true;
}

void IpcRequestCanceller::leave() {
    std::lock_guard<std::mutex> guard(lock_);
    current_ = nullptr;
}

bool WindowsIPCClient::sendRequest(const wxString& request, wxString& reply, wxString& error) {
    return sendRequest(request, reply, error, Options{});
}

bool WindowsIPCClient::sendRequest(const wxString& request, wxString& reply, wxString& error,
                                   const Options& options) {
    std::string bytes;
    const bool ok = sendRequestBytes(request, bytes, error, options);
    // A reply cut short still hands over what arrived (the callers of the
    // support-file request show it).
    reply = Utf8Text::decode(bytes);
    return ok;
}

bool WindowsIPCClient::sendRequestBytes(const wxString& request, std::string& reply, wxString& error,
                                        const Options& options) {
    reply.clear();
    PipeClient::Status status;
    int err = 0;
    PipeSocket pipe = PipeClient::connect(status, err);
    switch (status) {
        case PipeClient::Status::Connected:
            break;
        case PipeClient::Status::NotRunning:
            error = "ERROR: Velmora Manager is not running.";
            return false;
        case PipeClient::Status::BusyTimeout:
            error = "ERROR: IPC client WaitNamedPipe, error timeout";
            return false;
        case PipeClient::Status::Failed:
            error = failure("ERROR: IPC client CreateFile failed, error %lu (%s)", err);
            return false;
    }

    CancelScope scope(options.canceller);
    if (!scope.enter(pipe)) {
        error = failure("ERROR: IPC client CreateFile failed, error %lu (%s)", ECANCELED);
        return false;
    }
    if (options.timeout.count() > 0 && !pipe.setTimeout(static_cast<long>(options.timeout.count()), err)) {
        error = failure("ERROR: IPC client CreateFile failed, error %lu (%s)", err);
        return false;
    }

    if (!pipe.writeMessage(Utf8Text::encode(request), err)) {
        error = failure("ERROR: IPC client WriteFile failed, error %lu (%s)", timeoutAsErrno(err));
        return false;
    }

    switch (pipe.readMessage(reply, options.replyLimit, err, kReplyChunk)) {
        case PipeSocket::ReadResult::Complete:
            return true;
        case PipeSocket::ReadResult::TooLarge:
            // The reply is dropped; say so rather than fail without a text.
            reply.clear();
            error = failure("ERROR: IPC client ReadFile failed, error %lu (%s)", EMSGSIZE);
            return false;
        case PipeSocket::ReadResult::Closed:
        case PipeSocket::ReadResult::Broken:
            error = failure("ERROR: IPC client ReadFile failed, error %lu (%s)", EPIPE);
            return false;
        case PipeSocket::ReadResult::Failed:
            // A reply cut short by a socket error is no reply.
            error = failure("ERROR: IPC client ReadFile failed, error %lu (%s)", timeoutAsErrno(err));
            return false;
    }
    return false;
}
