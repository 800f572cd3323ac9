/*
 * Travels as an IgnoreDevicePayload element holding eventId, then the three ids, each cut to 16
 * bits when read back.
 */
#pragma once
// A vendor and product id that a hub is to ignore (79, 80).

#include "manager/events/SerializablePayload.h"

class IgnoreDevicePayload : public SerializablePayload {
public:
    IgnoreDevicePayload() = default;
    IgnoreDevicePayload(uint16_t idVendor_, uint16_t idProduct_, uint16_t connectionId_)
        : idVendor(idVendor_), idProduct(idProduct_), connectionId(connectionId_) {}

    // The service picks this class by this element name, so the name must stay equal to the class
    // name.
    const char* elementName() const override { return "IgnoreDevicePayload"; }

    uint16_t idVendor = 0;
    uint16_t idProduct = 0;
    uint16_t connectionId = 0;

protected:
    void writeAttributes(tinyxml2::XMLPrinter& out) const override;
    void readAttributes(const tinyxml2::XMLElement& in) override;
};
