// The administration functions that wait for the user, driven as a user drives
// them: the popup menu and the file dialogs run for real and are answered with
// keys typed on the display. Keys reach whichever window has the focus, so these
// tests run on a display of their own: on the shared test display the test starts
// itself again in a child process on a new Xvfb display and takes its result.

#include <gtest/gtest.h>
#include <unistd.h>
#include <wx/filedlg.h>
#include <wx/menu.h>
#include <wx/textdlg.h>
#include <wx/timer.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "manager/admin/ServerAdminController.h"
#include "manager/core/Globals.h"
#include "manager/events/AppEvents.h"
#include "manager/events/StartServerAdminPayload.h"
#include "manager/gui/MainFrame.h"
#include "tests/gui/DialogDriving.h"
#include "tests/gui/GuiHarness.h"
#include "tests/gui/OwnDisplay.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/FileText.h"

using namespace std::chrono_literals;

namespace {

const char* const kTitlePrefix = "Nimbrel Configuration for ";
const char* const kOwnDisplayVariable = "VELM_OWN_TEST_DISPLAY";

testenv::RunResult xdotool(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"xdotool"};
    argv.insert(argv.end(), args.begin(), args.end());
    return testenv::runProgram(argv, {}, 20s);
}

// True in the child that runs on a display of its own. Otherwise runs the current
// test in such a child and reports its outcome as this test's.
bool onOwnDisplay() {
    if (std::getenv(kOwnDisplayVariable)) return true;
    OwnDisplay display;
    EXPECT_TRUE(display.ok()) << display.log();
    if (!display.ok()) return false;
    const std::string name = display.name();
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string filter = std::string(test->test_suite_name()) + "." + test->name();
    const testenv::RunResult run =
        testenv::runProgram({std::filesystem::read_symlink("/proc/self/exe").string(), "--gtest_filter=" + filter},
                            {{"DISPLAY", name}, {kOwnDisplayVariable, "1"}}, 180s);
    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("[  PASSED  ] 1 test"), std::string::npos) << run.out << run.err;
    return false;
}

// The first visible window titled exactly `title`, once one shows; empty when none
// did in time. xdotool ends on an X error when a window goes while it looks at it
// (BadWindow), which says nothing about the window looked for: it looks again.
std::string visibleWindow(const std::string& title, std::chrono::milliseconds within) {
    const auto deadline = std::chrono::steady_clock::now() + within;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return "";
        const testenv::RunResult r =
            testenv::runProgram({"xdotool", "search", "--sync", "--onlyvisible", "--name", "^" + title + "$"}, {}, left);
        if (r.exitCode == 0) return r.out.substr(0, r.out.find('\n'));
        if (r.err.find("X Error") == std::string::npos) return "";
    }
}

bool isAdminDialog(wxDialog* d) { return d->GetTitle().StartsWith(kTitlePrefix); }

std::vector<uint8_t> emptyPasswordCipher(const std::string& text) {
    const std::vector<uint8_t> key(8, 0);
    std::vector<uint8_t> out(text.size());
    Globals::blowfishEncrypt(key.data(), static_cast<int>(key.size()), reinterpret_cast<const uint8_t*>(text.data()),
                             out.data(), static_cast<long>(text.size()));
    return out;
}

// A hub document under the empty password: a dialog with the named buttons and the
// script; `more` adds top-level objects.
std::string document(const std::vector<std::string>& buttons, const std::string& script,
                     const std::string& more = "") {
    std::string text =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<resource xmlns=\"http://www.wxwidgets.org/wxxrc\" version=\"2.5.3.0\">\n"
        "  <object class=\"wxDialog\" name=\"mainDialog\"><title>t</title>\n"
        "    <object class=\"wxBoxSizer\"><orient>wxVERTICAL</orient>\n";
    for (const auto& b : buttons)
        text += "      <object class=\"sizeritem\"><object class=\"wxButton\" name=\"" + b + "\"><label>" + b +
                "</label></object></object>\n";
    text += "    </object>\n  </object>\n" + more + "  <object class=\"script\" name=\"script\"><![CDATA[\n" + script +
            "]]></object>\n</resource>\n";
    return text;
}

// The lines the script logged through Log that begin with `prefix`, in order.
std::vector<std::string> loggedLines(const std::string& log, const std::string& prefix) {
    std::vector<std::string> out;
    const std::string marker = "INFO  :" + prefix;
    for (size_t at = log.find(marker); at != std::string::npos; at = log.find(marker, at + 1)) {
        const size_t from = at + 7;
        out.push_back(log.substr(from, log.find("\r\n", from) - from));
    }
    return out;
}

// Opens a run of `text` and, once its dialog shows, hands it to `drive`, which
// works it and ends it. Returns when the run has ended.
void runDriven(GuiHarness& h, const std::string& text, const std::function<void(wxDialog*)>& drive,
               const std::function<int(wxDialog*)>& others) {
    bool prompted = false;
    h.modal.answer = [&](wxDialog* d) {
        if (dynamic_cast<wxPasswordEntryDialog*>(d)) {
            prompted = true;
            dynamic_cast<wxPasswordEntryDialog*>(d)->SetValue("");
            return int(wxID_OK);
        }
        if (isAdminDialog(d)) {
            d->CallAfter([d, &drive] { drive(d); });
            return int(wxID_NONE);
        }
        return others(d);
    };
    const std::vector<uint8_t> data = emptyPasswordCipher(text);
    appevents::post(ID_START_SERVER_ADMIN, StartServerAdminPayload(data.data(), data.size(), 5, "Hub-5"));
    // The whole run happens inside the handler of the start event.
    ASSERT_TRUE(h.pumpUntil([&] { return prompted && !ServerAdminController::isRunning(); }, 120s));
}

}  // namespace

// The hub's menu pops up over the dialog and the script gets the XRC name of the
// item the user picked: nothing for Escape or an item without a name, and no menu
// at all for a name that names none.
TEST(ServerAdminUser, PopupMenuGivesTheScriptThePickedItem) {
    if (!onOwnDisplay()) return;
    const std::string text = document({"pick", "nomenu", "dialogname"},
                                      "def buttonClicked(name) {\n"
                                      "  if (name == \"pick\") { Log(\"popup=[\" + ShowPopupMenu(\"hubMenu\") + \"]\"); }\n"
                                      "  if (name == \"nomenu\") { Log(\"popup=[\" + ShowPopupMenu(\"noSuchMenu\") + \"]\"); }\n"
                                      "  if (name == \"dialogname\") { Log(\"popup=[\" + ShowPopupMenu(\"mainDialog\") + \"]\"); }\n"
                                      "}\n",
                                      "  <object class=\"wxMenu\" name=\"hubMenu\">\n"
                                      "    <object class=\"wxMenuItem\" name=\"restartHub\"><label>Restart</label></object>\n"
                                      "    <object class=\"wxMenuItem\" name=\"resetHub\"><label>Reset</label></object>\n"
                                      "    <object class=\"separator\"/>\n"
                                      "    <object class=\"wxMenuItem\"><label>Unnamed</label></object>\n"
                                      "  </object>\n");
    struct Case {
        const char* button;
        std::vector<std::string> keys;  // typed once the menu shows
        const char* logged;
        bool menuShown;
    };
    const std::vector<Case> cases = {
        {"pick", {"Down", "Return"}, "popup=[restartHub]", true},
        {"pick", {"Down", "Down", "Return"}, "popup=[resetHub]", true},
        {"pick", {"Escape"}, "popup=[]", true},
        {"pick", {"Up", "Return"}, "popup=[]", true},  // the last item has no name
        {"nomenu", {}, "popup=[]", false},
        {"dialogname", {}, "popup=[]", false},
    };

    GuiHarness h("admin-popup");
    ASSERT_TRUE(h.start());
    std::vector<int> menusShown(cases.size(), 0);
    size_t current = 0;
    // A menu whose keys were lost would hold the run for ever: one still open a
    // while after its keys is closed with Escape, and its case fails.
    wxTimer closer;
    size_t typedFor = 0;
    closer.Bind(wxEVT_TIMER, [&](wxTimerEvent&) {
        if (current != typedFor) return;  // its click has returned: the menu went
        ADD_FAILURE() << "the menu of case " << typedFor << " was still open after its keys";
        xdotool({"key", "Escape"});
        closer.StartOnce(30000);
    });
    runDriven(
        h, text,
        [&](wxDialog* d) {
            d->Bind(wxEVT_MENU_OPEN, [&, d](wxMenuEvent& e) {
                e.Skip();
                ++menusShown[current];
                // Typed once the menu has taken the keyboard, as a user would. The
                // keys are this menu's: on a busy machine the call may come when
                // the loop below has gone on.
                const size_t shown = current;
                d->CallAfter([&, shown] {
                    std::vector<std::string> args = {"key", "--delay", "50"};
                    args.insert(args.end(), cases[shown].keys.begin(), cases[shown].keys.end());
                    EXPECT_EQ(xdotool(args).exitCode, 0);
                    typedFor = shown;
                    closer.StartOnce(30000);
                });
            });
            for (current = 0; current < cases.size(); ++current) click(d->FindWindow(cases[current].button));
            d->EndModal(wxID_OK);
        },
        [](wxDialog*) { return int(wxID_CANCEL); });
    closer.Stop();

    std::vector<std::string> expected;
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        expected.push_back(cases[i].logged);
        EXPECT_EQ(menusShown[i], cases[i].menuShown ? 1 : 0);
    }
    EXPECT_EQ(loggedLines(readFile(h.folder + "/velm.log"), "popup="), expected);
}

// A path the user chose in a file dialog of the run is the script's to write,
// read and delete; the dialog hands over exactly what the user typed, and a
// cancelled dialog hands over nothing.
TEST(ServerAdminUser, FileDialogsHandTheChosenPathToTheFileFunctions) {
    if (!onOwnDisplay()) return;
    const std::string text = document(
        {"save", "open"},
        "def buttonClicked(name) {\n"
        "  var p = \"\";\n"
        "  if (name == \"save\") { p = SelectFileForSave(\"report.bin\", \"Reports (*.bin)|*.bin\"); }\n"
        "  if (name == \"open\") { p = SelectFileForOpen(\"All files (*)|*\"); }\n"
        "  Log(name + \"=[\" + p + \"]\");\n"
        "  if (p == \"\") { return; }\n"
        "  if (name == \"save\") { AppendFile(p, \"4142\"); AppendFile(p, \"00ff\"); }\n"
        "  Log(name + \" size=\" + to_string(GetFileSize(p)) + \" data=\" + GetFileData(p));\n"
        "  try { GetFileSize(p + \".other\"); Log(name + \" other=read\"); } catch (e) { Log(name + \" other=refused\"); }\n"
        "  if (name == \"open\") { Log(name + \" deleted=\" + to_string(DeleteFile(p))); }\n"
        "}\n");
    const std::string saved = testenv::path("chosen/saved.bin");
    const std::string existing = testenv::path("chosen/hub-config.bin");
    writeFile(existing, std::string("\x01\xfe", 2));

    struct Case {
        const char* button;
        const char* title;               // of the file dialog
        std::vector<std::string> typed;  // xdotool commands once it has the focus
    };
    // Each typing leaves the same text however much of an earlier one arrived:
    // Ctrl+L takes the open dialog's location entry, Ctrl+A selects what it holds.
    const std::vector<Case> cases = {
        {"save", "Save File", {"key ctrl+a", "type " + saved, "key Return"}},
        {"open", "Select File", {"key ctrl+l", "key ctrl+a", "type " + existing, "key Return"}},
        {"open", "Select File", {"key Escape"}},
    };

    GuiHarness h("admin-files");
    ASSERT_TRUE(h.start());
    size_t current = 0;
    std::vector<wxString> shown(cases.size());
    // The file dialog of the case on the screen (GUI thread only), whether it has
    // gone, and whether the user below gave it up: then it is ended as cancelled,
    // shown or not yet.
    wxDialog* fileDialog = nullptr;
    std::atomic<bool> fileDialogGone{false};
    std::atomic<bool> givenUp{false};
    // The user, beside the program: waits for the file dialog to show, focuses it
    // and types. Off the GUI thread, so that the dialog is drawn meanwhile. A
    // dialog still there a while after its keys gets them again; one the user
    // gives up is ended, so that the run fails rather than waiting for ever.
    auto user = [&](const Case& c) {
        if (givenUp) return;  // the run has failed already; its dialogs are ended
        const auto giveUp = [&] {
            givenUp = true;
            wxTheApp->CallAfter([&] {
                if (fileDialog) fileDialog->EndModal(wxID_CANCEL);
            });
        };
        const std::string id = visibleWindow(c.title, 60s);
        if (id.empty()) {
            ADD_FAILURE() << c.title << " did not show";
            return giveUp();
        }
        constexpr int kTypings = 3;
        for (int typing = 1; typing <= kTypings; ++typing) {
            xdotool({"windowfocus", "--sync", id});
            for (const std::string& command : c.typed) {
                const size_t blank = command.find(' ');
                xdotool({command.substr(0, blank), "--delay", "20", command.substr(blank + 1)});
            }
            if (testenv::waitFor([&] { return fileDialogGone.load(); }, 30s)) return;
        }
        ADD_FAILURE() << c.title << " was still open after its keys were typed " << kTypings << " times";
        giveUp();
    };
    runDriven(
        h, text,
        [&](wxDialog* d) {
            for (current = 0; current < cases.size(); ++current) {
                fileDialogGone = false;
                std::thread typist(user, cases[current]);
                click(d->FindWindow(cases[current].button));
                typist.join();
                fileDialog = nullptr;
            }
            d->EndModal(wxID_OK);
        },
        [&](wxDialog* d) {
            if (auto* f = dynamic_cast<wxFileDialog*>(d)) {
                // As the script asked for it, over the main window.
                const long style = f->GetWindowStyle();
                shown[current] = f->GetMessage() + ", " + f->GetWildcard() + ", " + f->GetFilename() +
                                 ((style & wxFD_SAVE) ? ", save" : "") + ((style & wxFD_OPEN) ? ", open" : "") +
                                 ((style & wxFD_OVERWRITE_PROMPT) ? ", overwrite prompt" : "") +
                                 ((style & wxFD_FILE_MUST_EXIST) ? ", must exist" : "") +
                                 (f->GetParent() == h.gui()->frame() ? ", main window" : ", another parent");
                if (givenUp) return int(wxID_CANCEL);
                fileDialog = f;
                f->Bind(wxEVT_DESTROY, [&](wxWindowDestroyEvent& e) {
                    e.Skip();
                    fileDialogGone = true;
                });
                return int(wxID_NONE);  // shown for real: the keys answer it
            }
            return int(wxID_CANCEL);
        });

    EXPECT_EQ(shown, (std::vector<wxString>{
                         "Save File, Reports (*.bin)|*.bin, report.bin, save, overwrite prompt, main window",
                         "Select File, All files (*)|*, , open, must exist, main window",
                         "Select File, All files (*)|*, , open, must exist, main window",
                     }));
    const std::string log = readFile(h.folder + "/velm.log");
    EXPECT_EQ(loggedLines(log, "save"), (std::vector<std::string>{
                                            "save=[" + saved + "]",
                                            "save size=4 data=\\\\x41\\\\x42\\\\x00\\\\xff",
                                            "save other=refused",
                                        }));
    EXPECT_EQ(loggedLines(log, "open"), (std::vector<std::string>{
                                            "open=[" + existing + "]",
                                            "open size=2 data=\\\\x01\\\\xfe",
                                            "open other=refused",
                                            "open deleted=true",
                                            "open=[]",
                                        }));
    EXPECT_EQ(readFile(saved), std::string("AB\x00\xff", 4));
    EXPECT_FALSE(std::filesystem::exists(existing));
}
