#include "manager/core/WindowsEventLog.h"

#include "manager/core/Globals.h"
#include "manager/core/LogFunctions.h"
#include "platform/EventLog.h"

WindowsEventLog::WindowsEventLog() { enlist(); }

WindowsEventLog::~WindowsEventLog() { detach(); }

wxString WindowsEventLog::eventText(const wxString& message) {
    const size_t kUnits = 1023;  // a buffer of 1024 UTF-16 units with its terminator
    size_t units = 0, chars = 0;
    for (wxUniChar c : message) {
        const size_t need = c.GetValue() > 0xFFFF ? 2 : 1;
        if (units + need > kUnits) break;
        units += need;
        ++chars;
    }
    return message.Left(chars);
}

void WindowsEventLog::DoLogRecord(wxLogLevel level, const wxString& msg, const wxLogRecordInfo&) {
    // Fatal errors and warnings are reported as information, as the event log
    // target always did; only errors get the error type.
    writeEventLogEntry(eventText(msg),
                       level == wxLOG_Error ? platform::EVENTLOG_ERROR_TYPE : platform::EVENTLOG_INFORMATION_TYPE);
}

wxString WindowsEventLog::getLogText() {
    return wxString::Format(Globals::translate("LOG_REDIRECTED_MSG"), "Windows Event Log");
}
