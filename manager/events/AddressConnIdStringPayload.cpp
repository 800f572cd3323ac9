/*
 * Writes the device address, connection id and text as XML attributes and reads them back.
 */
#include "manager/events/AddressConnIdStringPayload.h"

#include <tinyxml2.h>

void AddressConnIdStringPayload::writeAttributes(tinyxml2::XMLPrinter& out) const {
    putUnsigned(out, "address", address);
    putUnsigned(out, "connectionId", connectionId);
    putText(out, "string", string);
}

void AddressConnIdStringPayload::readAttributes(const tinyxml2::XMLElement& in) {
    address = getUnsigned32(in, "address");
    // The cast keeps only the low 16 bits of the integer read.
    connectionId = static_cast<uint16_t>(getInteger(in, "connectionId"));
    string = getText(in, "string");
}
