// The hub administration run in the real desktop application: the password
// prompt, the key the password gives, the hub's document deciphered and shown as
// a dialog, and the run against a stand-in hub that serves such a document and
// answers its requests. A run leaves nothing behind: no document in the memory
// file system, no run marked open.

#include <gtest/gtest.h>
#include <wx/checkbox.h>
#include <wx/choice.h>
#include <wx/filesys.h>
#include <wx/textctrl.h>
#include <wx/textdlg.h>
#include <wx/timer.h>
#include <wx/xrc/xmlres.h>

#include "manager/admin/ServerAdminController.h"
#include "manager/core/Globals.h"
#include "manager/events/AppEvents.h"
#include "manager/events/StartServerAdminPayload.h"
#include "tests/gui/GuiHarness.h"
#include "tests/support/FileText.h"
#include "tests/support/HubSimProcess.h"

namespace {

const char* const kTitlePrefix = "Nimbrel Configuration for ";

const std::string kDocument =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<resource xmlns=\"http://www.wxwidgets.org/wxxrc\" version=\"2.5.3.0\">\n"
    "  <object class=\"wxDialog\" name=\"mainDialog\"><title>t</title>\n"
    "    <object class=\"wxButton\" name=\"ok\"><label>OK</label></object>\n"
    "  </object>\n"
    "  <object class=\"script\" name=\"script\"><![CDATA[Log(\"admin script ran\");]]></object>\n"
    "</resource>\n";

std::vector<uint8_t> encipher(const std::vector<uint8_t>& key, const std::string& text) {
    std::vector<uint8_t> out(text.size());
    Globals::blowfishEncrypt(key.data(), static_cast<int>(key.size()), reinterpret_cast<const uint8_t*>(text.data()),
                             out.data(), static_cast<long>(text.size()));
    return out;
}

std::vector<uint8_t> bytes(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

bool memoryFileExists() {
    wxFileSystem fs;
    std::unique_ptr<wxFSFile> f(fs.OpenFile("memory:ServerAdmin.xrc"));
    return f != nullptr;
}

bool sawTitle(const ModalAnswers& modal, const wxString& title) {
    for (const auto& s : modal.seen)
        if (s.title == title) return true;
    return false;
}

size_t boxesWith(const ModalAnswers& modal, const wxString& message) {
    size_t n = 0;
    for (const auto& s : modal.seen)
        if (s.message == message) ++n;
    return n;
}

// Types `password` into the prompt; the administration dialog itself is closed
// at once (the hook stands for the user).
void answerPrompt(GuiHarness& h, const wxString& password) {
    h.modal.answer = [password](wxDialog* d) {
        if (auto* prompt = dynamic_cast<wxPasswordEntryDialog*>(d)) {
            prompt->SetValue(password);
            return int(wxID_OK);
        }
        return int(wxID_CANCEL);
    };
}

}  // namespace

// Each password with the key bytes it must give: a document enciphered with that
// key opens the dialog, and one enciphered with a key one byte off is refused with
// the message alone.
TEST(ServerAdmin, PasswordKeyOpensTheDocumentAndAKeyOneByteOffIsRefused) {
    struct Case {
        const char* what;
        wxString password;
        std::vector<uint8_t> key;
    };
    const std::vector<Case> cases = {
        {"empty password: eight zero bytes", wxString(), std::vector<uint8_t>(8, 0)},
        {"short ASCII: zero-filled to eight", "abc", {'a', 'b', 'c', 0, 0, 0, 0, 0}},
        {"eight ASCII characters: its bytes", "abcdefgh", bytes("abcdefgh")},
        {"long password: all of its bytes", "abcdefghijklmnopqrst", bytes("abcdefghijklmnopqrst")},
        {"one two-byte character: zero-filled", wxString::FromUTF8("\xc3\xbc"), {0xc3, 0xbc, 0, 0, 0, 0, 0, 0}},
        {"UTF-8 cut inside a character", wxString::FromUTF8("a\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9"),
         {'a', 0xc3, 0xa9, 0xc3, 0xa9, 0xc3, 0xa9, 0xc3}},
        {"eight characters, more UTF-8 bytes", wxString::FromUTF8("p\xc3\xa4sswo\xc3\xb6rd"),
         bytes("p\xc3\xa4sswo\xc3\xb6")},
        {"surrogate pairs count twice",
         wxString::FromUTF8("\xf0\x9f\x98\x80\xf0\x9f\x98\x80\xf0\x9f\x98\x80\xf0\x9f\x98\x80\xf0\x9f\x98\x80"),
         bytes(std::string("\xf0\x9f\x98\x80\xf0\x9f\x98\x80\xf0\x9f", 10))},
    };
    GuiHarness h("admin-keys");
    ASSERT_TRUE(h.start());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(ServerAdminController::passwordKey(c.password), c.key);
        for (bool offByOne : {false, true}) {
            SCOPED_TRACE(offByOne ? "key one byte off" : "right key");
            std::vector<uint8_t> key = c.key;
            if (offByOne) key.back() ^= 0x01;
            const std::vector<uint8_t> data = encipher(key, kDocument);
            h.modal.seen.clear();
            answerPrompt(h, c.password);
            appevents::post(ID_START_SERVER_ADMIN, StartServerAdminPayload(data.data(), data.size(), 7, "Hub-7"));
            if (offByOne) {
                ASSERT_TRUE(h.pumpUntil([&] { return boxesWith(h.modal, "That password is not correct") > 0; }));
                ASSERT_EQ(h.modal.seen.size(), 2u);
                EXPECT_EQ(h.modal.seen[1].style & (wxOK | wxICON_ERROR), wxOK | wxICON_ERROR);
            } else {
                ASSERT_TRUE(h.pumpUntil([&] { return sawTitle(h.modal, wxString(kTitlePrefix) + "Hub-7"); }));
                h.pumpUntil([] { return false; }, std::chrono::milliseconds(50));
                EXPECT_EQ(boxesWith(h.modal, "That password is not correct"), 0u);
            }
            EXPECT_FALSE(memoryFileExists());
            EXPECT_FALSE(ServerAdminController::isRunning());
        }
    }
    const std::string log = readFile(h.folder + "/velm.log");
    EXPECT_EQ(log.find("serverAdmin failed to load"), std::string::npos);
}

TEST(ServerAdmin, CancelledPromptLeavesNothing) {
    GuiHarness h("admin-cancel");
    ASSERT_TRUE(h.start());
    h.modal.answer = [](wxDialog*) { return int(wxID_CANCEL); };
    const std::vector<uint8_t> data = encipher(std::vector<uint8_t>(8, 0), kDocument);
    const std::string logBefore = readFile(h.folder + "/velm.log");
    appevents::post(ID_START_SERVER_ADMIN, StartServerAdminPayload(data.data(), data.size(), 3, "Hub-3"));
    ASSERT_TRUE(h.pumpUntil([&] { return !h.modal.seen.empty(); }));
    h.pumpUntil([] { return false; }, std::chrono::milliseconds(200));
    ASSERT_EQ(h.modal.seen.size(), 1u);
    EXPECT_EQ(h.modal.seen[0].title, "Enter Password");
    EXPECT_FALSE(memoryFileExists());
    EXPECT_FALSE(ServerAdminController::isRunning());
    EXPECT_EQ(readFile(h.folder + "/velm.log"), logBefore);
}

namespace {

std::string adminScenario(const std::string& password, const std::string& extra = "") {
    return "[hub]\nserial = HUBSIM0001\nname = Office-Hub\n[listen]\naddress = 127.0.0.1\nport = 0\n"
           "[admin]\npassword = " +
           password + "\n" + extra;
}

std::string settingsFor(const HubSimProcess& hub) {
    return "[General]\nAutoFind=0\nEncryptAll=0\n[Settings]\nClientId=gui-test\nManualHubs=" + hub.manualHubList() +
           "\n";
}

}  // namespace

// Documents a hub may send that cannot make a run: each ends in its one error
// line, shows no dialog, and the manager goes on to open the next one.
TEST(ServerAdmin, HostileDocumentsEndInTheirErrorLine) {
    HubSimProcess hub(adminScenario("hubpass1"));
    ASSERT_TRUE(hub.start());
    GuiHarness h("admin-hostile", settingsFor(hub));
    ASSERT_TRUE(h.start());
    ASSERT_TRUE(h.pumpUntil([&] { return hub.countLog({"rx ", "type=11 "}) > 0; }));
    answerPrompt(h, "hubpass1");

    struct Case {
        const char* document;
        std::vector<std::string> line;
    };
    const std::vector<Case> cases = {
        {"malformed", {"serverAdmin failed to load, did you enter the correct password?"}},
        {"nodialog", {"No serverAdminDialog found in admin script!"}},
        {"noscript", {"There is no script associated with this admin gui!"}},
        {"throws", {"scriptDialogSetup caught script exception", "hub script failed on purpose"}},
        {"recursion", {"scriptDialogSetup caught script exception"}},
        {"files", {"scriptDialogSetup caught script exception", "/tmp/velm-hub-script-probe", "not chosen"}},
    };
    const std::string logPath = h.folder + "/velm.log";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.document);
        h.modal.seen.clear();
        // Each case looks for its own line, written after this point.
        const size_t from = readFile(logPath).size();
        ASSERT_EQ(hub.command(std::string("admin ") + c.document), "ok");
        auto hasLine = [&] {
            const std::string log = readFile(logPath);
            size_t at = log.find(c.line[0], from);
            if (at == std::string::npos) return false;
            const std::string line = log.substr(at, log.find('\n', at) - at);
            for (const auto& part : c.line)
                if (line.find(part) == std::string::npos) return false;
            return true;
        };
        ASSERT_TRUE(h.pumpUntil(hasLine));
        EXPECT_FALSE(sawTitle(h.modal, wxString(kTitlePrefix) + "Office-Hub"));
        EXPECT_FALSE(memoryFileExists());
        EXPECT_FALSE(ServerAdminController::isRunning());
    }
    EXPECT_FALSE(std::filesystem::exists("/tmp/velm-hub-script-probe"));
    // The manager goes on: the hub's good document still opens.
    h.modal.seen.clear();
    ASSERT_EQ(hub.command("admin settings"), "ok");
    ASSERT_TRUE(h.pumpUntil([&] { return sawTitle(h.modal, wxString(kTitlePrefix) + "Office-Hub"); }));
}

// The whole run: the hub's dialog opens with the hub's settings that its answers
// filled in, a change in the dialog reaches the hub as the right request, and
// closing the dialog through the script ends the run and releases it.
TEST(ServerAdmin, WholeRunAgainstTheStandInHub) {
    HubSimProcess hub(adminScenario("s3cret-admin", "setting = hubname=Office\nsetting = autoupdate=1\n"
                                                    "setting = mode=safe\non_login = 1\n"));
    ASSERT_TRUE(hub.start());
    GuiHarness h("admin-run", settingsFor(hub));

    enum Stage { Waiting, Filled, Applied, Closing } stage = Waiting;
    bool opened = false;
    // The open administration dialog, looked up afresh: the run destroys it.
    auto openDialog = []() -> wxDialog* {
        for (wxWindow* w : wxTopLevelWindows)
            if (auto* d = dynamic_cast<wxDialog*>(w); d && d->IsModal() && d->GetTitle().StartsWith(kTitlePrefix))
                return d;
        return nullptr;
    };
    std::string failure;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    wxTimer timer;
    timer.Bind(wxEVT_TIMER, [&](wxTimerEvent&) {
        wxDialog* admin = openDialog();
        if (!admin) return;
        auto* name = dynamic_cast<wxTextCtrl*>(admin->FindWindow("hubname"));
        auto* check = dynamic_cast<wxCheckBox*>(admin->FindWindow("autoupdate"));
        auto* mode = dynamic_cast<wxChoice*>(admin->FindWindow("mode"));
        if (std::chrono::steady_clock::now() > deadline) {
            failure = "the run did not reach its end at stage " + std::to_string(stage);
            admin->EndModal(wxID_CANCEL);
            return;
        }
        if (stage == Waiting && name && name->GetValue() == "Office" && check && check->IsChecked() && mode &&
            mode->GetStringSelection() == "safe") {
            stage = Filled;
            name->SetValue("Lab");
            wxCommandEvent click(wxEVT_BUTTON, XRCID("apply"));
            click.SetEventObject(admin->FindWindow("apply"));
            admin->FindWindow("apply")->ProcessWindowEvent(click);
        } else if (stage == Filled && hub.countLog({"admin_request", "command=set hubname Lab"}) > 0) {
            stage = Applied;
        } else if (stage == Applied && readFile(h.folder + "/velm.log").find("hub answered ok hubname") !=
                                           std::string::npos) {
            stage = Closing;
            wxCommandEvent click(wxEVT_BUTTON, XRCID("close"));
            click.SetEventObject(admin->FindWindow("close"));
            admin->FindWindow("close")->ProcessWindowEvent(click);
        }
    });
    h.modal.answer = [&](wxDialog* d) {
        if (auto* prompt = dynamic_cast<wxPasswordEntryDialog*>(d)) {
            prompt->SetValue("s3cret-admin");
            return int(wxID_OK);
        }
        if (d->GetTitle().StartsWith(kTitlePrefix)) {
            opened = true;
            timer.Start(20);
            return int(wxID_NONE);  // the real modal loop, ended by the script
        }
        return int(wxID_OK);
    };
    ASSERT_TRUE(h.start());
    ASSERT_TRUE(h.pumpUntil([&] { return opened; }));
    ASSERT_TRUE(h.pumpUntil([&] { return !ServerAdminController::isRunning(); }));
    timer.Stop();
    EXPECT_EQ(failure, "");
    EXPECT_EQ(stage, Closing);
    EXPECT_TRUE(sawTitle(h.modal, wxString(kTitlePrefix) + "Office-Hub"));
    EXPECT_FALSE(memoryFileExists());
    // The hub saw the script's first reads, deciphered, with their callbacks.
    EXPECT_EQ(hub.countLog({"admin_request", "callback=showSetting context=hubname command=get hubname"}), 1u);
    EXPECT_EQ(hub.countLog({"admin_request", "callback=applied context= command=set hubname Lab"}), 1u);
}
