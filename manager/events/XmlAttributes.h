#pragma once
// Reading and writing the attributes of one XML element, shared by the payloads'
// element form and the hub state records of the full-state document, so that both
// read a number, a flag or an identifier by the same rules.

#include <wx/string.h>

#include <cstddef>
#include <cstdint>

namespace tinyxml2 {
class XMLElement;
}  // namespace tinyxml2

class XmlAttributes {
public:
    // The attribute as UTF-8 text, U+FFFD in place of what is not a character
    // (Utf8Text); the empty text when it is missing.
    static wxString getText(const tinyxml2::XMLElement& in, const char* name);
    // The longest leading decimal number, 0 when there is none, at most 2^32 - 1.
    static uint32_t getUnsigned32(const tinyxml2::XMLElement& in, const char* name);
    // The C library's conversion of a leading decimal integer (0 when there is
    // none) into 32 bits, before the caller cuts it to the field's width.
    static long getInteger(const tinyxml2::XMLElement& in, const char* name);
    // True only for the exact text "true".
    static bool getFlag(const tinyxml2::XMLElement& in, const char* name);
    static double getFloat(const tinyxml2::XMLElement& in, const char* name);
    // Strict Base64 of exactly size bytes into destination; anything else (missing,
    // malformed, another length) leaves destination as it was.
    static void getBytes(const tinyxml2::XMLElement& in, const char* name, uint8_t* destination, size_t size);

    static void setText(tinyxml2::XMLElement& out, const char* name, const wxString& value);
    static void setUnsigned(tinyxml2::XMLElement& out, const char* name, unsigned long value);
    static void setSigned(tinyxml2::XMLElement& out, const char* name, long value);
    static void setFlag(tinyxml2::XMLElement& out, const char* name, bool value);
    // Standard Base64 of size bytes (16 give 24 characters, 4 give 8).
    static void setBytes(tinyxml2::XMLElement& out, const char* name, const uint8_t* bytes, size_t size);
};
