// Settings operations and the language of LocalApplication.
//
// Every operation is the settings store's own and runs under its lock, which is
// the settings lock; they may be called from any thread. Before the store is
// opened and after the teardown has closed it, reads give their defaults and
// writes fail.

#include "manager/core/Globals.h"
#include "manager/application/LocalApplication.h"

void LocalApplication::initializeAndLoadConfig() {
    NestableLock lock(settingsLock());
    configPath = settings.open(configPath);
}

void LocalApplication::selectLanguage(const wxString& code) { Globals::setLanguage(code); }

wxString LocalApplication::getConfigPath() {
    NestableLock lock(settingsLock());
    return wxString(configPath.wc_str());  // a copy that shares nothing
}

wxString LocalApplication::getConfigFolder() {
    const wxString path = getConfigPath();
    const int pos = path.Find('/', true);
    return pos == wxNOT_FOUND ? path : path.Left(static_cast<size_t>(pos));
}

bool LocalApplication::configWriteString(const wxString& key, const wxString& value) {
    return settings.writeString(key, value);
}

bool LocalApplication::configWriteBool(const wxString& key, bool value) { return settings.writeBool(key, value); }

bool LocalApplication::configWriteInt(const wxString& key, int value, bool flush) {
    return settings.writeInt(key, value, flush);
}

bool LocalApplication::configReadString(const wxString& key, wxString* out) { return settings.readString(key, out); }

bool LocalApplication::configReadString(const wxString& key, wxString* out, const wxString& def) {
    return settings.readString(key, out, def);
}

wxString LocalApplication::configReadString(const wxString& key, const wxString& def) {
    return settings.readString(key, def);
}

bool LocalApplication::configReadLong(const wxString& key, long* out, long def) {
    return settings.readLong(key, out, def);
}

long LocalApplication::configReadLong(const wxString& key, long def) { return settings.readLong(key, def); }

long LocalApplication::configReadLongAtLeast(const wxString& key, long def, long minimum) {
    return settings.readLongAtLeast(key, def, minimum);
}

int LocalApplication::configReadInt(const wxString& key, int def) { return settings.readInt(key, def); }

int LocalApplication::configReadIntAtLeast(const wxString& key, int def, int minimum) {
    return settings.readIntAtLeast(key, def, minimum);
}

bool LocalApplication::configReadBool(const wxString& key, bool def) { return settings.readBool(key, def); }

void LocalApplication::configReset() { settings.reset(); }
