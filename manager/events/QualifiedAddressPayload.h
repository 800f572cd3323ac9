/*
 * Serializes as a QualifiedAddressPayload element holding eventId, address and connectionId.
 */
#pragma once
// One device, by its address on the hub of one connection (16, 17, 63, 64, 78, 96, 121).

#include "manager/events/SerializablePayload.h"

class QualifiedAddressPayload : public SerializablePayload {
public:
    QualifiedAddressPayload() = default;
    QualifiedAddressPayload(uint32_t address_, uint16_t connectionId_)
        : address(address_), connectionId(connectionId_) {}

    // This must equal the class name, because the service chooses which class to build from it.
    const char* elementName() const override { return "QualifiedAddressPayload"; }

    uint32_t address = 0;
    uint16_t connectionId = 0;

protected:
    void writeAttributes(tinyxml2::XMLPrinter& out) const override;
    void readAttributes(const tinyxml2::XMLElement& in) override;
};
