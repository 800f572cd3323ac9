// The window of a user whose manager runs as the service, in this process: the
// service-mode application with the real GUI controller, against the real service
// instance ("velmmanager -n") on the real pipe, a stand-in hub and the stand-in
// driver host. The tree is read from the window itself; what the user does in the
// window is checked where it must land: at the hub, the driver and the service's
// settings file.

#include <gtest/gtest.h>

#include <tinyxml2.h>
#include <wx/checkbox.h>
#include <wx/frame.h>
#include <wx/statusbr.h>
#include <wx/timer.h>
#include <wx/xrc/xmlres.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "manager/core/Globals.h"
#include "manager/events/AppEvents.h"
#include "manager/events/EmptyPayload.h"
#include "manager/gui/GUIController.h"
#include "manager/gui/MainFrame.h"
#include "manager/gui/TreeItemData.h"
#include "manager/service/ServiceApplication.h"
#include "tests/gui/DialogDriving.h"
#include "tests/gui/GuiHarness.h"
#include "tests/support/DriverSimProcess.h"
#include "tests/support/FileText.h"
#include "tests/support/HubSimProcess.h"
#include "tests/support/ServiceInstance.h"
#include "tests/support/TestEnv.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

const char* const kHubScenario =
    "[hub]\nserial = SVCWIN001\nname = WindowHub\n[listen]\naddress = 127.0.0.1\nport = 0\ntls = 0\n"
    "[groups]\ngroup = number=1 flags=1 portmask=3 nickname=Bench\n"
    "[devices]\n"
    "device = address=1301 vendor_id=0x1234 product_id=0x5678 vendor=Acme product=Disk group=1 serial=SN1\n"
    "device = address=1302 vendor_id=0x1234 product_id=0x5679 vendor=Acme product=Camera group=1\n";

// The service-mode application with the window the program gives it; the end of
// the process is counted instead.
class WindowDesktop : public ServiceApplication {
public:
    using ServiceApplication::ServiceApplication;
    std::atomic<int> ended{0};
    GUIController* gui() const { return dynamic_cast<GUIController*>(controller); }

protected:
    std::unique_ptr<Controller> createController() override {
        return std::make_unique<GUIController>("service", *this, true);
    }
    void endProcess() override { ++ended; }
};

class ServiceWindow : public ::testing::Test {
protected:
    void SetUp() override {
        hub = std::make_unique<HubSimProcess>(kHubScenario);
        ASSERT_TRUE(hub->start()) << hub->logText();
        ASSERT_TRUE(driver.start()) << driver.logText();
        const std::string name =
            "svcwin-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name());
        folder = testenv::path(name);
        fs::create_directories(folder);
        ini = folder + "/velm.ini";
        // The service's own refresh (every 30 s at the least) clears the ended
        // hubs' rows, as the user's does; once a day, it never comes between what
        // a test shows and what it checks, however slow the machine. The tests
        // that need a refresh ask for it.
        writeFile(ini,
                  "[General]\nAutoFind=0\nEncryptAll=0\nAutoRefreshLookupPeriod=86400\n[Settings]\nClientId=window-pc\n"
                  "ManualHubs=" +
                      hub->manualHubList() + "\n");
        fs::permissions(ini, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
        service = std::make_unique<testenv::ServiceInstance>(name);
        ASSERT_EQ(service->settingsPath(), ini);
        ASSERT_TRUE(service->ready()) << service->log();
    }

    void TearDown() override {
        if (desktop && desktop->ended == 0) {
            wxThreadEvent exit;
            desktop->handleExitRequest(exit);
        }
        testenv::pumpEvents();
        if (wxTheApp) wxTheApp->ProcessIdle();  // the frame's deletion was scheduled
    }

    // Starts the desktop as the program does after its checks.
    void startDesktop(std::chrono::milliseconds period) {
        desktop = std::make_unique<WindowDesktop>(period);
        ASSERT_EQ(desktop->checkService().check, ServiceApplication::StartCheck::Accepted);
        ASSERT_TRUE(desktop->start(appevents::busTarget()));
        ASSERT_NE(desktop->gui(), nullptr);
    }

    SortedTreeCtrl* tree() const { return desktop->gui()->tree(); }

    // The first row, depth first, whose text begins with `prefix`.
    wxTreeItemId row(const wxString& prefix, const wxTreeItemId& parent = wxTreeItemId()) const {
        const wxTreeItemId from = parent.IsOk() ? parent : tree()->GetRootItem();
        wxTreeItemIdValue cookie;
        for (auto c = tree()->GetFirstChild(from, cookie); c.IsOk(); c = tree()->GetNextChild(from, cookie)) {
            if (tree()->GetItemText(c).StartsWith(prefix)) return c;
            if (const wxTreeItemId deeper = row(prefix, c); deeper.IsOk()) return deeper;
        }
        return wxTreeItemId();
    }
    wxString rowText(const wxString& prefix) const {
        const wxTreeItemId r = row(prefix);
        return r.IsOk() ? tree()->GetItemText(r) : wxString();
    }

    const ConnectionTreeItemData* hubData(const wxTreeItemId& r) const {
        return r.IsOk() ? dynamic_cast<const ConnectionTreeItemData*>(tree()->GetItemData(r)) : nullptr;
    }
    std::string hubCount() const { return desktop->gui()->statusBarCtrl()->GetStatusText(1).utf8_string(); }

    std::unique_ptr<HubSimProcess> hub;
    DriverSimProcess driver;
    std::string folder, ini;
    std::unique_ptr<testenv::ServiceInstance> service;
    ModalAnswers modal;  // no dialog may wait for a user
    std::unique_ptr<WindowDesktop> desktop;
};

}  // namespace

// The window fills from the service's state, follows a change at the hub within a
// poll, and what the user does in it reaches the service.
TEST_F(ServiceWindow, ShowsTheServiceStateAndActsThroughTheService) {
    startDesktop(1s);  // the program's own period
    GUIController* gui = desktop->gui();
    EXPECT_EQ(gui->frame()->GetTitle(), wxString::FromUTF8("Velmora\u00ae Manager - SERVICE MODE"));
    EXPECT_TRUE(gui->frame()->IsShown());

    // The hub, its group and both devices, under the hub's row.
    ASSERT_TRUE(testenv::pumpUntil([&] { return row("WindowHub").IsOk() && row("Camera").IsOk(); }))
        << service->log();
    const wxTreeItemId hubRow = row("WindowHub");
    EXPECT_TRUE(row("Bench", hubRow).IsOk());
    EXPECT_TRUE(row("Disk", hubRow).IsOk());

    // The root row's panel says whose state this is: the service's, and its version.
    tree()->SetFocusedItem(tree()->GetRootItem());
    gui->updateInfoPanel();
    EXPECT_EQ(gui->infoValue(0)->GetLabel(), "SERVICE MODE");
    EXPECT_EQ(gui->infoLabel(2)->GetLabel(), "Service");
    EXPECT_EQ(gui->infoValue(2)->GetLabel(), "Version " + wxString(kProductVersion));

    // The hub renames a device: once the service has it, the row follows within a
    // poll period.
    ASSERT_EQ(hub->command("device address=1302 vendor_id=0x1234 product_id=0x5679 vendor=Acme product=Webcam group=1"),
              "ok");
    ASSERT_TRUE(testenv::waitFor(
        [&] { return testenv::commandTool({"-t", "GET FULL STATE"}).out.find("Webcam") != std::string::npos; }));
    const auto known = std::chrono::steady_clock::now();
    ASSERT_TRUE(testenv::pumpUntil([&] { return row("Webcam").IsOk(); }));
    // One period, plus the round trip and a margin for the sanitizers.
    EXPECT_LT(std::chrono::steady_clock::now() - known, 2500ms);
    EXPECT_FALSE(row("Camera").IsOk());

    // Using a device from the window (a double click on its row; its group is
    // free, so the group is taken): the service binds it at the hub, the driver
    // gets the device, and the row comes back as in use by this client.
    const wxTreeItemId disk = row("Disk");
    tree()->UnselectAll();
    tree()->SetFocusedItem(disk);
    tree()->SelectItem(disk);
    wxTreeEvent activated(wxEVT_TREE_ITEM_ACTIVATED, tree(), disk);
    gui->handleTreeItemActivated(activated);
    testenv::pumpEvents();
    EXPECT_TRUE(hub->waitForLog({"rx ", " type=79 ", " address=1 "})) << hub->logText() << service->log();
    EXPECT_TRUE(driver.waitForLog({"msg type=42 "})) << driver.logText() << service->log();
    const wxString inUse = Globals::translate("IN_USE_BY_YOU");
    EXPECT_TRUE(testenv::pumpUntil([&] { return rowText("Disk").EndsWith(inUse); })) << rowText("Disk");

    // A setting changed in the window lands in the service's settings file.
    wxCommandEvent onTop(wxEVT_MENU, XRCID("menuAlwaysOnTop"));
    gui->frame()->ProcessWindowEvent(onTop);
    EXPECT_TRUE(gui->frame()->HasFlag(wxSTAY_ON_TOP));
    EXPECT_TRUE(testenv::waitFor([&] { return readFile(ini).find("AlwaysOnTop=1\n") != std::string::npos; }))
        << readFile(ini);

    // Nothing of this asked the user anything.
    EXPECT_TRUE(modal.seen.empty()) << modal.seen.front().title << ": " << modal.seen.front().message;
    EXPECT_EQ(desktop->ended.load(), 0);
}

// A hub that refuses the connection shows in the window as it shows in the
// desktop's own window: its row with the red cross, its reason in the info
// panel, and no groups; the service keeps the ended hub in its state until the
// next refresh. Refused twice: a port where nothing listens, and a hub that
// refuses this client at the login.
TEST_F(ServiceWindow, AHubThatRefusedTheConnectionShowsWithItsReason) {
    HubSimProcess refusing(
        "[hub]\nserial = SVCWIN002\nname = RefusingHub\nserver_error = 1\n"
        "[listen]\naddress = 127.0.0.1\nport = 0\ntls = 0\n"
        "[groups]\ngroup = number=1 flags=1 portmask=3 nickname=Shut\n");
    ASSERT_TRUE(refusing.start()) << refusing.logText();
    // A port nobody listens on: taken, then given back.
    int closedPort = 0;
    {
        const int s = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof a;
        ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        ASSERT_EQ(::getsockname(s, reinterpret_cast<sockaddr*>(&a), &length), 0);
        closedPort = ntohs(a.sin_port);
        ::close(s);
    }
    startDesktop(1s);  // the program's own period
    ASSERT_TRUE(testenv::pumpUntil([&] { return row("WindowHub").IsOk(); })) << service->log();
    for (const std::string& hub : {refusing.manualHubList(), "127.0.0.1:" + std::to_string(closedPort)})
        ASSERT_EQ(testenv::commandTool({"-t", "KNOWN HUB ADD," + hub}).out.substr(0, 2), "OK");

    // The hub rows that ended, by their labels, with their reasons.
    const auto ended = [&] {
        std::map<wxString, wxString> out;
        wxTreeItemIdValue cookie;
        const wxTreeItemId root = tree()->GetRootItem();
        for (auto c = tree()->GetFirstChild(root, cookie); c.IsOk(); c = tree()->GetNextChild(root, cookie)) {
            const auto* d = dynamic_cast<ConnectionTreeItemData*>(tree()->GetItemData(c));
            if (!d || d->state != 5) continue;
            EXPECT_EQ(tree()->GetItemImage(c), 17);
            EXPECT_FALSE(tree()->ItemHasChildren(c));
            out[tree()->GetItemText(c)] =
                GUIController::connectionStateText(d->state, d->secure, d->error, d->serverError, d->clientError);
        }
        return out;
    };
    const std::map<wxString, wxString> expected = {
        {"RefusingHub", "Unregistered Client Id"},
        {wxString::Format("127.0.0.1:%d", closedPort), "Unable to connect"},
    };
    ASSERT_TRUE(testenv::pumpUntil([&] { return ended() == expected; }))
        << testenv::commandTool({"-t", "GET FULL STATE"}).out << service->log();
    // The service's state holds both ended hubs with their reasons, whenever a
    // poll comes: a window that polls once a second misses an end that came
    // and went between two polls.
    const std::string state = testenv::commandTool({"-t", "GET FULL STATE"}).out;
    tinyxml2::XMLDocument document;
    ASSERT_EQ(document.Parse(state.c_str()), tinyxml2::XML_SUCCESS) << state;
    std::map<std::string, std::string> endedInState;
    for (auto* server = document.RootElement()->FirstChildElement("server"); server;
         server = server->NextSiblingElement("server")) {
        const auto* c = server->FirstChildElement("connection");
        if (!c || c->IntAttribute("state") != 5) continue;
        EXPECT_EQ(server->FirstChildElement("group"), nullptr);
        endedInState[c->Attribute("host") + std::string(":") + c->Attribute("port")] =
            std::string(c->Attribute("serverName")) + " " + c->Attribute("serverError");
    }
    EXPECT_EQ(endedInState, (std::map<std::string, std::string>{
                                {refusing.manualHubList(), "RefusingHub 1"},
                                {"127.0.0.1:" + std::to_string(closedPort), " 0"},
                            }))
        << state;
    // The rows stay over the following polls, as the desktop's own rows stay.
    const auto until = std::chrono::steady_clock::now() + 2s;
    testenv::pumpUntil([&] { return std::chrono::steady_clock::now() > until || ended() != expected; });
    EXPECT_EQ(ended(), expected);
    EXPECT_TRUE(row("WindowHub").IsOk());
}

// The service stops while the window is open, even with a dialog of the window
// open: the next poll fails, the dialog and the window end without a word, and
// the program ends (with exit code 0, as the program's own end does).
TEST_F(ServiceWindow, ServiceStoppingEndsTheWindowAndItsOpenDialogWithoutAMessage) {
    startDesktop(200ms);
    ASSERT_TRUE(testenv::pumpUntil([&] { return row("Disk").IsOk(); })) << service->log();
    GUIController* gui = desktop->gui();
    const wxWindowID frameId = gui->frame()->GetId();

    EXPECT_EQ(service->process().stop(), 0);
    // The settings dialog runs for real; a user would have to close it. Should
    // nothing else end it, this timer does, late enough to tell.
    modal.answer = [](wxDialog*) { return wxID_NONE; };
    bool closedByTimer = false;
    wxTimer valve;
    valve.Bind(wxEVT_TIMER, [&](wxTimerEvent&) {
        for (wxWindow* w : wxTopLevelWindows)
            if (auto* d = dynamic_cast<wxDialog*>(w); d && d->IsModal()) {
                closedByTimer = true;
                d->EndModal(wxID_ABORT);
            }
    });
    valve.StartOnce(20000);
    const auto opened = std::chrono::steady_clock::now();
    wxCommandEvent preferences(wxEVT_MENU, XRCID("menuItemPref"));
    gui->frame()->ProcessWindowEvent(preferences);  // returns when the dialog has ended
    valve.Stop();
    EXPECT_FALSE(closedByTimer);
    EXPECT_LT(std::chrono::steady_clock::now() - opened, 10s);
    ASSERT_FALSE(modal.seen.empty());  // the dialog did run

    ASSERT_TRUE(testenv::pumpUntil([&] { return desktop->ended.load() > 0; }));
    EXPECT_EQ(desktop->ended.load(), 1);
    EXPECT_EQ(desktop->controller, nullptr);
    wxTheApp->ProcessIdle();
    EXPECT_EQ(wxWindow::FindWindowById(frameId), nullptr);
    for (const ModalAnswers::Seen& s : modal.seen) EXPECT_TRUE(s.message.empty()) << s.title << ": " << s.message;
}

// The user's choice of a hub that refuses the connection follows the hub over
// its retries, as in the desktop's own window: each retry is a new connection of
// the service, whose row comes after the refresh that cleared the ended one.
TEST_F(ServiceWindow, TheChosenRowOfARefusingHubStaysChosenOverItsRetries) {
    const int port = testenv::freeLoopbackPort();
    const wxString label = wxString::Format("127.0.0.1:%d", port);
    startDesktop(200ms);
    ASSERT_TRUE(testenv::pumpUntil([&] { return row("WindowHub").IsOk(); })) << service->log();
    ASSERT_EQ(testenv::commandTool({"-t", "KNOWN HUB ADD," + label.utf8_string()}).out.substr(0, 2), "OK");
    const auto ended = [&] {
        const auto* d = hubData(row(label));
        return d && d->state == 5 ? d->connectionId : -1;
    };
    ASSERT_TRUE(testenv::pumpUntil([&] { return ended() >= 0; })) << service->log();
    const wxTreeItemId chosen = row(label);
    tree()->UnselectAll();
    tree()->SetFocusedItem(chosen);
    tree()->SelectItem(chosen);
    testenv::pumpEvents();
    // The panel between the window's refresh, which clears the chosen row, and the
    // retry's row: the refresh asks the lookups to start again once it has cleared.
    std::vector<wxString> cleared;
    BusLook look(ID_LOOKUP_STATE_CONTROL, [&] {
        if (cleared.empty()) cleared = infoPanelRows(desktop->gui());
    });

    for (int retry = 0; retry < 2; ++retry) {
        SCOPED_TRACE(retry);
        const int before = ended();
        cleared.clear();
        // The user's refresh: the window's own, and the service's.
        appevents::post(ID_REFRESH, EmptyPayload());
        ASSERT_TRUE(testenv::pumpUntil([&] { return ended() >= 0 && ended() != before; })) << service->log();
        EXPECT_EQ(cleared, infoPanelOfNoRow());
        const wxTreeItemId now = row(label);
        EXPECT_TRUE(tree()->IsSelected(now));
        EXPECT_EQ(tree()->GetFocusedItem(), now);
        EXPECT_EQ(desktop->gui()->infoValue(0)->GetLabel().utf8_string(), "Unable to connect");
        EXPECT_FALSE(tree()->IsSelected(row("WindowHub")));
    }
}

// A reset of the settings without the client id ends every hub, and none comes
// back; the refresh that follows clears their rows, and the status bar counts
// what is left, as in the desktop's own window.
TEST_F(ServiceWindow, AResetWithoutTheClientIdLeavesNoHubRowsAndCountsNone) {
    const int port = testenv::freeLoopbackPort();
    ASSERT_EQ(testenv::commandTool({"-t", "KNOWN HUB ADD," + std::string("127.0.0.1:") + std::to_string(port)})
                  .out.substr(0, 2),
              "OK");
    startDesktop(200ms);
    ASSERT_TRUE(testenv::pumpUntil([&] { return row("Disk").IsOk() && row("127.0.0.1:").IsOk(); }))
        << service->log();
    ASSERT_TRUE(testenv::pumpUntil([&] { return hubCount() == "1 Hub active, 2 total"; })) << hubCount();

    // Preferences, Restore default settings without "Keep Client ID", then Cancel.
    modal.answer = [](wxDialog* dialog) -> int {
        if (dialog->GetName() == "restoreDefaultsDialog") {
            control<wxCheckBox>(dialog, "keepUsersCheckBox")->SetValue(false);
            return wxID_OK;
        }
        if (dialog->GetName() != "settingsDialog") return wxID_OK;
        dialog->CallAfter([dialog] {
            click(control<wxButton>(dialog, "settingsDefaultsButton"));
            click(control<wxButton>(dialog, "settingsCancelButton"));
        });
        return wxID_NONE;
    };
    wxCommandEvent preferences(wxEVT_MENU, XRCID("menuItemPref"));
    desktop->gui()->frame()->ProcessWindowEvent(preferences);
    modal.answer = nullptr;
    ASSERT_TRUE(testenv::pumpUntil([&] { return hubCount() == "0 Hubs active, 2 total"; }))
        << hubCount() << service->log();

    // The refresh (the period's, or the user's) clears the ended hubs.
    appevents::post(ID_REFRESH, EmptyPayload());
    EXPECT_TRUE(testenv::pumpUntil([&] {
        return !tree()->ItemHasChildren(tree()->GetRootItem()) && hubCount() == "0 Hubs active, 0 total";
    })) << hubCount() << " " << testenv::commandTool({"-t", "GET FULL STATE"}).out;
    // And they stay cleared over the following polls.
    const auto until = std::chrono::steady_clock::now() + 1s;
    testenv::pumpUntil([&] { return std::chrono::steady_clock::now() > until; });
    EXPECT_FALSE(tree()->ItemHasChildren(tree()->GetRootItem()));
    EXPECT_EQ(hubCount(), "0 Hubs active, 0 total");
}
