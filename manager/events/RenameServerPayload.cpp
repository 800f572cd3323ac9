/*
 * Writes the three texts as UTF-8 attributes after eventId, in constructor order. Reading takes
 * each one by name, and an absent one reads as empty.
 */
#include "manager/events/RenameServerPayload.h"

#include <tinyxml2.h>

void RenameServerPayload::writeAttributes(tinyxml2::XMLPrinter& out) const {
    putText(out, "hostnameColonPort", hostnameColonPort);
    putText(out, "serverSerial", serverSerial);
    putText(out, "serverName", serverName);
}

void RenameServerPayload::readAttributes(const tinyxml2::XMLElement& in) {
    hostnameColonPort = getText(in, "hostnameColonPort");
    serverSerial = getText(in, "serverSerial");
    serverName = getText(in, "serverName");
}
