#pragma once
// Owner of the lookup services and the hub connections.
//
// Stand-in until the hub link lands (see the list at the top of
// manager/app/Components.cpp): it knows no connection, so every query answers "",
// and it takes its part in the stop sequence as the real manager does when no
// connection is open.

#include <memory>
#include <wx/event.h>
#include <wx/string.h>

class Application;
class ClientDriver;

class ConnectionManager {
public:
    // `clientDriver` is the application's relay slot; the manager reads it when it
    // routes driver messages, so it keeps a reference to the slot, not the relay.
    // Binds ID_STOP_CONNECTION_MANAGER and ID_CONNECTIONS_STOPPED on the
    // application object.
    ConnectionManager(Application& application, std::unique_ptr<ClientDriver>& clientDriver);
    virtual ~ConnectionManager();
    ConnectionManager(const ConnectionManager&) = delete;
    ConnectionManager& operator=(const ConnectionManager&) = delete;

    virtual wxString getConnectionIpAsString(int connectionId);
    virtual wxString getSslPeerInfoString(int connectionId);
    // True when a connection with another id reports the same non-empty hub serial
    // number (exact comparison).
    virtual bool hasDuplicateConnection(const wxString& serial, int connectionId);

    // ID_STOP_CONNECTION_MANAGER: from now on no connection is created; every
    // lookup service is told to stop, every connection to close, and once none is
    // left ID_CONNECTIONS_STOPPED follows. Not passed on.
    void handleStopConnectionManager(wxThreadEvent& event);
    // ID_CONNECTIONS_STOPPED: the manager's handlers are released and
    // ID_FINAL_TEARDOWN goes on to the application. Not passed on.
    void handleConnectionsStopped(wxThreadEvent& event);

    bool isStopping() const { return stopping_; }

protected:
    Application& application_;
    std::unique_ptr<ClientDriver>& clientDriver_;

private:
    void unbindEvents();
    wxEvtHandler* boundOn_ = nullptr;
    bool stopping_ = false;
};
