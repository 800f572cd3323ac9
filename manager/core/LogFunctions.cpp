/*
 * Toolkit assertions become ordinary log records, so the program continues. A single text goes to
 * the platform event log as UTF-8 under the program's event source.
 */
#include "manager/core/LogFunctions.h"

#include <wx/log.h>

#include "platform/EventLog.h"

void assertHandler(const wxString& file, int line, const wxString& function, const wxString& condition,
                   const wxString& message) {
    const wxString text =
        wxString::Format("assert:%s,%d,%s,%s,%s", file, line, function, condition, message);
    // The record's source position is this file; the assertion's own position survives only inside
    // the text.
    wxLogger(wxLOG_Message, __FILE__, __LINE__, "assertHandler", wxLOG_COMPONENT).Log("%s", text);
}

void writeEventLogEntry(const wxString& text, unsigned short type) {
    // The buffer holds the UTF-8 bytes while they are copied with their explicit length.
    const wxScopedCharBuffer utf8 = text.utf8_str();
    platform::reportEvent(kEventSourceName, static_cast<platform::EventLogType>(type),
                          std::string(utf8.data(), utf8.length()));
}
