/*
 * Writes the device toggle's eight fields as XML attributes and reads them back, each under the
 * name its write used.
 */
#include "manager/events/ToggleAutoUsePayload.h"

#include <tinyxml2.h>

void ToggleAutoUsePayload::writeAttributes(tinyxml2::XMLPrinter& out) const {
    putText(out, "serverSerial", serverSerial);
    putText(out, "serverName", serverName);
    putText(out, "serverInterfaceName", serverInterfaceName);
    putUnsigned(out, "idProduct", idProduct);
    putUnsigned(out, "idVendor", idVendor);
    putUnsigned(out, "address", address);
    putUnsigned(out, "connectionId", connectionId);
    putUnsigned(out, "state", state);
}

void ToggleAutoUsePayload::readAttributes(const tinyxml2::XMLElement& in) {
    serverSerial = getText(in, "serverSerial");
    serverName = getText(in, "serverName");
    serverInterfaceName = getText(in, "serverInterfaceName");
    // The casts keep only the low 16 bits, so an idProduct of 65537 reads as 1; address and the
    // other texts take no cast.
    idProduct = static_cast<uint16_t>(getInteger(in, "idProduct"));
    idVendor = static_cast<uint16_t>(getInteger(in, "idVendor"));
    address = getUnsigned32(in, "address");
    connectionId = static_cast<uint16_t>(getInteger(in, "connectionId"));
    state = static_cast<uint8_t>(getInteger(in, "state"));
}
