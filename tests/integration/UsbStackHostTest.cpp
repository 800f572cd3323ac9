// velm3hc's USB stack seen from outside, as the end-to-end tests use it: the
// manager's side binds and unbinds a device through the device interface, and the
// test-control client lists it on its port at its speed, refuses what it cannot
// carry, and sees the port empty again, with the stack's own checks quiet. The
// session is the handle's that logged in: only its close unplugs the devices.

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "driver/Messages.h"
#include "platform/DeviceInterface.h"
#include "tests/support/DriverHostProcess.h"
#include "tests/support/TestEnv.h"

using namespace std::chrono_literals;

namespace {

// IOCTL_HCD_USERSPACE_TX and _RX: the manager's write of one message to the
// driver and its read of the next message from it.
constexpr uint32_t kWriteToDriver = 0x2A0002;
constexpr uint32_t kReadFromDriver = 0x2A0006;

std::vector<uint8_t> message(uint8_t type, uint32_t address, std::vector<uint8_t> payload = {}) {
    std::vector<uint8_t> b(MSG_HEADER_SIZE, 0);
    b[MSG_OFFSET_TYPE] = type;
    const uint32_t length = uint32_t(payload.size());
    for (int i = 0; i < 4; ++i) {
        b[MSG_OFFSET_ADDRESS + i] = uint8_t(address >> (8 * i));
        b[MSG_OFFSET_PAYLOAD_LENGTH + i] = uint8_t(length >> (8 * i));
    }
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}

std::vector<uint8_t> bind(uint32_t address, uint8_t speed) {
    std::vector<uint8_t> payload(DEVICE_BIND_MIN_PAYLOAD, 0);
    payload[DEVICE_BIND_OFFSET_SPEED - MSG_HEADER_SIZE] = speed;
    payload[DEVICE_BIND_OFFSET_HUB_ADDRESS - MSG_HEADER_SIZE] = uint8_t(address);
    const std::string hub = "HOSTHUB";
    std::copy(hub.begin(), hub.end(), payload.begin() + long(DEVICE_BIND_OFFSET_HUB_NAME - MSG_HEADER_SIZE));
    return message(MSG_DEVICE_BIND, address, payload);
}

// The status the driver completed the write with; STATUS_PENDING when it never did.
uint32_t writeStatus(DeviceInterface& dev, const std::vector<uint8_t>& msg) {
    DeviceRequestPtr request;
    if (dev.issue(kWriteToDriver, msg.data(), uint32_t(msg.size()), nullptr, 0, request) != deviceerror::kIoPending)
        return uint32_t(STATUS_PENDING);
    return request->wait(testenv::kPatience) ? request->status() : uint32_t(STATUS_PENDING);
}

bool write(DeviceInterface& dev, const std::vector<uint8_t>& msg) { return writeStatus(dev, msg) == STATUS_SUCCESS; }

// The manager reads every message the driver sends it (login answer, port
// assignments, aborts), until its handle closes.
std::thread readEverything(DeviceInterface& dev) {
    return std::thread([&dev] {
        std::vector<uint8_t> buffer(1 << 20);
        for (;;) {
            DeviceRequestPtr request;
            if (dev.issue(kReadFromDriver, nullptr, 0, buffer.data(), uint32_t(buffer.size()), request) !=
                deviceerror::kIoPending)
                return;
            request->wait();
            if (request->error() != deviceerror::kSuccess) return;
        }
    });
}

}  // namespace

TEST(UsbStackHost, ListsWhatTheManagerBindsAndRefusesWhatItCannotCarry) {
    const std::string registry = testenv::path("usbstack-registry");
    std::filesystem::create_directories(registry);
    testenv::DriverHostProcess host("velm3hc", {"--usb2-ports", "2", "--usb3-ports", "2"},
                                    {{"VELM_REGISTRY_DIR", registry}});
    ASSERT_TRUE(host.start()) << host.errText();
    testenv::UsbControlClient control(host.controlPath());
    auto list = control.list();
    ASSERT_TRUE(list);
    EXPECT_TRUE(list->empty());

    DeviceInterface dev;
    ASSERT_EQ(dev.open(host.interfacePath()), 0);
    std::thread reader = readEverything(dev);
    ASSERT_TRUE(write(dev, message(MSG_HUB_LOGIN, 0)));
    struct Case {
        uint32_t address;
        uint8_t speed;
        unsigned port;
        usbstack::Speed seen;
    };
    const Case cases[] = {{5, 2, 1, usbstack::Speed::High}, {6, 3, 3, usbstack::Speed::Super}};
    for (const Case& c : cases) ASSERT_TRUE(write(dev, bind(c.address, c.speed)));
    std::string answer;
    ASSERT_TRUE(testenv::waitFor(
        [&] {
            list = control.list(&answer);
            if (!list || list->size() != 2) return false;
            for (const auto& d : *list)
                if (d.state == "enumerating") return false;
            return true;
        }))
        << answer << host.errText();
    for (const Case& c : cases) {
        const auto it = std::find_if(list->begin(), list->end(), [&](const auto& d) { return d.port == c.port; });
        ASSERT_NE(it, list->end()) << answer;
        EXPECT_EQ(it->speed, c.seen);
    }

    struct Refusal {
        std::string line;
        const char* answer;
    };
    const Refusal refusals[] = {
        {"submit device=99 ep=0x81 length=8", "error no device 99"},
        {"cancel urb=42", "error no urb 42"},
        {"wait urb=42 timeout=10", "error no urb 42"},
        {"reset device=99", "error no configured device 99"},
        {"submit device=1 ep=0x81", "error "},
    };
    for (const Refusal& r : refusals) EXPECT_EQ(control.command(r.line).rfind(r.answer, 0), 0u) << r.line;

    for (const Case& c : cases) ASSERT_TRUE(write(dev, message(MSG_DEVICE_UNBIND, c.address)));
    EXPECT_TRUE(testenv::waitFor([&] { return control.list() && control.list()->empty(); })) << host.errText();
    dev.close();
    reader.join();
    // What the driver posted after the manager left has nobody to go to: the
    // host still stops at once and cleanly.
    EXPECT_EQ(host.stop(), 0) << host.errText();
    EXPECT_EQ(host.errText().find("FAULT"), std::string::npos) << host.errText();
}

TEST(UsbStackHost, AnotherClientsOpenAndCloseLeaveTheManagersSessionAlone) {
    const std::string registry = testenv::path("usbstack-other-client-registry");
    std::filesystem::create_directories(registry);
    testenv::DriverHostProcess host("velm3hc", {"--usb2-ports", "2", "--usb3-ports", "2"},
                                    {{"VELM_REGISTRY_DIR", registry}});
    ASSERT_TRUE(host.start()) << host.errText();
    testenv::UsbControlClient control(host.controlPath());

    DeviceInterface manager;
    ASSERT_EQ(manager.open(host.interfacePath()), 0);
    std::thread reader = readEverything(manager);
    ASSERT_TRUE(write(manager, message(MSG_HUB_LOGIN, 0)));
    ASSERT_TRUE(write(manager, bind(5, 2)));
    std::optional<std::vector<usbstack::DeviceListing>> list;
    ASSERT_TRUE(testenv::waitFor([&] { return (list = control.list()) && list->size() == 1; }, 20s)) << host.errText();
    const unsigned id = list->front().id;
    std::string answer;
    for (int i = 0; i < 2; ++i) {
        DeviceInterface other;
        ASSERT_EQ(other.open(host.interfacePath()), 0);
        other.close();
    }
    // Both closes reached the driver: a connection counts as gone only after.
    ASSERT_TRUE(testenv::waitFor([&] { return control.command("status").find(" connections=1 ") != std::string::npos; },
                                 10s))
        << control.command("status");

    // A second device, bound after the closes: once the stack lists it, it has
    // seen every port change the closes could have caused.
    ASSERT_TRUE(write(manager, bind(6, 2)));
    EXPECT_TRUE(testenv::waitFor([&] { return (list = control.list(&answer)) && list->size() == 2; }, 20s))
        << "the manager's first device stays plugged: " << answer;
    ASSERT_TRUE(list);
    const auto first = std::find_if(list->begin(), list->end(), [&](const auto& d) { return d.id == id; });
    EXPECT_NE(first, list->end()) << answer;

    // The manager's own close ends its session: the device goes.
    manager.close();
    reader.join();
    EXPECT_TRUE(testenv::waitFor([&] { return control.list() && control.list()->empty(); }, 20s)) << host.errText();
    EXPECT_EQ(host.stop(), 0) << host.errText();
    EXPECT_EQ(host.errText().find("FAULT"), std::string::npos) << host.errText();
}

// A client that opens the interface, binds a device without a login and closes:
// the driver refuses the bind and the unbind (the client holds no session), so
// no device is plugged. The host stops at once, and a manager that parks its read
// before its login hears its login answer first.
TEST(UsbStackHost, AClientThatBindsWithoutALoginLeavesNothingBehind) {
    for (const bool managerAfter : {false, true}) {
        SCOPED_TRACE(managerAfter ? "a manager comes next" : "the host stops next");
        const std::string registry = testenv::path("usbstack-stray-registry");
        std::filesystem::create_directories(registry);
        testenv::DriverHostProcess host("velm3hc", {"--usb2-ports", "2", "--usb3-ports", "2"},
                                        {{"VELM_REGISTRY_DIR", registry}});
        ASSERT_TRUE(host.start()) << host.errText();
        testenv::UsbControlClient control(host.controlPath());
        {
            DeviceInterface stray;
            ASSERT_EQ(stray.open(host.interfacePath()), 0);
            EXPECT_EQ(writeStatus(stray, bind(7, 2)), uint32_t(STATUS_ACCESS_DENIED));
            EXPECT_EQ(writeStatus(stray, message(MSG_DEVICE_UNBIND, 7, {0, 0, 0, 0})), uint32_t(STATUS_ACCESS_DENIED));
        }
        ASSERT_TRUE(testenv::waitFor([&] { return control.command("status").find(" connections=0 ") != std::string::npos; }))
            << control.command("status");
        if (managerAfter) {
            DeviceInterface manager;
            ASSERT_EQ(manager.open(host.interfacePath()), 0);
            std::vector<uint8_t> buffer(1 << 16);
            DeviceRequestPtr read;
            ASSERT_EQ(manager.issue(kReadFromDriver, nullptr, 0, buffer.data(), uint32_t(buffer.size()), read),
                      deviceerror::kIoPending);
            ASSERT_TRUE(write(manager, message(MSG_HUB_LOGIN, 0)));
            ASSERT_TRUE(read->wait(testenv::kPatience));
            ASSERT_EQ(read->error(), deviceerror::kSuccess);
            EXPECT_EQ(int(buffer[MSG_OFFSET_TYPE]), MSG_HUB_LOGIN_ACK) << "the manager's first message";
        }
        const auto before = std::chrono::steady_clock::now();
        EXPECT_EQ(host.process.stop(30s), 0) << host.errText();
        EXPECT_LT(std::chrono::steady_clock::now() - before, 30s) << "the stop waited for a read that never came";
        EXPECT_EQ(host.errText().find("FAULT"), std::string::npos) << host.errText();
    }
}
