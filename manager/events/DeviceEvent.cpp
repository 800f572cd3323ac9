/*
 * Converts a device record to and from the attributes of a "device" element. The constructor reads
 * each attribute by name and narrows it to its field. toXml writes the fields back in a fixed
 * order, and HubRecordFields handles the fields that group records share.
 */
#include "manager/events/DeviceEvent.h"

#include <tinyxml2.h>

#include "manager/events/XmlAttributes.h"

DeviceEvent::DeviceEvent(const tinyxml2::XMLElement& in) {
    using X = XmlAttributes;
    vendor = X::getText(in, "vendor");
    product = X::getText(in, "product");
    // Each cast keeps only the field's low bits, so an idVendor of 65537 reads as 1.
    idVendor = static_cast<uint16_t>(X::getInteger(in, "idVendor"));
    idProduct = static_cast<uint16_t>(X::getInteger(in, "idProduct"));
    // address uses getUnsigned32, which keeps the full unsigned 32-bit range.
    address = X::getUnsigned32(in, "address");
    connectionId = static_cast<uint16_t>(X::getInteger(in, "connectionId"));
    group = static_cast<uint8_t>(X::getInteger(in, "group"));
    state = static_cast<uint8_t>(X::getInteger(in, "state"));
    portOnHub = static_cast<uint8_t>(X::getInteger(in, "portOnHub"));
    readHubNames(in);
    deviceSerial = X::getText(in, "deviceSerial");
    readUse(in);
    numConfigurations = static_cast<uint8_t>(X::getInteger(in, "numConfigurations"));
    numInterfacesInFirstConfiguration = static_cast<uint8_t>(X::getInteger(in, "numInterfacesInFirstConfiguration"));
    firstInterfaceClass = static_cast<uint8_t>(X::getInteger(in, "firstInterfaceClass"));
    firstInterfaceSubClass = static_cast<uint8_t>(X::getInteger(in, "firstInterfaceSubClass"));
    firstInterfaceProtocol = static_cast<uint8_t>(X::getInteger(in, "firstInterfaceProtocol"));
    hideClientInfo = X::getFlag(in, "hideClientInfo");
    // The value is read as signed and cut to int32_t, while toXml writes it as unsigned, so -1
    // appears in the document as 4294967295.
    virtualPort = static_cast<int32_t>(X::getInteger(in, "virtualPort"));
}

// The new element is held in the document's memory, and the caller must still link it into the
// tree, for example with InsertEndChild.
tinyxml2::XMLElement* DeviceEvent::toXml(tinyxml2::XMLDocument& document) const {
    using X = XmlAttributes;
    tinyxml2::XMLElement* e = document.NewElement("device");
    X::setText(*e, "vendor", vendor);
    X::setText(*e, "product", product);
    X::setUnsigned(*e, "idVendor", idVendor);
    X::setUnsigned(*e, "idProduct", idProduct);
    X::setUnsigned(*e, "address", address);
    X::setUnsigned(*e, "connectionId", connectionId);
    X::setUnsigned(*e, "group", group);
    X::setUnsigned(*e, "state", state);
    X::setUnsigned(*e, "portOnHub", portOnHub);
    // The hub names come first, then deviceSerial, then the use fields, which is the same order
    // the constructor reads them in.
    writeHubNames(*e);
    X::setText(*e, "deviceSerial", deviceSerial);
    writeUse(*e);
    X::setUnsigned(*e, "numConfigurations", numConfigurations);
    X::setUnsigned(*e, "numInterfacesInFirstConfiguration", numInterfacesInFirstConfiguration);
    X::setUnsigned(*e, "firstInterfaceClass", firstInterfaceClass);
    X::setUnsigned(*e, "firstInterfaceSubClass", firstInterfaceSubClass);
    X::setUnsigned(*e, "firstInterfaceProtocol", firstInterfaceProtocol);
    X::setFlag(*e, "hideClientInfo", hideClientInfo);
    // "%u" of the signed value, as the record has always been written.
    X::setUnsigned(*e, "virtualPort", static_cast<uint32_t>(virtualPort));
    return e;
}
