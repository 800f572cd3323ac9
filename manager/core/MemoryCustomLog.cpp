/*
 * enlist() and detach() bracket the object's life. Records and the clear notice are posted as
 * events under the target lock, which a nested call on the same thread passes straight through.
 */
#include "manager/core/MemoryCustomLog.h"

#include "manager/events/AppEvents.h"

MemoryCustomLog::MemoryCustomLog() { enlist(); }

MemoryCustomLog::~MemoryCustomLog() { detach(); }

void MemoryCustomLog::DoLogRecord(wxLogLevel level, const wxString& msg, const wxLogRecordInfo& info) {
    NestableLock lock(targetLock);
    postLogItem(level, msg, info);
}

void MemoryCustomLog::clearLog() {
    NestableLock lock(targetLock);
    appevents::post(ID_LOG_CLEARED);
}
