/*
 * Runs the preferences dialog inside the constructor: it reads the stored client id, switches and
 * timing values into the AtOpening copies, fills the controls and shows the dialog modally. Save
 * ends the modal loop with 1 and leads to save(), which compares the controls against those copies
 * and writes only when something differs; Cancel and Escape end it without writing. The defaults
 * button resets the configuration and certificates at once, sets the controls to their defaults
 * and marks the dialog so that a later Save also posts an exit request. The two tables below give
 * each control's name, key, default and minimum.
 */
#include "manager/gui/SettingsDialogController.h"

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/filename.h>
#include <wx/log.h>
#include <wx/textctrl.h>
#include <wx/tokenzr.h>
#include <wx/xrc/xmlres.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <string>

#include "manager/core/Application.h"
#include "manager/core/Globals.h"
#include "manager/events/AppEvents.h"
#include "manager/events/AppExitRequestPayload.h"
#include "manager/events/EmptyPayload.h"

namespace {

// One check box: its control name in the dialog resource, its configuration key and the value it
// is read with and reset to.
struct SwitchSetting {
    const char* control;
    const char* key;
    bool byDefault;
};
// Indexed by the Switch enumerators, so the rows must keep the order of that enum.
const SwitchSetting kSwitchSettings[SettingsDialogController::kSwitches] = {
    {"startMinimizedCheckBox", "/General/AutoMinimize", false},
    {"autofindHubsCheckBox", "/General/AutoFind", true},
    {"useAllHubAddrsCheckBox", "/General/UseAllHubAddresses", false},
    {"hideUnauthorizedHubsCheckBox", "/General/HideUnathorized", false},
    {"autoRegisterHubCertCheckBox", "/General/AutoRegisterHubCert", true},
};

// One timing field: control name, key, the default a reset puts back, and the least number save()
// accepts.
struct NumberSetting {
    const char* control;
    const char* key;
    int byDefault;
    int minimum;
};
// Indexed by the Number enumerators; the constructor reads the two lookup values as long and the
// rest as int.
const NumberSetting kNumberSettings[SettingsDialogController::kNumbers] = {
    {"settingsLookupPeriodTextCtrl", "/General/AutoRefreshLookupPeriod", 30, 30},
    {"settingsLookupWaitTextCtrl", "/General/BonjourLookupTimeout", 4, 4},
    {"keepAlivePeriodTextCtrl", "/Transport/KeepAlivePeriod", 3, 1},
    {"keepAliveTimeoutTextCtrl", "/Transport/KeepAliveTimeout", 20, 15},
    {"powerCycleOffTimeTextCtrl", "/General/PortPowerCycleTime", 3, 1},
};

// The leading decimal number of a text, as the C library reads one (leading
// blanks and a sign allowed; 0 when the text starts with no number), held within
// what a stored setting can take.
long numberOf(const wxString& text) {
    // strtol reads bytes, so the text goes through UTF-8 first; a non-ASCII character ends the
    // number like any other non-digit.
    const std::string bytes = text.utf8_string();
    const long value = std::strtol(bytes.c_str(), nullptr, 10);
    // Example: "  45s" gives 45 and "abc" gives 0; a value past INT_MAX becomes INT_MAX, so the
    // later cast to int cannot wrap.
    return std::clamp(value, static_cast<long>(INT_MIN), static_cast<long>(INT_MAX));
}

// The text as it is compared and stored: one whose number is below the minimum
// becomes the minimum; any other stays as typed.
wxString clamped(const wxString& text, int minimum) {
    // Example with minimum 30: "10" becomes "30", while "45s" stays "45s", so it differs from "45"
    // as a change even though 45 is what gets stored.
    return numberOf(text) < minimum ? wxString::Format("%d", minimum) : text;
}

}  // namespace

SettingsDialogController::SettingsDialogController(wxWindow* parent, Application& application_)
    : application(application_) {
    // When loading or finding fails, the dialog is never shown, no handler is bound and nothing is
    // saved.
    if (!wxXmlResource::Get()->LoadDialog(&dialog, parent, "settingsDialog") ||
        !wxXmlResource::Get()->LoadDialog(&confirmation, parent, "restoreDefaultsDialog") || !findControls()) {
        wxLogError("The user interface lacks the settings dialog or one of its controls");
        return;
    }
    confirmation.SetTitle(kProductName);

    // These copies are what save() compares against, so a control left as it was writes nothing.
    clientIdAtOpening = application.configReadString("/Settings/ClientId", wxString());
    for (int i = 0; i < kSwitches; ++i)
        switchesAtOpening[i] = application.configReadBool(kSwitchSettings[i].key, kSwitchSettings[i].byDefault);
    numbersAtOpening[LookupPeriod] =
        wxString::Format("%ld", application.configReadLongAtLeast(kNumberSettings[LookupPeriod].key, 30, 30));
    numbersAtOpening[LookupWait] =
        wxString::Format("%ld", application.configReadLongAtLeast(kNumberSettings[LookupWait].key, 4, 4));
    for (int i = KeepAlivePeriod; i < kNumbers; ++i)
        numbersAtOpening[i] = wxString::Format(
            "%d", application.configReadIntAtLeast(kNumberSettings[i].key, kNumberSettings[i].byDefault,
                                                   kNumberSettings[i].minimum));

    clientIdField->SetValue(clientIdAtOpening);
    clientIdField->SetMaxLength(63);
    clientIdField->SetInsertionPointEnd();
    clientIdField->SelectAll();
    for (int i = 0; i < kSwitches; ++i) switches[i]->SetValue(switchesAtOpening[i]);
    for (int i = 0; i < kNumbers; ++i) numbers[i]->SetValue(numbersAtOpening[i]);

    // Save ends with 1 and Cancel with 0; the constructor saves only on 1, and Escape's
    // wxID_CANCEL is not 1 either.
    XRCCTRL(dialog, "settingsSaveButton", wxButton)->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) {
        dialog.EndModal(1);
    });
    XRCCTRL(dialog, "settingsCancelButton", wxButton)->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) {
        dialog.EndModal(0);
    });
    XRCCTRL(dialog, "settingsDefaultsButton", wxButton)->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) {
        handleRestoreDefaultsButtonPressed();
    });
    // The hook sees keys before the focused control does, which is what lets handleCharHook take
    // Escape and Ctrl+A.
    dialog.Bind(wxEVT_CHAR_HOOK, &SettingsDialogController::handleCharHook, this);
    dialog.Centre(wxBOTH);

    if (dialog.ShowModal() == 1) {
        save();
        // exitAfterClosing is set only by a confirmed reset, so the exit request goes out only
        // when Save follows one.
        if (exitAfterClosing) appevents::post(ID_EXIT_REQUEST, AppExitRequestPayload(false));
    }
    dialog.Unbind(wxEVT_CHAR_HOOK, &SettingsDialogController::handleCharHook, this);
}

SettingsDialogController::~SettingsDialogController() = default;

bool SettingsDialogController::findControls() {
    clientIdField = XRCCTRL(dialog, "clientIdTextCtrl", wxTextCtrl);
    for (int i = 0; i < kSwitches; ++i) switches[i] = XRCCTRL(dialog, kSwitchSettings[i].control, wxCheckBox);
    for (int i = 0; i < kNumbers; ++i) numbers[i] = XRCCTRL(dialog, kNumberSettings[i].control, wxTextCtrl);
    // The confirmation's check box is tested here too, because the reset handler uses it without a
    // test.
    bool found = clientIdField && XRCCTRL(dialog, "settingsSaveButton", wxButton) &&
                 XRCCTRL(dialog, "settingsCancelButton", wxButton) &&
                 XRCCTRL(dialog, "settingsDefaultsButton", wxButton) &&
                 XRCCTRL(confirmation, "keepUsersCheckBox", wxCheckBox);
    for (auto* s : switches) found = found && s;
    for (auto* n : numbers) found = found && n;
    return found;
}

void SettingsDialogController::save() {
    const wxString clientId = clientIdField->GetValue();
    bool marks[kSwitches];
    for (int i = 0; i < kSwitches; ++i) marks[i] = switches[i]->GetValue();
    wxString texts[kNumbers];
    for (int i = 0; i < kNumbers; ++i) texts[i] = numbers[i]->GetValue();
    // Clamped before the comparison, so a value raised to its minimum is compared, and stored, as
    // that minimum.
    for (int i = 0; i < kNumbers; ++i) texts[i] = clamped(texts[i], kNumberSettings[i].minimum);

    // The handlers of these two invert the stored values themselves.
    if (marks[AutoFind] != switchesAtOpening[AutoFind]) appevents::post(ID_TOGGLE_AUTO_FIND);
    if (marks[UseAllHubAddresses] != switchesAtOpening[UseAllHubAddresses])
        appevents::post(ID_TOGGLE_USE_ALL_HUB_ADDRESSES);

    bool changed = clientId != clientIdAtOpening;
    for (int i = 0; i < kSwitches; ++i) changed = changed || marks[i] != switchesAtOpening[i];
    for (int i = 0; i < kNumbers; ++i) changed = changed || texts[i] != numbersAtOpening[i];
    // Nothing differs: no setting is written and no connection is touched.
    if (!changed) return;

    application.configWriteString("/Settings/ClientId", clientId);
    // Only these three are written here; AutoFind and UseAllHubAddresses are left to the toggle
    // events posted above.
    for (int i : {StartMinimized, HideUnauthorized, AutoRegisterHubCert})
        application.configWriteBool(kSwitchSettings[i].key, marks[i]);
    for (int i = 0; i < kNumbers; ++i)
        application.configWriteInt(kNumberSettings[i].key, static_cast<int>(numberOf(texts[i])), true);
    if (clientId != clientIdAtOpening) {
        // The hubs see the new id at the next login.
        appevents::post(ID_CLOSE_ALL_CONNECTIONS, EmptyPayload());
        appevents::post(ID_REFRESH, EmptyPayload());
    }
}

void SettingsDialogController::handleRestoreDefaultsButtonPressed() {
    confirmation.Centre(wxBOTH);
    confirmation.Show();
    confirmation.Raise();
    // Gives the confirmation the focus unless one of its own controls already holds it.
    if (!confirmation.FindFocus() || confirmation.FindFocus()->GetParent() != &confirmation) confirmation.SetFocus();
    const int answer = confirmation.ShowModal();
    confirmation.Hide();
    if (answer != wxID_OK) return;

    const bool keepClientId = XRCCTRL(confirmation, "keepUsersCheckBox", wxCheckBox)->GetValue();
    // Read before configReset so that it can be written back when the user keeps it.
    const wxString clientId = application.configReadString("/Settings/ClientId", wxString());
    // From here on the reset has happened, whether or not the settings dialog is saved afterwards.
    application.configReset();
    if (keepClientId) {
        application.configWriteString("/Settings/ClientId", clientId);
    } else {
        // Created anew at the next secure connection. There is none yet when no
        // hub was ever reached over TLS, and that is nothing to report.
        wxLogNull quiet;
        application.certRemove("velm_client_cert.pem");
        clientIdField->SetValue(wxString());
        appevents::post(ID_CLOSE_ALL_CONNECTIONS, EmptyPayload());
    }
    // Every pinned hub certificate goes, whether or not the id stays.
    wxStringTokenizer names(application.certList("velmcerts"), "\n", wxTOKEN_STRTOK);
    while (names.HasMoreTokens()) {
        const wxString path = "velmcerts" + wxString(wxFileName::GetPathSeparator()) + names.GetNextToken();
        // A file that cannot be removed is only logged; the loop goes on with the rest.
        if (!application.certRemove(path)) wxLogInfo("Can't delete cert file: %s", path);
    }

    switches[StartMinimized]->SetValue(false);
    switches[HideUnauthorized]->SetValue(false);
    // A toggle is posted only when the box moves away from what it showed, because its handler
    // inverts the stored value: AutoFind's default is on, UseAllHubAddresses's is off.
    if (!switches[AutoFind]->GetValue()) appevents::post(ID_TOGGLE_AUTO_FIND);
    switches[AutoFind]->SetValue(true);
    if (switches[UseAllHubAddresses]->GetValue()) appevents::post(ID_TOGGLE_USE_ALL_HUB_ADDRESSES);
    switches[UseAllHubAddresses]->SetValue(false);
    switches[AutoRegisterHubCert]->SetValue(true);
    // The fields show the table defaults, which save() writes if the user then presses Save.
    for (int i = 0; i < kNumbers; ++i) numbers[i]->SetValue(wxString::Format("%i", kNumberSettings[i].byDefault));
    exitAfterClosing = true;
}

void SettingsDialogController::handleCharHook(wxKeyEvent& event) {
    // Escape ends the dialog with wxID_CANCEL, which the constructor treats like Cancel: nothing
    // is saved.
    if (event.GetKeyCode() == WXK_ESCAPE) {
        dialog.EndModal(wxID_CANCEL);
        event.Skip();
        return;
    }
    if (event.GetKeyCode() == 'A' && event.ControlDown()) {
        // The field with the focus only: the display keeps one selection at a
        // time, so selecting in every field would leave it in the last one and
        // the next key typed would land beside the focused field's text.
        wxWindow* focused = wxWindow::FindFocus();
        if (focused == clientIdField) {
            clientIdField->SelectAll();
            return;
        }
        for (wxTextCtrl* field : numbers) {
            if (field == focused) {
                field->SelectAll();
                return;
            }
        }
    }
    // Every other key, and Ctrl+A outside these fields, goes on to the control.
    event.Skip();
}
