#pragma once
// The log that only feeds the log viewer: records are posted, nothing is kept
// (the viewer's own list is the store), and clearing tells the viewer to empty it.

#include "manager/core/CustomLog.h"

class MemoryCustomLog : public CustomLog {
public:
    MemoryCustomLog();
    ~MemoryCustomLog() override;

    wxString getLogText() override { return wxString(); }
    void clearLog() override;

protected:
    void DoLogRecord(wxLogLevel level, const wxString& msg, const wxLogRecordInfo& info) override;
};
