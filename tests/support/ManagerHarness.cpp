#include "tests/support/ManagerHarness.h"

#include <atomic>
#include <filesystem>
#include <string>

#include "manager/events/AppEvents.h"
#include "manager/hublink/driver/ClientDriver.h"
#include "manager/hublink/connection/Connection.h"
#include "manager/events/LookupStateChangePayload.h"
#include "manager/events/LookupStateControlEvent.h"
#include "manager/hublink/transport/TCPTransport.h"
#include "tests/support/FileText.h"
#include "tests/support/TestCertificates.h"
#include "tests/support/TestEnv.h"

bool ManagerHarness::App::isHubHidden(const wxString& host, int port, bool byName) {
    ConnectionManager* m = manager.load();
    return m && m->isHubHidden(host, port, byName);
}

bool ManagerHarness::App::hasDuplicateConnection(const wxString& serial, int connectionId) {
    ConnectionManager* m = manager.load();
    return m && m->hasDuplicateConnection(serial, connectionId);
}

ConnectionManager::Timing ManagerHarness::shortTiming() {
    ConnectionManager::Timing t;
    t.refreshSlice = std::chrono::milliseconds(10);
    t.stopPoll = std::chrono::milliseconds(20);
    return t;
}

ManagerHarness::ManagerHarness() {
    // A settings folder of its own: the client certificate and the pinned hub
    // certificates of one test never meet another's.
    static std::atomic<int> counter{0};
    const std::string folder = testenv::path("manager" + std::to_string(++counter));
    std::filesystem::create_directories(folder);
    app.setConfigPath(wxString::FromUTF8(folder + "/velm.ini"));
    // A client certificate in place, as the manager finds the file it made on an
    // earlier run: generating its RSA key takes longer than a whole test on a busy
    // machine under the sanitizers. The generation has a test of its own. Kept as
    // text: the files it was made in go with the test folder after the first test.
    static const std::string clientCert =
        readFile(TestCertificates::selfSigned("harness-client", "harness-client").combined);
    const std::string clientCertFile = folder + "/velm_client_cert.pem";
    writeFile(clientCertFile, clientCert);
    namespace fs = std::filesystem;
    fs::permissions(clientCertFile, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
    app.configWriteString("/Settings/ClientId", "testclient");
    app.configWriteBool("/General/AutoFind", false);
}

ManagerHarness::~ManagerHarness() {
    release();
    if (refreshBound) bus.Unbind(wxEVT_THREAD, &ManagerHarness::onRefresh, this, ID_REFRESH);
}

void ManagerHarness::start(ConnectionManager::Timing timing) {
    manager = std::make_unique<TestConnectionManager>(app, relay, timing);
    app.manager = manager.get();
}

void ManagerHarness::release() {
    // The connections' threads ask the application while the manager goes: from
    // now on they hear "not hidden, no duplicate".
    app.manager = nullptr;
    manager.reset();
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

std::vector<ConnectionEvent> ManagerHarness::records(int connectionId) {
    std::vector<ConnectionEvent> out;
    for (const auto& e : bus.withId(ID_CONNECTION_EVENT)) {
        const ConnectionEvent r = e.GetPayload<ConnectionEvent>();
        if (r.connectionId == connectionId) out.push_back(r);
    }
    return out;
}

bool ManagerHarness::loggedIn(int connectionId) {
    for (const ConnectionEvent& r : records(connectionId))
        if (r.state == Connection::CONNECTION_LOGGED_IN) return true;
    return false;
}

bool ManagerHarness::waitLoggedIn(const std::vector<int>& ids, std::chrono::milliseconds deadline) {
    return pumpUntil(
        [&] {
            for (int id : ids)
                if (!loggedIn(id)) return false;
            return true;
        },
        deadline);
}
