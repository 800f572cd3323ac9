#pragma once
// A bench for hub connections inside one test process. The test thread plays the
// event loop: it dispatches what the connections post (BusRecorder keeps every
// event), and it plays the connection manager's part: it creates connections with
// the next id, answers the duplicate-serial test from the connections it holds, and
// deletes a connection when its closed record (state 5) arrives.

#include <wx/string.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "manager/hublink/driver/ClientDriver.h"
#include "manager/hublink/connection/Connection.h"
#include "manager/events/ConnectionEvent.h"
#include "manager/hublink/driver/DriverRelaySlot.h"
#include "manager/hublink/transport/HubMessage.h"
#include "tests/support/BusRecorder.h"
#include "tests/support/FakeApplication.h"
#include "tests/support/TestEnv.h"

// The driver relay's part that the hub link calls: it keeps what it is given.
class RecordingRelay : public ClientDriver {
public:
    explicit RecordingRelay(Application& application) : ClientDriver(application) {}
    bool start(Application&) override { return true; }
    void stop() override {}
    int getBoundDeviceCount() override { return 0; }
    void queueToDriver(HubMessage* message, int connectionId) override;

    struct Queued {
        int connectionId;
        std::vector<uint8_t> bytes;  // the whole message
    };
    std::vector<Queued> taken();

private:
    std::mutex lock;
    std::vector<Queued> queued;
};

class HubLinkBench {
public:
    class App : public FakeApplication {
    public:
        explicit App(HubLinkBench& bench) : bench(bench) {}
        bool hasDuplicateConnection(const wxString& serial, int connectionId) override;

    private:
        HubLinkBench& bench;
    };

    // The settings file lives in a folder of its own (settingsFolder()).
    HubLinkBench();
    // Closes what is still open and waits until every connection has gone.
    ~HubLinkBench();

    // A connection to a hub through a new transport that still has to connect.
    Connection& connect(int port, bool secure = false, const wxString& host = "127.0.0.1");
    // The same through a transport of the test's own.
    Connection& connect(std::shared_ptr<Transport> transport);
    // connect, then wait for the login; the connection's id, or 0 when it did not log in.
    uint16_t logIn(int port, bool secure = false);
    Connection* find(uint16_t id);
    bool isGone(uint16_t id);

    // Dispatches queued events on this thread.
    void dispatch();
    // Dispatches while waiting for cond.
    bool waitFor(const std::function<bool()>& cond, std::chrono::milliseconds deadline = testenv::kPatience);

    // The connection records posted for id, oldest first, and their states.
    std::vector<ConnectionEvent> records(uint16_t id);
    std::vector<int> states(uint16_t id);
    bool waitForState(uint16_t id, int state, std::chrono::milliseconds deadline = testenv::kPatience);

    // Every payload of class T posted under eventId so far.
    template <typename T>
    std::vector<T> payloads(int eventId) {
        dispatch();
        std::vector<T> out;
        for (const auto& ev : bus.events)
            if (ev.GetId() == eventId) out.push_back(ev.GetPayload<T>());
        return out;
    }
    size_t count(int eventId);

    // Posts the close request and waits until the connection has gone.
    bool close(uint16_t id, std::chrono::milliseconds deadline = testenv::kPatience);

    // Threads of this process right now.
    static int threadCount();

    std::string settingsFolder();

    BusRecorder bus;
    App app;
    DriverRelaySlot relaySlot;

private:
    void onConnectionEvent(wxThreadEvent& event);

    std::recursive_mutex connectionsLock;  // the duplicate test comes from receive threads
    std::map<uint16_t, std::unique_ptr<Connection>> connections;
    uint16_t nextId = 1;
};
