#pragma once
// The settings file and its lock. One store per local application; every
// operation runs entirely under the settings lock (the flush included), which a
// thread that already holds it may ask for again without blocking. Values are
// returned by copy.
//
// The file is the toolkit's INI-style file configuration, read with automatic
// encoding detection and written as UTF-8. It is created 0600 at the first
// flushing write; the default folder is created 0700.

#include <wx/string.h>

#include <initializer_list>
#include <memory>

#include "manager/core/NestableMutex.h"

class wxFileConfig;

class SettingsStore {
public:
    SettingsStore();
    ~SettingsStore();
    SettingsStore(const SettingsStore&) = delete;
    SettingsStore& operator=(const SettingsStore&) = delete;

    // "<user config folder>/Velmora".
    static wxString defaultFolder();

    // Opens the store on the given path (the config option), or on velm.ini in the
    // default folder when it is empty (the folder is created then). An existing
    // file is read; nothing is written. Logs "Using config at %s" and returns the
    // full path in use.
    wxString open(const wxString& configOption);
    bool isOpen();
    wxString path();
    // The path up to its last separator.
    wxString folder();

    // The settings operations. Before open and after close, reads give their
    // defaults and writes fail.
    bool writeString(const wxString& key, const wxString& value);
    bool writeBool(const wxString& key, bool value);
    bool writeInt(const wxString& key, int value, bool flush);
    bool readString(const wxString& key, wxString* out);
    bool readString(const wxString& key, wxString* out, const wxString& def);
    wxString readString(const wxString& key, const wxString& def);
    bool readLong(const wxString& key, long* out, long def);
    long readLong(const wxString& key, long def);
    long readLongAtLeast(const wxString& key, long def, long minimum);
    int readInt(const wxString& key, int def);
    int readIntAtLeast(const wxString& key, int def, int minimum);
    bool readBool(const wxString& key, bool def);
    // Deletes the file and every setting; no file exists until the next flushing write.
    void reset();

    // Deletes whole groups ("/AutoShare") with their entries, then flushes.
    void deleteGroups(std::initializer_list<wxString> groups);
    // Writes pending changes (nothing happens when nothing changed).
    void flush();
    // Deletes the file and discards every setting (delete-on-exit).
    void deleteAll();
    // Destroys the store (after the final flush).
    void close();

    // Environment-variable references as the settings file has always had them: a
    // name between two percent signs, or "$" followed by a name, a name in braces or
    // one in parentheses; a variable that is not set stays as written, and a
    // backslash before "%" or "$" makes it an ordinary character.
    static wxString expandVariables(const wxString& text);

    // The settings lock, for callers that must keep several operations together.
    NestableMutex& lock() { return settingsLock; }

private:
    // The raw text of a key, expanded unless it holds passwords.
    bool readRaw(const wxString& key, wxString* out);
    wxString expand(const wxString& key, const wxString& text);
    // A complete decimal integer with optional sign and surrounding white space
    // that fits 32 bits; anything else counts as missing.
    bool readInteger(const wxString& key, long* out);
    void flushLocked();

    NestableMutex settingsLock;
    std::unique_ptr<wxFileConfig> config;
    wxString configPath;
};
