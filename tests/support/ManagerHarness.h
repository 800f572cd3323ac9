#pragma once
// A connection manager on a test event bus: the bus object stands in for the
// application object (every part binds on it), the test pumps its queue, and the
// events that travel through are recorded. The manager's own waits are shortened.

#include <wx/event.h>

#include <chrono>
#include <memory>
#include <vector>

#include "manager/hublink/ConnectionManager.h"
#include "tests/support/FakeApplication.h"
#include "tests/unit/core/BusRecorder.h"

class ClientDriver;

class TestConnectionManager : public ConnectionManager {
public:
    using ConnectionManager::ConnectionManager;
    using ConnectionManager::setNextConnectionId;
};

class ManagerHarness {
public:
    // refreshSlice 10 ms: a refresh period of 30 s passes in 0.6 s.
    static ConnectionManager::Timing shortTiming();

    // The application has a client id and auto-find off unless the test changes
    // that before start().
    ManagerHarness();
    ~ManagerHarness();

    void start(ConnectionManager::Timing timing = shortTiming());
    // Answers ID_REFRESH as the controllers do (every lookup refreshes).
    void answerRefresh();

    // A hub reported as a lookup reports it: a transport without a socket.
    void report(const wxString& host, int port, const wxString& text, bool secure = false);
    void report(const wxString& host, int port) { report(host, port, wxString::Format("%s:%d", host, port)); }

    // Pumps the bus until cond holds or the deadline passes.
    bool pumpUntil(const std::function<bool()>& cond,
                   std::chrono::milliseconds deadline = std::chrono::seconds(10));
    void pump() { bus.dispatch(); }
    // The connection ids in the map, in increasing order.
    std::vector<int> ids();
    size_t count(int eventId);

    BusRecorder bus;
    FakeApplication app;
    std::unique_ptr<ClientDriver> relay;
    std::unique_ptr<TestConnectionManager> manager;

private:
    bool refreshBound = false;
    void onRefresh(wxThreadEvent& e);
};
