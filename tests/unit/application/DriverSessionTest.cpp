// The driver's session ending under the application: the next relay must carry
// every device the ended one carried (plugged in after its own start, never before
// its login), including a bind record that arrives while it starts; when no driver
// can be opened, the hub lets those devices go.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "manager/events/AppEvents.h"
#include "manager/events/ConnectionEvent.h"
#include "manager/events/EventIds.h"
#include "manager/events/GroupBindAckEvent.h"
#include "manager/events/AddressConnIdStringPayload.h"
#include "manager/events/QualifiedAddressPayload.h"
#include "manager/events/QualifiedGroupPayload.h"
#include "manager/hublink/transport/HubMessage.h"
#include "tests/support/BusRecorder.h"
#include "tests/support/FileText.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestEnv.h"
#include "tests/unit/application/TestApplication.h"

namespace fs = std::filesystem;

namespace {

constexpr uint16_t kHub = 3;
constexpr uint16_t kOtherHub = 4;

HubMessage* message(uint8_t type, uint32_t address, uint32_t payload) {
    HubMessage* m = HubMessage::create(type, payload);
    m->address = address;
    return m;
}
// A hub's answer to a bind request as the protocol handler hands it on (type 42).
HubMessage* bindRecord(uint32_t address) { return message(42, address, 65878); }
HubMessage* unbindAnswer(uint32_t address) { return message(8, address, 4); }

// What the relays of one test did, in order, from whichever thread.
struct Sessions {
    std::mutex lock;
    std::vector<std::string> lines;
    bool startOk = true;
    std::function<void()> duringStart;  // runs inside the next start
    void add(const std::string& line) {
        std::lock_guard<std::mutex> g(lock);
        lines.push_back(line);
    }
    std::vector<std::string> taken() {
        std::lock_guard<std::mutex> g(lock);
        return std::exchange(lines, {});
    }
};

// A relay that notes what reaches it, and whether its start had ended by then.
class SessionRelay : public ClientDriver {
public:
    SessionRelay(Application& a, Sessions& s, int number) : ClientDriver(a), s_(s), name_("r" + std::to_string(number)) {}
    bool start(Application&) override {
        if (s_.duringStart) std::exchange(s_.duringStart, nullptr)();
        started_ = s_.startOk;
        s_.add(name_ + (started_ ? " started" : " failed"));
        return started_;
    }
    void stop() override {
        ended = false;
        s_.add(name_ + " stopped");
    }
    bool hasEnded() override { return ended || taken; }
    bool wasTaken() override { return taken; }
    void queueToDriver(HubMessage* m, int connectionId) override {
        s_.add(name_ + " gets " + std::to_string(m->type) + ":" + std::to_string(m->address) + "@" +
               std::to_string(connectionId) + (started_ ? "" : " before its login"));
        ClientDriver::queueToDriver(m, connectionId);
    }

    std::atomic<bool> ended{false};
    std::atomic<bool> taken{false};  // another manager's login took its session

private:
    Sessions& s_;
    const std::string name_;
    std::atomic<bool> started_{false};
};

class SessionComponents : public TestComponents {
public:
    std::unique_ptr<ClientDriver> createClientDriver(LocalApplication& a) override {
        return std::make_unique<SessionRelay>(a, sessions, ++made);
    }
    Sessions sessions;
    int made = 0;
};

class DriverSession : public testing::Test {
protected:
    void SetUp() override {
        const std::string name = testing::UnitTest::GetInstance()->current_test_info()->name();
        folder = testenv::path("session-" + name);
        fs::remove_all(folder);
        fs::create_directories(folder);
        writeFile(folder + "/velm.ini", "[General]\nEncryptAll=0\n");
        app = std::make_unique<TestApplication>(components);
        app->configPath = folder + "/velm.ini";
        app->initializeAndLoadConfig();
    }
    void TearDown() override { app->clientDriver.reset(); }

    SessionRelay& relay() { return static_cast<SessionRelay&>(*app->clientDriver.get()); }
    // As the protocol handler of a connection hands a hub's answer on.
    void fromHub(HubMessage* m, int connectionId) { app->clientDriver.get()->queueToDriver(m, connectionId); }
    // A first relay that carried devices 40 and 42 of kHub when its session ended
    // under it; 41 was let go at the hub and kOtherHub closed, so neither is
    // carried. During the next relay's start the hub answers the bind of 44, on a
    // connection's thread.
    void endASessionCarryingDevices() {
        app->bindClientDriver();
        ASSERT_EQ(components.sessions.taken(), std::vector<std::string>{"r1 started"});
        fromHub(bindRecord(40), kHub);
        fromHub(bindRecord(41), kHub);
        fromHub(bindRecord(50), kOtherHub);
        fromHub(bindRecord(42), kHub);
        fromHub(unbindAnswer(41), kHub);
        ConnectionEvent closed;
        closed.connectionId = kOtherHub;
        closed.state = 5;
        auto ev = eventWith(ID_CONNECTION_EVENT, closed);
        relay().handleConnectionEvent(ev);
        components.sessions.taken();
        relay().ended = true;
        components.sessions.duringStart = [this] {
            std::thread([this] { fromHub(bindRecord(44), kHub); }).join();
        };
    }
    // What the protocol handlers are asked to tell the hub: let these devices go.
    std::vector<std::pair<uint32_t, int>> stopRequests() {
        std::vector<std::pair<uint32_t, int>> out;
        for (const wxThreadEvent& ev : bus.withId(ID_STOP_USING_DEVICE)) {
            const auto p = ev.GetPayload<QualifiedAddressPayload>();
            out.emplace_back(p.address, p.connectionId);
        }
        return out;
    }

    BusRecorder bus;
    SessionComponents components;
    std::string folder;
    std::unique_ptr<TestApplication> app;
};

}  // namespace

TEST_F(DriverSession, TheNextRelayPlugsInEveryDeviceTheEndedOneCarriedAfterItsLogin) {
    LogCapture log;
    endASessionCarryingDevices();
    auto use = eventWith(ID_USE_DEVICE_REQUEST, QualifiedAddressPayload(45, kHub));
    app->handleUseDeviceRequest(use);
    EXPECT_EQ(components.sessions.taken(),
              (std::vector<std::string>{"r1 stopped", "r1 gets 42:44@3", "r2 started", "r2 gets 42:40@3",
                                        "r2 gets 42:42@3", "r2 gets 42:44@3"}))
        << "the ended relay takes the answer that came during the start, the next one every carried device";
    EXPECT_EQ(components.made, 2);
    EXPECT_EQ(bus.withId(ID_USE_DEVICE).size(), 1u);
    EXPECT_EQ(stopRequests(), (std::vector<std::pair<uint32_t, int>>{}));
    EXPECT_TRUE(log.contains("opening the driver again")) << log.dump();
}

TEST_F(DriverSession, WithoutADriverTheHubLetsGoOfEveryDeviceTheEndedSessionCarried) {
    LogCapture log;
    endASessionCarryingDevices();
    components.sessions.startOk = false;
    auto use = eventWith(ID_USE_DEVICE_REQUEST, QualifiedAddressPayload(45, kHub));
    app->handleUseDeviceRequest(use);
    EXPECT_EQ(components.sessions.taken(), (std::vector<std::string>{"r1 stopped", "r1 gets 42:44@3", "r2 failed"}));
    EXPECT_FALSE(app->clientDriver);
    EXPECT_EQ(stopRequests(), (std::vector<std::pair<uint32_t, int>>{{40, kHub}, {42, kHub}, {44, kHub}}));
    EXPECT_EQ(bus.withId(ID_USE_DEVICE).size(), 0u);
    EXPECT_EQ(bus.withId(ID_SINGLE_MESSAGE_BOX).size(), 1u);
    EXPECT_TRUE(log.contains("The Velmora Manager driver is not available.")) << log.dump();
}

// The hub binds a device after the driver went: to a relay whose session ended
// carrying nothing (so nobody opened the driver again), or with no relay left
// (the driver could not be opened again). Either way the device is let go at the
// hub, though this desktop instance's table does not show it bound here yet (its
// record comes after the answer), and no second relay is started for nothing.
TEST_F(DriverSession, ADeviceBoundAfterTheDriverWentIsLetGo) {
    LogCapture log;
    app->bindClientDriver();
    components.sessions.taken();
    relay().ended = true;
    components.sessions.startOk = false;

    // To the ended relay: it asks for its session to be opened again.
    fromHub(bindRecord(46), kHub);
    ASSERT_EQ(bus.withId(ID_DRIVER_SESSION_ENDED).size(), 1u);
    wxThreadEvent ended(wxEVT_THREAD, ID_DRIVER_SESSION_ENDED);
    app->handleDriverSessionEnded(ended);
    EXPECT_EQ(components.sessions.taken(), (std::vector<std::string>{"r1 gets 42:46@3", "r1 stopped", "r2 failed"}));
    EXPECT_FALSE(app->clientDriver);
    EXPECT_EQ(stopRequests(), (std::vector<std::pair<uint32_t, int>>{{46, kHub}}));

    // With no relay left, the protocol handler says so.
    auto unbound = eventWith(ID_BOUND_WITHOUT_DRIVER, QualifiedAddressPayload(47, kHub));
    app->handleBoundWithoutDriver(unbound);
    EXPECT_EQ(stopRequests(), (std::vector<std::pair<uint32_t, int>>{{46, kHub}, {47, kHub}}));
    EXPECT_EQ(components.made, 2);
    EXPECT_TRUE(log.contains("Device 46 of connection 3 is released: the driver cannot be opened")) << log.dump();
    EXPECT_TRUE(log.contains("Device 47 of connection 3 is released")) << log.dump();
}

// Another manager's login took the driver's session from this one's relay. The
// application lets the hub free everything the relay carried and the groups the
// hub bound to us, and a bind the hub makes later too; it never opens the driver
// again by itself (our login would take the session back), and every use is
// refused at once with one line, asking the hub nothing. A device whose bind
// record the driver never took, and a group the hub binds after the takeover,
// belong to uses that crossed it: they fail with that line as well.
TEST_F(DriverSession, ASessionAnotherManagerTookIsNotOpenedAgainAndWhatItHeldIsLetGo) {
    LogCapture log;
    app->bindClientDriver();
    fromHub(bindRecord(40), kHub);
    fromHub(bindRecord(42), kHub);
    // The driver placed 40 on a port; the bind record of 42 was still on its way.
    relay().noteWritten(42, kHub, 40);
    relay().notePortAssignment(kHub, 40, 1);
    app->groupsBoundByUs.insert({kHub, 2});
    components.sessions.taken();
    relay().taken = true;

    wxThreadEvent ended(wxEVT_THREAD, ID_DRIVER_SESSION_ENDED);
    app->handleDriverSessionEnded(ended);
    EXPECT_EQ(stopRequests(), (std::vector<std::pair<uint32_t, int>>{{40, kHub}, {42, kHub}}));
    ASSERT_EQ(bus.withId(ID_STOP_USING_GROUP).size(), 1u);
    const auto group = bus.withId(ID_STOP_USING_GROUP)[0].GetPayload<QualifiedGroupPayload>();
    EXPECT_EQ(group.group, 2u);
    EXPECT_EQ(group.connectionId, kHub);
    EXPECT_TRUE(log.contains("Device 40 of connection 3 is released: another manager holds the virtual host controller"))
        << log.dump();
    EXPECT_TRUE(log.contains("Device 42 of connection 3 is not used: another manager holds the virtual host controller"))
        << log.dump();
    EXPECT_TRUE(log.contains("Group 2 of connection 3 is released: another manager holds the virtual host controller"))
        << log.dump();

    // A bind the hub makes for us afterwards is let go too.
    fromHub(bindRecord(44), kHub);
    ASSERT_EQ(bus.withId(ID_DRIVER_SESSION_ENDED).size(), 1u);
    app->handleDriverSessionEnded(ended);
    EXPECT_EQ(stopRequests(), (std::vector<std::pair<uint32_t, int>>{{40, kHub}, {42, kHub}, {44, kHub}}));
    EXPECT_TRUE(log.contains("Device 44 of connection 3 is not used: another manager holds the virtual host controller"))
        << log.dump();

    // The hub's answer to a group use asked before the takeover: the group is let go.
    const size_t groupStops = bus.withId(ID_STOP_USING_GROUP).size();
    auto groupBound = eventWith(ID_GROUP_BIND_ACK, GroupBindAckEvent(6, kHub, 0));
    app->handleGroupBindAck(groupBound);
    ASSERT_EQ(bus.withId(ID_STOP_USING_GROUP).size(), groupStops + 1);
    EXPECT_EQ(bus.withId(ID_STOP_USING_GROUP).back().GetPayload<QualifiedGroupPayload>().group, 6u);
    EXPECT_EQ(app->groupsBoundByUs.count({kHub, 6}), 0u);
    EXPECT_TRUE(log.contains("Group 6 of connection 3 is not used: another manager holds the virtual host controller"))
        << log.dump();

    auto use = eventWith(ID_USE_DEVICE_REQUEST, QualifiedAddressPayload(45, kHub));
    app->handleUseDeviceRequest(use);
    auto withPassword = eventWith(ID_USE_DEVICE_WITH_PASSWORD, AddressConnIdStringPayload(46, kHub, "secret"));
    app->handleUseDeviceWithPassword(withPassword);
    auto useGroup = eventWith(ID_USE_GROUP_REQUEST, QualifiedGroupPayload(5, kHub));
    app->handleUseGroupRequest(useGroup);
    EXPECT_EQ(bus.withId(ID_USE_DEVICE).size(), 0u);
    EXPECT_EQ(bus.withId(ID_BIND_WITH_PASSWORD).size(), 0u);
    EXPECT_EQ(bus.withId(ID_USE_GROUP).size(), 0u);
    EXPECT_TRUE(log.contains("Device 45 of connection 3 is not used: another manager holds the virtual host controller"))
        << log.dump();
    EXPECT_TRUE(log.contains("Device 46 of connection 3 is not used: another manager holds the virtual host controller"))
        << log.dump();
    EXPECT_TRUE(log.contains("Group 5 of connection 3 is not used: another manager holds the virtual host controller"))
        << log.dump();
    EXPECT_EQ(components.made, 1) << "the driver was opened again";
    EXPECT_EQ(components.sessions.taken(), (std::vector<std::string>{"r1 gets 42:44@3"}));
}
