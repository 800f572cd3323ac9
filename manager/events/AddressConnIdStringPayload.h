#pragma once
// A device (or, for 116, a group number in address) with one text: a nickname (30), a device password (88,
// 89), a group name (116) or an assigned virtual port in decimal (122).

#include "manager/events/SerializablePayload.h"

class AddressConnIdStringPayload : public SerializablePayload {
public:
    AddressConnIdStringPayload() = default;
    AddressConnIdStringPayload(uint32_t address_, uint16_t connectionId_, const wxString& string_)
        : address(address_), connectionId(connectionId_), string(string_) {}

    const char* elementName() const override { return "AddressConnIdStringPayload"; }

    uint32_t address = 0;
    uint16_t connectionId = 0;
    wxString string;

protected:
    void writeAttributes(tinyxml2::XMLPrinter& out) const override;
    void readAttributes(const tinyxml2::XMLElement& in) override;
};
