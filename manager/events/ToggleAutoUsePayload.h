#pragma once
// Toggle auto-use of one device; state is the device record's state when the request was made (2: in use
// here), 0 when the poster has no record (54).

#include "manager/events/SerializablePayload.h"

class ToggleAutoUsePayload : public SerializablePayload {
public:
    ToggleAutoUsePayload() = default;
    ToggleAutoUsePayload(const wxString& serverSerial_, const wxString& serverName_,
                         const wxString& serverInterfaceName_, uint16_t idProduct_, uint16_t idVendor_,
                         uint32_t address_, uint16_t connectionId_, uint8_t state_)
        : serverSerial(serverSerial_),
          serverName(serverName_),
          serverInterfaceName(serverInterfaceName_),
          idProduct(idProduct_),
          idVendor(idVendor_),
          address(address_),
          connectionId(connectionId_),
          state(state_) {}

    const char* elementName() const override { return "ToggleAutoUsePayload"; }

    wxString serverSerial;
    wxString serverName;
    wxString serverInterfaceName;
    uint16_t idProduct = 0;
    uint16_t idVendor = 0;
    uint32_t address = 0;
    uint16_t connectionId = 0;
    uint8_t state = 0;

protected:
    void writeAttributes(tinyxml2::XMLPrinter& out) const override;
    void readAttributes(const tinyxml2::XMLElement& in) override;
};
