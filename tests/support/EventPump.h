#pragma once
// Tests that play the event loop themselves: handle every queued event of the
// toolkit's application object, or keep doing so until a condition holds.

#include <wx/app.h>

#include <chrono>
#include <functional>

#include "tests/support/TestEnv.h"

namespace testenv {

inline void pumpEvents() {
    wxAppConsole* app = wxAppConsole::GetInstance();
    while (app->HasPendingEvents()) app->ProcessPendingEvents();
}

inline bool pumpUntil(const std::function<bool()>& cond,
                      std::chrono::milliseconds deadline = testenv::kPatience) {
    return waitFor(
        [&] {
            pumpEvents();
            return cond();
        },
        deadline);
}

}  // namespace testenv
