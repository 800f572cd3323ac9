// The service side of the service manager layer: the dispatcher that runs inside
// the service process.
//
// Threads: runDispatcher's caller is the dispatcher thread: it serves the control
// socket (file-based back end) and delivers every control, SIGTERM's stop
// included, to the handler, one at a time. serviceMain runs on a thread of its
// own; status reports come from any thread. The SIGTERM watch's thread only marks
// the stop and wakes the dispatcher. Everything in DispatcherState is guarded by
// g_mutex; the handler itself is called without it (it reports a status).

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/ServiceControl.h"
#include "platform/ServiceControlBackends.h"
#include "platform/SignalWatch.h"
#include "platform/Thread.h"

namespace platform::scm {

namespace {

using detail::Backend;
using detail::fail;
using detail::succeed;

// How long a connected manager may take to send its control.
constexpr int kRequestWaitMs = 2000;

struct DispatcherState {
    std::string name;
    Backend backend = Backend::Files;
    std::string notifySocket;  // systemd: where the reports go; empty: nowhere
    ControlHandler handler;
    bool handlerSet = false;
    ServiceStatus last;
    bool stopped = false;            // SERVICE_STOPPED has been reported
    bool stopSignalPending = false;  // a SIGTERM not yet delivered as a stop
    bool mainReturned = false;
    int wakeFd = -1;
};

std::mutex g_mutex;
DispatcherState* g_state = nullptr;

void wake(int fd) {
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(fd, &one, sizeof one);
}

std::string notifyMessage(unsigned long state) {
    switch (state) {
        case SERVICE_START_PENDING:
            return "STATUS=Starting\n";
        case SERVICE_RUNNING:
            return "READY=1\nSTATUS=Running\n";
        case SERVICE_STOP_PENDING:
            return "STOPPING=1\nSTATUS=Stopping\n";
        default:
            return "STATUS=Stopped\n";
    }
}

// Under g_mutex. Once the service has reported that it stopped, its registration
// and status belong to the manager (and maybe to the next start): later reports of
// this process are not written anywhere.
//
// The control socket stays when the service stops: the dispatcher closes its
// listener only once the stopped record is written, so a control that cannot
// connect any more always finds that record. Taken away before the record, it
// left a moment in which a stopping service looked like one that does not answer
// (a running record, nobody listening). The next start binds the socket anew;
// removing the registration removes it.
int report(DispatcherState& state, const ServiceStatus& status) {
    if (state.stopped) return 0;
    ServiceStatus own = status;
    own.processId = ::getpid();
    state.last = own;
    const bool stopping = own.currentState == SERVICE_STOPPED;
    if (stopping) state.stopped = true;
    int err = 0;
    if (state.backend == Backend::Files) {
        err = detail::files::writeStatus(state.name, own);
        if (stopping) detail::files::removeIfMarked(state.name);
    } else if (!state.notifySocket.empty()) {
        err = detail::systemd::notify(state.notifySocket, notifyMessage(own.currentState));
    }
    wake(state.wakeFd);
    return err;
}

int openControlSocket(const std::string& name) {
    const std::string path = detail::files::controlSocketPath(name);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) return -1;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    ::unlink(path.c_str());  // an earlier run's socket
    // Anyone may connect; the peer's credentials decide who is answered.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::chmod(path.c_str(), 0666) != 0 ||
        ::listen(fd, 8) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

void sendAnswer(int fd, uint32_t answer) {
    [[maybe_unused]] const ssize_t n = ::send(fd, &answer, sizeof answer, MSG_NOSIGNAL | MSG_DONTWAIT);
}

// One manager connection: one control in, the handler's result out.
void serveConnection(DispatcherState& state, int fd) {
    // The request is read before anything is answered, so that even a refusal
    // reaches a caller that sends right after connecting.
    pollfd p{fd, POLLIN, 0};
    int r;
    while ((r = ::poll(&p, 1, kRequestWaitMs)) < 0 && errno == EINTR) {
    }
    if (r <= 0) return;
    uint32_t request[4] = {};
    const ssize_t n = ::recv(fd, request, sizeof request, MSG_DONTWAIT);
    if (n <= 0) return;
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return;
    if (cred.uid != 0 && cred.uid != ::geteuid()) {
        sendAnswer(fd, kErrorAccessDenied);
        return;
    }
    if (n != static_cast<ssize_t>(detail::files::kControlRequestSize)) {
        sendAnswer(fd, kErrorInvalidParameter);
        return;
    }
    const unsigned long control = request[0];
    const unsigned long eventType = request[1];
    ControlHandler handler;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        unsigned long refusal = 0;
        if (state.stopped)
            refusal = kErrorServiceNotActive;
        else if (!state.handlerSet)
            refusal = kErrorServiceCannotAcceptCtrl;
        else if (control == SERVICE_CONTROL_STOP && !(state.last.controlsAccepted & SERVICE_ACCEPT_STOP))
            refusal = kErrorServiceCannotAcceptCtrl;
        else if (control == SERVICE_CONTROL_POWEREVENT && !(state.last.controlsAccepted & SERVICE_ACCEPT_POWEREVENT))
            refusal = kErrorServiceCannotAcceptCtrl;
        if (refusal != 0) {
            sendAnswer(fd, static_cast<uint32_t>(refusal));
            return;
        }
        handler = state.handler;
    }
    sendAnswer(fd, static_cast<uint32_t>(handler(control, eventType)));
}

// The handler when a SIGTERM waits and the service now takes a stop; empty
// otherwise.
ControlHandler takePendingStop(DispatcherState& state) {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (!state.stopSignalPending || state.stopped) return {};
    if (!state.handlerSet || !(state.last.controlsAccepted & SERVICE_ACCEPT_STOP)) return {};
    state.stopSignalPending = false;
    return state.handler;
}

void drain(int fd) {
    uint64_t value;
    [[maybe_unused]] const ssize_t n = ::read(fd, &value, sizeof value);
}

}  // namespace

bool runDispatcher(const std::string& name, const ServiceMain& serviceMain, unsigned long* error) {
    const char* startedAs = std::getenv("VELM_SCM_SERVICE");
    if (!startedAs || name != startedAs) return fail(error, kErrorFailedServiceControllerConnect);

    DispatcherState state;
    state.name = name;
    state.backend = detail::chooseBackend();
    if (state.backend == Backend::Systemd) {
        if (const char* socket = std::getenv("NOTIFY_SOCKET")) state.notifySocket = socket;
    }
    state.wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (state.wakeFd < 0) return fail(error, kErrorFailedServiceControllerConnect);
    int listenFd = -1;
    if (state.backend == Backend::Files) {
        listenFd = openControlSocket(name);
        if (listenFd < 0) {
            ::close(state.wakeFd);
            return fail(error, kErrorFailedServiceControllerConnect);
        }
    }
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        if (g_state) {
            if (listenFd >= 0) ::close(listenFd);
            ::close(state.wakeFd);
            return fail(error, kErrorServiceAlreadyRunning);
        }
        g_state = &state;
    }

    {
        // SIGTERM is the stop control; it waits until the service takes stops.
        SignalWatch stopSignal({SIGTERM}, [](int) {
            std::lock_guard<std::mutex> lock(g_mutex);
            if (!g_state || g_state->stopped) return;
            g_state->stopSignalPending = true;
            wake(g_state->wakeFd);
        });
        Thread mainThread([&state, &serviceMain] {
            serviceMain();
            std::lock_guard<std::mutex> lock(g_mutex);
            state.mainReturned = true;
            wake(state.wakeFd);
        });

        while (true) {
            if (ControlHandler handler = takePendingStop(state)) handler(SERVICE_CONTROL_STOP, 0);
            bool listening;
            {
                std::lock_guard<std::mutex> lock(g_mutex);
                if (state.mainReturned) break;
                listening = !state.stopped;
            }
            if (!listening && listenFd >= 0) {
                ::close(listenFd);
                listenFd = -1;
            }
            pollfd fds[2] = {{state.wakeFd, POLLIN, 0}, {listenFd, POLLIN, 0}};
            const int r = ::poll(fds, listenFd >= 0 ? 2 : 1, -1);
            if (r < 0) continue;  // EINTR; nothing else can fail here
            if (fds[0].revents & POLLIN) drain(state.wakeFd);
            if (listenFd >= 0 && (fds[1].revents & POLLIN)) {
                const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd >= 0) {
                    serveConnection(state, fd);
                    ::close(fd);
                }
            }
        }
        mainThread.join();
        std::lock_guard<std::mutex> lock(g_mutex);
        // A service that ended without saying so has stopped all the same.
        if (!state.stopped) {
            ServiceStatus stopped;
            stopped.currentState = SERVICE_STOPPED;
            stopped.win32ExitCode = kErrorProcessAborted;
            report(state, stopped);
        }
        g_state = nullptr;
    }
    if (listenFd >= 0) ::close(listenFd);
    ::close(state.wakeFd);
    return succeed(error);
}

bool registerControlHandler(const std::string& name, const ControlHandler& handler, unsigned long* error) {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (!g_state || g_state->name != name) return fail(error, kErrorFailedServiceControllerConnect);
    g_state->handler = handler;
    g_state->handlerSet = true;
    wake(g_state->wakeFd);
    return succeed(error);
}

bool setServiceStatus(const ServiceStatus& status, unsigned long* error) {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (!g_state || !g_state->handlerSet) return fail(error, kErrorInvalidHandle);
    if (const int err = report(*g_state, status); err != 0) return fail(error, detail::codeForErrno(err));
    return succeed(error);
}

}  // namespace platform::scm
