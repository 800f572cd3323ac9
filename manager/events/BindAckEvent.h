#pragma once
// The hub's answer to a bind request for one device; code is the bind result as the device messages map it.
// Id 50.

#include <wx/object.h>
#include <wx/string.h>

#include <cstdint>

class BindAckEvent : public wxObject {
public:
    BindAckEvent() = default;
    BindAckEvent(uint32_t address_, uint16_t connectionId_, int32_t code_)
        : address(address_), connectionId(connectionId_), code(code_) {}

    uint32_t address = 0;
    uint16_t connectionId = 0;
    int32_t code = 0;
};
