// The known-hubs and hidden-hubs dialogs against the real application: rows come
// from the settings, Add and Remove post their requests at once and the services
// store them, so the settings file and the recorded requests are the oracle. The
// list dialog's script runs inside the modal-dialog hook; the add dialog is
// answered there too, or run for real where its OK button's check matters.

#include <gtest/gtest.h>
#include <wx/listbox.h>
#include <wx/msgdlg.h>
#include <wx/textctrl.h>

#include <cstring>
#include <deque>

#include "manager/events/HostPortPayload.h"
#include "manager/events/MessageBoxEvent.h"
#include "manager/events/StringPayload.h"
#include "manager/gui/HubListDialogs.h"
#include "manager/gui/MainFrame.h"
#include "tests/gui/DialogDriving.h"
#include "tests/gui/GuiHarness.h"
#include "tests/gui/GuiSupport.h"
#include "tests/support/FileText.h"

namespace {

std::string settingsWith(const std::string& line) {
    return "[General]\nAutoFind=0\nEncryptAll=0\n[Settings]\nClientId=gui-test\n" + line + "\n";
}

std::vector<wxString> rows(wxListBox* list) {
    std::vector<wxString> out;
    for (unsigned i = 0; i < list->GetCount(); ++i) out.push_back(list->GetString(i));
    return out;
}

// One step of a user in an opened list dialog.
struct Step {
    enum Kind { Add, AddCancelled, Remove } kind;
    const char* host = "";  // Add: the host typed; Remove: the row selected
    const char* port = nullptr;  // Add: typed in advanced mode; nullptr keeps the default.
                                 // Remove: anything but nullptr selects no row
};

// Opens the dialog of type D once and plays the steps; returns the rows at
// opening. The add dialog's fields are checked against `addFields` at each Add
// when given (host, port).
template <typename D>
std::vector<wxString> play(GuiHarness& h, const std::vector<Step>& steps,
                           std::vector<std::pair<wxString, wxString>>* addFields = nullptr) {
    std::vector<wxString> atOpening;
    std::deque<Step> pending(steps.begin(), steps.end());
    h.modal.answer = [&](wxDialog* dialog) -> int {
        if (dialog->GetName() == "specifyHubsDialog" || dialog->GetName() == "hideHubsDialog") {
            auto* list = control<wxListBox>(dialog, "listBox");
            atOpening = rows(list);
            while (!pending.empty()) {
                const Step s = pending.front();
                if (s.kind == Step::Remove) {
                    pending.pop_front();
                    for (unsigned i = 0; i < list->GetCount(); ++i) list->Deselect(static_cast<int>(i));
                    if (s.port == nullptr) {
                        const int row = list->FindString(s.host, true);
                        EXPECT_NE(row, wxNOT_FOUND) << s.host;
                        list->SetSelection(row);
                    }
                    click(control<wxButton>(dialog, "delButton"));
                } else {
                    click(control<wxButton>(dialog, "addButton"));
                }
            }
            return wxID_OK;
        }
        if (dialog->GetName() == "addKnownHubDialog" || dialog->GetName() == "addHidenHubDialog") {
            const Step s = pending.front();
            pending.pop_front();
            auto* host = dynamic_cast<wxTextCtrl*>(dialog->FindWindow(dialog->GetId() + 1));
            auto* port = dynamic_cast<wxTextCtrl*>(dialog->FindWindow(dialog->GetId() + 2));
            if (addFields) addFields->emplace_back(host->GetValue(), port->GetValue());
            host->SetValue(s.host);
            if (s.port) port->SetValue(s.port);
            return s.kind == Step::Add ? wxID_OK : wxID_CANCEL;
        }
        return wxID_OK;
    };
    D run(h.gui()->frame(), *h.app);
    testenv::pumpEvents();
    h.modal.answer = nullptr;
    return atOpening;
}

}  // namespace

TEST(HubListDialogs, KnownHubsRoundTripThroughTheSettingsInEveryForm) {
    GuiHarness h("known-hubs", settingsWith("ManualHubs=,Hub.One:18575,127.0.0.9:9000"));
    ASSERT_TRUE(h.start());
    RequestRecorder requests({ID_ADD_KNOWN_HUB, ID_REMOVE_KNOWN_HUB, ID_REMOVE_KNOWN_HUB_ID});

    const auto first = play<SpecifyHubsDialogController>(
        h, {
               {Step::Add, "127.0.0.1"},                // standard mode: the default port
               {Step::Add, "[::1]", "18600"},           // IPv6 in brackets (pasted)
               {Step::Add, "::1", "018601"},            // bare IPv6; leading zeros go
               {Step::Add, "hub.one"},                  // listed in other case: asked, no row
               {Step::AddCancelled, "never.local"},     // asks nothing
               {Step::Remove, "127.0.0.9:9000"},
               {Step::Remove, ""},                      // the empty row
           });
    EXPECT_EQ(first, (std::vector<wxString>{"", "Hub.One:18575", "127.0.0.9:9000"}));

    const auto adds = requests.payloads<HostPortPayload>(ID_ADD_KNOWN_HUB);
    ASSERT_EQ(adds.size(), 4u);
    const std::pair<const char*, int> added[] = {{"127.0.0.1", 18575}, {"::1", 18600}, {"::1", 18601}, {"hub.one", 18575}};
    for (size_t i = 0; i < adds.size(); ++i) {
        EXPECT_EQ(adds[i].host, added[i].first);
        EXPECT_EQ(adds[i].port, added[i].second);
    }
    const auto removes = requests.payloads<HostPortPayload>(ID_REMOVE_KNOWN_HUB);
    ASSERT_EQ(removes.size(), 2u);
    EXPECT_EQ(removes[0].host, "127.0.0.9");
    EXPECT_EQ(removes[0].port, 9000);
    EXPECT_EQ(removes[1].host, "");
    EXPECT_EQ(removes[1].port, 0);

    // The next opening shows what the service stored.
    const auto second = play<SpecifyHubsDialogController>(h, {});
    // An IPv6 address is stored and shown in brackets, so that its port reads back.
    EXPECT_EQ(second, (std::vector<wxString>{"", "Hub.One:18575", "127.0.0.1:18575", "[::1]:18600", "[::1]:18601"}));
    EXPECT_NE(readFile(h.ini).find("127.0.0.1:18575,[::1]:18600,[::1]:18601"), std::string::npos)
        << readFile(h.ini);
}

TEST(HubListDialogs, HiddenHubsAskOnceAndKeepACancelledEntry) {
    const char* const hubId = "AbCdEfGhIjKlMnOpQrStUv";  // 22 characters, no ":" or "."
    GuiHarness h("hidden-hubs", settingsWith(std::string("HiddenHubs=127.0.0.5:18575,") + hubId));
    ASSERT_TRUE(h.start());
    RequestRecorder requests({ID_ADD_HIDDEN_HUB, ID_REMOVE_HIDDEN_HUB, ID_SINGLE_MESSAGE_BOX});

    std::vector<std::pair<wxString, wxString>> fields;
    const auto first = play<HideHubsDialogController>(h,
                                                      {
                                                          {Step::AddCancelled, "kept.local", "9999"},
                                                          {Step::Add, "127.0.0.6", "18575"},  // the cancelled port was still there
                                                          {Step::Add, "127.0.0.5"},  // listed: asks nothing
                                                          {Step::Add, "[::1]", "18574"},
                                                          {Step::Remove, hubId},  // asks nothing
                                                          {Step::Remove, "127.0.0.5:18575"},
                                                          {Step::Remove, "", ""},  // nothing selected
                                                      },
                                                      &fields);
    EXPECT_EQ(first, (std::vector<wxString>{"127.0.0.5:18575", hubId}));
    // A cancelled Add leaves its text for the next one; a confirmed one clears it.
    ASSERT_EQ(fields.size(), 4u);
    EXPECT_EQ(fields[0], std::make_pair(wxString(), wxString("18575")));
    EXPECT_EQ(fields[1], std::make_pair(wxString("kept.local"), wxString("9999")));
    EXPECT_EQ(fields[2], std::make_pair(wxString(), wxString("18575")));

    const auto adds = requests.payloads<HostPortPayload>(ID_ADD_HIDDEN_HUB);
    ASSERT_EQ(adds.size(), 2u);
    EXPECT_EQ(adds[0].host, "127.0.0.6");
    EXPECT_EQ(adds[0].port, 18575);
    EXPECT_EQ(adds[1].host, "::1");
    EXPECT_EQ(adds[1].port, 18574);
    const auto removes = requests.payloads<HostPortPayload>(ID_REMOVE_HIDDEN_HUB);
    ASSERT_EQ(removes.size(), 1u);
    EXPECT_EQ(removes[0].host, "127.0.0.5");
    EXPECT_EQ(removes[0].port, 18575);
    const auto boxes = requests.payloads<MessageBoxEvent>(ID_SINGLE_MESSAGE_BOX);
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, "Please select an item from the list before clicking the Remove button.");
    EXPECT_EQ(boxes[0].style, wxOK | wxICON_ERROR);

    // The hub identifier was never an address: it is back at the next opening.
    const auto second = play<HideHubsDialogController>(h, {});
    // (The hidden-hub service keeps its list in lower case.)
    EXPECT_EQ(second, (std::vector<wxString>{wxString(hubId).Lower(), "127.0.0.6:18575", "[::1]:18574"}));
}

// What the add dialog takes and what it refuses, with the text it shows; nothing
// refused is asked for or stored. A port of figures from 1 to 65535 is taken;
// above, as when empty, the default port stands in; port 0, which the list
// refuses to store, is refused here too, so every row shown is a row stored. The
// add dialog runs for real and its OK button is pressed.
TEST(HubListDialogs, TheAddDialogTakesWhatTheListStoresAndRefusesTheRest) {
    struct Case {
        const char* host;
        const char* port;   // nullptr: the default left as it is
        const char* text;   // the refusal; nullptr: taken
        const char* row;    // the row a taken entry adds
    };
    const Case cases[] = {
        {"hub,two", nullptr, "The hub's address may not hold a comma.", nullptr},
        {"hub\ntwo", nullptr, "The hub's address may not hold a control character.", nullptr},
        {"hub\x7ftwo", nullptr, "The hub's address may not hold a control character.", nullptr},
        {"hub two", nullptr, "A host name holds only letters, digits, '.' and '-'.", nullptr},
        {"hub_two", nullptr, "A host name holds only letters, digits, '.' and '-'.", nullptr},
        {"hub.local:80", nullptr,
         "The port goes into its own field; an IPv6 address goes between brackets, such as [fd00::1].", nullptr},
        {"[::1", nullptr, "An IPv6 address goes between brackets, such as [fd00::1].", nullptr},
        {"[hub.local]", nullptr, "An IPv6 address goes between brackets, such as [fd00::1].", nullptr},
        {"127.0.0.1", "12a", "The port holds only the figures 0 to 9.", nullptr},
        {"127.0.0.1", "-5", "The port holds only the figures 0 to 9.", nullptr},
        {"127.0.0.1", " 80", "The port holds only the figures 0 to 9.", nullptr},
        {"127.0.0.1", "0", "The port is a number from 1 to 65535.", nullptr},
        {"127.0.0.2", "65536", nullptr, "127.0.0.2:18575"},
        {"127.0.0.3", "99999999999999999999", nullptr, "127.0.0.3:18575"},
        {"127.0.0.4", "00000", "The port is a number from 1 to 65535.", nullptr},
        {"127.0.0.5", "065535", nullptr, "127.0.0.5:65535"},
        {"[fd00::1]", "1", nullptr, "[fd00::1]:1"},
        {"FD00::2", "", nullptr, "[FD00::2]:18575"},
    };
    GuiHarness h("hub-refusals", settingsWith("ManualHubs="));
    ASSERT_TRUE(h.start());
    RequestRecorder requests({ID_ADD_KNOWN_HUB});
    std::vector<wxString> refusals, shownRows;
    size_t next = 0;
    h.modal.answer = [&](wxDialog* dialog) -> int {
        if (auto* box = dynamic_cast<wxMessageDialog*>(dialog)) {
            refusals.push_back(box->GetMessage());
            EXPECT_EQ(box->GetMessageDialogStyle() & wxICON_ERROR, wxICON_ERROR);
            return wxID_OK;
        }
        if (dialog->GetName() == "specifyHubsDialog") {
            for (; next < std::size(cases); ++next) click(control<wxButton>(dialog, "addButton"));
            shownRows = rows(control<wxListBox>(dialog, "listBox"));
            return wxID_OK;
        }
        // The add dialog: typed (pasted, where a key could not type it), OK
        // pressed; a refused entry leaves it open, and Cancel ends it.
        const Case c = cases[next];
        auto* host = dynamic_cast<wxTextCtrl*>(dialog->FindWindow(dialog->GetId() + 1));
        auto* port = dynamic_cast<wxTextCtrl*>(dialog->FindWindow(dialog->GetId() + 2));
        dialog->CallAfter([=] {
            host->SetValue(wxString::FromUTF8(c.host));
            if (c.port) port->SetValue(c.port);
            click(dialog->FindWindow(wxID_OK));
            if (dialog->IsModal()) dialog->EndModal(wxID_CANCEL);
        });
        return wxID_NONE;
    };
    { SpecifyHubsDialogController run(h.gui()->frame(), *h.app); }
    testenv::pumpEvents();

    std::vector<wxString> expectedRefusals, expectedRows;
    for (const Case& c : cases) (c.text ? expectedRefusals : expectedRows).push_back(c.text ? c.text : c.row);
    EXPECT_EQ(refusals, expectedRefusals);
    EXPECT_EQ(shownRows, expectedRows);
    // Asked for with the address without brackets; the service stores each, IPv6
    // in brackets (and in small letters).
    std::vector<wxString> asked;
    for (const auto& a : requests.payloads<HostPortPayload>(ID_ADD_KNOWN_HUB))
        asked.push_back(wxString::Format("%s %d", a.host, a.port));
    EXPECT_EQ(asked, (std::vector<wxString>{"127.0.0.2 18575", "127.0.0.3 18575", "127.0.0.5 65535", "fd00::1 1",
                                            "FD00::2 18575"}));
    EXPECT_EQ(h.app->configReadString("/Settings/ManualHubs", wxString()),
              "127.0.0.2:18575,127.0.0.3:18575,127.0.0.5:65535,[fd00::1]:1,[fd00::2]:18575");
    // The next opening shows the rows this one showed.
    const auto reopened = play<SpecifyHubsDialogController>(h, {});
    ASSERT_EQ(reopened.size(), shownRows.size());
    for (size_t i = 0; i < shownRows.size(); ++i) EXPECT_TRUE(reopened[i].IsSameAs(shownRows[i], false)) << i;
}

// The keys a user types: the host field takes only what a host name holds (a
// colon, a blank, an underscore or a bracket is refused), the port field only
// figures.
TEST(HubListDialogs, OnlyAHostNamesCharactersCanBeTypedIntoTheHostField) {
    GuiHarness h("hub-typing", settingsWith("ManualHubs="));
    ASSERT_TRUE(h.start());
    std::string hostTaken, hostRefused, portTaken, portRefused;
    const auto type = [](wxTextCtrl* field, const std::string& keys, std::string* taken, std::string* refused) {
        for (char c : keys) {
            wxKeyEvent key(wxEVT_CHAR);
            key.m_keyCode = c;
            key.m_uniChar = static_cast<wxChar>(c);
            key.SetEventObject(field);
            // The field's check eats a refused key; a taken one travels on.
            (field->GetEventHandler()->ProcessEvent(key) ? refused : taken)->push_back(c);
        }
    };
    for (const char* name : {"specify", "hide"}) {
        SCOPED_TRACE(name);
        hostTaken.clear(), hostRefused.clear(), portTaken.clear(), portRefused.clear();
        h.modal.answer = [&](wxDialog* dialog) -> int {
            if (dialog->GetName() == "specifyHubsDialog" || dialog->GetName() == "hideHubsDialog") {
                click(control<wxButton>(dialog, "addButton"));
                return wxID_OK;
            }
            type(dynamic_cast<wxTextCtrl*>(dialog->FindWindow(dialog->GetId() + 1)), "aZ9.-:_ []@/,",
                 &hostTaken, &hostRefused);
            type(dynamic_cast<wxTextCtrl*>(dialog->FindWindow(dialog->GetId() + 2)), "09a:- +", &portTaken,
                 &portRefused);
            return wxID_CANCEL;
        };
        if (std::string(name) == "specify") {
            SpecifyHubsDialogController run(h.gui()->frame(), *h.app);
        } else {
            HideHubsDialogController run(h.gui()->frame(), *h.app);
        }
        testenv::pumpEvents();
        EXPECT_EQ(hostTaken, "aZ9.-");
        EXPECT_EQ(hostRefused, ":_ []@/,");
        EXPECT_EQ(portTaken, "09");
        EXPECT_EQ(portRefused, "a:- +");
    }
    h.modal.answer = nullptr;
}

// Ctrl+A in the add dialog selects the whole text of the field with the focus,
// so that what is typed next replaces it; the other field keeps its text.
TEST(HubListDialogs, CtrlAInTheAddDialogSelectsTheFocusedFieldsWholeText) {
    GuiHarness h("hub-select-all", settingsWith("ManualHubs="));
    ASSERT_TRUE(h.start());
    std::vector<std::string> typed;
    h.modal.answer = [&](wxDialog* dialog) -> int {
        if (dialog->GetName() == "specifyHubsDialog") {
            click(control<wxButton>(dialog, "addButton"));
            return wxID_OK;
        }
        dialog->CallAfter([&typed, dialog] {
            auto* host = dynamic_cast<wxTextCtrl*>(dialog->FindWindow(dialog->GetId() + 1));
            auto* port = dynamic_cast<wxTextCtrl*>(dialog->FindWindow(dialog->GetId() + 2));
            click(dialog->FindWindow(dialog->GetId() + 3));  // Advanced: the port field shows
            host->SetValue("hub.local");
            port->SetValue("20");
            for (wxTextCtrl* field : {host, port, host}) {
                field->SetFocus();
                field->SetInsertionPointEnd();
                wxKeyEvent key(wxEVT_CHAR_HOOK);
                key.m_keyCode = 'A';
                key.m_controlDown = true;
                key.SetEventObject(field);
                dialog->GetEventHandler()->ProcessEvent(key);
                field->WriteText(field == port ? "7" : "hub2");
                typed.push_back((host->GetValue() + " " + port->GetValue()).utf8_string());
            }
            dialog->EndModal(wxID_CANCEL);
        });
        return wxID_NONE;
    };
    { SpecifyHubsDialogController run(h.gui()->frame(), *h.app); }
    testenv::pumpEvents();
    h.modal.answer = nullptr;
    EXPECT_EQ(typed, (std::vector<std::string>{"hub2 20", "hub2 7", "hub2 7"}));
}

// Remove takes the rows the user chose and leaves nothing chosen: a second Remove
// without a new choice asks for one instead of taking a row nobody picked. The
// list dialog runs for real, so the toolkit's own moves of the cursor count.
TEST(HubListDialogs, RemoveLeavesNoRowSelectedForTheNextRemove) {
    struct Case {
        const char* name;
        std::vector<int> chosen;
    };
    const Case cases[] = {
        {"the last row", {3}},
        {"a middle row", {1}},
        {"two rows apart", {0, 2}},
        {"the first row", {0}},
    };
    int run = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GuiHarness h("hub-remove-selection-" + std::to_string(++run),
                     settingsWith("ManualHubs=127.0.0.11:1,127.0.0.12:2,127.0.0.13:3,127.0.0.14:4"));
        ASSERT_TRUE(h.start());
        RequestRecorder requests({ID_REMOVE_KNOWN_HUB, ID_SINGLE_MESSAGE_BOX});
        std::vector<int> selectedAfter;
        std::vector<wxString> rowsAfter;
        h.modal.answer = [&](wxDialog* dialog) -> int {
            if (dialog->GetName() != "specifyHubsDialog") return wxID_OK;
            dialog->CallAfter([&, dialog] {
                auto* list = control<wxListBox>(dialog, "listBox");
                list->SetFocus();
                for (int row : c.chosen) list->SetSelection(row);
                click(control<wxButton>(dialog, "delButton"));
                // What the display does after the deletion comes with its events.
                guitest::yield();
                wxArrayInt selected;
                list->GetSelections(selected);
                selectedAfter.assign(selected.begin(), selected.end());
                click(control<wxButton>(dialog, "delButton"));
                rowsAfter = rows(list);
                dialog->EndModal(wxID_OK);
            });
            return wxID_NONE;
        };
        { SpecifyHubsDialogController dialog(h.gui()->frame(), *h.app); }
        testenv::pumpEvents();
        h.modal.answer = nullptr;

        EXPECT_TRUE(selectedAfter.empty()) << selectedAfter.front();
        EXPECT_EQ(rowsAfter.size(), 4 - c.chosen.size());
        EXPECT_EQ(requests.payloads<HostPortPayload>(ID_REMOVE_KNOWN_HUB).size(), c.chosen.size());
        EXPECT_EQ(requests.payloads<MessageBoxEvent>(ID_SINGLE_MESSAGE_BOX).size(), 1u);
    }
}

// Opening the list dialog with entries lays it out before the display first
// sizes it: the list's scroll bars never get less room than they need, which the
// toolkit reports as a critical fault on standard error.
TEST(HubListDialogs, OpeningWithEntriesRaisesNoToolkitFault) {
    for (const char* stored : {"127.0.0.1:18575", "127.0.0.1:18575,hub.one:18575,[fd00::1]:18574",
                               "a-rather-long-hub-name-that-needs-the-scroll-bar.example.local:18575,b:1,c:2,d:3,"
                               "e:4,f:5,g:6,h:7,i:8,j:9,k:10,l:11,m:12,n:13,o:14,p:15"}) {
        SCOPED_TRACE(stored);
        GuiHarness h("hub-open-layout-" + std::to_string(std::strlen(stored)), settingsWith(std::string("ManualHubs=") + stored));
        ASSERT_TRUE(h.start());
        bool drawn = false;
        h.modal.answer = [&](wxDialog* dialog) -> int {
            if (dialog->GetName() != "specifyHubsDialog") return wxID_OK;
            dialog->CallAfter([&, dialog] {
                // Shown and sized by the display before it ends.
                guitest::pumpUntil([&] { return dialog->IsShownOnScreen() && dialog->GetSize().x >= 400; });
                testenv::pumpEvents();
                drawn = dialog->IsShownOnScreen();
                dialog->EndModal(wxID_OK);
            });
            return wxID_NONE;
        };
        ::testing::internal::CaptureStderr();
        { SpecifyHubsDialogController run(h.gui()->frame(), *h.app); }
        testenv::pumpEvents();
        const std::string printed = ::testing::internal::GetCapturedStderr();
        h.modal.answer = nullptr;
        EXPECT_TRUE(drawn);
        EXPECT_EQ(printed.find("CRITICAL"), std::string::npos) << printed;
    }
}
