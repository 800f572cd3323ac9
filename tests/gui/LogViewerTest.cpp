// The "System Messages" window with the real in-memory log target behind it:
// records appended as lines, the shown text bounded, clearing through the log
// target, copying the application's text, the window's buttons and keys, and a
// burst of thousands of records handled without refilling the text.

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <wx/arrstr.h>
#include <wx/button.h>
#include <wx/clipbrd.h>
#include <wx/display.h>
#include <wx/frame.h>
#include <wx/textctrl.h>

#include <memory>

#include "manager/core/LogItemEvent.h"
#include "manager/core/MemoryCustomLog.h"
#include "manager/events/EmptyPayload.h"
#include "manager/events/MessageBoxEvent.h"
#include "manager/gui/CustomLogViewerController.h"
#include "tests/gui/GuiSupport.h"
#include "tests/gui/ScrollBars.h"
#include "tests/support/BusRecorder.h"
#include "tests/support/FakeApplication.h"

namespace {

class LogApplication : public FakeApplication {
public:
    wxString getLogText() override { return logText; }
    wxString logText;
};

LogItemEvent record(int level, const wxString& text, time_t when) {
    wxLogRecordInfo info;
    info.timestamp = when;
    return LogItemEvent(level, text, info);
}

wxString lines(int first, int count, size_t width) {
    wxString out;
    for (int i = first; i < first + count; ++i) {
        wxString line = wxString::Format("line %d ", i);
        line.Pad(width > line.length() ? width - line.length() : 0, '.');
        out << line << "\n";
    }
    return out;
}

wxString clipboardText() {
    wxString text;
    if (wxTheClipboard->Open()) {
        wxTextDataObject data;
        if (wxTheClipboard->GetData(data)) text = data.GetText();
        wxTheClipboard->Close();
    }
    return text;
}

// The bus is the recorder, bound first; the viewer binds after it, so its
// handlers run first, as they do on the application object.
class LogViewer : public ::testing::Test {
protected:
    void SetUp() override {
        guitest::loadUserInterface();
        frame = new wxFrame(nullptr, wxID_ANY, "main");
        viewer = std::make_unique<CustomLogViewerController>(frame, &app);
    }
    void TearDown() override {
        viewer.reset();
        if (frame) frame->Destroy();
        guitest::yield();
    }
    wxTextCtrl& text() { return *viewer->textControl(); }
    wxDialog& dialog() { return *viewer->window(); }
    void click(const wxString& name, int id = wxID_ANY) {
        auto* button = dynamic_cast<wxButton*>(dialog().FindWindow(id == wxID_ANY ? XRCID(name) : id));
        ASSERT_NE(button, nullptr) << name;
        wxCommandEvent ev(wxEVT_BUTTON, button->GetId());
        ev.SetEventObject(button);
        button->GetEventHandler()->ProcessEvent(ev);
        bus.dispatch();
    }

    BusRecorder bus;
    LogApplication app;
    wxFrame* frame = nullptr;
    std::unique_ptr<CustomLogViewerController> viewer;
};

}  // namespace

TEST_F(LogViewer, RecordsAppendAsLinesWithLevelPrefixAndUtcTimeWhileHidden) {
    struct Case {
        int level;
        const char* text;
        const char* line;
    };
    const Case cases[] = {
        {0, "fatal", "2023-11-14 22:13:20 FATAL :fatal\n"},
        {1, "error", "2023-11-14 22:13:20 ERROR :error\n"},
        {2, "warning", "2023-11-14 22:13:20 WARN  :warning\n"},
        {3, "message", "2023-11-14 22:13:20 INFO  :message\n"},
        {5, "info", "2023-11-14 22:13:20 INFO  :info\n"},
        {7, "trace ü", "2023-11-14 22:13:20 INFO  :trace ü\n"},
    };
    wxString expected;
    for (const Case& c : cases) {
        appevents::post(ID_LOG_ITEM, record(c.level, wxString::FromUTF8(c.text), 1700000000));
        expected << wxString::FromUTF8(c.line);
    }
    bus.dispatch();
    EXPECT_FALSE(dialog().IsShown());
    EXPECT_EQ(text().GetValue(), expected);
    EXPECT_TRUE(bus.withId(ID_LOG_ITEM).empty());  // consumed by the viewer

    // An empty log text (the in-memory target keeps none) leaves the lines;
    // showing posts the scroll to the end, which the viewer consumes too.
    appevents::post(ID_SHOW_LOG_VIEWER);
    bus.dispatch();
    EXPECT_TRUE(dialog().IsShown());
    EXPECT_EQ(text().GetValue(), expected);
    EXPECT_TRUE(bus.withId(ID_SCROLL_LOG_TO_END).empty());
    EXPECT_TRUE(bus.withId(ID_SHOW_LOG_VIEWER).empty());

    // After stop the events no longer reach the viewer.
    viewer->stop();
    appevents::post(ID_LOG_ITEM, record(1, "late", 1700000000));
    bus.dispatch();
    EXPECT_EQ(text().GetValue(), expected);
    EXPECT_EQ(bus.withId(ID_LOG_ITEM).size(), 1u);
}

TEST_F(LogViewer, LongTextsAreCutToTheirLastLinesOrTheirSecondHalf) {
    const wxString exact(wxString(lines(0, 10, 0)) + wxString('x', 0x8000 - lines(0, 10, 0).length()));
    // 500 lines making 32769 characters: 499 of 65 characters and a longer last one.
    const wxString lastLine = wxString('y', 0x8001 - lines(0, 499, 64).length() - 1) + "\n";
    const wxString fiveHundred = lines(0, 499, 64) + lastLine;
    wxString tenLineFeeds;
    for (int i = 0; i < 10; ++i) tenLineFeeds << wxString('z', 3999) << "\n";
    struct Case {
        const char* name;
        wxString text;
        wxString shown;
    };
    // After 250 short lines, a line past the line limit, cut to it with the mark,
    // and one at the limit, kept whole.
    const wxString pastTheLimit = lines(0, 249, 10) + wxString('l', 40000) + "\n";
    const wxString atTheLimit = lines(0, 249, 10) + wxString('m', 32768) + "\n";
    const Case cases[] = {
        {"exactly the limit", exact, exact},
        {"one over with 500 lines", fiveHundred, lines(301, 198, 64) + lastLine},
        {"40000 characters, 10 line feeds", tenLineFeeds, tenLineFeeds.Mid(20001)},
        {"a line past the line limit", pastTheLimit,
         lines(51, 198, 10) + wxString('l', 32735) + " [line cut: 7265 more characters]\n"},
        {"a line at the line limit", atTheLimit, lines(51, 198, 10) + wxString('m', 32768) + "\n"},
    };
    ASSERT_EQ(exact.length(), 0x8000u);
    ASSERT_EQ(fiveHundred.length(), 0x8001u);
    ASSERT_EQ(tenLineFeeds.length(), 40000u);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(CustomLogViewerController::limitLogText(c.text), c.shown);
        // Refresh shows the application's text through the same limit.
        app.logText = c.text;
        click("refreshButton");
        EXPECT_EQ(text().GetValue(), c.shown);
    }
}

TEST_F(LogViewer, ClearGoesThroughTheLogTargetAndTheWindowRefreshes) {
    // The real in-memory target: records reach the viewer as events, and a clear
    // request comes back as the notice that empties the text.
    auto* target = new MemoryCustomLog;
    wxLog* previous = wxLog::SetActiveTarget(target);
    wxLogWarning("first %d", 1);
    wxLogError("second");
    bus.dispatch();
    EXPECT_TRUE(text().GetValue().Contains(" WARN  :first 1\n"));
    EXPECT_TRUE(text().GetValue().EndsWith(" ERROR :second\n"));

    click("clearButton");
    EXPECT_EQ(text().GetValue(), "");
    EXPECT_TRUE(dialog().IsShown());

    wxLog::SetActiveTarget(previous);
    delete target;
}

TEST_F(LogViewer, CopyPutsTheApplicationsWholeTextOnTheClipboardOrSaysItCannot) {
    appevents::post(ID_LOG_ITEM, record(3, "shown line", 1700000000));
    bus.dispatch();

    app.logText = "the whole log\nwith two lines\n";
    click("copyButton");
    EXPECT_EQ(clipboardText(), app.logText);

    app.logText.clear();  // a target without a text: the shown text is copied
    click("copyButton");
    EXPECT_EQ(clipboardText(), "2023-11-14 22:13:20 INFO  :shown line\n");
    EXPECT_TRUE(bus.withId(ID_SINGLE_MESSAGE_BOX).empty());

    // The clipboard is busy (held open here): nothing is copied, one message.
    ASSERT_TRUE(wxTheClipboard->Open());
    app.logText = "not copied";
    {
        wxAssertHandler_t handler = wxSetAssertHandler(nullptr);  // the toolkit complains, then refuses
        click("copyButton");
        wxSetAssertHandler(handler);
    }
    wxTheClipboard->Close();
    const auto boxes = bus.withId(ID_SINGLE_MESSAGE_BOX);
    ASSERT_EQ(boxes.size(), 1u);
    const auto box = appevents::payload<MessageBoxEvent>(boxes[0]);
    ASSERT_TRUE(box);
    EXPECT_EQ(box->text, "Failed to open the clipboard");
    EXPECT_EQ(box->style, 516);
    EXPECT_EQ(clipboardText(), "2023-11-14 22:13:20 INFO  :shown line\n");
}

TEST_F(LogViewer, ButtonsKeysAndTheCloseBoxShowRefreshAndHide) {
    // F5 asks for a refresh and is still passed on.
    wxKeyEvent f5(wxEVT_CHAR_HOOK);
    f5.m_keyCode = WXK_F5;
    dialog().GetEventHandler()->ProcessEvent(f5);
    EXPECT_TRUE(f5.GetSkipped());
    wxKeyEvent other(wxEVT_CHAR_HOOK);
    other.m_keyCode = 'A';
    dialog().GetEventHandler()->ProcessEvent(other);
    EXPECT_TRUE(other.GetSkipped());
    app.logText = "refreshed\n";
    bus.dispatch();  // the one show request of F5
    EXPECT_TRUE(dialog().IsShown());
    EXPECT_EQ(text().GetValue(), "refreshed\n");

    // Close, the close box and Enter (the default button) all hide the window.
    struct Case {
        const char* name;
        std::function<void()> act;
    };
    const Case closers[] = {
        {"Close", [&] { click("", wxID_OK); }},
        {"close box", [&] { dialog().Close(); }},
        {"Enter in a control", [&] {
             wxCommandEvent enter(wxEVT_TEXT_ENTER, text().GetId());
             enter.SetEventObject(&text());
             text().GetEventHandler()->ProcessEvent(enter);
         }},
    };
    for (const Case& c : closers) {
        SCOPED_TRACE(c.name);
        appevents::post(ID_SHOW_LOG_VIEWER);
        bus.dispatch();
        ASSERT_TRUE(dialog().IsShown());
        guitest::yield();  // the window reaches the screen before the user closes it
        c.act();
        guitest::yield();
        EXPECT_FALSE(dialog().IsShown());
    }
    EXPECT_FALSE(viewer->refreshTimerRunning());  // the desktop application never self-refreshes
}

TEST_F(LogViewer, ServiceModeRefreshesEveryThreeSecondsWhileOpen) {
    app.serviceMode = true;
    EXPECT_FALSE(viewer->refreshTimerRunning());
    appevents::post(ID_SHOW_LOG_VIEWER);
    bus.dispatch();
    EXPECT_TRUE(viewer->refreshTimerRunning());
    click("", wxID_OK);
    EXPECT_FALSE(viewer->refreshTimerRunning());
    EXPECT_FALSE(dialog().IsShown());
}

// A burst of records keeps the window's text bounded and cut at whole lines,
// with the newest record last. (What the burst costs is a matter for a
// benchmark, not for a test racing the machine's load.)
TEST_F(LogViewer, BurstOfThousandsOfRecordsStaysBounded) {
    constexpr int kRecords = 6000;
    for (int i = 0; i < kRecords; ++i)
        appevents::post(ID_LOG_ITEM, record(3, wxString::Format("record %d %s", i, wxString('r', 60)), 1700000000));
    bus.dispatch();

    const wxString shown = text().GetValue();
    EXPECT_LE(shown.length(), CustomLogViewerController::kTextLimit + 100);
    EXPECT_TRUE(shown.EndsWith(wxString::Format("record %d %s\n", kRecords - 1, wxString('r', 60))));
    EXPECT_TRUE(shown.StartsWith("2023-11-14 22:13:20 INFO  :record "));  // cut at whole lines
}

// Records of long lines after many short ones, after a shown text whose last line
// has no line feed: each long line is shown cut, with the mark, so that the text
// stays bounded in characters as it is in lines (it used to keep 200 lines of any
// length), and the head is cut where the rule for the whole text cuts it. A few
// long lines among more than 200 show it: the model of the whole text is made
// again for each record.
TEST_F(LogViewer, LongRecordsAreCutAndTheTextStaysBoundedInCharacters) {
    app.logText = "a last line without its line feed, ";
    click("refreshButton");
    wxString model = app.logText;  // the text as the rule for the whole text makes it
    const auto add = [&](const wxString& text) {
        const LogItemEvent item = record(3, text, 1700000000);
        model = CustomLogViewerController::limitLogText(model) +
                CustomLogViewerController::cutLongLines(CustomLogViewerController::formatLogLine(item));
        appevents::post(ID_LOG_ITEM, item);
        bus.dispatch();
    };
    for (int i = 0; i < 210; ++i) add(wxString::Format("short %d", i));
    for (int round = 0; round < 3; ++round) {
        for (int i = 0; i < 3; ++i) add(wxString::Format("long %d ", i) + wxString('L', 100000));
        for (int i = 0; i < 7; ++i) add(wxString::Format("short again %d", i));
        ASSERT_EQ(text().GetValue(), model) << "round " << round;
    }
    const wxString shown = text().GetValue();
    EXPECT_LE(shown.length(), 200 * (CustomLogViewerController::kLineLimit + 1));
    for (const wxString& line : wxSplit(shown, '\n', '\0'))
        EXPECT_LE(line.length(), CustomLogViewerController::kLineLimit) << line.Left(80);
    EXPECT_TRUE(shown.EndsWith("INFO  :short again 6\n"));
    EXPECT_NE(shown.Find(":long 0 " + wxString('L', 32700) + " [line cut: 67300 more characters]\n"), wxNOT_FOUND);
}

TEST_F(LogViewer, MainFrameGoingFirstTakesTheWindowWithItAndTheViewerEndsCleanly) {
    // The GUI's stop destroys the main frame, the window's parent, before the
    // viewer itself is deleted.
    appevents::post(ID_SHOW_LOG_VIEWER);
    bus.dispatch();
    viewer->stop();
    delete frame;  // what the toolkit does with a destroyed frame at its next idle time
    frame = nullptr;
    guitest::yield();
    EXPECT_EQ(viewer->window(), nullptr);
    appevents::post(ID_LOG_ITEM, record(1, "after stop", 1700000000));
    bus.dispatch();
    viewer.reset();
}

namespace {

// Whether the last line of the log view is wholly in sight at the foot of the
// view, as scrolling to the end leaves it.
bool lastLineAtTheFoot(wxTextCtrl& control, std::string* said) {
    GtkTextView* view = GTK_TEXT_VIEW(control.GetConnectWidget());
    GtkTextIter end;
    gtk_text_buffer_get_end_iter(gtk_text_view_get_buffer(view), &end);
    // The text ends in a line feed: its last line with text is the one before.
    gtk_text_iter_backward_line(&end);
    GdkRectangle visible;
    gtk_text_view_get_visible_rect(view, &visible);
    gint y = 0, height = 0;
    gtk_text_view_get_line_yrange(view, &end, &y, &height);
    *said = "last line at " + std::to_string(y) + "+" + std::to_string(height) + ", in sight " +
            std::to_string(visible.y) + "+" + std::to_string(visible.height);
    // Below it only the empty line after the last line feed.
    return height > 0 && y >= visible.y && y + height <= visible.y + visible.height &&
           y + 2 * height >= visible.y + visible.height;
}

}  // namespace

// The first opening of a long log shows its end: the last line wholly in sight
// at the foot of the window, without a refresh. A line longer than the window
// can be scrolled to with a scroll bar in sight.
TEST_F(LogViewer, TheFirstOpeningShowsTheWholeLastLineAndLongLinesScroll) {
    // Longer than the shown text may be, and lines of many lengths: the view is
    // laid out line by line after the text is set.
    wxString log;
    for (int i = 0; i < 700; ++i) log << lines(i, 1, 40 + (i * 37) % 90);
    app.logText = log + wxString('w', 400) + "\n" + "the last line\n";
    appevents::post(ID_SHOW_LOG_VIEWER);
    bus.dispatch();
    ASSERT_TRUE(dialog().IsShown());
    std::string said;
    HorizontalScroll scroll;
    EXPECT_TRUE(guitest::pumpUntil([&] {
        scroll = horizontalScrollOf(gtk_widget_get_parent(text().GetConnectWidget()));
        return lastLineAtTheFoot(text(), &said) && scroll.barShown;
    }, std::chrono::seconds(5)))
        << said << "; " << scroll.said;
    EXPECT_TRUE(scroll.wider) << scroll.said;
}

// The window opens at its own size centred on the main window, made smaller on a
// screen smaller than itself and moved wholly into the screen's work area.
TEST(LogViewerPlacement, CentredOnTheMainWindowAndWhollyOnTheScreen) {
    struct Case {
        const char* name;
        wxRect parent;
        wxRect area;
        wxRect placed;
    };
    const Case cases[] = {
        {"1280x800, the main window in the middle", {320, 136, 640, 527}, {0, 0, 1280, 800}, {250, 159, 780, 480}},
        {"the main window near the foot", {320, 600, 640, 200}, {0, 0, 1280, 800}, {250, 320, 780, 480}},
        {"the main window partly off the right and the top", {1000, -100, 640, 300}, {0, 0, 1280, 800},
         {500, 0, 780, 480}},
        {"a panel above the work area", {320, 0, 640, 100}, {0, 30, 1280, 770}, {250, 30, 780, 480}},
        {"a second screen to the right", {1400, 100, 640, 527}, {1280, 0, 1024, 768}, {1330, 123, 780, 480}},
        {"a screen smaller than the window", {100, 50, 300, 200}, {0, 0, 640, 400}, {0, 0, 640, 400}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(CustomLogViewerController::placement(wxSize(780, 480), c.parent, c.area), c.placed);
    }
}

// Opened over a main window near the foot of the screen, the window has its own
// size, is centred across the main window and lies wholly on the screen, buttons
// and all.
TEST_F(LogViewer, OpensAtItsSizeCentredOnTheMainWindowAndOnTheScreen) {
    const wxRect area = wxDisplay(0u).GetClientArea();
    frame->SetSize(area.x + area.width / 4, area.y + area.height - 320, area.width / 2, 300);
    appevents::post(ID_SHOW_LOG_VIEWER);
    bus.dispatch();
    ASSERT_TRUE(dialog().IsShown());
    guitest::yield();
    const wxRect placed = dialog().GetRect();
    EXPECT_EQ(placed.GetSize(), wxSize(780, 480));
    EXPECT_TRUE(area.Contains(placed)) << placed.x << "," << placed.y << " in " << area.width << "x" << area.height;
    const wxRect main = frame->GetRect();
    EXPECT_NEAR(placed.x + placed.width / 2, main.x + main.width / 2, 1);
    EXPECT_EQ(placed.GetBottom(), area.GetBottom());
    const wxWindow* close = dialog().FindWindow(wxID_OK);
    ASSERT_NE(close, nullptr);
    EXPECT_TRUE(area.Contains(close->GetScreenRect())) << close->GetScreenRect().y;
}
