#pragma once
// Payloads that also travel as one XML element: the desktop application in
// service mode sends a request to the service as "EVT," followed by the element,
// and the service reads the element's name to choose the class. The element is
// named after the class; the attribute "eventId" comes first, then the class's
// fields in a fixed order.

#include <wx/object.h>
#include <wx/string.h>

#include <cstdint>

namespace tinyxml2 {
class XMLElement;
class XMLPrinter;
}  // namespace tinyxml2

class SerializablePayload : public wxObject {
public:
    // One empty element and a line feed, with the event id in "eventId".
    virtual wxString serialize(int eventId) const;
    // Reads the fields from the root element of the text; false (and nothing
    // changed) when the text is not well-formed XML or has no root element. The
    // element's name and "eventId" are the caller's business; a missing or
    // non-numeric attribute reads as 0, empty or false.
    virtual bool deserialize(const wxString& text);

    // The element name, which is the class name.
    virtual const char* elementName() const = 0;

protected:
    virtual bool writesEventId() const { return true; }
    virtual void writeAttributes(tinyxml2::XMLPrinter& out) const = 0;
    virtual void readAttributes(const tinyxml2::XMLElement& in) = 0;

    // Writing helpers: numbers in the given C format, texts as UTF-8.
    static void putText(tinyxml2::XMLPrinter& out, const char* name, const wxString& value);
    static void putUnsigned(tinyxml2::XMLPrinter& out, const char* name, unsigned long value);
    static void putSigned(tinyxml2::XMLPrinter& out, const char* name, long value);
    static void putFlag(tinyxml2::XMLPrinter& out, const char* name, bool value);
    static void putFloat(tinyxml2::XMLPrinter& out, const char* name, double value);

    // Reading helpers.
    static wxString getText(const tinyxml2::XMLElement& in, const char* name);
    // The longest leading decimal number, 0 when there is none, at most 2^32 - 1.
    static uint32_t getUnsigned32(const tinyxml2::XMLElement& in, const char* name);
    // The C library's conversion of a leading decimal integer (0 when there is
    // none) into 32 bits, before the caller cuts it to the field's width.
    static long getInteger(const tinyxml2::XMLElement& in, const char* name);
    // True only for the exact text "true".
    static bool getFlag(const tinyxml2::XMLElement& in, const char* name);
    static double getFloat(const tinyxml2::XMLElement& in, const char* name);
};
