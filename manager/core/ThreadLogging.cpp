#include "manager/core/ThreadLogging.h"

#include <wx/log.h>
#include <wx/thread.h>

#include <mutex>

#include "manager/core/CustomLog.h"

namespace {

// The thread-specific log target of every routed thread. It keeps nothing: each
// record goes on to the active target at once. It lives as long as the process,
// since threads hold it to their end.
class ThreadRecordRelay : public wxLog {
public:
    // Nothing is held here to flush (and the toolkit's own repeat counting is
    // process-wide state that only the main thread may touch).
    void Flush() override {}

    // The process's active target: what this thread sees while it has no target
    // of its own.
    static wxLog* processTarget() {
        wxLog* const own = wxLog::SetThreadActiveTarget(nullptr);
        wxLog* const active = wxLog::GetActiveTarget();
        wxLog::SetThreadActiveTarget(own);
        return active;
    }

protected:
    void DoLogRecord(wxLogLevel level, const wxString& msg, const wxLogRecordInfo& info) override {
        if (CustomLog::deliverFromThread(&processTarget, level, msg, info)) return;
        // Not one of the program's targets (a test's capture, the toolkit's own
        // before the start chose one): it may not be safe to write to from this
        // thread, so the record takes the toolkit's way and waits for the main
        // thread. The text already carries what the toolkit adds from the
        // record's extra data (a system error's text), so that data stays behind.
        wxLogRecordInfo plain(info.filename, info.line, info.func, info.component);
        plain.timestampMS = info.timestampMS;
#if WXWIN_COMPATIBILITY_3_0
        plain.timestamp = info.timestamp;
#endif
        plain.threadId = info.threadId;
        wxLog::SetThreadActiveTarget(nullptr);
        wxLog::OnLog(level, msg, plain);
        wxLog::SetThreadActiveTarget(this);
    }
};

}  // namespace

void prepareThreadLogging() {
    static std::once_flag once;
    std::call_once(once, [] {
        platform::Thread::useStarter(&ToolkitThread::start);
        platform::Thread([] { wxLog::IsEnabled(); }).join();
    });
}

void routeThreadLogging() {
    if (wxThread::IsMain()) return;
    static ThreadRecordRelay* const relay = new ThreadRecordRelay;
    if (wxLog::GetActiveTarget() != relay) wxLog::SetThreadActiveTarget(relay);
}
