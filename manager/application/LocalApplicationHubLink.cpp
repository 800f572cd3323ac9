// The local application's services that the hub link's connections call.

#include "manager/application/LocalApplication.h"
#include "manager/hublink/discovery/ConnectionManager.h"

bool LocalApplication::isHubHidden(const wxString& host, int port, bool byName) {
    return connectionManager && connectionManager->isHubHidden(host, port, byName);
}

bool LocalApplication::hasDuplicateConnection(const wxString& serial, int connectionId) {
    return connectionManager && connectionManager->hasDuplicateConnection(serial, connectionId);
}

