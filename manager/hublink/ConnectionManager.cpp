/*
 * Takes the manager's part in the stop sequence. On the stop request it posts, in order, a lookup
 * stop, a close of every connection and the all-stopped notice. On that notice it releases its
 * bindings and posts the final teardown. Its queries answer as if no connection were open.
 */
#include "manager/hublink/ConnectionManager.h"

#include "manager/hublink/AppEvents.h"
#include "manager/hublink/LookupStateControlEvent.h"

namespace {
constexpr int32_t kLookupStop = 1;
// The close id -1 addresses every connection: Connection::handleCloseConnection accepts it as well
// as its own id.
constexpr int kAllConnections = -1;
}  // namespace

ConnectionManager::ConnectionManager(Application& application, std::unique_ptr<ClientDriver>& clientDriver)
    : application_(application), clientDriver_(clientDriver) {
    boundOn_ = appevents::busTarget();
    // With no bus target nothing is bound, and unbindEvents then has nothing to do.
    if (!boundOn_) return;
    boundOn_->Bind(wxEVT_THREAD, &ConnectionManager::handleStopConnectionManager, this, ID_STOP_CONNECTION_MANAGER);
    boundOn_->Bind(wxEVT_THREAD, &ConnectionManager::handleConnectionsStopped, this, ID_CONNECTIONS_STOPPED);
}

ConnectionManager::~ConnectionManager() { unbindEvents(); }

void ConnectionManager::unbindEvents() {
    if (!boundOn_) return;
    boundOn_->Unbind(wxEVT_THREAD, &ConnectionManager::handleStopConnectionManager, this,
                     ID_STOP_CONNECTION_MANAGER);
    boundOn_->Unbind(wxEVT_THREAD, &ConnectionManager::handleConnectionsStopped, this, ID_CONNECTIONS_STOPPED);
    boundOn_ = nullptr;
}

wxString ConnectionManager::getConnectionIpAsString(int) { return wxString(); }

wxString ConnectionManager::getSslPeerInfoString(int) { return wxString(); }

bool ConnectionManager::hasDuplicateConnection(const wxString&, int) { return false; }

void ConnectionManager::handleStopConnectionManager(wxThreadEvent&) {
    // A second stop request posts nothing again.
    if (stopping_) return;
    stopping_ = true;
    // The order the lookups and connections see: lookups stop before any
    // connection handles its close, and the all-stopped notice comes last. With
    // no connection open there is nothing to wait for.
    appevents::post(ID_LOOKUP_STATE_CONTROL, LookupStateControlEvent(wxString(), kLookupStop));
    appevents::postInt(ID_CLOSE_CONNECTION, kAllConnections);
    appevents::post(ID_CONNECTIONS_STOPPED);
}

void ConnectionManager::handleConnectionsStopped(wxThreadEvent&) {
    // The handlers are released before ID_FINAL_TEARDOWN is posted.
    unbindEvents();
    appevents::post(ID_FINAL_TEARDOWN);
}
