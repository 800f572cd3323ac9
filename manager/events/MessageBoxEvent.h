#pragma once
// A message for the user: the text and the toolkit's message-box style flags (for example wxOK |
// wxICON_ERROR). Ids 31 and 32.

#include <wx/object.h>
#include <wx/string.h>

#include <cstdint>

class MessageBoxEvent : public wxObject {
public:
    MessageBoxEvent() = default;
    MessageBoxEvent(const wxString& text_, int32_t style_, bool fromHub_ = false)
        : text(text_), style(style_), fromHub(fromHub_) {}

    wxString text;
    int32_t style = 0;
    // The text holds a hub's words (its message, its administration script's). A
    // box shows them as they are; a log line shows their control characters as
    // U+FFFD, so that they cannot start a line of their own there.
    bool fromHub = false;
};
