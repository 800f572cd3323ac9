#pragma once
// The log in a text file (the default target). Every record is written as one
// line "date time PREFIX:text" in UTC with CR LF and is in the file when the call
// returns. A file grown past 32768 bytes moves to "<name>.0" (replacing the older
// one) and a new file starts. A file that cannot be opened is reported once by a
// message box and the default path is tried; when that fails too, file logging
// stays off while records still reach the log viewer.

#include <wx/string.h>

#include "manager/core/CustomLog.h"

class FileCustomLog : public CustomLog {
public:
    // Opens the file at once: every run starts its part with a "Logging to " line.
    FileCustomLog(const wxString& configuredPath, const wxString& defaultPath);
    ~FileCustomLog() override;

    wxString getLogText() override;
    void clearLog() override;

    // Where records go now (the default path after a fallback).
    wxString currentLogPath();
    bool isDisabled();

    static constexpr long kRotateAbove = 32768;

protected:
    void DoLogRecord(wxLogLevel level, const wxString& msg, const wxLogRecordInfo& info) override;

private:
    void openLogFile();  // with the target lock held, or during construction
    void closeLogFile();
    bool writeUtf8(const wxString& text);

    wxString configuredPath;
    wxString defaultPath;
    bool disabled = false;
    wxString currentPath;
    int logFile = -1;
    const wxString lineEnd = "\r\n";
};
