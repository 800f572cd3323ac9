#pragma once
// Settings keys named after what a hub reports: the user's local names of hubs,
// groups and devices. Everything that reads or writes these names builds the key
// here, so that all agree on it.

#include <wx/string.h>

#include <cstdint>

class HubSettingsKeys {
public:
    // "/Hubs/<serial>"; the serial number passed the login's safety check.
    static wxString hubLocalName(const wxString& serverSerial);
    // "/Group/<serial>.<group>".
    static wxString groupLocalName(const wxString& serverSerial, unsigned group);
    // "/Device/<vendor id>.<product id>.<device serial>", or with the address in
    // decimal when the device has no serial number. The device serial is the
    // hub's text: a "/" in it would open other groups of the settings file, so it
    // becomes "_" in the key.
    static wxString deviceLocalName(uint16_t idVendor, uint16_t idProduct, const wxString& deviceSerial,
                                    uint32_t address);
};
