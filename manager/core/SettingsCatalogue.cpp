#include "manager/core/SettingsCatalogue.h"

#include <climits>
#include <cstdlib>
#include <string>
#include <string_view>
#include <unordered_map>

namespace {

using T = SettingsCatalogue::Type;
using E = SettingsCatalogue::Entry;

const std::vector<E> kKeys = {
    // key, type, default, has a minimum, minimum, holds passwords
    {"/General/AdminMode", T::Bool, "0", false, 0, false},
    {"/General/AlwaysOnTop", T::Bool, "0", false, 0, false},
    {"/General/AssignDeviceMenuItem", T::Bool, "0", false, 0, false},
    {"/General/AssignedVirtualPorts", T::String, "", false, 0, false},
    {"/General/AutoFind", T::Bool, nullptr, false, 0, false},
    {"/General/AutoMinimize", T::Bool, "0", false, 0, false},
    {"/General/AutoRefreshLookupPeriod", T::Int, "30", true, 30, false},
    {"/General/AutoRegisterHubCert", T::Bool, "1", false, 0, false},
    {"/General/AutoUseDelaySec", T::String, "0", false, 0, false},
    {"/General/BonjourLookupTimeout", T::Int, "4", true, 4, false},
    {"/General/BonjourResolverTimeout", T::Int, "2", true, 2, false},
    {"/General/EncryptAll", T::Bool, "1", false, 0, false},
    {"/General/HideMenuItems", T::String, "", false, 0, false},
    {"/General/HideUnathorized", T::Bool, "0", false, 0, false},
    {"/General/HotKeys", T::String, "", false, 0, false},
    {"/General/Language", T::String, "EN-US", false, 0, false},
    {"/General/MainFrameX", T::Int, "-1", false, 0, false},
    {"/General/MainFrameY", T::Int, "-1", false, 0, false},
    {"/General/MainFrameWidth", T::Int, "640", false, 0, false},
    {"/General/MainFrameHeight", T::Int, "480", false, 0, false},
    {"/General/OptimizeIsoOut", T::Bool, "0", false, 0, false},
    {"/General/PortPowerCycleTime", T::Int, "3", true, 1, false},
    {"/General/PresavedPasswords", T::String, "", false, 0, true},
    {"/General/QualifyByInterface", T::Bool, "0", false, 0, false},
    {"/General/QualifyByName", T::Bool, "0", false, 0, false},
    {"/General/RetryAutoUseDelaySec", T::String, "2", false, 0, false},
    {"/General/SSLCAFile", T::String, "", false, 0, false},
    {"/General/SSLClientCert", T::String, "", false, 0, false},
    {"/General/SetAddressInstanceId", T::Bool, "0", false, 0, false},
    {"/General/ShowMenuItems", T::String, "", false, 0, false},
    {"/General/SupportFileSkip", T::Int, "31", false, 0, false},
    {"/General/UseAllHubAddresses", T::Bool, "0", false, 0, false},
    {"/Settings/ClientId", T::String, "", false, 0, false},
    {"/Settings/HiddenHubs", T::String, "", false, 0, false},
    {"/Settings/ManualHubs", T::String, "", false, 0, false},
    {"/Transport/KeepAlivePeriod", T::Int, "3", true, 1, false},
    {"/Transport/KeepAliveTimeout", T::Int, "20", true, 15, false},
    {"/Transport/ConnectionDebug", T::Int, "0", false, 0, false},
    {"/Transport/CompressionLimit", T::Int, "384", false, 0, false},
};

const std::vector<E> kFormats = {
    {"/Hubs/%s", T::String, "", false, 0, false},           // hub serial number: nickname
    {"/Group/%s.%d", T::String, "", false, 0, false},       // hub serial, group: nickname
    {"/Device/%d.%d.%s", T::String, "", false, 0, false},   // vendor, product, serial or address
    {"/AutoShare/All", T::Flag, "0", false, 0, false},      // auto-use every group of every hub
    {"/AutoShare/%s", T::Flag, "0", false, 0, false},       // qualified hub name
    {"/AutoConnect/%s.%d", T::Flag, "0", false, 0, false},  // qualified hub name, group
    {"/Events/onClientBeforeBind.%04x.%04x.%u.%s", T::String, "", false, 0, false},
    {"/Events/onClientBeforeBind.%04x.%04x", T::String, "", false, 0, false},
    {"/Events/onClientBeforeBind.%s", T::String, "", false, 0, false},
    {"/Events/onClientAfterBind.%04x.%04x.%u.%s", T::String, "", false, 0, false},
    {"/Events/onClientAfterBind.%04x.%04x", T::String, "", false, 0, false},
    {"/Events/onClientAfterBind.%s", T::String, "", false, 0, false},
    {"/Events/onClientBeforeUnbind.%04x.%04x.%u.%s", T::String, "", false, 0, false},
    {"/Events/onClientBeforeUnbind.%04x.%04x", T::String, "", false, 0, false},
    {"/Events/onClientBeforeUnbind.%s", T::String, "", false, 0, false},
    {"/Events/onClientAfterUnbind.%04x.%04x.%u.%s", T::String, "", false, 0, false},
    {"/Events/onClientAfterUnbind.%04x.%04x", T::String, "", false, 0, false},
    {"/Events/onClientAfterUnbind.%s", T::String, "", false, 0, false},
};

// The fixed keys by name. Every settings read asks the catalogue about its key
// (whether its value is expanded), and most reads are of per-object keys that the
// table does not hold: a hub's device name is read for every device record it
// sends. A pass over the table, comparing wide keys with its narrow texts, cost
// each record dozens of conversions; a hash lookup costs one pass over the key.
class KeyIndex {
public:
    explicit KeyIndex(const std::vector<E>& table) {
        names.reserve(table.size());  // the views below point into these strings
        for (const E& e : table) names.emplace_back(wxString::FromUTF8(e.key).ToStdWstring());
        for (size_t i = 0; i < table.size(); ++i) byName.emplace(names[i], &table[i]);
    }
    const E* find(const wxString& key) const {
        const auto it = byName.find(std::wstring_view(key.wc_str(), key.length()));
        return it == byName.end() ? nullptr : it->second;
    }

private:
    std::vector<std::wstring> names;
    std::unordered_map<std::wstring_view, const E*> byName;
};

// Built from the table at its first use (the table is constant, so the index
// holds exactly its keys); the first use may come from any thread.
const KeyIndex& keyIndex() {
    static const KeyIndex index(kKeys);
    return index;
}

}  // namespace

const std::vector<SettingsCatalogue::Entry>& SettingsCatalogue::keys() { return kKeys; }

const std::vector<SettingsCatalogue::Entry>& SettingsCatalogue::keyFormats() { return kFormats; }

const SettingsCatalogue::Entry* SettingsCatalogue::find(const wxString& key) { return keyIndex().find(key); }

int SettingsCatalogue::intDefault(const wxString& key) {
    const Entry* e = find(key);
    return e && e->defaultText ? std::atoi(e->defaultText) : 0;
}

int SettingsCatalogue::minimum(const wxString& key) {
    const Entry* e = find(key);
    return e && e->hasMinimum ? e->minimum : INT_MIN;
}

bool SettingsCatalogue::boolDefault(const wxString& key, bool autoFindDefault) {
    const Entry* e = find(key);
    if (!e) return false;
    if (!e->defaultText) return autoFindDefault;
    return std::atoi(e->defaultText) != 0;
}

wxString SettingsCatalogue::stringDefault(const wxString& key) {
    const Entry* e = find(key);
    return e && e->defaultText ? wxString::FromUTF8(e->defaultText) : wxString();
}

bool SettingsCatalogue::expandsEnvironment(const wxString& key) {
    const Entry* e = find(key);
    return !(e && e->secret);
}
