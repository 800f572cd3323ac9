// The relay on the driver's device interface against the stand-in driver host:
// what it writes after the login for each driver version and setting, the versions
// it refuses, a bind and its unbind at the stop, the driver's requests, and a
// driver that stops answering or vanishes, which must never hold the stop.

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "manager/events/AddressConnIdStringPayload.h"
#include "manager/events/EventIds.h"
#include "manager/events/SetDebugLevelPayload.h"
#include "manager/hublink/driver/WindowsClientDriver.h"
#include "tests/support/BusRecorder.h"
#include "tests/support/DriverSimProcess.h"
#include "tests/support/FakeApplication.h"
#include "tests/support/HubSimProcess.h"
#include "tests/support/ManagerHarness.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestEnv.h"

using namespace std::chrono_literals;

namespace {

WindowsClientDriver::Timing shortTiming() {
    WindowsClientDriver::Timing t;
    t.answerWait = 1500ms;
    t.abortedPause = 50ms;
    return t;
}

// The types of the messages driversim got, in order.
std::vector<int> typesWritten(DriverSimProcess& sim) {
    std::vector<int> types;
    static const std::regex re("^msg type=(\\d+) ");
    for (const auto& l : sim.logLines()) {
        std::smatch m;
        if (std::regex_search(l, m, re)) types.push_back(std::stoi(m[1]));
    }
    return types;
}

struct DriverChannel : ::testing::Test {
    BusRecorder bus;
    FakeApplication app;
    LogCapture log;

    bool waitForTypes(DriverSimProcess& sim, const std::vector<int>& want) {
        return testenv::waitFor([&] { return typesWritten(sim) == want; }, 10s);
    }
};

TEST_F(DriverChannel, MessagesAfterTheLoginFollowVersionAndSetting) {
    struct Case {
        int version;
        bool addressInstanceId;
        std::vector<int> afterLogin;
    };
    for (const Case& c : {Case{2, false, {}}, Case{2, true, {55}}, Case{3, false, {85}}, Case{3, true, {55, 85}}}) {
        SCOPED_TRACE(testing::Message() << "version " << c.version << " setting " << c.addressInstanceId);
        log.clear();
        DriverSimProcess sim(c.version);
        ASSERT_TRUE(sim.start()) << sim.logText();
        app.configWriteBool("/General/SetAddressInstanceId", c.addressInstanceId);
        app.configWriteString("/General/AssignedVirtualPorts", "1=HUB1.4096");
        WindowsClientDriver relay(app, shortTiming());
        ASSERT_TRUE(relay.start(app)) << log.dump();
        EXPECT_EQ(relay.getDriverVersion(), c.version);
        std::vector<int> want{4};
        want.insert(want.end(), c.afterLogin.begin(), c.afterLogin.end());
        EXPECT_TRUE(waitForTypes(sim, want)) << sim.logText();
        relay.stop();
        want.push_back(6);
        EXPECT_EQ(typesWritten(sim), want) << sim.logText();
        if (c.addressInstanceId) {
            EXPECT_EQ(sim.countLog({"type=55", "length=22 size=55"}), 1u) << sim.logText();
        }
        if (c.version == 3) {
            // "1=HUB1.4096" as UTF-16LE and a 16-bit zero.
            EXPECT_EQ(sim.countLog({"type=85", "length=24 ", "bytes=", "31003d0048005500420031002e00"}), 1u)
                << sim.logText();
        }
        EXPECT_TRUE(log.contains("Sending port list to driver: 1=HUB1.4096") == (c.version == 3)) << log.dump();
        sim.stop();
    }
}

TEST_F(DriverChannel, UnsupportedVersionsAreRefusedAndLoggedOut) {
    for (int version : {1, 4}) {
        SCOPED_TRACE(version);
        log.clear();
        DriverSimProcess sim(version);
        ASSERT_TRUE(sim.start()) << sim.logText();
        WindowsClientDriver relay(app, shortTiming());
        EXPECT_FALSE(relay.start(app));
        EXPECT_TRUE(log.contains("Driver <-> Manager mismatch. Installed driver is version " + std::to_string(version) +
                                     ", this Manager supports versions 2-3. Please reinstall the Manager and "
                                     "matching driver will be installed",
                                 wxLOG_Error))
            << log.dump();
        EXPECT_EQ(typesWritten(sim), (std::vector<int>{4, 6})) << sim.logText();
        sim.stop();
    }
}

TEST_F(DriverChannel, NoInterfaceMeansNoStart) {
    WindowsClientDriver relay(app, shortTiming());
    EXPECT_FALSE(relay.start(app));
    EXPECT_TRUE(log.contains("SetupDiEnumDeviceInterfaces failed 259, Driver is disabled!")) << log.dump();
    // The status text is shown and cleared again.
    auto texts = bus.withId(ID_STATUS_TEXT);
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_EQ(texts[0].GetString(), "(Please wait, loading driver...)");
    EXPECT_EQ(texts[1].GetString(), "");
}

// A bind record from connection 3 for hub address 0x1000 reaches the driver with
// its local address and its connection and hub address in their fields; the stop
// unbinds it before the logout.
TEST_F(DriverChannel, BindUnbindAndTheDriversRequests) {
    DriverSimProcess sim(3);
    ASSERT_TRUE(sim.start()) << sim.logText();
    WindowsClientDriver relay(app, shortTiming());
    ASSERT_TRUE(relay.start(app)) << log.dump();

    HubMessage* bind = HubMessage::create(42, 65878);
    bind->address = 0x1000;
    relay.queueToDriver(bind, 3);
    ASSERT_TRUE(sim.waitForLog({"msg type=42 address=4 ", "connection=3 hubaddress=4096"})) << sim.logText();
    ASSERT_TRUE(testenv::waitFor([&] { return relay.getBoundDeviceCount() == 1; }, 10s));

    // The driver's port for local address 4 is reported for the device on its hub.
    ASSERT_EQ(sim.command("port 4 7"), "ok");
    ASSERT_TRUE(testenv::waitFor([&] { return !bus.withId(ID_ADDRESS_ASSIGNED).empty(); }, 10s)) << log.dump();
    const auto assigned = appevents::payload<AddressConnIdStringPayload>(bus.withId(ID_ADDRESS_ASSIGNED)[0]);
    ASSERT_TRUE(assigned);
    EXPECT_EQ(assigned->address, 0x1000u);
    EXPECT_EQ(assigned->connectionId, 3);
    EXPECT_EQ(assigned->string, "7");

    // Debug level and text commands from the bus; only the one command is remembered.
    appevents::post(ID_SET_DRIVER_DEBUG_LEVEL, SetDebugLevelPayload(1, "trace"));
    appevents::postText(ID_DRIVER_TEXT_COMMAND, "OTHER COMMAND");
    bus.dispatch();
    ASSERT_TRUE(sim.waitForLog({"msg type=55 ", "length=13 "})) << sim.logText();
    EXPECT_FALSE(app.configReadBool("/General/SetAddressInstanceId", false));
    appevents::postText(ID_DRIVER_TEXT_COMMAND, "SET ADDRESS_INSTANCEID");
    bus.dispatch();
    ASSERT_TRUE(sim.waitForLog({"msg type=55 ", "length=22 "})) << sim.logText();
    EXPECT_TRUE(app.configReadBool("/General/SetAddressInstanceId", false));

    relay.stop();
    EXPECT_EQ(relay.getBoundDeviceCount(), 0);
    EXPECT_EQ(typesWritten(sim), (std::vector<int>{4, 85, 42, 49, 55, 55, 8, 6})) << sim.logText();
    EXPECT_EQ(sim.countLog({"msg type=8 address=4 "}), 1u) << sim.logText();
}

// A driver that stops answering, or whose host goes away, never holds the stop
// or the start beyond the answer wait.
TEST_F(DriverChannel, SilentOrVanishedDriverNeverHoldsTheProgram) {
    {
        DriverSimProcess sim(3);
        ASSERT_TRUE(sim.start()) << sim.logText();
        WindowsClientDriver relay(app, shortTiming());
        ASSERT_TRUE(relay.start(app)) << log.dump();
        HubMessage* bind = HubMessage::create(42, 65878);
        bind->address = 0x2000;
        relay.queueToDriver(bind, 1);
        ASSERT_TRUE(testenv::waitFor([&] { return relay.getBoundDeviceCount() == 1; }, 10s));
        ASSERT_EQ(sim.command("silence on"), "ok");
        const auto before = std::chrono::steady_clock::now();
        relay.stop();
        EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
        EXPECT_TRUE(sim.waitForLog({"msg type=8 "})) << sim.logText();
        EXPECT_TRUE(log.contains("The driver did not answer the logout")) << log.dump();
    }
    {
        // Silent from the start: the login is never answered.
        DriverSimProcess sim(3);
        ASSERT_TRUE(sim.start()) << sim.logText();
        ASSERT_EQ(sim.command("silence on"), "ok");
        WindowsClientDriver relay(app, shortTiming());
        const auto before = std::chrono::steady_clock::now();
        EXPECT_FALSE(relay.start(app));
        EXPECT_LT(std::chrono::steady_clock::now() - before, 6s);
        EXPECT_TRUE(log.contains("The driver did not answer the login")) << log.dump();
    }
    {
        // The host goes away: the channel fails and the stop ends at once.
        DriverSimProcess sim(3);
        ASSERT_TRUE(sim.start()) << sim.logText();
        WindowsClientDriver relay(app, shortTiming());
        ASSERT_TRUE(relay.start(app)) << log.dump();
        sim.stop();
        ASSERT_TRUE(log.waitFor("rx GetOverlappedResult failed")) << log.dump();
        const auto before = std::chrono::steady_clock::now();
        relay.stop();
        EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);
    }
}

// A read completed as aborted is waited on again after a pause, five waits in all.
TEST_F(DriverChannel, AbortedReadsEndTheReadThreadAfterFourPauses) {
    DriverSimProcess sim(3);
    ASSERT_TRUE(sim.start()) << sim.logText();
    WindowsClientDriver relay(app, shortTiming());
    ASSERT_TRUE(relay.start(app)) << log.dump();
    ASSERT_TRUE(testenv::waitFor([&] { return typesWritten(sim).size() == 2; }, 10s));
    const auto before = std::chrono::steady_clock::now();
    ASSERT_EQ(sim.command("rx-fail aborted"), "ok");
    ASSERT_TRUE(log.waitFor("rx GetOverlappedResult failed")) << log.dump();
    EXPECT_GE(std::chrono::steady_clock::now() - before, 4 * shortTiming().abortedPause);
    relay.stop();
}

}  // namespace

namespace {

// The relay between a hub link (the connection manager with hubsim) and the
// stand-in driver host.
struct RelayOverHubLink : ::testing::Test {
    LogCapture log;
    HubSimProcess hub{"[listen]\ncount = 1\n"};
    DriverSimProcess sim{3};
    ManagerHarness h;  // last: it goes first
};

// A USB request from the driver reaches the hub with the device's hub address,
// and the hub's answer reaches the driver with the local address again; the stop
// unbinds the device and logs out.
TEST_F(RelayOverHubLink, RequestsAndAnswersCarryTheRightAddresses) {
    ASSERT_TRUE(hub.start());
    ASSERT_TRUE(sim.start()) << sim.logText();
    h.start();
    h.report("127.0.0.1", hub.ports()[0]);
    ASSERT_TRUE(h.waitLoggedIn({1})) << log.dump();

    auto owned = std::make_unique<WindowsClientDriver>(h.app, shortTiming());
    WindowsClientDriver& relay = *owned;
    relay.setHubLinks(h.manager.get());
    h.relay.set(std::move(owned));
    ASSERT_TRUE(relay.start(h.app)) << log.dump();
    ASSERT_EQ(relay.compressAddress(11234, 1), 4);

    ASSERT_EQ(sim.command("control 4 128 6 256 0 18 77"), "ok");
    ASSERT_TRUE(hub.waitForLog({"rx session=", " type=16 ", " requestId=77 ", " address=11234 "})) << hub.logText();

    ASSERT_EQ(hub.command("send type=17 address=11234 payload=hex:0102ff"), "ok");
    ASSERT_TRUE(sim.waitForLog({"msg type=17 address=4 length=3 "})) << sim.logText();

    // A request for a local address nobody has is dropped, not sent to any hub.
    ASSERT_EQ(sim.command("control 9 128 6 256 0 18 78"), "ok");
    ASSERT_EQ(sim.command("control 4 128 6 256 0 18 79"), "ok");
    ASSERT_TRUE(hub.waitForLog({" type=16 ", " requestId=79 "})) << hub.logText();
    EXPECT_EQ(hub.countLog({" type=16 ", " requestId=78 "}), 0u);

    relay.stop();
    h.relay.reset();
    EXPECT_EQ(sim.countLog({"msg type=6 "}), 1u) << sim.logText();
}

}  // namespace
