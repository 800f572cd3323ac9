/*
 * Writes the group toggle's six fields as XML attributes and reads them back under the same names,
 * so each name in readAttributes must match the one writeAttributes used.
 */
#include "manager/events/ToggleAutoUseGroupPayload.h"

#include <tinyxml2.h>

void ToggleAutoUseGroupPayload::writeAttributes(tinyxml2::XMLPrinter& out) const {
    putText(out, "serverSerial", serverSerial);
    putText(out, "serverName", serverName);
    putText(out, "serverInterfaceName", serverInterfaceName);
    putUnsigned(out, "group", group);
    putUnsigned(out, "connectionId", connectionId);
    putUnsigned(out, "state", state);
}

void ToggleAutoUseGroupPayload::readAttributes(const tinyxml2::XMLElement& in) {
    serverSerial = getText(in, "serverSerial");
    serverName = getText(in, "serverName");
    serverInterfaceName = getText(in, "serverInterfaceName");
    group = getUnsigned32(in, "group");
    // The casts keep only the low bits: a connectionId of 70000 reads as 4464, and a state of 300
    // reads as 44.
    connectionId = static_cast<uint16_t>(getInteger(in, "connectionId"));
    state = static_cast<uint8_t>(getInteger(in, "state"));
}
