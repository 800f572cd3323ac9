#pragma once
// Payload of ID_SINGLE_MESSAGE_BOX and ID_COALESCABLE_MESSAGE_BOX: a text and the
// toolkit's message-box style flags (for example wxOK | wxICON_ERROR).

#include <wx/object.h>
#include <wx/string.h>

class MessageBoxEvent : public wxObject {
public:
    MessageBoxEvent() = default;
    MessageBoxEvent(const wxString& text, int style);

    wxString text;
    int style = 0;
};
