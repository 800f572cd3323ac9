#include "platform/EventLog.h"

#include <syslog.h>

#include <mutex>

namespace platform {

namespace {
// openlog keeps the ident pointer and closelog forgets it for the whole process, so
// a register-report-deregister sequence must not interleave with another thread's.
std::mutex g_syslogMutex;

int priorityOf(EventLogType type) {
    switch (type) {
        case EVENTLOG_ERROR_TYPE: return LOG_ERR;
        case EVENTLOG_WARNING_TYPE: return LOG_WARNING;
        default: return LOG_INFO;
    }
}
}  // namespace

bool reportEvent(const std::string& source, EventLogType type, const std::string& text) {
    if (source.empty()) return false;
    std::lock_guard<std::mutex> lock(g_syslogMutex);
    openlog(source.c_str(), LOG_PID, LOG_DAEMON);
    syslog(LOG_DAEMON | priorityOf(type), "%s", text.c_str());
    closelog();
    return true;
}

}  // namespace platform
