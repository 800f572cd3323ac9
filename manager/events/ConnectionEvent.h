#pragma once
// What the manager knows of one hub connection: posted by the connection under
// ID_CONNECTION_EVENT (14) at every change of its state, kept by the core in its
// hub table, and written as the element "connection" of the full-state document.

#include <wx/object.h>
#include <wx/string.h>

#include <array>
#include <cstdint>

namespace tinyxml2 {
class XMLDocument;
class XMLElement;
}  // namespace tinyxml2

class ConnectionEvent : public wxObject {
public:
    using Id = std::array<uint8_t, 16>;

    ConnectionEvent() = default;
    // Reads the attributes of a "connection" element by name, in any order.
    explicit ConnectionEvent(const tinyxml2::XMLElement& element);

    void copyFrom(const ConnectionEvent& other) { *this = other; }

    // A new element "connection" made in the caller's document; the caller inserts it.
    tinyxml2::XMLElement* toXml(tinyxml2::XMLDocument& document) const;

    // connectedTime as the element writes it, and back (-1 when it does not parse
    // or falls outside 1970 .. 2^31 - 1 seconds).
    static wxString formatConnectedTime(int64_t seconds);
    static int64_t parseConnectedTime(const wxString& text);

    wxString serverName;
    wxString interfaceName;
    wxString modelName;
    wxString host;
    wxString serverSerial;
    uint8_t serverMajor = 0;
    uint8_t serverMinor = 0;
    uint8_t serverRevision = 0;
    bool remoteAdmin = false;
    int32_t port = 0;
    bool error = false;
    bool secure = false;
    uint16_t connectionId = 0;
    int32_t state = 0;
    int64_t connectedTime = -1;  // seconds; -1: none
    Id uuid{};
    Id transportId{};
    bool easyFindAvailable = false;
    bool easyFindEnabled = false;
    Id easyFindId{};
    int32_t serverError = 0;
    int32_t clientError = 0;
    wxString buildstring;
    wxString peer;
    wxString localName;
};
