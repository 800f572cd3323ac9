#pragma once
// Posting to and binding on the application event bus.
// An event carries one payload object by value (wxAny), or an integer, or a text.

#include <wx/app.h>
#include <wx/event.h>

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

// Whether the event carries a payload of type T. GetPayload of another type
// reads the wrong object, so handlers that can be reached with or without a
// payload ask first.
template <typename T>
bool hasPayload(const wxThreadEvent& event) {
    struct Access : wxThreadEvent {
        static const wxAny& payloadOf(const wxThreadEvent& e) { return e.*(&Access::m_payload); }
    };
    return Access::payloadOf(event).template CheckType<T>();
}

inline void postText(int id, const wxString& text) {
    auto* ev = new wxThreadEvent(wxEVT_THREAD, id);
    ev->SetString(text.Clone());
    postEvent(ev);
}

}  // namespace appevents
