#pragma once
// The Application operations that the test applications leave empty: no hub
// connections, no driver, no certificates, no log text, no support bundle.

#include "manager/core/Application.h"

class TestApplicationBase : public Application {
public:
    wxString getConnectionIpString(int) override { return wxString(); }
    int getDriverVersion() override { return -1; }
    wxString getDriverAddressAssignments() override { return wxString(); }
    wxString getSslPeerInfoString(int) override { return wxString(); }
    wxString certList(const wxString&) override { return wxString(); }
    bool certAdd(const wxString&, const wxString&) override { return false; }
    bool certRemove(const wxString&) override { return false; }
    wxString getLogText() override { return wxString(); }
    void responseOutputter(const wxString&) override {}
    wxString CreateSupportZip(const wxString&) override { return "ERROR:"; }
};
