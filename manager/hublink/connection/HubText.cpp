/*
 * Reads and writes zero-terminated texts in fixed-size byte fields, decoding and encoding them as
 * UTF-8.
 */
#include "manager/hublink/connection/HubText.h"

#include "manager/events/Utf8Text.h"

#include <algorithm>
#include <cstring>

namespace {
size_t textLength(const uint8_t* field, size_t size) {
    const void* zero = std::memchr(field, 0, size);
    return zero ? static_cast<size_t>(static_cast<const uint8_t*>(zero) - field) : size;
}
}  // namespace

wxString HubText::utf8Field(const uint8_t* field, size_t size) {
    return Utf8Text::decode(reinterpret_cast<const char*>(field), textLength(field, size));
}

wxString HubText::codePageField(const uint8_t* field, size_t size) {
    return utf8Field(field, size);
}

void HubText::putUtf8Field(uint8_t* field, size_t size, const wxString& text) {
    // With size zero, size - 1 would wrap around. For size 4, "hello" is stored as "hel" and a
    // zero, and a multibyte character at the cut may be split.
    if (size == 0) return;
    std::memset(field, 0, size);
    const wxScopedCharBuffer utf8 = text.utf8_str();
    std::memcpy(field, utf8.data(), std::min(utf8.length(), size - 1));
}
