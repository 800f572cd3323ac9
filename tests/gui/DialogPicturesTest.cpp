// Pictures of the dialogs for the documentation: run by scripts/screenshots with
// VELM_SCREENSHOT_DIR set, under its display and window manager; skipped
// otherwise. Each dialog runs for real, filled as a user would see it, and is
// taken with its frame once it has been drawn.

#include <gtest/gtest.h>
#include <wx/checkbox.h>
#include <wx/listbox.h>
#include <wx/listctrl.h>
#include <wx/textctrl.h>
#include <wx/timer.h>
#include <wx/toplevel.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "manager/core/Globals.h"
#include "manager/events/ConnectionEvent.h"
#include "manager/events/DeviceEvent.h"
#include "manager/events/ConnectionLatencyStatisticPayload.h"
#include "manager/gui/AboutController.h"
#include "manager/gui/AddressAssignmentDialogController.h"
#include "manager/gui/HubCredentialsDialogController.h"
#include "manager/gui/HubListDialogs.h"
#include "manager/gui/MainFrame.h"
#include "manager/gui/SaveablePasswordDialog.h"
#include "manager/gui/SettingsDialogController.h"
#include "manager/gui/StatisticsViewer.h"
#include "tests/gui/DialogDriving.h"
#include "tests/gui/GuiHarness.h"

namespace {

// Takes the active window (the dialog just shown) once it has been drawn, then
// lets `after` end it.
void shootThen(wxDialog* dialog, const std::string& name, std::function<void()> after) {
    // The timer has no owner; it is deleted through a call queued on the dialog, so it goes only
    // after its own handler has returned.
    auto* timer = new wxTimer();
    timer->Bind(wxEVT_TIMER, [=](wxTimerEvent&) {
        // The directory is set whenever this runs: both tests skip before reaching any shot when
        // VELM_SCREENSHOT_DIR is missing.
        const std::string out = std::string(std::getenv("VELM_SCREENSHOT_DIR")) + "/" + name + ".png";
        // With the window manager's frame: the title bar is part of the picture.
        const std::string command = testenv::sourceDir() + "/scripts/window-picture \"$(xdotool getactivewindow)\" '" +
                                    out + "'";
        // A failed capture is recorded with its command line, yet `after` still runs, so the
        // dialog is ended and the test does not wait forever.
        EXPECT_EQ(std::system(command.c_str()), 0) << command;
        after();
        dialog->CallAfter([timer] { delete timer; });
    });
    // One shot after 800 ms gives the dialog time to be drawn and framed before the active window
    // is taken.
    timer->StartOnce(800);
}

// The modeless statistics window with a minute and a half of three hubs'
// samples (ids apart from the connections the harness itself tries).
void shootLatencyGraph() {
    // The viewer is modeless, so the modal hook never sees it; once the request has been handled,
    // it is looked for among the top-level windows.
    appevents::post(ID_SHOW_STATISTICS);
    testenv::pumpEvents();
    wxDialog* viewer = nullptr;
    for (wxWindow* w : wxTopLevelWindows)
        if (auto* v = dynamic_cast<StatisticsViewer*>(w)) viewer = v;
    ASSERT_NE(viewer, nullptr);
    // Office-Hub (41) gets all 30 samples, Lab-Hub (42) gets 24 from i = 6, and Remote-Hub (43)
    // gets 18 from i = 12. For example, at i = 24, 24*13 % 9 = 6, so Remote-Hub gets 58 + 15 + 32
    // = 105 ms.
    for (int i = 0; i < 30; ++i) {
        appevents::post(ID_LATENCY_STATISTIC, ConnectionLatencyStatisticPayload(41, 2.5f + (i * 7 % 5) * 0.4f, "Office-Hub"));
        if (i >= 6) appevents::post(ID_LATENCY_STATISTIC, ConnectionLatencyStatisticPayload(42, 14.0f + (i * 11 % 7), "Lab-Hub"));
        // Above 100 ms at the end: the scale's top needs its widest text.
        const float remote = i == 19 ? 0.0f : 58.0f + (i * 13 % 9) * 2.5f + (i > 22 ? 32.0f : 0.0f);
        if (i >= 12) appevents::post(ID_LATENCY_STATISTIC, ConnectionLatencyStatisticPayload(43, remote, "Remote-Hub"));
    }
    // The posted samples are handled before the picture, so the graph already holds them when it
    // is drawn.
    testenv::pumpEvents();
    viewer->Raise();
    // `done` is set from the timer's callback, so the loop keeps yielding to the toolkit until the
    // picture has been taken.
    bool done = false;
    shootThen(viewer, "latency-graph", [&] { done = true; });
    EXPECT_TRUE(testenv::waitFor([&] {
        wxTheApp->Yield(true);
        return done;
    }));
    // The viewer is closed and the queue drained before the modal dialogs of the test begin.
    viewer->Close();
    testenv::pumpEvents();
}

}  // namespace

TEST(DialogPictures, EveryDialog) {
    if (!std::getenv("VELM_SCREENSHOT_DIR")) GTEST_SKIP() << "only for scripts/screenshots";
    // Three manual hubs, written in three forms (IPv4, a name and bracketed IPv6), and one hidden
    // hub give the hub dialogs rows to show.
    GuiHarness h("pictures", "[General]\nAutoFind=0\nEncryptAll=0\n[Settings]\nClientId=office-pc\n"
                             "ManualHubs=127.0.0.1:18575,hub.example.net:18574,[::1]:18600\n"
                             "HiddenHubs=192.0.2.10:18574\n");
    ASSERT_TRUE(h.start());
    h.gui()->frame()->Show();
    testenv::pumpEvents();
    shootLatencyGraph();

    // A named dialog gets wxID_NONE, so it runs for real. Its filling is queued with CallAfter, so
    // it runs once the dialog's own modal loop is handling events. Each `after` ends its dialog,
    // directly or by a click.
    h.modal.answer = [&](wxDialog* d) -> int {
        const wxString name = d->GetName();
        if (name == "specifyHubsDialog") {
            d->CallAfter([=] {
                // Row 1 is the second of the listed hubs, so the picture shows a selection.
                control<wxListBox>(d, "listBox")->SetSelection(1);
                shootThen(d, "known-hubs", [=] { click(control<wxButton>(d, "addButton")); });
            });
        } else if (name == "addKnownHubDialog") {
            d->CallAfter([=] {
                // This dialog's controls are reached by ids counted from the dialog's own id: +1
                // is cast to the address field, and +3 is the button that shows the port row.
                dynamic_cast<wxTextCtrl*>(d->FindWindow(d->GetId() + 1))->SetValue("[fd00::17]");
                click(d->FindWindow(d->GetId() + 3));  // advanced: the port row shows
                shootThen(d, "add-known-hub", [=] {
                    // The inner dialog is cancelled first. The hubs dialog is ended through a call
                    // queued on it, so it closes only after the inner modal loop has returned.
                    d->EndModal(wxID_CANCEL);
                    d->GetParent()->CallAfter([=] { dynamic_cast<wxDialog*>(d->GetParent())->EndModal(wxID_OK); });
                });
            });
        } else if (name == "aboutDialog") {
            d->CallAfter([=] { shootThen(d, "about", [=] { d->EndModal(wxID_OK); }); });
        } else if (name == "hideHubsDialog") {
            d->CallAfter([=] { shootThen(d, "hidden-hubs", [=] { d->EndModal(wxID_OK); }); });
        } else if (name == "saveablePasswordDialog") {
            d->CallAfter([=] {
                control<wxTextCtrl>(d, "passwordTextCtrl")->SetValue("secret");
                control<wxCheckBox>(d, "saveCheckBox")->SetValue(true);
                shootThen(d, "password", [=] { d->EndModal(wxID_CANCEL); });
            });
        } else if (name == "settingsDialog") {
            d->CallAfter([=] {
                shootThen(d, "preferences", [=] { click(control<wxButton>(d, "settingsDefaultsButton")); });
            });
        } else {
            // Any other dialog is answered OK without being shown.
            return wxID_OK;
        }
        return wxID_NONE;
    };
    { SpecifyHubsDialogController run(h.gui()->frame(), *h.app); }
    { HideHubsDialogController run(h.gui()->frame(), *h.app); }
    { AboutController run(h.gui()->frame()); }
    { SaveablePasswordDialog run(h.gui()->frame(), Globals::translate("ENTER_PASSWORD")); }
    {
        // The settings dialog ends after the reset's confirmation was cancelled.
        wxDialog* settings = nullptr;
        // The outer answer is copied, so it keeps serving every name but the two handled here.
        // `settings` is filled when the settings dialog enters.
        auto previous = h.modal.answer;
        h.modal.answer = [&](wxDialog* d) -> int {
            if (d->GetName() == "settingsDialog") settings = d;
            if (d->GetName() == "restoreDefaultsDialog") {
                d->CallAfter([=, &settings] {
                    shootThen(d, "restore-defaults", [=, &settings] {
                        d->EndModal(wxID_CANCEL);
                        // The settings dialog is ended from a queued call, after the
                        // confirmation's modal loop has returned; its return code is 0.
                        settings->CallAfter([&settings] { settings->EndModal(0); });
                    });
                });
                return wxID_NONE;
            }
            return previous(d);
        };
        SettingsDialogController run(h.gui()->frame(), *h.app);
    }
    testenv::pumpEvents();
}

// The hub credentials and port assignment dialogs, with pinned certificates and
// devices in use to show.
TEST(DialogPictures, HubCredentialsAndPortAssignment) {
    // Pictures are taken only under scripts/screenshots; in any other run this test is skipped.
    if (!std::getenv("VELM_SCREENSHOT_DIR")) GTEST_SKIP() << "only for scripts/screenshots";
    GuiHarness h("pictures-hub", "[General]\nAutoFind=0\nEncryptAll=0\nAssignedVirtualPorts=3=VH4-000123.11,"
                                 "6=VH4-000311.5\n[Settings]\nClientId=office-pc\n");
    // Three .pem files in velmcerts give the credentials dialog three serials to list. Their
    // content is only the text "pem".
    std::filesystem::create_directories(h.folder + "/velmcerts");
    for (const char* serial : {"VH4-000123", "VH4-000311", "VH8-004410"})
        std::ofstream(h.folder + "/velmcerts/" + serial + ".pem") << "pem";
    ASSERT_TRUE(h.start());
    h.gui()->frame()->Show();
    // One connection (id 3) and three devices bound to it give the port assignment dialog ports in
    // use, beside the two that are set in AssignedVirtualPorts.
    ConnectionEvent office;
    office.connectionId = 3;
    office.state = 1;
    office.serverName = "Office-Hub";
    office.serverSerial = "VH4-000123";
    office.host = office.peer = "127.0.0.1";
    office.port = 18574;
    appevents::post(ID_CONNECTION_EVENT, office);
    // Device addresses 11, 12 and 14 go to virtual ports 1, 2 and 4.
    for (const auto& [address, port] : {std::pair{11u, 1}, {12u, 2}, {14u, 4}}) {
        DeviceEvent d;
        d.connectionId = 3;
        d.address = address;
        d.state = 2;
        d.product = "Disk";
        d.connectionUUID.fill(1);
        d.boundConnectionUUID.fill(1);
        d.virtualPort = port;
        appevents::post(ID_DEVICE_EVENT, d);
    }
    testenv::pumpEvents();

    h.modal.answer = [&](wxDialog* d) -> int {
        if (d->GetName() == "addHubCredentials") {
            d->CallAfter([=] {
                auto* list = control<wxListBox>(d, "hubCertListBox");
                list->SetSelection(1);
                // SetSelection sends no selection event, so one is sent by hand, carrying the
                // index in SetInt as a click would.
                wxCommandEvent ev(wxEVT_LISTBOX, list->GetId());
                ev.SetInt(1);
                list->GetEventHandler()->ProcessEvent(ev);
                // A serial number typed with a blank: the status line wraps the
                // whole refusal.
                control<wxTextCtrl>(d, "serialNumberTextCtrl")->SetValue("VH4 000311");
                // A serial with a blank is refused before any file is asked for, so the picture
                // shows the refusal in the status line.
                click(control<wxButton>(d, "addButton"));
                shootThen(d, "hub-credentials", [=] { d->EndModal(wxID_OK); });
            });
        } else if (d->GetName() == "addressAssignmentDialog") {
            d->CallAfter([=] {
                auto* list = control<wxListCtrl>(d, "listCtrl");
                // Row 1 is selected, so the picture shows a chosen device.
                list->SetItemState(1, wxLIST_STATE_SELECTED, wxLIST_STATE_SELECTED);
                shootThen(d, "port-assignment", [=] { d->EndModal(wxID_OK); });
            });
        } else {
            return wxID_OK;
        }
        return wxID_NONE;
    };
    { HubCredentialsDialogController run(h.gui()->frame(), *h.app); }
    { AddressAssignmentDialogController run(h.gui()->frame(), *h.app); }
    testenv::pumpEvents();
}
