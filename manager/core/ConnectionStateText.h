#pragma once
// The text of a hub connection's state, as the hub tree, the info panel and the
// hub-information reply of the command channel show it. Kept free of the GUI so
// the command channel and the service instance use it without windows.

#include <wx/string.h>

// state 2 "Waiting", 3 "Attempting to connect", 4 "Authenticating", 1 "Active"
// with "(secure)" or "(unencrypted)"; each with " (error)" when `error` is set.
// States 5 and 6 give the failure text of the two error codes (with "Unable to
// connect" for none); any other state "Closed".
wxString connectionStateText(int state, bool secure, bool error, int serverError, int clientError);
