#pragma once
// A request without data, for the ids that carry none when they come from the command channel or the user
// interface (47, 68, 108).

#include "manager/events/SerializablePayload.h"

class EmptyPayload : public SerializablePayload {
public:
    EmptyPayload() = default;

    const char* elementName() const override { return "EmptyPayload"; }

protected:
    void writeAttributes(tinyxml2::XMLPrinter& out) const override;
    void readAttributes(const tinyxml2::XMLElement& in) override;
};
