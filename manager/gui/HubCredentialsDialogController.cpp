#include "manager/gui/HubCredentialsDialogController.h"

#include <wx/button.h>
#include <wx/filedlg.h>
#include <wx/intl.h>
#include <wx/listbox.h>
#include <wx/log.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/tokenzr.h>
#include <wx/xrc/xmlres.h>

#include <fstream>
#include <vector>

#include "manager/core/Application.h"
#include "manager/core/CertificateNames.h"
#include "platform/UserFolders.h"

namespace {

wxString storedName(const wxString& serial) { return kCertificateFolder + "/" + serial + ".pem"; }

// A whole small file as text, its encoding detected. False when the file is larger
// than the limit or cannot be read; *opened tells the two failures apart.
bool readSmallText(const wxString& path, size_t limit, wxString* text, bool* opened) {
    std::ifstream in(path.fn_str(), std::ios::binary);
    *opened = static_cast<bool>(in);
    if (!in) return false;
    // One byte past the limit is enough to know the file is too large.
    std::vector<char> bytes(limit + 1);
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (in.bad() || (in.fail() && !in.eof())) return false;
    const size_t length = static_cast<size_t>(in.gcount());
    if (length > limit) return false;
    *text = length == 0 ? wxString() : wxString(bytes.data(), wxConvAuto(wxFONTENCODING_ISO8859_1), length);
    return true;
}

}  // namespace

std::function<wxString(const wxFileDialog&)> HubCredentialsDialogController::chosenPath =
    [](const wxFileDialog& chooser) { return chooser.GetPath(); };

HubCredentialsDialogController::HubCredentialsDialogController(wxWindow* parent, Application& application_)
    : application(application_) {
    if (!wxXmlResource::Get()->LoadDialog(&dialog, parent, "addHubCredentials")) {
        wxLogError("The user interface has no dialog addHubCredentials");
        return;
    }
    list = XRCCTRL(dialog, "hubCertListBox", wxListBox);
    serialField = XRCCTRL(dialog, "serialNumberTextCtrl", wxTextCtrl);
    addButton = XRCCTRL(dialog, "addButton", wxButton);
    removeButton = XRCCTRL(dialog, "removeButton", wxButton);
    status = XRCCTRL(dialog, "updateStatusStaticText", wxStaticText);
    auto* closeButton = dynamic_cast<wxButton*>(dialog.FindWindow(wxID_OK));
    if (!list || !serialField || !addButton || !removeButton || !status || !closeButton) {
        wxLogError("The dialog addHubCredentials lacks one of its controls");
        return;
    }
    list->Bind(wxEVT_LISTBOX, [this](wxCommandEvent&) { handleListBoxSelection(); });
    closeButton->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { dialog.EndModal(wxID_OK); });
    addButton->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { handleAddButtonClick(); });
    removeButton->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { handleRemoveButtonClick(); });
    serialField->Bind(wxEVT_TEXT, [this](wxCommandEvent&) { handleSerialNumberText(); });

    // With notification: the buttons and the status line start from the empty field.
    serialField->SetValue(wxString());

    wxStringTokenizer names(application.certList(kCertificateFolder), "\n", wxTOKEN_STRTOK);
    while (names.HasMoreTokens()) {
        wxString serial;
        // Only the lower-case ending is a pinned certificate the hub link reads.
        if (names.GetNextToken().EndsWith(".pem", &serial) && !serial.empty()) list->Append(serial);
    }

    dialog.SetSize(400, 350);
    dialog.Centre(wxBOTH);
    dialog.Show();
    dialog.Raise();
    wxWindow* focus = wxWindow::FindFocus();
    if (!focus || focus == &dialog || !dialog.IsDescendant(focus)) dialog.SetFocus();
    dialog.ShowModal();
}

HubCredentialsDialogController::~HubCredentialsDialogController() = default;

wxString HubCredentialsDialogController::serialOf(const wxString& typed) {
    wxString serial = typed.Upper();
    serial.EndsWith(".PEM", &serial);
    return serial;
}

wxString HubCredentialsDialogController::whyNotStored(const wxString& serial) {
    // The hub link takes only such serial numbers from a hub: a certificate under
    // any other name could never be used, and would name a file elsewhere.
    if (serial.empty()) return wxGetTranslation("Please type the hub's serial number.");
    if (serial.StartsWith(".") ||
        serial.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789._-") !=
            wxString::npos)
        return wxGetTranslation("A serial number holds only letters, digits, '.', '_' and '-', "
                                "and does not start with '.'.");
    return wxString();
}

int HubCredentialsDialogController::rowOf(const wxString& serial) const {
    for (unsigned i = 0; i < list->GetCount(); ++i)
        if (list->GetString(i).IsSameAs(serial, false)) return static_cast<int>(i);
    return wxNOT_FOUND;
}

void HubCredentialsDialogController::setStatus(const wxString& text) {
    status->SetLabel(text);
    dialog.Layout();
}

void HubCredentialsDialogController::handleSerialNumberText() {
    // The ending is kept here, unlike Add and Remove: "abc.pem" offers to add even
    // when ABC is listed.
    const wxString typed = serialField->GetValue().Upper();
    if (rowOf(typed) == wxNOT_FOUND) {
        removeButton->Disable();
        if (typed.empty()) {
            addButton->Disable();
            setStatus(wxGetTranslation("Select or type serial number."));
        } else {
            addButton->Enable();
            addButton->SetLabel(wxGetTranslation("&Add"));
            setStatus(wxGetTranslation("Add certificate file."));
        }
        return;
    }
    addButton->Enable();
    removeButton->Enable();
    addButton->SetLabel(wxGetTranslation("&Update"));
    setStatus(wxGetTranslation("Update/remove certificate file."));
}

void HubCredentialsDialogController::handleListBoxSelection() {
    const int row = list->GetSelection();
    if (row != wxNOT_FOUND) serialField->SetValue(list->GetString(static_cast<unsigned>(row)));
}

void HubCredentialsDialogController::handleAddButtonClick() {
    const wxString serial = serialOf(serialField->GetValue());
    const wxString refused = whyNotStored(serial);
    if (!refused.empty()) {
        // Refused before a file is asked for: nothing is stored under such a name.
        setStatus(refused);
        return;
    }
    const wxString name = storedName(serial);

    // Parented by the dialog: a chooser of its own could open behind the modal dialog.
    wxFileDialog chooser(&dialog, wxGetTranslation("Choose a credential file"),
                         wxString::FromUTF8(platform::userConfigFolder()), wxString(),
                         "PEM files (*.pem)|*.pem|All files (*.*)|*.*", wxFD_OPEN);
    chooser.SetFilterIndex(0);
    if (chooser.ShowModal() != wxID_OK) return;
    const wxString path = chosenPath(chooser);
    if (path.empty()) return;

    wxString text;
    bool opened = false;
    wxString outcome;
    if (!readSmallText(path, kMaxCertificateBytes, &text, &opened)) {
        outcome = wxString::Format(opened ? wxGetTranslation("Can't load certificate '%s'.")
                                          : wxGetTranslation("Can't open certificate '%s'."),
                                   path);
        wxLogError("%s", outcome);
    } else if (!application.certAdd(name, text)) {
        outcome = wxString::Format(wxGetTranslation("Can't store certificate '%s'."), name);
        wxLogError("%s", outcome);
    } else {
        if (rowOf(serial) == wxNOT_FOUND) list->Append(serial);
        list->SetSelection(rowOf(serial));
        serialField->SetValue(serial);
        outcome = wxString::Format(wxGetTranslation("Cert saved for Hub '%s'."), serial);
    }
    setStatus(outcome);
}

void HubCredentialsDialogController::handleRemoveButtonClick() {
    const wxString serial = serialOf(serialField->GetValue());
    const wxString name = storedName(serial);
    if (!application.certRemove(name)) {
        wxLogError("Can't remove %s", name);
        return;
    }
    const int row = rowOf(serial);
    if (row != wxNOT_FOUND) {
        list->Deselect(row);
        list->Delete(static_cast<unsigned>(row));
    }
    serialField->SetValue(wxString());
}
