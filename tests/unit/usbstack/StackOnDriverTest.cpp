// The USB stack above the real driver, with the manager's side of the channel
// played in the test: start-up against the driver's root hub, and a device the
// manager binds is seen on its port, reset and added at its speed, and removed
// with nothing left behind when the manager unbinds it.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <thread>

#include "driver/Messages.h"
#include "driver/usbstack/UsbStack.h"
#include "tests/support/TestEnv.h"
#include "tests/unit/driver/DriverFixture.h"

namespace {

// The manager's reads of the driver's messages, on a thread of its own so that the
// driver's outbound list never waits; stop() cancels the read in flight and joins.
class ManagerReader {
public:
    explicit ManagerReader(std::function<std::shared_ptr<kmodel::IoCall>()> read) : read_(std::move(read)) {
        thread_ = std::thread([this] { run(); });
    }
    ~ManagerReader() { stop(); }
    void stop() {
        {
            std::lock_guard l(lock_);
            stopping_ = true;
            if (current_) current_->cancel();
        }
        if (thread_.joinable()) thread_.join();
    }
    // Waits until at least count messages of the type for the address came.
    bool waitFor(UCHAR type, ULONG address, std::chrono::milliseconds limit, size_t count = 1) {
        std::unique_lock l(lock_);
        return cv_.wait_for(l, limit, [&] {
            return std::count_if(messages_.begin(), messages_.end(), [&](const Bytes& m) {
                       return m.size() >= 33 && m[0] == type &&
                              (m[25] | m[26] << 8 | m[27] << 16 | uint32_t(m[28]) << 24) == address;
                   }) >= static_cast<long>(count);
        });
    }

private:
    void run() {
        for (;;) {
            std::shared_ptr<kmodel::IoCall> call;
            {
                std::lock_guard l(lock_);
                if (stopping_) return;
                current_ = call = read_();
            }
            call->wait(std::chrono::hours(1));
            const auto r = call->result();
            std::lock_guard l(lock_);
            current_.reset();
            if (r.status == STATUS_SUCCESS && r.information <= r.output.size())
                messages_.emplace_back(r.output.begin(), r.output.begin() + long(r.information));
            cv_.notify_all();
        }
    }

    std::function<std::shared_ptr<kmodel::IoCall>()> read_;
    std::mutex lock_;
    std::condition_variable cv_;
    bool stopping_ = false;
    std::shared_ptr<kmodel::IoCall> current_;
    std::vector<Bytes> messages_;
    std::thread thread_;
};

Bytes bindMsg(uint32_t address, uint8_t speed) {
    Bytes payload(DEVICE_BIND_MIN_PAYLOAD, 0);
    payload[DEVICE_BIND_OFFSET_SPEED - 33] = speed;
    payload[DEVICE_BIND_OFFSET_HUB_ADDRESS - 33] = uint8_t(1200 + address);
    payload[DEVICE_BIND_OFFSET_HUB_ADDRESS - 33 + 1] = uint8_t((1200 + address) >> 8);
    const std::string hub = "HUB1";
    std::copy(hub.begin(), hub.end(), payload.begin() + long(DEVICE_BIND_OFFSET_HUB_NAME - 33));
    return managerMsg(MSG_DEVICE_BIND, 0, 0, address, payload);
}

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

class StackOnDriver : public DriverTest {};

}  // namespace

TEST_F(StackOnDriver, TheStackEnumeratesWhatTheManagerBindsAndRemovesWhatItUnbinds) {
    Settings settings;
    settings.values = {{"USB2Ports", 2}, {"USB3Ports", 2}};
    ASSERT_EQ(start(settings), STATUS_SUCCESS);
    ManagerReader manager([this] { return read(1 << 20); });
    ASSERT_EQ(writeAndWait(managerMsg(MSG_HUB_LOGIN, 0, 0, 0)), STATUS_SUCCESS);

    usbstack::StackOptions options;
    std::mutex logLock;
    std::vector<std::string> log;
    options.log = [&](const std::string& line) {
        std::lock_guard l(logLock);
        log.push_back(line);
    };
    usbstack::UsbStack stack(device, options);
    std::string why;
    ASSERT_TRUE(stack.start(&why)) << why;
    EXPECT_EQ(stack.ports20(), 2u);
    EXPECT_EQ(stack.ports30(), 2u);

    struct Case {
        const char* name;
        uint32_t address;
        uint8_t speed;
        unsigned port;
        usbstack::Speed seen;
        unsigned maxPacket0;
    };
    const Case cases[] = {
        {"high speed", 5, 2, 1, usbstack::Speed::High, 64},
        {"full speed", 6, 1, 2, usbstack::Speed::Full, 64},
        {"super speed", 7, 3, 3, usbstack::Speed::Super, 512},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(writeAndWait(bindMsg(c.address, c.speed)), STATUS_SUCCESS);
        EXPECT_TRUE(manager.waitFor(MSG_PORT_ASSIGNMENT, c.address, testenv::kPatience));
        // Enumeration goes as far as the driver carries transfers; the device is
        // listed on its port at its speed either way.
        ASSERT_TRUE(stack.waitDevices(
            [&](const auto& list) {
                for (const auto& d : list)
                    if (d.port == c.port && d.state != "enumerating") return true;
                return false;
            },
            testenv::kPatience))
            << joined(log);
        for (const auto& d : stack.devices()) {
            if (d.port == c.port) {
                EXPECT_EQ(d.speed, c.seen);
            }
        }
        const std::string p = std::to_string(c.port);
        EXPECT_TRUE(inOrder(stack.trail(), {"set-feature 4 port " + p, "clear-feature 20 port " + p, "device-add " + p,
                                            "default-endpoint-add " + std::to_string(c.maxPacket0), "enable " + p,
                                            "descriptor device 8"}))
            << joined(stack.trail());
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(writeAndWait(managerMsg(MSG_DEVICE_UNBIND, 0, 0, c.address)), STATUS_SUCCESS);
        ASSERT_TRUE(stack.waitDevices(
            [&](const auto& list) {
                for (const auto& d : list)
                    if (d.port == c.port) return false;
                return true;
            },
            testenv::kPatience))
            << joined(log);
        const std::string p = std::to_string(c.port);
        EXPECT_TRUE(inOrder(stack.trail(), {"abort 0x00", "purge 0x00", "disable " + p, "device-delete " + p}))
            << joined(stack.trail());
    }
    EXPECT_TRUE(kmodel::ucxUsbDevices(device).empty());
    EXPECT_TRUE(stack.faults().empty()) << joined(stack.faults());
    stack.stop();
    manager.stop();
}

// Every plug gives the driver a USB device with an endpoint and its queue; every
// unplug must take them away again, or a controller that runs for months grows
// by a queue with every device plugged in.
TEST_F(StackOnDriver, AThousandPlugsAndUnplugsLeaveTheDriversFrameworkObjectsWhereTheyWere) {
    Settings settings;
    settings.values = {{"USB2Ports", 1}, {"USB3Ports", 1}};
    ASSERT_EQ(start(settings), STATUS_SUCCESS);
    ManagerReader manager([this] { return read(1 << 20); });
    ASSERT_EQ(writeAndWait(managerMsg(MSG_HUB_LOGIN, 0, 0, 0)), STATUS_SUCCESS);
    usbstack::UsbStack stack(device);
    std::string why;
    ASSERT_TRUE(stack.start(&why)) << why;

    // Enumeration stops at the first descriptor, which nobody answers: the
    // device and its default endpoint are made and a transfer waits for the hub,
    // then the unbind fails it and the stack removes the device.
    size_t plugs = 0;
    const Bytes bind = bindMsg(5, 2);  // 64 KiB, the same every time: made once
    const auto plugAndUnplug = [&] {
        ASSERT_EQ(writeAndWait(bind), STATUS_SUCCESS);
        ASSERT_TRUE(manager.waitFor(MSG_CONTROL_TRANSFER, 5, testenv::kPatience, ++plugs));
        ASSERT_EQ(writeAndWait(managerMsg(MSG_DEVICE_UNBIND, 0, 0, 5)), STATUS_SUCCESS);
        ASSERT_TRUE(stack.waitDevices([](const auto& list) { return list.empty(); }, testenv::kPatience));
    };
    using Counts = std::array<long, static_cast<size_t>(kmodel::ObjectKind::Count)>;
    const auto live = [] {
        Counts c{};
        for (size_t k = 0; k < c.size(); ++k) c[k] = kmodel::Framework::liveObjects(static_cast<kmodel::ObjectKind>(k));
        return c;
    };
    plugAndUnplug();  // what only the first plug makes
    const Counts before = live();
    // The counts are compared exactly, so an object kept by every plug shows
    // after the first; the many plugs are there for one kept only when the
    // unbind meets its transfer, or the stack's port requests, in a rarer order.
    // A plug passes from the test to the framework's queue and DPC threads, its
    // timer, the stack's hub thread and the manager's reader and back; under the
    // thread sanitizer each step costs many times more and, on a busy machine,
    // waits for a core: a thousand plugs took 25 s on an idle machine and more
    // than the 300 s time-out beside a loaded suite. A hundred still give a
    // hundred unbinds in whatever orders the threads meet them, each watched by
    // the sanitizer for races besides.
    const int repeats = testenv::kThreadSanitizer ? 100 : 1000;
    for (int i = 0; i < repeats && !HasFatalFailure(); ++i) plugAndUnplug();
    ASSERT_FALSE(HasFatalFailure());
    // Requests in flight (the manager's read, the stack's last port requests)
    // come and go: the counts settle at most where they were.
    const auto flat = [&](const Counts& now) {
        for (size_t k = 0; k < now.size(); ++k)
            if (now[k] > before[k]) return false;
        return true;
    };
    Counts after = live();
    for (auto deadline = std::chrono::steady_clock::now() + testenv::kPatience;
         !flat(after) && std::chrono::steady_clock::now() < deadline;
         after = live())
        std::this_thread::sleep_for(1ms);
    for (size_t k = 0; k < before.size(); ++k)
        EXPECT_LE(after[k], before[k]) << kmodel::kindName(static_cast<kmodel::ObjectKind>(k));
    EXPECT_TRUE(stack.faults().empty()) << joined(stack.faults());
    stack.stop();
    manager.stop();
}

