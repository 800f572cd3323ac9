#pragma once
// The Windows event log, reached through syslog: one event is one syslog record
// under the event source's name, facility LOG_DAEMON.

#include <string>

namespace platform {

// Event types as the callers know them from the Windows event log.
enum EventLogType : unsigned short {
    EVENTLOG_SUCCESS = 0x0000,
    EVENTLOG_ERROR_TYPE = 0x0001,
    EVENTLOG_WARNING_TYPE = 0x0002,
    EVENTLOG_INFORMATION_TYPE = 0x0004,
};

// Registers the source, reports one event with the UTF-8 text as its one string and
// deregisters the source again. Returns false when the source could not be
// registered (an empty source name); the text is then dropped.
bool reportEvent(const std::string& source, EventLogType type, const std::string& text);

}  // namespace platform
