#include "manager/service/ConsoleController.h"

#include <wx/log.h>

#include "manager/core/Application.h"
#include "manager/core/VisibleText.h"
#include "manager/events/AppEvents.h"
#include "manager/events/LookupStateControlEvent.h"
#include "manager/events/MessageBoxEvent.h"

namespace {

const char* const kComponent = "ConsoleController";

// The text goes out as the record's argument, never as its format, so a "%" in a
// hub-supplied name is printed as it stands. The manager's own messages keep their
// line breaks; a hub's cannot write lines of their own into the log.
void logMessage(const wxThreadEvent& event, const char* handler) {
    const auto message = appevents::payload<MessageBoxEvent>(event);
    if (!message) return;
    if (!wxLog::IsLevelEnabled(wxLOG_Message, kComponent)) return;
    // Handed to the log as it is, without the logger's formatting of a "%s": a
    // hub may send these as fast as its link carries them, and each one costs the
    // event loop that every command waits for.
    wxLog::OnLog(wxLOG_Message, message->fromHub ? VisibleText::of(message->text) : message->text,
                 wxLogRecordInfo(__FILE__, __LINE__, handler, kComponent));
}

}  // namespace

ConsoleController::ConsoleController(Application& application)
    : application_(application), bus_(appevents::busTarget()) {
    if (!bus_) return;
    bus_->Bind(wxEVT_THREAD, &ConsoleController::handleDisplaySingleMessageBox, this, ID_SINGLE_MESSAGE_BOX);
    bus_->Bind(wxEVT_THREAD, &ConsoleController::handleDisplayCoalescableMessageBox, this, ID_COALESCABLE_MESSAGE_BOX);
    bus_->Bind(wxEVT_THREAD, &ConsoleController::handleRefresh, this, ID_REFRESH);
}

ConsoleController::~ConsoleController() { ConsoleController::stop(); }

void ConsoleController::start() {}

void ConsoleController::stop() {
    if (!bus_) return;
    bus_->Unbind(wxEVT_THREAD, &ConsoleController::handleDisplaySingleMessageBox, this, ID_SINGLE_MESSAGE_BOX);
    bus_->Unbind(wxEVT_THREAD, &ConsoleController::handleDisplayCoalescableMessageBox, this,
                 ID_COALESCABLE_MESSAGE_BOX);
    bus_->Unbind(wxEVT_THREAD, &ConsoleController::handleRefresh, this, ID_REFRESH);
    bus_ = nullptr;
}

void ConsoleController::handleDisplaySingleMessageBox(wxThreadEvent& event) {
    logMessage(event, "handleDisplaySingleMessageBox");
}

void ConsoleController::handleDisplayCoalescableMessageBox(wxThreadEvent& event) {
    logMessage(event, "handleDisplayCoalescableMessageBox");
}

void ConsoleController::handleRefresh(wxThreadEvent&) {
    // A desktop that polls this instance sees the mark in its next full-state
    // document and rebuilds its view.
    application_.markClearConnections();
    appevents::post(ID_LOOKUP_STATE_CONTROL, LookupStateControlEvent(wxString(), 2));  // every lookup: refresh
}
