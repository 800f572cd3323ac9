#pragma once
// The log in the system's event log (syslog here), under the event source
// "Orvanto Velmora Manager": one event per record, the error type for errors and
// the information type for every other level. It keeps nothing, so it has no text
// of its own and nothing to clear.

#include "manager/core/CustomLog.h"

class WindowsEventLog : public CustomLog {
public:
    WindowsEventLog();
    ~WindowsEventLog() override;

    wxString getLogText() override;
    void clearLog() override {}

    // The event's text: at most 1023 UTF-16 units, cut before a character that
    // would not fit whole.
    static wxString eventText(const wxString& message);

protected:
    void DoLogRecord(wxLogLevel level, const wxString& msg, const wxLogRecordInfo& info) override;
};
