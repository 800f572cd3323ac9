#include "manager/events/SerializablePayload.h"

#include <tinyxml2.h>

#include <cstdio>
#include <string>

#include "manager/events/Utf8Text.h"
#include "manager/events/XmlAttributes.h"

wxString SerializablePayload::serialize(int eventId) const {
    tinyxml2::XMLPrinter out(nullptr, false);  // indented form, no declaration
    out.OpenElement(elementName());
    if (writesEventId()) putSigned(out, "eventId", eventId);
    writeAttributes(out);
    out.CloseElement();
    return wxString::FromUTF8(out.CStr(), static_cast<size_t>(out.CStrSize() > 0 ? out.CStrSize() - 1 : 0));
}

bool SerializablePayload::deserialize(const wxString& text) {
    // The text came from outside and may hold a code point that is no character
    // (a surrogate read from the pipe's bytes): the toolkit's own conversion would
    // refuse the whole text, so those become U+FFFD.
    const std::string utf8 = Utf8Text::encode(text);
    tinyxml2::XMLDocument doc(true, tinyxml2::PRESERVE_WHITESPACE);
    if (doc.Parse(utf8.data(), utf8.size()) != tinyxml2::XML_SUCCESS) return false;
    // A document of only a declaration or a comment parses, but has nothing to read.
    const tinyxml2::XMLElement* root = doc.RootElement();
    if (!root) return false;
    readAttributes(*root);
    return true;
}

void SerializablePayload::putText(tinyxml2::XMLPrinter& out, const char* name, const wxString& value) {
    out.PushAttribute(name, value.utf8_str().data());
}

void SerializablePayload::putUnsigned(tinyxml2::XMLPrinter& out, const char* name, unsigned long value) {
    out.PushAttribute(name, wxString::Format("%lu", value).utf8_str().data());
}

void SerializablePayload::putSigned(tinyxml2::XMLPrinter& out, const char* name, long value) {
    out.PushAttribute(name, wxString::Format("%ld", value).utf8_str().data());
}

void SerializablePayload::putFlag(tinyxml2::XMLPrinter& out, const char* name, bool value) {
    out.PushAttribute(name, value ? "true" : "false");
}

void SerializablePayload::putFloat(tinyxml2::XMLPrinter& out, const char* name, double value) {
    char buf[512];  // "%f" of the largest float needs about 50 characters
    std::snprintf(buf, sizeof buf, "%f", value);
    out.PushAttribute(name, buf);
}

wxString SerializablePayload::getText(const tinyxml2::XMLElement& in, const char* name) {
    return XmlAttributes::getText(in, name);
}

uint32_t SerializablePayload::getUnsigned32(const tinyxml2::XMLElement& in, const char* name) {
    return XmlAttributes::getUnsigned32(in, name);
}

long SerializablePayload::getInteger(const tinyxml2::XMLElement& in, const char* name) {
    return XmlAttributes::getInteger(in, name);
}

bool SerializablePayload::getFlag(const tinyxml2::XMLElement& in, const char* name) {
    return XmlAttributes::getFlag(in, name);
}

double SerializablePayload::getFloat(const tinyxml2::XMLElement& in, const char* name) {
    return XmlAttributes::getFloat(in, name);
}
