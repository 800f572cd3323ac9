/*
 * Writes the payload's one text as the attribute named string and reads it back.
 */
#include "manager/events/StringPayload.h"

#include <tinyxml2.h>

void StringPayload::writeAttributes(tinyxml2::XMLPrinter& out) const { putText(out, "string", string); }

void StringPayload::readAttributes(const tinyxml2::XMLElement& in) { string = getText(in, "string"); }
