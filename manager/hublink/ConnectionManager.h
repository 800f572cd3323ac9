#pragma once
// Owner of the lookup services and the hub connections.
//
// Stand-in until the hub link lands (see the list at the top of
// manager/app/Components.cpp): it knows no connection, so every query answers "".

#include <memory>
#include <wx/string.h>

class Application;
class ClientDriver;

class ConnectionManager {
public:
    // `clientDriver` is the application's relay slot; the manager reads it when it
    // routes driver messages, so it keeps a reference to the slot, not the relay.
    ConnectionManager(Application& application, std::unique_ptr<ClientDriver>& clientDriver);
    virtual ~ConnectionManager();

    virtual wxString getConnectionIpAsString(int connectionId);
    virtual wxString getSslPeerInfoString(int connectionId);
    // True when a connection with another id reports the same non-empty hub serial
    // number (exact comparison).
    virtual bool hasDuplicateConnection(const wxString& serial, int connectionId);

protected:
    Application& application_;
    std::unique_ptr<ClientDriver>& clientDriver_;
};
