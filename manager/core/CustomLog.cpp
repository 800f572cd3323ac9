/*
 * Log-target plumbing. A mutex-guarded registry of live targets lets other threads hand a record
 * to the active target only while that target is registered. Only enlist registers a target.
 * Construction binds the clear-log handler to the event bus, and detach, which the destructor
 * calls, undoes both. Records reach the log view as posted ID_LOG_ITEM events.
 */
#include "manager/core/CustomLog.h"

#include <ctime>
#include <mutex>
#include <unordered_set>

#include "manager/core/LogItemEvent.h"
#include "manager/events/AppEvents.h"

namespace {

// The targets that other threads may write to, and the lock that keeps a target
// alive while one of them does. Recursive: writing a record may log again on the
// same thread (a failed rename during rotation).
std::recursive_mutex g_liveTargetsLock;
std::unordered_set<const wxLog*>& liveTargets() {
    static std::unordered_set<const wxLog*> targets;
    return targets;
}

}  // namespace

CustomLog::CustomLog() {
    // When there is no bus target, boundOn stays null and detach skips the unbind.
    boundOn = appevents::busTarget();
    if (boundOn) boundOn->Bind(wxEVT_THREAD, &CustomLog::onClearLog, this, ID_CLEAR_LOG);
}

void CustomLog::enlist() {
    std::lock_guard<std::recursive_mutex> lock(g_liveTargetsLock);
    liveTargets().insert(static_cast<const wxLog*>(this));
}

CustomLog::~CustomLog() { detach(); }

void CustomLog::detach() {
    {
        std::lock_guard<std::recursive_mutex> lock(g_liveTargetsLock);
        // Erasing under the lock lets a delivery already under way finish before the target goes,
        // and any later delivery finds it absent.
        liveTargets().erase(static_cast<const wxLog*>(this));
    }
    if (boundOn) boundOn->Unbind(wxEVT_THREAD, &CustomLog::onClearLog, this, ID_CLEAR_LOG);
    // Clearing boundOn keeps a second detach, such as the destructor's after an explicit call,
    // from unbinding again.
    boundOn = nullptr;
}

bool CustomLog::deliverFromThread(wxLog* (*activeTarget)(), wxLogLevel level, const wxString& msg,
                                  const wxLogRecordInfo& info) {
    std::lock_guard<std::recursive_mutex> lock(g_liveTargetsLock);
    // The active target is fetched and checked while the lock is held, so it cannot be detached
    // before LogRecord runs. A false result means nothing was delivered.
    wxLog* const active = activeTarget();
    if (!active || !liveTargets().count(active)) return false;
    active->LogRecord(level, msg, info);
    return true;
}

void CustomLog::onClearLog(wxThreadEvent&) { clearLog(); }  // consumed here

const char* CustomLog::levelPrefix(wxLogLevel level) {
    switch (level) {
        case wxLOG_FatalError: return "FATAL :";
        case wxLOG_Error: return "ERROR :";
        case wxLOG_Warning: return "WARN  :";
        // Every prefix is seven characters, so messages line up. Any level below warning, such as
        // debug or trace, reads as INFO.
        default: return "INFO  :";
    }
}

wxString CustomLog::utcTimestamp() {
    std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    char buf[32];
    // The 32-byte buffer holds the 19 characters of the timestamp plus the terminating NUL.
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &utc);
    return wxString::FromAscii(buf);
}

void CustomLog::postLogItem(wxLogLevel level, const wxString& text, const wxLogRecordInfo& info) {
    appevents::post(ID_LOG_ITEM, LogItemEvent(static_cast<int32_t>(level), text, info));
}
