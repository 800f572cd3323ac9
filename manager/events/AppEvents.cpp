#include "manager/events/AppEvents.h"

#include <atomic>

namespace appevents {

namespace {
std::atomic<wxEvtHandler*> g_target{nullptr};
}

wxEvtHandler* busTarget() {
    wxEvtHandler* t = g_target.load(std::memory_order_acquire);
    // wxTheApp names the GUI class in this build; GUI-free code asks the console base.
    return t ? t : wxAppConsole::GetInstance();
}

void setBusTarget(wxEvtHandler* target) { g_target.store(target, std::memory_order_release); }

}  // namespace appevents
