#pragma once
// Switch the hub port of one device off (0) or on (1). Id 1.

#include <wx/object.h>
#include <wx/string.h>

#include <cstdint>

class PortPowerControlPayload : public wxObject {
public:
    PortPowerControlPayload() = default;
    PortPowerControlPayload(uint32_t address_, uint16_t connectionId_, uint8_t on_)
        : address(address_), connectionId(connectionId_), on(on_) {}

    uint32_t address = 0;
    uint16_t connectionId = 0;
    uint8_t on = 0;
};
