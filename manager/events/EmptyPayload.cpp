/*
 * Nothing to write or read: the element carries only eventId.
 */
#include "manager/events/EmptyPayload.h"

#include <tinyxml2.h>

void EmptyPayload::writeAttributes(tinyxml2::XMLPrinter&) const {}

void EmptyPayload::readAttributes(const tinyxml2::XMLElement&) {}
