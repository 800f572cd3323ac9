// The desktop side of a manager that runs as the service: the service-mode
// application in this process against the real service instance ("velmmanager
// -n") on the real pipe, with a stand-in hub and the stand-in driver host. What
// the service knows arrives as the application events a window builds its tree
// from; what the user asks for reaches the service.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <utility>

#include "manager/events/ConnectionEvent.h"
#include "manager/events/DeviceEvent.h"
#include "manager/events/GroupEvent.h"
#include "manager/events/QualifiedAddressPayload.h"
#include "manager/service/Controller.h"
#include "manager/service/ServiceApplication.h"
#include "manager/service/WindowsIPCClient.h"
#include "tests/support/BusRecorder.h"
#include "tests/support/DriverSimProcess.h"
#include "tests/support/FileText.h"
#include "tests/support/HubSimProcess.h"
#include "tests/support/ServiceInstance.h"
#include "tests/support/TestEnv.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

const char* const kHubScenario =
    "[hub]\nserial = SVCDESK01\nname = DeskHub\n[listen]\naddress = 127.0.0.1\nport = 0\ntls = 0\n"
    "[groups]\ngroup = number=1 flags=1 portmask=3\n"
    "[devices]\n"
    "device = address=1201 vendor_id=0x1234 product_id=0x5678 vendor=Acme product=Disk group=1 serial=SN1\n"
    "device = address=1202 vendor_id=0x1234 product_id=0x5679 vendor=Acme product=Camera group=1\n";

// The window-less desktop: no controller, and the end of the process is counted.
class Desktop : public ServiceApplication {
public:
    using ServiceApplication::ServiceApplication;
    std::atomic<int> ended{0};

protected:
    std::unique_ptr<Controller> createController() override { return nullptr; }
    void selectLanguage(const wxString&) override {}
    void endProcess() override { ++ended; }
};

class ServiceDesktop : public ::testing::Test {
protected:
    void SetUp() override {
        hub = std::make_unique<HubSimProcess>(kHubScenario);
        ASSERT_TRUE(hub->start()) << hub->logText();
        ASSERT_TRUE(driver.start()) << driver.logText();
        folder = testenv::path("svcdesk-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        fs::create_directories(folder);
        ini = folder + "/velm.ini";
        writeFile(ini, "[General]\nAutoFind=0\nEncryptAll=0\n[Settings]\nClientId=desk-pc\nManualHubs=" +
                           hub->manualHubList() + "\n");
        fs::permissions(ini, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
        startService();
    }

    void startService() {
        service = std::make_unique<testenv::ServiceInstance>(fs::path(folder).filename().string());
        ASSERT_EQ(service->settingsPath(), ini);
        ASSERT_TRUE(service->ready()) << service->log();
    }

    // The products of the device events posted for one address, in order.
    std::vector<std::string> deviceProducts(uint32_t address) {
        std::vector<std::string> out;
        for (const auto& ev : bus.withId(ID_DEVICE_EVENT))
            if (auto d = appevents::payload<DeviceEvent>(ev); d && d->address == address)
                out.push_back(d->product.utf8_string() + "/" + std::to_string(d->state));
        return out;
    }

    BusRecorder bus;
    std::unique_ptr<HubSimProcess> hub;
    DriverSimProcess driver;
    std::string folder, ini;
    std::unique_ptr<testenv::ServiceInstance> service;
};

}  // namespace

// The tree's records arrive from the service's state; a change at the hub arrives
// within a poll period of the service knowing it; using a device and writing a
// setting reach the service.
TEST_F(ServiceDesktop, SeesTheServiceStateAndItsRequestsReachTheService) {
    Desktop desktop;  // the default period of one second
    ASSERT_EQ(desktop.checkService().check, ServiceApplication::StartCheck::Accepted);
    ASSERT_TRUE(desktop.start(&bus));

    ASSERT_TRUE(testenv::waitFor([&] { return !deviceProducts(1202).empty(); })) << service->log();
    EXPECT_EQ(deviceProducts(1201), std::vector<std::string>{"Disk/1"});
    // A hub's first state may come before its login has named it: the name
    // follows within a poll.
    int connectionId = -1;
    ASSERT_TRUE(testenv::waitFor([&] {
        for (const auto& ev : bus.withId(ID_CONNECTION_EVENT))
            if (auto c = appevents::payload<ConnectionEvent>(ev); c && c->serverName == "DeskHub")
                connectionId = c->connectionId;
        return connectionId >= 0;
    })) << service->log();
    EXPECT_FALSE(bus.withId(ID_GROUP_EVENT).empty());

    // The hub renames a device: once the service has the change, one poll brings it.
    ASSERT_EQ(hub->command("device address=1202 vendor_id=0x1234 product_id=0x5679 vendor=Acme product=Webcam group=1"),
              "ok");
    std::string state;
    ASSERT_TRUE(testenv::waitFor(
        [&] {
            state = testenv::commandTool({"-t", "GET FULL STATE"}).out;
            return state.find("Webcam") != std::string::npos;
        }))
        << state;
    const auto known = std::chrono::steady_clock::now();
    ASSERT_TRUE(testenv::waitFor([&] { return deviceProducts(1202).back() == "Webcam/1"; }));
    // One period, plus the round trip and a margin for the sanitizers.
    EXPECT_LT(std::chrono::steady_clock::now() - known, 2500ms);

    // Using a device: the service asks the hub for it.
    appevents::post(ID_USE_DEVICE_REQUEST, QualifiedAddressPayload(1201, static_cast<uint16_t>(connectionId)));
    bus.dispatch();
    EXPECT_TRUE(testenv::waitFor(
        [&] { return hub->countLog({"rx ", " type=28 ", " address=1201 "}) >= 1; }))
        << hub->logText();

    // Settings land in the service's file, a value with a comma whole.
    EXPECT_TRUE(desktop.configWriteString("/General/DeskNote", "left,right"));
    EXPECT_TRUE(desktop.configWriteInt("/General/DeskNumber", 7, true));
    EXPECT_EQ(desktop.configReadString("/General/DeskNote", ""), "left,right");
    EXPECT_TRUE(testenv::waitFor(
        [&] {
            const std::string text = readFile(ini);
            return text.find("DeskNote=left,right\n") != std::string::npos &&
                   text.find("DeskNumber=7\n") != std::string::npos;
        }))
        << readFile(ini);

    bus.dispatch();
    EXPECT_EQ(desktop.ended.load(), 0);
    wxThreadEvent exit;
    desktop.handleExitRequest(exit);
    EXPECT_EQ(desktop.ended.load(), 1);
}

// The service stops while the desktop runs: the next poll asks for the exit.
// When the service is back, a new start of the desktop finds it and its state.
TEST_F(ServiceDesktop, ServiceStoppingEndsTheDesktopAndANewStartFindsItAgain) {
    {
        Desktop desktop(200ms);
        ASSERT_TRUE(desktop.start(&bus));
        ASSERT_TRUE(testenv::waitFor([&] { return !deviceProducts(1201).empty(); })) << service->log();
        EXPECT_EQ(service->process().stop(), 0);
        // The exit handler is bound before the recorder's catch-all: it runs.
        ASSERT_TRUE(testenv::waitFor([&] { bus.dispatch(); return desktop.ended.load() == 1; }));
    }

    bus.events.clear();
    // The new instance says it runs in a log of its own.
    service.reset();
    fs::remove(folder + "/velm.log");
    startService();
    Desktop again(200ms);
    ASSERT_EQ(again.checkService().check, ServiceApplication::StartCheck::Accepted);
    ASSERT_TRUE(again.start(&bus));
    EXPECT_TRUE(testenv::waitFor([&] { return !deviceProducts(1202).empty(); })) << service->log();
    wxThreadEvent exit;
    again.handleExitRequest(exit);
}

// A large installation: the service's full state is over the megabyte that one
// pipe message may carry. The poll still takes it whole, and every device of
// every hub reaches the desktop; the desktop does not take the large reply for a
// lost service.
TEST(ServiceDesktopLargeState, EveryDeviceOfAStateOverAMegabyteArrives) {
    constexpr int kHubs = 100, kDevices = 16;
    std::string scenario = "[hub]\nserial = SVCLARGE\n[listen]\ncount = " + std::to_string(kHubs) +
                           "\ntls = 0\n[groups]\ngroup = number=1 portmask=255\ngroup = number=2 portmask=65280\n"
                           "[devices]\n";
    for (int d = 0; d < kDevices; ++d)
        scenario += "device = address=" + std::to_string(1201 + d) + " vendor_id=0x1234 product_id=0x" +
                    std::to_string(5600 + d) + " vendor=Acme product=Disk" + std::to_string(d) + " serial=SN" +
                    std::to_string(d) + " group=" + std::to_string(d < 8 ? 1 : 2) + "\n";
    HubSimProcess hubs(scenario);
    ASSERT_TRUE(hubs.start()) << hubs.logText();
    const std::string folder = testenv::path("svcdesk-large");
    fs::create_directories(folder);
    writeFile(folder + "/velm.ini", "[General]\nAutoFind=0\nEncryptAll=0\n[Settings]\nClientId=desk-pc\nManualHubs=" +
                                        hubs.manualHubList() + "\n");
    fs::permissions(folder + "/velm.ini", fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
    testenv::ServiceInstance service("svcdesk-large");
    ASSERT_TRUE(service.ready()) << service.log();
    // Every hub has the manager's login completion, and so has announced its devices.
    ASSERT_TRUE(testenv::waitFor([&] { return hubs.countLog({"rx session=", " type=11 "}) >= kHubs; }, 120s))
        << service.log();

    // The fixture is what it claims to be: the state passes the pipe's limit.
    WindowsIPCClient::Options options;
    options.replyLimit = ServiceApplication::kFullStateLimit;
    std::string state;
    wxString error;
    ASSERT_TRUE(testenv::waitFor(
        [&] {
            return WindowsIPCClient::sendRequestBytes("GET FULL STATE", state, error, options) &&
                   state.size() > PipeSocket::kMessageLimit;
        }))
        << state.size() << " bytes, " << error;

    BusRecorder bus;
    Desktop desktop(200ms);
    ASSERT_EQ(desktop.checkService().check, ServiceApplication::StartCheck::Accepted);
    ASSERT_TRUE(desktop.start(&bus));
    std::set<std::pair<int, uint32_t>> devices;
    std::set<int> hubsSeen;
    const bool whole = testenv::waitFor(
        [&] {
            bus.dispatch();
            for (const auto& ev : bus.events) {
                if (ev.GetId() == ID_DEVICE_EVENT) {
                    if (auto d = appevents::payload<DeviceEvent>(ev); d && d->state != 0)
                        devices.insert({d->connectionId, d->address});
                } else if (ev.GetId() == ID_CONNECTION_EVENT) {
                    if (auto c = appevents::payload<ConnectionEvent>(ev)) hubsSeen.insert(c->connectionId);
                }
            }
            bus.events.clear();
            return devices.size() == size_t(kHubs * kDevices) || desktop.ended.load() > 0;
        },
        60s);
    EXPECT_TRUE(whole);
    EXPECT_EQ(devices.size(), size_t(kHubs * kDevices));
    EXPECT_EQ(hubsSeen.size(), size_t(kHubs));
    bus.dispatch();
    EXPECT_EQ(desktop.ended.load(), 0) << "the desktop ended: its poll failed";
    wxThreadEvent exit;
    desktop.handleExitRequest(exit);
}
