#include "manager/service/WindowsIPCClient.h"

#include <cerrno>

#include "platform/ErrorText.h"
#include "platform/PipeClient.h"
#include "platform/PipeSocket.h"

namespace {

wxString failure(const char* format, int err) {
    return wxString::Format(format, static_cast<unsigned long>(err), wxString::FromUTF8(errorText(err)));
}

}  // namespace

bool WindowsIPCClient::sendRequest(const wxString& request, wxString& reply, wxString& error) {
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

    if (!pipe.writeMessage(request.utf8_string(), err)) {
        error = failure("ERROR: IPC client WriteFile failed, error %lu (%s)", err);
        return false;
    }

    std::string bytes;
    switch (pipe.readMessage(bytes, PipeSocket::kMessageLimit, err)) {
        case PipeSocket::ReadResult::Complete:
            reply = wxString::FromUTF8(bytes.data(), bytes.size());
            return true;
        case PipeSocket::ReadResult::TooLarge:
            // The reply is dropped; say so rather than fail without a text.
            reply.clear();
            error = failure("ERROR: IPC client ReadFile failed, error %lu (%s)", EMSGSIZE);
            return false;
        case PipeSocket::ReadResult::Closed:
        case PipeSocket::ReadResult::Broken:
            reply = wxString::FromUTF8(bytes.data(), bytes.size());
            error = failure("ERROR: IPC client ReadFile failed, error %lu (%s)", EPIPE);
            return false;
        case PipeSocket::ReadResult::Failed:
            // A reply cut short by a socket error is no reply.
            reply = wxString::FromUTF8(bytes.data(), bytes.size());
            error = failure("ERROR: IPC client ReadFile failed, error %lu (%s)", err);
            return false;
    }
    return false;
}
