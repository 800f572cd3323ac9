#pragma once
// Posting to and binding on the application event bus.
// An event carries one payload object by value (wxAny), or an integer, or a text.

#include <wx/app.h>
#include <wx/event.h>

#include <optional>
#include <typeinfo>
#include <version>
#if defined(__cpp_lib_source_location)
#include <source_location>
#endif

#include "manager/events/EventIds.h"

namespace appevents {

// The object that owns the bus; tests may point it at their own handler.
wxEvtHandler* busTarget();
void setBusTarget(wxEvtHandler* target);

inline void postEvent(wxThreadEvent* ev) {
    if (wxEvtHandler* t = busTarget())
        wxQueueEvent(t, ev);  // the queue takes the event over
    else
        delete ev;
}

inline void post(int id) { postEvent(new wxThreadEvent(wxEVT_THREAD, id)); }

template <typename T>
void post(int id, const T& payload) {
    auto* ev = new wxThreadEvent(wxEVT_THREAD, id);
    ev->SetPayload(payload);
    postEvent(ev);
}

inline void postInt(int id, int value) {
    auto* ev = new wxThreadEvent(wxEVT_THREAD, id);
    ev->SetInt(value);
    postEvent(ev);
}

namespace detail {
// The payload holder of an event (wxThreadEvent keeps it to itself).
const wxAny& payloadHolder(const wxThreadEvent& event);
// One log line for a handler that was given no payload or one of another class.
void logUnusablePayload(const wxThreadEvent& event, const char* wantedMangled, bool missing, const char* handler);
}  // namespace detail

// The function that reads a payload, as its line names it: the whole signature
// where the library has a source location, the bare name where it has none (clang
// 14 over this library, which builds the fuzz targets).
#if defined(__cpp_lib_source_location)
#define VELM_CALLING_FUNCTION std::source_location::current().function_name()
#else
#define VELM_CALLING_FUNCTION __builtin_FUNCTION()
#endif

// Whether the event carries a payload of type T, for handlers whose payload is
// optional.
template <typename T>
bool hasPayload(const wxThreadEvent& event) {
    return detail::payloadHolder(event).template CheckType<T>();
}

// The event's payload as class T: the one way a handler reads a payload it needs.
// GetPayload of a missing payload, or of one of another class, reads whatever the
// holder's buffer happens to be; here either case logs one line naming the handler
// and gives nothing, and the handler then does nothing.
template <typename T>
std::optional<T> payload(const wxThreadEvent& event, const char* handler = VELM_CALLING_FUNCTION) {
    const wxAny& held = detail::payloadHolder(event);
    if (held.template CheckType<T>()) return held.template As<T>();
    detail::logUnusablePayload(event, typeid(T).name(), held.IsNull(), handler);
    return std::nullopt;
}

inline void postText(int id, const wxString& text) {
    auto* ev = new wxThreadEvent(wxEVT_THREAD, id);
    ev->SetString(text.Clone());
    postEvent(ev);
}

}  // namespace appevents
