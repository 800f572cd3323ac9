// The device password question: what the user types and ticks becomes the save
// and use requests, Cancel and an empty field ask for nothing, and the field is
// masked.

#include <gtest/gtest.h>
#include <wx/checkbox.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include "manager/core/Globals.h"
#include "manager/events/AddressConnIdStringPayload.h"
#include "manager/events/RequestDevicePasswordPayload.h"
#include "manager/gui/MainFrame.h"
#include "manager/gui/SaveablePasswordDialog.h"
#include "tests/gui/DialogDriving.h"
#include "tests/gui/GuiHarness.h"
#include "tests/gui/TextFit.h"

TEST(PasswordDialog, TheAnswerBecomesTheSaveAndUseRequests) {
    struct Case {
        const char* name;
        const char* typed;
        bool ticked;
        const char* button;  // pressed for real in a running dialog
        bool saved;
        bool used;
    };
    // Spaces around the password are kept, not trimmed. An unticked box asks only for use. An
    // empty field asks for nothing even when ticked. Cancel and the close box ask for nothing
    // either.
    const Case cases[] = {
        {"saved, spaces kept", " pass word ", true, "okButton", true, true},
        {"used only", "secret", false, "okButton", false, true},
        {"empty field", "", true, "okButton", false, false},
        {"cancelled with the box ticked", "secret", true, "cancelButton", false, false},
        {"closed by the close box", "secret", true, nullptr, false, false},
    };
    GuiHarness h("password-dialog");
    ASSERT_TRUE(h.start());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Created per case and limited to the two request ids, so each case counts from zero.
        RequestRecorder requests({ID_SAVE_DEVICE_PASSWORD, ID_USE_DEVICE_WITH_PASSWORD});
        bool masked = false;
        // Cleared so that seen[0] is this case's dialog.
        h.modal.seen.clear();
        h.modal.answer = [&](wxDialog* dialog) {
            auto* field = control<wxTextCtrl>(dialog, "passwordTextCtrl");
            auto* box = control<wxCheckBox>(dialog, "saveCheckBox");
            // Without the expected controls the hook answers Cancel.
            if (!field || !box) return static_cast<int>(wxID_CANCEL);
            masked = field->HasFlag(wxTE_PASSWORD);
            // Each question starts clear.
            EXPECT_TRUE(field->IsEmpty());
            EXPECT_FALSE(box->GetValue());
            // Deferred until the dialog runs its own modal loop, so the real button handler sends
            // the requests. Returning wxID_NONE lets the dialog run rather than answering it.
            dialog->CallAfter([=] {
                field->SetValue(c.typed);
                box->SetValue(c.ticked);
                if (c.button)
                    click(control<wxButton>(dialog, c.button));
                else
                    dialog->Close();
            });
            return static_cast<int>(wxID_NONE);
        };
        // Address 0x2a and connection 7 are what the use request must carry back.
        appevents::post(ID_REQUEST_DEVICE_PASSWORD, RequestDevicePasswordPayload(0x2a, 7));
        ASSERT_TRUE(h.pumpUntil([&] { return !h.modal.seen.empty(); }));
        // A further pump lets the deferred typing, the click and the posted requests be handled
        // before counting.
        testenv::pumpEvents();
        EXPECT_TRUE(masked);
        EXPECT_EQ(h.modal.seen[0].title, Globals::translate("ENTER_PASSWORD"));

        const auto saves = requests.payloads<AddressConnIdStringPayload>(ID_SAVE_DEVICE_PASSWORD);
        const auto uses = requests.payloads<AddressConnIdStringPayload>(ID_USE_DEVICE_WITH_PASSWORD);
        // ASSERT so the checks below only loop over the expected counts.
        ASSERT_EQ(saves.size(), c.saved ? 1u : 0u);
        ASSERT_EQ(uses.size(), c.used ? 1u : 0u);
        for (const auto& p : saves) EXPECT_EQ(p.string, c.typed);
        for (const auto& p : uses) {
            EXPECT_EQ(p.string, c.typed);
            EXPECT_EQ(p.address, 0x2au);
            EXPECT_EQ(p.connectionId, 7);
        }
    }
}

// The question is the dialog's title, which a window manager may cut; it also
// stands whole above the field, in every language, with the controls below it.
TEST(PasswordDialog, TheQuestionIsReadableInTheDialog) {
    GuiHarness h("password-prompt");
    ASSERT_TRUE(h.start());
    h.gui()->frame()->Show();
    // The starting language, restored after the loop.
    const wxString before = Globals::currentLanguage();
    for (const char* language : {"EN-US", "ZH-CN", "FR-FR", "RU-RU", "DE-DE", "IT-IT", "ES-AR"}) {
        SCOPED_TRACE(language);
        Globals::setLanguage(language);
        const wxString question = Globals::translate("ENTER_PASSWORD");
        bool checked = false;
        h.modal.answer = [&](wxDialog* dialog) {
            // Checks run once the dialog is up and laid out. The dialog is captured by value
            // because the hook's argument does not outlive the hook.
            dialog->CallAfter([&, dialog] {
                auto* prompt = control<wxStaticText>(dialog, "promptStaticText");
                ASSERT_NE(prompt, nullptr);
                EXPECT_EQ(dialog->GetTitle(), question);
                wxString shown = prompt->GetLabel();
                // Line breaks the dialog inserts to wrap the prompt become spaces, so the wrapped
                // label must read as the whole question.
                shown.Replace("\n", " ");
                EXPECT_EQ(shown, question);
                EXPECT_TRUE(wholeOnScreen(prompt));
                for (const char* name : {"passwordTextCtrl", "saveCheckBox", "okButton", "cancelButton"}) {
                    wxWindow* below = control<wxWindow>(dialog, name);
                    ASSERT_NE(below, nullptr);
                    EXPECT_GE(below->GetRect().GetTop(), prompt->GetRect().GetBottom()) << name;
                    EXPECT_TRUE(wxRect(dialog->GetClientSize()).Contains(below->GetRect())) << name;
                }
                checked = true;
                // Ends the dialog's modal loop so the construction below returns.
                dialog->EndModal(wxID_CANCEL);
            });
            return static_cast<int>(wxID_NONE);
        };
        { SaveablePasswordDialog run(h.gui()->frame(), question); }
        EXPECT_TRUE(checked);
    }
    Globals::setLanguage(before);
    // Cleared so the hook does not answer any later dialog.
    h.modal.answer = nullptr;
}
