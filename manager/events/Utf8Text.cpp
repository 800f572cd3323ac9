#include "manager/events/Utf8Text.h"

#include <string>

static_assert(sizeof(wchar_t) == 4, "wxString holds one code point per wchar_t here");

namespace {

bool isContinuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// The length of the sequence a lead byte starts and the bits it carries; 0 for a
// byte that cannot start one (a continuation byte, C0, C1, F8 and above).
size_t sequenceLength(unsigned char lead, unsigned long& value) {
    if (lead < 0x80) {
        value = lead;
        return 1;
    }
    if (lead >= 0xC2 && lead <= 0xDF) {
        value = lead & 0x1F;
        return 2;
    }
    if (lead >= 0xE0 && lead <= 0xEF) {
        value = lead & 0x0F;
        return 3;
    }
    if (lead >= 0xF0 && lead <= 0xF7) {
        value = lead & 0x07;
        return 4;
    }
    return 0;
}

// The smallest value that needs a sequence of this length: anything below it is
// an overlong form.
unsigned long shortestFor(size_t length) {
    switch (length) {
        case 2: return 0x80;
        case 3: return 0x800;
        default: return 0x10000;
    }
}

}  // namespace

wxString Utf8Text::decode(const char* bytes, size_t length) {
    std::wstring out;
    out.reserve(length);
    const auto* p = reinterpret_cast<const unsigned char*>(bytes);
    size_t i = 0;
    while (i < length) {
        unsigned long value = 0;
        const size_t need = sequenceLength(p[i], value);
        if (need == 1) {
            out.push_back(static_cast<wchar_t>(value));
            ++i;
            continue;
        }
        size_t n = 1;
        while (need > 1 && n < need && i + n < length && isContinuation(p[i + n])) {
            value = (value << 6) | (p[i + n] & 0x3F);
            ++n;
        }
        if (need == 0 || n < need || value < shortestFor(need)) {
            // Not a sequence: only the first byte is given up, the next one may
            // start a valid sequence of its own.
            out.push_back(kReplacement);
            ++i;
            continue;
        }
        out.push_back(isScalarValue(value) ? static_cast<wchar_t>(value) : kReplacement);
        i += need;
    }
    return wxString(out);
}

std::string Utf8Text::encode(const wxString& text) {
    std::string out;
    out.reserve(text.length());
    for (wxUniChar c : text) {
        unsigned long v = c.GetValue();
        if (!isScalarValue(v)) v = kReplacement;
        if (v < 0x80) {
            out.push_back(static_cast<char>(v));
        } else if (v < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (v >> 6)));
            out.push_back(static_cast<char>(0x80 | (v & 0x3F)));
        } else if (v < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (v >> 12)));
            out.push_back(static_cast<char>(0x80 | ((v >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (v & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (v >> 18)));
            out.push_back(static_cast<char>(0x80 | ((v >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((v >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (v & 0x3F)));
        }
    }
    return out;
}
