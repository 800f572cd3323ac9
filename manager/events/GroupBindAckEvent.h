#pragma once
// The hub's answer to a group bind request; code as the device messages map it. Id 106.

#include <wx/object.h>
#include <wx/string.h>

#include <cstdint>

class GroupBindAckEvent : public wxObject {
public:
    GroupBindAckEvent() = default;
    GroupBindAckEvent(uint32_t group_, uint16_t connectionId_, int32_t code_)
        : group(group_), connectionId(connectionId_), code(code_) {}

    uint32_t group = 0;
    uint16_t connectionId = 0;
    int32_t code = 0;
};
