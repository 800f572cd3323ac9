/*
 * Stands in for the event loop and the connection manager around real Connection objects. The
 * bench owns each connection in an id-keyed map and hands the same App and relay slot to every
 * one. It removes a connection only when dispatching that connection's closed record. Tests make
 * progress by calling dispatch, directly or through waitFor and the record queries, which read the
 * events the recorder kept. Receive threads reach the map through the duplicate-serial check, so
 * map access takes connectionsLock.
 */
#include "tests/support/HubLinkBench.h"

#include <dirent.h>

#include <filesystem>
#include <thread>

#include "manager/events/AppEvents.h"
#include "manager/hublink/transport/TCPTransport.h"
#include "tests/support/TestEnv.h"

void RecordingRelay::queueToDriver(HubMessage* message, int connectionId) {
    // The message is taken over here and copied whole, totalSize() bytes from bytes(), together
    // with the connection id it was queued for.
    HubMessagePtr owned(message);
    std::lock_guard<std::mutex> g(lock);
    queued.push_back({connectionId, std::vector<uint8_t>(owned->bytes(), owned->bytes() + owned->totalSize())});
}

std::vector<RecordingRelay::Queued> RecordingRelay::taken() {
    std::lock_guard<std::mutex> g(lock);
    // Returns a copy, so the test can read it while other threads keep queuing.
    return queued;
}

bool HubLinkBench::App::hasDuplicateConnection(const wxString& serial, int connectionId) {
    std::lock_guard<std::recursive_mutex> g(bench.connectionsLock);
    // An empty serial is never a duplicate and is not recorded.
    if (serial.empty()) return false;
    Connection* own = nullptr;
    for (auto& [id, c] : bench.connections) {
        if (id == connectionId)
            own = c.get();
        else if (c->holdsServerSerial(serial))
            return true;
    }
    // The asking connection claims the serial only when no other connection holds it. So of two
    // connections reporting serial S, the first gets false and the second gets true.
    if (own) own->holdServerSerial(serial);
    return false;
}

HubLinkBench::HubLinkBench() : app(*this) {
    TCPTransport::initSslLibrary();
    // The thread sanitizer starts a helper thread of its own with a process's first
    // thread; started here, it is part of every count a test takes as its baseline.
    std::thread([] {}).join();
    // A settings folder per bench: pinned hub certificates of one test are not
    // seen by the next one in the same process.
    static int benches = 0;
    const std::string folder = testenv::path("bench-settings-" + std::to_string(++benches));
    std::filesystem::create_directories(folder);
    app.setConfigPath(wxString::FromUTF8(folder + "/velm.ini"));
    // Newer than the recorder's own binding, so it runs first and passes the event on.
    bus.Bind(wxEVT_THREAD, &HubLinkBench::onConnectionEvent, this, ID_CONNECTION_EVENT);
}

HubLinkBench::~HubLinkBench() {
    std::vector<uint16_t> open;
    {
        std::lock_guard<std::recursive_mutex> g(connectionsLock);
        // The ids are copied first because close dispatches, and dispatching a closed record
        // erases entries from this map.
        for (auto& [id, c] : connections) open.push_back(id);
    }
    for (uint16_t id : open) close(id);
    // Whatever did not close in time is closed by its destructor.
    std::map<uint16_t, std::unique_ptr<Connection>> left;
    {
        std::lock_guard<std::recursive_mutex> g(connectionsLock);
        // What is left is moved out under the lock and destroyed after the lock is released.
        left.swap(connections);
    }
    left.clear();
    bus.Unbind(wxEVT_THREAD, &HubLinkBench::onConnectionEvent, this, ID_CONNECTION_EVENT);
}

void HubLinkBench::onConnectionEvent(wxThreadEvent& event) {
    // Skip lets the recorder's handler run as well, so this record still ends up in bus.events.
    event.Skip();
    const ConnectionEvent record = event.GetPayload<ConnectionEvent>();
    if (record.state != Connection::CONNECTION_CLOSED) return;
    // As the connection manager does: the closed record is the last thing the
    // connection's close posts, and the connection goes with it.
    std::unique_ptr<Connection> gone;
    {
        std::lock_guard<std::recursive_mutex> g(connectionsLock);
        auto it = connections.find(record.connectionId);
        if (it == connections.end()) return;
        // The connection is moved out under the lock. gone destroys it when this function returns,
        // after the lock is released. A record for an id the bench no longer holds is ignored.
        gone = std::move(it->second);
        connections.erase(it);
    }
}

Connection& HubLinkBench::connect(int port, bool secure, const wxString& host) {
    return connect(std::make_shared<TCPTransport>(TCPTransport::kInvalidSocket, &app, host, port, secure));
}

Connection& HubLinkBench::connect(std::shared_ptr<Transport> transport) {
    // Ids start at 1 and each connect takes the next one, which leaves 0 free for logIn to mean
    // failure.
    const uint16_t id = nextId++;
    std::lock_guard<std::recursive_mutex> g(connectionsLock);
    auto c = std::make_unique<Connection>(transport, app, id, relaySlot);
    Connection& ref = *c;
    connections[id] = std::move(c);
    // The reference stays valid until a dispatch handles this connection's closed record.
    return ref;
}

uint16_t HubLinkBench::logIn(int port, bool secure) {
    const auto id = static_cast<uint16_t>(connect(port, secure).getConnectionId());
    return waitForState(id, Connection::CONNECTION_LOGGED_IN) ? id : 0;
}

Connection* HubLinkBench::find(uint16_t id) {
    std::lock_guard<std::recursive_mutex> g(connectionsLock);
    auto it = connections.find(id);
    return it == connections.end() ? nullptr : it->second.get();
}

bool HubLinkBench::isGone(uint16_t id) {
    dispatch();
    return find(id) == nullptr;
}

void HubLinkBench::dispatch() { bus.dispatch(); }

bool HubLinkBench::waitFor(const std::function<bool()>& cond, std::chrono::milliseconds deadline) {
    return testenv::waitFor(
        [&] {
            dispatch();
            return cond();
        },
        deadline);
}

std::vector<ConnectionEvent> HubLinkBench::records(uint16_t id) {
    std::vector<ConnectionEvent> out;
    for (const auto& r : payloads<ConnectionEvent>(ID_CONNECTION_EVENT))
        if (r.connectionId == id) out.push_back(r);
    return out;
}

std::vector<int> HubLinkBench::states(uint16_t id) {
    std::vector<int> out;
    for (const auto& r : records(id)) out.push_back(r.state);
    return out;
}

bool HubLinkBench::waitForState(uint16_t id, int state, std::chrono::milliseconds deadline) {
    return waitFor(
        [&] {
            // Matches any record ever posted for the id, not only the latest state.
            for (int s : states(id))
                if (s == state) return true;
            return false;
        },
        deadline);
}

size_t HubLinkBench::count(int eventId) {
    dispatch();
    size_t n = 0;
    for (const auto& ev : bus.events)
        if (ev.GetId() == eventId) ++n;
    return n;
}

bool HubLinkBench::close(uint16_t id, std::chrono::milliseconds deadline) {
    if (!find(id)) return true;
    // The close request goes out as an application event. The connection is deleted only when its
    // closed record is dispatched during the wait below.
    appevents::postInt(ID_CLOSE_CONNECTION, id);
    return waitFor([&] { return find(id) == nullptr; }, deadline);
}

int HubLinkBench::threadCount() {
    int n = 0;
    // Each entry of /proc/self/task is one thread; "." and ".." are skipped, and 0 is returned
    // when the directory cannot be opened.
    if (DIR* d = ::opendir("/proc/self/task")) {
        while (const dirent* e = ::readdir(d))
            if (e->d_name[0] != '.') ++n;
        ::closedir(d);
    }
    return n;
}

std::string HubLinkBench::settingsFolder() {
    const std::string path = app.getConfigPath().utf8_string();
    // Everything before the last slash of the settings file's path.
    return path.substr(0, path.rfind('/'));
}
