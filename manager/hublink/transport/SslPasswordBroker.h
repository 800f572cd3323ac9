#pragma once
// The TLS key password source of an application with an event loop: a connect
// thread that needs the password posts ID_GET_SSL_PASSWORD with a
// GetPasswordPayload that points into its own stack, and waits until the event
// loop's handler has answered through answer().
//
// Every wait can end without the handler: stop() (the application's stop begins,
// or it never started) releases each waiting thread with "no password", and
// answers no more requests until start(). Because a released thread's stack is
// gone, the handler never writes through a payload's pointers itself: answer()
// does it only while that request is still waiting.
//
// Threading: askPassword on connect threads (never the event-loop thread);
// answer, start and stop on the event-loop thread. `lock` guards `open` and
// `waiting`; a request's own mutex is taken only under it.

#include <condition_variable>
#include <mutex>
#include <map>

#include "manager/hublink/transport/SslKeyPasswordSource.h"

class GetPasswordPayload;

class SslPasswordBroker : public SslKeyPasswordSource {
public:
    SslPasswordBroker() = default;
    ~SslPasswordBroker() override;

    // Becomes the process's password source and answers requests from now on.
    void start();
    // Releases every waiting thread with "no password" and stops being the source.
    void stop();

    bool askPassword(const wxString& promptKey, wxString* answer) override;

    // Hands `text` to the thread behind `request` when it still waits; false
    // when that request is unknown (answered, released, or not this broker's).
    bool answer(const GetPasswordPayload& request, const wxString& text);

    // Requests waiting for their answer right now.
    size_t waitingCount();

private:
    struct Waiter {
        std::mutex* lock;
        std::condition_variable* answered;
    };

    std::mutex lock;
    bool open = false;
    std::map<bool*, Waiter> waiting;  // by the request's done flag
};
