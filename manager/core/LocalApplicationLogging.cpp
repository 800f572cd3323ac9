// Log target of LocalApplication.
//
// Stand-in until the log targets land: every record goes to standard error
// through the toolkit's own target, and there is no log text to show.

#include <wx/log.h>

#include "manager/core/LocalApplication.h"

void LocalApplication::setupLogging() { delete wxLog::SetActiveTarget(new wxLogStderr()); }

wxString LocalApplication::getLogText() { return wxString(); }
