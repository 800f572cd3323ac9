#pragma once
// The pinned hub certificates: one PEM file per hub serial number in the
// certificate folder under the settings folder, listed, added or replaced from a
// file the user picks, and deleted. Every Add and Remove takes effect at once, so
// Close confirms nothing. The files are reached only through the Application's
// certificate operations, so the dialog works the same against the service. The
// dialog runs in the constructor: create it as a local object, it returns when the
// user closes it.

#include <wx/dialog.h>
#include <wx/string.h>

#include <functional>

class Application;
class wxButton;
class wxFileDialog;
class wxListBox;
class wxStaticText;
class wxTextCtrl;

class HubCredentialsDialogController {
public:
    HubCredentialsDialogController(wxWindow* parent, Application& application);
    ~HubCredentialsDialogController();

    HubCredentialsDialogController(const HubCredentialsDialogController&) = delete;
    HubCredentialsDialogController& operator=(const HubCredentialsDialogController&) = delete;

    // A pinned certificate file larger than this is no certificate.
    static constexpr size_t kMaxCertificateBytes = 16384;

    // The serial number the typed text stands for: upper case, a final ".PEM" gone.
    static wxString serialOf(const wxString& typed);
    // Why no certificate can be stored for the serial number, or empty when it can.
    static wxString whyNotStored(const wxString& serial);

    // The path a confirmed file chooser holds. The toolkit's native chooser hands
    // out only what its own window chose, so a test that answers the chooser
    // through the modal-dialog hook gives its path here instead.
    static std::function<wxString(const wxFileDialog&)> chosenPath;

private:
    void handleSerialNumberText();
    void handleListBoxSelection();
    void handleAddButtonClick();
    void handleRemoveButtonClick();
    int rowOf(const wxString& serial) const;  // wxNOT_FOUND when none, case ignored
    void setStatus(const wxString& text);

    Application& application;
    wxDialog dialog;
    wxListBox* list = nullptr;
    wxTextCtrl* serialField = nullptr;
    wxButton* addButton = nullptr;
    wxButton* removeButton = nullptr;
    wxStaticText* status = nullptr;
    wxString statusText;  // as set, before wrapping
};
