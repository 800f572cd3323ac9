#pragma once
// The one owner of the hub connections of a local application. It creates the
// lookup services (DNS-SD and the manual list) and the hidden-hub list, turns each
// hub they report into a Connection with a 16-bit id of its own (counting from 1),
// answers queries by connection id from any thread, re-runs the lookups
// periodically (which is how closed connections come back), and stops lookups and
// connections in order at shutdown.
//
// Every change arrives as an application event on the event-loop thread; the
// manager's own refresh and stop threads only post events.

#include <wx/event.h>
#include <wx/object.h>
#include <wx/string.h>
#include <wx/thread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "manager/hublink/driver/ClientDriver.h"
#include "platform/Thread.h"

class Application;
class DriverRelaySlot;
class Connection;
class HiddenHubService;
class LookupService;
class Transport;

// It is also how the client-driver relay reaches the hub connections (HubLinks).
class ConnectionManager : public wxObject, public HubLinks {
public:
    // How long the manager's own threads wait between their looks; tests shorten them.
    struct Timing {
        // A refresh tick comes after 2 x period slices, the period being
        // "/General/AutoRefreshLookupPeriod" (seconds, at least 30).
        std::chrono::milliseconds refreshSlice{500};
        // The stop thread looks at the number of connections this often.
        std::chrono::milliseconds stopPoll{300};
    };

    // `driverRelaySlot` is the application's slot of its client-driver relay; each
    // connection takes the relay from it anew, and holds it while using it.
    ConnectionManager(Application& application, DriverRelaySlot& driverRelaySlot);
    ConnectionManager(Application& application, DriverRelaySlot& driverRelaySlot, Timing timing);
    // Runs what is left of the stop sequence without the event loop: every thread of
    // the manager and its lookups is ended and joined.
    ~ConnectionManager() override;

    // --- queries (any thread) ---
    // Held by shared ownership, so that a caller can use it after the map lock is
    // released even when the connection closes meanwhile.
    std::shared_ptr<Connection> findConnection(uint16_t connectionId);
    // Whether the connection with that id is logged in and its link still up.
    bool isLinkUp(int connectionId);
    wxString getConnectionIpAsString(int connectionId);
    wxString getSslPeerInfoString(int connectionId);
    size_t getConnectionCount();
    // Whether another connection holds this hub serial number already; when none
    // does, the own connection holds it from now on (one step under the map lock).
    bool hasDuplicateConnection(const wxString& serverSerial, int ownConnectionId);
    // Takes only the hidden-hub list's own lock.
    bool isHubHidden(const wxString& host, int port, bool byName);

    bool isStopping() const { return stopping.load(); }

    // --- HubLinks (the relay's read thread) ---
    // The connection is found under the map lock and held while it is used, so a
    // connection that closes meanwhile is only let go of afterwards.
    bool hubVersion(int connectionId, drivermsg::HubVersion& version) override;
    void send(int connectionId, HubMessagePtr message) override;

    // Closes every connection and joins its threads. For an end without the stop
    // sequence: the connections' threads may still ask the hidden-hub and duplicate
    // tests through the application until this returns.
    void dropAllConnections();

    // --- event handlers (event-loop thread) ---
    void handleLookupStateChange(wxThreadEvent& event);
    void handleAutoRefreshTick(wxThreadEvent& event);
    void handleConnectionEvent(wxThreadEvent& event);
    void handleRemoveKnownHub(wxThreadEvent& event);
    void handleAddHiddenHub(wxThreadEvent& event);
    void handleStopConnectionManager(wxThreadEvent& event);
    void handleConnectionsStopped(wxThreadEvent& event);
    void handleCloseAllConnections(wxThreadEvent& event);

    void closeConnectionTo(const wxString& host, int port);
    void closeAllConnections();
    void stopLookups();

protected:
    // Where a reported hub becomes a connection; none drops the report.
    virtual std::shared_ptr<Connection> createConnection(std::shared_ptr<Transport> transport, uint16_t connectionId);
    // The id the next connection gets (or the next free one after it).
    void setNextConnectionId(uint16_t id);

private:
    void bindEvents();
    void unbindEvents();
    void createLookupServices();
    // period: "/General/AutoRefreshLookupPeriod" in seconds, at least 30.
    void refreshThreadRoutine(long period);
    void stopThreadRoutine();
    // The report duplicates a connection in the map (map lock held).
    bool isDuplicate(const wxString& text, const Transport& transport);

    Application& application;
    DriverRelaySlot& driverRelaySlot;
    const Timing timing;

    platform::Thread refreshThread;
    platform::Thread stopThread;
    // Wakes the manager's threads when the stop begins or the manager goes away.
    std::mutex wakeLock;
    std::condition_variable wake;
    bool destroying = false;  // guarded by wakeLock

    wxMutex mapLock;
    std::list<std::unique_ptr<LookupService>> lookupServices;
    std::atomic<bool> stopping{false};
    std::unique_ptr<HiddenHubService> hiddenHubService;
    std::unordered_map<uint16_t, std::shared_ptr<Connection>> connections;  // guarded by mapLock
    uint16_t nextConnectionId = 1;                                           // guarded by mapLock

    wxEvtHandler* bus;
    bool bound = false;
};
