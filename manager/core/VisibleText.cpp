#include "manager/core/VisibleText.h"

#include <algorithm>

#include "manager/events/Utf8Text.h"

wxString VisibleText::of(const wxString& text) {
    if (std::none_of(text.begin(), text.end(), [](wxUniChar c) { return isHidden(c.GetValue()); })) return text;
    wxString out;
    out.reserve(text.length());
    for (wxUniChar c : text) out << (isHidden(c.GetValue()) ? wxUniChar(Utf8Text::kReplacement) : c);
    return out;
}

std::string VisibleText::ofUtf8(std::string_view bytes) {
    const bool plain = std::none_of(bytes.begin(), bytes.end(), [](char c) {
        const auto b = static_cast<unsigned char>(c);
        return b < 0x20 || b >= 0x7F;
    });
    if (plain) return std::string(bytes);
    return Utf8Text::encode(of(Utf8Text::decode(bytes.data(), bytes.size())));
}
