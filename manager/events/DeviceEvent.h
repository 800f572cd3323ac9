#pragma once
// One USB device on a hub as the hub reported it: posted by the protocol handler
// under ID_DEVICE_EVENT (15), kept by the core in its hub table, and written as the
// element "device" of the full-state document. state: 0 no longer offered by the
// hub, 1 offered and free, 2 in use.

#include <wx/object.h>
#include <wx/string.h>

#include <cstdint>

#include "manager/events/HubRecordFields.h"

namespace tinyxml2 {
class XMLDocument;
class XMLElement;
}  // namespace tinyxml2

class DeviceEvent : public wxObject, public HubRecordFields {
public:
    DeviceEvent() = default;
    // Reads the attributes of a "device" element by name, in any order.
    explicit DeviceEvent(const tinyxml2::XMLElement& element);

    void copyFrom(const DeviceEvent& other) { *this = other; }

    // A new element "device" made in the caller's document; the caller inserts it.
    tinyxml2::XMLElement* toXml(tinyxml2::XMLDocument& document) const;

    wxString vendor;
    wxString product;
    uint16_t idVendor = 0;
    uint16_t idProduct = 0;
    uint32_t address = 0;
    uint16_t connectionId = 0;
    uint8_t group = 0;
    uint8_t state = 0;
    uint8_t portOnHub = 0;
    // The hub's names, the connection's UUID, and who uses the device: see
    // HubRecordFields. localName comes from the settings key "/Device/...".
    wxString deviceSerial;
    uint8_t numConfigurations = 0;
    uint8_t numInterfacesInFirstConfiguration = 0;
    uint8_t firstInterfaceClass = 0;
    uint8_t firstInterfaceSubClass = 0;
    uint8_t firstInterfaceProtocol = 0;
    bool hideClientInfo = false;
    // The root-hub port the driver gave the bound device; 0 in records from the hub.
    int32_t virtualPort = 0;
};
