#pragma once
// Stands in for the application object as the target of the event bus: it records
// the thread events that reach it, so a test can see what a part posted.

#include <wx/event.h>
#include <wx/thread.h>

#include <vector>

#include "manager/events/AppEvents.h"

// A thread event of that id carrying the payload, as a handler receives it.
template <typename T>
wxThreadEvent eventWith(int id, const T& payload) {
    wxThreadEvent ev(wxEVT_THREAD, id);
    ev.SetPayload(payload);
    return ev;
}

class BusRecorder : public wxEvtHandler {
public:
    BusRecorder() {
        Bind(wxEVT_THREAD, [this](wxThreadEvent& ev) { events.push_back(ev); });
        appevents::setBusTarget(this);
    }
    ~BusRecorder() override { appevents::setBusTarget(nullptr); }

    // Dispatches what was queued; handlers bound on this object run first.
    // (The toolkit handles one pending event per call.)
    void dispatch() {
        while (pending()) ProcessPendingEvents();
    }

    std::vector<wxThreadEvent> withId(int id) {
        dispatch();
        std::vector<wxThreadEvent> out;
        for (const auto& ev : events)
            if (ev.GetId() == id) out.push_back(ev);
        return out;
    }

    std::vector<wxThreadEvent> events;

private:
    bool pending() {
        wxCriticalSectionLocker lock(m_pendingEventsLock);
        return m_pendingEvents && !m_pendingEvents->IsEmpty();
    }
};
