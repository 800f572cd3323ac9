#pragma once
// Client hooks: command lines that the user puts in the settings file under
// "/Events/..." and that run around the use of a device: before its bind request,
// after a successful bind, before its unbind request and after every unbind
// acknowledgement. A hook's result never changes what happens to the device; it
// is only logged.
//
// A command holding "$ELEVATE$" starts (without the marker) through the
// elevation launcher as an argument vector and is not waited for. Any other
// command runs through /bin/sh -c and is waited for, but only up to `waitLimit`:
// the wait blocks the event loop, and a hook that never ends must not stop the
// manager for good. A hook that outlives the wait keeps running; its result is
// logged by a later hook run once it has ended. A before-bind hook is waited for
// to its end all the same: past the limit a thread of its own waits, and the bind
// request leaves from there once the hook has ended.
//
// Threads: the use and acknowledgement handlers call it on the event-loop thread
// under hubTableLock; the list of hooks that outlived their wait has its own lock,
// and so have the threads that wait for hooks past the limit.

#include <wx/string.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/Thread.h"
#include "platform/WakeEvent.h"

namespace platform {
class ShellCommand;
}

enum class ClientHookKind { BeforeBind, AfterBind, BeforeUnbind, AfterUnbind };

// "onClientBeforeBind", "onClientAfterBind", "onClientBeforeUnbind", "onClientAfterUnbind".
const char* clientHookName(ClientHookKind kind);

// The three keys of a kind, in the order they are tried: the device (vendor and
// product as four lower-case hexadecimal digits, decimal address) on its hub, the
// device model, the hub.
std::array<wxString, 3> clientHookKeys(ClientHookKind kind, uint16_t idVendor, uint16_t idProduct,
                                       uint32_t address, const wxString& qualifiedHub);

// Splits an elevated command into words at blanks and tabs. A double-quoted
// stretch belongs to the word it is in, without its quotes, so a quoted program
// path with blanks stays one word; an unclosed quote runs to the end.
std::vector<std::string> splitCommandWords(const std::string& text);

class ClientHookRunner {
public:
    ClientHookRunner();
    ~ClientHookRunner();
    ClientHookRunner(const ClientHookRunner&) = delete;
    ClientHookRunner& operator=(const ClientHookRunner&) = delete;

    // Runs one hook and logs "Executed <key> "<command as run>" returned <status>".
    void execute(const wxString& key, const wxString& command);
    // Runs one hook as execute does, then `then` once the hook has ended: at once
    // when it ends within the wait limit (or is elevated, or cannot start), else on
    // a thread that waits for its end. After stop, `then` is not run.
    void executeThen(const wxString& key, const wxString& command, std::function<void()> then);
    // Logs the results of hooks that outlived their wait and have ended since.
    void reapFinished();
    // Wakes and joins the threads that wait for hooks; the hooks go on running.
    void stop();

    // How long a shell hook is waited for before the manager goes on without it.
    std::chrono::milliseconds waitLimit{std::chrono::seconds(10)};

private:
    struct Lingering {
        std::unique_ptr<platform::ShellCommand> command;
        wxString key;
        wxString copy;
    };
    struct Waiter {
        platform::Thread thread;
        bool done = false;
    };
    // Runs the command; the shell when it still runs after the wait limit (its
    // line logged with `afterLimit`), else null once its outcome is logged.
    std::unique_ptr<platform::ShellCommand> run(const wxString& key, const wxString& command,
                                                const char* afterLimit);
    void joinFinished(std::unique_lock<std::mutex>& held);

    std::mutex lingeringLock_;
    std::list<Lingering> lingering_;

    std::mutex waitersLock_;
    bool stopping_ = false;
    WakeEvent wake_;
    std::list<Waiter> waiters_;
};
