/*
 * Writes group and connectionId after eventId, and reading masks group to 8 bits.
 */
#include "manager/events/QualifiedGroupPayload.h"

#include <tinyxml2.h>

void QualifiedGroupPayload::writeAttributes(tinyxml2::XMLPrinter& out) const {
    putUnsigned(out, "group", group);
    putUnsigned(out, "connectionId", connectionId);
}

void QualifiedGroupPayload::readAttributes(const tinyxml2::XMLElement& in) {
    // A written group of 300 reads back as 44, because only 300 & 0xFF is kept.
    group = getUnsigned32(in, "group") & 0xFFu;
    connectionId = static_cast<uint16_t>(getInteger(in, "connectionId"));
}
