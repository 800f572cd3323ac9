// The main frame of the real desktop application: the client-id prompt, the two
// kinds of message boxes, the kept geometry and the frame's visibility. Modal
// dialogs are answered through the toolkit's modal-dialog hook.

#include <gtest/gtest.h>
#include <wx/listctrl.h>
#include <wx/textdlg.h>
#include <wx/xrc/xmlres.h>

#include "manager/events/AppEvents.h"
#include "manager/events/EmptyPayload.h"
#include "manager/events/MessageBoxEvent.h"
#include "manager/gui/MainFrame.h"
#include "tests/gui/GuiHarness.h"
#include "tests/support/FileText.h"

namespace {

// Runs the toolkit's own events (window sizes and moves) besides the bus.
bool pumpWindowsUntil(const std::function<bool()>& cond) {
    // Yield(true) runs pending toolkit events such as size and move notices on each poll, and does
    // not fail when it is reached while already yielding. The result tells whether cond came true
    // before pumpUntil gave up.
    return testenv::pumpUntil(
        [&] {
            wxTheApp->Yield(true);
            return cond();
        });
}

// Settings with no client id, so every start with them asks for one.
const char* const kNoClientId = "[General]\nAutoFind=0\n";

}  // namespace

TEST(MainFrame, TheClientIdPromptStoresTheIdOrEndsTheProgram) {
    struct Case {
        const char* name;
        std::vector<std::pair<int, const char*>> answers;  // button and text, one per showing
        bool started;
        const char* stored;
    };
    // An empty entry is not stored, so the prompt shows again and takes the second answer.
    // Cancelling leaves no id, and the program then ends.
    const Case cases[] = {
        {"entered", {{wxID_OK, "desk-7"}}, true, "desk-7"},
        {"an empty entry asks again", {{wxID_OK, ""}, {wxID_OK, "desk-8"}}, true, "desk-8"},
        {"cancelled without an id", {{wxID_CANCEL, ""}}, false, ""},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Minimised start: a first start shows the frame all the same.
        GuiHarness h("client-id-" + std::to_string(n++), kNoClientId, {"-g"});
        size_t next = 0;
        h.modal.answer = [&](wxDialog* dialog) {
            auto* prompt = dynamic_cast<wxTextEntryDialog*>(dialog);
            // Showings beyond the scripted answers, and any other dialog, are cancelled. next
            // counts the prompts that were answered.
            if (!prompt || next >= c.answers.size()) return static_cast<int>(wxID_CANCEL);
            EXPECT_EQ(prompt->GetTitle(), "Velmora Manager");
            prompt->SetValue(c.answers[next].second);
            return c.answers[next++].first;
        };
        ASSERT_TRUE(h.start());
        // The prompt showed exactly once per scripted answer.
        EXPECT_EQ(next, c.answers.size());
        EXPECT_EQ(h.app->configReadString("/Settings/ClientId", wxString()), c.stored);
        EXPECT_TRUE(h.gui()->frame()->IsShown());
        // The window's title has the registered sign, the prompt's caption not.
        EXPECT_EQ(h.gui()->frame()->GetTitle(), wxString::FromUTF8("Velmora\u00ae Manager"));
        // Ending happens after the start returns, so the test pumps until the exit state matches
        // the case before checking it.
        h.pumpUntil([&] { return h.app->isExiting() != c.started; });
        EXPECT_EQ(h.app->isExiting(), !c.started);
    }
}

TEST(MainFrame, AnIdStoredElsewhereEndsTheOpenPrompt) {
    GuiHarness h("client-id-elsewhere", kNoClientId);
    // The prompt runs for real; another path (the command channel) stores an id
    // and closes the connections meanwhile.
    h.modal.answer = [&](wxDialog* dialog) {
        if (dynamic_cast<wxTextEntryDialog*>(dialog)) {
            h.app->configWriteString("/Settings/ClientId", "from-pipe");
            appevents::post(ID_CLOSE_ALL_CONNECTIONS, EmptyPayload());
        }
        return static_cast<int>(wxID_NONE);
    };
    ASSERT_TRUE(h.start());
    // The prompt showed once and was not asked again, and the id from the other path is kept.
    EXPECT_EQ(h.modal.seen.size(), 1u);
    EXPECT_EQ(h.app->configReadString("/Settings/ClientId", wxString()), "from-pipe");
    EXPECT_FALSE(h.app->isExiting());
    EXPECT_TRUE(h.gui()->frame()->IsShown());
}

TEST(MainFrame, MessagesShowInABoxOrCollectInOneList) {
    GuiHarness h("message-boxes");
    ASSERT_TRUE(h.start());

    appevents::post(ID_SINGLE_MESSAGE_BOX, MessageBoxEvent("Disk full", wxOK | wxICON_WARNING));
    testenv::pumpEvents();
    ASSERT_EQ(h.modal.seen.size(), 1u);
    EXPECT_EQ(h.modal.seen[0].title, "Velmora Manager");
    EXPECT_EQ(h.modal.seen[0].message, "Disk full");
    // Only the button and icon bits are compared; any other style bits are ignored.
    EXPECT_EQ(h.modal.seen[0].style & (wxOK | wxICON_MASK), wxOK | wxICON_WARNING);

    const int styles[] = {wxICON_ERROR, wxICON_WARNING, wxICON_INFORMATION, wxOK, wxICON_ERROR | wxICON_WARNING};
    // The expected image index for each style. An error icon gives 0 even when combined with a
    // warning, and a plain wxOK shares index 2 with information. For example, message 9 has 9 % 5
    // = 4, so its style is error|warning and its image is 0.
    const int images[] = {0, 1, 2, 2, 0};
    // A second round shows that the same list dialog fills again after it was emptied by closing.
    for (int round = 0; round < 2; ++round) {
        for (int i = 0; i < 10; ++i)
            appevents::post(ID_COALESCABLE_MESSAGE_BOX, MessageBoxEvent(wxString::Format("message %d", i), styles[i % 5]));
        testenv::pumpEvents();
        wxDialog* list = h.gui()->listMessageDialog();
        ASSERT_NE(list, nullptr);
        EXPECT_TRUE(list->IsShown());
        auto* rows = dynamic_cast<wxListCtrl*>(list->FindWindow("mainListCtrl"));
        ASSERT_NE(rows, nullptr);
        ASSERT_EQ(rows->GetItemCount(), 10);
        for (int i = 0; i < 10; ++i) {
            wxListItem item;
            item.SetId(i);
            item.SetMask(wxLIST_MASK_IMAGE | wxLIST_MASK_TEXT);
            ASSERT_TRUE(rows->GetItem(item));
            EXPECT_EQ(item.GetText(), wxString::Format("message %d", i));
            EXPECT_EQ(item.GetImage(), images[i % 5]);
        }
        // OK in the first round, the close box in the second: both empty the list.
        if (round == 0) {
            // The OK button's command is sent to the list dialog's own handler, as a click would
            // send it.
            wxCommandEvent ok(wxEVT_BUTTON, wxXmlResource::GetXRCID("okButton"));
            ok.SetEventObject(list);
            list->ProcessWindowEvent(ok);
        } else {
            list->Close();
        }
        EXPECT_FALSE(list->IsShown());
        EXPECT_EQ(rows->GetItemCount(), 0);
        // The controller's row count empties together with the list control.
        EXPECT_EQ(h.gui()->listMessageRows(), 0);
    }
    EXPECT_EQ(h.modal.seen.size(), 1u);  // the list is never modal
}

TEST(MainFrame, KeepsItsSizeAndPlaceAndCentresWhenOffEveryDisplay) {
    struct Case {
        const char* name;
        const char* settings;
        wxSize client;
        bool centred;
        int y;  // expected top when not centred
    };
    // Without stored values the client size is 640×480. An x of -1 with a valid y keeps the stored
    // top. A position far off every display centres the frame and writes a log line.
    const Case cases[] = {
        {"stored size", "MainFrameWidth=700\nMainFrameHeight=520\nMainFrameX=30\nMainFrameY=40\n", {700, 520}, false, 40},
        {"x of -1 alone does not centre", "MainFrameX=-1\nMainFrameY=100\n", {640, 480}, false, 100},
        {"off every display", "MainFrameX=50000\nMainFrameY=50000\n", {640, 480}, true, 0},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GuiHarness h("geometry-" + std::to_string(n++),
                     std::string("[General]\nAutoFind=0\n") + c.settings + "[Settings]\nClientId=gui-test\n");
        ASSERT_TRUE(h.start());
        wxFrame* frame = h.gui()->frame();
        EXPECT_EQ(frame->GetClientSize(), c.client);
        const wxPoint at = frame->GetPosition();
        if (c.centred) {
            // The exact centred position depends on the display, so only a bound is checked.
            EXPECT_LT(at.x, 2000);
            EXPECT_LT(at.y, 2000);
            EXPECT_NE(readFile(h.folder + "/velm.log").find("Window off display, centering."), std::string::npos);
        } else {
            EXPECT_EQ(at.y, c.y);
        }
    }

    // A new size is stored as the client size the next start restores.
    GuiHarness h("geometry-resized");
    ASSERT_TRUE(h.start());
    h.gui()->frame()->SetClientSize(720, 530);
    // The size is stored from the toolkit's resize event, which only arrives once the toolkit's
    // events are pumped. The height is stored with the width, so one wait covers both.
    EXPECT_TRUE(pumpWindowsUntil([&] { return h.app->configReadLong("/General/MainFrameWidth", 0) == 720; }));
    EXPECT_EQ(h.app->configReadLong("/General/MainFrameHeight", 0), 530);
}

TEST(MainFrame, ClosingNeverEndsTheProgramAndTheFrameComesBackWhenAsked) {
    GuiHarness h("visibility", "[General]\nAutoFind=0\n[Settings]\nClientId=gui-test\n", {"-g"});
    ASSERT_TRUE(h.start());
    wxFrame* frame = h.gui()->frame();
    // "-g" starts minimised, so the frame stays hidden.
    EXPECT_FALSE(frame->IsShown());  // a minimised start leaves the tray icon only

    appevents::post(ID_SHOW_MAIN_FRAME);
    testenv::pumpEvents();
    EXPECT_TRUE(frame->IsShown());
    EXPECT_FALSE(frame->IsIconized());

    // Close returns false because the frame vetoes it. The frame is neither destroyed nor
    // scheduled for destruction, and the program keeps running.
    EXPECT_FALSE(frame->Close());  // vetoed
    testenv::pumpEvents();
    EXPECT_EQ(h.gui()->frame(), frame);
    EXPECT_FALSE(wxTheApp->IsScheduledForDestruction(frame));
    EXPECT_FALSE(h.app->isExiting());

    appevents::post(ID_HIDE_MAIN_FRAME);
    testenv::pumpEvents();
    EXPECT_FALSE(frame->IsShown());
    appevents::post(ID_SHOW_MAIN_FRAME);
    testenv::pumpEvents();
    EXPECT_TRUE(frame->IsShown());
    EXPECT_FALSE(frame->IsIconized());
}
