#pragma once
// A small in-memory application for unit tests of the parts that reach settings
// and services through the Application interface: a plain key -> value map with
// the interface's read and write semantics (the default when a key is missing, the
// minimum applied by the at-least reads, nothing written back by a read).

#include <wx/string.h>

#include <map>
#include <mutex>
#include <set>

#include "tests/support/TestApplicationBase.h"

class FakeApplication : public TestApplicationBase {
public:
    // The settings file's path defaults to <test folder>/config/Velmora/velm.ini;
    // its folder is created.
    FakeApplication();

    bool configWriteString(const wxString& key, const wxString& value) override;
    bool configWriteBool(const wxString& key, bool value) override;
    bool configWriteInt(const wxString& key, int value, bool flush) override;
    bool configReadString(const wxString& key, wxString* out) override;
    bool configReadString(const wxString& key, wxString* out, const wxString& def) override;
    wxString configReadString(const wxString& key, const wxString& def) override;
    bool configReadLong(const wxString& key, long* out, long def) override;
    long configReadLong(const wxString& key, long def) override;
    long configReadLongAtLeast(const wxString& key, long def, long minimum) override;
    int configReadInt(const wxString& key, int def) override;
    int configReadIntAtLeast(const wxString& key, int def, int minimum) override;
    bool configReadBool(const wxString& key, bool def) override;
    void configReset() override;


    wxString getConfigPath() override;
    bool isHubHidden(const wxString& host, int port, bool byName) override;

    // Test controls.
    void setConfigPath(const wxString& path);
    // Entries are "host:port" (by name) or "address:port" (by address).
    void hideByName(const wxString& hostPort);
    void hideByAddress(const wxString& addressPort);
    bool has(const wxString& key);

private:
    bool lookup(const wxString& key, wxString* value);

    std::recursive_mutex lock;
    std::map<wxString, wxString> values;
    wxString configPath;
    std::set<wxString> hiddenNames;
    std::set<wxString> hiddenAddresses;
};
