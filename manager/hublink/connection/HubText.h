#pragma once
// Texts in hub messages: zero-terminated byte strings in fixed-size fields. A text
// ends at its first zero byte and never runs past its field.

#include <wx/string.h>

#include <cstddef>
#include <cstdint>

class HubText {
public:
    // A UTF-8 text. A hub may fill a field in another encoding or cut a character
    // at the field's end: each byte that is not UTF-8 reads as U+FFFD and the rest
    // of the text stays (see Utf8Text).
    static wxString utf8Field(const uint8_t* field, size_t size);
    // A text in the system code page. The system's multibyte encoding is UTF-8
    // here whatever the locale says, so it reads exactly as utf8Field does.
    static wxString codePageField(const uint8_t* field, size_t size);
    // The text in UTF-8, cut to size - 1 bytes, so that the field's last byte stays
    // zero; the rest of the field is zero-filled.
    static void putUtf8Field(uint8_t* field, size_t size, const wxString& text);
};
