/*
 * Converts a group record to and from an XML element, with one attribute per field under the
 * field's own name. The constructor reads through XmlAttributes and narrows integers to the
 * fields' widths. toXml writes the same attributes into a new "group" element of the given
 * document.
 */
#include "manager/hublink/GroupEvent.h"

#include <tinyxml2.h>

#include "manager/hublink/XmlAttributes.h"

GroupEvent::GroupEvent(const tinyxml2::XMLElement& in) {
    using X = XmlAttributes;
    // Narrowing keeps only the low bits, so out-of-range values wrap: a group of 300 becomes 44,
    // and a connectionId of 65537 becomes 1.
    connectionId = static_cast<uint16_t>(X::getInteger(in, "connectionId"));
    group = static_cast<uint8_t>(X::getInteger(in, "group"));
    state = static_cast<uint8_t>(X::getInteger(in, "state"));
    portmask = X::getUnsigned32(in, "portmask");
    serverSerial = X::getText(in, "serverSerial");
    serverName = X::getText(in, "serverName");
    serverInterfaceName = X::getText(in, "serverInterfaceName");
    // Each array's own size sets how many bytes are read: 16 for the UUIDs and IPv6 address, 4 for
    // the IPv4 address.
    X::getBytes(in, "connectionUUID", connectionUUID.data(), connectionUUID.size());
    X::getBytes(in, "boundConnectionUUID", boundConnectionUUID.data(), boundConnectionUUID.size());
    X::getBytes(in, "boundConnectionIp", boundConnectionIp.data(), boundConnectionIp.size());
    X::getBytes(in, "boundConnectionIp6", boundConnectionIp6.data(), boundConnectionIp6.size());
    boundClientHostname = X::getText(in, "boundClientHostname");
    nickname = X::getText(in, "nickname");
    localName = X::getText(in, "localName");
    clientId = X::getText(in, "clientId");
    hideClientInfo = X::getFlag(in, "hideClientInfo");
}

tinyxml2::XMLElement* GroupEvent::toXml(tinyxml2::XMLDocument& document) const {
    using X = XmlAttributes;
    // NewElement leaves the element unattached, so the caller must insert it; the document owns it
    // either way.
    tinyxml2::XMLElement* e = document.NewElement("group");
    X::setUnsigned(*e, "connectionId", connectionId);
    X::setUnsigned(*e, "group", group);
    X::setUnsigned(*e, "state", state);
    X::setUnsigned(*e, "portmask", portmask);
    X::setText(*e, "serverSerial", serverSerial);
    X::setText(*e, "serverName", serverName);
    X::setText(*e, "serverInterfaceName", serverInterfaceName);
    // The byte counts are the same ones the constructor reads.
    X::setBytes(*e, "connectionUUID", connectionUUID.data(), connectionUUID.size());
    X::setBytes(*e, "boundConnectionUUID", boundConnectionUUID.data(), boundConnectionUUID.size());
    X::setBytes(*e, "boundConnectionIp", boundConnectionIp.data(), boundConnectionIp.size());
    X::setBytes(*e, "boundConnectionIp6", boundConnectionIp6.data(), boundConnectionIp6.size());
    X::setText(*e, "boundClientHostname", boundClientHostname);
    X::setText(*e, "nickname", nickname);
    X::setText(*e, "localName", localName);
    X::setText(*e, "clientId", clientId);
    X::setFlag(*e, "hideClientInfo", hideClientInfo);
    return e;
}
