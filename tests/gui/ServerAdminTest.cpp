// The hub administration run in the real desktop application: the password
// prompt, the key the password gives, the hub's document deciphered and shown as
// a dialog, and the run against a stand-in hub that serves such a document and
// answers its requests. A run leaves nothing behind: no document in the memory
// file system, no run marked open.

#include <gtest/gtest.h>
#include <wx/checkbox.h>
#include <wx/choice.h>
#include <wx/filedlg.h>
#include <wx/filesys.h>
#include <wx/textctrl.h>
#include <wx/textdlg.h>
#include <wx/timer.h>
#include <wx/xrc/xmlres.h>

#include <algorithm>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "manager/admin/ServerAdminController.h"
#include "manager/core/CustomLog.h"
#include "manager/core/Globals.h"
#include "manager/core/LogItemEvent.h"
#include "manager/events/AppEvents.h"
#include "manager/events/EncryptedRequest.h"
#include "manager/events/RemoteExecResponse.h"
#include "manager/events/StartServerAdminPayload.h"
#include "tests/gui/GuiHarness.h"
#include "tests/support/AssertCapture.h"
#include "tests/support/FileText.h"
#include "tests/support/HubSimProcess.h"
#include "tests/support/ProcStatus.h"
#include "tests/support/TestEnv.h"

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

// A dialog of a button, a choice, a combo box, a multi-line text, a single-line
// text and `script`.
std::string scriptDocument(const std::string& script) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<resource xmlns=\"http://www.wxwidgets.org/wxxrc\" version=\"2.5.3.0\">\n"
           "  <object class=\"wxDialog\" name=\"mainDialog\"><title>t</title>\n"
           "    <object class=\"wxBoxSizer\"><orient>wxVERTICAL</orient>\n"
           "      <object class=\"sizeritem\"><object class=\"wxButton\" name=\"ok\"><label>OK</label></object></object>\n"
           "      <object class=\"sizeritem\"><object class=\"wxChoice\" name=\"list\"/></object>\n"
           "      <object class=\"sizeritem\"><object class=\"wxComboBox\" name=\"combo\"/></object>\n"
           "      <object class=\"sizeritem\"><object class=\"wxTextCtrl\" name=\"text\">"
           "<style>wxTE_MULTILINE</style></object></object>\n"
           "      <object class=\"sizeritem\"><object class=\"wxTextCtrl\" name=\"line\"/></object>\n"
           "    </object>\n"
           "  </object>\n"
           "  <object class=\"script\" name=\"script\"><![CDATA[\n" +
           script + "]]></object>\n</resource>\n";
}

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

// The hub's answer to a request of a run on connection 9, whose password is empty.
void postAnswer(const std::string& a, const std::string& callback, const std::string& context) {
    const std::vector<uint8_t> plain = ServerAdminController::requestPlaintext(a, callback, context);
    const std::vector<uint8_t> data = encipher(std::vector<uint8_t>(8, 0), std::string(plain.begin(), plain.end()));
    appevents::post(ID_REMOTE_EXEC_RESPONSE, RemoteExecResponse(data.data(), data.size(), 9));
}

// The administration dialog while it is shown, or null: looked up afresh each
// time, as the run destroys it.
wxDialog* shownAdminDialog() {
    for (wxWindow* w : wxTopLevelWindows)
        if (auto* d = dynamic_cast<wxDialog*>(w); d && d->IsModal() && d->GetTitle().StartsWith(kTitlePrefix))
            return d;
    return nullptr;
}

// Runs `document` of hub "Hub-9" (connection 9) with the empty password: the
// prompt is answered, and the dialog stays shown while `timer` (started then,
// every 20 ms) stands for the user.
void startRun(GuiHarness& h, const std::string& document, wxTimer& timer) {
    h.modal.answer = [&timer](wxDialog* d) {
        if (auto* prompt = dynamic_cast<wxPasswordEntryDialog*>(d)) {
            prompt->SetValue("");
            return int(wxID_OK);
        }
        if (d->GetTitle().StartsWith(kTitlePrefix)) {
            timer.Start(20);
            return int(wxID_NONE);
        }
        return int(wxID_CANCEL);
    };
    const std::vector<uint8_t> data = encipher(std::vector<uint8_t>(8, 0), document);
    appevents::post(ID_START_SERVER_ADMIN, StartServerAdminPayload(data.data(), data.size(), 9, "Hub-9"));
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
    std::filesystem::remove("/tmp/velm-hub-script-probe");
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
    wxString closingName;
    const auto openDialog = shownAdminDialog;
    std::string failure;
    const auto deadline = std::chrono::steady_clock::now() + testenv::kPatience;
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
            // The user unchecks the box and picks the other mode.
            check->SetValue(false);
            wxCommandEvent unchecked(wxEVT_CHECKBOX, XRCID("autoupdate"));
            unchecked.SetEventObject(check);
            unchecked.SetInt(0);
            check->ProcessWindowEvent(unchecked);
            mode->SetSelection(0);
            wxCommandEvent picked(wxEVT_CHOICE, XRCID("mode"));
            picked.SetEventObject(mode);
            picked.SetString("fast");
            picked.SetInt(0);
            mode->ProcessWindowEvent(picked);
            // An answer from another hub's connection, under the right key: not
            // this run's to read.
            const std::vector<uint8_t> plain =
                ServerAdminController::requestPlaintext("Intruder", "showSetting", "hubname");
            const std::vector<uint8_t> key = ServerAdminController::passwordKey("s3cret-admin");
            std::vector<uint8_t> foreign(plain.size());
            Globals::blowfishEncrypt(key.data(), static_cast<int>(key.size()), plain.data(), foreign.data(),
                                     static_cast<long>(plain.size()));
            appevents::post(ID_REMOTE_EXEC_RESPONSE, RemoteExecResponse(foreign.data(), foreign.size(), 0xFFFF));
        } else if (stage == Filled && hub.countLog({"admin_request", "command=set hubname Lab"}) > 0 &&
                   hub.countLog({"admin_request", "command=set autoupdate 0"}) > 0 &&
                   hub.countLog({"admin_request", "command=set mode fast"}) > 0) {
            stage = Applied;
        } else if (stage == Applied && readFile(h.folder + "/velm.log").find("hub answered ok hubname") !=
                                           std::string::npos) {
            stage = Closing;
            closingName = name ? name->GetValue() : wxString();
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
    EXPECT_EQ(failure, "") << hub.logText() << readFile(h.folder + "/velm.log");
    EXPECT_EQ(stage, Closing);
    EXPECT_EQ(closingName, "Lab");
    EXPECT_TRUE(sawTitle(h.modal, wxString(kTitlePrefix) + "Office-Hub"));
    EXPECT_FALSE(memoryFileExists());
    // The hub saw the script's first reads, deciphered, with their callbacks.
    EXPECT_EQ(hub.countLog({"admin_request", "callback=showSetting context=hubname command=get hubname"}), 1u);
    EXPECT_EQ(hub.countLog({"admin_request", "callback=applied context= command=set hubname Lab"}), 1u);
}

// A hub's answer holding bytes that are no character (F4 B3 96 8C would be a code
// point above U+10FFFF) travels through the run's decoders, the script's strings
// and back to the hub: it reads as U+FFFD everywhere and the toolkit never meets a
// value it cannot write.
TEST(ServerAdmin, HubBytesThatAreNoCharacterReadAsReplacement) {
    HubSimProcess hub(adminScenario("s3cret-admin", "setting = hubname=Off\xF4\xB3\x96\x8C" "ice\non_login = 1\n"));
    ASSERT_TRUE(hub.start());
    GuiHarness h("admin-bytes", settingsFor(hub));
    const wxString shown = wxString::FromUTF8("Off\xEF\xBF\xBDice");
    bool opened = false, applied = false, done = false;
    wxString seen;
    const auto deadline = std::chrono::steady_clock::now() + testenv::kPatience;
    wxTimer timer;
    timer.Bind(wxEVT_TIMER, [&](wxTimerEvent&) {
        wxDialog* admin = shownAdminDialog();
        if (!admin || done) return;
        auto* name = dynamic_cast<wxTextCtrl*>(admin->FindWindow("hubname"));
        if (!applied && name && !name->GetValue().empty()) {
            applied = true;
            seen = name->GetValue();
            wxCommandEvent click(wxEVT_BUTTON, XRCID("apply"));
            click.SetEventObject(admin->FindWindow("apply"));
            admin->FindWindow("apply")->ProcessWindowEvent(click);
        } else if ((applied && readFile(h.folder + "/velm.log").find("hub answered ok hubname") != std::string::npos) ||
                   std::chrono::steady_clock::now() > deadline) {
            done = true;
            admin->EndModal(wxID_OK);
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
            return int(wxID_NONE);
        }
        return int(wxID_OK);
    };
    ASSERT_TRUE(h.start());
    AssertCapture asserts;  // after the start, which installs the program's own handler
    ASSERT_TRUE(h.pumpUntil([&] { return opened; }));
    ASSERT_TRUE(h.pumpUntil([&] { return !ServerAdminController::isRunning(); }));
    timer.Stop();
    EXPECT_EQ(asserts.failures(), 0) << asserts.last();
    EXPECT_EQ(readFile(h.folder + "/velm.log").find("assert:"), std::string::npos);
    EXPECT_EQ(seen, shown);
    // What the script sent back is the replacement character's UTF-8.
    EXPECT_EQ(hub.countLog({"admin_request", "command=set hubname Off\xEF\xBF\xBDice"}), 1u)
        << hub.logText() << readFile(h.folder + "/velm.log");
}

namespace {

// A dialog with one control of each kind, and a script that calls the run's
// functions and logs each result as "name=value".
const std::string kBindingsDocument =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<resource xmlns=\"http://www.wxwidgets.org/wxxrc\" version=\"2.5.3.0\">\n"
    "  <object class=\"wxDialog\" name=\"mainDialog\"><title>t</title>\n"
    "    <object class=\"wxBoxSizer\"><orient>wxVERTICAL</orient>\n"
    "      <object class=\"sizeritem\"><object class=\"wxTextCtrl\" name=\"name\"/></object>\n"
    "      <object class=\"sizeritem\"><object class=\"wxComboBox\" name=\"combo\"/></object>\n"
    "      <object class=\"sizeritem\"><object class=\"wxCheckBox\" name=\"flag\"><label>Flag</label></object>"
    "</object>\n"
    "      <object class=\"sizeritem\"><object class=\"wxChoice\" name=\"mode\"><content><item>fast</item>"
    "<item>safe</item></content></object></object>\n"
    "      <object class=\"sizeritem\"><object class=\"wxRadioButton\" name=\"radio\"><label>R</label></object>"
    "</object>\n"
    "      <object class=\"sizeritem\"><object class=\"wxButton\" name=\"go\"><label>Go</label></object></object>\n"
    "    </object>\n"
    "  </object>\n"
    "  <object class=\"script\" name=\"script\"><![CDATA[\n"
    "def show(k, v) { Log(k + \"=\" + to_string(v)); }\n"
    "show(\"substr_2_-1\", SubStr(\"abcdef\", 2, -1));\n"
    "show(\"substr_2_2\", SubStr(\"abcdef\", 2, 2));\n"
    "show(\"substr_6_3\", \"[\" + SubStr(\"abcdef\", 6, 3) + \"]\");\n"
    "try { SubStr(\"abcdef\", 7, 1); show(\"substr_7\", \"no error\"); } catch (e) { show(\"substr_7\", \"error\"); }\n"
    "try { SubStr(\"abcdef\", -1, 1); show(\"substr_-1\", \"no error\"); } catch (e) { show(\"substr_-1\", \"error\"); }\n"
    "show(\"sizet_-1\", SizeT(-1));\n"
    "show(\"sizet_5\", SizeT(5));\n"
    "show(\"trim\", \"[\" + RemoveCRLFAndTrim(\"  line\\r\\n\") + \"]\");\n"
    "show(\"trim_inner\", \"[\" + RemoveCRLFAndTrim(\"a \\r\\n b\") + \"]\");\n"
    "show(\"len\", wxStringLen(wxString(\"h\xc3\xa9llo\xf0\x9f\x98\x80\")));\n"
    "show(\"version\", GetClientVersion());\n"
    "var t = StringTokenizer(\"a,b,,c,\", \",\");\n"
    "var toks = \"\";\n"
    "while (HasMoreTokens(t)) { toks += \"[\" + StdString(GetNextToken(t)) + \"]\"; }\n"
    "DeleteStringTokenizer(t);\n"
    "show(\"tokens\", toks);\n"
    "try { HasMoreTokens(t); show(\"deleted_tokenizer\", \"usable\"); } catch (e) { show(\"deleted_tokenizer\", "
    "\"error\"); }\n"
    "TextCtrl(\"name\").SetValue(wxString(\"hello\"));\n"
    "show(\"text\", StdString(TextCtrl(\"name\").GetValue()));\n"
    "try { CheckBox(\"name\").IsChecked(); show(\"wrong_class\", \"usable\"); } catch (e) { show(\"wrong_class\", "
    "\"null\"); }\n"
    "try { TextCtrl(\"nothing\").GetValue(); show(\"missing\", \"usable\"); } catch (e) { show(\"missing\", "
    "\"null\"); }\n"
    "CheckBox(\"flag\").SetValue(true);\n"
    "show(\"checked\", CheckBox(\"flag\").IsChecked());\n"
    "Choice(\"mode\").SetSelection(1);\n"
    "show(\"choice\", Choice(\"mode\").GetSelection());\n"
    "SetStringSelection(Choice(\"mode\"), wxString(\"FAST\"));\n"
    "show(\"choice_any_case\", Choice(\"mode\").GetSelection());\n"
    "SetStringSelection(Choice(\"mode\"), wxString(\"none\"));\n"
    "show(\"choice_no_match\", Choice(\"mode\").GetSelection());\n"
    "Append(Choice(\"mode\"), wxString(\"extra\"));\n"
    "SetStringSelection(Choice(\"mode\"), wxString(\"extra\"));\n"
    "show(\"append\", Choice(\"mode\").GetSelection());\n"
    "ComboBox(\"combo\").SetValue(wxString(\"typed\"));\n"
    "show(\"combo\", StdString(ComboBox(\"combo\").GetValue()));\n"
    "RadioButton(\"radio\").SetValue(true);\n"
    "show(\"radio\", RadioButton(\"radio\").GetValue());\n"
    "Button(\"go\").SetLabel(\"Go now\");\n"
    "show(\"by_label\", Enable(GetControl(\"Go now\"), false));\n"
    "show(\"input\", GetTextInput(\"Name?\", \"default\"));\n"
    "show(\"yes\", YesNoMsgBox(\"Sure?\"));\n"
    "show(\"popup_missing\", \"[\" + ShowPopupMenu(\"none\\r\\n2001-02-03 04:05:06 ERROR :FORGED\") + \"]\");\n"
    "try { GetFileSize(\"/etc/hostname\"); show(\"unchosen\", \"read\"); } catch (e) { show(\"unchosen\", "
    "\"error\"); }\n"
    "RemoteExec(\"status\");\n"
    "SetAdminPassword(\"new\");\n"
    "RemoteExec(\"after\", \"cb\", \"ctx\");\n"
    "show(\"password\", GetAdminPassword());\n"
    "print(\"printed\");\n"
    "var p = \"p\"; for (var i = 0; i < 12; ++i) { p += p }\n"
    "print(p);\n"
    "]]></object>\n"
    "</resource>\n";

}  // namespace

// Every function of the run from a script, each result against its expected
// text; then the requests the script sent, deciphered with the keys they must use.
TEST(ServerAdmin, ScriptFunctionsOfTheRun) {
    GuiHarness h("admin-bindings");
    ASSERT_TRUE(h.start());
    h.modal.answer = [&](wxDialog* d) {
        if (auto* prompt = dynamic_cast<wxPasswordEntryDialog*>(d)) {
            prompt->SetValue("");
            return int(wxID_OK);
        }
        if (dynamic_cast<wxTextEntryDialog*>(d)) return int(wxID_CANCEL);
        if (dynamic_cast<wxMessageDialog*>(d)) return int(wxID_YES);
        return int(wxID_CANCEL);
    };
    std::vector<EncryptedRequest> requests, passwordChanges;
    auto capture = [](std::vector<EncryptedRequest>* into) {
        return [into](wxThreadEvent& e) {
            if (auto p = appevents::payload<EncryptedRequest>(e)) into->push_back(*p);
            e.Skip();
        };
    };
    wxEvtHandler* bus = appevents::busTarget();
    auto onRequest = capture(&requests);
    auto onPassword = capture(&passwordChanges);
    bus->Bind(wxEVT_THREAD, onRequest, ID_REMOTE_EXEC);
    bus->Bind(wxEVT_THREAD, onPassword, ID_SET_ADMIN_PASSWORD);

    const std::vector<uint8_t> data = encipher(std::vector<uint8_t>(8, 0), kBindingsDocument);
    appevents::post(ID_START_SERVER_ADMIN, StartServerAdminPayload(data.data(), data.size(), 9, "Hub-9"));
    ASSERT_TRUE(h.pumpUntil([&] { return requests.size() == 2 && passwordChanges.size() == 1; }))
        << readFile(h.folder + "/velm.log");
    ASSERT_TRUE(h.pumpUntil([&] { return !ServerAdminController::isRunning(); }));
    bus->Unbind(wxEVT_THREAD, onRequest, ID_REMOTE_EXEC);
    bus->Unbind(wxEVT_THREAD, onPassword, ID_SET_ADMIN_PASSWORD);

    const std::string log = readFile(h.folder + "/velm.log");
    EXPECT_EQ(log.find("scriptDialogSetup caught"), std::string::npos) << log;
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"substr_2_-1", "cdef"},
        {"substr_2_2", "cd"},
        {"substr_6_3", "[]"},
        {"substr_7", "error"},
        {"substr_-1", "error"},
        {"sizet_-1", "18446744073709551615"},
        {"sizet_5", "5"},
        {"trim", "[line]"},
        {"trim_inner", "[a  b]"},
        {"len", "7"},
        {"version", "3.1.26.1"},
        {"tokens", "[a][b][][c]"},
        {"deleted_tokenizer", "error"},
        {"text", "hello"},
        {"wrong_class", "null"},
        {"missing", "null"},
        {"checked", "true"},
        {"choice", "1"},
        {"choice_any_case", "0"},
        {"choice_no_match", "0"},
        {"append", "2"},
        {"combo", "typed"},
        {"radio", "true"},
        {"by_label", "true"},
        {"input", "default"},
        {"yes", "true"},
        {"popup_missing", "[]"},
        {"unchosen", "error"},
        {"password", "new"},
    };
    for (const auto& [name, value] : expected) {
        SCOPED_TRACE(name);
        EXPECT_NE(log.find(":" + name + "=" + value + "\r\n"), std::string::npos) << log;
    }
    // print's line feed ends its line and is no part of it: 4,096 bytes are
    // written whole.
    EXPECT_NE(log.find("INFO  :printed\r\n"), std::string::npos) << log;
    EXPECT_NE(log.find("INFO  :" + std::string(4096, 'p') + "\r\n"), std::string::npos) << log;
    // The menu the dialog lacks is named in the run's own line, where it starts no
    // line of its own.
    EXPECT_NE(log.find("ERROR :ShowPopupMenu: the dialog has no menu none"), std::string::npos) << log;
    EXPECT_EQ(log.find("\n2001-02-03"), std::string::npos) << log;

    // RemoteExec("status"): 18 bytes, lengths 6, 0, 0, under the key of the empty
    // password; the password change under its own key; the next request under the
    // new password's key.
    auto decipher = [](const std::vector<uint8_t>& key, const std::vector<uint8_t>& in) {
        std::vector<uint8_t> out(in.size());
        Globals::blowfishDecrypt(key.data(), static_cast<int>(key.size()), in.data(), out.data(),
                                 static_cast<long>(in.size()));
        return out;
    };
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].connectionId, 9u);
    EXPECT_EQ(decipher(std::vector<uint8_t>(8, 0), requests[0].data),
              (std::vector<uint8_t>{6, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 's', 't', 'a', 't', 'u', 's'}));
    EXPECT_EQ(decipher(std::vector<uint8_t>(8, 0), passwordChanges[0].data),
              (std::vector<uint8_t>{'n', 'e', 'w', 0}));
    EXPECT_EQ(decipher({'n', 'e', 'w', 0, 0, 0, 0, 0}, requests[1].data),
              ServerAdminController::requestPlaintext("after", "cb", "ctx"));
    EXPECT_EQ(ServerAdminController::requestPlaintext("after", "cb", "ctx"),
              (std::vector<uint8_t>{5, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 'a', 'f', 't', 'e', 'r', 'c', 'b', 'c', 't', 'x'}));
}

// The file functions' encodings: hex text to bytes in pairs (lower-case digits;
// other characters give other bytes, an odd last character is dropped), and bytes
// to escaped hexadecimal text.
TEST(ServerAdmin, FileDataEncodings) {
    const std::vector<std::pair<std::string, std::string>> decoded = {
        {"4142", "AB"}, {"414", "A"}, {"4A", "\x2a"}, {"", ""}, {"00ff", std::string("\0\xff", 2)}};
    for (const auto& [hex, raw] : decoded) EXPECT_EQ(ServerAdminController::hexBytes(hex), raw) << hex;
    EXPECT_EQ(ServerAdminController::escapedHex(std::string("\0\xff", 2)), "\\\\x00\\\\xff");
    EXPECT_EQ(ServerAdminController::escapedHex("A"), "\\\\x41");
    EXPECT_EQ(ServerAdminController::escapedHex(""), "");
}

// A line the script logs is written with at most 4,096 bytes of its visible form,
// cut where a character starts, and the mark counts the bytes of the script's
// text that were cut. A control character or a byte that is no text is written as
// a replacement character of three bytes.
TEST(ServerAdmin, ScriptLogLinesAreCutAsWritten) {
    const std::string e = "\xc3\xa9";  // two bytes
    const auto times = [](const std::string& t, size_t n) {
        std::string r;
        for (size_t i = 0; i < n; ++i) r += t;
        return r;
    };
    const auto shown = [](const std::string& utf8, size_t cut) {
        const wxString head = wxString::FromUTF8(utf8);
        if (cut == 0) return head;
        return head + wxString::Format(cut == 1 ? " [line cut: %zu more byte]" : " [line cut: %zu more bytes]", cut);
    };
    const std::string r = "\xef\xbf\xbd";
    const struct {
        const char* name;
        std::string text;
        wxString written;
    } cases[] = {
        {"empty", "", ""},
        {"at the bound", std::string(4096, 'a'), shown(std::string(4096, 'a'), 0)},
        {"a byte past", std::string(4097, 'a'), shown(std::string(4096, 'a'), 1)},
        {"two bytes past", std::string(4098, 'a'), shown(std::string(4096, 'a'), 2)},
        {"two-byte characters", times(e, 2049), shown(times(e, 2048), 2)},
        {"a character across the bound", "a" + times(e, 2048), shown("a" + times(e, 2047), 2)},
        {"four-byte characters", times("\xf0\x9f\x98\x80", 1025), shown(times("\xf0\x9f\x98\x80", 1024), 4)},
        // each written as three bytes: 1,365 of them fit
        {"control characters", std::string(4096, '\x01'), shown(times(r, 1365), 4096 - 1365)},
        {"a line break", "one\ntwo", shown("one" + r + "two", 0)},
        {"bytes that are no text", std::string(4096, '\x80'), shown(times(r, 1365), 4096 - 1365)},
        {"no text after text", std::string(4094, 'a') + std::string(10, '\xff'), shown(std::string(4094, 'a'), 10)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const wxString line = ServerAdminController::scriptLogLine(c.text);
        EXPECT_EQ(line, c.written);
        const size_t mark = line.find(" [line cut");
        EXPECT_LE(line.substr(0, mark).utf8_string().size(), ServerAdminController::kLogLineBytes);
    }
}

// The key of a password change: the current password's UTF-8 bytes, at least
// eight, with the last byte zero.
TEST(ServerAdmin, PasswordChangeKey) {
    const std::vector<std::pair<wxString, std::vector<uint8_t>>> cases = {
        {"abc", {'a', 'b', 'c', 0, 0, 0, 0, 0}},
        {"abcdefgh", {'a', 'b', 'c', 'd', 'e', 'f', 'g', 0}},
        {"abcdefghij", {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 0}},
        {wxString::FromUTF8("\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9"),
         {0xc3, 0xa9, 0xc3, 0xa9, 0xc3, 0xa9, 0xc3, 0xa9, 0xc3, 0}},
    };
    for (const auto& [password, key] : cases) EXPECT_EQ(ServerAdminController::passwordChangeKey(password), key);
}

// While the dialog runs: a button the script has no buttonClicked for, and the
// hub's answers naming a missing function, a callback that never ends, a
// one-argument and a two-argument callback, and no callback. Errors are logged
// and the dialog stays open and usable.
TEST(ServerAdmin, CallbacksWhileTheDialogRuns) {
    const std::string document =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<resource xmlns=\"http://www.wxwidgets.org/wxxrc\" version=\"2.5.3.0\">\n"
        "  <object class=\"wxDialog\" name=\"mainDialog\"><title>t</title>\n"
        "    <object class=\"wxButton\" name=\"go\"><label>Go</label></object>\n"
        "  </object>\n"
        "  <object class=\"script\" name=\"script\"><![CDATA[\n"
        "def known(a) { Log(\"known=\" + a); }\n"
        "def two(a, c) { Log(\"two=\" + a + \",\" + c); }\n"
        "def spin(a) { while (true) { } }\n"
        "]]></object>\n"
        "</resource>\n";
    GuiHarness h("admin-callbacks");
    ASSERT_TRUE(h.start());
    const std::string logPath = h.folder + "/velm.log";
    const std::vector<std::string> lines = {
        "ERROR :buttonClicked (go) script failed, ",
        "unknown name 'missing'",
        "step limit of 5000000 steps of the script run reached",
        "INFO  :known=A\r\n",
        "INFO  :two=B,ctx\r\n",
        // The hub's answer, as its script logs it: no line of its own, no raw ESC or BEL.
        "INFO  :known=D\xEF\xBF\xBD\xEF\xBF\xBD" "2001-02-03 04:05:06 ERROR :FORGED\xEF\xBF\xBD\xEF\xBF\xBD\r\n",
    };
    bool sent = false, stillOpen = false;
    const auto deadline = std::chrono::steady_clock::now() + testenv::kPatience;
    wxTimer timer;
    timer.Bind(wxEVT_TIMER, [&](wxTimerEvent&) {
        wxDialog* admin = shownAdminDialog();
        if (!admin) return;
        if (!sent) {
            sent = true;
            wxCommandEvent click(wxEVT_BUTTON, XRCID("go"));
            click.SetEventObject(admin->FindWindow("go"));
            admin->FindWindow("go")->ProcessWindowEvent(click);
            postAnswer("x", "missing", "");
            postAnswer("S", "spin", "");
            postAnswer("A", "known", "");
            postAnswer("B", "two", "ctx");
            postAnswer("D\r\n2001-02-03 04:05:06 ERROR :FORGED\x1b\x07", "known", "");
            postAnswer("C", "", "");
            return;
        }
        const std::string log = readFile(logPath);
        bool all = true;
        for (const auto& l : lines) all = all && log.find(l) != std::string::npos;
        if (all || std::chrono::steady_clock::now() > deadline) {
            stillOpen = all && admin->IsShown();
            timer.Stop();
            admin->EndModal(wxID_OK);
        }
    });
    startRun(h, document, timer);
    ASSERT_TRUE(h.pumpUntil([&] { return sent && !ServerAdminController::isRunning(); })) << readFile(logPath);
    timer.Stop();
    EXPECT_TRUE(stillOpen) << readFile(logPath);
    const std::string log = readFile(logPath);
    for (const auto& l : lines) {
        const size_t first = log.find(l);
        EXPECT_NE(first, std::string::npos) << l;
        EXPECT_EQ(log.find(l, first + 1), std::string::npos) << "once: " << l;
    }
    // The answer without a callback called nothing and logged nothing.
    EXPECT_EQ(log.find("=C"), std::string::npos);
    EXPECT_EQ(log.find("\n2001-02-03"), std::string::npos);
    EXPECT_EQ(log.find_first_of("\x1b\x07"), std::string::npos);
}

namespace {

// A run of a dialog function in a loop of 200 calls over a text of 4 MiB.
struct BoundRow {
    const char* name;
    const char* call;  // of s (4 MiB of "9") or w (the same as a wxString)
    const char* setup = "";
};

const std::string kStepLimit = "step limit of 5000000 steps of the script run reached";
const std::string kMemoryLimit = "memory limit of the script run reached (67108864 bytes)";
const char* const kFullList = "as many as a list of the dialog takes";

// How often each of `lines` stands in `log`, all together.
size_t occurrences(const std::string& log, const std::vector<std::string>& lines) {
    size_t n = 0;
    for (const std::string& line : lines)
        for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++n;
    return n;
}

// Each row's loop runs in a run of its own, one after the other, and each ends with
// the error `limit` (the step-limit error unless said), never its "done" line,
// while the dialog stays open.
void expectEachRunEndsAtTheBound(const char* folder, const std::vector<BoundRow>& rows,
                                 const std::string& limit = kStepLimit) {
    std::string script;
    for (const BoundRow& r : rows)
        script += std::string("def loop_") + r.name + "(a) { var s = \"9\"; for (var i = 0; i < 22; ++i) { s += s }; " +
                  "var w = wxString(s); " + r.setup + "for (var i = 0; i < 200; ++i) { " + r.call + " }; Log(\"done " +
                  r.name + "\") }\n";
    const std::string document =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<resource xmlns=\"http://www.wxwidgets.org/wxxrc\" version=\"2.5.3.0\">\n"
        "  <object class=\"wxDialog\" name=\"mainDialog\"><title>t</title>\n"
        "    <object class=\"wxBoxSizer\"><orient>wxVERTICAL</orient>\n"
        "      <object class=\"sizeritem\"><object class=\"wxTextCtrl\" name=\"box\"/></object>\n"
        "      <object class=\"sizeritem\"><object class=\"wxButton\" name=\"hidden\"><label>H</label><hidden>1</hidden>"
        "</object></object>\n"
        "    </object>\n"
        "  </object>\n"
        "  <object class=\"script\" name=\"script\"><![CDATA[\n" + script + "]]></object>\n"
        "</resource>\n";
    GuiHarness h(folder);
    ASSERT_TRUE(h.start());
    const std::string logPath = h.folder + "/velm.log";
    // a run ends at either bound, or with its "done" line
    const auto ended = [&] { return occurrences(readFile(logPath), {kStepLimit, kMemoryLimit, "INFO  :done "}); };
    size_t next = 0;
    bool stillOpen = false;
    wxTimer timer;
    timer.Bind(wxEVT_TIMER, [&](wxTimerEvent&) {
        wxDialog* admin = shownAdminDialog();
        if (!admin || ended() < next) return;
        // One run at a time, each once the one before has ended.
        if (next < rows.size()) {
            postAnswer("x", std::string("loop_") + rows[next++].name, "");
            return;
        }
        stillOpen = admin->IsShown();
        timer.Stop();
        admin->EndModal(wxID_OK);
    });
    startRun(h, document, timer);
    // Each run takes a few seconds on an idle machine, up to ten times that on a
    // loaded one.
    ASSERT_TRUE(h.pumpUntil([&] { return next > 0 && !ServerAdminController::isRunning(); }, testenv::kPatience * 4))
        << readFile(logPath);
    timer.Stop();
    EXPECT_TRUE(stillOpen);
    const std::string log = readFile(logPath);
    EXPECT_EQ(occurrences(log, {limit}), rows.size()) << log;
    for (const BoundRow& r : rows) EXPECT_EQ(log.find(std::string("done ") + r.name), std::string::npos) << r.name;
}

}  // namespace

// The functions given a control's or a menu's name, a path, a password, a log line
// or what goes to the hub convert, copy or encipher it, and an error that quotes it
// costs what it copies: each of 200 calls with a text of 4 MiB counts that against
// the bound (each used to cost a step, or a step per KiB). Each group of runs in a
// dialog of its own.
namespace {

struct BoundRuns {
    const char* name;
    std::vector<BoundRow> rows;
};

void PrintTo(const BoundRuns& r, std::ostream* out) { *out << r.name; }

}  // namespace

// The dialog's own functions count what they read of a text against the run's
// step bound, as the engine's library does: 200 calls over a text of 4 MiB pass
// the bound (each call used to cost one step, and a loop of them held the desktop
// for hours). A run reads some 320 MB before its bound, a minute under the thread
// sanitizer on a busy machine: each function has a dialog of its own.
class BoundFunctionsCountWhatTheyRead : public ::testing::TestWithParam<BoundRuns> {};

TEST_P(BoundFunctionsCountWhatTheyRead, AgainstTheStepBound) {
    expectEachRunEndsAtTheBound("admin-reading", GetParam().rows);
}

INSTANTIATE_TEST_SUITE_P(
    ServerAdmin, BoundFunctionsCountWhatTheyRead,
    ::testing::Values(BoundRuns{"wxString", {{"wxString", "var x = wxString(s)"}}},
                      BoundRuns{"wxStringLen", {{"wxStringLen", "var n = wxStringLen(w)"}}},
                      BoundRuns{"StdString", {{"StdString", "var x = StdString(w)"}}},
                      BoundRuns{"RemoveCRLFAndTrim", {{"RemoveCRLFAndTrim", "var x = RemoveCRLFAndTrim(s)"}}},
                      // the longest text a single-line control takes, 65,534 bytes in
                      // lines of 1,024 characters
                      BoundRuns{"SetValue",
                                {{"SetValue", "SetValue(TextCtrl(\"box\"), tw)",
                                  "var t = SubStr(s, 0, 1023) + \"\\n\"; for (var j = 0; j < 6; ++j) { t += t }; "
                                  "var tw = wxString(SubStr(t, 0, 65534)); "}}}),
    [](const ::testing::TestParamInfo<BoundRuns>& info) { return std::string(info.param.name); });

class BoundFunctionsCountWhatTheyConvertOrSend : public ::testing::TestWithParam<BoundRuns> {};

TEST_P(BoundFunctionsCountWhatTheyConvertOrSend, AgainstTheStepBound) {
    expectEachRunEndsAtTheBound("admin-sending", GetParam().rows);
}

INSTANTIATE_TEST_SUITE_P(
    ServerAdmin, BoundFunctionsCountWhatTheyConvertOrSend,
    ::testing::Values(
        // A dialog for each, as for the reading functions.
        BoundRuns{"GetControl", {{"GetControl", "var c = GetControl(s)"}}},
        BoundRuns{"GetFileSize", {{"GetFileSize", "try { GetFileSize(s) } catch (e) { }"}}},
        BoundRuns{"AppendFile", {{"AppendFile", "try { AppendFile(\"nowhere\", s) } catch (e) { }"}}},
        BoundRuns{"RemoteExec", {{"RemoteExec", "RemoteExec(s)"}}},
        // every label is read where no name matches: the label the script set too (on a
        // hidden button, which the toolkit does not lay out), the longest a button takes
        BoundRuns{"GetControl_past_a_long_label",
                  {{"GetControl_past_a_long_label", "for (var k = 0; k < 12; ++k) { var c = Button(\"none\") }",
                    "var l = SubStr(s, 0, 1023) + \"\\n\"; for (var j = 0; j < 6; ++j) { l += l }; "
                    "Button(\"hidden\").SetLabel(SubStr(l, 0, 65535)); "}}},
        BoundRuns{"SetAdminPassword", {{"SetAdminPassword", "SetAdminPassword(s)"}}},
        // a filter past a file dialog's bound is converted before it is refused
        BoundRuns{"file_dialog", {{"SelectFileForOpen", "try { SelectFileForOpen(s) } catch (e) { }"}}},
        // A menu the dialog lacks and a log line are written to the log, which moves
        // aside a line of 4 MiB and the lines before it: their runs have a log alone.
        BoundRuns{"menu", {{"ShowPopupMenu", "var x = ShowPopupMenu(s)"}}},
        BoundRuns{"Log", {{"Log", "Log(s)"}}},
        BoundRuns{"LogError", {{"LogError", "LogError(s)"}}},
        BoundRuns{"print", {{"print", "print(s)"}}},
        // A long password is converted again for each read and each request's key.
        BoundRuns{"password_read", {{"GetAdminPassword", "var p = GetAdminPassword()", "SetAdminPassword(s); "}}},
        BoundRuns{"password_key",
                  {{"RemoteExec_under_a_long_password", "RemoteExec(\"status\")", "SetAdminPassword(s); "}}},
        // One token after 4 MiB of spaces, and a text of 4 MiB split on a list of 4 MiB
        // of delimiters: the toolkit's tokenizer took hours over each, in one call.
        // The second's token is the whole text, 16 MiB as a wxString: it goes at
        // once, as two of them beside the tokenizer's copy and the texts would pass
        // the memory bound before the step bound.
        BoundRuns{"GetNextToken_after_a_run_of_spaces",
                  {{"GetNextToken_after_a_run_of_spaces",
                    "var t = StringTokenizer(sp, \" \"); var x = GetNextToken(t); DeleteStringTokenizer(t)",
                    "var sp = \" \"; for (var j = 0; j < 22; ++j) { sp += sp }; sp += \"x\"; "}}},
        BoundRuns{"GetNextToken_on_a_long_delimiter_list",
                  {{"GetNextToken_on_a_long_delimiter_list",
                    "var t = StringTokenizer(s, d); GetNextToken(t); DeleteStringTokenizer(t)",
                    "var d = \",\"; for (var j = 0; j < 22; ++j) { d += d }; "}}}),
    [](const ::testing::TestParamInfo<BoundRuns>& info) { return std::string(info.param.name); });

// What a script holds through a tokenizer (a wide copy of its text, 16 MiB for a
// text of 4 MiB) counts against its memory bound while it is held: a loop that
// keeps them ends with the memory-limit error where it makes the third (the text
// and its wxString hold 20 MiB), as a loop keeping strings would. Each used to be
// held outside the bound, and nine fitted in the step bound of one run.
TEST(ServerAdmin, TokenizersKeptInALoopEndAtTheMemoryBound) {
    expectEachRunEndsAtTheBound(
        "admin-kept-tokenizers",
        {{"kept_tokenizers", "kept.push_back(StringTokenizer(s, \",\"))", "var kept = []; "}}, kMemoryLimit);
}

// What a run of answered callbacks left: whether it ended, whether the dialog
// was still open then, and how much the desktop's peak memory grew since the
// dialog opened.
struct CallbacksRun {
    bool ended = false;
    bool stillOpen = false;
    long grownMiB = 0;
};

// Runs `document` and, once its dialog is shown, posts `answers` answers whose
// callback is `callback`; once `ended` counts that many ends, calls `atEnd` on the
// dialog and closes it.
CallbacksRun answerCallbacks(GuiHarness& h, const std::string& document, size_t answers, const char* callback,
                             const std::function<size_t()>& ended,
                             const std::function<void(wxDialog&)>& atEnd = nullptr) {
    CallbacksRun run;
    long openKiB = -1;
    wxTimer timer;
    timer.Bind(wxEVT_TIMER, [&](wxTimerEvent&) {
        wxDialog* admin = shownAdminDialog();
        if (!admin) return;
        if (openKiB < 0) {
            openKiB = statusKiB(::getpid(), "VmRSS:");
            for (size_t i = 0; i < answers; ++i) postAnswer("x", callback, "");
            return;
        }
        if (ended() < answers) return;
        run.stillOpen = admin->IsShown();
        if (atEnd) atEnd(*admin);
        timer.Stop();
        admin->EndModal(wxID_OK);
    });
    startRun(h, document, timer);
    run.ended = h.pumpUntil([&] { return openKiB >= 0 && !ServerAdminController::isRunning(); });
    timer.Stop();
    run.grownMiB = (statusKiB(::getpid(), "VmHWM:") - openKiB) >> 10;
    return run;
}

// What a callback keeps through the dialog's functions: tokenizers of a 4 MiB text,
// or its items appended to a list control.
struct HeldRow {
    const char* name;
    const char* keep;  // of s (4 MiB of "9"), w (the same as a wxString) or item (64 of
                       // them), in a loop of 200
    const char* ends;  // the line every run ends with
};

void PrintTo(const HeldRow& r, std::ostream* os) { *os << r.name; }

class HeldAcrossCallbacks : public ::testing::TestWithParam<HeldRow> {};

// A hub that keeps answering, each answer's callback keeping what the row keeps:
// what the first run kept still counts in every later one, so each later run ends
// with the error of the bound (the memory bound, a list's number of items) where
// it keeps its first, the dialog stays open, and the desktop's memory stays
// bounded. Each run used to keep nine tokenizers or some twenty items, 150 MiB and
// more, for as long as the dialog stayed open. Items that the script clears again
// are given back.
TEST_P(HeldAcrossCallbacks, EndAtTheirBound) {
    const HeldRow& row = GetParam();
    constexpr size_t kAnswers = 8;
    const std::string document = scriptDocument(
        "var s = \"9\"; for (var i = 0; i < 22; ++i) { s += s }\n"
        "var w = wxString(s)\n"
        "var item = wxString(SubStr(s, 0, 64))\n"
        "var held = []\n"
        "def keep(a) { for (var i = 0; i < 200; ++i) { " + std::string(row.keep) + " }; Log(\"done\") }\n");
    GuiHarness h(std::string("admin-held-") + row.name);
    ASSERT_TRUE(h.start());
    const std::string logPath = h.folder + "/velm.log";
    const CallbacksRun run = answerCallbacks(h, document, kAnswers, "keep", [&] {
        return occurrences(readFile(logPath), {kStepLimit, kMemoryLimit, kFullList, "INFO  :done"});
    });
    ASSERT_TRUE(run.ended) << readFile(logPath);
    // The peak since the dialog opened: the texts and what the bound lets the
    // script keep, the copies a refused one makes on its way, and what the address
    // sanitizer keeps of freed blocks (up to 256 MiB). What the runs kept before
    // was some 1,150 MiB.
    EXPECT_LT(run.grownMiB, 512);
    EXPECT_TRUE(run.stillOpen);
    const std::string log = readFile(logPath);
    EXPECT_EQ(occurrences(log, {row.ends}), kAnswers) << log;
    EXPECT_EQ(occurrences(log, {kStepLimit}), 0u) << log;
}

INSTANTIATE_TEST_SUITE_P(
    ServerAdmin, HeldAcrossCallbacks,
    ::testing::Values(HeldRow{"tokenizers", "held.push_back(StringTokenizer(s, \",\"))", kMemoryLimit.c_str()},
                      HeldRow{"items_of_a_choice", "for (var j = 0; j < 6; ++j) { Append(Choice(\"list\"), item) }",
                              kFullList},
                      HeldRow{"items_of_a_combo_box",
                              "for (var j = 0; j < 6; ++j) { Append(ComboBox(\"combo\"), item) }", kFullList},
                      // more appends than a list takes, each list cleared again
                      HeldRow{"items_cleared_again", "Append(ComboBox(\"combo\"), item); Clear(ComboBox(\"combo\"))",
                              "INFO  :done"}),
    [](const ::testing::TestParamInfo<HeldRow>& info) { return std::string(info.param.name); });

// The longest line of `text`, its line feed not counted.
size_t longestLine(const std::string& text) {
    size_t longest = 0;
    for (size_t start = 0; start < text.size();) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        longest = std::max(longest, end - start);
        start = end + 1;
    }
    return longest;
}

// What a hub's callbacks give the desktop to show: log lines, labels, texts and
// list items. Each row's `give` runs in the callback of each of several answers.
struct ShownRow {
    const char* name;
    const char* setup;  // once, at the top level
    const char* give;
    const char* ends;  // the line each callback ends with
    // What the desktop shows once the callbacks have run (`records`: what they
    // logged): bounded, or why not.
    std::function<std::string(wxDialog& admin, const std::string& records)> unbounded;
};

void PrintTo(const ShownRow& r, std::ostream* os) { *os << r.name; }

class ShownAcrossCallbacks : public ::testing::TestWithParam<ShownRow> {};

// Each callback gives the desktop back within its bounds: the toolkit is handed
// no text it lays out for long (a label of many lines, a text with a long line or
// of many characters, a list of ever more items) and the log keeps no line of
// megabytes, whether the script's run then ends with its "done" line or with the
// error of the bound; the dialog stays open and the desktop's memory bounded.
// Each used to be handed over whole, at a toolkit time of seconds to minutes per
// callback that no step bound saw, and the log viewer kept 200 lines of any length.
// The records are read as the log viewer gets them: the log file moves aside
// every 32 KiB.
TEST_P(ShownAcrossCallbacks, StayWithinTheirBounds) {
    const ShownRow& row = GetParam();
    constexpr size_t kAnswers = 3;
    const std::string document = scriptDocument(
        "var line = \"a line of sixty-four characters for the text and the label ...\\n\"\n"
        "def times(t, n) { var r = \"\"; for (var i = 0; i < n; ++i) { r += t }; return r }\n" +
        std::string(row.setup) + "\ndef give(a) { " + row.give + "; Log(\"done\") }\n");
    GuiHarness h(std::string("admin-shown-") + row.name);
    ASSERT_TRUE(h.start());
    const std::string logPath = h.folder + "/velm.log";
    std::string records;
    const auto record = [&records](wxThreadEvent& event) {
        if (const auto item = appevents::payload<LogItemEvent>(event))
            records += CustomLog::levelPrefix(static_cast<wxLogLevel>(item->level)) + item->text.utf8_string() + "\n";
        event.Skip();  // the log viewer's too
    };
    appevents::busTarget()->Bind(wxEVT_THREAD, record, ID_LOG_ITEM);
    // a callback ends at the step bound, with the row's line or with its "done" line
    std::vector<std::string> endings = {kStepLimit, "INFO  :done"};
    if (endings[1] != row.ends) endings.push_back(row.ends);
    std::string unbounded = "not seen";
    const CallbacksRun run = answerCallbacks(
        h, document, kAnswers, "give", [&] { return occurrences(records, endings); },
        [&](wxDialog& admin) { unbounded = row.unbounded(admin, records); });
    appevents::busTarget()->Unbind(wxEVT_THREAD, record, ID_LOG_ITEM);
    ASSERT_TRUE(run.ended) << records.substr(0, 4096);
    EXPECT_EQ(unbounded, "");
    EXPECT_TRUE(run.stillOpen);
    // Beside what the address sanitizer keeps of freed blocks (up to 256 MiB).
    EXPECT_LT(run.grownMiB, 400);
    EXPECT_EQ(occurrences(records, {row.ends}), kAnswers) << records.substr(0, 4096);
    EXPECT_EQ(occurrences(records, {kStepLimit}), 0u) << records.substr(0, 4096);
    // The log file holds no line of more than a few KiB.
    EXPECT_LE(longestLine(readFile(logPath + ".0") + readFile(logPath)), 4200u);
}

const char* const kRefused = "is more than a control of the dialog takes";
const char* const kRefusedByAFileDialog = "is more than a file dialog takes";

// The value each single-line control kept, read back after each setting: a value
// is kept whole or refused, and a refused one leaves what the control had.
std::string keptWhole(wxDialog& admin, const std::string& records) {
    for (const char* name : {"line", "combo"}) {
        auto* entry = dynamic_cast<wxTextEntry*>(admin.FindWindow(name));
        if (!entry) return std::string("no control ") + name;
        // the two-byte value was set last, and kept when the longer one was refused
        if (entry->GetValue().utf8_string().size() != ServerAdminController::kEntryBytes)
            return std::string(name) + " holds " + std::to_string(entry->GetValue().utf8_string().size()) + " bytes";
    }
    for (const char* line : {"INFO  :kept line ascii 65534\n", "INFO  :kept line two-byte 32783\n",
                             "INFO  :kept combo ascii 65534\n", "INFO  :kept combo two-byte 32783\n"})
        if (occurrences(records, {line}) != 3) return std::string("not three times: ") + line;
    if (occurrences(records, {kRefused}) != 12) return "not every longer value refused";
    return "";
}

// A file dialog's rows: each callback logged "taken" after the call within the
// bound, and the call past it was refused for `refusal`.
std::function<std::string(wxDialog&, const std::string&)> takenThenRefused(std::string refusal) {
    return [refusal](wxDialog&, const std::string& records) -> std::string {
        if (occurrences(records, {"INFO  :taken\n"}) != 3) return "the value within the bound not taken";
        if (occurrences(records, {refusal}) != 3) return "not refused for " + refusal;
        return "";
    };
}

INSTANTIATE_TEST_SUITE_P(
    ServerAdmin, ShownAcrossCallbacks,
    ::testing::Values(
        // Lines of a MiB go to the log file and the log viewer cut, with a mark; the
        // viewer keeps its 200 lines, each bounded.
        ShownRow{"log_lines",
                 "for (var i = 0; i < 250; ++i) { Log(\"short line \" + to_string(i)) }\n"
                 "var big = \"9\"; for (var i = 0; i < 20; ++i) { big += big }",
                 "for (var i = 0; i < 9; ++i) { Log(big) }", "INFO  :done",
                 [](wxDialog&, const std::string& records) -> std::string {
                     auto* viewer = dynamic_cast<wxTextCtrl*>(wxWindow::FindWindowByName("logTextCtrl"));
                     if (!viewer) return "no log viewer";
                     const std::string shown = viewer->GetValue().utf8_string();
                     if (longestLine(records) > 4200 || longestLine(shown) > 4200)
                         return "a line of " + std::to_string(std::max(longestLine(records), longestLine(shown)));
                     if (occurrences(records, {"[line cut: 1044480 more bytes]"}) != 27) return "no mark of the cut";
                     return "";
                 }},
        // 256 lines: the toolkit lays a label out at a cost that grows with the
        // square of its lines.
        ShownRow{"labels_of_many_lines", "var label = times(line, 256)",
                 "for (var i = 0; i < 10; ++i) { SetLabel(Button(\"ok\"), label) }", kRefused,
                 [](wxDialog& admin, const std::string&) -> std::string {
                     const wxString label = admin.FindWindow("ok")->GetLabel();
                     return label == "OK" ? "" : "a label of " + std::to_string(label.length()) + " characters";
                 }},
        // A message box lays its text out as a label does.
        ShownRow{"message_boxes_of_many_lines", "var label = times(line, 256)",
                 "for (var i = 0; i < 10; ++i) { InfoMsgBox(label) }", kRefused,
                 [](wxDialog&, const std::string&) -> std::string { return ""; }},
        // Of the bounds of a label: 64 lines are taken, 65 refused.
        ShownRow{"a_label_at_its_bound", "var l64 = times(line, 63) + \"last\"; var l65 = line + l64",
                 "SetLabel(Button(\"ok\"), l64); SetLabel(Button(\"ok\"), l65)",
                 kRefused,
                 [](wxDialog& admin, const std::string&) -> std::string {
                     const wxString label = admin.FindWindow("ok")->GetLabel();
                     return label.Freq('\n') == 63 && label.EndsWith("last") ? "" : "the label " + label.utf8_string();
                 }},
        // 256 KiB of short lines, and a short text of one line of 2,048 characters
        // (the toolkit breaks such a line at a cost that grows with its square).
        ShownRow{"texts_of_many_characters", "var t = times(line, 4096)",
                 "for (var i = 0; i < 10; ++i) { SetValue(TextCtrl(\"text\"), wxString(t)) }", kRefused,
                 [](wxDialog& admin, const std::string&) -> std::string {
                     const wxString value = dynamic_cast<wxTextCtrl*>(admin.FindWindow("text"))->GetValue();
                     return value.empty() ? "" : "a text of " + std::to_string(value.length()) + " characters";
                 }},
        ShownRow{"a_text_of_a_long_line", "var t = times(\"x\", 2048)",
                 "for (var i = 0; i < 10; ++i) { SetValue(TextCtrl(\"text\"), wxString(t)) }", kRefused,
                 [](wxDialog& admin, const std::string&) -> std::string {
                     const wxString value = dynamic_cast<wxTextCtrl*>(admin.FindWindow("text"))->GetValue();
                     return value.empty() ? "" : "a text of " + std::to_string(value.length()) + " characters";
                 }},
        // A single-line control keeps 65,534 bytes of a value's UTF-8: each takes
        // that much, in characters of one byte and of two, and refuses a byte more
        // (it used to keep such a value cut).
        ShownRow{"single_line_values_at_their_bound",
                 "var ascii = SubStr(times(times(\"x\", 1023) + \"\\n\", 64), 0, 65534)\n"
                 "var twoByte = times(times(\"\xc3\xa9\", 1023) + \"\\n\", 32) + times(\"\xc3\xa9\", 15)\n"
                 "def set(control, kind, v) {\n"
                 "  SetValue(control, wxString(v))\n"
                 "  Log(\"kept \" + kind + \" \" + to_string(wxStringLen(GetValue(control))))\n"
                 "  try { SetValue(control, wxString(v + \"x\")); Log(\"taken \" + kind) } catch (e) { LogError(e.what()) }\n"
                 "}",
                 "set(TextCtrl(\"line\"), \"line ascii\", ascii); set(TextCtrl(\"line\"), \"line two-byte\", twoByte); "
                 "set(ComboBox(\"combo\"), \"combo ascii\", ascii); set(ComboBox(\"combo\"), \"combo two-byte\", twoByte)",
                 "INFO  :done", keptWhole},
        // A file dialog's filter: 64 patterns in 4,096 characters are taken, a
        // pattern or a character more refused; a proposed name of 4,095 bytes is
        // taken, one of a byte more refused. The toolkit builds the chooser with them
        // before anyone sees it, at a cost that grows faster than their length.
        ShownRow{"file_dialog_filters_of_most_patterns",
                 "var f = \"Files|*.a\" + times(\";*.a\", 31) + \"|More files|*.b\" + times(\";*.b\", 31)",
                 "SelectFileForOpen(f); Log(\"taken\"); SelectFileForOpen(f + \";*.c\")", kRefusedByAFileDialog,
                 takenThenRefused("a filter of 65 patterns")},
        ShownRow{"file_dialog_filters_of_most_characters",
                 "var f = \"Files|*.a\"; f = times(\"x\", 4096 - f.size()) + f",
                 "SelectFileForSave(\"\", f); Log(\"taken\"); SelectFileForSave(\"\", \"x\" + f)",
                 kRefusedByAFileDialog,
                 takenThenRefused("a filter of 4097 characters")},
        ShownRow{"file_dialog_names_of_most_bytes", "var name = times(\"\xc3\xa9\", 2047) + \"a\"",
                 "SelectFileForSave(name, \"\"); Log(\"taken\"); SelectFileForSave(name + \"a\", \"\")",
                 kRefusedByAFileDialog,
                 takenThenRefused("a file name of 4096 bytes")},
        // The largest name and filter the bounds allow, in dialogs one after the
        // other: each callback gives the desktop back (a filter of 64 KiB used to hold
        // it a minute in one dialog, and a name of 4 MiB seconds), and a filter of
        // 64 KiB is refused at once.
        ShownRow{"file_dialogs_of_the_largest_filter_and_name",
                 "var name = times(\"\xc3\xa9\", 2047) + \"a\"\n"
                 "var f = \"Files|*.a;*.b\" + times(\"|Files|*.a;*.b\", 31); f = times(\"\\n\", 4096 - f.size()) + f\n"
                 "var huge = \"x|*.x\" + times(\"|x|*.x\", 10921)",
                 "for (var i = 0; i < 10; ++i) { SelectFileForSave(name, f); SelectFileForOpen(f) }; "
                 "Log(\"taken\"); SelectFileForOpen(huge)",
                 kRefusedByAFileDialog,
                 takenThenRefused("a filter of 65531 characters")},
        // Each append measures the items already there: ten thousand a callback
        // took minutes, and more with each callback.
        ShownRow{"appends_by_the_ten_thousand", "",
                 "for (var i = 0; i < 10000; ++i) { Append(Choice(\"list\"), wxString(\"item \" + to_string(i))) }",
                 kFullList,
                 [](wxDialog& admin, const std::string&) -> std::string {
                     const unsigned n = dynamic_cast<wxChoice*>(admin.FindWindow("list"))->GetCount();
                     return n == ServerAdminController::kListItems ? "" : std::to_string(n) + " items";
                 }}),
    [](const ::testing::TestParamInfo<ShownRow>& info) { return std::string(info.param.name); });

// A password change reaches the hub under the change key (a current password of
// eight bytes or more has its last key byte zeroed), the hub adopts the new
// password, and the run's next request and the hub's answer use the new one.
TEST(ServerAdmin, PasswordChangeIsAdoptedByTheHub) {
    HubSimProcess hub(adminScenario("s3cret-admin", "setting = hubname=Office\n"));
    ASSERT_TRUE(hub.start());
    GuiHarness h("admin-password-change", settingsFor(hub));
    ASSERT_TRUE(h.start());
    ASSERT_TRUE(h.pumpUntil([&] { return hub.countLog({"rx ", "type=11 "}) > 0; }));
    bool opened = false;
    // Ends the dialog should the script never get its answer.
    wxTimer deadline;
    h.modal.answer = [&](wxDialog* d) {
        if (auto* prompt = dynamic_cast<wxPasswordEntryDialog*>(d)) {
            prompt->SetValue("s3cret-admin");
            return int(wxID_OK);
        }
        if (d->GetTitle().StartsWith(kTitlePrefix)) {
            opened = true;
            deadline.Bind(wxEVT_TIMER, [d](wxTimerEvent&) { d->EndModal(wxID_CANCEL); });
            deadline.StartOnce(20000);
            return int(wxID_NONE);  // the real modal loop, ended by the script
        }
        return int(wxID_CANCEL);
    };
    ASSERT_EQ(hub.command("admin password"), "ok");
    ASSERT_TRUE(h.pumpUntil([&] { return opened && !ServerAdminController::isRunning(); }))
        << hub.logText() << readFile(h.folder + "/velm.log");
    deadline.Stop();
    EXPECT_EQ(hub.countLog({"admin_password", "password=changed-admin-pw"}), 1u) << hub.logText();
    EXPECT_EQ(hub.countLog({"admin_request", "callback=shown context= command=get hubname"}), 1u) << hub.logText();
    EXPECT_NE(readFile(h.folder + "/velm.log").find("INFO  :hub answered Office under changed-admin-pw\r\n"),
              std::string::npos);
}
