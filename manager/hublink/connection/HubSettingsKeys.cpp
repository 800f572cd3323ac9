/*
 * Formats settings key paths from a hub's serial number, a group number, and a device's ids and
 * serial or address.
 */
#include "manager/hublink/connection/HubSettingsKeys.h"

wxString HubSettingsKeys::hubLocalName(const wxString& serverSerial) {
    return wxString::Format("/Hubs/%s", serverSerial);
}

wxString HubSettingsKeys::groupLocalName(const wxString& serverSerial, unsigned group) {
    return wxString::Format("/Group/%s.%d", serverSerial, static_cast<int>(group));
}

wxString HubSettingsKeys::deviceLocalName(uint16_t idVendor, uint16_t idProduct, const wxString& deviceSerial,
                                          uint32_t address) {
    wxString last = deviceSerial.empty() ? wxString::Format("%u", address) : deviceSerial;
    last.Replace("/", "_");
    // Example: vendor 1, product 2, no serial, address 5 gives "/Device/1.2.5"; serial "a/b" gives
    // "/Device/1.2.a_b".
    return wxString::Format("/Device/%d.%d.%s", static_cast<int>(idVendor), static_cast<int>(idProduct), last);
}
