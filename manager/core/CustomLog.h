#pragma once
// Base of the program's log targets. Besides receiving the toolkit's records, a
// target gives its whole text (log viewer, "SHOW LOG", support bundle) and clears
// itself on ID_CLEAR_LOG, which it binds on the application object for its life.
//
// Threads: records of the main thread arrive through the toolkit; records of the
// program's other threads arrive through deliverFromThread (see ThreadLogging.h)
// on the thread that logged them. Each target serializes its records under
// targetLock, so they are written in the order they were logged.

#include <wx/event.h>
#include <wx/log.h>
#include <wx/object.h>

#include "manager/core/NestableMutex.h"

class CustomLog : public wxLog, public wxObject {
public:
    CustomLog();
    ~CustomLog() override;
    CustomLog(const CustomLog&) = delete;
    CustomLog& operator=(const CustomLog&) = delete;

    virtual wxString getLogText() = 0;
    virtual void clearLog() = 0;

    // "FATAL :", "ERROR :", "WARN  :" or "INFO  :" (every other level).
    static const char* levelPrefix(wxLogLevel level);
    // The current time in UTC as "%Y-%m-%d %H:%M:%S".
    static wxString utcTimestamp();

    // Hands a record of a thread other than the main one at once to the
    // toolkit's active target, which activeTarget() finds, when that is one of
    // these targets and whole; false otherwise. The target is looked up and
    // written under the lock that enlist() and detach() take, so it cannot be
    // half made or half destroyed meanwhile.
    static bool deliverFromThread(wxLog* (*activeTarget)(), wxLogLevel level, const wxString& msg,
                                  const wxLogRecordInfo& info);

protected:
    // Each derived constructor calls enlist() last and each derived destructor
    // calls detach() first, so that no other thread's record reaches a target
    // that is half made or half destroyed (nor a clear request a half-destroyed
    // one).
    void enlist();
    void detach();
    // ID_LOG_ITEM with a LogItemEvent for the log viewer.
    static void postLogItem(wxLogLevel level, const wxString& text, const wxLogRecordInfo& info);

    // A thread that holds it may log again (the toolkit reports a failed rename or
    // delete through the same target) without blocking.
    NestableMutex targetLock;

private:
    void onClearLog(wxThreadEvent& event);
    wxEvtHandler* boundOn = nullptr;
};
