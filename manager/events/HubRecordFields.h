#pragma once
// What group and device records both carry, with the XML attributes of them that
// both elements write in the same order: the hub's three names, and the run from
// the connection's UUID to the client id of whoever uses the group or device.

#include <wx/string.h>

#include <array>
#include <cstdint>

namespace tinyxml2 {
class XMLElement;
}  // namespace tinyxml2

struct HubRecordFields {
    wxString serverSerial;
    wxString serverName;
    wxString serverInterfaceName;
    std::array<uint8_t, 16> connectionUUID{};
    // Equal to connectionUUID when this manager uses the group or device.
    std::array<uint8_t, 16> boundConnectionUUID{};
    std::array<uint8_t, 4> boundConnectionIp{};  // network order
    std::array<uint8_t, 16> boundConnectionIp6{};
    wxString boundClientHostname;
    wxString nickname;
    wxString localName;
    wxString clientId;

    void writeHubNames(tinyxml2::XMLElement& e) const;
    void readHubNames(const tinyxml2::XMLElement& e);
    void writeUse(tinyxml2::XMLElement& e) const;
    void readUse(const tinyxml2::XMLElement& e);
};
