/*
 * Holds the bus target with the console application as fallback, exposes an event's private
 * payload holder, and logs with readable names when a handler gets a missing or mismatched
 * payload.
 */
#include "manager/events/AppEvents.h"

#include <cxxabi.h>
#include <wx/log.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>

namespace appevents {

namespace {
// Atomic so threads posting events see a target set on another thread; null selects the
// application instance.
std::atomic<wxEvtHandler*> g_target{nullptr};

// "void ManualLookupService::handleAddKnownHub(wxThreadEvent&)" -> the qualified name.
std::string handlerName(const char* signature) {
    // Keeps what lies between the last blank and the first "(": "void A::f(wxThreadEvent&)" gives
    // "A::f"; a bare name passes through unchanged.
    std::string s = signature;
    const size_t paren = s.find('(');
    if (paren != std::string::npos) s.erase(paren);
    const size_t blank = s.rfind(' ');
    if (blank != std::string::npos) s.erase(0, blank + 1);
    return s;
}

std::string className(const char* mangled) {
    int status = 0;
    // The demangled text is allocated by the runtime and released with free here; when demangling
    // fails, the mangled name is shown instead.
    std::unique_ptr<char, void (*)(void*)> readable(abi::__cxa_demangle(mangled, nullptr, nullptr, &status),
                                                    std::free);
    return status == 0 && readable ? std::string(readable.get()) : std::string(mangled);
}
}  // namespace

wxEvtHandler* busTarget() {
    wxEvtHandler* t = g_target.load(std::memory_order_acquire);
    // wxTheApp names the GUI class in this build; GUI-free code asks the console base.
    return t ? t : wxAppConsole::GetInstance();
}

void setBusTarget(wxEvtHandler* target) { g_target.store(target, std::memory_order_release); }

namespace detail {

const wxAny& payloadHolder(const wxThreadEvent& event) {
    // A pointer to the protected member, taken inside a derived class, has wxThreadEvent's member
    // type, so it applies to any event.
    struct Access : wxThreadEvent {
        static const wxAny& of(const wxThreadEvent& e) { return e.*(&Access::m_payload); }
    };
    return Access::of(event);
}

void logUnusablePayload(const wxThreadEvent& event, const char* wantedMangled, bool missing, const char* handler) {
    const wxString who = wxString::FromUTF8(handlerName(handler));
    const wxString wanted = wxString::FromUTF8(className(wantedMangled));
    if (missing)
        wxLogWarning("%s: event %d carries no %s, ignored", who, event.GetId(), wanted);
    else
        wxLogWarning("%s: event %d carries another payload than %s, ignored", who, event.GetId(), wanted);
}

}  // namespace detail

}  // namespace appevents
