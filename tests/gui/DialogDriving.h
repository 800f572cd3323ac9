#pragma once
// Driving the dialogs as a user would: the modal-dialog hook hands each dialog to
// the test, which fills its controls and presses its buttons; requests that reach
// the application are recorded (bound after the GUI, the services run first).

#include <wx/app.h>
#include <wx/button.h>
#include <wx/event.h>
#include <wx/xrc/xmlres.h>

#include <set>
#include <vector>

#include "manager/events/AppEvents.h"

// A click of the button, as the toolkit delivers it.
inline void click(wxWindow* button) {
    wxCommandEvent ev(wxEVT_BUTTON, button->GetId());
    ev.SetEventObject(button);
    button->GetEventHandler()->ProcessEvent(ev);
}

template <typename T>
T* control(wxWindow* dialog, const char* name) {
    return dynamic_cast<T*>(dialog->FindWindow(XRCID(name)));
}

// The requests of the given ids that reached the application, in order. The
// toolkit unbinds it when it goes.
struct RequestRecorder : wxEvtHandler {
    explicit RequestRecorder(std::set<int> ids_) : ids(std::move(ids_)) {
        wxTheApp->Bind(wxEVT_THREAD, &RequestRecorder::on, this);
    }
    void on(wxThreadEvent& e) {
        if (ids.count(e.GetId())) seen.push_back(e);
        e.Skip();
    }
    template <typename T>
    std::vector<T> payloads(int id) const {
        std::vector<T> out;
        for (const auto& e : seen)
            if (e.GetId() == id) out.push_back(*appevents::payload<T>(e));
        return out;
    }
    std::set<int> ids;
    std::vector<wxThreadEvent> seen;
};
