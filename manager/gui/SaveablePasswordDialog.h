#pragma once
// Asks for a password and whether to save it. The question runs in the
// constructor; the caller reads the answer with the two getters. The dialog
// knows nothing of devices or hubs and posts nothing.

#include <wx/dialog.h>
#include <wx/event.h>
#include <wx/string.h>

class SaveablePasswordDialog : public wxEvtHandler {
public:
    SaveablePasswordDialog(wxWindow* parent, const wxString& title);
    ~SaveablePasswordDialog() override;

    SaveablePasswordDialog(const SaveablePasswordDialog&) = delete;
    SaveablePasswordDialog& operator=(const SaveablePasswordDialog&) = delete;

    // Empty unless the user confirmed with OK.
    wxString getPassword() const { return password; }
    bool getSavePassword() const { return save; }

private:
    wxString password;
    bool save = false;
    wxDialog dialog;
};
