#pragma once
// One log record for the log viewer, posted under ID_LOG_ITEM by the log targets:
// the toolkit's level, the text and a copy of the record information (source
// file, line, function, time stamp, thread).

#include <wx/log.h>
#include <wx/object.h>
#include <wx/string.h>

#include <cstdint>

class LogItemEvent : public wxObject {
public:
    LogItemEvent() = default;
    LogItemEvent(int32_t level_, const wxString& text_, const wxLogRecordInfo& info_)
        : level(level_), text(text_), info(info_) {}

    int32_t level = 0;
    wxString text;
    wxLogRecordInfo info;
};
