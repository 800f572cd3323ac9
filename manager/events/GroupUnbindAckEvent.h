#pragma once
// The hub's answer to a group unbind request. Id 107.

#include <wx/object.h>
#include <wx/string.h>

#include <cstdint>

class GroupUnbindAckEvent : public wxObject {
public:
    GroupUnbindAckEvent() = default;
    GroupUnbindAckEvent(uint32_t group_, uint16_t connectionId_, int32_t result_)
        : group(group_), connectionId(connectionId_), result(result_) {}

    uint32_t group = 0;
    uint16_t connectionId = 0;
    int32_t result = 0;
};
