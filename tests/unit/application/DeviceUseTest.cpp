// Device and group use on the application's side: the use and stop-using requests
// with their gates and hooks, the waiting devices and groups that a free report
// takes up, the devices of a group that the hub confirmed, the unbind
// acknowledgements, ignoring a device model and the local names of devices and
// groups. Handlers are called as the event loop calls them, on a real settings
// file; what they post is caught on the event bus.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>
#include <wx/app.h>

#include "manager/events/AddressConnIdStringPayload.h"
#include "manager/events/AppEvents.h"
#include "manager/events/BindAckEvent.h"
#include "manager/events/ConnectionState.h"
#include "manager/events/GroupBindAckEvent.h"
#include "manager/events/GroupUnbindAckEvent.h"
#include "manager/events/IgnoreDevicePayload.h"
#include "manager/events/MessageBoxEvent.h"
#include "manager/events/QualifiedAddressPayload.h"
#include "manager/events/QualifiedGroupPayload.h"
#include "manager/events/UnbindAckEvent.h"
#include "manager/hublink/driver/DriverMessages.h"
#include "tests/support/BusRecorder.h"
#include "tests/support/FileText.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestEnv.h"
#include "tests/unit/application/TestApplication.h"

namespace fs = std::filesystem;

namespace {

constexpr uint16_t kHub = 3;       // hub "Lab", serial number LAB0001
constexpr uint16_t kOtherHub = 4;  // hub "Annex", serial number ANX0002
constexpr uint16_t kVendor = 0x0AB1;
constexpr uint16_t kProduct = 0x1234;

enum class User { Nobody, Here, Elsewhere };

void setUser(HubRecordFields& r, User user) {
    r.connectionUUID.fill(1);
    r.boundConnectionUUID.fill(user == User::Here ? 1 : user == User::Elsewhere ? 2 : 0);
}

DeviceEvent deviceRecord(uint16_t hub, uint32_t address, int state, int group = 1, User user = User::Nobody) {
    DeviceEvent d;
    d.connectionId = hub;
    d.address = address;
    d.state = static_cast<uint8_t>(state);
    d.group = static_cast<uint8_t>(group);
    d.idVendor = kVendor;
    d.idProduct = kProduct;
    d.product = "Label Printer";
    setUser(d, state == 2 && user == User::Nobody ? User::Elsewhere : user);
    return d;
}

GroupEvent groupRecord(uint16_t hub, int group, int state, User user = User::Nobody) {
    GroupEvent g;
    g.connectionId = hub;
    g.group = static_cast<uint8_t>(group);
    g.state = static_cast<uint8_t>(state);
    setUser(g, state == 2 && user == User::Nobody ? User::Elsewhere : user);
    return g;
}

// The event bus, noting for each bind request whether a file existed at the
// moment the request was posted (a hook that ran before it had written it), and
// whether the relay did (the hub's answer may come back at once).
class UseBus : public BusRecorder {
public:
    std::string watchedFile;
    std::vector<bool> fileAtBindRequest;
    std::function<bool()> relayExists;
    std::vector<bool> relayAtBindRequest;
    void QueueEvent(wxEvent* event) override {
        const bool bind = event->GetId() == ID_USE_DEVICE || event->GetId() == ID_BIND_WITH_PASSWORD;
        if (bind && !watchedFile.empty()) fileAtBindRequest.push_back(fs::exists(watchedFile));
        if (bind && relayExists) relayAtBindRequest.push_back(relayExists());
        BusRecorder::QueueEvent(event);
    }
};

class DeviceUse : public testing::Test {
protected:
    void SetUp() override {
        const std::string name = testing::UnitTest::GetInstance()->current_test_info()->name();
        folder = testenv::path("use-" + name);
        fs::remove_all(folder);
        fs::create_directories(folder);
        marker = folder + "/hook.out";
        // Hooks of the device model (vendor 0x0AB1 appears as 0ab1): each leaves its
        // name in the marker file.
        writeFile(folder + "/velm.ini", "[General]\nEncryptAll=0\n[Events]\n"
                                        "onClientBeforeBind.0ab1.1234=sleep 0.2; echo before-bind >> " + marker + "\n"
                                        "onClientBeforeUnbind.0ab1.1234=echo before-unbind >> " + marker + "\n"
                                        "onClientAfterUnbind.0ab1.1234=echo after-unbind >> " + marker + "\n");
        newApp();
    }

    void newApp() {
        app = std::make_unique<TestApplication>(components);
        app->configPath = folder + "/velm.ini";
        app->initializeAndLoadConfig();
        hub(kHub, "Lab", "LAB0001");
        hub(kOtherHub, "Annex", "ANX0002");
        bus.events.clear();
    }

    void hub(uint16_t id, const wxString& name, const wxString& serial) {
        ConnectionEvent c;
        c.connectionId = id;
        c.state = 1;
        c.serverName = name;
        c.serverSerial = serial;
        c.host = "127.0.0.1";
        auto ev = eventWith(ID_CONNECTION_EVENT, c);
        app->handleConnectionEvent(ev);
    }
    void device(const DeviceEvent& d) {
        auto ev = eventWith(ID_DEVICE_EVENT, d);
        app->handleDeviceEvent(ev);
    }
    void group(const GroupEvent& g) {
        auto ev = eventWith(ID_GROUP_EVENT, g);
        app->handleGroupEvent(ev);
    }
    // Calls a handler with the payload as the event loop would; true when the
    // handler passed the event on.
    template <typename T>
    bool handle(void (LocalApplication::*handler)(wxThreadEvent&), int id, const T& payload) {
        auto ev = eventWith(id, payload);
        (app.get()->*handler)(ev);
        return ev.GetSkipped();
    }

    // The (number, connection id) pairs posted with `id` since the last call; the
    // events are consumed.
    std::vector<std::pair<uint32_t, int>> take(int id) {
        std::vector<std::pair<uint32_t, int>> out;
        for (const wxThreadEvent& ev : takeEvents(id)) {
            if (appevents::hasPayload<QualifiedAddressPayload>(ev)) {
                const auto p = ev.GetPayload<QualifiedAddressPayload>();
                out.emplace_back(p.address, p.connectionId);
            } else if (appevents::hasPayload<QualifiedGroupPayload>(ev)) {
                const auto p = ev.GetPayload<QualifiedGroupPayload>();
                out.emplace_back(p.group, p.connectionId);
            } else {
                ADD_FAILURE() << "event " << id << " with another payload";
            }
        }
        return out;
    }
    std::vector<wxThreadEvent> takeEvents(int id) {
        bus.dispatch();
        std::vector<wxThreadEvent> taken, kept;
        for (const wxThreadEvent& ev : bus.events) (ev.GetId() == id ? taken : kept).push_back(ev);
        bus.events.swap(kept);
        return taken;
    }
    // The relay carries the device: the hub's bind record is on its way to the
    // driver (a relay that has no driver session takes it as any relay).
    void carry(uint32_t address) {
        HubMessage* bind = HubMessage::create(drivermsg::kDeviceBind, 0);
        ASSERT_NE(bind, nullptr);
        bind->address = address;
        ASSERT_TRUE(app->clientDriver.queueToDriver(HubMessagePtr(bind), kHub));
    }
    // The hub link reads the hub's bind of device 40 before the core does: true
    // when it keeps the record back from the driver (the record is dropped
    // otherwise; a test that needs it carried says so with carry).
    bool hubLinkKeepsBind() {
        HubMessagePtr bind(HubMessage::create(drivermsg::kDeviceBind, 0));
        if (!bind) return false;
        bind->address = 40;
        return app->clientDriver.withholdBind(kHub, bind);
    }
    std::string hooksRun() {
        std::string text = readFile(marker);
        fs::remove(marker);
        return text;
    }

    using Pairs = std::vector<std::pair<uint32_t, int>>;

    // The stops (ID_STOP_USING_DEVICE or ID_STOP_USING_GROUP) posted since the
    // last call reach the hub link as the event loop delivers them; their pairs.
    Pairs sendStops(int id) {
        Pairs out;
        for (wxThreadEvent& ev : takeEvents(id)) {
            if (id == ID_STOP_USING_GROUP) {
                const auto p = ev.GetPayload<QualifiedGroupPayload>();
                out.emplace_back(p.group, p.connectionId);
                app->handleStopUsingGroup(ev);
            } else {
                const auto p = ev.GetPayload<QualifiedAddressPayload>();
                out.emplace_back(p.address, p.connectionId);
                app->handleStopUsingDevice(ev);
            }
        }
        return out;
    }
    // The user's use and stop of group 7 or device 40, and the hub's "busy" to a use.
    void useRequest(bool isGroup) {
        if (isGroup)
            handle(&LocalApplication::handleUseGroupRequest, ID_USE_GROUP_REQUEST, QualifiedGroupPayload(7, kHub));
        else
            handle(&LocalApplication::handleUseDeviceRequest, ID_USE_DEVICE_REQUEST, QualifiedAddressPayload(40, kHub));
    }
    void stopRequest(bool isGroup) {
        if (isGroup)
            handle(&LocalApplication::handleStopUsingGroupRequest, ID_STOP_USING_GROUP_REQUEST,
                   QualifiedGroupPayload(7, kHub));
        else
            handle(&LocalApplication::handleStopUsingDeviceRequest, ID_STOP_USING_DEVICE_REQUEST,
                   QualifiedAddressPayload(40, kHub));
    }
    void busyAnswer(bool isGroup) {
        if (isGroup)
            handle(&LocalApplication::queueWaitingGroup, ID_GROUP_BUSY, QualifiedGroupPayload(7, kHub));
        else
            handle(&LocalApplication::queueWaitingDevice, ID_DEVICE_BUSY, QualifiedAddressPayload(40, kHub));
    }
    // The hub's answer to a stop of group 7 or device 40.
    void answerStop(bool isGroup, int32_t result) {
        if (isGroup)
            handle(&LocalApplication::handleGroupUnbindAck, ID_GROUP_UNBIND_ACK, GroupUnbindAckEvent(7, kHub, result));
        else
            handle(&LocalApplication::handleUnbindAck, ID_UNBIND_ACK, UnbindAckEvent(40, kHub, result));
    }

    UseBus bus;
    TestComponents components;
    std::string folder;
    std::string marker;
    std::unique_ptr<TestApplication> app;
};

TEST_F(DeviceUse, FreeReportsTakeUpWaitingDevicesAndNewDevicesOfGroupsInUseHere) {
    struct Case {
        const char* name;
        int storedState;     // -1: the device is new
        int groupUser;       // group 1 of the hub: -1 none, else its User
        bool waiting;        // a busy answer queued the device on this connection
        bool waitingOther;   // the same address queued on the other connection
        int reportedState;
        bool used;
    };
    const int none = -1, here = int(User::Here), elsewhere = int(User::Elsewhere);
    const Case cases[] = {
        {"waiting, given back by another client", 2, none, true, false, 1, true},
        {"waiting, new on the hub", -1, none, true, false, 1, true},
        {"waiting on the other connection only", 2, none, false, true, 1, false},
        {"waiting, but still in use", 2, none, true, false, 2, false},
        {"new in a group used here", -1, here, false, false, 1, true},
        {"new in a group used elsewhere", -1, elsewhere, false, false, 1, false},
        {"new in a free group", -1, int(User::Nobody), false, false, 1, false},
        {"new, its group unknown", -1, none, false, false, 1, false},
        {"new in a group used here, but already in use", -1, here, false, false, 2, false},
        {"back from in use in a group used here", 2, here, false, false, 1, false},
        {"free report again in a group used here", 1, here, false, false, 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        newApp();
        if (c.groupUser != none)
            group(groupRecord(kHub, 1, c.groupUser == int(User::Nobody) ? 1 : 2, User(c.groupUser)));
        if (c.storedState >= 0) device(deviceRecord(kHub, 40, c.storedState));
        if (c.waiting) handle(&LocalApplication::queueWaitingDevice, ID_DEVICE_BUSY, QualifiedAddressPayload(40, kHub));
        if (c.waitingOther)
            handle(&LocalApplication::queueWaitingDevice, ID_DEVICE_BUSY, QualifiedAddressPayload(40, kOtherHub));
        take(ID_USE_DEVICE_REQUEST);

        device(deviceRecord(kHub, 40, c.reportedState, 1));
        EXPECT_EQ(take(ID_USE_DEVICE_REQUEST), c.used ? (Pairs{{40, kHub}}) : Pairs{});
        // A waiting entry is used up only by the use it caused.
        const size_t left = (c.waiting && !c.used ? 1 : 0) + (c.waitingOther ? 1 : 0);
        EXPECT_EQ(app->waitingDevices.size(), left);
    }
}

TEST_F(DeviceUse, EachWaitingEntryGivesOneUsePerFreeReport) {
    device(deviceRecord(kHub, 40, 2));
    for (int i = 0; i < 2; ++i)
        handle(&LocalApplication::queueWaitingDevice, ID_DEVICE_BUSY, QualifiedAddressPayload(40, kHub));
    const size_t expected[] = {1, 1, 0};
    for (size_t uses : expected) {
        device(deviceRecord(kHub, 40, 2));
        device(deviceRecord(kHub, 40, 1));
        EXPECT_EQ(take(ID_USE_DEVICE_REQUEST).size(), uses);
    }
    EXPECT_TRUE(app->waitingDevices.empty());
}

TEST_F(DeviceUse, FreedGroupTakesUpItsWaitingEntry) {
    group(groupRecord(kHub, 5, 2));
    // The busy answer's group number travels in one byte.
    handle(&LocalApplication::queueWaitingGroup, ID_GROUP_BUSY, QualifiedGroupPayload(5, kHub));
    handle(&LocalApplication::queueWaitingGroup, ID_GROUP_BUSY, QualifiedGroupPayload(5, kOtherHub));
    group(groupRecord(kHub, 6, 1));
    EXPECT_EQ(take(ID_USE_GROUP_REQUEST), Pairs{});
    group(groupRecord(kHub, 5, 1));
    EXPECT_EQ(take(ID_USE_GROUP_REQUEST), (Pairs{{5, kHub}}));
    group(groupRecord(kHub, 5, 2));
    group(groupRecord(kHub, 5, 1));
    EXPECT_EQ(take(ID_USE_GROUP_REQUEST), Pairs{});
    EXPECT_EQ(app->waitingGroups.size(), 1u) << "the other connection's entry stays";
}

// The user's last request wins: nothing waits for a device or group that the user
// has given up (whether or not the stop goes to the hub, and whoever posted it) or
// that this client holds, so no later free report takes it back.
TEST_F(DeviceUse, NothingWaitsForWhatTheUserGaveUpOrHolds) {
    enum class Step { StopRequest, StopPosted, RecordInUseHere, BusyWhileHeld };
    struct Case {
        const char* name;
        Step step;
        bool admin;
    };
    const Case cases[] = {
        {"a stop the desktop does not send (in use elsewhere)", Step::StopRequest, false},
        {"a stop the administrator sends", Step::StopRequest, true},
        {"a stop posted straight to the hub link", Step::StopPosted, false},
        {"a record of the use here (an earlier use went through)", Step::RecordInUseHere, false},
        {"busy, but held here (the record came first)", Step::BusyWhileHeld, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        newApp();
        app->adminMode = c.admin;
        const User user = c.step == Step::BusyWhileHeld ? User::Here : User::Elsewhere;
        device(deviceRecord(kHub, 40, 2, 7, user));
        group(groupRecord(kHub, 7, 2, user));
        if (c.step == Step::BusyWhileHeld) {
            // Held: the relay carries the device, and the hub answered our bind of
            // the group.
            components.driverDevices = 0;
            app->bindClientDriver();
            carry(40);
            handle(&LocalApplication::handleGroupBindAck, ID_GROUP_BIND_ACK, GroupBindAckEvent(7, kHub, 0));
        }
        handle(&LocalApplication::queueWaitingDevice, ID_DEVICE_BUSY, QualifiedAddressPayload(40, kHub));
        handle(&LocalApplication::queueWaitingGroup, ID_GROUP_BUSY, QualifiedGroupPayload(7, kHub));
        // Another hub's entries for the same numbers stay.
        handle(&LocalApplication::queueWaitingDevice, ID_DEVICE_BUSY, QualifiedAddressPayload(40, kOtherHub));
        handle(&LocalApplication::queueWaitingGroup, ID_GROUP_BUSY, QualifiedGroupPayload(7, kOtherHub));
        switch (c.step) {
        case Step::StopRequest:
            handle(&LocalApplication::handleStopUsingDeviceRequest, ID_STOP_USING_DEVICE_REQUEST,
                   QualifiedAddressPayload(40, kHub));
            handle(&LocalApplication::handleStopUsingGroupRequest, ID_STOP_USING_GROUP_REQUEST,
                   QualifiedGroupPayload(7, kHub));
            break;
        case Step::StopPosted:
            EXPECT_TRUE(handle(&LocalApplication::handleStopUsingDevice, ID_STOP_USING_DEVICE,
                               QualifiedAddressPayload(40, kHub)))
                << "passed on to the hub link";
            EXPECT_TRUE(handle(&LocalApplication::handleStopUsingGroup, ID_STOP_USING_GROUP,
                               QualifiedGroupPayload(7, kHub)));
            break;
        case Step::RecordInUseHere:
            device(deviceRecord(kHub, 40, 2, 7, User::Here));
            group(groupRecord(kHub, 7, 2, User::Here));
            break;
        case Step::BusyWhileHeld:
            break;
        }
        EXPECT_EQ(app->waitingDevices.size(), 1u);
        EXPECT_EQ(app->waitingGroups.size(), 1u);
        take(ID_USE_DEVICE_REQUEST);
        take(ID_USE_GROUP_REQUEST);
        device(deviceRecord(kHub, 40, 1, 7));
        group(groupRecord(kHub, 7, 1));
        EXPECT_EQ(take(ID_USE_DEVICE_REQUEST), Pairs{});
        EXPECT_EQ(take(ID_USE_GROUP_REQUEST), Pairs{});
        app->clientDriver.reset();
    }
}

// A use of a device or group this client holds asks the hub nothing (it would
// answer "busy") and runs no hook. Held means the hub's record shows it in use
// here and this machine has it: the relay carries the device, the hub answered our
// bind of the group. The record alone (a bind the hub never answered, a link that
// has ended) holds nothing, and the use goes to the hub.
TEST_F(DeviceUse, AUseOfWhatThisClientHoldsAsksTheHubNothing) {
    struct Case {
        const char* name;
        User user;     // of the records
        bool ours;     // the relay carries device 40; the hub answered our bind of group 7
        bool freedSince;  // a record showed the device and group free after that
        bool asked;
    };
    const Case cases[] = {
        {"held", User::Here, true, false, false},
        {"the record alone", User::Here, false, false, true},
        {"ours once, freed since, the record of a use here alone", User::Here, true, true, true},
        {"in use elsewhere", User::Elsewhere, false, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        newApp();
        components.driverDevices = 0;
        app->bindClientDriver();
        if (c.ours) {
            carry(40);
            group(groupRecord(kHub, 7, 1));
            handle(&LocalApplication::handleGroupBindAck, ID_GROUP_BIND_ACK, GroupBindAckEvent(7, kHub, 0));
        }
        if (c.freedSince) {
            // The relay lets the device go with the hub's unbind answer.
            app->clientDriver.queueToDriver(drivermsg::deviceUnbind(40), kHub);
            device(deviceRecord(kHub, 40, 1, 7));
            group(groupRecord(kHub, 7, 1));
        }
        device(deviceRecord(kHub, 40, 2, 7, c.user));
        group(groupRecord(kHub, 7, 2, c.user));
        bus.events.clear();
        hooksRun();
        handle(&LocalApplication::handleUseDeviceRequest, ID_USE_DEVICE_REQUEST, QualifiedAddressPayload(40, kHub));
        handle(&LocalApplication::handleUseGroupRequest, ID_USE_GROUP_REQUEST, QualifiedGroupPayload(7, kHub));
        EXPECT_EQ(take(ID_USE_DEVICE), c.asked ? (Pairs{{40, kHub}}) : Pairs{});
        EXPECT_EQ(take(ID_USE_GROUP), c.asked ? (Pairs{{7, kHub}}) : Pairs{});
        EXPECT_EQ(hooksRun(), c.asked ? "before-bind\n" : "");
        // A "busy" answer of what is not held waits for it to become free.
        handle(&LocalApplication::queueWaitingDevice, ID_DEVICE_BUSY, QualifiedAddressPayload(40, kHub));
        handle(&LocalApplication::queueWaitingGroup, ID_GROUP_BUSY, QualifiedGroupPayload(7, kHub));
        EXPECT_EQ(app->waitingDevices.size(), c.asked ? 1u : 0u);
        EXPECT_EQ(app->waitingGroups.size(), c.asked ? 1u : 0u);

        // Nothing of the connection is kept once it is gone.
        ConnectionEvent closed;
        closed.connectionId = kHub;
        closed.state = 5;
        auto ev = eventWith(ID_CONNECTION_EVENT, closed);
        app->handleConnectionEvent(ev);
        EXPECT_TRUE(app->usesOnTheirWay.empty());
        EXPECT_TRUE(app->groupsBoundByUs.empty());
        app->clientDriver.reset();
    }
}

// The user's stop wins over a use still on its way to the hub: the hub's later
// bind is undone at once (the device and group are let go as by any stop), a
// refusal or "busy" starts nothing more, and a use after the stop wins in turn.
// Where nothing is bound at the hub yet, the stop sends nothing: the bind's answer
// decides, so that the device is let go once. A stop that went to the hub and
// that it reads after the bind lets the bind go by itself: nothing more is sent.
TEST_F(DeviceUse, AStopWinsOverAUseStillOnItsWay) {
    enum class Stop { Request, Posted, AllGroups };
    enum Answer { Bound = 0, Refused = 1, PasswordNeeded = 6, Busy = -6 };
    struct Case {
        const char* name;
        bool isGroup;       // group 7, else device 40 (in group 7)
        User user;          // of the record when the user stops
        bool admin;
        Stop stop;
        bool stopAnswered;  // the hub reads the stop before the use, and answers it first
        bool useAgain;      // a use after the stop, before the answer
        Answer answer;
        bool noSession;     // no driver session could take the bind either
        bool stopSent;      // the core sends a stop to the hub at once
        bool undone;
    };
    const User nobody = User::Nobody, here = User::Here, elsewhere = User::Elsewhere;
    const Stop request = Stop::Request, posted = Stop::Posted;
    const Case cases[] = {
        {"device, bound after the stop", false, nobody, false, request, false, false, Bound, false, false, true},
        {"device, bound after the stop, and no driver session takes it", false, nobody, false, request, false, false,
         Bound, true, false, true},
        {"device, used again after the stop", false, nobody, false, request, false, true, Bound, false, false, false},
        {"device, a stop posted straight to the hub link, read after the bind", false, nobody, false, posted, false,
         false, Bound, false, false, false},
        {"device, the same, and no driver session takes it", false, nobody, false, posted, false, false, Bound, true,
         false, false},
        {"device, a stop posted straight to the hub link, read before the bind", false, nobody, false, posted, true,
         false, Bound, false, false, true},
        {"device, busy after the stop", false, nobody, false, request, false, false, Busy, false, false, false},
        {"device, refused after the stop", false, nobody, false, request, false, false, Refused, false, false, false},
        {"device, a password asked for after the stop", false, nobody, false, request, false, false, PasswordNeeded,
         false, false, false},
        {"device in use elsewhere, desktop", false, elsewhere, false, request, false, false, Bound, false, false, true},
        {"device in use elsewhere, administrator", false, elsewhere, true, request, true, false, Bound, false, true,
         true},
        {"device held, a use with a password on its way, busy", false, here, false, request, false, false, Busy, false,
         true, false},
        {"device held, a use with a password on its way, bound after the unbind", false, here, false, request, true,
         false, Bound, false, true, true},
        {"group, bound after the stop", true, nobody, false, request, false, false, Bound, false, false, true},
        {"group, stopped with all groups", true, nobody, false, Stop::AllGroups, false, false, Bound, false, false,
         true},
        {"group, used again after the stop", true, nobody, false, request, false, true, Bound, false, false, false},
        {"group, a stop posted straight to the hub link, read after the bind", true, nobody, false, posted, false,
         false, Bound, false, false, false},
        {"group, a stop posted straight to the hub link, read before the bind", true, nobody, false, posted, true,
         false, Bound, false, false, true},
        {"group, busy after the stop", true, nobody, false, request, false, false, Busy, false, false, false},
        {"group, refused after the stop", true, nobody, false, request, false, false, Refused, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        newApp();
        app->adminMode = c.admin;
        components.driverDevices = 0;
        app->bindClientDriver();
        group(groupRecord(kHub, 7, 1));
        device(deviceRecord(kHub, 40, 1, 7));
        const bool held = c.user == User::Here;
        if (held) {
            carry(40);
            device(deviceRecord(kHub, 40, 2, 7, User::Here));
        } else if (c.user == User::Elsewhere) {
            device(deviceRecord(kHub, 40, 2, 7, User::Elsewhere));
            group(groupRecord(kHub, 7, 2, User::Elsewhere));
        }
        const auto use = [&] {
            if (held && !c.isGroup)
                handle(&LocalApplication::handleUseDeviceWithPassword, ID_USE_DEVICE_WITH_PASSWORD,
                       AddressConnIdStringPayload(40, kHub, "secret"));
            else
                useRequest(c.isGroup);
        };
        use();
        bus.events.clear();

        const int stopId = c.isGroup ? ID_STOP_USING_GROUP : ID_STOP_USING_DEVICE;
        switch (c.stop) {
        case Stop::Request:
            stopRequest(c.isGroup);
            break;
        case Stop::Posted:
            if (c.isGroup)
                handle(&LocalApplication::handleStopUsingGroup, stopId, QualifiedGroupPayload(7, kHub));
            else
                handle(&LocalApplication::handleStopUsingDevice, stopId, QualifiedAddressPayload(40, kHub));
            break;
        case Stop::AllGroups: {
            wxThreadEvent all(wxEVT_THREAD, ID_STOP_USING_ALL_GROUPS);
            app->handleStopUsingAllGroups(all);
            break;
        }
        }
        const Pairs stopped = c.isGroup ? Pairs{{7, kHub}} : Pairs{{40, kHub}};
        EXPECT_EQ(sendStops(stopId), c.stopSent ? stopped : Pairs{});
        size_t stopsUnanswered = (c.stopSent ? 1 : 0) + (c.stop == Stop::Posted ? 1 : 0);
        if (c.stopAnswered) {
            ASSERT_EQ(stopsUnanswered, 1u);
            answerStop(c.isGroup, 0);
            stopsUnanswered = 0;
        }
        if (c.useAgain) use();
        bus.events.clear();

        LogCapture log;
        // The hub link reads a device's bind before the core does, and keeps its
        // record from the driver while the use stands stopped.
        if (!c.isGroup && c.answer == Bound) {
            EXPECT_EQ(hubLinkKeepsBind(), !c.useAgain);
        }
        if (c.answer == Busy)
            busyAnswer(c.isGroup);
        else if (c.isGroup)
            handle(&LocalApplication::handleGroupBindAck, ID_GROUP_BIND_ACK, GroupBindAckEvent(7, kHub, c.answer));
        else
            handle(&LocalApplication::handleBindAck, ID_BIND_ACK, BindAckEvent(40, kHub, c.answer));
        // The hub link's report that no driver session took the bind comes after
        // the answer; the device goes once all the same.
        if (c.noSession)
            handle(&LocalApplication::handleBoundWithoutDriver, ID_BOUND_WITHOUT_DRIVER,
                   QualifiedAddressPayload(40, kHub));
        EXPECT_EQ(sendStops(stopId), c.undone ? stopped : Pairs{});
        if (c.undone) ++stopsUnanswered;
        const std::string released = std::string(c.isGroup ? "Group 7" : "Device 40") +
                                     " of connection 3 is released: its use was stopped before the hub bound it";
        EXPECT_EQ(log.contains(released, wxLOG_Message), c.undone) << log.dump();
        EXPECT_FALSE(log.contains("no driver session can take it")) << log.dump();
        // The devices of a group that stays are used; nothing else starts a use.
        const bool groupStays = c.isGroup && c.answer == Bound && !c.undone && c.stop != Stop::Posted;
        EXPECT_EQ(take(ID_USE_DEVICE_REQUEST), groupStays ? (Pairs{{40, kHub}}) : Pairs{});
        EXPECT_EQ(take(ID_BIND_WITH_PASSWORD), Pairs{});
        EXPECT_TRUE(takeEvents(ID_REQUEST_DEVICE_PASSWORD).empty());
        EXPECT_TRUE(app->waitingDevices.empty());
        EXPECT_TRUE(app->waitingGroups.empty());
        EXPECT_EQ(app->groupsBoundByUs.size(), groupStays ? 1u : 0u);
        // A second use, if any, is still on its way, and so are the stops the hub
        // has not answered; once it has, nothing is kept of them.
        EXPECT_EQ(app->usesOnTheirWay.size(), c.useAgain ? 1u : 0u);
        EXPECT_EQ(app->stopsOnTheirWay.size(), stopsUnanswered > 0 ? 1u : 0u);
        for (size_t i = 0; i < stopsUnanswered; ++i) answerStop(c.isGroup, 0);
        EXPECT_TRUE(app->stopsOnTheirWay.empty());
        // Nothing stopped is left to keep a later bind from the driver.
        EXPECT_FALSE(hubLinkKeepsBind());
        EXPECT_FALSE(app->clientDriver.takeWithheldBind(kHub, 40).withheld);
        app->clientDriver.reset();
    }
}

// The hub link has kept the bind of a stopped use from the driver, and the user
// asks for the device again before the core reads the bind: the use stands, and
// the kept record goes to the driver then. Unless the hub has let the device go
// meanwhile (its unbind drops the kept record): nothing is plugged in, and the
// new use binds the device once the hub reports it free.
TEST_F(DeviceUse, ABindKeptFromTheDriverGoesToItWhenTheUseIsAskedAgain) {
    for (const bool unboundMeanwhile : {false, true}) {
        SCOPED_TRACE(unboundMeanwhile ? "the hub let the device go meanwhile" : "the record still kept");
        newApp();
        components.driverDevices = 0;
        app->bindClientDriver();
        group(groupRecord(kHub, 7, 1));
        device(deviceRecord(kHub, 40, 1, 7));
        useRequest(false);
        stopRequest(false);
        EXPECT_EQ(sendStops(ID_STOP_USING_DEVICE), Pairs{});
        ASSERT_TRUE(hubLinkKeepsBind());
        if (unboundMeanwhile) {
            EXPECT_TRUE(app->clientDriver.dropWithheldBind(kHub, 40));
        }
        bus.events.clear();
        useRequest(false);
        EXPECT_EQ(take(ID_USE_DEVICE), (Pairs{{40, kHub}}));

        LogCapture log;
        handle(&LocalApplication::handleBindAck, ID_BIND_ACK, BindAckEvent(40, kHub, 0));
        EXPECT_FALSE(log.contains("is released")) << log.dump();
        EXPECT_EQ(sendStops(ID_STOP_USING_DEVICE), Pairs{});
        const std::shared_ptr<ClientDriver> relay = app->clientDriver.get();
        ASSERT_NE(relay, nullptr);
        EXPECT_EQ(relay->carries(kHub, 40), !unboundMeanwhile);
        // The new use's "busy": held here, or waiting for the device to be free.
        device(deviceRecord(kHub, 40, unboundMeanwhile ? 1 : 2, 7, User::Here));
        busyAnswer(false);
        EXPECT_EQ(app->waitingDevices.size(), unboundMeanwhile ? 1u : 0u);
        if (unboundMeanwhile) {
            device(deviceRecord(kHub, 40, 1, 7));
            EXPECT_EQ(take(ID_USE_DEVICE_REQUEST), (Pairs{{40, kHub}}));
        }
        EXPECT_FALSE(app->clientDriver.takeWithheldBind(kHub, 40).withheld);
        app->clientDriver.reset();
    }
}

// A use right after a stop of a device or group this client holds, before the hub
// answered the stop: the stop lets it go, so the use goes to the hub after the
// stop (its record, and the relay until the unbind's answer, still show it held).
// Whichever the hub answers first, the use is the last word; a stop the hub
// refuses leaves it held, and the use finds it so.
TEST_F(DeviceUse, AUseRightAfterAStopGoesToTheHubAfterIt) {
    enum class First { Stop, Use };
    struct Case {
        const char* name;
        bool isGroup;
        First first;     // which of its two answers the hub sends first
        int32_t result;  // its answer to the stop
        bool usedAgain;  // the free record takes up the use that waits
    };
    const Case cases[] = {
        {"device, in order", false, First::Stop, 0, false},
        {"device, the use answered first: busy", false, First::Use, 0, true},
        {"device, the stop refused, in order", false, First::Stop, -1, false},
        {"device, the stop refused after the use's busy", false, First::Use, -1, false},
        {"group, in order", true, First::Stop, 0, false},
        {"group, the use answered first: busy", true, First::Use, 0, true},
        {"group, the stop refused, in order", true, First::Stop, -1, false},
        {"group, the stop refused after the use's busy", true, First::Use, -1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        newApp();
        components.driverDevices = 0;
        app->bindClientDriver();
        // Held: bound here by the hub's answers, the device carried by the relay.
        group(groupRecord(kHub, 7, 1));
        device(deviceRecord(kHub, 40, 1, 7));
        handle(&LocalApplication::handleGroupBindAck, ID_GROUP_BIND_ACK, GroupBindAckEvent(7, kHub, 0));
        carry(40);
        group(groupRecord(kHub, 7, 2, User::Here));
        device(deviceRecord(kHub, 40, 2, 7, User::Here));
        bus.dispatch();
        bus.events.clear();

        const int stopId = c.isGroup ? ID_STOP_USING_GROUP : ID_STOP_USING_DEVICE;
        const int bindId = c.isGroup ? ID_USE_GROUP : ID_USE_DEVICE;
        const int requestId = c.isGroup ? ID_USE_GROUP_REQUEST : ID_USE_DEVICE_REQUEST;
        const Pairs it = c.isGroup ? Pairs{{7, kHub}} : Pairs{{40, kHub}};
        stopRequest(c.isGroup);
        ASSERT_EQ(sendStops(stopId), it);
        useRequest(c.isGroup);
        EXPECT_EQ(take(bindId), it) << "the use goes to the hub, behind the stop";

        const auto waiting = [&] { return c.isGroup ? app->waitingGroups.size() : app->waitingDevices.size(); };
        if (c.first == First::Use) {
            busyAnswer(c.isGroup);
            EXPECT_EQ(waiting(), 1u) << "a device about to be let go is waited for";
        }
        answerStop(c.isGroup, c.result);
        if (c.result == 0) {
            // The relay and the hub's record let it go.
            if (!c.isGroup) app->clientDriver.queueToDriver(drivermsg::deviceUnbind(40), kHub);
            group(groupRecord(kHub, 7, 1));
            device(deviceRecord(kHub, 40, 1, 7));
        }
        if (c.first == First::Stop) {
            if (c.result == 0) {
                // The hub binds it anew; the answer stands.
                if (c.isGroup)
                    handle(&LocalApplication::handleGroupBindAck, ID_GROUP_BIND_ACK, GroupBindAckEvent(7, kHub, 0));
                else
                    handle(&LocalApplication::handleBindAck, ID_BIND_ACK, BindAckEvent(40, kHub, 0));
            } else {
                busyAnswer(c.isGroup);
            }
        }
        EXPECT_EQ(take(requestId), c.usedAgain ? it : Pairs{});
        EXPECT_EQ(waiting(), 0u);
        EXPECT_EQ(take(stopId), Pairs{}) << "nothing undoes the use";
        EXPECT_TRUE(app->stopsOnTheirWay.empty());
        app->clientDriver.reset();
    }
}

// A use with a password takes the road of a use without one: the relay exists
// before the request leaves for the hub link (the hub's bind may come back at
// once), and without a driver nothing is asked of the hub.
TEST_F(DeviceUse, AUseWithAPasswordReadiesTheRelayBeforeTheHubIsAsked) {
    device(deviceRecord(kHub, 40, 1));
    bus.relayExists = [&] { return app->clientDriver.get() != nullptr; };
    const AddressConnIdStringPayload request(40, kHub, "se,cret");
    components.driverDevices = -1;
    EXPECT_FALSE(handle(&LocalApplication::handleUseDeviceWithPassword, ID_USE_DEVICE_WITH_PASSWORD, request));
    EXPECT_TRUE(takeEvents(ID_BIND_WITH_PASSWORD).empty());
    EXPECT_EQ(takeEvents(ID_SINGLE_MESSAGE_BOX).size(), 1u);
    EXPECT_TRUE(app->usesOnTheirWay.empty());

    components.driverDevices = 0;
    EXPECT_FALSE(handle(&LocalApplication::handleUseDeviceWithPassword, ID_USE_DEVICE_WITH_PASSWORD, request));
    const auto sent = takeEvents(ID_BIND_WITH_PASSWORD);
    ASSERT_EQ(sent.size(), 1u);
    const auto p = sent[0].GetPayload<AddressConnIdStringPayload>();
    EXPECT_EQ(p.address, 40u);
    EXPECT_EQ(p.connectionId, kHub);
    EXPECT_EQ(p.string, "se,cret");
    EXPECT_EQ(bus.relayAtBindRequest, std::vector<bool>{true});
    EXPECT_EQ(app->usesOnTheirWay.size(), 1u);
    EXPECT_EQ(hooksRun(), "") << "no hook of its own";
    app->clientDriver.reset();
}

TEST_F(DeviceUse, UseRequestGoesToTheHubOnlyWithADriver) {
    device(deviceRecord(kHub, 40, 1));
    // No driver: the user is told, the hub is asked nothing and no hook runs.
    components.driverDevices = -1;
    EXPECT_FALSE(handle(&LocalApplication::handleUseDeviceRequest, ID_USE_DEVICE_REQUEST,
                        QualifiedAddressPayload(40, kHub)));
    EXPECT_EQ(take(ID_USE_DEVICE), Pairs{});
    EXPECT_EQ(takeEvents(ID_SINGLE_MESSAGE_BOX).size(), 1u);
    EXPECT_EQ(hooksRun(), "");

    // The next request tries the driver again.
    components.driverDevices = 0;
    handle(&LocalApplication::handleUseDeviceRequest, ID_USE_DEVICE_REQUEST, QualifiedAddressPayload(40, kHub));
    EXPECT_EQ(take(ID_USE_DEVICE), (Pairs{{40, kHub}}));
    EXPECT_TRUE(app->clientDriver);
    EXPECT_EQ(hooksRun(), "before-bind\n");

    // A device that the table lacks is still asked for, without a hook.
    handle(&LocalApplication::handleUseDeviceRequest, ID_USE_DEVICE_REQUEST, QualifiedAddressPayload(41, kHub));
    EXPECT_EQ(take(ID_USE_DEVICE), (Pairs{{41, kHub}}));
    EXPECT_EQ(hooksRun(), "");
    app->clientDriver.reset();
}

TEST_F(DeviceUse, BeforeBindHookHasEndedWhenTheBindRequestLeaves) {
    components.driverDevices = 0;
    device(deviceRecord(kHub, 40, 1));
    bus.watchedFile = marker;  // the hook sleeps before it writes the file
    handle(&LocalApplication::handleUseDeviceRequest, ID_USE_DEVICE_REQUEST, QualifiedAddressPayload(40, kHub));
    EXPECT_EQ(bus.fileAtBindRequest, std::vector<bool>{true});
    EXPECT_EQ(readFile(marker), "before-bind\n");
    app->clientDriver.reset();
}

// A before-bind hook that outlives its wait limit no longer holds the event loop,
// and the bind request still waits for its end.
TEST_F(DeviceUse, BeforeBindHookPastItsWaitLimitStillEndsBeforeTheBindRequest) {
    const std::string fifo = folder + "/hook.fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    components.driverDevices = 0;
    app->clientHooks.waitLimit = std::chrono::milliseconds(200);
    app->configWriteString("/Events/onClientBeforeBind.0ab1.1234",
                           wxString::FromUTF8("read line < " + fifo + "; echo before-bind >> " + marker));
    device(deviceRecord(kHub, 40, 1));
    bus.watchedFile = marker;

    // Releases the hook when the test says so, or after a deadline, so that a
    // handler that waits for the hook fails the test instead of hanging it.
    std::mutex m;
    std::condition_variable cv;
    bool release = false, released = false;
    std::thread releaser([&] {
        std::unique_lock<std::mutex> lock(m);
        cv.wait_for(lock, std::chrono::seconds(10), [&] { return release; });
        released = true;
        lock.unlock();
        const int fd = ::open(fifo.c_str(), O_WRONLY);
        if (fd >= 0) {
            (void)!::write(fd, "go\n", 3);
            ::close(fd);
        }
    });
    handle(&LocalApplication::handleUseDeviceRequest, ID_USE_DEVICE_REQUEST, QualifiedAddressPayload(40, kHub));
    {
        std::lock_guard<std::mutex> lock(m);
        EXPECT_FALSE(released) << "the handler waited for the hook";
        EXPECT_TRUE(takeEvents(ID_USE_DEVICE).empty()) << "the bind request left while the hook ran";
        release = true;
    }
    cv.notify_one();
    releaser.join();

    std::vector<wxThreadEvent> binds;
    EXPECT_TRUE(testenv::waitFor([&] { return !(binds = takeEvents(ID_USE_DEVICE)).empty(); }));
    EXPECT_EQ(binds.size(), 1u);
    EXPECT_EQ(bus.fileAtBindRequest, std::vector<bool>{true});
    EXPECT_EQ(readFile(marker), "before-bind\n");
    app->clientDriver.reset();
}

TEST_F(DeviceUse, StopUsingGoesAheadForOwnDevicesOrForTheAdministratorAndTheService) {
    struct Case {
        const char* name;
        User user;  // Nobody: the table lacks the device
        bool admin, service;
        bool posted;
    };
    const Case cases[] = {
        {"used here, desktop", User::Here, false, false, true},
        {"used elsewhere, desktop", User::Elsewhere, false, false, false},
        {"used elsewhere, administrator", User::Elsewhere, true, false, true},
        {"used elsewhere, service instance", User::Elsewhere, false, true, true},
        {"unknown, desktop", User::Nobody, false, false, false},
        {"unknown, administrator", User::Nobody, true, false, true},
        {"unknown, service instance", User::Nobody, false, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        newApp();
        app->adminMode = c.admin;
        app->serviceInstance = c.service;
        if (c.user != User::Nobody) {
            device(deviceRecord(kHub, 40, 2, 7, c.user));
            group(groupRecord(kHub, 7, 2, c.user));
        }
        hooksRun();

        EXPECT_FALSE(handle(&LocalApplication::handleStopUsingDeviceRequest, ID_STOP_USING_DEVICE_REQUEST,
                            QualifiedAddressPayload(40, kHub)));
        EXPECT_EQ(take(ID_STOP_USING_DEVICE), c.posted ? (Pairs{{40, kHub}}) : Pairs{});
        // The hook runs only for a request that goes ahead and a device the table holds.
        EXPECT_EQ(hooksRun(), c.posted && c.user != User::Nobody ? "before-unbind\n" : "");

        // Group 7 goes to the hub as 7 (the number travels in one byte).
        handle(&LocalApplication::handleStopUsingGroupRequest, ID_STOP_USING_GROUP_REQUEST,
               QualifiedGroupPayload(256 + 7, kHub));
        EXPECT_EQ(take(ID_STOP_USING_GROUP), c.posted ? (Pairs{{7, kHub}}) : Pairs{});
        EXPECT_EQ(hooksRun(), "") << "no hook for groups";
    }
}

TEST_F(DeviceUse, StopUsingAllGroupsAsksOnlyForGroupsUsedHere) {
    group(groupRecord(kHub, 1, 1));
    group(groupRecord(kHub, 2, 2, User::Elsewhere));
    wxThreadEvent all(wxEVT_THREAD, ID_STOP_USING_ALL_GROUPS);
    app->handleStopUsingAllGroups(all);
    EXPECT_TRUE(take(ID_STOP_USING_GROUP).empty()) << "nothing in use here, nothing asked";

    group(groupRecord(kHub, 3, 2, User::Here));
    group(groupRecord(kOtherHub, 1, 2, User::Here));
    group(groupRecord(kHub, 4, 2, User::Here));
    app->handleStopUsingAllGroups(all);
    EXPECT_EQ(take(ID_STOP_USING_GROUP), (Pairs{{3, kHub}, {4, kHub}, {1, kOtherHub}}));
    EXPECT_EQ(hooksRun(), "");
}

TEST_F(DeviceUse, UseGroupRequestPassesTheGroupOnInOneByte) {
    handle(&LocalApplication::handleUseGroupRequest, ID_USE_GROUP_REQUEST, QualifiedGroupPayload(0x102, kHub));
    handle(&LocalApplication::handleUseGroupRequest, ID_USE_GROUP_REQUEST, QualifiedGroupPayload(9, kOtherHub));
    EXPECT_EQ(take(ID_USE_GROUP), (Pairs{{2, kHub}, {9, kOtherHub}}));
}

TEST_F(DeviceUse, ConfirmedGroupUsesItsDevicesInOrder) {
    group(groupRecord(kHub, 3, 2, User::Here));
    group(groupRecord(kOtherHub, 3, 2, User::Here));
    group(groupRecord(kHub, 0, 2, User::Here));
    device(deviceRecord(kHub, 70, 1, 0));
    device(deviceRecord(kHub, 50, 1, 3));
    device(deviceRecord(kHub, 20, 1, 4));
    device(deviceRecord(kHub, 10, 2, 3));
    device(deviceRecord(kOtherHub, 60, 1, 3));
    device(deviceRecord(kHub, 30, 1, 3));
    take(ID_USE_DEVICE_REQUEST);

    app->handleGroupBindAckSucceeded(3, kHub);
    EXPECT_EQ(take(ID_USE_DEVICE_REQUEST), (Pairs{{50, kHub}, {10, kHub}, {30, kHub}}));
    app->handleGroupBindAckSucceeded(0, kHub);
    EXPECT_EQ(take(ID_USE_DEVICE_REQUEST), Pairs{}) << "group 0 is never used as a group";
    app->handleGroupBindAckSucceeded(4, kHub);
    EXPECT_EQ(take(ID_USE_DEVICE_REQUEST), Pairs{}) << "a group the table lacks";
}

TEST_F(DeviceUse, UnbindAcknowledgementRunsTheHookAndNotesAKick) {
    struct Case {
        const char* name;
        User user;  // Nobody: the table lacks the device
        int code;
        bool kickedLine;
        bool hook;
    };
    const Case cases[] = {
        {"kicked off", User::Here, 2, true, true},
        {"code 2 for a device used elsewhere", User::Elsewhere, 2, false, true},
        {"given back", User::Here, 0, false, true},
        {"unknown device", User::Nobody, 2, false, false},
        {"refused: nothing was unbound", User::Here, -1, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        newApp();
        if (c.user != User::Nobody) device(deviceRecord(kHub, 40, 2, 1, c.user));
        hooksRun();
        LogCapture log;
        EXPECT_FALSE(handle(&LocalApplication::handleUnbindAck, ID_UNBIND_ACK, UnbindAckEvent(40, kHub, c.code)));
        EXPECT_EQ(log.contains("You were just kicked off 'Label Printer'", wxLOG_Message), c.kickedLine) << log.dump();
        EXPECT_EQ(hooksRun(), c.hook ? "after-unbind\n" : "");
    }
}

TEST_F(DeviceUse, KickedOffGroupIsNotedForAutoUse) {
    struct Case {
        const char* name;
        User user;
        int code;
        bool kicked;
    };
    const Case cases[] = {
        {"kicked off", User::Here, 2, true},
        {"code 2 for a group used elsewhere", User::Elsewhere, 2, false},
        {"given back", User::Here, 0, false},
        {"unknown group", User::Nobody, 2, false},
        {"refused", User::Here, -2, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        newApp();
        if (c.user != User::Nobody) group(groupRecord(kHub, 6, 2, c.user));
        LogCapture log;
        handle(&LocalApplication::handleGroupUnbindAck, ID_GROUP_UNBIND_ACK, GroupUnbindAckEvent(6, kHub, c.code));
        EXPECT_EQ(log.contains("You were just kicked off group 6", wxLOG_Message), c.kicked) << log.dump();
        ASSERT_EQ(app->kickedOffGroups.size(), c.kicked ? 1u : 0u);
        if (c.kicked) {
            EXPECT_EQ(app->kickedOffGroups.front()->group, 6u);
            EXPECT_EQ(app->kickedOffGroups.front()->connectionId, kHub);
        }
    }
}

TEST_F(DeviceUse, IgnoreDeviceAsksFirst) {
    struct Case {
        const char* name;
        bool service;
        int answer;
        bool asked, posted;
    };
    const Case cases[] = {
        {"desktop, yes", false, wxYES, true, true},
        {"desktop, no", false, wxNO, true, false},
        {"service instance", true, wxNO, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        newApp();
        app->serviceInstance = c.service;
        app->answer = c.answer;
        handle(&LocalApplication::handleIgnoreDeviceRequest, ID_IGNORE_DEVICE_REQUEST,
               IgnoreDevicePayload(kVendor, 0x00fe, kHub));
        ASSERT_EQ(app->questions.size(), c.asked ? 1u : 0u);
        if (c.asked) {
            EXPECT_EQ(app->questions[0].first,
                      "Do you want the hub to ignore every device with vendor id 0ab1 and product id 00fe?");
            EXPECT_TRUE(app->questions[0].second & wxICON_QUESTION);
        }
        const auto posted = takeEvents(ID_IGNORE_DEVICE);
        ASSERT_EQ(posted.size(), c.posted ? 1u : 0u);
        if (c.posted) {
            const auto p = posted[0].GetPayload<IgnoreDevicePayload>();
            EXPECT_EQ(p.idVendor, kVendor);
            EXPECT_EQ(p.idProduct, 0x00fe);
            EXPECT_EQ(p.connectionId, kHub);
        }
    }
}

TEST_F(DeviceUse, DeviceNicknameIsStoredUnderItsKeyAndReposted) {
    struct Case {
        const char* name;
        const char* serial;
        const char* text;
        const char* key;
    };
    const Case cases[] = {
        {"with a serial number", "SN-77", "Front desk", "/Device/2737.4660.SN-77"},
        {"without one: the address, decimal", "", "Back office", "/Device/2737.4660.4001"},
        {"an empty name is stored empty", "SN-77", "", "/Device/2737.4660.SN-77"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        newApp();
        DeviceEvent d = deviceRecord(kHub, 4001, 1);
        d.deviceSerial = c.serial;
        device(d);
        device(deviceRecord(kOtherHub, 4001, 1));
        app->configWriteString(c.key, "old name");
        handle(&LocalApplication::handleSetDeviceNickname, ID_SET_DEVICE_NICKNAME,
               AddressConnIdStringPayload(4001, kHub, c.text));
        wxString stored;
        EXPECT_TRUE(app->configReadString(c.key, &stored));
        EXPECT_EQ(stored, c.text);
        EXPECT_EQ(app->hubTable.at(kHub)->devices.front().localName, c.text);
        EXPECT_EQ(app->hubTable.at(kOtherHub)->devices.front().localName, "");
        const auto reposted = takeEvents(ID_DEVICE_EVENT);
        ASSERT_EQ(reposted.size(), 1u);
        const auto r = reposted[0].GetPayload<DeviceEvent>();
        EXPECT_EQ(r.localName, c.text);
        EXPECT_EQ(r.address, 4001u);
        EXPECT_EQ(r.connectionId, kHub);
        EXPECT_EQ(r.deviceSerial, c.serial);
    }

    // A device or a connection that the table lacks changes nothing.
    handle(&LocalApplication::handleSetDeviceNickname, ID_SET_DEVICE_NICKNAME,
           AddressConnIdStringPayload(4002, kHub, "nowhere"));
    handle(&LocalApplication::handleSetDeviceNickname, ID_SET_DEVICE_NICKNAME,
           AddressConnIdStringPayload(4001, 9, "nowhere"));
    EXPECT_TRUE(takeEvents(ID_DEVICE_EVENT).empty());
    EXPECT_EQ(readFile(folder + "/velm.ini").find("nowhere"), std::string::npos);
}

TEST_F(DeviceUse, GroupRenameIsStoredUnderTheHubSerialAndReposted) {
    group(groupRecord(kHub, 3, 1));
    group(groupRecord(kOtherHub, 3, 1));
    handle(&LocalApplication::handleRenameGroup, ID_RENAME_GROUP, AddressConnIdStringPayload(3, kOtherHub, "Printers"));
    EXPECT_EQ(app->configReadString("/Group/ANX0002.3", "?"), "Printers");
    EXPECT_EQ(app->configReadString("/Group/LAB0001.3", "?"), "?");
    EXPECT_EQ(app->hubTable.at(kOtherHub)->groups.front().localName, "Printers");
    EXPECT_EQ(app->hubTable.at(kHub)->groups.front().localName, "");
    const auto reposted = takeEvents(ID_GROUP_EVENT);
    ASSERT_EQ(reposted.size(), 1u);
    const auto r = reposted[0].GetPayload<GroupEvent>();
    EXPECT_EQ(r.localName, "Printers");
    EXPECT_EQ(r.group, 3);
    EXPECT_EQ(r.connectionId, kOtherHub);

    handle(&LocalApplication::handleRenameGroup, ID_RENAME_GROUP, AddressConnIdStringPayload(4, kHub, "none"));
    EXPECT_TRUE(takeEvents(ID_GROUP_EVENT).empty());
    EXPECT_EQ(app->configReadString("/Group/LAB0001.4", "?"), "?");
}

}  // namespace
