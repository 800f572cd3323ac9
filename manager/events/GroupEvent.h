#pragma once
// One port group of a hub as the hub reported it: posted by the protocol handler
// under ID_GROUP_EVENT (105), kept by the core in its hub table, and written as the
// element "group" of the full-state document. state: 0 no longer offered by the
// hub, 1 offered and free, 2 in use.

#include <wx/object.h>
#include <wx/string.h>

#include <cstdint>

#include "manager/events/HubRecordFields.h"

namespace tinyxml2 {
class XMLDocument;
class XMLElement;
}  // namespace tinyxml2

class GroupEvent : public wxObject, public HubRecordFields {
public:
    GroupEvent() = default;
    // Reads the attributes of a "group" element by name, in any order.
    explicit GroupEvent(const tinyxml2::XMLElement& element);

    void copyFrom(const GroupEvent& other) { *this = other; }

    // A new element "group" made in the caller's document; the caller inserts it.
    tinyxml2::XMLElement* toXml(tinyxml2::XMLDocument& document) const;

    uint16_t connectionId = 0;
    uint8_t group = 0;
    uint8_t state = 0;
    uint32_t portmask = 0;
    // The hub's names, the connection's UUID, and who uses the group: see
    // HubRecordFields.
    bool hideClientInfo = false;
};
