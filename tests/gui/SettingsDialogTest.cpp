// The preferences against the real application: what Save writes and posts (it
// refuses nothing), Cancel, and the reset to defaults. The dialog runs for real; the
// test types into it and presses its buttons.

#include <gtest/gtest.h>
#include <wx/checkbox.h>
#include <wx/fileconf.h>
#include <wx/msgdlg.h>
#include <wx/notebook.h>
#include <wx/textctrl.h>

#include <map>

#include "manager/events/AppExitRequestPayload.h"
#include "manager/gui/MainFrame.h"
#include "manager/gui/SettingsDialogController.h"
#include "tests/gui/DialogDriving.h"
#include "tests/gui/GuiHarness.h"
#include "tests/support/FileText.h"

namespace {

const std::set<int> kPosted = {ID_TOGGLE_AUTO_FIND, ID_TOGGLE_USE_ALL_HUB_ADDRESSES, ID_CLOSE_ALL_CONNECTIONS,
                               ID_REFRESH, ID_EXIT_REQUEST};

std::vector<int> ids(const RequestRecorder& r) {
    std::vector<int> out;
    for (const auto& e : r.seen) out.push_back(e.GetId());
    return out;
}

// Types the texts and ticks (control name to value), then presses the button;
// a dialog still open after it is cancelled. Returns the texts of any message
// box shown meanwhile.
struct Edit {
    std::map<std::string, wxString> texts;
    std::map<std::string, bool> ticks;
    const char* button = "settingsSaveButton";
    bool resetFirst = false;
    bool keepClientId = true;
};

std::vector<wxString> runSettings(GuiHarness& h, const Edit& edit) {
    std::vector<wxString> refusals;
    h.modal.answer = [&](wxDialog* dialog) -> int {
        if (auto* box = dynamic_cast<wxMessageDialog*>(dialog)) {
            refusals.push_back(box->GetMessage());
            return wxID_OK;
        }
        if (dialog->GetName() == "restoreDefaultsDialog") {
            control<wxCheckBox>(dialog, "keepUsersCheckBox")->SetValue(edit.keepClientId);
            return wxID_OK;
        }
        dialog->CallAfter([=] {
            if (edit.resetFirst) click(control<wxButton>(dialog, "settingsDefaultsButton"));
            for (const auto& [name, text] : edit.texts) control<wxTextCtrl>(dialog, name.c_str())->SetValue(text);
            for (const auto& [name, tick] : edit.ticks) control<wxCheckBox>(dialog, name.c_str())->SetValue(tick);
            click(control<wxButton>(dialog, edit.button));
            if (dialog->IsModal()) click(control<wxButton>(dialog, "settingsCancelButton"));
        });
        return wxID_NONE;
    };
    { SettingsDialogController run(h.gui()->frame(), *h.app); }
    testenv::pumpEvents();
    h.modal.answer = nullptr;
    return refusals;
}

// The periodic lookup refresh is a day away: its ID_REFRESH, posted whenever a slow
// run passes the period, is not the dialog's.
const char* const kStored =
    "[General]\nAutoFind=0\nEncryptAll=0\nPortPowerCycleTime=7\nAutoRefreshLookupPeriod=86400\n"
    "[Transport]\nKeepAliveTimeout=5\n[Settings]\nClientId=desk-1\n";

}  // namespace

TEST(SettingsDialog, SaveWritesAndPostsOnlyWhatChanged) {
    struct Case {
        const char* name;
        Edit edit;
        std::vector<int> posted;
        std::map<std::string, wxString> stored;  // key to value; "" for absent
        bool fileUnchanged;
    };
    const Case cases[] = {
        {"saved unchanged", {}, {}, {}, true},
        {"cancelled", {{{"clientIdTextCtrl", "other"}}, {{"autofindHubsCheckBox", true}}, "settingsCancelButton"},
         {}, {}, true},
        {"autofind only",
         {{}, {{"autofindHubsCheckBox", true}}, "settingsSaveButton"},
         {ID_TOGGLE_AUTO_FIND},
         // Every shown value is written; the timeout shown raised is stored so.
         {{"/General/AutoFind", "1"}, {"/Transport/KeepAliveTimeout", "15"}, {"/General/PortPowerCycleTime", "7"}},
         false},
        {"numbers below their minimums",
         {{{"powerCycleOffTimeTextCtrl", "0"}, {"settingsLookupPeriodTextCtrl", " 10"}, {"keepAlivePeriodTextCtrl", "2"}}, {}},
         {},
         {{"/General/PortPowerCycleTime", "1"}, {"/General/AutoRefreshLookupPeriod", "30"},
          {"/Transport/KeepAlivePeriod", "2"}, {"/Settings/ClientId", "desk-1"}},
         false},
        {"a new client id",
         {{{"clientIdTextCtrl", "desk-2"}}, {{"useAllHubAddrsCheckBox", true}}, "settingsSaveButton"},
         {ID_TOGGLE_USE_ALL_HUB_ADDRESSES, ID_CLOSE_ALL_CONNECTIONS, ID_REFRESH},
         {{"/Settings/ClientId", "desk-2"}, {"/General/UseAllHubAddresses", "1"}},
         false},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GuiHarness h("settings-" + std::to_string(n++), kStored);
        ASSERT_TRUE(h.start());
        const std::string before = readFile(h.ini);
        RequestRecorder requests(kPosted);
        EXPECT_TRUE(runSettings(h, c.edit).empty());
        EXPECT_EQ(ids(requests), c.posted);
        if (c.fileUnchanged) {
            EXPECT_EQ(readFile(h.ini), before);
        }
        for (const auto& [key, value] : c.stored) EXPECT_EQ(h.app->configReadString(key, "?"), value) << key;
    }
}

// No text is refused: a number field's leading number counts, below its minimum
// (a text without a number counts as 0) it is stored as the minimum, and the
// client id is stored as typed, an empty one included.
TEST(SettingsDialog, SaveTakesEveryTextWithoutAMessage) {
    struct Case {
        const char* control;
        const char* typed;
        const char* key;
        const char* stored;
    };
    const Case cases[] = {
        {"keepAliveTimeoutTextCtrl", "abc", "/Transport/KeepAliveTimeout", "15"},
        {"settingsLookupWaitTextCtrl", "12a", "/General/BonjourLookupTimeout", "12"},
        {"keepAlivePeriodTextCtrl", "", "/Transport/KeepAlivePeriod", "1"},
        {"powerCycleOffTimeTextCtrl", "-3", "/General/PortPowerCycleTime", "1"},
        {"powerCycleOffTimeTextCtrl", " +9 s", "/General/PortPowerCycleTime", "9"},
        {"settingsLookupPeriodTextCtrl", "99999999999", "/General/AutoRefreshLookupPeriod", "2147483647"},
        {"clientIdTextCtrl", "   ", "/Settings/ClientId", "   "},
        {"clientIdTextCtrl", "", "/Settings/ClientId", ""},
    };
    GuiHarness h("settings-unchecked", kStored);
    ASSERT_TRUE(h.start());
    bool minimized = false;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.control + std::string("=") + c.typed);
        Edit edit;
        edit.texts[c.control] = c.typed;
        // A changed mark: what is shown is written even where the text, once
        // raised to its minimum, reads as at opening.
        minimized = !minimized;
        edit.ticks["startMinimizedCheckBox"] = minimized;
        EXPECT_EQ(runSettings(h, edit), std::vector<wxString>{});
        EXPECT_EQ(h.app->configReadString(c.key, "?"), c.stored);
    }
    // The last case emptied the client id: all connections close and lookup restarts.
    RequestRecorder requests(kPosted);
    Edit again;
    again.texts["clientIdTextCtrl"] = "desk-3";
    EXPECT_TRUE(runSettings(h, again).empty());
    EXPECT_EQ(ids(requests), (std::vector<int>{ID_CLOSE_ALL_CONNECTIONS, ID_REFRESH}));
}

TEST(SettingsDialog, ResetToDefaults) {
    struct Case {
        const char* name;
        bool keepClientId;
        const char* button;
        const char* clientIdAfter;
        std::vector<int> posted;
        bool clientCert;  // a client certificate is there before the reset
    };
    const Case cases[] = {
        {"kept id, cancelled", true, "settingsCancelButton", "desk-1", {ID_TOGGLE_AUTO_FIND}, true},
        // No hub was reached over TLS yet: no certificate to remove, nothing to say.
        {"id dropped, cancelled", false, "settingsCancelButton", "?", {ID_CLOSE_ALL_CONNECTIONS, ID_TOGGLE_AUTO_FIND},
         false},
        // The emptied field is written, and the program is asked to end.
        {"id dropped, saved", false, "settingsSaveButton", "",
         {ID_CLOSE_ALL_CONNECTIONS, ID_TOGGLE_AUTO_FIND, ID_TOGGLE_AUTO_FIND, ID_CLOSE_ALL_CONNECTIONS, ID_REFRESH,
          ID_EXIT_REQUEST},
         true},
        {"kept id, saved", true, "settingsSaveButton", "desk-1",
         {ID_TOGGLE_AUTO_FIND, ID_TOGGLE_AUTO_FIND, ID_EXIT_REQUEST}, false},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GuiHarness h("settings-reset-" + std::to_string(n++), kStored);
        const std::string clientCert = h.folder + "/velm_client_cert.pem";
        if (c.clientCert) writeFile(clientCert, "key and certificate");
        ASSERT_TRUE(h.start());
        RequestRecorder requests(kPosted);
        Edit edit;
        edit.resetFirst = true;
        edit.keepClientId = c.keepClientId;
        edit.button = c.button;
        EXPECT_TRUE(runSettings(h, edit).empty());
        EXPECT_EQ(ids(requests), c.posted);
        // A save after the reset ends the program, and its stop closes the settings
        // at a moment of its own: what was saved is read from the file once the
        // program has ended.
        const bool saved = std::string(c.button) == "settingsSaveButton";
        wxString clientId = h.app->configReadString("/Settings/ClientId", "?");
        long powerCycleTime = h.app->configReadInt("/General/PortPowerCycleTime", -1);
        if (saved) {
            ASSERT_TRUE(h.pumpUntil([&] { return h.app->endedWith != -1; }));
            wxFileConfig file(wxEmptyString, wxEmptyString, h.ini, wxEmptyString, wxCONFIG_USE_LOCAL_FILE);
            clientId = file.Read("/Settings/ClientId", "?");
            powerCycleTime = file.ReadLong("/General/PortPowerCycleTime", -1);
        }
        EXPECT_EQ(clientId, c.clientIdAfter);
        // The stored values are gone (cancelled) or the defaults (saved).
        EXPECT_EQ(powerCycleTime, saved ? 3 : -1);
        for (const auto& p : requests.payloads<AppExitRequestPayload>(ID_EXIT_REQUEST)) EXPECT_FALSE(p.ask);
        // The client certificate goes with the id; a missing one is no error.
        EXPECT_EQ(std::filesystem::exists(clientCert), c.clientCert && c.keepClientId);
        const std::string log = readFile(h.folder + "/velm.log");
        EXPECT_EQ(log.find("velm_client_cert.pem"), std::string::npos) << log;
    }
}

// Ctrl+A selects the whole text of the field with the focus, so that what is
// typed next replaces it. The display keeps one selection at a time: selecting
// in other fields too would take it away from the focused one.
TEST(SettingsDialog, CtrlASelectsTheFocusedFieldsWholeText) {
    GuiHarness h("settings-select-all", kStored);
    ASSERT_TRUE(h.start());
    const char* const fields[] = {"clientIdTextCtrl",         "settingsLookupPeriodTextCtrl",
                                  "settingsLookupWaitTextCtrl", "keepAlivePeriodTextCtrl",
                                  "keepAliveTimeoutTextCtrl", "powerCycleOffTimeTextCtrl"};
    std::vector<std::string> typed;
    h.modal.answer = [&](wxDialog* dialog) -> int {
        if (dialog->GetName() != "settingsDialog") return wxID_OK;
        dialog->CallAfter([&typed, &fields, dialog] {
            auto* pages = control<wxNotebook>(dialog, "ID_NOTEBOOK");
            for (const char* name : fields) {
                auto* field = control<wxTextCtrl>(dialog, name);
                // The field's page is shown, as it is when a user types into it.
                for (size_t p = 0; p < pages->GetPageCount(); ++p)
                    if (pages->GetPage(p)->IsDescendant(field)) pages->SetSelection(p);
                field->SetValue("20");
                field->SetFocus();
                field->SetInsertionPointEnd();
                wxKeyEvent key(wxEVT_CHAR_HOOK);
                key.m_keyCode = 'A';
                key.m_controlDown = true;
                key.SetEventObject(field);
                dialog->GetEventHandler()->ProcessEvent(key);
                field->WriteText("7");
                typed.push_back(std::string(name) + "=" + field->GetValue().utf8_string());
            }
            click(control<wxButton>(dialog, "settingsCancelButton"));
        });
        return wxID_NONE;
    };
    { SettingsDialogController run(h.gui()->frame(), *h.app); }
    testenv::pumpEvents();
    h.modal.answer = nullptr;
    std::vector<std::string> expected;
    for (const char* name : fields) expected.push_back(std::string(name) + "=7");
    EXPECT_EQ(typed, expected);
}
