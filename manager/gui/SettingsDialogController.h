#pragma once
// The preferences: the client id, five switches and five timing values, and the
// reset of every setting to its default. The dialog runs in the constructor:
// create it as a local object, it returns when the user closes it. Settings go
// through the Application; changes that others act on go out as events.

#include <wx/dialog.h>
#include <wx/string.h>

class Application;
class wxCheckBox;
class wxKeyEvent;
class wxTextCtrl;

class SettingsDialogController {
public:
    SettingsDialogController(wxWindow* parent, Application& application);
    ~SettingsDialogController();

    SettingsDialogController(const SettingsDialogController&) = delete;
    SettingsDialogController& operator=(const SettingsDialogController&) = delete;

    enum Switch { StartMinimized, AutoFind, UseAllHubAddresses, HideUnauthorized, AutoRegisterHubCert, kSwitches };
    enum Number { LookupPeriod, LookupWait, KeepAlivePeriod, KeepAliveTimeout, PowerCycleOffTime, kNumbers };

private:
    bool findControls();
    void save();
    void handleRestoreDefaultsButtonPressed();
    void handleCharHook(wxKeyEvent& event);

    Application& application;
    wxDialog dialog;
    wxDialog confirmation;
    wxString clientIdAtOpening;
    bool switchesAtOpening[kSwitches] = {};
    wxString numbersAtOpening[kNumbers];
    bool exitAfterClosing = false;

    wxTextCtrl* clientIdField = nullptr;
    wxCheckBox* switches[kSwitches] = {};
    wxTextCtrl* numbers[kNumbers] = {};
};
