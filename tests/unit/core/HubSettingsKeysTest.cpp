#include <gtest/gtest.h>

#include "manager/core/HubSettingsKeys.h"

// The keys of a device's and a group's name, as the stored settings files hold
// them: the same text for every kind of serial number and every width of number.
TEST(HubSettingsKeys, DeviceAndGroupKeysKeepTheirStoredForm) {
    struct DeviceCase {
        const char* name;
        uint16_t vendor, product;
        wxString serial;
        uint32_t address;
        const char* key;
    };
    const DeviceCase devices[] = {
        {"a serial number", 0x1234, 0x5678, "SN-77", 4001, "/Device/4660.22136.SN-77"},
        {"without one: the address", 0x0AB1, 0x1234, "", 4001, "/Device/2737.4660.4001"},
        {"\"/\" in the serial becomes \"_\"", 1, 2, "A/B/C", 9, "/Device/1.2.A_B_C"},
        {"a serial that is only \"/\"", 1, 2, "/", 9, "/Device/1.2._"},
        {"a control character: the address", 1, 2, "SN\n1", 9, "/Device/1.2.9"},
        {"the largest numbers", 0xFFFF, 0xFFFF, "", 0xFFFFFFFFu, "/Device/65535.65535.4294967295"},
        {"zeros", 0, 0, "", 0, "/Device/0.0.0"},
        {"a serial beyond ASCII", 7, 8, wxString::FromUTF8("S\xc3\xa9rie"), 1, "/Device/7.8.S\xc3\xa9rie"},
    };
    for (const DeviceCase& c : devices)
        EXPECT_EQ(HubSettingsKeys::deviceLocalName(c.vendor, c.product, c.serial, c.address).utf8_string(), c.key)
            << c.name;

    EXPECT_EQ(HubSettingsKeys::groupLocalName("HUB-1", 0).utf8_string(), "/Group/HUB-1.0");
    EXPECT_EQ(HubSettingsKeys::groupLocalName("HUB-1", 255).utf8_string(), "/Group/HUB-1.255");
    EXPECT_EQ(HubSettingsKeys::groupLocalName("A/B", 1), wxString());  // no key for such a serial
    EXPECT_EQ(HubSettingsKeys::groupLocalName("", 1), wxString());
}
