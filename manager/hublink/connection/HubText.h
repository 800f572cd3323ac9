#pragma once
// Texts in hub messages: zero-terminated byte strings in fixed-size fields. A text
// ends at its first zero byte and never runs past its field.

#include <wx/string.h>

#include <cstddef>
#include <cstdint>

class HubText {
public:
    // A UTF-8 text; bytes that are not UTF-8 give the empty text.
    static wxString utf8Field(const uint8_t* field, size_t size);
    // A text in the system code page (the C library's multibyte conversion).
    static wxString codePageField(const uint8_t* field, size_t size);
    // The text in UTF-8, cut to size - 1 bytes, so that the field's last byte stays
    // zero; the rest of the field is zero-filled.
    static void putUtf8Field(uint8_t* field, size_t size, const wxString& text);
};
