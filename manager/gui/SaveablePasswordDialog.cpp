#include "manager/gui/SaveablePasswordDialog.h"

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/log.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/xrc/xmlres.h>

namespace {

// A longer question wraps rather than stretch the dialog across the screen.
constexpr int kPromptWrapWidth = 480;

}  // namespace

SaveablePasswordDialog::SaveablePasswordDialog(wxWindow* parent, const wxString& title) {
    if (!wxXmlResource::Get()->LoadDialog(&dialog, parent, "saveablePasswordDialog")) {
        wxLogError("The user interface has no password dialog");
        return;
    }
    auto* field = XRCCTRL(dialog, "passwordTextCtrl", wxTextCtrl);
    auto* box = XRCCTRL(dialog, "saveCheckBox", wxCheckBox);
    auto* ok = XRCCTRL(dialog, "okButton", wxButton);
    auto* cancel = XRCCTRL(dialog, "cancelButton", wxButton);
    auto* prompt = XRCCTRL(dialog, "promptStaticText", wxStaticText);
    if (!field || !box || !ok || !cancel || !prompt) {
        wxLogError("The password dialog lacks one of its controls");
        return;
    }
    const auto endOk = [this](wxCommandEvent&) { dialog.EndModal(wxID_OK); };
    const auto endCancel = [this](wxCommandEvent&) { dialog.EndModal(wxID_CANCEL); };
    ok->Bind(wxEVT_BUTTON, endOk);
    cancel->Bind(wxEVT_BUTTON, endCancel);

    // The question also stands above the field: a window manager's title bar may
    // cut or hide the title, and the user must see what asks for a password.
    prompt->SetLabel(title);
    prompt->Wrap(kPromptWrapWidth);
    wxSize size(350, 110);
    size.IncTo(dialog.GetBestSize());
    dialog.SetSize(size);
    dialog.CentreOnParent(wxBOTH);
    dialog.SetTitle(title);
    field->SetFocus();

    if (dialog.ShowModal() == wxID_OK) {
        // Exactly as typed: spaces belong to a password.
        password = field->GetValue();
        save = box->GetValue();
    }
    // The window keeps no copy of the secret until its deferred destruction.
    field->ChangeValue(wxString());

    ok->Unbind(wxEVT_BUTTON, endOk);
    cancel->Unbind(wxEVT_BUTTON, endCancel);
}

SaveablePasswordDialog::~SaveablePasswordDialog() = default;
