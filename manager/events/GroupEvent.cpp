/*
 * Converts a port group record to and from a "group" element. Each attribute is read by name, and
 * the fields are written in a fixed order, with the shared hub and use fields coming from
 * HubRecordFields.
 */
#include "manager/events/GroupEvent.h"

#include <tinyxml2.h>

#include "manager/events/XmlAttributes.h"

GroupEvent::GroupEvent(const tinyxml2::XMLElement& in) {
    using X = XmlAttributes;
    connectionId = static_cast<uint16_t>(X::getInteger(in, "connectionId"));
    group = static_cast<uint8_t>(X::getInteger(in, "group"));
    state = static_cast<uint8_t>(X::getInteger(in, "state"));
    // portmask keeps all 32 bits, while group and state are cut to their low 8.
    portmask = X::getUnsigned32(in, "portmask");
    readHubNames(in);
    readUse(in);
    hideClientInfo = X::getFlag(in, "hideClientInfo");
}

tinyxml2::XMLElement* GroupEvent::toXml(tinyxml2::XMLDocument& document) const {
    using X = XmlAttributes;
    tinyxml2::XMLElement* e = document.NewElement("group");
    X::setUnsigned(*e, "connectionId", connectionId);
    X::setUnsigned(*e, "group", group);
    X::setUnsigned(*e, "state", state);
    X::setUnsigned(*e, "portmask", portmask);
    writeHubNames(*e);
    writeUse(*e);
    X::setFlag(*e, "hideClientInfo", hideClientInfo);
    return e;
}
