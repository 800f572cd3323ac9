#pragma once
// One text: a known hub given by its hub id (27, 28).

#include "manager/events/SerializablePayload.h"

class StringPayload : public SerializablePayload {
public:
    StringPayload() = default;
    explicit StringPayload(const wxString& string_) : string(string_) {}

    const char* elementName() const override { return "StringPayload"; }

    wxString string;

protected:
    void writeAttributes(tinyxml2::XMLPrinter& out) const override;
    void readAttributes(const tinyxml2::XMLElement& in) override;
};
