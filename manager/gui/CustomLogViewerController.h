#pragma once
// The "System Messages" window: the manager's log as text, growing by one line per
// log record, with Refresh, Clear, Copy to Clipboard and Close. The window is
// hidden, never destroyed, by Close; records keep arriving while it is hidden.
//
// Threads: everything runs on the GUI thread. Records logged on other threads
// reach the viewer only as queued application events, so the text control is
// touched on the GUI thread alone.

#include <wx/dialog.h>
#include <wx/event.h>
#include <wx/gdicmn.h>
#include <wx/string.h>
#include <wx/timer.h>
#include <wx/weakref.h>

#include <deque>
#include <memory>

class Application;
class LogItemEvent;
class wxTextCtrl;

class CustomLogViewerController : public wxEvtHandler {
public:
    // The shown text is cut back once it has grown past this many characters.
    static constexpr size_t kTextLimit = 0x8000;
    // Lines kept when the text is cut.
    static constexpr int kKeptLineFeeds = 200;
    // A line is shown with at most this many characters (as many as a text that
    // is not cut), its end replaced by a mark that says how many were cut: the
    // kept lines, and so the text, stay bounded in characters whatever a record
    // holds.
    static constexpr size_t kLineLimit = kTextLimit;
    // Period of the self-refresh of the service-mode desktop application.
    static constexpr int kRefreshPeriodMs = 3000;
    // The window's size when it first opens.
    static constexpr int kWidth = 780;
    static constexpr int kHeight = 480;

    // Loads the hidden dialog "customLogViewer" from the loaded XRC resources.
    CustomLogViewerController(wxWindow* parent, Application* application);
    ~CustomLogViewerController() override;

    // The application events no longer reach the viewer; the dialog stays.
    void stop();

    // One displayed line: "<UTC date> <UTC time> <level prefix><text>\n".
    static wxString formatLogLine(const LogItemEvent& item);
    // A text of at most kTextLimit characters unchanged; a longer one from after
    // its 200th line feed from the end, or its second half when it has fewer.
    // Each line longer than kLineLimit is cut (cutLongLines).
    static wxString limitLogText(const wxString& text);
    // Every line of more than kLineLimit characters (its line feed not counted)
    // cut to its head and the mark, kLineLimit characters together.
    static wxString cutLongLines(const wxString& text);
    // Where a window of that size opens: centred on its parent, made smaller where
    // the screen's work area is smaller, and moved into that area wholly.
    static wxRect placement(const wxSize& size, const wxRect& parent, const wxRect& area);

    wxDialog* window() const { return dialog.get(); }
    wxTextCtrl* textControl() const { return logTextCtrl; }
    bool refreshTimerRunning() const { return refreshTimer.IsRunning(); }

private:
    void bindAppEvents();
    void unbindAppEvents();

    void handleShowLogViewer(wxThreadEvent& event);
    void handleLogItem(wxThreadEvent& event);
    void handleLogCleared(wxThreadEvent& event);
    void handleScrollToEnd(wxThreadEvent& event);

    void handleRefreshButton(wxCommandEvent& event);
    void handleClearButton(wxCommandEvent& event);
    void handleCopyButton(wxCommandEvent& event);
    void handleCloseButton(wxCommandEvent& event);
    void handleCharHook(wxKeyEvent& event);
    void handleTextEnter(wxCommandEvent& event);
    void handleRefreshTimer(wxTimerEvent& event);

    void refreshLog();
    void setLogTextLimited(const wxString& text);
    // Cuts the shown text's head off as limitLogText would, from the lengths of
    // its lines: the control's text is never copied out.
    void limitShownText();
    void removeShownHead(size_t characters);
    void noteShown(const wxString& text);
    void showWindow();

    // The main frame is the dialog's parent and deletes it with itself, which may
    // happen before this object goes: the reference then reads null.
    wxWeakRef<wxDialog> dialog;
    wxWindow* parent;
    Application* application;
    // Owned by this object, not by the dialog, so that a tick can never reach a
    // dialog that its parent has already deleted.
    wxTimer refreshTimer;
    wxTextCtrl* logTextCtrl = nullptr;
    wxEvtHandler* bus = nullptr;  // where the application events were bound
    // The shown text's lines, each with its line feed (the last one may have
    // none), in characters, and their sum.
    std::deque<size_t> shownLines;
    size_t shownLength = 0;
    bool endsInLineFeed = true;
    // Placed once, at the first opening; later the window stays where the user
    // left it.
    bool placed = false;
};
