#include "manager/gui/HubCredentialsDialogController.h"

#include <wx/arrstr.h>
#include <wx/button.h>
#include <wx/filedlg.h>
#include <wx/intl.h>
#include <wx/listbox.h>
#include <wx/log.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/tokenzr.h>
#include <wx/xrc/xmlres.h>

#include <algorithm>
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

// The text in lines no wider than the width in the window's font: broken at
// blanks, and a word wider than a line (a long path) broken after its last
// folder separator that fits, or else after its last character that fits.
wxString wrapped(const wxWindow& window, const wxString& text, int width) {
    const auto fits = [&](const wxString& s) { return window.GetTextExtent(s).x <= width; };
    wxArrayString lines;
    wxString line;
    for (wxString word : wxSplit(text, ' ', '\0')) {
        if (line.empty() ? fits(word) : fits(line + " " + word)) {
            line = line.empty() ? word : line + " " + word;
            continue;
        }
        if (!line.empty()) lines.Add(line);
        line.clear();
        while (!fits(word)) {
            size_t cut = 1;
            while (cut < word.length() && fits(word.Left(cut + 1))) ++cut;
            const size_t separator = word.Left(cut).find_last_of("/\\");
            if (separator != wxString::npos && separator > 0) cut = separator + 1;
            lines.Add(word.Left(cut));
            word = word.Mid(cut);
        }
        line = word;
    }
    lines.Add(line);
    return wxJoin(lines, '\n', '\0');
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
    setStatus(statusText);  // wrapped anew to the line's width at this size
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
    statusText = text;
    // Wrapped to the width the line gets, its height following the lines: a
    // refusal or a long path reads whole. The dialog grows when they need it.
    dialog.Layout();  // the line's width comes from the dialog's
    status->SetLabel(wrapped(*status, text, std::max(status->GetSize().x, 1)));
    status->InvalidateBestSize();
    if (wxSizer* sizer = dialog.GetSizer()) {
        const wxSize needed = sizer->GetMinSize();
        const wxSize client = dialog.GetClientSize();
        if (needed.y > client.y) dialog.SetClientSize(client.x, needed.y);
    }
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
