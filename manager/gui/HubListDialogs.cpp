#include "manager/gui/HubListDialogs.h"

#include <arpa/inet.h>
#include <wx/button.h>
#include <wx/intl.h>
#include <wx/listbox.h>
#include <wx/log.h>
#include <wx/msgdlg.h>
#include <wx/notebook.h>
#include <wx/sizer.h>
#include <wx/statbox.h>
#include <wx/statline.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/tokenzr.h>
#include <wx/valtext.h>
#include <wx/xrc/xmlres.h>

#include <algorithm>
#include <cstdlib>

#include "manager/core/Application.h"
#include "manager/core/Globals.h"
#include "manager/events/AppEvents.h"
#include "manager/events/HostPortPayload.h"
#include "manager/events/MessageBoxEvent.h"
#include "manager/events/StringPayload.h"

namespace {

// What the host field takes from the keyboard. An IPv6 address, which needs a
// colon, can only be pasted.
const char* const kHostChars = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.-";

bool isIpv6(const wxString& text) {
    in6_addr address{};
    return inet_pton(AF_INET6, text.utf8_string().c_str(), &address) == 1;
}

}  // namespace

HubListDialogController::HubListDialogController(wxWindow* parent_, Application& application_, const Kind& kind_)
    : parent(parent_), application(application_), kind(kind_) {}

HubListDialogController::~HubListDialogController() {
    // Not modal any more once the list dialog has ended; it goes with its texts.
    delete addDialog;
}

wxString HubListDialogController::checkEntry(const wxString& typedHost, const wxString& portText, long defaultPort,
                                             wxString* host, long* port, wxString* entry) {
    if (typedHost.empty()) return wxGetTranslation("Please enter the hub's address.");
    for (wxUniChar c : typedHost) {
        const wxUint32 v = c.GetValue();
        // Either would split or break the stored list of entries.
        if (v == ',') return wxGetTranslation("The hub's address may not hold a comma.");
        if (v < 0x20 || (v >= 0x7f && v < 0xa0))
            return wxGetTranslation("The hub's address may not hold a control character.");
    }
    wxString bare = typedHost;
    if (typedHost.StartsWith("[")) {
        if (!typedHost.EndsWith("]") || !isIpv6(typedHost.Mid(1, typedHost.length() - 2)))
            return wxGetTranslation("An IPv6 address goes between brackets, such as [fd00::1].");
        bare = Globals::unbracketedHost(typedHost);
    } else if (typedHost.Find(':') != wxNOT_FOUND) {
        if (!isIpv6(typedHost))
            return wxGetTranslation("The port goes into its own field; an IPv6 address goes between "
                                    "brackets, such as [fd00::1].");
    } else if (typedHost.find_first_not_of(kHostChars) != wxString::npos) {
        return wxGetTranslation("A host name holds only letters, digits, '.' and '-'.");
    }
    if (portText.find_first_not_of("0123456789") != wxString::npos)
        return wxGetTranslation("The port holds only the figures 0 to 9.");
    // Leading zeros go; a number no port can be (above 65535) gives the default
    // port, as an empty field does.
    long value = defaultPort;
    const size_t first = portText.find_first_not_of('0');
    if (!portText.empty()) {
        const wxString figures = first == wxString::npos ? wxString("0") : portText.Mid(first);
        long typed = 0;
        if (figures.length() <= 5 && figures.ToLong(&typed, 10) && typed <= 65535) value = typed;
    }
    // No hub listens on port 0 and the lists refuse it: a row for it would be
    // gone at the next opening.
    if (value == 0) return wxGetTranslation("The port is a number from 1 to 65535.");
    *host = bare;
    *port = value;
    // An IPv6 address keeps its brackets in the list, so that its port reads back
    // apart from its own colons.
    *entry = bare.Find(':') != wxNOT_FOUND ? wxString::Format("[%s]:%ld", bare, value)
                                           : wxString::Format("%s:%ld", bare, value);
    return wxString();
}

void HubListDialogController::parseRow(const wxString& row, wxString* host, long* port) {
    const int colon = row.Find(':', true);
    const wxString portPart = colon == wxNOT_FOUND ? row : row.Mid(static_cast<size_t>(colon) + 1);
    *host = colon == wxNOT_FOUND ? row : row.Left(static_cast<size_t>(colon));
    *host = Globals::unbracketedHost(*host);
    // The leading figures, at most what a port can be: a long run would overflow.
    const wxString digits = portPart.Left(std::min(portPart.find_first_not_of("0123456789"), size_t(6)));
    *port = digits.empty() ? 0 : std::atol(digits.utf8_string().c_str());
}

bool HubListDialogController::isHubId(const wxString& row) {
    return row.length() == 22 && row.Find(':') == wxNOT_FOUND && row.Find('.') == wxNOT_FOUND;
}

void HubListDialogController::run() {
    if (!wxXmlResource::Get()->LoadDialog(&dialog, parent, kind.xrcName)) {
        wxLogError("The user interface has no dialog %s", kind.xrcName);
        return;
    }
    list = XRCCTRL(dialog, "listBox", wxListBox);
    auto* addButton = XRCCTRL(dialog, "addButton", wxButton);
    auto* delButton = XRCCTRL(dialog, "delButton", wxButton);
    auto* closeButton = dynamic_cast<wxButton*>(dialog.FindWindow(wxID_OK));
    if (!list || !addButton || !delButton || !closeButton) {
        wxLogError("The dialog %s lacks one of its controls", kind.xrcName);
        return;
    }
    closeButton->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { dialog.EndModal(wxID_OK); });
    addButton->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { handleAddButtonClick(); });
    delButton->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { handleRemoveButtonClick(); });
    dialog.Bind(wxEVT_CHAR_HOOK, &HubListDialogController::handleCharHook, this);
    list->SetFocus();

    // Empty pieces are rows too, so that what is stored is what is shown.
    wxStringTokenizer tokens(application.configReadString(kind.settingKey, wxString()), ",");
    while (tokens.HasMoreTokens()) list->Append(tokens.GetNextToken());

    encryptAll = application.configReadBool("/General/EncryptAll", true);
    advanced = false;
    createAddDialog();
    showModal();
    dialog.Unbind(wxEVT_CHAR_HOOK, &HubListDialogController::handleCharHook, this);
}

void HubListDialogController::createAddDialog() {
    const int id = kind.firstId;
    addDialog = new wxDialog();
    addDialog->SetExtraStyle(wxWS_EX_BLOCK_EVENTS);
    addDialog->Create(&dialog, id, wxGetTranslation(kind.addTitle), wxDefaultPosition, wxSize(350, 160),
                      wxCAPTION | wxCLOSE_BOX | wxTAB_TRAVERSAL, kind.addName);

    auto* top = new wxBoxSizer(wxVERTICAL);
    auto* fields = new wxStaticBoxSizer(wxVERTICAL, addDialog);
    auto* hostRow = new wxBoxSizer(wxHORIZONTAL);
    hostRow->Add(new wxStaticText(fields->GetStaticBox(), wxID_ANY, wxGetTranslation("Hub Address")), 0,
                 wxALIGN_CENTER_VERTICAL | wxALL, 2);
    hostField = new wxTextCtrl(fields->GetStaticBox(), id + 1, wxString());
    hostRow->Add(hostField, 1, wxEXPAND | wxALL, 2);
    auto* portRow = new wxBoxSizer(wxHORIZONTAL);
    portLabel = new wxStaticText(fields->GetStaticBox(), wxID_ANY,
                                 wxGetTranslation("Hub TCP Port (most systems should leave at default)"));
    portRow->Add(portLabel, 0, wxALIGN_CENTER_VERTICAL | wxALL, 2);
    portField = new wxTextCtrl(fields->GetStaticBox(), id + 2, wxString());
    portRow->Add(portField, 1, wxALIGN_CENTER_VERTICAL | wxALL, 2);
    fields->Add(hostRow, 0, wxEXPAND | wxALL, 2);
    fields->Add(portRow, 0, wxEXPAND | wxALL, 2);
    top->Add(fields, 0, wxEXPAND | wxALL, 5);
    top->Add(new wxStaticLine(addDialog), 0, wxEXPAND | wxALL, 2);

    auto* buttons = new wxBoxSizer(wxHORIZONTAL);
    modeButton = new wxButton(addDialog, id + 3, wxGetTranslation("&Advanced"));
    buttons->Add(modeButton, 0, wxALIGN_CENTER_VERTICAL | wxALL, 5);
    buttons->Add(5, 5, 1);
    okButton = new wxButton(addDialog, wxID_OK, wxGetTranslation("OK"));
    okButton->SetDefault();
    buttons->Add(okButton, 0, wxALL, 3);
    buttons->Add(new wxButton(addDialog, wxID_CANCEL, wxGetTranslation("Cancel")), 0, wxALL, 3);
    top->Add(buttons, 0, wxEXPAND | wxALL, 2);
    top->Add(350, 0, 0, wxALIGN_CENTER_HORIZONTAL | wxALL, 5);
    addDialog->SetSizer(top);

    modeButton->Bind(wxEVT_BUTTON, [this](wxCommandEvent& e) {
        handleAdvancedButtonClick();
        e.Skip();
    });
    okButton->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { handleAddDialogOk(); });
    hostField->Bind(wxEVT_TEXT, [this](wxCommandEvent&) { okButton->Enable(!hostField->IsEmpty()); });
    addDialog->Bind(wxEVT_CHAR_HOOK, &HubListDialogController::handleAddDialogCharHook, this);

    portLabel->Hide();
    portField->Hide();
    resetFields();
}

void HubListDialogController::resetFields() {
    hostField->SetValue(wxString());  // raises the text event: OK starts disabled
    portField->SetValue(wxString::Format("%d", static_cast<int>(defaultPort())));
}

void HubListDialogController::handleAddButtonClick() {
    addDialog->CentreOnParent(wxBOTH);
    if (addDialog->IsIconized()) addDialog->Iconize(false);
    addDialog->Raise();
    addDialog->Fit();

    wxTextValidator hostCheck(wxFILTER_INCLUDE_CHAR_LIST | wxFILTER_EMPTY);
    hostCheck.SetCharIncludes(kHostChars);
    hostField->SetValidator(hostCheck);
    wxTextValidator portCheck(wxFILTER_INCLUDE_CHAR_LIST);
    portCheck.SetCharIncludes("0123456789");
    portField->SetValidator(portCheck);
    hostField->SetFocus();

    const int result = addDialog->ShowModal();
    if (result == wxID_OK) {
        wxString host, entry;
        long port = 0;
        // Checked again: the run may have ended without the OK button's check.
        if (checkEntry(hostField->GetValue(), portField->GetValue(), defaultPort(), &host, &port, &entry).empty()) {
            bool listed = false;
            for (unsigned i = 0; i < list->GetCount() && !listed; ++i)
                listed = list->GetString(i).IsSameAs(entry, false);
            if (addConfirmed(host, port, entry, listed)) list->Append(entry);
        }
    }
    if (result == wxID_OK || !keepFieldsOnCancel()) resetFields();
}

void HubListDialogController::handleAddDialogOk() {
    wxString host, entry;
    long port = 0;
    const wxString refused =
        checkEntry(hostField->GetValue(), portField->GetValue(), defaultPort(), &host, &port, &entry);
    if (!refused.empty()) {
        // The add dialog stays open with the text as typed, to be corrected.
        wxMessageBox(refused, addDialog->GetTitle(), wxOK | wxICON_ERROR, addDialog);
        hostField->SetFocus();
        return;
    }
    addDialog->EndModal(wxID_OK);
}

void HubListDialogController::handleRemoveButtonClick() {
    wxArrayInt selected;
    if (list->GetSelections(selected) == 0) {
        appevents::post(ID_SINGLE_MESSAGE_BOX, MessageBoxEvent(Globals::translate("PLEASE_SELECT_BEFORE_DELETE"),
                                                               wxOK | wxICON_ERROR));
        return;
    }
    std::sort(selected.begin(), selected.end());
    wxArrayString rows;
    for (int i : selected) rows.Add(list->GetString(static_cast<unsigned>(i)));
    for (const wxString& row : rows) {
        rowRemoved(row);
        for (unsigned i = 0; i < list->GetCount(); ++i) {
            if (list->GetString(i).IsSameAs(row, false)) {
                list->Delete(i);
                break;
            }
        }
    }
    // The display moves the selection to a neighbour of a deleted row; a row the
    // user never chose would go with the next Remove.
    list->DeselectAll();
}

void HubListDialogController::handleCharHook(wxKeyEvent& event) {
    if (event.GetKeyCode() == WXK_DELETE || event.GetKeyCode() == WXK_NUMPAD_DELETE) handleRemoveButtonClick();
    event.Skip();
}

void HubListDialogController::handleAdvancedButtonClick() {
    advanced = !advanced;
    portLabel->Show(advanced);
    portField->Show(advanced);
    modeButton->SetLabel(wxGetTranslation(advanced ? "&Standard" : "&Advanced"));
    addDialog->Fit();
    hostField->SetFocus();
}

void HubListDialogController::handleAddDialogCharHook(wxKeyEvent& event) {
    if (event.GetKeyCode() == 'A' && event.ControlDown()) {
        // The focused field only: the display keeps one selection at a time.
        wxWindow* focused = wxWindow::FindFocus();
        for (wxTextCtrl* field : {hostField, portField}) {
            if (field == focused) {
                field->SelectAll();
                return;
            }
        }
    }
    event.Skip();
}

void HubListDialogController::showModal() {
    dialog.SetSize(450, 400);
    // The pages get their size before the display first sizes the list: a list
    // still at the size of its empty self when first shown leaves its scroll
    // bars less room than they need, which the display reports as a fault.
    dialog.Layout();
    if (auto* book = XRCCTRL(dialog, "notebook", wxNotebook)) {
        for (size_t i = 0; i < book->GetPageCount(); ++i) {
            book->GetPage(i)->SetSize(book->GetClientSize());
            book->GetPage(i)->Layout();
        }
    }
    dialog.CentreOnParent(wxBOTH);
    dialog.Show();
    if (dialog.IsIconized()) dialog.Iconize(false);
    dialog.Raise();
    dialog.SetFocus();
    dialog.ShowModal();
}

SpecifyHubsDialogController::SpecifyHubsDialogController(wxWindow* parent, Application& application)
    : HubListDialogController(parent, application,
                              Kind{"specifyHubsDialog", "/Settings/ManualHubs", "Add Known Hub", "addKnownHubDialog",
                                   10000}) {
    run();
}

bool SpecifyHubsDialogController::addConfirmed(const wxString& host, long port, const wxString&, bool listed) {
    // Asked for again even when listed: the service ignores a hub it holds.
    appevents::post(ID_ADD_KNOWN_HUB, HostPortPayload(host, static_cast<int32_t>(port)));
    return !listed;
}

void SpecifyHubsDialogController::rowRemoved(const wxString& row) {
    if (isHubId(row)) {
        appevents::post(ID_REMOVE_KNOWN_HUB_ID, StringPayload(row));
        return;
    }
    wxString host;
    long port = 0;
    parseRow(row, &host, &port);
    appevents::post(ID_REMOVE_KNOWN_HUB, HostPortPayload(host, static_cast<int32_t>(port)));
}

HideHubsDialogController::HideHubsDialogController(wxWindow* parent, Application& application)
    : HubListDialogController(parent, application,
                              Kind{"hideHubsDialog", "/Settings/HiddenHubs", "Add Hiden Hub", "addHidenHubDialog",
                                   10010}) {
    run();
}

bool HideHubsDialogController::addConfirmed(const wxString& host, long port, const wxString&, bool listed) {
    if (listed) return false;
    appevents::post(ID_ADD_HIDDEN_HUB, HostPortPayload(host, static_cast<int32_t>(port)));
    return true;
}

void HideHubsDialogController::rowRemoved(const wxString& row) {
    // A hub identifier names no address the hidden list could match.
    if (isHubId(row)) return;
    wxString host;
    long port = 0;
    parseRow(row, &host, &port);
    appevents::post(ID_REMOVE_HIDDEN_HUB, HostPortPayload(host, static_cast<int32_t>(port)));
}
