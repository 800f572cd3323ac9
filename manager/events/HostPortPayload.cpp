/*
 * Writes host as UTF-8 text and port as a signed decimal after eventId, and reading reverses both.
 */
#include "manager/events/HostPortPayload.h"

#include <tinyxml2.h>

void HostPortPayload::writeAttributes(tinyxml2::XMLPrinter& out) const {
    putText(out, "host", host);
    putSigned(out, "port", port);
}

void HostPortPayload::readAttributes(const tinyxml2::XMLElement& in) {
    host = getText(in, "host");
    port = static_cast<int32_t>(getInteger(in, "port"));
}
