#include "manager/events/XmlAttributes.h"

#include <tinyxml2.h>
#include <wx/base64.h>

#include <algorithm>
#include <charconv>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "manager/events/Utf8Text.h"

wxString XmlAttributes::getText(const tinyxml2::XMLElement& in, const char* name) {
    const char* v = in.Attribute(name);
    // The parser turns numeric character references into bytes unchecked, so a
    // value may name a surrogate or a code point above U+10FFFF.
    return v ? Utf8Text::decode(v, std::strlen(v)) : wxString();
}

uint32_t XmlAttributes::getUnsigned32(const tinyxml2::XMLElement& in, const char* name) {
    const char* v = in.Attribute(name);
    if (!v) return 0;
    while (std::isspace(static_cast<unsigned char>(*v))) ++v;
    if (!std::isdigit(static_cast<unsigned char>(*v))) return 0;
    // Saturates like the 32-bit conversion the senders were written against.
    const unsigned long long n = std::strtoull(v, nullptr, 10);
    return n > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(n);
}

long XmlAttributes::getInteger(const tinyxml2::XMLElement& in, const char* name) {
    const char* v = in.Attribute(name);
    if (!v) return 0;
    // strtol rather than atoi: an out-of-range text saturates instead of being
    // undefined, and at 32 bits, as a 32-bit long does.
    const long n = std::strtol(v, nullptr, 10);
    return std::clamp<long>(n, INT32_MIN, INT32_MAX);
}

bool XmlAttributes::getFlag(const tinyxml2::XMLElement& in, const char* name) {
    const char* v = in.Attribute(name);
    return v && std::string(v) == "true";
}

double XmlAttributes::getFloat(const tinyxml2::XMLElement& in, const char* name) {
    const char* v = in.Attribute(name);
    return v ? std::strtod(v, nullptr) : 0.0;
}

void XmlAttributes::getBytes(const tinyxml2::XMLElement& in, const char* name, uint8_t* destination, size_t size) {
    const char* v = in.Attribute(name);
    if (!v) return;
    // One byte more than wanted, so that a longer text fails to fit instead of
    // being cut to size.
    std::vector<uint8_t> decoded(size + 1);
    const size_t n = wxBase64Decode(decoded.data(), decoded.size(), v, std::strlen(v), wxBase64DecodeMode_Strict);
    if (n == wxCONV_FAILED || n != size) return;
    std::memcpy(destination, decoded.data(), size);
}

void XmlAttributes::setText(tinyxml2::XMLElement& out, const char* name, const wxString& value) {
    out.SetAttribute(name, value.utf8_str().data());
}

namespace {

// Decimal digits without a formatted wxString: the full-state document writes
// tens of thousands of numbers on every render.
template <typename Number>
void setDecimal(tinyxml2::XMLElement& out, const char* name, Number value) {
    char text[24];
    const std::to_chars_result end = std::to_chars(text, text + sizeof text - 1, value);
    *end.ptr = '\0';
    out.SetAttribute(name, text);
}

}  // namespace

void XmlAttributes::setUnsigned(tinyxml2::XMLElement& out, const char* name, unsigned long value) {
    setDecimal(out, name, value);
}

void XmlAttributes::setSigned(tinyxml2::XMLElement& out, const char* name, long value) { setDecimal(out, name, value); }

void XmlAttributes::setFlag(tinyxml2::XMLElement& out, const char* name, bool value) {
    out.SetAttribute(name, value ? "true" : "false");
}

void XmlAttributes::setBytes(tinyxml2::XMLElement& out, const char* name, const uint8_t* bytes, size_t size) {
    out.SetAttribute(name, wxBase64Encode(bytes, size).utf8_str().data());
}
