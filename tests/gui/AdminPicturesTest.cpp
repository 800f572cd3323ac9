// Pictures of a hub administration for the documentation: the password prompt and
// the stand-in hub's own dialog once the hub's answers have filled it in. Run by
// scripts/screenshots with VELM_SCREENSHOT_DIR set (beside the other dialog
// pictures); skipped otherwise.

#include <gtest/gtest.h>
#include <wx/checkbox.h>
#include <wx/choice.h>
#include <wx/textctrl.h>
#include <wx/textdlg.h>
#include <wx/timer.h>

#include <cstdlib>
#include <string>

#include "manager/admin/ServerAdminController.h"
#include "manager/gui/MainFrame.h"
#include "tests/gui/GuiHarness.h"
#include "tests/support/HubSimProcess.h"

namespace {

// Takes the active window into the pictures folder inside the window manager's
// frame, its title bar included (scripts/window-picture).
void shoot(const std::string& name) {
    const std::string out = std::string(std::getenv("VELM_SCREENSHOT_DIR")) + "/" + name + ".png";
    const std::string command =
        testenv::sourceDir() + "/scripts/window-picture \"$(xdotool getactivewindow)\" '" + out + "'";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
}

}  // namespace

TEST(DialogPictures, HubAdministration) {
    if (!std::getenv("VELM_SCREENSHOT_DIR")) GTEST_SKIP() << "only for scripts/screenshots";
    HubSimProcess hub(
        "[hub]\nserial = VH4-000123\nname = Office-Hub\n[listen]\naddress = 127.0.0.1\nport = 0\n"
        "[admin]\npassword = hubadmin\nsetting = hubname=Office-Hub\nsetting = autoupdate=1\nsetting = mode=safe\n");
    ASSERT_TRUE(hub.start());
    GuiHarness h("admin-pictures", "[General]\nAutoFind=0\nEncryptAll=0\n[Settings]\nClientId=office-pc\n"
                                   "ManualHubs=" + hub.manualHubList() + "\n");
    ASSERT_TRUE(h.start());
    h.gui()->frame()->Show();
    ASSERT_TRUE(h.pumpUntil([&] { return hub.countLog({"rx ", "type=11 "}) > 0; }));

    wxTimer timer, promptTimer;
    wxDialog* admin = nullptr;
    bool prompted = false, shot = false;
    // The prompt is taken with the password typed; the dialog once the hub's
    // three answers are in its controls and it has been drawn.
    h.modal.answer = [&](wxDialog* d) -> int {
        if (auto* prompt = dynamic_cast<wxPasswordEntryDialog*>(d)) {
            prompted = true;
            d->CallAfter([=, &promptTimer] {
                prompt->SetValue("hubadmin");
                promptTimer.Bind(wxEVT_TIMER, [=](wxTimerEvent&) {
                    shoot("admin-password");
                    prompt->EndModal(wxID_OK);
                });
                promptTimer.StartOnce(800);
            });
            return wxID_NONE;
        }
        if (d->GetTitle().StartsWith("Nimbrel Configuration for ")) {
            admin = d;
            timer.Start(100);
            return wxID_NONE;
        }
        return wxID_OK;
    };
    int drawnTicks = 0;
    timer.Bind(wxEVT_TIMER, [&](wxTimerEvent&) {
        auto* name = dynamic_cast<wxTextCtrl*>(admin->FindWindow("hubname"));
        auto* check = dynamic_cast<wxCheckBox*>(admin->FindWindow("autoupdate"));
        auto* mode = dynamic_cast<wxChoice*>(admin->FindWindow("mode"));
        const bool filled = name && name->GetValue() == "Office-Hub" && check && check->IsChecked() && mode &&
                            mode->GetStringSelection() == "safe";
        if (!filled || ++drawnTicks < 8) return;
        timer.Stop();
        shoot("admin-dialog");
        shot = true;
        admin->EndModal(wxID_OK);
    });
    ASSERT_EQ(hub.command("admin"), "ok");
    ASSERT_TRUE(h.pumpUntil([&] { return prompted && !ServerAdminController::isRunning(); }));
    EXPECT_TRUE(shot);
}
