#include "manager/core/CustomLog.h"

#include <ctime>

#include "manager/core/LogItemEvent.h"
#include "manager/events/AppEvents.h"

CustomLog::CustomLog() {
    boundOn = appevents::busTarget();
    if (boundOn) boundOn->Bind(wxEVT_THREAD, &CustomLog::onClearLog, this, ID_CLEAR_LOG);
}

CustomLog::~CustomLog() { unbindClearLog(); }

void CustomLog::unbindClearLog() {
    if (boundOn) boundOn->Unbind(wxEVT_THREAD, &CustomLog::onClearLog, this, ID_CLEAR_LOG);
    boundOn = nullptr;
}

void CustomLog::onClearLog(wxThreadEvent&) { clearLog(); }  // consumed here

const char* CustomLog::levelPrefix(wxLogLevel level) {
    switch (level) {
        case wxLOG_FatalError: return "FATAL :";
        case wxLOG_Error: return "ERROR :";
        case wxLOG_Warning: return "WARN  :";
        default: return "INFO  :";
    }
}

wxString CustomLog::utcTimestamp() {
    std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &utc);
    return wxString::FromAscii(buf);
}

void CustomLog::postLogItem(wxLogLevel level, const wxString& text, const wxLogRecordInfo& info) {
    appevents::post(ID_LOG_ITEM, LogItemEvent(static_cast<int32_t>(level), text, info));
}
