// The pinned hub certificates against the real application: the dialog lists the
// files of the certificate folder, and every Add and Remove acts on them at once,
// so the folder, the status line and the log are the oracle. The file chooser is
// answered inside the modal-dialog hook.

#include <gtest/gtest.h>
#include <wx/filedlg.h>
#include <wx/listbox.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include <filesystem>
#include <optional>

#include "manager/gui/HubCredentialsDialogController.h"
#include "manager/gui/MainFrame.h"
#include "tests/gui/DialogDriving.h"
#include "tests/gui/GuiHarness.h"
#include "tests/gui/TextFit.h"
#include "tests/support/FileText.h"

namespace fs = std::filesystem;

namespace {

std::vector<wxString> rows(wxListBox* list) {
    std::vector<wxString> out;
    for (unsigned i = 0; i < list->GetCount(); ++i) out.push_back(list->GetString(i));
    return out;
}

// The names in the certificate folder, sorted.
std::vector<std::string> storedFiles(const std::string& folder) {
    std::vector<std::string> out;
    if (fs::exists(folder))
        for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

wxString squeezed(wxString text) {
    text.Replace("\n", "");
    text.Replace(" ", "");
    return text;
}

// The opened credentials dialog's controls, and a user's actions in it.
struct Credentials {
    wxDialog* dialog;
    wxListBox* list;
    wxTextCtrl* serial;
    wxButton* add;
    wxButton* remove;
    wxStaticText* status;

    explicit Credentials(wxDialog* d)
        : dialog(d),
          list(control<wxListBox>(d, "hubCertListBox")),
          serial(control<wxTextCtrl>(d, "serialNumberTextCtrl")),
          add(control<wxButton>(d, "addButton")),
          remove(control<wxButton>(d, "removeButton")),
          status(control<wxStaticText>(d, "updateStatusStaticText")) {}

    // The status line's text without its blanks and line breaks (a long path
    // breaks inside itself); the line must be whole on screen.
    wxString shown() const {
        EXPECT_TRUE(wholeOnScreen(status));
        return squeezed(status->GetLabel());
    }
    // A click on a row, as the toolkit reports it.
    void choose(const wxString& row) {
        const int index = list->FindString(row, true);
        ASSERT_NE(index, wxNOT_FOUND) << row;
        list->SetSelection(index);
        wxCommandEvent ev(wxEVT_LISTBOX, list->GetId());
        ev.SetEventObject(list);
        ev.SetInt(index);
        list->GetEventHandler()->ProcessEvent(ev);
    }
    // "add"/"update"/"off" and "remove"/"off", as the buttons stand.
    std::string buttons() const {
        std::string out = !add->IsEnabled() ? "off" : add->GetLabel() == "&Update" ? "update" : "add";
        if (add->IsEnabled() && add->GetLabel() != "&Update" && add->GetLabel() != "&Add")
            out = "label " + add->GetLabel().utf8_string();
        return out + (remove->IsEnabled() ? " remove" : " off");
    }
};

}  // namespace

class HubCredentials : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(h.start());
        certs = h.folder + "/velmcerts";
        files = h.folder + "/picked";
        fs::create_directories(files);
        fs::create_directories(files + "/a-folder");
    }
    // Opens the dialog and hands it to `script`; each file chooser is answered
    // with the next of `picks` (nullopt: cancelled).
    void run(const std::function<void(Credentials&)>& script, std::vector<std::optional<std::string>> picks = {}) {
        size_t next = 0;
        h.modal.answer = [&](wxDialog* d) -> int {
            if (auto* chooser = dynamic_cast<wxFileDialog*>(d)) {
                choosers.push_back(chooser->GetMessage());
                filters.push_back(chooser->GetWildcard());
                if (next >= picks.size() || !picks[next]) {
                    ++next;
                    return wxID_CANCEL;
                }
                picked = wxString::FromUTF8(*picks[next++]);
                return wxID_OK;
            }
            if (d->GetName() == "addHubCredentials") {
                Credentials c(d);
                script(c);
            }
            return wxID_OK;
        };
        const auto toolkitPath = HubCredentialsDialogController::chosenPath;
        HubCredentialsDialogController::chosenPath = [&](const wxFileDialog&) { return picked; };
        { HubCredentialsDialogController dialog(h.gui()->frame(), *h.app); }
        HubCredentialsDialogController::chosenPath = toolkitPath;
        testenv::pumpEvents();
        h.modal.answer = nullptr;
    }
    std::string log() { return readFile(h.folder + "/velm.log"); }

    GuiHarness h{std::string("hub-credentials-") + testing::UnitTest::GetInstance()->current_test_info()->name()};
    std::string certs, files;
    std::vector<wxString> choosers, filters;
    wxString picked;
};

TEST_F(HubCredentials, ListsAddsReplacesAndRemovesPinnedCertificates) {
    fs::create_directories(certs);
    writeFile(certs + "/ABC.pem", "old ABC");
    writeFile(certs + "/ZED1.pem", "zed");
    writeFile(certs + "/UPPER.PEM", "not a pin the hub link reads");
    writeFile(certs + "/notes.txt", "other file");
    const std::string pem = "-----BEGIN CERTIFICATE-----\nMIIB,with,commas\n-----END CERTIFICATE-----\n";
    writeFile(files + "/hub.pem", pem);
    writeFile(files + "/exact.pem", std::string(HubCredentialsDialogController::kMaxCertificateBytes, 'x'));
    writeFile(files + "/large.pem", std::string(HubCredentialsDialogController::kMaxCertificateBytes + 1, 'x'));

    const wxString loadError = wxString::Format("Can't load certificate '%s'.", files + "/large.pem");
    const wxString openError = wxString::Format("Can't open certificate '%s'.", files + "/missing.pem");
    const wxString folderError = wxString::Format("Can't load certificate '%s'.", files + "/a-folder");
    run(
        [&](Credentials& c) {
            EXPECT_EQ(rows(c.list), (std::vector<wxString>{"ABC", "ZED1"}));
            EXPECT_EQ(c.serial->GetValue(), "");
            EXPECT_EQ(c.shown(), squeezed("Select or type serial number."));
            EXPECT_EQ(c.buttons(), "off off");

            // What typing offers: the ending is kept while typing.
            struct Typed {
                const char* text;
                const char* buttons;
                const char* status;
            };
            const Typed typed[] = {
                {"abc", "update remove", "Update/remove certificate file."},
                {"zed1", "update remove", "Update/remove certificate file."},
                {"new1", "add off", "Add certificate file."},
                {"abc.pem", "add off", "Add certificate file."},
                {"", "off off", "Select or type serial number."},
            };
            for (const Typed& t : typed) {
                c.serial->SetValue(t.text);
                EXPECT_EQ(c.buttons(), t.buttons) << t.text;
                EXPECT_EQ(c.shown(), squeezed(t.status)) << t.text;
            }

            // A cancelled chooser changes nothing, the status line included.
            c.serial->SetValue("new1");
            click(c.add);
            EXPECT_EQ(c.shown(), squeezed("Add certificate file."));
            EXPECT_EQ(storedFiles(certs), (std::vector<std::string>{"ABC.pem", "UPPER.PEM", "ZED1.pem", "notes.txt"}));

            // abc.pem replaces ABC's file: no second row.
            c.serial->SetValue("abc.pem");
            click(c.add);
            EXPECT_EQ(readFile(certs + "/ABC.pem"), pem);
            EXPECT_EQ(rows(c.list), (std::vector<wxString>{"ABC", "ZED1"}));
            EXPECT_EQ(c.shown(), squeezed("Cert saved for Hub 'ABC'."));
            EXPECT_EQ(c.serial->GetValue(), "ABC");
            EXPECT_EQ(c.list->GetStringSelection(), "ABC");
            EXPECT_EQ(c.buttons(), "update remove");

            // Exactly the limit is taken, one byte more is not.
            c.serial->SetValue("new1.PEM");
            click(c.add);
            EXPECT_EQ(fs::file_size(certs + "/NEW1.pem"), HubCredentialsDialogController::kMaxCertificateBytes);
            EXPECT_EQ(rows(c.list), (std::vector<wxString>{"ABC", "NEW1", "ZED1"}));
            EXPECT_EQ(c.shown(), squeezed("Cert saved for Hub 'NEW1'."));
            c.serial->SetValue("big");
            for (const wxString& refusal : {loadError, openError, folderError}) {
                click(c.add);
                EXPECT_EQ(c.shown(), squeezed(refusal));
            }
            EXPECT_FALSE(fs::exists(certs + "/BIG.pem"));

            // Removing a listed row deletes its file and clears the field.
            c.choose("ZED1");
            EXPECT_EQ(c.serial->GetValue(), "ZED1");
            EXPECT_EQ(c.buttons(), "update remove");
            click(c.remove);
            EXPECT_EQ(rows(c.list), (std::vector<wxString>{"ABC", "NEW1"}));
            EXPECT_EQ(c.serial->GetValue(), "");
            EXPECT_EQ(c.buttons(), "off off");
            EXPECT_EQ(c.shown(), squeezed("Select or type serial number."));

            // A file gone behind the dialog's back: logged, and the row stays.
            fs::remove(certs + "/NEW1.pem");
            c.choose("NEW1");
            click(c.remove);
            EXPECT_EQ(rows(c.list), (std::vector<wxString>{"ABC", "NEW1"}));
            EXPECT_EQ(c.serial->GetValue(), "NEW1");
            EXPECT_EQ(c.shown(), squeezed("Update/remove certificate file."));
        },
        {std::nullopt, files + "/hub.pem", files + "/exact.pem", files + "/large.pem", files + "/missing.pem",
         files + "/a-folder"});

    EXPECT_EQ(storedFiles(certs), (std::vector<std::string>{"ABC.pem", "UPPER.PEM", "notes.txt"}));
    ASSERT_EQ(choosers.size(), 6u);
    EXPECT_EQ(choosers[0], "Choose a credential file");
    EXPECT_EQ(filters[0], "PEM files (*.pem)|*.pem|All files (*.*)|*.*");
    for (const wxString& text : {loadError, openError, folderError, wxString("Can't remove velmcerts/NEW1.pem")})
        EXPECT_NE(log().find(text.utf8_string()), std::string::npos) << text << "\n" << log();
}

// Names no hub can have are refused before a file is asked for; a store that
// fails (no certificate folder yet) says so and leaves nothing behind.
TEST_F(HubCredentials, RefusesNamesNoHubCarriesAndReportsAFailedStore) {
    writeFile(files + "/hub.pem", "pem");
    const char* const nameRefusal =
        "A serial number holds only letters, digits, '.', '_' and '-', and does not start with '.'.";
    const char* const refused[] = {"../ESCAPE", "A/B", "A\\B", ".HIDDEN", "A,B", "A B", "A\tB", "\xc3\x84Z"};
    run(
        [&](Credentials& c) {
            for (const char* name : refused) {
                c.serial->SetValue(wxString::FromUTF8(name));
                click(c.add);
                EXPECT_EQ(c.shown(), squeezed(nameRefusal)) << name;
            }
            c.serial->SetValue("GOOD-1_a.b");
            click(c.add);
            EXPECT_EQ(c.shown(), squeezed("Can't store certificate 'velmcerts/GOOD-1_A.B.pem'."));
            EXPECT_EQ(rows(c.list), std::vector<wxString>{});
        },
        {files + "/hub.pem"});
    EXPECT_EQ(choosers.size(), 1u);  // only for the good name
    EXPECT_FALSE(fs::exists(certs));
    EXPECT_FALSE(fs::exists(h.folder + "/ESCAPE.pem"));
    EXPECT_NE(log().find("Can't store certificate 'velmcerts/GOOD-1_A.B.pem'."), std::string::npos) << log();
}
