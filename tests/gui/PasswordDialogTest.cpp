// The device password question: what the user types and ticks becomes the save
// and use requests, Cancel and an empty field ask for nothing, and the field is
// masked.

#include <gtest/gtest.h>
#include <wx/checkbox.h>
#include <wx/textctrl.h>

#include "manager/core/Globals.h"
#include "manager/events/AddressConnIdStringPayload.h"
#include "manager/events/RequestDevicePasswordPayload.h"
#include "tests/gui/DialogDriving.h"
#include "tests/gui/GuiHarness.h"

TEST(PasswordDialog, TheAnswerBecomesTheSaveAndUseRequests) {
    struct Case {
        const char* name;
        const char* typed;
        bool ticked;
        const char* button;  // pressed for real in a running dialog
        bool saved;
        bool used;
    };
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
        RequestRecorder requests({ID_SAVE_DEVICE_PASSWORD, ID_USE_DEVICE_WITH_PASSWORD});
        bool masked = false;
        h.modal.seen.clear();
        h.modal.answer = [&](wxDialog* dialog) {
            auto* field = control<wxTextCtrl>(dialog, "passwordTextCtrl");
            auto* box = control<wxCheckBox>(dialog, "saveCheckBox");
            if (!field || !box) return static_cast<int>(wxID_CANCEL);
            masked = field->HasFlag(wxTE_PASSWORD);
            // Each question starts clear.
            EXPECT_TRUE(field->IsEmpty());
            EXPECT_FALSE(box->GetValue());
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
        appevents::post(ID_REQUEST_DEVICE_PASSWORD, RequestDevicePasswordPayload(0x2a, 7));
        ASSERT_TRUE(h.pumpUntil([&] { return !h.modal.seen.empty(); }));
        testenv::pumpEvents();
        EXPECT_TRUE(masked);
        EXPECT_EQ(h.modal.seen[0].title, Globals::translate("ENTER_PASSWORD"));

        const auto saves = requests.payloads<AddressConnIdStringPayload>(ID_SAVE_DEVICE_PASSWORD);
        const auto uses = requests.payloads<AddressConnIdStringPayload>(ID_USE_DEVICE_WITH_PASSWORD);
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
