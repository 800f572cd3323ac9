/*
 * Maps a connection state number to its display text and appends " (error)" when flagged. Failed
 * states 5 and 6 use the application's error-code text instead.
 */
#include "manager/core/ConnectionStateText.h"

#include "manager/core/Application.h"

wxString connectionStateText(int state, bool secure, bool error, int serverError, int clientError) {
    const wxString flag = error ? " (error)" : "";
    switch (state) {
        case 1:
            // The flag comes before the security note, for example "Active (error) (secure)".
            return wxString::Format("Active%s %s", flag, secure ? "(secure)" : "(unencrypted)");
        case 2:
            return "Waiting" + flag;
        case 3:
            return "Attempting to connect" + flag;
        case 4:
            return "Authenticating" + flag;
        case 5:
        case 6:
            return Application::connectionFailureText(serverError, clientError, true);
        default:
            return "Closed" + flag;
    }
}
