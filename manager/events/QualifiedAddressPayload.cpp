#include "manager/events/QualifiedAddressPayload.h"

#include <tinyxml2.h>

// address and connectionId follow eventId, written as unsigned decimals.
void QualifiedAddressPayload::writeAttributes(tinyxml2::XMLPrinter& out) const {
    putUnsigned(out, "address", address);
    putUnsigned(out, "connectionId", connectionId);
}

void QualifiedAddressPayload::readAttributes(const tinyxml2::XMLElement& in) {
    // getUnsigned32 keeps the full 32-bit address, while connectionId is cut to 16 bits.
    address = getUnsigned32(in, "address");
    connectionId = static_cast<uint16_t>(getInteger(in, "connectionId"));
}
