#pragma once
// Hub texts (names, group names, product texts) as the command channel returns
// them: a hub may put control characters in them, and the texts end up on a
// user's terminal and in the full-state document. Every control character (C0,
// DEL and C1, line breaks and tabs included) and the two code points XML 1.0
// forbids outright (U+FFFE, U+FFFF) is shown as U+FFFD: a hub cannot move the
// cursor, set a terminal's title, start a line of its own, or make the document
// ill-formed. The desktop shows the records as they are; this is for text output.

#include <wx/string.h>

#include <string>
#include <string_view>

class VisibleText {
public:
    static wxString of(const wxString& text);
    // The same on UTF-8 bytes (read leniently).
    static std::string ofUtf8(std::string_view bytes);
    static bool isHidden(unsigned long codePoint) {
        return codePoint < 0x20 || (codePoint >= 0x7F && codePoint <= 0x9F) || codePoint == 0xFFFE ||
               codePoint == 0xFFFF;
    }
};
