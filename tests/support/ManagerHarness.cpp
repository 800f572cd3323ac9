#include "tests/support/ManagerHarness.h"

#include "manager/hublink/AppEvents.h"
#include "manager/hublink/ClientDriver.h"
#include "manager/hublink/Connection.h"
#include "manager/hublink/LookupStateChangePayload.h"
#include "manager/hublink/LookupStateControlEvent.h"
#include "manager/hublink/TCPTransport.h"
#include "tests/support/TestEnv.h"

ConnectionManager::Timing ManagerHarness::shortTiming() {
    ConnectionManager::Timing t;
    t.refreshSlice = std::chrono::milliseconds(10);
    t.stopPoll = std::chrono::milliseconds(20);
    return t;
}

ManagerHarness::ManagerHarness() {
    app.configWriteString("/Settings/ClientId", "testclient");
    app.configWriteBool("/General/AutoFind", false);
}

ManagerHarness::~ManagerHarness() {
    manager.reset();
    if (refreshBound) bus.Unbind(wxEVT_THREAD, &ManagerHarness::onRefresh, this, ID_REFRESH);
}

void ManagerHarness::start(ConnectionManager::Timing timing) {
    manager = std::make_unique<TestConnectionManager>(app, relay, timing);
}

void ManagerHarness::answerRefresh() {
    bus.Bind(wxEVT_THREAD, &ManagerHarness::onRefresh, this, ID_REFRESH);
    refreshBound = true;
}

void ManagerHarness::onRefresh(wxThreadEvent& e) {
    e.Skip();
    appevents::post(ID_LOOKUP_STATE_CONTROL, LookupStateControlEvent(wxString(), 2));
}

void ManagerHarness::report(const wxString& host, int port, const wxString& text, bool secure) {
    auto transport = std::make_shared<TCPTransport>(TCPTransport::kInvalidSocket, &app, host, port, secure);
    appevents::post(ID_LOOKUP_STATE_CHANGE, LookupStateChangePayload(std::move(transport), nullptr, text));
    bus.dispatch();
}

bool ManagerHarness::pumpUntil(const std::function<bool()>& cond, std::chrono::milliseconds deadline) {
    return testenv::waitFor(
        [&] {
            bus.dispatch();
            return cond();
        },
        deadline);
}

std::vector<int> ManagerHarness::ids() {
    std::vector<int> out;
    if (!manager) return out;
    size_t left = manager->getConnectionCount();
    for (int id = 0; id <= 0xffff && left > 0; ++id)
        if (manager->findConnection(static_cast<uint16_t>(id))) {
            out.push_back(id);
            --left;
        }
    return out;
}

size_t ManagerHarness::count(int eventId) { return bus.withId(eventId).size(); }
