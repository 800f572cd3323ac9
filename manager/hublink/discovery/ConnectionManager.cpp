/*
 * Keeps the live hub connections in a map keyed by 16-bit id and drives their life cycle from
 * application bus events. Lookup services report hubs, and handleLookupStateChange turns each new
 * transport into a Connection under mapLock, skipping duplicates and ids still in use; a
 * closed-connection event takes the connection out and deletes it outside that lock. A refresh
 * thread posts periodic ticks. A stop request starts a stop thread that ends the refresh, stops
 * the lookups, asks every connection to close, polls until the map is empty and then posts
 * ID_CONNECTIONS_STOPPED. mapLock guards the map and nextConnectionId, while wakeLock with the
 * condition variable wake lets both threads be woken by stopping or destroying.
 */
#include "manager/hublink/discovery/ConnectionManager.h"

#include <wx/log.h>

#include <cstdlib>
#include <vector>

#include "manager/core/Application.h"
#include "manager/core/ThreadLogging.h"
#include "manager/events/AppEvents.h"
#include "manager/hublink/connection/Connection.h"
#include "manager/events/ConnectionEvent.h"
#include "manager/hublink/discovery/DnsSdNameResolver.h"
#include "manager/hublink/discovery/HiddenHubService.h"
#include "manager/events/HostPortPayload.h"
#include "manager/events/LookupStateChangePayload.h"
#include "manager/events/LookupStateControlEvent.h"
#include "manager/hublink/discovery/ManualLookupService.h"
#include "manager/hublink/transport/TCPTransport.h"
#include "manager/hublink/discovery/WindowsLookupService.h"

namespace {

using Handler = void (ConnectionManager::*)(wxThreadEvent&);

// Pairs a bus event id with its member handler; kBindings drives both bindEvents and unbindEvents,
// so the two always cover the same ids.
struct Binding {
    int id;
    Handler handler;
};

const Binding kBindings[] = {
    {ID_LOOKUP_STATE_CHANGE, &ConnectionManager::handleLookupStateChange},
    {ID_AUTO_REFRESH_TICK, &ConnectionManager::handleAutoRefreshTick},
    {ID_CONNECTION_EVENT, &ConnectionManager::handleConnectionEvent},
    {ID_REMOVE_KNOWN_HUB, &ConnectionManager::handleRemoveKnownHub},
    {ID_ADD_HIDDEN_HUB, &ConnectionManager::handleAddHiddenHub},
    {ID_STOP_CONNECTION_MANAGER, &ConnectionManager::handleStopConnectionManager},
    {ID_CONNECTIONS_STOPPED, &ConnectionManager::handleConnectionsStopped},
    {ID_CLOSE_ALL_CONNECTIONS, &ConnectionManager::handleCloseAllConnections},
};

const char* const kServiceType = "_velmora._tcp";

}  // namespace

// Delegates with a default-constructed Timing, which supplies the refresh slice and the stop poll
// interval.
ConnectionManager::ConnectionManager(Application& application, DriverRelaySlot& driverRelaySlot)
    : ConnectionManager(application, driverRelaySlot, Timing()) {}

ConnectionManager::ConnectionManager(Application& application, DriverRelaySlot& driverRelaySlot,
                                     Timing timing)
    : application(application), driverRelaySlot(driverRelaySlot), timing(timing), bus(appevents::busTarget()) {
    // The socket layer needs no start-up here (SIGPIPE is ignored by the program's
    // entry); TLS does, once per process.
    TCPTransport::initSslLibrary();
    // The CA file setting is only logged here.
    const wxString caFile = application.configReadString("/General/SSLCAFile", wxString());
    if (!caFile.empty()) wxLogMessage("Using SSL CA File %s", caFile);
    // ".local." hub names are resolved through DNS-SD from now on.
    DnsSdNameResolver::install();

    bindEvents();
    createLookupServices();
    hiddenHubService = std::make_unique<HiddenHubService>(application);
    // Read here rather than on the refresh thread, which then never touches the
    // application (its owner may be on its way out while the thread starts).
    const long period = application.configReadLongAtLeast("/General/AutoRefreshLookupPeriod", 30, 30);
    // The period is passed by value, so the thread works from its own copy.
    refreshThread = startLoggingThread(&ConnectionManager::refreshThreadRoutine, this, period);
}

ConnectionManager::~ConnectionManager() {
    // Setting stopping first means a lookup report arriving now creates no connection and the
    // refresh loop ends. destroying is set under wakeLock so a waiter cannot test its predicate
    // and then sleep past the notify.
    stopping = true;
    {
        std::lock_guard<std::mutex> g(wakeLock);
        destroying = true;
    }
    wake.notify_all();
    // The stop thread is joined first, and its poll ends once destroying is set. The refresh
    // thread may already have been joined by the stop thread, hence the joinable checks.
    if (stopThread.joinable()) stopThread.join();
    if (refreshThread.joinable()) refreshThread.join();

    // Handlers are unbound before anything is torn down, so no bus event reaches a manager whose
    // parts are going.
    unbindEvents();
    // Connections first: their connect threads use the hidden-hub list.
    dropAllConnections();
    for (auto& service : lookupServices) service->unbindEvents();
    lookupServices.clear();  // the DNS-SD service joins its browse threads
    hiddenHubService.reset();
}

void ConnectionManager::dropAllConnections() {
    // The map is swapped out under the lock, so concurrent queries see it empty while the
    // connections close.
    std::unordered_map<uint16_t, std::shared_ptr<Connection>> left;
    {
        wxMutexLocker g(mapLock);
        left.swap(connections);
    }
    left.clear();  // outside the map lock: each close joins threads that may take it
}

void ConnectionManager::bindEvents() {
    // The bound flag makes bind and unbind idempotent. With no bus nothing is bound, and unbind
    // then does nothing because bound stays false.
    if (bound || !bus) return;
    for (const Binding& b : kBindings) bus->Bind(wxEVT_THREAD, b.handler, this, b.id);
    bound = true;
}

void ConnectionManager::unbindEvents() {
    if (!bound) return;
    for (const Binding& b : kBindings) bus->Unbind(wxEVT_THREAD, b.handler, this, b.id);
    bound = false;
}

void ConnectionManager::createLookupServices() {
    lookupServices.push_back(std::make_unique<WindowsLookupService>(application, "Bonjour SSL", kServiceType));
    lookupServices.push_back(std::make_unique<ManualLookupService>(application));
}

std::shared_ptr<Connection> ConnectionManager::createConnection(std::shared_ptr<Transport> transport,
                                                                uint16_t connectionId) {
    return std::make_shared<Connection>(std::move(transport), application, connectionId, driverRelaySlot);
}

void ConnectionManager::setNextConnectionId(uint16_t id) {
    wxMutexLocker g(mapLock);
    nextConnectionId = id;
}

// ---------------------------------------------------------------------------
// Queries

std::shared_ptr<Connection> ConnectionManager::findConnection(uint16_t connectionId) {
    wxMutexLocker g(mapLock);
    auto it = connections.find(connectionId);
    return it == connections.end() ? nullptr : it->second;
}

bool ConnectionManager::isLinkUp(int connectionId) {
    // Ids outside the 16-bit range are refused instead of cast; otherwise 65537 would be truncated
    // to connection 1. The other queries below use the same check.
    if (connectionId < 0 || connectionId > 0xffff) return false;
    const std::shared_ptr<Connection> c = findConnection(static_cast<uint16_t>(connectionId));
    return c && c->isLinkUp();
}

wxString ConnectionManager::getConnectionIpAsString(int connectionId) {
    if (connectionId < 0 || connectionId > 0xffff) return wxString();
    std::shared_ptr<Connection> c = findConnection(static_cast<uint16_t>(connectionId));
    return c ? c->getPeerAddressString() : wxString();
}

wxString ConnectionManager::getSslPeerInfoString(int connectionId) {
    if (connectionId < 0 || connectionId > 0xffff) return wxString();
    std::shared_ptr<Connection> c = findConnection(static_cast<uint16_t>(connectionId));
    return c ? c->getSslPeerInfoString() : wxString();
}

bool ConnectionManager::hubVersion(int connectionId, drivermsg::HubVersion& version) {
    if (connectionId < 0 || connectionId > 0xffff) return false;
    const std::shared_ptr<Connection> c = findConnection(static_cast<uint16_t>(connectionId));
    if (!c) return false;
    version.major = c->getServerMajor();
    version.minor = c->getServerMinor();
    version.revision = c->getServerRevision();
    return true;
}

void ConnectionManager::send(int connectionId, HubMessagePtr message) {
    if (!message || connectionId < 0 || connectionId > 0xffff) return;
    // The message is released to a connection only when one has the id; otherwise HubMessagePtr
    // keeps it and disposes of it here.
    if (const std::shared_ptr<Connection> c = findConnection(static_cast<uint16_t>(connectionId)))
        c->send(message.release());
}

size_t ConnectionManager::getConnectionCount() {
    wxMutexLocker g(mapLock);
    return connections.size();
}

bool ConnectionManager::hasDuplicateConnection(const wxString& serverSerial, int ownConnectionId) {
    // An empty serial is never a duplicate and is never recorded.
    if (serverSerial.empty()) return false;
    // Test and record are one step under the map lock: of two links to one hub
    // whose logins are tested at the same moment, the second always finds the
    // first, and a link refused here never counts against another.
    wxMutexLocker g(mapLock);
    std::shared_ptr<Connection> own;
    for (const auto& [id, connection] : connections) {
        if (static_cast<int>(id) == ownConnectionId) {
            own = connection;
            continue;
        }
        // A serial held by any other connection is a duplicate, whatever order the map yields.
        if (connection->holdsServerSerial(serverSerial)) return true;
    }
    // The serial is recorded only when no other connection holds it. If the own id is not in the
    // map, nothing is recorded, yet false is still returned.
    if (own) own->holdServerSerial(serverSerial);
    return false;
}

bool ConnectionManager::isHubHidden(const wxString& host, int port, bool byName) {
    if (!hiddenHubService) return false;
    return byName ? hiddenHubService->isHiddenName(host, port) : hiddenHubService->isHiddenAddress(host, port);
}

// ---------------------------------------------------------------------------
// Hubs reported and connections closed

bool ConnectionManager::isDuplicate(const wxString& text, const Transport& transport) {
    // The report's text as its lookup wrote it: host, then the port after the last
    // colon (read as far as it holds numerals).
    const wxString textHost = text.BeforeLast(':');
    // strtol stops at the first non-numeral. For example, "hub.local:443" gives host "hub.local"
    // and port 443. Text without a colon gives an empty host and whatever number leads the whole
    // text.
    const long textPort = std::strtol(text.AfterLast(':').utf8_str(), nullptr, 10);
    // Iterates connections unlocked: the caller must hold mapLock, as handleLookupStateChange
    // does.
    for (const auto& [id, connection] : connections) {
        const wxString host = connection->getHost();
        const int port = connection->getPort();
        if (textHost == host && textPort == port) return true;
        if (transport.getHost() == host && transport.getPort() == port) return true;
    }
    return false;
}

void ConnectionManager::handleLookupStateChange(wxThreadEvent& event) {
    // Whatever is not handed to a new connection is released with the payload.
    auto report = appevents::payload<LookupStateChangePayload>(event);
    if (!report) return;
    std::shared_ptr<Transport> transport = std::move(report->transport);
    // No hub is connected before this PC has a client id; the next refresh reports
    // the hubs again.
    if (application.configReadString("/Settings/ClientId", wxString()).empty()) return;
    // Early returns leave the transport to be released along with the local shared pointer and the
    // report.
    if (!transport || !transport->isOk()) return;

    wxMutexLocker g(mapLock);
    if (isDuplicate(report->hostPort, *transport)) return;
    // stopping is checked under mapLock after the duplicate test, so no connection is added once
    // the stop sequence has taken the lock.
    if (stopping) return;

    // Ids count up from 1 and wrap; 0 and any id a connection still has are passed by.
    uint16_t id = nextConnectionId;
    bool found = false;
    // Tries at most 65536 ids, and id wraps as a uint16_t. For example, if nextConnectionId is
    // 65535 and that id is taken, the search wraps to 0, skips it and takes 1. It gives up only
    // when every nonzero id is in use.
    for (int tries = 0; tries <= 0xffff; ++tries, ++id) {
        if (id != 0 && connections.find(id) == connections.end()) {
            found = true;
            break;
        }
    }
    if (!found) return;
    std::shared_ptr<Connection> connection = createConnection(std::move(transport), id);
    if (!connection) return;
    connections[id] = std::move(connection);
    // The next search starts just past the id taken; after 65535 this wraps to 0, which the search
    // then skips.
    nextConnectionId = static_cast<uint16_t>(id + 1);
}

void ConnectionManager::handleConnectionEvent(wxThreadEvent& event) {
    event.Skip();
    const auto record = appevents::payload<ConnectionEvent>(event);
    // Only the closed state removes a connection; every other state change is ignored here.
    if (!record || record->state != Connection::CONNECTION_CLOSED) return;
    std::shared_ptr<Connection> closed;
    {
        wxMutexLocker g(mapLock);
        auto it = connections.find(record->connectionId);
        if (it == connections.end()) return;
        closed = std::move(it->second);
        connections.erase(it);
    }
    // Deleted outside the map lock: queries from the connection threads of other
    // hubs never wait for this one's clean-up.
    closed.reset();
}

void ConnectionManager::closeConnectionTo(const wxString& host, int port) {
    wxMutexLocker g(mapLock);
    for (const auto& [id, connection] : connections) {
        if (connection->getHost() == host && connection->getPort() == port) {
            // Only the first connection matching host and port is asked to close, and by event
            // rather than directly, so nothing is closed while mapLock is held.
            appevents::postInt(ID_CLOSE_CONNECTION, id);
            return;
        }
    }
}

void ConnectionManager::handleRemoveKnownHub(wxThreadEvent& event) {
    event.Skip();
    if (const auto hub = appevents::payload<HostPortPayload>(event)) closeConnectionTo(hub->host, hub->port);
}

void ConnectionManager::handleAddHiddenHub(wxThreadEvent& event) {
    event.Skip();
    if (const auto hub = appevents::payload<HostPortPayload>(event)) closeConnectionTo(hub->host, hub->port);
}

// An id of -1 in the close event stands for every connection.
void ConnectionManager::closeAllConnections() { appevents::postInt(ID_CLOSE_CONNECTION, -1); }

void ConnectionManager::handleCloseAllConnections(wxThreadEvent&) { closeAllConnections(); }

// ---------------------------------------------------------------------------
// Refresh and stop

void ConnectionManager::refreshThreadRoutine(long period) {
    // The wait is twice the period in refresh slices; for example, a period of 30 gives 60 slices
    // between ticks.
    const auto wait = timing.refreshSlice * 2 * period;
    std::unique_lock<std::mutex> g(wakeLock);
    while (!stopping) {
        // The predicate returns true only when stopping or destroying is set, and that ends the
        // thread; a plain timeout posts one tick and waits again.
        if (wake.wait_for(g, wait, [this] { return stopping.load() || destroying; })) return;
        appevents::post(ID_AUTO_REFRESH_TICK);
    }
}

// Each tick is turned into a refresh request on the bus thread.
void ConnectionManager::handleAutoRefreshTick(wxThreadEvent&) { appevents::post(ID_REFRESH); }

void ConnectionManager::stopLookups() {
    appevents::post(ID_LOOKUP_STATE_CONTROL, LookupStateControlEvent(wxString(), LookupService::kStop));
}

void ConnectionManager::handleStopConnectionManager(wxThreadEvent&) {
    // While the stop thread exists (it is joined only in the destructor), a further stop request
    // is ignored.
    if (stopThread.joinable()) return;  // one stop sequence
    stopThread = startLoggingThread(&ConnectionManager::stopThreadRoutine, this);
}

void ConnectionManager::stopThreadRoutine() {
    {
        std::lock_guard<std::mutex> g(wakeLock);
        stopping = true;
    }
    wake.notify_all();
    // The stop thread joins the refresh thread itself, so lookups stop only after the last tick
    // has been posted.
    refreshThread.join();
    stopLookups();
    closeAllConnections();
    while (true) {
        // Polls the count every stopPoll interval. If the destructor sets destroying, the thread
        // returns without posting ID_CONNECTIONS_STOPPED.
        if (getConnectionCount() == 0) break;
        std::unique_lock<std::mutex> g(wakeLock);
        if (wake.wait_for(g, timing.stopPoll, [this] { return destroying; })) return;
    }
    appevents::post(ID_CONNECTIONS_STOPPED);
}

void ConnectionManager::handleConnectionsStopped(wxThreadEvent&) {
    // Once the events and lookup services are gone, ID_FINAL_TEARDOWN hands the rest of the
    // shutdown on.
    unbindEvents();
    for (auto& service : lookupServices) service->unbindEvents();
    lookupServices.clear();
    appevents::post(ID_FINAL_TEARDOWN);
}
