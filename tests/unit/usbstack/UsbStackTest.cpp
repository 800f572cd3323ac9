// The USB stack above a host controller: it brings the root hub up, enumerates
// what is plugged in the order a real USB core uses, carries the client's
// transfers, cancels them, and removes a device cleanly; its own checks catch a
// controller that never ends an abort. The controller is the small one of
// FakeController.h, on the real framework and extension model.

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <thread>

#include "driver/kernel/Framework.h"
#include "driver/usbstack/UsbStack.h"
#include "tests/support/TestEnv.h"
#include "tests/unit/usbstack/FakeController.h"

using namespace std::chrono_literals;
using namespace usbstack;

namespace {

const Bytes kHighDevice = {18, 1, 0x00, 0x02, 0, 0, 0, 64, 0x34, 0x12, 0x78, 0x56, 0x00, 0x01, 1, 2, 3, 1};

// A bulk pair, an interrupt IN endpoint and, in interface 1, an isochronous IN one.
Bytes highConfig() {
    Bytes b = {9, 2, 0, 0, 2, 1, 0, 0x80, 50,
               9, 4, 0, 0, 3, 0xFF, 0, 0, 0,
               7, 5, 0x81, 2, 0x00, 0x02, 0,
               7, 5, 0x02, 2, 0x00, 0x02, 0,
               7, 5, 0x83, 3, 8, 0, 4,
               9, 4, 1, 0, 1, 0xFF, 0, 0, 0,
               7, 5, 0x84, 1, 192, 0, 1};
    b[2] = uint8_t(b.size());
    return b;
}

const Bytes kSuperDevice = {18, 1, 0x00, 0x03, 0, 0, 0, 9, 0x34, 0x12, 0x79, 0x56, 0x00, 0x01, 1, 2, 3, 1};
Bytes superConfig() {
    Bytes b = {9, 2, 0, 0, 1, 1, 0, 0x80, 50,
               9, 4, 0, 0, 2, 0xFF, 0, 0, 0,
               7, 5, 0x81, 2, 0x00, 0x04, 0,
               6, 48, 3, 0, 0, 0,
               7, 5, 0x02, 2, 0x00, 0x04, 0,
               6, 48, 3, 0, 0, 0};
    b[2] = uint8_t(b.size());
    return b;
}
const Bytes kBos = {5, 15, 22, 0, 2, 7, 16, 2, 2, 0, 0, 0, 10, 16, 3, 0, 14, 0, 1, 10, 0xFF, 0x07};

fakehc::SimDevice highSpeed() { return {Speed::High, kHighDevice, highConfig(), {}}; }
fakehc::SimDevice superSpeed() { return {Speed::Super, kSuperDevice, superConfig(), kBos}; }

// True when `want` appears in `seen` in this order (other entries may lie between).
bool inOrder(const std::vector<std::string>& seen, const std::vector<std::string>& want) {
    size_t at = 0;
    for (const auto& s : seen)
        if (at < want.size() && s == want[at]) ++at;
    return at == want.size();
}

std::string joined(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
}

class UsbStackTest : public ::testing::Test {
protected:
    void start(fakehc::Options options = {}, std::chrono::milliseconds requestLimit = 5s) {
        fakehc::configure(options);
        fw = std::make_unique<kmodel::Framework>(kmodel::FrameworkOptions{});
        fw->setAssertionHandler([this](const std::string& what) {
            std::lock_guard l(lock);
            assertions.push_back(what);
        });
        ASSERT_EQ(fw->loadDriver(fakehc::FakeDriverEntry, u"\\Registry\\Machine\\System\\Services\\fakehc"),
                  STATUS_SUCCESS);
        ASSERT_EQ(fw->addDevice(&device), STATUS_SUCCESS);
        StackOptions so;
        so.requestLimit = requestLimit;
        so.log = [this](const std::string& line) {
            std::lock_guard l(lock);
            log.push_back(line);
        };
        stack = std::make_unique<UsbStack>(device, so);
        std::string why;
        ASSERT_TRUE(stack->start(&why)) << why;
    }

    void TearDown() override {
        if (stack) stack->stop();
        stack.reset();
        fw.reset();
        EXPECT_EQ(kmodel::Framework::liveObjects(), 0) << "objects outlived their framework";
        std::lock_guard l(lock);
        EXPECT_TRUE(assertions.empty()) << joined(assertions);
    }

    bool waitListed(size_t count, const std::string& state = "configured") {
        return stack->waitDevices(
            [&](const std::vector<DeviceListing>& list) {
                return list.size() == count &&
                       std::all_of(list.begin(), list.end(), [&](const DeviceListing& d) { return d.state == state; });
            },
            testenv::kPatience);
    }

    Completion run(const std::string& line) {
        const std::string answer = stack->command(line);
        EXPECT_EQ(answer.rfind("ok urb=", 0), 0u) << line << " -> " << answer;
        if (answer.rfind("ok urb=", 0) != 0) return {};
        const std::string done = stack->command("wait urb=" + answer.substr(7) + " timeout=5000");
        EXPECT_EQ(done.rfind("ok ", 0), 0u) << done;
        std::string why;
        auto c = parseCompletion(std::string_view(done).substr(std::min<size_t>(3, done.size())), &why);
        EXPECT_TRUE(c) << done << ": " << why;
        return c.value_or(Completion{});
    }

    // The isochronous pair of alternate setting 1: IN with its packet lengths, OUT.
    void usesIsochronousPair(const std::string& dev) {
        const Completion iso = run(dev + " ep=0x84 packets=192,0,5");
        EXPECT_EQ(iso.status, 0u);
        ASSERT_EQ(iso.packets.size(), 3u);
        EXPECT_EQ(iso.packets[0].length, 192u);
        EXPECT_EQ(iso.packets[2].length, 5u);
        EXPECT_EQ(run(dev + " ep=0x05 packets=2,1 data=010203").length, 3u);
    }

    std::unique_ptr<kmodel::Framework> fw;
    WDFDEVICE device = nullptr;
    std::unique_ptr<UsbStack> stack;
    std::mutex lock;
    std::vector<std::string> assertions, log;
};

}  // namespace

TEST_F(UsbStackTest, EnumeratesInTheRealOrderAndReadsTheDevicesOwnDescriptors) {
    start();
    EXPECT_TRUE(inOrder(stack->trail(), {"root-hub-info", "port-info-20", "port-info-30", "set-feature 8 port 1",
                                         "set-feature 8 port 2", "set-feature 8 port 3", "set-feature 8 port 4"}))
        << joined(stack->trail());
    struct Case {
        const char* name;
        unsigned port;
        fakehc::SimDevice device;
        std::vector<std::string> requests;  // what the controller and the device saw, exactly
        std::vector<std::string> steps;     // what the stack asked of the controller
    };
    const Case cases[] = {
        {"high speed on a USB 2 port", 2, highSpeed(),
         {"device-add port 2 speed 2", "get-descriptor 1 8", "address 1", "get-descriptor 1 18", "get-descriptor 2 9",
          "get-descriptor 2 " + std::to_string(highConfig().size()), "set-configuration 1", "endpoints-configure 4"},
         {"port-status 2", "set-feature 4 port 2", "clear-feature 20 port 2", "device-add 2", "default-endpoint-add 64",
          "enable 2", "descriptor device 8", "address 2", "update 2", "descriptor device 18",
          "descriptor configuration 9", "set-configuration 1", "endpoint-add 0x81", "endpoint-add 0x02",
          "endpoint-add 0x83", "endpoint-add 0x84", "endpoints-configure 2", "endpoint-start"}},
        {"super speed on a USB 3 port", 3, superSpeed(),
         {"device-add port 3 speed 3", "get-descriptor 1 8", "address 2", "get-descriptor 1 18", "get-descriptor 2 9",
          "get-descriptor 2 " + std::to_string(superConfig().size()), "get-descriptor 15 5",
          "get-descriptor 15 " + std::to_string(kBos.size()), "set-configuration 1", "endpoints-configure 2"},
         {"device-add 3", "default-endpoint-add 512", "enable 3", "descriptor device 8", "address 3",
          "descriptor bos 5", "set-configuration 1", "endpoint-add 0x81", "endpoint-add 0x02"}},
    };
    size_t listed = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t before = fakehc::events().size();
        fakehc::plug(c.port, c.device);
        ASSERT_TRUE(waitListed(++listed)) << joined(log);
        const auto events = fakehc::events();
        EXPECT_EQ(std::vector<std::string>(events.begin() + long(before), events.end()), c.requests);
        EXPECT_TRUE(inOrder(stack->trail(), c.steps)) << joined(stack->trail());
        const auto list = stack->devices();
        const auto it = std::find_if(list.begin(), list.end(), [&](const DeviceListing& d) { return d.port == c.port; });
        ASSERT_NE(it, list.end());
        EXPECT_EQ(it->speed, c.device.speed);
        EXPECT_EQ(it->device, c.device.device);
        EXPECT_EQ(it->config, c.device.config);
        EXPECT_EQ(it->bos, c.device.bos);
    }
    // The listing as the test-control text gives it reads back the same.
    const std::string answer = stack->command("list");
    const auto items = answerItems(answer);
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(items[0], "ok devices=2");
    std::string why;
    const auto first = parseListing(items[1], &why);
    ASSERT_TRUE(first) << why;
    EXPECT_EQ(first->config, highConfig());
    EXPECT_TRUE(stack->faults().empty()) << joined(stack->faults());
}

TEST_F(UsbStackTest, CarriesEachKindOfTransferAndRefusesMalformedOnes) {
    start();
    fakehc::plug(1, highSpeed());
    ASSERT_TRUE(waitListed(1)) << joined(log);
    const std::string dev = "submit device=" + std::to_string(stack->devices()[0].id);

    const Completion out = run(dev + " ep=0x02 data=00010203fffe");
    EXPECT_EQ(out.status, 0u);
    EXPECT_EQ(out.length, 6u);
    EXPECT_TRUE(out.data.empty());
    const Completion in = run(dev + " ep=0x81 length=512");
    EXPECT_EQ(in.length, 6u);
    EXPECT_EQ(in.data, (Bytes{0, 1, 2, 3, 0xff, 0xfe}));
    EXPECT_EQ(run(dev + " ep=0x83 length=8").data, (Bytes{1, 0, 0, 0}));
    const Completion iso = run(dev + " ep=0x84 packets=3,2");
    EXPECT_EQ(iso.data, (Bytes{1, 1, 1, 2, 2}));
    ASSERT_EQ(iso.packets.size(), 2u);
    EXPECT_EQ(iso.packets[1].length, 2u);
    const Completion descriptor = run(dev + " ep=0 setup=8006000100001200");
    EXPECT_EQ(descriptor.data, kHighDevice);
    const Completion stalled = run(dev + " ep=0 setup=8000000000000200");  // GET_STATUS: not simulated
    EXPECT_EQ(stalled.usbd, uint32_t(USBD_STATUS_STALL_PID));
    EXPECT_NE(stalled.status, 0u);

    struct Case {
        std::string line;
        const char* answer;
    };
    const Case refused[] = {
        {"submit device=99 ep=0x81 length=1", "error no device 99"},
        {dev + " ep=0x85 length=1", "error no endpoint 0x85"},
        {dev + " ep=0", "error endpoint 0 needs a setup packet"},
        {dev + " ep=0x81 setup=8006000100001200", "error a setup packet is for endpoint 0"},
        {dev + " ep=0x81 data=00", "error an IN transfer takes a length and no data"},
        {dev + " ep=0x02 length=4", "error an OUT transfer takes data and no length"},
        {dev + " ep=0 setup=0009010000000200 data=00", "error data differs from the setup's wLength"},
        {dev + " ep=0x84 length=4", "error an isochronous transfer takes its packets' lengths"},
        {dev + " ep=0x84 packets=193", "error a packet of 193 bytes exceeds the endpoint's 192"},
        {dev + " ep=0x02 packets=1 data=00", "error packets are for isochronous endpoints"},
        {"wait urb=999", "error no urb 999"},
        {"cancel urb=999", "error no urb 999"},
    };
    for (const Case& c : refused) EXPECT_EQ(stack->command(c.line).rfind(c.answer, 0), 0u) << c.line << " -> " << stack->command(c.line);
    EXPECT_TRUE(stack->faults().empty()) << joined(stack->faults());
}

// A transfer waiting on the device is cancelled on request; one still waiting when
// the device goes ends with it. Removal aborts and purges every endpoint, disables
// the device and deletes it, and nothing of it stays behind.
TEST_F(UsbStackTest, CancelsAndRemovesADeviceWithNothingLeftBehind) {
    start();
    fakehc::plug(2, highSpeed());
    ASSERT_TRUE(waitListed(1)) << joined(log);
    const std::string dev = "submit device=" + std::to_string(stack->devices()[0].id);

    std::string answer = stack->command(dev + " ep=0x81 length=64");
    ASSERT_EQ(answer.rfind("ok urb=", 0), 0u) << answer;
    const std::string first = answer.substr(7);
    EXPECT_EQ(stack->command("wait urb=" + first + " timeout=50"), "error timeout");
    EXPECT_EQ(stack->command("cancel urb=" + first), "ok");
    const std::string cancelled = stack->command("wait urb=" + first + " timeout=5000");
    EXPECT_NE(cancelled.find("status=0xc0000120 usbd=0xc0010000 length=0"), std::string::npos) << cancelled;
    EXPECT_EQ(stack->command("cancel urb=" + first), "error no urb " + first);

    answer = stack->command(dev + " ep=0x81 length=64");
    ASSERT_EQ(answer.rfind("ok urb=", 0), 0u) << answer;
    const std::string second = answer.substr(7);
    fakehc::unplug(2);
    ASSERT_TRUE(stack->waitDevices([](const auto& list) { return list.empty(); }, testenv::kPatience)) << joined(log);
    const std::string gone = stack->command("completions");
    EXPECT_EQ(gone.rfind("ok count=1 ; urb=" + second, 0), 0u) << gone;
    EXPECT_TRUE(inOrder(stack->trail(), {"abort 0x81", "abort 0x02", "abort 0x83", "abort 0x00", "purge 0x81",
                                         "purge 0x00", "disable 2", "endpoint-delete 0x81", "endpoint-delete 0x83",
                                         "device-delete 2"}))
        << joined(stack->trail());
    EXPECT_EQ(fakehc::heldTransfers(), 0u);
    EXPECT_TRUE(stack->faults().empty()) << joined(stack->faults());
    kmodel::UcxControllerView view;
    ASSERT_TRUE(kmodel::ucxController(device, &view));
    EXPECT_TRUE(kmodel::ucxUsbDevices(device).empty());
}

// A transfer that looked at its endpoint just before the device went reaches
// the extension before the endpoint's abort begins, so the abort never ends with
// one of its endpoint's transfers still open (the model asserts that), and the
// transfer ends with the device.
TEST_F(UsbStackTest, ATransferOnItsWayAsTheDeviceGoesReachesItsEndpointBeforeTheAbort) {
    start();
    fakehc::plug(2, highSpeed());
    ASSERT_TRUE(waitListed(1)) << joined(log);
    const std::string dev = "submit device=" + std::to_string(stack->devices()[0].id);
    auto seen = [&](const std::string& step) {
        const auto trail = stack->trail();
        return std::find(trail.begin(), trail.end(), step) != trail.end();
    };
    // Inside the submission, once the extension counts the transfer: the removal
    // begins and goes as far as it goes without this submission.
    fw->beforeCall("ucxSubmitUrb", [&] {
        fakehc::unplug(2);
        EXPECT_TRUE(testenv::waitFor([&] { return seen("wait submit 0x02") || seen("abort 0x02"); }))
            << joined(stack->trail());
    });
    const std::string answer = stack->command(dev + " ep=0x02 data=0102");
    ASSERT_EQ(answer.rfind("ok urb=", 0), 0u) << answer;
    ASSERT_TRUE(stack->waitDevices([](const auto& list) { return list.empty(); }, testenv::kPatience)) << joined(log);
    const std::string done = stack->command("wait urb=" + answer.substr(7) + " timeout=5000");
    EXPECT_EQ(done.rfind("ok ", 0), 0u) << done;
    EXPECT_TRUE(inOrder(stack->trail(), {"wait submit 0x02", "abort 0x02", "purge 0x02"})) << joined(stack->trail());
    EXPECT_TRUE(stack->faults().empty()) << joined(stack->faults());
}

// A plug or unplug just as the stack clears the port's connection change leaves
// no change of its own: the stack reads the port again once the change is
// cleared, so it neither resets a port whose device has gone (the real driver
// enables it all the same, and the failed device would stay listed for good)
// nor misses a device that has come.
TEST_F(UsbStackTest, APlugOrUnplugAsTheConnectionChangeIsClearedIsNotLost) {
    start();
    // Gone again as the change of its plug is cleared. The device plugged into
    // port 2 after it is handled after it: once it is listed, port 1 is done.
    fakehc::beforeConnectionChangeCleared([] { fakehc::unplug(1); });
    fakehc::plug(1, highSpeed());
    fakehc::plug(2, highSpeed());
    ASSERT_TRUE(waitListed(1)) << joined(log);
    EXPECT_EQ(stack->devices()[0].port, 2u);
    const auto trail = stack->trail();
    EXPECT_EQ(std::count(trail.begin(), trail.end(), "set-feature 4 port 1"), 0) << joined(trail);

    // Plugged anew as the change of its unplug is cleared.
    const unsigned before = stack->devices()[0].id;
    fakehc::beforeConnectionChangeCleared([] { fakehc::plug(2, highSpeed()); });
    fakehc::unplug(2);
    ASSERT_TRUE(stack->waitDevices(
        [&](const auto& list) {
            return list.size() == 1 && list[0].id != before && list[0].port == 2 && list[0].state == "configured";
        },
        testenv::kPatience))
        << joined(log);
    EXPECT_TRUE(stack->faults().empty()) << joined(stack->faults());
}

// A controller reset shows every occupied port as newly connected: the device is
// removed and enumerated again under a new id.
TEST_F(UsbStackTest, AControllerResetEnumeratesThePluggedDevicesAnew) {
    start();
    fakehc::plug(4, superSpeed());
    ASSERT_TRUE(waitListed(1)) << joined(log);
    const unsigned before = stack->devices()[0].id;
    EXPECT_EQ(stack->command("reset controller"), "ok");
    ASSERT_TRUE(stack->waitDevices(
        [&](const auto& list) { return list.size() == 1 && list[0].id != before && list[0].state == "configured"; },
        testenv::kPatience))
        << joined(log);
    EXPECT_EQ(stack->devices()[0].port, 4u);
    EXPECT_EQ(stack->command("reset device=" + std::to_string(stack->devices()[0].id)), "ok");
    EXPECT_TRUE(stack->faults().empty()) << joined(stack->faults());
}

// What a real USB core refuses stays unconfigured and is taken down again; a
// controller that never ends an abort is reported by the stack's own checks.
TEST_F(UsbStackTest, ABadDeviceFailsCleanlyAndAWithheldAbortIsReported) {
    fakehc::Options options;
    options.withholdAbortComplete = true;
    start(options, 300ms);
    fakehc::SimDevice bad = highSpeed();
    bad.config[22] = 64;  // bulk packets of 64 bytes at high speed
    bad.config[23] = 0;
    fakehc::plug(1, bad);
    ASSERT_TRUE(waitListed(1, "failed")) << joined(log);
    EXPECT_FALSE(inOrder(fakehc::events(), {"set-configuration 1"}));
    EXPECT_NE(stack->command("submit device=1 ep=0x81 length=1").find("is failed"), std::string::npos);
    fakehc::unplug(1);
    ASSERT_TRUE(stack->waitDevices([](const auto& list) { return list.empty(); }, testenv::kPatience)) << joined(log);
    const auto faults = stack->faults();
    ASSERT_FALSE(faults.empty());
    EXPECT_NE(faults[0].find("abort of endpoint 0x00 of device 1 never completed"), std::string::npos) << joined(faults);
}

namespace {

// Interface 0: a bulk pair. Interface 1: nothing in setting 0; an isochronous IN
// and OUT pair in setting 1; a bulk IN endpoint and a smaller isochronous IN one
// in setting 2; setting 3 the device lists but refuses in the test that says so.
Bytes alternatesConfig() {
    Bytes b = {9, 2, 0, 0, 2, 1, 0, 0x80, 50,
               9, 4, 0, 0, 2, 0xFF, 0, 0, 0,
               7, 5, 0x81, 2, 0x00, 0x02, 0,
               7, 5, 0x02, 2, 0x00, 0x02, 0,
               9, 4, 1, 0, 0, 0xFF, 0, 0, 0,
               9, 4, 1, 1, 2, 0xFF, 0, 0, 0,
               7, 5, 0x84, 1, 192, 0, 1,
               7, 5, 0x05, 1, 192, 0, 1,
               9, 4, 1, 2, 2, 0xFF, 0, 0, 0,
               7, 5, 0x86, 2, 0x00, 0x02, 0,
               7, 5, 0x84, 1, 64, 0, 1,
               9, 4, 1, 3, 1, 0xFF, 0, 0, 0,
               7, 5, 0x84, 1, 128, 0, 1};
    b[2] = uint8_t(b.size());
    return b;
}

std::vector<std::string> since(const std::vector<std::string>& all, size_t from) {
    return std::vector<std::string>(all.begin() + long(std::min(from, all.size())), all.end());
}

}  // namespace

// An alternate setting swaps the interface's endpoints as a USB core does: the
// old ones aborted and purged (what waits on them ends), the new ones added and
// enabled with the old ones disabled in one endpoints-configure, SET_INTERFACE to
// the device, then the old ones deleted. The other interface's endpoints and
// transfers are untouched; what the stack does not know, or the device refuses,
// leaves the interface as it was.
TEST_F(UsbStackTest, AnAlternateSettingSwapsTheInterfacesEndpoints) {
    fakehc::Options options;
    options.stallAlternate = 3;
    start(options);
    fakehc::plug(1, {Speed::High, kHighDevice, alternatesConfig(), {}});
    ASSERT_TRUE(waitListed(1)) << joined(log);
    const std::string id = std::to_string(stack->devices()[0].id);
    const std::string dev = "submit device=" + id;
    const auto alternate = [&](unsigned interface, unsigned setting) {
        return stack->command("altsetting device=" + id + " interface=" + std::to_string(interface) +
                              " setting=" + std::to_string(setting));
    };
    EXPECT_EQ(stack->command(dev + " ep=0x84 packets=8"), "error no endpoint 0x84 on device " + id);

    size_t events = fakehc::events().size(), steps = stack->trail().size();
    ASSERT_EQ(alternate(1, 1), "ok");
    EXPECT_EQ(since(fakehc::events(), events),
              (std::vector<std::string>{"endpoints-configure 2 disable 0 interface 1 alternate 1", "set-interface 1 1"}));
    EXPECT_TRUE(inOrder(since(stack->trail(), steps), {"alternate 1 1", "endpoint-add 0x84", "endpoint-add 0x05",
                                                       "endpoints-configure 1", "set-interface 1 1", "endpoint-start"}))
        << joined(stack->trail());
    usesIsochronousPair(dev);

    // A bulk read of interface 0 waits across the change of interface 1.
    std::string answer = stack->command(dev + " ep=0x81 length=16");
    ASSERT_EQ(answer.rfind("ok urb=", 0), 0u) << answer;
    const std::string waiting = answer.substr(7);

    events = fakehc::events().size();
    steps = stack->trail().size();
    ASSERT_EQ(alternate(1, 2), "ok");
    EXPECT_EQ(since(fakehc::events(), events),
              (std::vector<std::string>{"abort 0x84", "abort 0x05", "purge 0x84", "purge 0x05",
                                        "endpoints-configure 2 disable 2 interface 1 alternate 2", "set-interface 1 2"}));
    EXPECT_TRUE(inOrder(since(stack->trail(), steps),
                        {"abort 0x84", "abort 0x05", "purge 0x84", "purge 0x05", "endpoint-add 0x86", "endpoint-add 0x84",
                         "endpoints-configure 1", "set-interface 1 2", "endpoint-delete 0x84", "endpoint-delete 0x05"}))
        << joined(stack->trail());
    // The same address now has the new setting's packet size; the old OUT endpoint is gone.
    EXPECT_EQ(stack->command(dev + " ep=0x84 packets=65"), "error a packet of 65 bytes exceeds the endpoint's 64");
    EXPECT_EQ(run(dev + " ep=0x84 packets=64").status, 0u);
    EXPECT_EQ(stack->command(dev + " ep=0x05 packets=1 data=00"), "error no endpoint 0x05 on device " + id);
    EXPECT_EQ(stack->command("wait urb=" + waiting + " timeout=50"), "error timeout");

    struct Refusal {
        unsigned interface, setting;
        std::string answer;
    };
    const Refusal refused[] = {
        {5, 0, "error no interface 5"},
        {1, 7, "error interface 1 has no alternate setting 7"},
        {1, 3, "error control request 11: status "},  // the device stalls it
    };
    for (const Refusal& r : refused) {
        SCOPED_TRACE(r.answer);
        EXPECT_EQ(alternate(r.interface, r.setting).rfind(r.answer, 0), 0u) << alternate(r.interface, r.setting);
        // The interface keeps setting 2.
        EXPECT_EQ(stack->command(dev + " ep=0x84 packets=65"), "error a packet of 65 bytes exceeds the endpoint's 64");
    }
    EXPECT_TRUE(inOrder(fakehc::events(), {"set-interface 1 3", "endpoints-configure 2 disable 1 interface 1 alternate 2"}))
        << joined(fakehc::events());
    EXPECT_EQ(run(dev + " ep=0x84 packets=64").status, 0u);
    EXPECT_EQ(stack->command("altsetting device=99 interface=1 setting=0"), "error no device 99");

    // A transfer waiting on the interface ends when its endpoint goes.
    answer = stack->command(dev + " ep=0x86 length=16");
    ASSERT_EQ(answer.rfind("ok urb=", 0), 0u) << answer;
    const std::string doomed = answer.substr(7);

    ASSERT_EQ(alternate(1, 0), "ok");
    const std::string ended = stack->command("wait urb=" + doomed + " timeout=5000");
    EXPECT_NE(ended.find("status=0xc0000120 usbd=0xc0010000"), std::string::npos) << ended;
    EXPECT_EQ(stack->command(dev + " ep=0x84 packets=8"), "error no endpoint 0x84 on device " + id);

    // The read of interface 0 still gets its bytes.
    EXPECT_EQ(run(dev + " ep=0x02 data=0a0b").status, 0u);
    const std::string read = stack->command("wait urb=" + waiting + " timeout=5000");
    EXPECT_NE(read.find("length=2 data=0a0b"), std::string::npos) << read;
    EXPECT_EQ(fakehc::heldTransfers(), 0u);
    EXPECT_TRUE(stack->faults().empty()) << joined(stack->faults());
}

// A device reset ends what waits on the device's endpoints, then brings the device
// back as a USB core does before its clients may submit again: the reset with
// every endpoint but the default one disabled, the address, the device descriptor
// read again, the configuration's setting-0 endpoints enabled and
// SET_CONFIGURATION, and last the interface that was on another setting swapped
// back to it with SET_INTERFACE, its endpoints made anew.
TEST_F(UsbStackTest, AResetDeviceGetsItsConfigurationAndAlternateSettingBack) {
    start();
    fakehc::plug(1, {Speed::High, kHighDevice, alternatesConfig(), {}});
    ASSERT_TRUE(waitListed(1)) << joined(log);
    const std::string id = std::to_string(stack->devices()[0].id);
    const std::string dev = "submit device=" + id;
    ASSERT_EQ(stack->command("altsetting device=" + id + " interface=1 setting=1"), "ok");
    std::string answer = stack->command(dev + " ep=0x81 length=16");
    ASSERT_EQ(answer.rfind("ok urb=", 0), 0u) << answer;
    const std::string waiting = answer.substr(7);

    // While the device resets its clients are refused.
    const size_t events = fakehc::events().size(), steps = stack->trail().size();
    fakehc::onReset(false, {}, true);
    std::string reset;
    std::thread resetting([&] { reset = stack->command("reset device=" + id); });
    const bool held = stack->waitDevices([](const auto& list) { return list.size() == 1 && list[0].state == "resetting"; },
                                         testenv::kPatience) &&
                      testenv::waitFor([] { return inOrder(fakehc::events(), {"reset disable 4"}); });
    EXPECT_TRUE(held);
    EXPECT_EQ(stack->command(dev + " ep=0x02 data=01"), "error device " + id + " is resetting");
    EXPECT_TRUE(fakehc::releaseReset());
    resetting.join();
    ASSERT_EQ(reset, "ok") << joined(log);
    EXPECT_EQ(since(fakehc::events(), events),
              (std::vector<std::string>{"abort 0x81", "abort 0x02", "abort 0x84", "abort 0x05", "purge 0x81",
                                        "purge 0x02", "purge 0x84", "purge 0x05", "reset disable 4", "address 1",
                                        "get-descriptor 1 18", "endpoints-configure 2", "set-configuration 1",
                                        "endpoints-configure 2 disable 0 interface 1 alternate 1", "set-interface 1 1"}));
    EXPECT_TRUE(inOrder(since(stack->trail(), steps),
                        {"reset 1", "address 1", "endpoint-delete 0x84", "endpoint-delete 0x05", "endpoints-configure 1",
                         "set-configuration 1", "endpoint-start", "alternate 1 1", "endpoint-add 0x84",
                         "endpoint-add 0x05", "endpoints-configure 1", "set-interface 1 1", "endpoint-start"}))
        << joined(stack->trail());
    const std::string ended = stack->command("wait urb=" + waiting + " timeout=5000");
    EXPECT_NE(ended.find("status=0xc0000120 usbd=0xc0010000"), std::string::npos) << ended;

    // The device is used as before: the isochronous pair of setting 1 and the bulk loop.
    usesIsochronousPair(dev);
    EXPECT_EQ(run(dev + " ep=0x02 data=0a0b").status, 0u);
    EXPECT_EQ(run(dev + " ep=0x81 length=16").data, (Bytes{0x0a, 0x0b}));
    EXPECT_EQ(stack->command("altsetting device=" + id + " interface=1 setting=0"), "ok");
    EXPECT_EQ(fakehc::heldTransfers(), 0u);
    EXPECT_TRUE(stack->faults().empty()) << joined(stack->faults());
}

// A reset the controller refuses, or a device that comes back as another one,
// leaves the device failed: clients are refused until it is unplugged, and its
// removal leaves nothing behind.
TEST_F(UsbStackTest, AFailedResetLeavesTheDeviceFailedUntilItIsUnplugged) {
    start();
    Bytes other = kHighDevice;
    other[10] ^= 1;  // another product id
    struct Case {
        const char* name;
        bool refuse;
        Bytes deviceAfterReset;
        std::string answer;
    };
    const Case cases[] = {
        {"refused", true, {}, "error reset: status 0xc00000e5"},
        {"another device", false, other, "error the device descriptor changed across the reset"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fakehc::onReset(false);
        fakehc::plug(1, {Speed::High, kHighDevice, alternatesConfig(), {}});
        ASSERT_TRUE(waitListed(1)) << joined(log);
        const std::string id = std::to_string(stack->devices()[0].id);
        ASSERT_EQ(stack->command("altsetting device=" + id + " interface=1 setting=1"), "ok");
        fakehc::onReset(c.refuse, c.deviceAfterReset);
        EXPECT_EQ(stack->command("reset device=" + id), c.answer);
        EXPECT_EQ(stack->devices()[0].state, "failed");
        EXPECT_EQ(stack->command("submit device=" + id + " ep=0x84 packets=8"), "error device " + id + " is failed");
        EXPECT_EQ(stack->command("reset device=" + id), "error no configured device " + id);
        fakehc::unplug(1);
        ASSERT_TRUE(stack->waitDevices([](const auto& list) { return list.empty(); }, testenv::kPatience))
            << joined(log);
    }
    kmodel::UcxControllerView view;
    ASSERT_TRUE(kmodel::ucxController(device, &view));
    EXPECT_TRUE(kmodel::ucxUsbDevices(device).empty());
    EXPECT_TRUE(stack->faults().empty()) << joined(stack->faults());
}
