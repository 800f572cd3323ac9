#pragma once
// The texts of a hub administration run cross between three worlds: the hub's
// answers (bytes from outside), the dialog script's strings (bytes the script
// built, from the hub's document and answers) and the toolkit's strings. The
// script works in the current locale's multibyte encoding, UTF-8 where the locale
// cannot hold a text. Nothing that comes in may leave a toolkit string holding a
// code point that the toolkit cannot write out again (see Utf8Text).

#include <wx/string.h>

#include <string>
#include <string_view>

class AdminText {
public:
    // Bytes in the locale's encoding; what the locale cannot read (and every byte
    // of a UTF-8 locale that is not text) is read as lenient UTF-8.
    static wxString fromText(std::string_view bytes);
    // The text in the locale's encoding, or UTF-8 when the locale cannot hold it.
    static std::string toText(const wxString& text);

    // Script strings that are UTF-8 by contract, read leniently.
    static wxString fromUtf8(std::string_view bytes);
};
