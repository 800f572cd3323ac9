#pragma once
// Settings keys that hold text a hub reports: its name, serial number and
// interface name (through the qualified hub name), a device's serial number. The
// settings file is a tree whose keys are paths, so such text could otherwise name
// a setting of the hub's choosing: a "/" opens other groups ("../General/..."
// climbs out of the hub's own), a line break would end the file's line and start
// an entry of its own. Everything that reads or writes these keys builds them
// here, so that all agree on them and on the one rule:
//
// A hub's text is part of a key only when it is not empty and holds neither "/"
// nor a control character. Text that fails gives no key (an empty text): what
// would be read there counts as missing and nothing is written.

#include <wx/string.h>

#include <cstdint>

class HubSettingsKeys {
public:
    // The rule above.
    static bool fits(const wxString& text);

    // "/Hubs/<serial>": the user's name of a hub.
    static wxString hubLocalName(const wxString& serverSerial);
    // "/Group/<serial>.<group>".
    static wxString groupLocalName(const wxString& serverSerial, unsigned group);
    // "/Device/<vendor id>.<product id>.<device serial>", or with the address in
    // decimal when the device has no serial number. A "/" in the serial has always
    // become "_" here, and stored names rely on that; a serial that still fails the
    // rule keys the device by its address.
    static wxString deviceLocalName(uint16_t idVendor, uint16_t idProduct, const wxString& deviceSerial,
                                    uint32_t address);

    // "/AutoShare/<qualified hub name>": automatic use of every group of a hub. A
    // hub whose qualified name is "All" has no key of its own: it would be the
    // switch for every hub.
    static wxString autoShare(const wxString& qualifiedHub);
    // "/AutoConnect/<qualified hub name>.<group>".
    static wxString autoConnect(const wxString& qualifiedHub, int group);
};
