// The relay on the driver's device interface, against the real driver in its host
// (velm3hc) and the stand-in (driversim) alike wherever the real driver can show
// the behaviour: what it writes after the login for each driver version and
// setting, a bind and its unbind at the stop, the driver's requests, a driver that
// vanishes, a hub that drops its link. What only the stand-in can do (other driver
// versions, silence, failed reads, bad input, held writes, timed load) stays on it.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <future>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "manager/events/AddressConnIdStringPayload.h"
#include "manager/events/ConnectionEvent.h"
#include "manager/events/EventIds.h"
#include "manager/events/SetDebugLevelPayload.h"
#include "manager/hublink/driver/WindowsClientDriver.h"
#include "platform/DeviceFrames.h"
#include "tests/integration/InProcessDriver.h"
#include "tests/support/BusRecorder.h"
#include "tests/support/DriverPeer.h"
#include "tests/support/DriverSimProcess.h"
#include "tests/support/FakeApplication.h"
#include "tests/support/HubSimProcess.h"
#include "tests/support/LogCapture.h"
#include "tests/support/ManagerHarness.h"
#include "tests/support/TestEnv.h"

using namespace std::chrono_literals;

namespace {

// The driver's answers get the program's own wait: a driver that answers may take
// seconds on a busy machine, and the bounds below are counted in whole waits. Only
// the pause after an aborted read is shortened.
WindowsClientDriver::Timing relayTiming() {
    WindowsClientDriver::Timing t;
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
        return testenv::waitFor([&] { return typesWritten(sim) == want; });
    }

    // Starts the relay on sim and leaves a bind of hub address 0x1000 on connection
    // 3 (local address 4) held in its write: driversim has it but has not completed
    // the write.
    void startWithHeldBind(DriverSimProcess& sim, WindowsClientDriver& relay) {
        ASSERT_TRUE(sim.start()) << sim.logText();
        ASSERT_TRUE(relay.start(app)) << log.dump();
        ASSERT_TRUE(waitForTypes(sim, {4, 85})) << sim.logText();
        ASSERT_EQ(sim.command("hold on"), "ok");
        HubMessage* bind = HubMessage::create(42, 65878);
        bind->address = 0x1000;
        relay.queueToDriver(bind, 3);
        ASSERT_TRUE(sim.waitForLog({"msg type=42 address=4 ", "connection=3 hubaddress=4096"})) << sim.logText();
    }
};

// The real driver is version 3; the stand-in also plays version 2.
TEST_F(DriverChannel, MessagesAfterTheLoginFollowVersionAndSetting) {
    using Kind = DriverPeer::Kind;
    struct Case {
        Kind peer;
        int version;
        bool addressInstanceId;
        std::vector<int> afterLogin;
    };
    for (const Case& c : {Case{Kind::StandIn, 2, false, {}}, Case{Kind::StandIn, 2, true, {55}},
                          Case{Kind::StandIn, 3, false, {85}}, Case{Kind::StandIn, 3, true, {55, 85}},
                          Case{Kind::RealDriver, 3, false, {85}}, Case{Kind::RealDriver, 3, true, {55, 85}}}) {
        SCOPED_TRACE(testing::Message() << DriverPeer::name(c.peer) << " version " << c.version << " setting "
                                        << c.addressInstanceId);
        log.clear();
        auto peer = DriverPeer::make(c.peer, c.version);
        ASSERT_TRUE(peer->start()) << peer->text();
        app.configWriteBool("/General/SetAddressInstanceId", c.addressInstanceId);
        app.configWriteString("/General/AssignedVirtualPorts", "1=HUB1.4096");
        WindowsClientDriver relay(app, relayTiming());
        ASSERT_TRUE(relay.start(app)) << log.dump();
        EXPECT_EQ(relay.getDriverVersion(), c.version);
        std::vector<int> want{4};
        want.insert(want.end(), c.afterLogin.begin(), c.afterLogin.end());
        EXPECT_TRUE(testenv::waitFor([&] { return peer->types() == want; })) << peer->text();
        relay.stop();
        want.push_back(6);
        EXPECT_EQ(peer->types(), want) << peer->text();
        if (c.addressInstanceId) {
            EXPECT_EQ(peer->count({"type=55", "length=22 size=55"}), 1u) << peer->text();
        }
        if (c.version == 3) {
            // "1=HUB1.4096" as UTF-16LE and a 16-bit zero.
            EXPECT_EQ(peer->count({"type=85", "length=24 ", "bytes=", "31003d0048005500420031002e00"}), 1u)
                << peer->text();
        }
        EXPECT_TRUE(log.contains("Sending port list to driver: 1=HUB1.4096") == (c.version == 3)) << log.dump();
        peer->stop();
    }
}

// The relay against either driver.
struct DriverChannelOnPeer : DriverChannel, ::testing::WithParamInterface<DriverPeer::Kind> {
    std::unique_ptr<DriverPeer> peer = DriverPeer::make(GetParam());
};

std::string peerName(const ::testing::TestParamInfo<DriverPeer::Kind>& info) { return DriverPeer::name(info.param); }

// The real driver answers with its own version only: refused versions stay on the stand-in.
TEST_F(DriverChannel, UnsupportedVersionsAreRefusedAndLoggedOut) {
    for (int version : {1, 4}) {
        SCOPED_TRACE(version);
        log.clear();
        DriverSimProcess sim(version);
        ASSERT_TRUE(sim.start()) << sim.logText();
        WindowsClientDriver relay(app, relayTiming());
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
    WindowsClientDriver relay(app, relayTiming());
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
TEST_P(DriverChannelOnPeer, BindUnbindAndTheDriversRequests) {
    ASSERT_TRUE(peer->start()) << peer->text();
    WindowsClientDriver relay(app, relayTiming());
    ASSERT_TRUE(relay.start(app)) << log.dump();

    HubMessage* bind = HubMessage::create(42, 65878);
    bind->address = 0x1000;
    relay.queueToDriver(bind, 3);
    ASSERT_TRUE(peer->waitFor({"msg type=42 address=4 ", "connection=3 hubaddress=4096"})) << peer->text();
    ASSERT_TRUE(testenv::waitFor([&] { return relay.getBoundDeviceCount() == 1; }));

    // The driver's port for local address 4 is reported for the device on its hub:
    // either peer plugs the device (a low-speed one, as the record's speed reads
    // 0) into its first port.
    const std::string port = "1";
    ASSERT_TRUE(testenv::waitFor([&] { return !bus.withId(ID_ADDRESS_ASSIGNED).empty(); })) << log.dump();
    const auto assigned = appevents::payload<AddressConnIdStringPayload>(bus.withId(ID_ADDRESS_ASSIGNED)[0]);
    ASSERT_TRUE(assigned);
    EXPECT_EQ(assigned->address, 0x1000u);
    EXPECT_EQ(assigned->connectionId, 3);
    EXPECT_EQ(assigned->string, port);

    // Debug level and text commands from the bus; only the one command is remembered.
    appevents::post(ID_SET_DRIVER_DEBUG_LEVEL, SetDebugLevelPayload(1, "trace"));
    appevents::postText(ID_DRIVER_TEXT_COMMAND, "OTHER COMMAND");
    bus.dispatch();
    ASSERT_TRUE(peer->waitFor({"msg type=55 ", "length=13 "})) << peer->text();
    EXPECT_FALSE(app.configReadBool("/General/SetAddressInstanceId", false));
    appevents::postText(ID_DRIVER_TEXT_COMMAND, "SET ADDRESS_INSTANCEID");
    bus.dispatch();
    ASSERT_TRUE(peer->waitFor({"msg type=55 ", "length=22 "})) << peer->text();
    EXPECT_TRUE(app.configReadBool("/General/SetAddressInstanceId", false));

    relay.stop();
    EXPECT_EQ(relay.getBoundDeviceCount(), 0);
    EXPECT_EQ(peer->types(), (std::vector<int>{4, 85, 42, 49, 55, 55, 8, 6})) << peer->text();
    EXPECT_EQ(peer->count({"msg type=8 address=4 "}), 1u) << peer->text();
}

// A driver that stops answering never holds the stop or the start beyond the
// answer wait. The real driver always answers: silence stays on the stand-in.
TEST_F(DriverChannel, SilentDriverNeverHoldsTheProgram) {
    {
        DriverSimProcess sim(3);
        ASSERT_TRUE(sim.start()) << sim.logText();
        WindowsClientDriver relay(app, relayTiming());
        ASSERT_TRUE(relay.start(app)) << log.dump();
        HubMessage* bind = HubMessage::create(42, 65878);
        bind->address = 0x2000;
        relay.queueToDriver(bind, 1);
        ASSERT_TRUE(testenv::waitFor([&] { return relay.getBoundDeviceCount() == 1; }));
        ASSERT_EQ(sim.command("silence on"), "ok");
        const auto before = std::chrono::steady_clock::now();
        relay.stop();
        // The logout's answer is awaited once, not twice.
        EXPECT_LT(std::chrono::steady_clock::now() - before, 2 * relayTiming().answerWait);
        EXPECT_TRUE(sim.waitForLog({"msg type=8 "})) << sim.logText();
        EXPECT_TRUE(log.contains("The driver did not answer the logout")) << log.dump();
    }
    {
        // Silent from the start: the login is never answered. No answer is awaited
        // that could come, so a short wait keeps the case short.
        DriverSimProcess sim(3);
        ASSERT_TRUE(sim.start()) << sim.logText();
        ASSERT_EQ(sim.command("silence on"), "ok");
        WindowsClientDriver::Timing silent = relayTiming();
        silent.answerWait = 3s;
        WindowsClientDriver relay(app, silent);
        const auto before = std::chrono::steady_clock::now();
        EXPECT_FALSE(relay.start(app));
        // The login's answer and then the logout's are awaited, once each.
        EXPECT_LT(std::chrono::steady_clock::now() - before, 3 * silent.answerWait);
        EXPECT_TRUE(log.contains("The driver did not answer the login")) << log.dump();
    }
}

// The host goes away: the channel fails and the stop ends at once.
TEST_P(DriverChannelOnPeer, AVanishedDriverNeverHoldsTheStop) {
    ASSERT_TRUE(peer->start()) << peer->text();
    WindowsClientDriver relay(app, relayTiming());
    ASSERT_TRUE(relay.start(app)) << log.dump();
    peer->stop();
    // Whichever thread meets the closed interface first (a waiting read, or the
    // next read or write that is issued), the relay finds its session ended.
    ASSERT_TRUE(testenv::waitFor([&] { return relay.hasEnded(); })) << log.dump();
    const auto before = std::chrono::steady_clock::now();
    relay.stop();
    // No logout answer is awaited from a driver that is gone.
    EXPECT_LT(std::chrono::steady_clock::now() - before, relayTiming().answerWait);
}

// Two managers overlap on the real driver: the newer one's login takes the
// session, and the driver tells the earlier one at its parked read. The earlier
// relay knows its session was taken (without writing anything), says so in one
// warning, and its stop writes neither unbind nor logout and ends at once, with
// no error. The newer manager's session is untouched: its binds are taken and
// placed, and it reads no reply it never asked for.
TEST_F(DriverChannel, AnEarlierManagersStopLeavesTheNewerManagersSessionAlone) {
    auto peer = DriverPeer::make(DriverPeer::Kind::RealDriver);
    ASSERT_TRUE(peer->start()) << peer->text();
    const auto assigned = [&](uint32_t hubAddress) {
        return testenv::waitFor([&] {
            for (const auto& e : bus.withId(ID_ADDRESS_ASSIGNED)) {
                const auto p = appevents::payload<AddressConnIdStringPayload>(e);
                if (p && p->address == hubAddress && p->connectionId == 3) return true;
            }
            return false;
        });
    };
    const auto bind = [](WindowsClientDriver& relay, uint32_t hubAddress, int connectionId = 3) {
        HubMessage* m = HubMessage::create(42, 65878);
        m->address = hubAddress;
        relay.queueToDriver(m, connectionId);
    };
    const auto errors = [&] {
        size_t n = 0;
        for (const auto& r : log.records()) n += r.level <= wxLOG_Error ? 1 : 0;
        return n;
    };
    WindowsClientDriver earlier(app, relayTiming());
    ASSERT_TRUE(earlier.start(app)) << log.dump();
    bind(earlier, 0x3000, 4);
    ASSERT_TRUE(testenv::waitFor([&] { return earlier.getBoundDeviceCount() == 1; })) << log.dump();
    WindowsClientDriver newer(app, relayTiming());
    ASSERT_TRUE(newer.start(app)) << log.dump();
    EXPECT_TRUE(testenv::waitFor([&] { return earlier.wasTaken(); })) << "the earlier manager was not told\n"
                                                                       << log.dump();
    EXPECT_TRUE(earlier.hasEnded());
    // The relay marks the session taken before it warns and posts the end.
    EXPECT_TRUE(testenv::waitFor([&] { return !bus.withId(ID_DRIVER_SESSION_ENDED).empty(); }))
        << "the application was not told";
    EXPECT_FALSE(newer.wasTaken());
    bind(newer, 0x1000);
    ASSERT_TRUE(assigned(0x1000)) << log.dump() << peer->text();
    // A bind the hub makes for the earlier manager now reaches nobody: it stays
    // carried, for the application to let go at the hub.
    bind(earlier, 0x4000, 4);
    EXPECT_TRUE(testenv::waitFor([&] { return earlier.carries(4, 0x4000); }));

    const size_t writtenBefore = peer->messages().size();
    earlier.stop();
    EXPECT_EQ(peer->messages().size(), writtenBefore) << "a taken session's stop wrote to the driver\n"
                                                      << peer->text();
    EXPECT_EQ(peer->count({"msg type=42 ", "hubaddress=16384"}), 0u) << peer->text();
    EXPECT_FALSE(log.contains("The driver did not answer the logout")) << log.dump();
    EXPECT_EQ(errors(), 0u) << log.dump();
    size_t warnings = 0;
    for (const auto& r : log.records()) warnings += r.level == wxLOG_Warning ? 1 : 0;
    EXPECT_EQ(warnings, 1u) << log.dump();
    EXPECT_TRUE(log.contains("Another manager holds the virtual host controller now", wxLOG_Warning)) << log.dump();
    bind(newer, 0x2000);
    EXPECT_TRUE(assigned(0x2000)) << log.dump() << peer->text();
    EXPECT_FALSE(newer.hasEnded()) << "the newer manager read a reply to the earlier one's logout";

    newer.stop();
    EXPECT_EQ(peer->count({"msg type=6 "}), 1u) << peer->text();
    EXPECT_EQ(errors(), 0u) << log.dump();
    peer->stop();
}

// A logout the driver took is answered to its writer also when another client's
// login comes before the reply's delivery: the earlier manager's read is parked
// and the driver's delivery is busy (held here) as the login comes. The stop
// gets its answer as soon as the delivery goes on, and does not wait its whole
// answer wait; the newer client's login is answered after it.
TEST_F(DriverChannel, AStopWhoseLogoutALoginOvertakesEndsAtOnce) {
    InProcessDriver driver;
    std::string why;
    ASSERT_TRUE(driver.start(&why)) << why;
    WindowsClientDriver earlier(app, relayTiming());
    ASSERT_TRUE(earlier.start(app)) << log.dump();

    ASSERT_TRUE(driver.holdDelivery());
    auto stopped = std::async(std::launch::async, [&] { earlier.stop(); });
    ASSERT_TRUE(testenv::waitFor([&] { return driver.logoutTaken(); })) << log.dump();
    std::vector<std::string> paths;
    ASSERT_EQ(DeviceInterface::enumerate(DeviceInterface::interfaceFolder(), paths), 0);
    ASSERT_FALSE(paths.empty());
    DeviceInterface newer;
    ASSERT_EQ(newer.open(paths.front()), 0);
    std::vector<uint8_t> login(33, 0), answer(4096, 0);
    login[0] = drivermsg::kHubLogin;
    DeviceRequestPtr write, read;
    ASSERT_EQ(newer.issueAndWait(devframes::kIoctlUserspaceTx, login.data(), uint32_t(login.size()), nullptr, 0, write),
              deviceerror::kIoPending);
    ASSERT_EQ(write->error(), deviceerror::kSuccess);
    ASSERT_EQ(newer.issue(devframes::kIoctlUserspaceRx, nullptr, 0, answer.data(), uint32_t(answer.size()), read),
              deviceerror::kIoPending);

    const auto released = std::chrono::steady_clock::now();
    driver.releaseDelivery();
    ASSERT_EQ(stopped.wait_for(relayTiming().answerWait / 2), std::future_status::ready)
        << "the stop waits for a reply that never comes\n"
        << log.dump();
    EXPECT_LT(std::chrono::steady_clock::now() - released, relayTiming().answerWait / 2);
    EXPECT_FALSE(log.contains("The driver did not answer the logout")) << log.dump();
    EXPECT_FALSE(earlier.wasTaken()) << "a manager that logged out was told its session was taken";
    ASSERT_TRUE(read->wait(testenv::kPatience)) << "the newer client's login went unanswered";
    EXPECT_EQ(read->error(), deviceerror::kSuccess);
    EXPECT_EQ(answer[0], drivermsg::kHubLoginAck);
    newer.close();
    driver.stop();
}

// Each way the driver's session can end under a running relay: the relay says it
// has ended, so that the next use opens the driver anew, and its stop does not
// wait for an answer that cannot come. A stop is no such end.
TEST_F(DriverChannel, ASessionThatEndedUnderTheRelayIsReported) {
    struct Case {
        const char* name;
        const char* command;  // to the stand-in
    };
    const std::string logoutAnswer = "send 07" + std::string(64, '0');
    for (const Case& c : {Case{"interface closed", "close"}, Case{"final answer read", logoutAnswer.c_str()},
                          Case{"read failed", "rx-fail failed"}}) {
        SCOPED_TRACE(c.name);
        DriverSimProcess sim(3);
        ASSERT_TRUE(sim.start()) << sim.logText();
        WindowsClientDriver relay(app, relayTiming());
        ASSERT_TRUE(relay.start(app)) << log.dump();
        ASSERT_TRUE(waitForTypes(sim, {4, 85})) << sim.logText();
        EXPECT_FALSE(relay.hasEnded());
        // A read can only fail once the relay's next read has reached the stand-in,
        // which refuses the command ("no read outstanding") until then.
        std::string answer;
        ASSERT_TRUE(testenv::waitFor([&] { return (answer = sim.command(c.command)) == "ok"; })) << answer;
        EXPECT_TRUE(testenv::waitFor([&] { return relay.hasEnded(); }, 10s)) << log.dump();
        const auto before = std::chrono::steady_clock::now();
        relay.stop();
        EXPECT_LT(std::chrono::steady_clock::now() - before, relayTiming().answerWait);
        EXPECT_FALSE(relay.hasEnded());
    }
    DriverSimProcess sim(3);
    ASSERT_TRUE(sim.start()) << sim.logText();
    WindowsClientDriver relay(app, relayTiming());
    ASSERT_TRUE(relay.start(app)) << log.dump();
    relay.stop();
    EXPECT_FALSE(relay.hasEnded());
}

INSTANTIATE_TEST_SUITE_P(Peers, DriverChannelOnPeer,
                         ::testing::Values(DriverPeer::Kind::StandIn, DriverPeer::Kind::RealDriver), peerName);

// A read completed as aborted is waited on again after a pause, five waits in all.
// The real driver aborts a read only when its handle closes: this stays on the stand-in.
TEST_F(DriverChannel, AbortedReadsEndTheReadThreadAfterFourPauses) {
    DriverSimProcess sim(3);
    ASSERT_TRUE(sim.start()) << sim.logText();
    WindowsClientDriver relay(app, relayTiming());
    ASSERT_TRUE(relay.start(app)) << log.dump();
    ASSERT_TRUE(testenv::waitFor([&] { return typesWritten(sim).size() == 2; }));
    const auto before = std::chrono::steady_clock::now();
    // The relay's read reaches the stand-in after the login's messages: the
    // command is refused ("no read outstanding") until it is there.
    std::string answer;
    ASSERT_TRUE(testenv::waitFor([&] { return (answer = sim.command("rx-fail aborted")) == "ok"; })) << answer;
    ASSERT_TRUE(log.waitFor("rx GetOverlappedResult failed")) << log.dump();
    EXPECT_GE(std::chrono::steady_clock::now() - before, 4 * relayTiming().abortedPause);
    relay.stop();
}

}  // namespace

namespace {

// The relay between a hub link (the connection manager with hubsim) and the
// stand-in driver host.
// The hub's bind answer for a device: result 1 (bound), the record's full length.
std::string hubBinds(uint32_t hubAddress) {
    return "send type=42 address=" + std::to_string(hubAddress) + " payload=hexpad:01000000:65878";
}

struct RelayOverHubLink : ::testing::Test {
    LogCapture log;
    HubSimProcess hub{"[listen]\ncount = 1\n"};
    DriverSimProcess sim{3};
    ManagerHarness h;  // last: it goes first
};

// The stand-in sends requests for any local address on command; the real driver
// sends them only for an enumerated device (EndToEndTest runs that road).
// A USB request from the driver reaches the hub with the device's hub address,
// and the hub's answer reaches the driver with the local address again; the stop
// unbinds the device and logs out.
TEST_F(RelayOverHubLink, RequestsAndAnswersCarryTheRightAddresses) {
    ASSERT_TRUE(hub.start());
    ASSERT_TRUE(sim.start()) << sim.logText();
    h.start();
    h.report("127.0.0.1", hub.ports()[0]);
    ASSERT_TRUE(h.waitLoggedIn({1})) << log.dump();

    auto owned = std::make_unique<WindowsClientDriver>(h.app, relayTiming());
    WindowsClientDriver& relay = *owned;
    relay.setHubLinks(h.manager.get());
    h.relay.set(std::move(owned));
    ASSERT_TRUE(relay.start(h.app)) << log.dump();
    // Only a device the hub has bound here gets a local address and its answers.
    ASSERT_EQ(hub.command(hubBinds(11234)), "ok");
    ASSERT_TRUE(sim.waitForLog({"msg type=42 address=4 ", " hubaddress=11234 "})) << sim.logText();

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

namespace {

// "type:address" of every message driversim got, in order.
std::vector<std::string> typesAndAddresses(DriverSimProcess& sim) {
    std::vector<std::string> out;
    static const std::regex re("^msg type=(\\d+) address=(\\d+) ");
    for (const auto& l : sim.logLines()) {
        std::smatch m;
        if (std::regex_search(l, m, re)) out.push_back(m[1].str() + ":" + m[2].str());
    }
    return out;
}

// A driver message header (33 bytes) as hex: type, address field and length field;
// the rest zero.
std::string headerHex(uint8_t type, uint32_t address, uint32_t length) {
    std::vector<uint8_t> h(33, 0);
    h[0] = type;
    std::memcpy(&h[25], &address, 4);
    std::memcpy(&h[29], &length, 4);
    std::string hex;
    char b[3];
    for (uint8_t v : h) {
        std::snprintf(b, sizeof b, "%02x", v);
        hex += b;
    }
    return hex;
}

// The relay on the hub link of a manager with one hub, logged in and started,
// with the stand-in driver unless a driver is given.
struct RelayWithHub : ::testing::Test {
    explicit RelayWithHub(const std::string& scenario = "[listen]\ncount = 1\n",
                          DriverPeer::Kind driver = DriverPeer::Kind::StandIn)
        : hub(scenario), peer(DriverPeer::make(driver)), sim(peer->standIn()) {}
    LogCapture log;
    HubSimProcess hub;
    std::unique_ptr<DriverPeer> peer;
    DriverSimProcess* const sim;  // the stand-in's own commands; null on the real driver
    ManagerHarness h;  // last: it goes first
    WindowsClientDriver* relay = nullptr;

    void SetUp() override {
        ASSERT_TRUE(hub.start());
        ASSERT_TRUE(peer->start()) << peer->text();
        h.start();
        h.report("127.0.0.1", hub.ports()[0]);
        ASSERT_TRUE(h.waitLoggedIn({1})) << log.dump();
        auto owned = std::make_unique<WindowsClientDriver>(h.app, relayTiming());
        relay = owned.get();
        relay->setHubLinks(h.manager.get());
        h.relay.set(std::move(owned));
        ASSERT_TRUE(relay->start(h.app)) << log.dump();
    }
    void TearDown() override {
        if (relay) relay->stop();
        h.relay.reset();
    }
};

// The same against either driver.
struct RelayWithHubOnPeer : RelayWithHub, ::testing::WithParamInterface<DriverPeer::Kind> {
    RelayWithHubOnPeer() : RelayWithHub("[listen]\ncount = 1\n", GetParam()) {}
};

// A hub whose link drops while the driver has requests out at its devices: the
// driver is told to unplug them, lowest hub address first, the addresses go back
// to the table, and a device on another hub takes the first of them again.
TEST_P(RelayWithHubOnPeer, AHubThatDropsItsLinkUnplugsItsDevicesAndFreesTheirAddresses) {
    // 0x2000 is bound first and takes local address 4, 0x1000 takes 5; the unbinds
    // come in hub-address order, so 5 before 4.
    ASSERT_EQ(hub.command(hubBinds(0x2000)), "ok");
    ASSERT_TRUE(peer->waitFor({"msg type=42 address=4 ", "connection=1 hubaddress=8192"})) << peer->text();
    ASSERT_EQ(hub.command(hubBinds(0x1000)), "ok");
    ASSERT_TRUE(peer->waitFor({"msg type=42 address=5 ", "connection=1 hubaddress=4096"})) << peer->text();
    ASSERT_TRUE(testenv::waitFor([&] { return relay->getBoundDeviceCount() == 2; }));

    // Requests the hub takes and never answers: the stand-in sends them on command;
    // the real driver's USB stack asks each new device for its descriptor.
    if (sim) {
        ASSERT_EQ(sim->command("control 4 128 6 256 0 18 71"), "ok");
        ASSERT_EQ(sim->command("bulk 5 129 65536 72"), "ok");
        ASSERT_TRUE(hub.waitForLog({" requestId=71 ", " address=8192 "})) << hub.logText();
        ASSERT_TRUE(hub.waitForLog({" requestId=72 ", " address=4096 "})) << hub.logText();
    } else {
        ASSERT_TRUE(hub.waitForLog({"rx session=", " type=16 ", " address=8192 "})) << hub.logText() << peer->text();
        ASSERT_TRUE(hub.waitForLog({"rx session=", " type=16 ", " address=4096 "})) << hub.logText() << peer->text();
    }

    hub.stop();
    ASSERT_TRUE(h.pumpUntil([&] { return peer->count({"msg type=8 "}) == 2 && relay->getBoundDeviceCount() == 0; }))
        << peer->text() << log.dump();
    EXPECT_EQ(peer->typesAndAddresses(), (std::vector<std::string>{"4:0", "85:0", "42:4", "42:5", "8:5", "8:4"}))
        << peer->text();

    // A request for an unplugged device reaches no hub and holds nothing up.
    if (sim) {
        ASSERT_EQ(sim->command("control 4 128 6 256 0 18 73"), "ok");
    }

    HubSimProcess second("[listen]\ncount = 1\n");
    ASSERT_TRUE(second.start());
    h.report("127.0.0.1", second.ports()[0]);
    // The dropped hub may still be retried under its own id; the new one is the
    // link that logs in.
    int secondId = -1;
    ASSERT_TRUE(h.pumpUntil([&] {
        for (int id : h.ids())
            if (id != 1 && h.loggedIn(id)) secondId = id;
        return secondId != -1;
    })) << log.dump();
    ASSERT_EQ(second.command(hubBinds(0x3000)), "ok");
    ASSERT_TRUE(peer->waitFor(
        {"msg type=42 address=4 ", "connection=" + std::to_string(secondId) + " hubaddress=12288"}))
        << peer->text();
    if (sim) {
        ASSERT_EQ(sim->command("control 4 128 6 256 0 18 74"), "ok");
        ASSERT_TRUE(second.waitForLog({" type=16 ", " requestId=74 ", " address=12288 "})) << second.logText();
        EXPECT_EQ(second.countLog({" requestId=73 "}), 0u) << second.logText();
    } else {
        ASSERT_TRUE(second.waitForLog({"rx session=", " type=16 ", " address=12288 "})) << second.logText();
    }
    ASSERT_TRUE(testenv::waitFor([&] { return relay->getBoundDeviceCount() == 1; }));

    relay->stop();
    EXPECT_EQ(peer->count({"msg type=8 address=4 "}), 2u) << peer->text();
    relay = nullptr;
    h.relay.reset();
    second.stop();
}

// With every local address given, a device bound on the hub reaches the driver
// not at all: it would plug a port with address 0. Messages for devices that have
// an address still go through.
TEST_P(RelayWithHubOnPeer, AFullAddressTableSendsTheDriverNothingForTheNewDevice) {
    // A device bound before holds the first address, devices used since hold
    // every other one.
    ASSERT_EQ(hub.command(hubBinds(0x2000)), "ok");
    ASSERT_TRUE(peer->waitFor({"msg type=42 address=4 ", " hubaddress=8192 "})) << peer->text();
    for (uint32_t a = 1; a <= 250; ++a) ASSERT_NE(relay->compressAddress(a, 1), 0) << a;

    ASSERT_EQ(hub.command(hubBinds(0x1000)), "ok");
    ASSERT_TRUE(log.waitFor("Internal error, out of addresses!")) << log.dump();
    // Sent after the bind: once it arrives, the bind would have been written before it.
    ASSERT_EQ(hub.command("send type=17 address=8192 payload=hex:0102ff"), "ok");
    ASSERT_TRUE(peer->waitFor({"msg type=17 address=4 length=3 "})) << peer->text();
    EXPECT_EQ(peer->count({"msg type=42 "}), 1u) << peer->text();
    EXPECT_EQ(peer->count({" address=0 length=65878 "}), 0u) << peer->text();
    EXPECT_EQ(relay->getBoundDeviceCount(), 1);
}

INSTANTIATE_TEST_SUITE_P(Peers, RelayWithHubOnPeer,
                         ::testing::Values(DriverPeer::Kind::StandIn, DriverPeer::Kind::RealDriver), peerName);

// What the driver side sends that is not a message the relay can use is logged and
// dropped; the next request still reaches the hub. The real driver writes no such
// thing: this stays on the stand-in.
TEST_F(RelayWithHub, BadInputFromTheDriverIsDroppedAndTheRelayGoesOn) {
    ASSERT_EQ(relay->compressAddress(11234, 1), 4);
    struct Case {
        std::string command;
        std::string logged;
    };
    const Case cases[] = {
        {"send 10112233445566778899", "ClientDriver dropped a message from the driver: 10 bytes, shorter than the "
                                      "33-byte header"},
        {"send " + headerHex(16, 4, 100) + "01020304", "ClientDriver dropped a message from the driver: 33 + L = 133 "
                                                       "but 37 bytes arrived"},
        {"send " + headerHex(72, 4, 0), "ClientDriver no handler function for msg 72"},
        {"stray-reply", "that is not outstanding"},
    };
    uint32_t requestId = 100;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        ASSERT_EQ(sim->command(c.command), "ok");
        EXPECT_TRUE(log.waitFor(c.logged)) << log.dump();
        ++requestId;
        ASSERT_EQ(sim->command("control 4 128 6 256 0 18 " + std::to_string(requestId)), "ok");
        ASSERT_TRUE(hub.waitForLog({" type=16 ", " requestId=" + std::to_string(requestId) + " ", " address=11234 "}))
            << hub.logText();
    }
    // Nothing of the bad input reached the hub.
    EXPECT_EQ(hub.countLog({"rx session=", " type=72 "}), 0u) << hub.logText();
    EXPECT_EQ(hub.countLog({"rx session=", " type=16 "}), 4u) << hub.logText();
}

}  // namespace

namespace {

// A bind the write thread is writing when its connection closes is not in the bound
// set yet, so the close queues no unbind for it; it must still be unplugged before
// its local address goes to another device.
TEST_F(DriverChannel, ABindBeingWrittenWhenItsConnectionClosesIsUnpluggedToo) {
    DriverSimProcess sim(3);
    WindowsClientDriver relay(app, relayTiming());
    ASSERT_NO_FATAL_FAILURE(startWithHeldBind(sim, relay));

    ConnectionEvent closed;
    closed.connectionId = 3;
    closed.state = 5;
    wxThreadEvent ev(wxEVT_THREAD, ID_CONNECTION_EVENT);
    ev.SetPayload(closed);
    relay.handleConnectionEvent(ev);
    ASSERT_EQ(sim.command("hold off"), "ok");
    ASSERT_TRUE(testenv::waitFor([&] { return typesAndAddresses(sim).size() == 4; })) << sim.logText();
    EXPECT_EQ(relay.getBoundDeviceCount(), 0);

    // The next device takes the released address.
    HubMessage* bind = HubMessage::create(42, 65878);
    bind->address = 0x2000;
    relay.queueToDriver(bind, 4);
    ASSERT_TRUE(sim.waitForLog({"msg type=42 address=4 ", "connection=4 hubaddress=8192"})) << sim.logText();
    // Bound once its write has completed; only then does the stop unbind it.
    ASSERT_TRUE(testenv::waitFor([&] { return relay.getBoundDeviceCount() == 1; }));
    relay.stop();
    EXPECT_EQ(typesAndAddresses(sim),
              (std::vector<std::string>{"4:0", "85:0", "42:4", "8:4", "42:4", "8:4", "6:0"}))
        << sim.logText();
}

// The same at the stop: a bind still being written when the stop unbinds what is
// bound must be unplugged before the logout, or the driver keeps a device plugged in
// for a relay that is gone.
TEST_F(DriverChannel, ABindBeingWrittenWhenTheRelayStopsIsUnpluggedBeforeTheLogout) {
    DriverSimProcess sim(3);
    WindowsClientDriver relay(app, relayTiming());
    ASSERT_NO_FATAL_FAILURE(startWithHeldBind(sim, relay));
    ASSERT_EQ(relay.getBoundDeviceCount(), 0);  // its write has not completed

    std::thread stopper([&] { relay.stop(); });
    // Time for the stop to find nothing bound and queue the logout behind the held
    // bind (were it slower, the bind would be bound first and the case passes anyway).
    std::this_thread::sleep_for(100ms);
    ASSERT_EQ(sim.command("hold off"), "ok");
    stopper.join();
    EXPECT_EQ(typesAndAddresses(sim), (std::vector<std::string>{"4:0", "85:0", "42:4", "8:4", "6:0"}))
        << sim.logText();
    EXPECT_EQ(relay.getBoundDeviceCount(), 0);
}

}  // namespace

namespace {

// The same with a hub that answers every bulk transfer at once.
struct RelayWithAnsweringHub : RelayWithHub {
    RelayWithAnsweringHub() : RelayWithHub("[hub]\nanswer_bulk = 1\n[listen]\ncount = 1\n") {}
};

// Transfers kept outstanding by the driver cross the relay to the hub and their
// answers come back, IN with their data and OUT with their count, each to the
// request it answers. The load is the stand-in's own; through the real driver,
// EndToEndTest moves data both ways with an enumerated device.
TEST_F(RelayWithAnsweringHub, TransfersUnderLoadCrossTheRelayBothWays) {
    ASSERT_EQ(hub.command(hubBinds(11234)), "ok");
    ASSERT_TRUE(sim->waitForLog({"msg type=42 address=4 ", " hubaddress=11234 "})) << sim->logText();
    struct Case {
        std::string load;
        std::string requestPayload;  // as the hub receives it: 13, or 13 + the OUT data
        std::string answerPayload;   // as the hub sends it: 4, or 4 + the IN data
    } cases[] = {
        {"load 4 0x81 3000 4 40", " payloadLength=13 ", " payloadLength=3004 "},
        {"load 4 0x02 3000 4 40", " payloadLength=3013 ", " payloadLength=4 "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.load);
        const size_t done = sim->countLog({"load done "});
        const size_t rx = hub.countLog({"rx session=", " type=21 "});
        ASSERT_EQ(sim->command(c.load), "ok");
        ASSERT_TRUE(h.pumpUntil([&] { return sim->countLog({"load done "}) > done; })) << sim->logText() << log.dump();
        EXPECT_EQ(sim->countLog({"load done requests=40 failed=0 bytes=120000 "}), done + 1) << sim->logText();
        EXPECT_EQ(hub.countLog({"rx session=", " type=21 ", " address=11234 ", c.requestPayload}), 40u);
        EXPECT_EQ(hub.countLog({"rx session=", " type=21 "}), rx + 40);
        // hubsim logs an answer once it is written, so the last line may come just
        // after driversim has the answer.
        testenv::waitFor([&] { return hub.countLog({"tx session=", " type=22 "}) >= rx + 40; });
        EXPECT_EQ(hub.countLog({"tx session=", " type=22 ", " address=11234 ", c.answerPayload}), 40u);
    }
}

}  // namespace
