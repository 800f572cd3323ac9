// Texts in fixed-size fields of hub messages, as a hub really fills them: a name
// in another encoding, a character cut at the field's end, bytes after the end.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "manager/hublink/connection/HubText.h"

namespace {

struct Case {
    const char* name;
    std::string field;  // the field's bytes, whole (its size is the string's size)
    std::wstring text;  // what it reads as
};

std::wstring read(const std::string& field, wxString (*reader)(const uint8_t*, size_t)) {
    return reader(reinterpret_cast<const uint8_t*>(field.data()), field.size()).ToStdWstring();
}

}  // namespace

// Valid sequences stay, each byte that is not UTF-8 becomes U+FFFD, and a
// well-formed sequence that names no character (a surrogate, a value past
// U+10FFFF) becomes one U+FFFD. The text still ends at the first zero byte.
TEST(HubText, FieldsReadLenientlyAsUtf8) {
    using namespace std::string_literals;
    const Case cases[] = {
        {"ASCII up to the zero", "Hub 7\0garbage\xFF"s, L"Hub 7"},
        {"field full, no zero", "ABCD"s, L"ABCD"},
        {"empty", "\0\0\0"s, L""},
        {"UTF-8 kept", "K\xC3\xBC" "che \xE2\x82\xAC \xF0\x9F\x98\x80\0"s, L"K\u00FCche \u20AC \U0001F600"},
        {"Latin-1 name", "K\xFC" "che\0"s, L"K\uFFFDche"},
        {"two-byte character cut at the field's end", "Caf\xC3"s, L"Caf\uFFFD"},
        {"three-byte character cut at the field's end", "ab\xE2\x82"s, L"ab\uFFFD\uFFFD"},
        {"lead byte followed by a character", "\xE2" "A\xC3\xBC\0"s, L"\uFFFDA\u00FC"},
        {"stray continuation bytes", "a\x80\xBF" "b\0"s, L"a\uFFFD\uFFFDb"},
        {"overlong slash", "\xC0\xAF\0"s, L"\uFFFD\uFFFD"},
        {"overlong three-byte zero", "\xE0\x80\x80\0"s, L"\uFFFD\uFFFD\uFFFD"},
        {"bytes that never start a sequence", "\xF8\xFE\xFF\0"s, L"\uFFFD\uFFFD\uFFFD"},
        {"encoded surrogate", "a\xED\xA0\x80" "b\0"s, L"a\uFFFDb"},
        {"past U+10FFFF", "a\xF4\x90\x80\x80" "b\0"s, L"a\uFFFDb"},
        {"largest character", "\xF4\x8F\xBF\xBF\0"s, L"\U0010FFFF"},
        {"invalid byte before the zero, bytes after it ignored", "x\xFF\0\xC3\xBC"s, L"x\uFFFD"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(read(c.field, &HubText::utf8Field), c.text);
        // The system's code page is UTF-8 here: code-page fields read the same way.
        EXPECT_EQ(read(c.field, &HubText::codePageField), c.text);
    }
}
