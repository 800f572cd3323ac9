#pragma once
// A hub reported its configuration: names and easy-find state. Id 43.

#include <wx/object.h>
#include <wx/string.h>

#include <array>
#include <cstdint>

class ServerConfigChangedEvent : public wxObject {
public:
    ServerConfigChangedEvent() = default;

    uint16_t connectionId = 0;
    wxString serverName;
    wxString serverSerial;
    bool easyFindAvailable = false;
    bool easyFindEnabled = false;
    std::array<uint8_t, 16> easyFindId{};
};
