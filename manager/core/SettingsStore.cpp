/*
 * Keeps the settings in a wxFileConfig made by open, and every public operation takes the nestable
 * settings lock before it touches config or configPath. Reads go through readRaw, which expands
 * environment references for the keys the catalogue marks, and numeric and boolean reads then go
 * through readInteger. Writes flush at once, except writeInt with flush false. While the file is
 * parsed in the constructor, a temporary assert handler counts the toolkit's duplicate-section
 * assertion instead of raising it. The previous handler is then put back, and one log line reports
 * the repetition.
 */
#include "manager/core/SettingsStore.h"

#include <sys/stat.h>

#include <wx/debug.h>
#include <wx/fileconf.h>
#include <wx/filename.h>
#include <wx/log.h>
#include <wx/utils.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstring>
#include <cstdlib>
#include <filesystem>

#include "manager/core/SettingsCatalogue.h"
#include "manager/core/SettingsFileConv.h"
#include "platform/UserFolders.h"

namespace {

// Folders that hold the settings, the client key and pinned certificates are
// private to the user.
void makePrivateFolders(const wxString& folder) {
    // Walks the path one component at a time, creating each prefix with mode 0700. Existing
    // folders are accepted and keep their mode; any other failure stops quietly, leaving the
    // deeper folders uncreated.
    std::filesystem::path prefix;
    for (const auto& part : std::filesystem::path(folder.fn_str().data())) {
        prefix /= part;
        if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) return;
    }
}

// The file configuration asserts when one section header stands twice in the file
// (by hand, or two tools that each added the section), although it reads the
// entries of both as one section, which is all the store needs. That assertion is
// left out while the file is read, and said once in a line of the store's own;
// every other assertion goes on to the handler in place.
std::atomic<wxAssertHandler_t> handlerInPlace{nullptr};
// Reset by each open, so it counts repetitions in one file only.
std::atomic<int> repeatedSections{0};

void leaveOutRepeatedSections(const wxString& file, int line, const wxString& function, const wxString& condition,
                              const wxString& message) {
    // Matched on the exact message text; any other assertion, even from the same read, reaches the
    // previous handler.
    if (message == "changing line for a non-root group?") {
        ++repeatedSections;
        return;
    }
    // When no handler was in place, the assertion is dropped, as it would have been without this
    // one.
    if (const wxAssertHandler_t handler = handlerInPlace.load()) handler(file, line, function, condition, message);
}

}  // namespace

SettingsStore::SettingsStore() = default;

SettingsStore::~SettingsStore() { close(); }

wxString SettingsStore::defaultFolder() {
    return wxString::FromUTF8(platform::userConfigFolder()) + wxFILE_SEP_PATH + "Velmora";
}

wxString SettingsStore::open(const wxString& configOption) {
    NestableLock lock(settingsLock);
    wxString path;
    if (configOption.empty()) {
        const wxString folder = defaultFolder();
        path = folder + wxFILE_SEP_PATH + "velm.ini";
        // When this fails the store is still created: reads give defaults and every
        // flush reports its failure.
        if (!wxDirExists(folder)) makePrivateFolders(folder);
    } else {
        wxFileName name(configOption);
        name.Normalize(wxPATH_NORM_ENV_VARS | wxPATH_NORM_DOTS | wxPATH_NORM_TILDE | wxPATH_NORM_ABSOLUTE |
                       wxPATH_NORM_LONG | wxPATH_NORM_SHORTCUT);
        path = name.GetFullPath();
    }
    // Destroying the old configuration first writes its pending changes to the old file, before
    // the new one is read.
    config.reset();
    repeatedSections = 0;
    // The handler is swapped only around construction, which is where the file is read; it is
    // restored on the next line.
    handlerInPlace = wxSetAssertHandler(&leaveOutRepeatedSections);
    config = std::make_unique<wxFileConfig>(wxEmptyString, wxEmptyString, path, wxEmptyString,
                                            wxCONFIG_USE_LOCAL_FILE, SettingsFileConv());
    wxSetAssertHandler(handlerInPlace.load());
    if (repeatedSections > 0)
        wxLogMessage("The settings file %s names a section more than once; its entries are read as one section",
                     path);
    // Expansion is done here per key, so that password values are left alone.
    config->SetExpandEnvVars(false);
    // With this off, a read that falls back to its default does not store that default in the
    // file.
    config->SetRecordDefaults(false);
    config->SetUmask(0077);  // the file is written 0600
    configPath = path;
    wxLogMessage("Using config at %s", path);
    return path;
}

bool SettingsStore::isOpen() {
    NestableLock lock(settingsLock);
    return config != nullptr;
}

wxString SettingsStore::path() {
    NestableLock lock(settingsLock);
    // Built afresh from the wide characters, so the returned string shares no buffer with
    // configPath.
    return wxString(configPath.wc_str());
}

wxString SettingsStore::folder() {
    NestableLock lock(settingsLock);
    // For example, "/x/Velmora/velm.ini" gives "/x/Velmora"; a path without a separator is
    // returned whole.
    const size_t sep = configPath.find_last_of(wxFILE_SEP_PATH);
    return sep == wxString::npos ? wxString(configPath.wc_str()) : configPath.substr(0, sep);
}

// The caller holds the lock; it does nothing while the store is closed.
void SettingsStore::flushLocked() {
    if (config) config->Flush();
}

bool SettingsStore::writeString(const wxString& key, const wxString& value) {
    NestableLock lock(settingsLock);
    if (!config || !config->Write(key, value)) return false;
    flushLocked();
    return true;
}

bool SettingsStore::writeBool(const wxString& key, bool value) {
    NestableLock lock(settingsLock);
    // Stored as "1" or "0", the two values readBool accepts without a warning.
    if (!config || !config->Write(key, wxString(value ? "1" : "0"))) return false;
    flushLocked();
    return true;
}

bool SettingsStore::writeInt(const wxString& key, int value, bool flush) {
    NestableLock lock(settingsLock);
    if (!config || !config->Write(key, wxString::Format("%d", value))) return false;
    // With flush false, the change stays pending until a later flushing write, flush, or close.
    if (flush) flushLocked();
    return true;
}

wxString SettingsStore::expand(const wxString& key, const wxString& text) {
    return SettingsCatalogue::expandsEnvironment(key) ? expandVariables(text) : text;
}

wxString SettingsStore::expandVariables(const wxString& text) {
    wxString out;
    const size_t n = text.length();
    // The c < 128 test keeps isalnum to ASCII; names are ASCII letters, digits and underscores.
    auto isNameChar = [](wxUniChar c) { return (c < 128 && std::isalnum(int(c.GetValue()))) || c == '_'; };
    for (size_t i = 0; i < n; ++i) {
        const wxUniChar c = text[i];
        // For example, "\$HOME" gives "$HOME", and a backslash before any other character is kept.
        if (c == '\\' && i + 1 < n && (text[i + 1] == '%' || text[i + 1] == '$')) {
            out += text[++i];  // the escaped sign stands for itself
            continue;
        }
        if (c != '%' && c != '$') {
            out += c;
            continue;
        }
        // close stays 0 for "%"-less "$NAME", whose name just ends at the first non-name
        // character.
        wxUniChar close = 0;
        size_t start = i + 1;
        if (c == '%') {
            close = '%';
        } else if (i + 1 < n && (text[i + 1] == '(' || text[i + 1] == '{')) {
            close = text[i + 1] == '(' ? ')' : '}';
            ++start;
        }
        size_t end = start;
        while (end < n && isNameChar(text[end])) ++end;
        // For "%HOME%", start is past the first "%" and name is "HOME". For "$" alone or "%%",
        // name is empty and nothing is looked up.
        const wxString name = text.substr(start, end - start);
        wxString value;
        const bool found = !name.empty() && wxGetEnv(name, &value);
        if (found)
            out += value;
        else
            out += text.substr(i, end - i);  // an unknown variable stays as written
        // A missing closing sign does not stop expansion: "${X" with X set gives X's value. When X
        // is unset, both "${X" and "${X}" come out exactly as written.
        if (close != 0 && end < n && text[end] == close) {
            if (!found) out += close;
            ++end;
        }
        // The loop's ++i then lands on end. For example, "%%" leaves i on the second "%" after
        // copying both, so it is not read again as an opening.
        i = end - 1;
    }
    return out;
}

bool SettingsStore::readRaw(const wxString& key, wxString* out) {
    wxString raw;
    // The caller holds the lock. A closed store or an absent key gives false and leaves *out
    // untouched.
    if (!config || !config->Read(key, &raw)) return false;
    *out = expand(key, raw);
    return true;
}

bool SettingsStore::readString(const wxString& key, wxString* out) {
    NestableLock lock(settingsLock);
    return out && readRaw(key, out);
}

bool SettingsStore::readString(const wxString& key, wxString* out, const wxString& def) {
    NestableLock lock(settingsLock);
    if (!out) return false;
    if (readRaw(key, out)) return true;
    *out = expand(key, def);
    return false;
}

wxString SettingsStore::readString(const wxString& key, const wxString& def) {
    wxString value;
    readString(key, &value, def);
    return value;
}

// The caller holds the lock, and *out is left untouched on every failure.
bool SettingsStore::readInteger(const wxString& key, long* out) {
    wxString text;
    if (!readRaw(key, &text)) return false;
    text.Trim(true).Trim(false);
    const wxScopedCharBuffer chars = text.utf8_str();
    const char* p = chars.data();
    // Only one sign is allowed. " 42 " and "+7" pass, while "", "-", "4x" and "1.5" fail here.
    if (*p == '+' || *p == '-') ++p;
    if (!*p || !std::all_of(p, p + std::strlen(p), [](char c) { return c >= '0' && c <= '9'; })) return false;
    errno = 0;
    const long long v = std::strtoll(chars.data(), nullptr, 10);
    // The ERANGE test catches text beyond long long. The bounds then limit the value to int, so
    // "3000000000" fails and callers get their default.
    if (errno == ERANGE || v < INT_MIN || v > INT_MAX) return false;
    *out = static_cast<long>(v);
    return true;
}

bool SettingsStore::readLong(const wxString& key, long* out, long def) {
    NestableLock lock(settingsLock);
    long v = 0;
    const bool found = readInteger(key, &v);
    // out may be null when only presence matters.
    if (out) *out = found ? v : def;
    return found;
}

long SettingsStore::readLong(const wxString& key, long def) {
    long v = def;
    readLong(key, &v, def);
    return v;
}

long SettingsStore::readLongAtLeast(const wxString& key, long def, long minimum) {
    // For example, a stored -3 with minimum 0 gives 0, and a missing key with default 5 and
    // minimum 10 gives 10.
    return std::max(readLong(key, def), minimum);
}

// The narrowing is exact for stored values, since readInteger admits only int-range numbers.
int SettingsStore::readInt(const wxString& key, int def) { return static_cast<int>(readLong(key, def)); }

int SettingsStore::readIntAtLeast(const wxString& key, int def, int minimum) {
    return std::max(readInt(key, def), minimum);
}

bool SettingsStore::readBool(const wxString& key, bool def) {
    NestableLock lock(settingsLock);
    long v = 0;
    // Text that is not an integer gives the default silently. An integer other than 0 or 1, such
    // as 2, is logged and counts as true.
    if (!readInteger(key, &v)) return def;
    if (v != 0 && v != 1)
        wxLogWarning("Invalid value %ld for a boolean key \"%s\" in config file.", v, key);
    return v != 0;
}

void SettingsStore::reset() {
    NestableLock lock(settingsLock);
    if (!config) return;
    // Unlike deleteAll, this flushes afterwards, so the store is written out empty.
    config->DeleteAll();
    flushLocked();
}

void SettingsStore::deleteGroups(std::initializer_list<wxString> groups) {
    NestableLock lock(settingsLock);
    if (!config) return;
    // Groups that do not exist are passed over; a single flush covers them all.
    for (const auto& g : groups) config->DeleteGroup(g);
    flushLocked();
}

void SettingsStore::flush() {
    NestableLock lock(settingsLock);
    flushLocked();
}

void SettingsStore::deleteAll() {
    NestableLock lock(settingsLock);
    if (config) config->DeleteAll();
}

void SettingsStore::close() {
    NestableLock lock(settingsLock);
    // Closing twice, or closing before open, does nothing more; the destructor relies on this.
    config.reset();  // the toolkit flushes what is pending
}
