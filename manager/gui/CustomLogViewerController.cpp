#include "manager/gui/CustomLogViewerController.h"

#include <algorithm>

#include <wx/button.h>
#include <wx/clipbrd.h>
#include <wx/datetime.h>
#include <wx/display.h>
#include <wx/textctrl.h>
#include <wx/xrc/xmlres.h>

#include "manager/core/Application.h"
#include "manager/core/CustomLog.h"
#include "manager/core/LogItemEvent.h"
#include "manager/events/AppEvents.h"
#include "manager/events/EmptyPayload.h"
#include "manager/events/MessageBoxEvent.h"
#include "manager/gui/ScrollBarsInSight.h"

CustomLogViewerController::CustomLogViewerController(wxWindow* parent_, Application* application_)
    : parent(parent_), application(application_) {
    auto* made = new wxDialog;
    if (!wxXmlResource::Get()->LoadDialog(made, parent, "customLogViewer")) {
        // Without the document's dialog the viewer still keeps its text, in an
        // empty window of its own, so that no handler meets a missing control.
        made->Create(parent, wxID_ANY, "System Messages", wxDefaultPosition, wxDefaultSize,
                     wxDEFAULT_DIALOG_STYLE | wxRESIZE_BORDER);
    }
    dialog = made;
    logTextCtrl = XRCCTRL(*made, "logTextCtrl", wxTextCtrl);
    if (!logTextCtrl)
        logTextCtrl = new wxTextCtrl(made, XRCID("logTextCtrl"), wxString(), wxDefaultPosition, wxDefaultSize,
                                     wxTE_MULTILINE | wxTE_READONLY);

    // Long lines run past the window's edge (they are not wrapped): a scroll bar
    // in sight says so.
    scrollbars::keepInSight(logTextCtrl);

    bindAppEvents();
    made->Bind(wxEVT_BUTTON, &CustomLogViewerController::handleRefreshButton, this, XRCID("refreshButton"));
    made->Bind(wxEVT_BUTTON, &CustomLogViewerController::handleClearButton, this, XRCID("clearButton"));
    made->Bind(wxEVT_BUTTON, &CustomLogViewerController::handleCopyButton, this, XRCID("copyButton"));
    made->Bind(wxEVT_BUTTON, &CustomLogViewerController::handleCloseButton, this, wxID_OK);
    made->Bind(wxEVT_CHAR_HOOK, &CustomLogViewerController::handleCharHook, this);
    made->Bind(wxEVT_TEXT_ENTER, &CustomLogViewerController::handleTextEnter, this);
    made->SetSize(kWidth, kHeight);

    refreshTimer.SetOwner(this);
    Bind(wxEVT_TIMER, &CustomLogViewerController::handleRefreshTimer, this, refreshTimer.GetId());
}

CustomLogViewerController::~CustomLogViewerController() {
    unbindAppEvents();
    refreshTimer.Stop();
    if (wxDialog* d = dialog.get()) d->Destroy();
}

void CustomLogViewerController::stop() {
    unbindAppEvents();
    // The frame that owns the dialog is about to go; nothing may refresh it.
    refreshTimer.Stop();
}

void CustomLogViewerController::bindAppEvents() {
    bus = appevents::busTarget();
    if (!bus) return;
    bus->Bind(wxEVT_THREAD, &CustomLogViewerController::handleLogItem, this, ID_LOG_ITEM);
    bus->Bind(wxEVT_THREAD, &CustomLogViewerController::handleLogCleared, this, ID_LOG_CLEARED);
    bus->Bind(wxEVT_THREAD, &CustomLogViewerController::handleShowLogViewer, this, ID_SHOW_LOG_VIEWER);
    bus->Bind(wxEVT_THREAD, &CustomLogViewerController::handleScrollToEnd, this, ID_SCROLL_LOG_TO_END);
}

void CustomLogViewerController::unbindAppEvents() {
    if (!bus) return;
    bus->Unbind(wxEVT_THREAD, &CustomLogViewerController::handleLogItem, this, ID_LOG_ITEM);
    bus->Unbind(wxEVT_THREAD, &CustomLogViewerController::handleLogCleared, this, ID_LOG_CLEARED);
    bus->Unbind(wxEVT_THREAD, &CustomLogViewerController::handleShowLogViewer, this, ID_SHOW_LOG_VIEWER);
    bus->Unbind(wxEVT_THREAD, &CustomLogViewerController::handleScrollToEnd, this, ID_SCROLL_LOG_TO_END);
    bus = nullptr;
}

wxString CustomLogViewerController::formatLogLine(const LogItemEvent& item) {
    const wxDateTime when(static_cast<time_t>(item.info.timestamp));
    return wxString::Format("%s %s%s\n", when.Format("%Y-%m-%d %H:%M:%S", wxDateTime::UTC),
                            CustomLog::levelPrefix(static_cast<wxLogLevel>(item.level)), item.text);
}

wxString CustomLogViewerController::limitLogText(const wxString& text) {
    const size_t length = text.length();
    if (length <= kTextLimit) return cutLongLines(text);
    int lineFeeds = 0;
    for (size_t i = length; i-- > 0;) {
        if (text[i] == '\n' && ++lineFeeds == kKeptLineFeeds) return cutLongLines(text.Mid(i + 1));
    }
    return cutLongLines(text.Mid(length / 2 + 1));
}

wxString CustomLogViewerController::cutLongLines(const wxString& text) {
    wxString out;
    size_t copied = 0;  // text before this is in out
    for (size_t start = 0; start < text.length();) {
        size_t end = text.find('\n', start);
        if (end == wxString::npos) end = text.length();
        if (end - start > kLineLimit) {
            // The mark is part of the line's limit, so that a cut line is never
            // cut again; its number's digits decide how much of the line it leaves.
            size_t cut = end - start - kLineLimit;
            wxString mark;
            for (;;) {
                mark = wxString::Format(" [line cut: %zu more characters]", cut);
                const size_t needed = end - start - (kLineLimit - mark.length());
                if (needed == cut) break;
                cut = needed;
            }
            out.append(text, copied, end - cut - copied);
            out << mark;
            copied = end;
        }
        start = end + 1;
    }
    if (copied == 0) return text;
    out.append(text, copied, wxString::npos);
    return out;
}

void CustomLogViewerController::setLogTextLimited(const wxString& text) {
    if (text.empty()) {
        limitShownText();
        return;
    }
    const wxString kept = limitLogText(text);
    logTextCtrl->SetValue(kept);
    shownLines.clear();
    shownLength = 0;
    noteShown(kept);
}

// Re-applying the limit to the shown text: only a text that has grown past it
// changes, and then only by losing its head, so a stream of records costs one
// append each (and a removal at the head), never a copy of the whole text.
void CustomLogViewerController::limitShownText() {
    if (shownLength <= kTextLimit) return;
    const size_t lineFeeds = shownLines.size() - (endsInLineFeed ? 0 : 1);
    if (lineFeeds < size_t(kKeptLineFeeds)) {
        removeShownHead(shownLength / 2 + 1);
        return;
    }
    // Up to and with the 200th line feed from the end.
    size_t head = 0;
    for (size_t i = 0; i + kKeptLineFeeds <= lineFeeds; ++i) head += shownLines[i];
    removeShownHead(head);
}

void CustomLogViewerController::removeShownHead(size_t characters) {
    logTextCtrl->Remove(0, static_cast<long>(characters));
    shownLength -= characters;
    while (characters > 0) {
        const size_t taken = std::min(characters, shownLines.front());
        shownLines.front() -= taken;
        characters -= taken;
        if (shownLines.front() == 0) shownLines.pop_front();
    }
    if (shownLines.empty()) endsInLineFeed = true;
}

void CustomLogViewerController::noteShown(const wxString& text) {
    for (size_t start = 0; start < text.length();) {
        const size_t end = text.find('\n', start);
        const size_t piece = (end == wxString::npos ? text.length() : end + 1) - start;
        // A text that continues a last line without its line feed lengthens it.
        if (!shownLines.empty() && !endsInLineFeed)
            shownLines.back() += piece;
        else
            shownLines.push_back(piece);
        endsInLineFeed = end != wxString::npos;
        shownLength += piece;
        start += piece;
    }
}

void CustomLogViewerController::refreshLog() {
    const wxString text = application ? application->getLogText() : wxString();
    if (!text.empty()) setLogTextLimited(text);
    if (!refreshTimer.IsRunning() && application && application->serviceMode)
        refreshTimer.Start(kRefreshPeriodMs, wxTIMER_CONTINUOUS);
}

wxRect CustomLogViewerController::placement(const wxSize& size, const wxRect& parent, const wxRect& area) {
    const wxSize fits(std::min(size.x, area.width), std::min(size.y, area.height));
    const wxPoint centred(parent.x + (parent.width - fits.x) / 2, parent.y + (parent.height - fits.y) / 2);
    return wxRect(wxPoint(std::clamp(centred.x, area.x, area.x + area.width - fits.x),
                          std::clamp(centred.y, area.y, area.y + area.height - fits.y)),
                  fits);
}

void CustomLogViewerController::showWindow() {
    wxDialog* d = dialog.get();
    if (!d) return;
    if (!placed) {
        // The document centres the dialog for its own size before the size above
        // is set, which would leave the lower part of the larger window (its
        // buttons) off a smaller screen: it is centred again at its real size, on
        // the main window where that is now, and kept on the screen.
        placed = true;
        const int shown = wxDisplay::GetFromWindow(parent ? parent : d);
        const wxRect area = wxDisplay(shown == wxNOT_FOUND ? 0u : unsigned(shown)).GetClientArea();
        d->SetSize(placement(wxSize(kWidth, kHeight), parent ? parent->GetRect() : area, area));
    }
    d->Show();
    if (d->IsIconized()) d->Iconize(false);
    d->Raise();
    d->SetFocus();
}

void CustomLogViewerController::handleShowLogViewer(wxThreadEvent&) {
    refreshLog();
    showWindow();
    appevents::post(ID_SCROLL_LOG_TO_END);
}

void CustomLogViewerController::handleLogItem(wxThreadEvent& event) {
    const auto item = appevents::payload<LogItemEvent>(event);
    if (!item) return;
    setLogTextLimited(wxString());
    const wxString line = cutLongLines(formatLogLine(*item));
    logTextCtrl->AppendText(line);
    noteShown(line);
}

void CustomLogViewerController::handleLogCleared(wxThreadEvent&) {
    logTextCtrl->Clear();
    shownLines.clear();
    shownLength = 0;
    endsInLineFeed = true;
}

void CustomLogViewerController::handleScrollToEnd(wxThreadEvent&) {
    logTextCtrl->ShowPosition(logTextCtrl->GetLastPosition());
}

void CustomLogViewerController::handleRefreshButton(wxCommandEvent&) {
    wxThreadEvent show(wxEVT_THREAD, ID_SHOW_LOG_VIEWER);
    handleShowLogViewer(show);
}

void CustomLogViewerController::handleClearButton(wxCommandEvent&) {
    appevents::post(ID_CLEAR_LOG, EmptyPayload());
    appevents::post(ID_SHOW_LOG_VIEWER);
}

void CustomLogViewerController::handleCopyButton(wxCommandEvent&) {
    if (!wxTheClipboard->Open()) {
        appevents::post(ID_SINGLE_MESSAGE_BOX, MessageBoxEvent("Failed to open the clipboard", wxOK | wxICON_ERROR));
        return;
    }
    // The application's text is the whole log; the shown text may have been cut.
    wxString text = application ? application->getLogText() : wxString();
    if (text.empty()) text = logTextCtrl->GetValue();
    wxTheClipboard->SetData(new wxTextDataObject(text));
    wxTheClipboard->Close();
}

void CustomLogViewerController::handleCloseButton(wxCommandEvent&) {
    refreshTimer.Stop();
    if (wxDialog* d = dialog.get()) d->Hide();
}

void CustomLogViewerController::handleCharHook(wxKeyEvent& event) {
    if (event.GetKeyCode() == WXK_F5) appevents::post(ID_SHOW_LOG_VIEWER);
    event.Skip();
}

void CustomLogViewerController::handleTextEnter(wxCommandEvent& event) {
    wxDialog* d = dialog.get();
    wxWindow* item = d ? d->GetTmpDefaultItem() : nullptr;
    if (d && !item) item = d->GetDefaultItem();
    auto* button = dynamic_cast<wxButton*>(item);
    if (!button) {
        event.Skip();
        return;
    }
    wxCommandEvent click(wxEVT_BUTTON, button->GetId());
    click.SetEventObject(button);
    button->GetEventHandler()->ProcessEvent(click);
}

void CustomLogViewerController::handleRefreshTimer(wxTimerEvent&) {
    refreshLog();
    appevents::post(ID_SCROLL_LOG_TO_END);
}
