/*
 * Gives tests an application whose config calls forward one-for-one to the SettingsStore member,
 * so a value written through the Application interface can be read back through it.
 */
#pragma once
// An application for unit tests whose settings operations are the real settings
// store; everything else is empty.

#include "tests/support/TestApplicationBase.h"
#include "manager/core/SettingsStore.h"

class StoreApplication : public TestApplicationBase {
public:
    // Public so a test can seed or inspect the store directly; each override below passes its
    // arguments through unchanged and returns the store's answer.
    SettingsStore store;

    bool configWriteString(const wxString& k, const wxString& v) override { return store.writeString(k, v); }
    bool configWriteBool(const wxString& k, bool v) override { return store.writeBool(k, v); }
    bool configWriteInt(const wxString& k, int v, bool f) override { return store.writeInt(k, v, f); }
    bool configReadString(const wxString& k, wxString* o) override { return store.readString(k, o); }
    bool configReadString(const wxString& k, wxString* o, const wxString& d) override {
        return store.readString(k, o, d);
    }
    wxString configReadString(const wxString& k, const wxString& d) override { return store.readString(k, d); }
    bool configReadLong(const wxString& k, long* o, long d) override { return store.readLong(k, o, d); }
    long configReadLong(const wxString& k, long d) override { return store.readLong(k, d); }
    long configReadLongAtLeast(const wxString& k, long d, long m) override { return store.readLongAtLeast(k, d, m); }
    int configReadInt(const wxString& k, int d) override { return store.readInt(k, d); }
    int configReadIntAtLeast(const wxString& k, int d, int m) override { return store.readIntAtLeast(k, d, m); }
    bool configReadBool(const wxString& k, bool d) override { return store.readBool(k, d); }
    // Reset goes to the store as well, so a test can clear the settings between steps.
    void configReset() override { store.reset(); }

};
