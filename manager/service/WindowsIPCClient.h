#pragma once
// The client side of the command pipe: one request, one reply, one connection.

#include <wx/object.h>
#include <wx/string.h>

class WindowsIPCClient : public wxObject {
public:
    // Sends `request` to the running manager or service and waits for its reply,
    // however long the server takes. True with the reply; false with an error text
    // that begins with "ERROR:" ("ERROR: Velmora Manager is not running." when no
    // server answers). Callable from any thread.
    static bool sendRequest(const wxString& request, wxString& reply, wxString& error);

    WindowsIPCClient() = delete;
};
