/*
 * Keeps settings as strings in one map guarded by a recursive mutex. Every write stores a string,
 * bools as "1" or "0" and ints in decimal, and every read goes through lookup. The typed reads
 * parse that string and fall back to the caller's default. Hidden hubs are two sets of "host:port"
 * strings that isHubHidden checks. Nothing here reads or writes the settings file; only its path
 * is kept.
 */
#include "tests/support/FakeApplication.h"

#include <filesystem>

#include "tests/support/TestEnv.h"

FakeApplication::FakeApplication() {
    std::filesystem::create_directories(testenv::path("config/Velmora"));
    configPath = wxString::FromUTF8(testenv::path("config/Velmora/velm.ini"));
}

bool FakeApplication::lookup(const wxString& key, wxString* value) {
    std::lock_guard<std::recursive_mutex> g(lock);
    auto it = values.find(key);
    if (it == values.end()) return false;
    *value = it->second;
    return true;
}

bool FakeApplication::has(const wxString& key) {
    wxString v;
    return lookup(key, &v);
}

bool FakeApplication::configWriteString(const wxString& key, const wxString& value) {
    std::lock_guard<std::recursive_mutex> g(lock);
    values[key] = value;
    return true;
}

bool FakeApplication::configWriteBool(const wxString& key, bool value) {
    return configWriteString(key, value ? "1" : "0");
}

// The flush flag has no effect: there is no file behind the map.
bool FakeApplication::configWriteInt(const wxString& key, int value, bool) {
    return configWriteString(key, wxString::Format("%d", value));
}

bool FakeApplication::configReadString(const wxString& key, wxString* out) { return lookup(key, out); }

bool FakeApplication::configReadString(const wxString& key, wxString* out, const wxString& def) {
    // On a missing key the default is written to out and false is returned, so the caller can tell
    // a stored value from the fallback.
    if (lookup(key, out)) return true;
    *out = def;
    return false;
}

wxString FakeApplication::configReadString(const wxString& key, const wxString& def) {
    wxString v;
    return lookup(key, &v) ? v : def;
}

bool FakeApplication::configReadLong(const wxString& key, long* out, long def) {
    wxString v;
    // A stored value that does not parse as a long counts as missing: "abc" with def 7 yields 7
    // and false.
    if (lookup(key, &v) && v.ToLong(out)) return true;
    *out = def;
    return false;
}

long FakeApplication::configReadLong(const wxString& key, long def) {
    long v;
    configReadLong(key, &v, def);
    return v;
}

long FakeApplication::configReadLongAtLeast(const wxString& key, long def, long minimum) {
    // The minimum also applies to the default: def 5 with minimum 10 returns 10.
    long v = configReadLong(key, def);
    return v < minimum ? minimum : v;
}

int FakeApplication::configReadInt(const wxString& key, int def) {
    return static_cast<int>(configReadLong(key, def));
}

int FakeApplication::configReadIntAtLeast(const wxString& key, int def, int minimum) {
    int v = configReadInt(key, def);
    return v < minimum ? minimum : v;
}

bool FakeApplication::configReadBool(const wxString& key, bool def) {
    long v;
    // A missing or non-numeric value gives def; any number is true when nonzero, so a stored "2"
    // reads as true.
    if (!configReadLong(key, &v, def ? 1 : 0)) return def;
    return v != 0;
}

void FakeApplication::configReset() {
    std::lock_guard<std::recursive_mutex> g(lock);
    values.clear();
}

wxString FakeApplication::getConfigPath() {
    std::lock_guard<std::recursive_mutex> g(lock);
    return configPath;
}

void FakeApplication::setConfigPath(const wxString& path) {
    std::lock_guard<std::recursive_mutex> g(lock);
    configPath = path;
}

bool FakeApplication::isHubHidden(const wxString& host, int port, bool byName) {
    std::lock_guard<std::recursive_mutex> g(lock);
    const wxString entry = wxString::Format("%s:%d", host, port);
    return byName ? hiddenNames.count(entry) > 0 : hiddenAddresses.count(entry) > 0;
}

void FakeApplication::hideByName(const wxString& hostPort) {
    std::lock_guard<std::recursive_mutex> g(lock);
    hiddenNames.insert(hostPort);
}

void FakeApplication::hideByAddress(const wxString& addressPort) {
    std::lock_guard<std::recursive_mutex> g(lock);
    hiddenAddresses.insert(addressPort);
}
