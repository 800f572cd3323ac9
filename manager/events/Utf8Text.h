#pragma once
// UTF-8 text that comes from outside (hub fields, pipe requests and replies, XML
// from the pipe, DNS-SD names, the TLS library's texts, the settings file) read
// without losing the rest of the text to one bad byte, and written back without
// the toolkit's conversion refusing a character it cannot encode. The toolkit's
// own decoder takes F4..F7 lead bytes to code points above U+10FFFF, which it
// then asserts on when the text is encoded again.
//
// Reading keeps every valid sequence and puts U+FFFD in place of what is not
// text: one for each byte that is not part of a valid sequence (a Latin-1 byte,
// a character cut at the end of a field, an overlong form), and one for a whole
// sequence that is well formed but names no character (a surrogate, or a value
// above U+10FFFF as a numeric character reference turns into bytes). The result
// never holds a code point that the toolkit cannot write as UTF-8.

#include <wx/string.h>

#include <cstddef>
#include <cstring>
#include <string>

class Utf8Text {
public:
    static constexpr wchar_t kReplacement = 0xFFFD;

    static wxString decode(const char* bytes, size_t length);
    static wxString decode(const std::string& bytes) { return decode(bytes.data(), bytes.size()); }
    // A zero-terminated text (the C libraries' texts); none reads as empty.
    static wxString decode(const char* text) { return text ? decode(text, std::strlen(text)) : wxString(); }

    // The text as UTF-8, with U+FFFD written for any code point that is not a
    // character (a wxString built elsewhere may hold one).
    static std::string encode(const wxString& text);

    // True for a code point that UTF-8 can carry: at most U+10FFFF, no surrogate.
    static bool isScalarValue(unsigned long codePoint) {
        return codePoint <= 0x10FFFF && (codePoint < 0xD800 || codePoint > 0xDFFF);
    }
};
