/*
 * Reads and writes the attributes that group and device records share, in two runs. Each record's
 * conversion calls these runs at its own place in its element.
 */
#include "manager/events/HubRecordFields.h"

#include <tinyxml2.h>

#include "manager/events/XmlAttributes.h"

using X = XmlAttributes;

// For devices this is called between portOnHub and deviceSerial, and for groups between portmask
// and the use fields.
void HubRecordFields::writeHubNames(tinyxml2::XMLElement& e) const {
    X::setText(e, "serverSerial", serverSerial);
    X::setText(e, "serverName", serverName);
    X::setText(e, "serverInterfaceName", serverInterfaceName);
}

void HubRecordFields::readHubNames(const tinyxml2::XMLElement& e) {
    serverSerial = X::getText(e, "serverSerial");
    serverName = X::getText(e, "serverName");
    serverInterfaceName = X::getText(e, "serverInterfaceName");
}

void HubRecordFields::writeUse(tinyxml2::XMLElement& e) const {
    // Each array is written with its own fixed size: 16 bytes for the UUIDs and the IPv6 address,
    // and 4 for the IPv4 address.
    X::setBytes(e, "connectionUUID", connectionUUID.data(), connectionUUID.size());
    X::setBytes(e, "boundConnectionUUID", boundConnectionUUID.data(), boundConnectionUUID.size());
    X::setBytes(e, "boundConnectionIp", boundConnectionIp.data(), boundConnectionIp.size());
    X::setBytes(e, "boundConnectionIp6", boundConnectionIp6.data(), boundConnectionIp6.size());
    X::setText(e, "boundClientHostname", boundClientHostname);
    X::setText(e, "nickname", nickname);
    X::setText(e, "localName", localName);
    X::setText(e, "clientId", clientId);
}

void HubRecordFields::readUse(const tinyxml2::XMLElement& e) {
    // Fills each array in place using the same sizes that writeUse writes, so reading and writing
    // agree on each attribute's byte count.
    X::getBytes(e, "connectionUUID", connectionUUID.data(), connectionUUID.size());
    X::getBytes(e, "boundConnectionUUID", boundConnectionUUID.data(), boundConnectionUUID.size());
    X::getBytes(e, "boundConnectionIp", boundConnectionIp.data(), boundConnectionIp.size());
    X::getBytes(e, "boundConnectionIp6", boundConnectionIp6.data(), boundConnectionIp6.size());
    // A missing text attribute reads as empty.
    boundClientHostname = X::getText(e, "boundClientHostname");
    nickname = X::getText(e, "nickname");
    localName = X::getText(e, "localName");
    clientId = X::getText(e, "clientId");
}
