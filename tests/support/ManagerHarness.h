#pragma once
// A connection manager on a test event bus: the bus object stands in for the
// application object (every part binds on it), the test thread pumps its queue
// and so plays the event loop, and the events that travel through are recorded.
// The application forwards the hub link's hidden-hub and duplicate tests to the
// manager, as the local application does. The manager's own waits are shortened.

#include <wx/event.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include "manager/events/ConnectionEvent.h"
#include "manager/hublink/discovery/ConnectionManager.h"
#include "manager/hublink/driver/DriverRelaySlot.h"
#include "tests/support/BusRecorder.h"
#include "tests/support/FakeApplication.h"
#include "tests/support/TestEnv.h"

class TestConnectionManager : public ConnectionManager {
public:
    using ConnectionManager::ConnectionManager;
    using ConnectionManager::setNextConnectionId;
};

class ManagerHarness {
public:
    class App : public FakeApplication {
    public:
        bool isHubHidden(const wxString& host, int port, bool byName) override;
        bool hasDuplicateConnection(const wxString& serial, int connectionId) override;
        std::atomic<ConnectionManager*> manager{nullptr};
    };

    // refreshSlice 10 ms: a refresh period of 30 s passes in 0.6 s.
    static ConnectionManager::Timing shortTiming();

    // The application has a settings folder of its own, a client id and auto-find
    // off unless the test changes that before start().
    ManagerHarness();
    ~ManagerHarness();

    void start(ConnectionManager::Timing timing = shortTiming());
    // Deletes the manager (what is still open is closed by its destructor).
    void release();
    // Answers ID_REFRESH as the controllers do (every lookup refreshes).
    void answerRefresh();

    // A hub reported as a lookup reports it: a transport without a socket.
    void report(const wxString& host, int port, const wxString& text, bool secure = false);
    void report(const wxString& host, int port) { report(host, port, wxString::Format("%s:%d", host, port)); }

    // Pumps the bus until cond holds or the deadline passes.
    bool pumpUntil(const std::function<bool()>& cond,
                   std::chrono::milliseconds deadline = testenv::kPatience);
    void pump() { bus.dispatch(); }
    // The connection ids in the map, in increasing order.
    std::vector<int> ids();
    size_t count(int eventId);
    // The connection records posted for one connection id, in order.
    std::vector<ConnectionEvent> records(int connectionId);
    // Whether the connection with that id has reported state 1 (logged in).
    bool loggedIn(int connectionId);
    // Pumps until every one of the ids has logged in.
    bool waitLoggedIn(const std::vector<int>& ids, std::chrono::milliseconds deadline = testenv::kPatience);

    BusRecorder bus;
    App app;
    DriverRelaySlot relay;
    std::unique_ptr<TestConnectionManager> manager;

private:
    bool refreshBound = false;
    void onRefresh(wxThreadEvent& e);
};
