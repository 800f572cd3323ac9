#pragma once
// The toolkit's assertion hook and the one-shot event-log writer that the service
// uses before any log target exists.

#include <wx/string.h>

// Logs "assert:file,line,function,condition,message" at information level, with
// "assertHandler" as the record's function, and lets the program go on. The texts
// are logged unchanged, never used as a format.
void assertHandler(const wxString& file, int line, const wxString& function, const wxString& condition,
                   const wxString& message);

// Reports one event (type: the event log's error, warning or information type)
// under the event source "Orvanto Velmora Manager"; nothing happens when the
// source cannot be registered.
void writeEventLogEntry(const wxString& text, unsigned short type);

// The event source of the program's events.
inline constexpr const char* kEventSourceName = "Orvanto Velmora Manager";
