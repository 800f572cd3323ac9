#include "manager/admin/AdminText.h"

#include <algorithm>

#include "manager/events/Utf8Text.h"

wxString AdminText::fromText(std::string_view bytes) {
    if (bytes.empty()) return {};
    // A locale's decoder that gives nothing could not read the bytes; one that
    // gives a value above the last character is not trusted either.
    const wxString w(bytes.data(), wxConvLibc, bytes.size());
    if (!w.empty() &&
        std::all_of(w.begin(), w.end(), [](wxUniChar c) { return Utf8Text::isScalarValue(c.GetValue()); }))
        return w;
    return Utf8Text::decode(bytes.data(), bytes.size());
}

std::string AdminText::toText(const wxString& text) {
    if (text.empty()) return {};
    const wxScopedCharBuffer b = text.mb_str(wxConvLibc);
    if (b.data() && b.length() > 0) return std::string(b.data(), b.length());
    return Utf8Text::encode(text);
}

wxString AdminText::fromUtf8(std::string_view bytes) { return Utf8Text::decode(bytes.data(), bytes.size()); }
