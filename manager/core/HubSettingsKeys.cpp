#include "manager/core/HubSettingsKeys.h"

#include <string>

namespace {
// A device's key is made for every device record a hub sends: built from its
// parts, without the toolkit's formatting (which converts its narrow format and
// parses it each time, several times the cost of the rest of the record).
wxString decimal(unsigned long value) { return wxString(std::to_wstring(value)); }
}  // namespace

bool HubSettingsKeys::fits(const wxString& text) {
    if (text.empty()) return false;
    for (const wxUniChar c : text) {
        const wxUint32 v = c.GetValue();
        if (c == '/' || v < 0x20 || v == 0x7F || (v >= 0x80 && v < 0xA0)) return false;
    }
    return true;
}

wxString HubSettingsKeys::hubLocalName(const wxString& serverSerial) {
    return fits(serverSerial) ? "/Hubs/" + serverSerial : wxString();
}

wxString HubSettingsKeys::groupLocalName(const wxString& serverSerial, unsigned group) {
    return fits(serverSerial) ? wxString(L"/Group/") << serverSerial << L'.' << decimal(group) : wxString();
}

wxString HubSettingsKeys::deviceLocalName(uint16_t idVendor, uint16_t idProduct, const wxString& deviceSerial,
                                          uint32_t address) {
    wxString last = deviceSerial;
    for (auto c = last.begin(); c != last.end(); ++c)
        if (*c == '/') *c = '_';
    if (!fits(last)) last = decimal(address);
    wxString key(L"/Device/");
    key << decimal(idVendor) << L'.' << decimal(idProduct) << L'.' << last;
    return key;
}

wxString HubSettingsKeys::autoShare(const wxString& qualifiedHub) {
    if (!fits(qualifiedHub) || qualifiedHub.IsSameAs("All", false)) return wxString();
    return "/AutoShare/" + qualifiedHub;
}

wxString HubSettingsKeys::autoConnect(const wxString& qualifiedHub, int group) {
    return fits(qualifiedHub) ? wxString::Format("/AutoConnect/%s.%d", qualifiedHub, group) : wxString();
}
