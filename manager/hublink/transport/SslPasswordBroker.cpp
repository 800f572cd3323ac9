/*
 * Routes each password request from a connect thread to the event loop and back, keeping every
 * waiting request in `waiting` under `lock`. askPassword registers objects on its own stack, posts
 * the request and sleeps until done is set. answer hands text over only to a request still listed,
 * and stop releases every listed request with an empty answer.
 */
#include "manager/hublink/transport/SslPasswordBroker.h"

#include "manager/core/Globals.h"
#include "manager/events/AppEvents.h"
#include "manager/events/GetPasswordPayload.h"

SslPasswordBroker::~SslPasswordBroker() { stop(); }

void SslPasswordBroker::start() {
    {
        std::lock_guard<std::mutex> g(lock);
        open = true;
    }
    SslKeyPasswordSource::set(this);
}

void SslPasswordBroker::stop() {
    std::lock_guard<std::mutex> g(lock);
    if (open) SslKeyPasswordSource::set(nullptr);
    open = false;
    for (auto& [done, w] : waiting) {
        {
            std::lock_guard<std::mutex> r(*w.lock);
            *done = true;  // the answer stays empty: no password
        }
        w.answered->notify_all();
    }
    waiting.clear();
}

bool SslPasswordBroker::askPassword(const wxString& promptKey, wxString* answer) {
    std::mutex requestLock;
    std::condition_variable answered;
    bool done = false;
    wxString password;
    {
        std::lock_guard<std::mutex> g(lock);
        if (!open) return false;
        // Entries are keyed by the address of done, which is distinct for each thread waiting at
        // the same time.
        waiting[&done] = Waiter{&requestLock, &answered};
    }
    appevents::post(ID_GET_SSL_PASSWORD,
                    GetPasswordPayload(Globals::translate(promptKey), &requestLock, &answered, &done, &password));
    {
        std::unique_lock<std::mutex> r(requestLock);
        // The predicate covers spurious wake-ups, and stop sets done under requestLock before
        // notifying, so the change cannot be missed.
        answered.wait(r, [&] { return done; });
    }
    {
        // Once out of the table no answer can reach this stack any more.
        std::lock_guard<std::mutex> g(lock);
        waiting.erase(&done);
    }
    std::lock_guard<std::mutex> r(requestLock);
    // An empty answer counts as no password, the same as a release by stop.
    if (password.empty()) return false;
    *answer = password;
    return true;
}

bool SslPasswordBroker::answer(const GetPasswordPayload& request, const wxString& text) {
    std::lock_guard<std::mutex> g(lock);
    const auto it = waiting.find(request.done);
    // A later request can reuse the same stack address, so the mutex and condition pointers must
    // match too before the payload is used.
    if (it == waiting.end() || it->second.lock != request.lock || it->second.answered != request.answered)
        return false;
    waiting.erase(it);
    request.answer(text);
    return true;
}

size_t SslPasswordBroker::waitingCount() {
    std::lock_guard<std::mutex> g(lock);
    return waiting.size();
}
