/*
 * Writes the hub serial and the on flag as attributes and reads them back under the same names.
 */
#include "manager/events/ToggleEasyFindPayload.h"

#include <tinyxml2.h>

void ToggleEasyFindPayload::writeAttributes(tinyxml2::XMLPrinter& out) const {
    putText(out, "serverSerial", serverSerial);
    putFlag(out, "on", on);
}

void ToggleEasyFindPayload::readAttributes(const tinyxml2::XMLElement& in) {
    serverSerial = getText(in, "serverSerial");
    on = getFlag(in, "on");
}
