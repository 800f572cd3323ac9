#include "manager/events/IgnoreDevicePayload.h"

#include <tinyxml2.h>

// idVendor, idProduct and connectionId follow eventId, each written as an unsigned decimal.
void IgnoreDevicePayload::writeAttributes(tinyxml2::XMLPrinter& out) const {
    putUnsigned(out, "idVendor", idVendor);
    putUnsigned(out, "idProduct", idProduct);
    putUnsigned(out, "connectionId", connectionId);
}

void IgnoreDevicePayload::readAttributes(const tinyxml2::XMLElement& in) {
    // Each cast keeps the low 16 bits, so a value of 65536 would read back as 0.
    idVendor = static_cast<uint16_t>(getInteger(in, "idVendor"));
    idProduct = static_cast<uint16_t>(getInteger(in, "idProduct"));
    connectionId = static_cast<uint16_t>(getInteger(in, "connectionId"));
}
