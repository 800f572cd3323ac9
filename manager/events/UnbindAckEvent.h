#pragma once
// The hub's answer to an unbind request for one device; result is the hub's result (0 or more). Id 51.

#include <wx/object.h>
#include <wx/string.h>

#include <cstdint>

class UnbindAckEvent : public wxObject {
public:
    UnbindAckEvent() = default;
    UnbindAckEvent(uint32_t address_, uint16_t connectionId_, int32_t result_)
        : address(address_), connectionId(connectionId_), result(result_) {}

    uint32_t address = 0;
    uint16_t connectionId = 0;
    int32_t result = 0;
};
