#pragma once
// A debug level (1 debug mode on, 0 off) and a text sent with it; only the text's first 31 bytes in UTF-8
// reach the driver. Ids 6 and 7.

#include <wx/object.h>
#include <wx/string.h>

#include <cstdint>

class SetDebugLevelPayload : public wxObject {
public:
    SetDebugLevelPayload() = default;
    SetDebugLevelPayload(uint8_t level_, const wxString& text_) : level(level_), text(text_) {}

    uint8_t level = 0;
    wxString text;
};
