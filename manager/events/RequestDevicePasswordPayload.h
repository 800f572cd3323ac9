#pragma once
// The hub wants a password before it binds this device. Id 87.

#include <wx/object.h>
#include <wx/string.h>

#include <cstdint>

class RequestDevicePasswordPayload : public wxObject {
public:
    RequestDevicePasswordPayload() = default;
    RequestDevicePasswordPayload(uint32_t address_, uint16_t connectionId_)
        : address(address_), connectionId(connectionId_) {}

    uint32_t address = 0;
    uint16_t connectionId = 0;
};
