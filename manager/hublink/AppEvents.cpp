/*
 * Holds the process-wide target for posted events: the handler given to setBusTarget, or the
 * application object while none is set.
 */
#include "manager/hublink/AppEvents.h"

#include <atomic>

namespace appevents {

namespace {
std::atomic<wxEvtHandler*> g_target{nullptr};
}

wxEvtHandler* busTarget() {
    wxEvtHandler* t = g_target.load(std::memory_order_acquire);
    return t ? t : wxTheApp;
}

void setBusTarget(wxEvtHandler* target) { g_target.store(target, std::memory_order_release); }

}  // namespace appevents
