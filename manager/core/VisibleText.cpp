/*
 * Replaces every code point that isHidden picks with the replacement character, and returns the
 * input as it is when none occurs. ofUtf8 first scans the raw bytes; text of printable ASCII alone
 * is copied straight back, and anything else is decoded, filtered through of, and encoded again.
 */
#include "manager/core/VisibleText.h"

#include <algorithm>
#include <string>

#include "manager/events/Utf8Text.h"

wxString VisibleText::of(const wxString& text) {
    // On the code points themselves: the lists run this over every name they show.
    const std::wstring& units = text.ToStdWstring();
    const auto hidden = [](wchar_t c) { return isHidden(static_cast<unsigned long>(c)); };
    if (std::none_of(units.begin(), units.end(), hidden)) return text;
    std::wstring out = units;
    std::replace_if(out.begin(), out.end(), hidden, Utf8Text::kReplacement);
    return wxString(out);
}

std::string VisibleText::ofUtf8(std::string_view bytes) {
    const bool plain = std::none_of(bytes.begin(), bytes.end(), [](char c) {
        const auto b = static_cast<unsigned char>(c);
        // Every byte of a multi-byte UTF-8 sequence is at least 0x80, so visible text such as "é"
        // also takes the full path.
        return b < 0x20 || b >= 0x7F;
    });
    if (plain) return std::string(bytes);
    return Utf8Text::encode(of(Utf8Text::decode(bytes.data(), bytes.size())));
}
