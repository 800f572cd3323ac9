#pragma once
// Whether the service may use a settings file. The service runs as root and runs
// the client hooks its settings name: a file, or a folder holding it, that another
// user can change would run that user's commands as root.

#include <sys/types.h>

#include <wx/string.h>

// Empty when the file (if it exists) and its folder are owned by root or by
// `user`, and neither is writable by group or others; otherwise the reason, as a
// complete sentence for the log.
wxString settingsOwnershipProblem(const wxString& settingsPath, uid_t user);
// The same for the process's effective user.
wxString settingsOwnershipProblem(const wxString& settingsPath);
