// The local application's services that the hub link's connections call.

#include "manager/core/LocalApplication.h"
#include "manager/hublink/ConnectionManager.h"

// Without a connection manager no hub counts as hidden; otherwise the manager decides from host,
// port and byName.
bool LocalApplication::isHubHidden(const wxString& host, int port, bool byName) {
    return connectionManager && connectionManager->isHubHidden(host, port, byName);
}

// False whenever there is no connection manager yet.
bool LocalApplication::hasDuplicateConnection(const wxString& serial, int connectionId) {
    return connectionManager && connectionManager->hasDuplicateConnection(serial, connectionId);
}

// The server's error comes first, and the client's error is consulted only when the server
// reported 0. For example, server 0 with client 3 gives "Incompatible Hub", and server 2 with any
// client error gives "Invalid Client Cert".
wxString LocalApplication::connectionFailureText(int serverError, int clientError, bool showUnable) {
    switch (serverError) {
        case 0:
            switch (clientError) {
                case 0:
                    // Neither side reported an error, so the result is empty unless showUnable
                    // asks for the generic text.
                    return showUnable ? wxString("Unable to connect") : wxString();
                case 2:
                    return "Duplicate connection";
                case 3:
                    return "Incompatible Hub";
                case 4:
                    return "Hidden Hub";
                // Client codes 1 and anything above 4 end up here.
                default:
                    return "Invalid Hub Cert";
            }
        case 1:
            return "Unregistered Client Id";
        case 2:
            return "Invalid Client Cert";
        default:
            // Error codes this manager does not know come from a newer hub.
            return "May need newer Manager";
    }
}
