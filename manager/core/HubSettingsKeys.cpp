#include "manager/core/HubSettingsKeys.h"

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
    return fits(serverSerial) ? wxString::Format("/Group/%s.%d", serverSerial, static_cast<int>(group)) : wxString();
}

wxString HubSettingsKeys::deviceLocalName(uint16_t idVendor, uint16_t idProduct, const wxString& deviceSerial,
                                          uint32_t address) {
    wxString last = deviceSerial;
    last.Replace("/", "_");
    if (!fits(last)) last = wxString::Format("%u", address);
    return wxString::Format("/Device/%d.%d.%s", static_cast<int>(idVendor), static_cast<int>(idProduct), last);
}

wxString HubSettingsKeys::autoShare(const wxString& qualifiedHub) {
    if (!fits(qualifiedHub) || qualifiedHub.IsSameAs("All", false)) return wxString();
    return "/AutoShare/" + qualifiedHub;
}

wxString HubSettingsKeys::autoConnect(const wxString& qualifiedHub, int group) {
    return fits(qualifiedHub) ? wxString::Format("/AutoConnect/%s.%d", qualifiedHub, group) : wxString();
}
