#pragma once
// A message for the user: the text and the toolkit's message-box style flags (for example wxOK |
// wxICON_ERROR). Ids 31 and 32.

#include <wx/object.h>
#include <wx/string.h>

#include <cstdint>

class MessageBoxEvent : public wxObject {
public:
    MessageBoxEvent() = default;
    MessageBoxEvent(const wxString& text_, int32_t style_) : text(text_), style(style_) {}

    wxString text;
    int32_t style = 0;
};
