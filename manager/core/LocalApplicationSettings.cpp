// Settings operations of LocalApplication.
//
// Stand-in until the settings file lands: values live in memory for the run, under
// the settings lock, and nothing is written to disk. Reads apply the default when
// a key is missing or unreadable, and the at-least reads their minimum.

#include <algorithm>
#include <climits>

#include "manager/core/LocalApplication.h"

void LocalApplication::initializeAndLoadConfig() {}

void LocalApplication::selectLanguage(const wxString&) {
    // The built-in language table arrives with the translation work; until then
    // every text is shown in its key's English form.
}

wxString LocalApplication::getConfigPath() {
    std::lock_guard<std::recursive_mutex> lock(settingsLock);
    return configPath;
}

wxString LocalApplication::getConfigFolder() {
    const wxString path = getConfigPath();
    const int pos = path.Find('/', true);
    return pos == wxNOT_FOUND ? path : path.Left(static_cast<size_t>(pos));
}

bool LocalApplication::configWriteString(const wxString& key, const wxString& value) {
    std::lock_guard<std::recursive_mutex> lock(settingsLock);
    settingsStandIn_[key] = value;
    return true;
}

bool LocalApplication::configWriteBool(const wxString& key, bool value) {
    return configWriteString(key, value ? "1" : "0");
}

bool LocalApplication::configWriteInt(const wxString& key, int value, bool) {
    return configWriteString(key, wxString::Format("%d", value));
}

bool LocalApplication::configReadString(const wxString& key, wxString* out) {
    std::lock_guard<std::recursive_mutex> lock(settingsLock);
    auto it = settingsStandIn_.find(key);
    if (it == settingsStandIn_.end()) return false;
    if (out) *out = it->second;
    return true;
}

bool LocalApplication::configReadString(const wxString& key, wxString* out, const wxString& def) {
    std::lock_guard<std::recursive_mutex> lock(settingsLock);
    if (configReadString(key, out)) return true;
    if (out) *out = def;
    return false;
}

wxString LocalApplication::configReadString(const wxString& key, const wxString& def) {
    wxString value;
    configReadString(key, &value, def);
    return value;
}

bool LocalApplication::configReadLong(const wxString& key, long* out, long def) {
    std::lock_guard<std::recursive_mutex> lock(settingsLock);
    wxString text;
    long value = 0;
    if (configReadString(key, &text) && text.ToLong(&value)) {
        if (out) *out = value;
        return true;
    }
    if (out) *out = def;
    return false;
}

long LocalApplication::configReadLong(const wxString& key, long def) {
    long value = def;
    configReadLong(key, &value, def);
    return value;
}

long LocalApplication::configReadLongAtLeast(const wxString& key, long def, long minimum) {
    return std::max(configReadLong(key, def), minimum);
}

int LocalApplication::configReadInt(const wxString& key, int def) {
    const long value = configReadLong(key, def);
    return value < INT_MIN || value > INT_MAX ? def : static_cast<int>(value);
}

int LocalApplication::configReadIntAtLeast(const wxString& key, int def, int minimum) {
    return std::max(configReadInt(key, def), minimum);
}

bool LocalApplication::configReadBool(const wxString& key, bool def) {
    return configReadLong(key, def ? 1 : 0) != 0;
}

void LocalApplication::configReset() {
    std::lock_guard<std::recursive_mutex> lock(settingsLock);
    settingsStandIn_.clear();
}
