// Hub discovery through a real avahi-daemon. Runs only inside scripts/with-avahi
// (a private network namespace with its own dbus-daemon and avahi-daemon, whose
// host name is "velmtest" on the loopback interface); registered in CTest that way.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "manager/events/AppEvents.h"
#include "manager/events/LookupStateChangePayload.h"
#include "manager/events/LookupStateControlEvent.h"
#include "manager/hublink/connection/Connection.h"
#include "manager/hublink/discovery/DnsSdNameResolver.h"
#include "manager/hublink/discovery/WindowsLookupService.h"
#include "manager/hublink/transport/TCPTransport.h"
#include "platform/DnsSdDaemon.h"
#include "tests/support/AvahiPublisher.h"
#include "tests/support/FakeApplication.h"
#include "tests/support/HubSimProcess.h"
#include "tests/support/LogCapture.h"
#include "tests/support/ManagerHarness.h"
#include "tests/support/TestCertificates.h"
#include "tests/support/TestEnv.h"
#include "tests/support/TestTransportOwner.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

const char* const kHost = "velmtest.local.";

std::string hostPort(int port) { return std::string(kHost) + ":" + std::to_string(port); }

// Texts of the reports on the bus, each with its transport's host, port and TLS.
std::multiset<std::string> reportTexts(BusRecorder& bus) {
    std::multiset<std::string> out;
    for (const auto& e : bus.withId(ID_LOOKUP_STATE_CHANGE)) {
        const auto p = e.GetPayload<LookupStateChangePayload>();
        out.insert(p.hostPort.utf8_string() + " -> " + p.transport->getHost().utf8_string() + " " +
                   std::to_string(p.transport->getPort()) + (p.transport->isSecure() ? " tls" : " plain"));
    }
    return out;
}

std::string joined(const std::multiset<std::string>& texts) {
    std::string out;
    for (const auto& t : texts) out += t + "\n";
    return out;
}

std::string reportOf(int port) { return hostPort(port) + " -> " + kHost + " " + std::to_string(port) + " tls"; }

std::vector<std::string> addressTexts(const addrinfo* list) {
    std::vector<std::string> out;
    for (const addrinfo* ai = list; ai; ai = ai->ai_next) {
        char buf[INET6_ADDRSTRLEN] = {};
        uint16_t port = 0;
        if (ai->ai_family == AF_INET) {
            const auto* sin = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
            inet_ntop(AF_INET, &sin->sin_addr, buf, sizeof buf);
            port = ntohs(sin->sin_port);
        } else {
            const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(ai->ai_addr);
            inet_ntop(AF_INET6, &sin6->sin6_addr, buf, sizeof buf);
            port = ntohs(sin6->sin6_port);
        }
        out.push_back(std::string(buf) + " " + std::to_string(port));
    }
    return out;
}

std::vector<std::string> resolve(const std::string& host, const std::string& port, bool useAll) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo* list = nullptr;
    EXPECT_EQ(WindowsLookupService::ResolveAddress(host, port, hints, &list, useAll), 0);
    std::vector<std::string> out = addressTexts(list);
    WindowsLookupService::freeResolvedAddresses(list);
    std::sort(out.begin(), out.end());
    return out;
}

class DnsSdBrowse : public ::testing::Test {
protected:
    void SetUp() override {
        app.configWriteInt("/General/BonjourLookupTimeout", 4, true);
    }

    std::unique_ptr<WindowsLookupService> makeService() {
        return std::make_unique<WindowsLookupService>(app, "Bonjour SSL", "_velmora._tcp");
    }

    bool pumpUntil(const std::function<bool()>& cond, milliseconds deadline = seconds(15)) {
        return testenv::waitFor(
            [&] {
                bus.dispatch();
                return cond();
            },
            deadline);
    }

    BusRecorder bus;
    FakeApplication app;
    LogCapture log;
};

}  // namespace

TEST_F(DnsSdBrowse, EveryAnnouncedHubIsReportedAsATlsTransportOfItsHostName) {
    std::vector<AvahiPublisher> hubs;
    for (int i = 0; i < 3; ++i) {
        hubs.push_back(AvahiPublisher::hub("Hub " + std::to_string(i), 7001 + i, "SERIAL" + std::to_string(i)));
        ASSERT_TRUE(hubs.back().start());
    }
    auto service = makeService();  // auto-find defaults to on
    const std::multiset<std::string> three = {reportOf(7001), reportOf(7002), reportOf(7003)};
    ASSERT_TRUE(pumpUntil([&] { return reportTexts(bus) == three; })) << joined(reportTexts(bus)) << log.dump();
    EXPECT_TRUE(log.contains("Auto-find (Bonjour SSL) on"));

    // A hub that goes away while the pass runs is not reported for that.
    hubs[0].withdraw();
    ASSERT_TRUE(pumpUntil([&] { return !service->isBrowsing(); }));
    EXPECT_EQ(reportTexts(bus), three);
    // The pass showed that it searched, and cleared that when it ended by itself.
    std::vector<std::string> status;
    for (const auto& e : bus.withId(ID_STATUS_TEXT)) status.push_back(e.GetString().utf8_string());
    EXPECT_EQ(status, (std::vector<std::string>{"Please wait, searching for hubs...", ""}));

    // One announced meanwhile is found at the next pass, with those still there.
    AvahiPublisher fourth = AvahiPublisher::hub("Hub 3", 443, "SERIAL3");
    ASSERT_TRUE(fourth.start());
    bus.events.clear();
    service->refresh();
    ASSERT_TRUE(pumpUntil([&] {
        const auto r = reportTexts(bus);
        return r.count(reportOf(7002)) == 1 && r.count(reportOf(7003)) == 1 && r.count(reportOf(443)) == 1;
    })) << joined(reportTexts(bus)) << log.dump();
}

// The check that tells a missing daemon from other browse failures finds this one
// (the unit tests see it miss a daemon that is not there).
TEST_F(DnsSdBrowse, ARunningDaemonIsNeverTakenForAMissingOne) { EXPECT_TRUE(platform::dnsSdDaemonReachable()); }

TEST_F(DnsSdBrowse, AutoFindOffBrowsesOnlyWhenStartedByName) {
    // Hubs announced by other tests of this daemon may still be in its cache: this
    // one has a port of its own.
    AvahiPublisher hub = AvahiPublisher::hub("Hub E", 7101, "SERIAL");
    ASSERT_TRUE(hub.start());
    app.autoFindDefault = false;  // started with "-e"
    auto service = makeService();
    appevents::post(ID_LOOKUP_STATE_CONTROL, LookupStateControlEvent("", LookupService::kRefresh));
    bus.dispatch();
    EXPECT_FALSE(service->isBrowsing());

    appevents::post(ID_LOOKUP_STATE_CONTROL, LookupStateControlEvent("Bonjour SSL", LookupService::kStart));
    ASSERT_TRUE(pumpUntil([&] { return reportTexts(bus).count(reportOf(7101)) == 1; })) << log.dump();
}

TEST_F(DnsSdBrowse, StopEndsTheRunningPassAtItsNextLook) {
    AvahiPublisher hub = AvahiPublisher::hub("Hub S", 7201, "SERIAL");
    ASSERT_TRUE(hub.start());
    auto service = makeService();
    ASSERT_TRUE(pumpUntil([&] { return reportTexts(bus).count(reportOf(7201)) > 0; }));
    ASSERT_TRUE(service->isBrowsing());

    // The pass looks at its flag once a second; the stop waits two for it. How
    // long a busy machine takes within that is not checked: a pass that did not
    // end in time says so in the log and would still be browsing.
    appevents::post(ID_LOOKUP_STATE_CONTROL, LookupStateControlEvent("", LookupService::kStop));
    bus.dispatch();
    EXPECT_FALSE(service->isBrowsing());
    EXPECT_TRUE(log.contains("Auto-find (Bonjour SSL) stopped"));
    EXPECT_FALSE(log.contains("timed out"));

    // A stopped service ignores refreshes; its destruction has nothing left to wait for.
    service->refresh();
    EXPECT_FALSE(service->isBrowsing());
    service.reset();
}

TEST_F(DnsSdBrowse, TimeoutSettingsAreKeptIn8Bits) {
    app.autoFindDefault = false;
    struct Case {
        int lookup, resolver;
        int lookupKept, resolverKept;
    };
    const Case cases[] = {{2, 1, 4, 2}, {4, 2, 4, 2}, {300, 258, 44, 2}, {256, 3, 0, 3}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.lookup) + "/" + std::to_string(c.resolver));
        app.configWriteInt("/General/BonjourLookupTimeout", c.lookup, true);
        app.configWriteInt("/General/BonjourResolverTimeout", c.resolver, true);
        auto service = makeService();
        EXPECT_EQ(service->getLookupTimeout(), c.lookupKept);
        EXPECT_EQ(service->getResolverTimeout(), c.resolverKept);
    }
}

TEST(DnsSdAddress, LocalNamesResolveToTheirAddressesWithThePort) {
    AvahiPublisher setup = AvahiPublisher::address("setup.local", "192.168.210.1");
    AvahiPublisher plain = AvahiPublisher::address("plain.local", "10.20.30.40");
    ASSERT_TRUE(setup.start());
    ASSERT_TRUE(plain.start());
    // Each lookup collects answers for five idle seconds; they run side by side.
    auto own = std::async(std::launch::async, [] { return resolve(kHost, "7575", false); });
    auto ten = std::async(std::launch::async, [] { return resolve("PLAIN.local.", "+80", false); });
    auto setupOnly = std::async(std::launch::async, [] { return resolve("setup.local.", "1", false); });
    auto setupAll = std::async(std::launch::async, [] { return resolve("setup.local.", "1", true); });
    auto unknown = std::async(std::launch::async, [] { return resolve("nobody.local.", "1", true); });
    const auto at = Clock::now();

    const std::vector<std::string> mine = own.get();
    EXPECT_NE(std::find(mine.begin(), mine.end(), "127.0.0.1 7575"), mine.end());
    EXPECT_EQ(ten.get(), std::vector<std::string>{"10.20.30.40 80"});
    EXPECT_TRUE(setupOnly.get().empty());
    EXPECT_EQ(setupAll.get(), std::vector<std::string>{"192.168.210.1 1"});
    EXPECT_TRUE(unknown.get().empty());
    EXPECT_GE(Clock::now() - at, milliseconds(4900));
}

TEST(DnsSdAddress, TransportReachesAHubByItsLocalNameAndHonoursHiddenAddresses) {
    DnsSdNameResolver::install();
    HubSimProcess hub("[listen]\n");
    ASSERT_TRUE(hub.start());
    FakeApplication app;
    TestTransportOwner owner;
    {
        TCPTransport t(TCPTransport::kInvalidSocket, &app, kHost, hub.port(), false);
        t.setOwner(&owner);
        EXPECT_EQ(t.connect(), "");
        EXPECT_EQ(t.getPeerAddressString(), "127.0.0.1");
    }
    app.hideByAddress(wxString::Format("127.0.0.1:%d", hub.port()));
    TCPTransport t(TCPTransport::kInvalidSocket, &app, kHost, hub.port(), false);
    t.setOwner(&owner);
    EXPECT_EQ(t.connect(), wxString::Format("Hub %s:%d is hidden", kHost, hub.port()));
    EXPECT_TRUE(t.isHidden());
}

namespace {

// Stand-in hubs reached over TLS, each announced under its own service name.
class DnsSdManager : public ::testing::Test {
protected:
    void SetUp() override {
        cert = TestCertificates::selfSigned("hub", "hub");
        h.app.configWriteBool("/General/AutoFind", true);
        h.app.configWriteInt("/General/BonjourLookupTimeout", 4, true);
    }

    // Starts hub number i and announces it.
    void addHub(int i) {
        auto hub = std::make_unique<HubSimProcess>("[hub]\nserial = HUBSIM" + std::to_string(i) +
                                                   "\n[listen]\ntls = 1\ncert = " + cert.cert +
                                                   "\nkey = " + cert.key + "\n");
        ASSERT_TRUE(hub->start());
        announcements.push_back(
            AvahiPublisher::hub("Hub " + std::to_string(i), hub->port(), "HUBSIM" + std::to_string(i)));
        ASSERT_TRUE(announcements.back().start());
        hubs.push_back(std::move(hub));
    }

    static ConnectionManager::Timing refreshEvery3s() {
        ConnectionManager::Timing t = ManagerHarness::shortTiming();
        t.refreshSlice = milliseconds(50);
        return t;
    }

    std::vector<int> idRange(int n) {
        std::vector<int> v;
        for (int i = 1; i <= n; ++i) v.push_back(i);
        return v;
    }

    TestCertificates::Pair cert;
    LogCapture log;
    std::vector<std::unique_ptr<HubSimProcess>> hubs;
    std::vector<AvahiPublisher> announcements;
    ManagerHarness h;  // last: it goes first
};

}  // namespace

TEST_F(DnsSdManager, AnnouncedHubsAreConnectedFromOneAndALaterOneAtTheNextPass) {
    for (int i = 1; i <= 3; ++i) addHub(i);
    h.answerRefresh();
    h.start(refreshEvery3s());
    // Found, resolved (their ".local." name through DNS-SD too), connected over TLS
    // and logged in.
    ASSERT_TRUE(h.waitLoggedIn(idRange(3))) << log.dump();
    EXPECT_EQ(h.ids(), idRange(3));
    for (int id = 1; id <= 3; ++id) {
        EXPECT_EQ(h.manager->findConnection(static_cast<uint16_t>(id))->getHost(), kHost);
        EXPECT_EQ(h.manager->getConnectionIpAsString(id), "127.0.0.1");
    }

    addHub(4);
    ASSERT_TRUE(h.waitLoggedIn(idRange(4))) << log.dump();
    // Further passes report the same four hubs: nothing is connected twice.
    const size_t refreshes = h.count(ID_REFRESH);
    ASSERT_TRUE(h.pumpUntil([&] { return h.count(ID_REFRESH) >= refreshes + 2; }));
    EXPECT_EQ(h.ids(), idRange(4));
    EXPECT_TRUE(h.records(5).empty());
}

TEST_F(DnsSdManager, AutoFindOffFindsNone) {
    addHub(1);
    h.app.configWriteBool("/General/AutoFind", false);
    h.app.autoFindDefault = false;
    h.answerRefresh();
    h.start(ManagerHarness::shortTiming());  // a refresh every 0.6 s
    ASSERT_TRUE(h.pumpUntil([&] { return h.count(ID_REFRESH) >= 4; }));
    EXPECT_TRUE(h.ids().empty());
    EXPECT_TRUE(h.bus.withId(ID_LOOKUP_STATE_CHANGE).empty());
}

TEST_F(DnsSdManager, StopWithTenConnectionsAndARunningBrowseEndsWithinSeconds) {
    for (int i = 1; i <= 10; ++i) addHub(i);
    h.start(refreshEvery3s());
    ASSERT_TRUE(h.waitLoggedIn(idRange(10))) << log.dump();
    // A new pass is running when the stop comes.
    appevents::post(ID_LOOKUP_STATE_CONTROL, LookupStateControlEvent("", LookupService::kRefresh));
    h.pump();

    const auto at = Clock::now();
    appevents::post(ID_STOP_CONNECTION_MANAGER);
    ASSERT_TRUE(h.pumpUntil([&] { return h.count(ID_FINAL_TEARDOWN) == 1; }));
    h.release();
    EXPECT_LT(Clock::now() - at, seconds(5));
    EXPECT_TRUE(h.ids().empty());
}
