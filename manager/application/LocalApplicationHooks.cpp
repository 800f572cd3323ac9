/*
 * Chooses and runs client hooks. runClientHook first logs earlier hooks that have since ended,
 * then tries the keys from clientHookKeys in order and hands the first present command to
 * ClientHookRunner. run either starts an elevated argument vector or starts a shell command and
 * waits up to waitLimit, returning the shell only if it still runs. execute parks such a shell in
 * lingering_ for reapFinished. executeThen gives it to a waiter thread that waits for the shell or
 * for wake_ and calls `then` when the hook ends. stop sets stopping_, fires wake_ and joins every
 * waiter.
 */
#include "manager/application/LocalApplicationHooks.h"

#include <wx/log.h>

#include "manager/application/LocalApplication.h"
#include "manager/core/HubSettingsKeys.h"
#include "manager/core/ThreadLogging.h"
#include "manager/events/DeviceEvent.h"
#include "platform/Elevation.h"
#include "platform/ShellCommand.h"

namespace {

// Replace in run removes every occurrence, so a marker anywhere in the command makes it elevated.
const wxString kElevateMarker = "$ELEVATE$";

}  // namespace

const char* clientHookName(ClientHookKind kind) {
    switch (kind) {
        case ClientHookKind::BeforeBind:
            return "onClientBeforeBind";
        case ClientHookKind::AfterBind:
            return "onClientAfterBind";
        case ClientHookKind::BeforeUnbind:
            return "onClientBeforeUnbind";
        case ClientHookKind::AfterUnbind:
            return "onClientAfterUnbind";
    }
    // Reached only for a value outside the four enumerators; the keys then start with "/Events/.".
    return "";
}

std::array<wxString, 3> clientHookKeys(ClientHookKind kind, uint16_t idVendor, uint16_t idProduct,
                                       uint32_t address, const wxString& qualifiedHub) {
    const wxString name = clientHookName(kind);
    // Example: vendor 0x46d, product 0xc52b, address 3 on hub "hubA" gives
    // "/Events/onClientBeforeBind.046d.c52b.3.hubA", then "/Events/onClientBeforeBind.046d.c52b",
    // then "/Events/onClientBeforeBind.hubA".
    return {wxString::Format("/Events/%s.%04x.%04x.%u.%s", name, unsigned{idVendor}, unsigned{idProduct},
                             unsigned{address}, qualifiedHub),
            wxString::Format("/Events/%s.%04x.%04x", name, unsigned{idVendor}, unsigned{idProduct}),
            wxString::Format("/Events/%s.%s", name, qualifiedHub)};
}

std::vector<std::string> splitCommandWords(const std::string& text) {
    std::vector<std::string> words;
    std::string word;
    bool inWord = false, quoted = false;
    // Example: `"/opt/my tool" -v` gives `/opt/my tool` and `-v`; `a""b` gives `ab`; `x "" y`
    // gives three words, the middle one empty.
    for (const char c : text) {
        if (c == '"') {
            quoted = !quoted;
            inWord = true;  // "" is an empty word of its own
        } else if (!quoted && (c == ' ' || c == '\t')) {
            // Runs of blanks add no empty words, because inWord is already false.
            if (inWord) words.push_back(word);
            word.clear();
            inWord = false;
        } else {
            word += c;
            inWord = true;
        }
    }
    if (inWord) words.push_back(word);
    return words;
}

ClientHookRunner::ClientHookRunner() = default;
// Joining the waiters here keeps their threads from outliving `this` and the Waiter entries they
// refer to.
ClientHookRunner::~ClientHookRunner() { stop(); }

void ClientHookRunner::execute(const wxString& key, const wxString& command) {
    // Only a shell hook outlives its wait; its command has no elevation marker.
    std::unique_ptr<platform::ShellCommand> shell = run(key, command, "going on without waiting for it");
    if (!shell) return;
    std::lock_guard<std::mutex> guard(lingeringLock_);
    // Holding the shell here keeps it alive until reapFinished sees it end and logs its status.
    lingering_.push_back(Lingering{std::move(shell), key, command});
}

void ClientHookRunner::executeThen(const wxString& key, const wxString& command, std::function<void()> then) {
    std::unique_ptr<platform::ShellCommand> shell = run(key, command, "the bind request waits for its end");
    if (!shell) {
        // `then` runs on the caller's thread even when the hook failed to start or returned a
        // non-zero status.
        then();
        return;
    }
    std::unique_lock<std::mutex> held(waitersLock_);
    // Only threads that are marked done are joined. The lock is released around each join because
    // a running waiter needs waitersLock_ to finish.
    joinFinished(held);
    // After stop nothing waits any more, and the request is not sent.
    if (stopping_) return;
    if (!wake_.isOk()) {
        wxLogError("Cannot wait for the client hook %s; the device is not used", key);
        // A thread that wake_ could not wake could not be joined by stop, so no waiter is started
        // and the device is not used.
        return;
    }
    // The lambda keeps a reference to this entry; std::list keeps it valid while other entries are
    // erased.
    waiters_.emplace_back();
    Waiter& waiter = waiters_.back();
    const wxString copy = wxString(command).Clone();
    waiter.thread = startLoggingThread([this, &waiter, shell = std::move(shell), key = key.Clone(), copy,
                                        then = std::move(then)]() mutable {
        int status = 0;
        // This returns false when stop fires wake_ before the hook ends; nothing is logged and
        // `then` is skipped.
        const bool ended = shell->waitOrWake(wake_.fd(), &status);
        if (ended) wxLogMessage("Executed %s \"%s\" returned %d", key, copy, status);
        std::lock_guard<std::mutex> guard(waitersLock_);
        // stop sets stopping_ under the same lock, so `then` either runs before stop takes the
        // lock or not at all.
        if (ended && !stopping_) then();
        // done is set last, so joinFinished only joins a thread that is about to return.
        waiter.done = true;
    });
}

void ClientHookRunner::joinFinished(std::unique_lock<std::mutex>& held) {
    for (auto it = waiters_.begin(); it != waiters_.end();) {
        if (!it->done) {
            ++it;
            continue;
        }
        platform::Thread finished = std::move(it->thread);
        // The entry is erased before unlocking, so no other caller can reach the same thread to
        // join it.
        it = waiters_.erase(it);
        held.unlock();
        finished.join();
        held.lock();
    }
}

void ClientHookRunner::stop() {
    std::list<Waiter> all;
    {
        std::lock_guard<std::mutex> guard(waitersLock_);
        stopping_ = true;
        if (wake_.isOk()) wake_.set();
        // The threads are joined after the lock is released, because each one takes waitersLock_
        // before it ends.
        all.swap(waiters_);
    }
    for (Waiter& w : all)
        if (w.thread.joinable()) w.thread.join();
}

std::unique_ptr<platform::ShellCommand> ClientHookRunner::run(const wxString& key, const wxString& command,
                                                              const char* afterLimit) {
    wxString copy = command;
    int status = 0;
    if (copy.Replace(kElevateMarker, wxString()) > 0) {
        copy.Trim(true).Trim(false);
        // Split into an argument vector rather than at the first blank, so that a
        // quoted program path with blanks is started whole; no shell sees it.
        std::vector<std::string> words = splitCommandWords(copy.utf8_string());
        // A command that is only the marker starts nothing but is still logged with status 0.
        if (!words.empty() && !words.front().empty()) {
            const std::string program = words.front();
            words.erase(words.begin());
            std::string error;
            if (!platform::startElevated(program, words, &error))
                wxLogError("Cannot start the client hook %s: %s", key, wxString::FromUTF8(error));
        }
        // The elevated start runs alongside the manager; its outcome is not awaited
        // and the status stays 0.
    } else {
        std::string error;
        std::unique_ptr<platform::ShellCommand> shell = platform::ShellCommand::start(copy.utf8_string(), &error);
        if (!shell) {
            wxLogError("Cannot run the client hook %s: %s", key, wxString::FromUTF8(error));
            status = -1;
        } else if (!shell->wait(waitLimit, &status)) {
            wxLogMessage("The client hook %s \"%s\" still runs after %lld ms; %s", key, copy,
                         static_cast<long long>(waitLimit.count()), afterLimit);
            return shell;
        }
    }
    wxLogMessage("Executed %s \"%s\" returned %d", key, copy, status);
    return nullptr;
}

void ClientHookRunner::reapFinished() {
    std::lock_guard<std::mutex> guard(lingeringLock_);
    for (auto it = lingering_.begin(); it != lingering_.end();) {
        int status = 0;
        // A zero wait only polls whether the process has ended, so the event loop never blocks
        // here.
        if (!it->command->wait(std::chrono::milliseconds(0), &status)) {
            ++it;
            continue;
        }
        wxLogMessage("Executed %s \"%s\" returned %d", it->key, it->copy, status);
        it = lingering_.erase(it);
    }
}

void LocalApplication::executeClientHook(const wxString& key, const wxString& command) {
    clientHooks.execute(key, command);
}

void LocalApplication::runClientHook(ClientHookKind kind, const DeviceEvent& device, const wxString& qualifiedHub,
                                     std::function<void()> then) {
    // This is the later hook run that logs the results of shells that outlived their wait.
    clientHooks.reapFinished();
    // A name that may not be part of a settings key ("x/../../General/...") would
    // let the hub choose which setting is run as a command: such a hub has only the
    // model's key.
    const bool nameUsable = HubSettingsKeys::fits(qualifiedHub);
    const std::array<wxString, 3> keys =
        clientHookKeys(kind, device.idVendor, device.idProduct, device.address, qualifiedHub);
    for (size_t i = 0; i < keys.size(); ++i) {
        // Index 1 is the model key, the only one without the hub's name.
        if (i != 1 && !nameUsable) continue;
        // The first key present wins, even with an empty value.
        wxString command;
        if (configReadString(keys[i], &command)) {
            // `then` is moved only on this path, which returns at once, so it is never used after
            // the move.
            if (then)
                clientHooks.executeThen(keys[i], command, std::move(then));
            else
                executeClientHook(keys[i], command);
            return;
        }
    }
    // When none of the keys is present, the bind request goes on at once.
    if (then) then();
}
