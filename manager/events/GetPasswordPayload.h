#pragma once
// A worker thread asks the user for a password (the TLS key's): the prompt and
// four places in the asking thread, which waits on `answered` until `done` is set.
// The handler stores the answer, sets `done` and signals `answered` under `lock`.
// The pointers are not owned; copies point to the same places. Id 90.

#include <wx/object.h>
#include <wx/string.h>

#include <condition_variable>
#include <mutex>

class GetPasswordPayload : public wxObject {
public:
    GetPasswordPayload() = default;
    GetPasswordPayload(const wxString& prompt_, std::mutex* lock_, std::condition_variable* answered_, bool* done_,
                       wxString* password_)
        : prompt(prompt_), lock(lock_), answered(answered_), done(done_), password(password_) {}

    // Hands the answer to the waiting thread.
    void answer(const wxString& text) const {
        if (!lock || !answered || !done || !password) return;
        {
            std::lock_guard<std::mutex> guard(*lock);
            *password = wxString(text.wc_str());  // an independent copy for the other thread
            *done = true;
        }
        answered->notify_all();
    }

    wxString prompt;
    std::mutex* lock = nullptr;
    std::condition_variable* answered = nullptr;
    bool* done = nullptr;
    wxString* password = nullptr;
};
