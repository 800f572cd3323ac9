#pragma once
// The driver loaded on a framework of its own, with its Parameters key written
// first, and the manager's side of the channel as a caller of device controls.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "driver/DriverEntryPoints.h"
#include "driver/kernel/Framework.h"
#include "driver/kernel/IoCall.h"
#include "platform/RegistryKey.h"
#include "tests/support/TestEnv.h"

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

// A message as the manager writes it: the 33-byte header and the payload.
inline Bytes managerMsg(uint8_t type, uint64_t handlerClass, uint32_t requestId, uint32_t address,
                        const Bytes& payload = {}, std::optional<uint32_t> announced = std::nullopt) {
    Bytes b(33, 0);
    b[0] = type;
    const uint32_t length = announced.value_or(static_cast<uint32_t>(payload.size()));
    for (int i = 0; i < 4; ++i) {
        b[5 + i] = static_cast<uint8_t>(requestId >> (8 * i));
        b[25 + i] = static_cast<uint8_t>(address >> (8 * i));
        b[29 + i] = static_cast<uint8_t>(length >> (8 * i));
    }
    for (int i = 0; i < 8; ++i) b[17 + i] = static_cast<uint8_t>(handlerClass >> (8 * i));
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}

class DpcProcessorsHeld;
struct HELD_PROCESSOR {
    DpcProcessorsHeld* hold;
};
WDF_DECLARE_CONTEXT_TYPE(HELD_PROCESSOR)

// Every processor of the model busy with a DPC of its own until released (at
// the latest when this goes), so that a DPC queued meanwhile, the completion
// DPC above all, waits to run: what it is to complete waits with it.
class DpcProcessorsHeld {
public:
    explicit DpcProcessorsHeld(WDFDEVICE device) {
        WDF_DPC_CONFIG config;
        WDF_DPC_CONFIG_INIT(&config, hold);
        WDF_OBJECT_ATTRIBUTES attributes;
        WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attributes, HELD_PROCESSOR);
        attributes.ParentObject = device;
        for (size_t i = 0; i < kmodel::Framework::kDpcThreads; ++i) {
            WDFDPC dpc = nullptr;
            EXPECT_EQ(WdfDpcCreate(&config, &attributes, &dpc), STATUS_SUCCESS);
            WdfObjectGet_HELD_PROCESSOR(dpc)->hold = this;
            const bool queued = WdfDpcEnqueue(dpc);
            EXPECT_TRUE(queued);
            std::lock_guard l(lock);
            enqueued += queued ? 1 : 0;
        }
        std::unique_lock l(lock);
        EXPECT_TRUE(cv.wait_for(l, testenv::kPatience, [this] { return held == kmodel::Framework::kDpcThreads; }))
            << "the processors were never all held";
    }
    ~DpcProcessorsHeld() { release(); }
    DpcProcessorsHeld(const DpcProcessorsHeld&) = delete;
    DpcProcessorsHeld& operator=(const DpcProcessorsHeld&) = delete;

    // Lets the processors go; returns once every DPC of this has run and
    // returned (one that started late, too).
    void release() {
        std::unique_lock l(lock);
        released = true;
        cv.notify_all();
        cv.wait(l, [this] { return finished == enqueued; });
    }

private:
    static VOID hold(WDFDPC dpc) {
        DpcProcessorsHeld* h = WdfObjectGet_HELD_PROCESSOR(dpc)->hold;
        std::unique_lock l(h->lock);
        ++h->held;
        h->cv.notify_all();
        h->cv.wait(l, [h] { return h->released; });
        ++h->finished;
        h->cv.notify_all();
    }

    std::mutex lock;
    std::condition_variable cv;
    size_t enqueued = 0;
    size_t held = 0;
    size_t finished = 0;
    bool released = false;
};

struct DriverSettings {
    std::map<std::string, uint32_t> values;
    std::vector<std::u16string> takenNames;
    bool virtualClock = false;
    std::vector<std::string> failCalls;  // each fails once with STATUS_INSUFFICIENT_RESOURCES
    // Sees every line the driver prints, on the thread that printed it.
    std::function<void(const std::string&)> lineSink;
};

class DriverTest : public ::testing::Test {
protected:
    using Settings = DriverSettings;


    void TearDown() override {
        fw.reset();
        EXPECT_EQ(kmodel::Framework::liveObjects(), 0) << "objects outlived their framework";
        std::lock_guard l(assertLock);
        EXPECT_TRUE(recorded.empty()) << recorded.front();
    }

    // Loads the driver with these Parameters values and adds its device.
    NTSTATUS start() { return start(Settings{}); }
    NTSTATUS start(const Settings& settings) {
        static std::atomic<int> serial{0};
        const std::string service = "velm3hc_test" + std::to_string(++serial);
        auto key = platform::RegistryKey::create(platform::RegistryRoot::LocalMachine,
                                                 "System\\Services\\" + service + "\\Parameters");
        EXPECT_TRUE(key);
        for (auto& [name, value] : settings.values) EXPECT_TRUE(key->writeDword(name, value));
        kmodel::FrameworkOptions options;
        options.virtualClock = settings.virtualClock;
        options.lineSink = settings.lineSink;
        fw = std::make_unique<kmodel::Framework>(options);
        fw->setAssertionHandler([this](const std::string& what) {
            std::lock_guard l(assertLock);
            recorded.push_back(what);
        });
        for (auto& c : settings.failCalls) fw->failCall(c, STATUS_INSUFFICIENT_RESOURCES);
        for (auto& n : settings.takenNames) fw->memoryNames()->presetExisting(n);
        EXPECT_EQ(fw->loadDriver(DriverEntry, u"\\Registry\\Machine\\System\\Services\\" +
                                                  std::u16string(service.begin(), service.end())),
                  STATUS_SUCCESS);
        NTSTATUS status = fw->addDevice(&device);
        if (NT_SUCCESS(status)) ctx = VelmControllerContext(device);
        return status;
    }

    // ---- the manager's side
    // The manager logs in and reads the answer: messages reach only a manager
    // that logged in.
    void login() {
        ASSERT_EQ(writeAndWait(managerMsg(MSG_HUB_LOGIN, 0, 0, 0)), STATUS_SUCCESS);
        ASSERT_EQ(readOne(), managerMsg(MSG_HUB_LOGIN_ACK, 0, 0, 0, {0x00, 0x03}));
    }
    std::shared_ptr<kmodel::IoCall> write(const Bytes& msg) {
        return kmodel::IoCall::deviceControl(device, IOCTL_HCD_USERSPACE_TX, msg, 0);
    }
    NTSTATUS writeAndWait(const Bytes& msg) {
        auto call = write(msg);
        EXPECT_TRUE(call->wait(testenv::kPatience));
        return call->result().status;
    }
    std::shared_ptr<kmodel::IoCall> read(size_t capacity = 4096) {
        return kmodel::IoCall::deviceControl(device, IOCTL_HCD_USERSPACE_RX, {}, capacity);
    }
    // The message a completed read delivered.
    static Bytes delivered(const kmodel::IoCall& call) {
        auto r = call.result();
        EXPECT_EQ(r.status, STATUS_SUCCESS);
        if (r.information > r.output.size()) return {};
        return Bytes(r.output.begin(), r.output.begin() + static_cast<long>(r.information));
    }
    Bytes readOne() {
        auto call = read();
        EXPECT_TRUE(call->wait(testenv::kPatience)) << "no message for the manager";
        return call->done() ? delivered(*call) : Bytes{};
    }

    // ---- a client with a handle of its own: its file object (null for none)
    std::shared_ptr<kmodel::IoCall> callThrough(WDFFILEOBJECT file, ULONG code, const Bytes& in, size_t out) {
        auto call = kmodel::IoCall::deviceControl(device, code, in, out, {}, file);
        EXPECT_TRUE(call->wait(testenv::kPatience));
        return call;
    }
    NTSTATUS writeThrough(WDFFILEOBJECT file, const Bytes& msg) {
        return callThrough(file, IOCTL_HCD_USERSPACE_TX, msg, 0)->result().status;
    }
    Bytes readThrough(WDFFILEOBJECT file) {
        auto call = callThrough(file, IOCTL_HCD_USERSPACE_RX, {}, 4096);
        return call->done() ? delivered(*call) : Bytes{};
    }
    void loginThrough(WDFFILEOBJECT file) {
        ASSERT_EQ(writeThrough(file, managerMsg(MSG_HUB_LOGIN, 0, 0, 0)), STATUS_SUCCESS);
        ASSERT_EQ(readThrough(file), managerMsg(MSG_HUB_LOGIN_ACK, 0, 0, 0, {0x00, 0x03}));
    }

    // ---- requests waiting for the hub
    // As the driver leaves one there: its message was decided on port 1 as the
    // port is now, in the session open now (what a cancel's abort is held to).
    std::shared_ptr<kmodel::IoCall> pendingRequest(ULONG requestId, ULONG address, UCHAR endpoint = 0x81,
                                                   UCHAR attributes = 2) {
        auto call = kmodel::IoCall::internalControl(ctx->PendingQueue, 0x220003, nullptr);
        WDF_OBJECT_ATTRIBUTES a;
        WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&a, REQUEST_CONTEXT);
        PVOID context = nullptr;
        EXPECT_EQ(WdfObjectAllocateContext(call->request(), &a, &context), STATUS_SUCCESS);
        auto* rc = static_cast<REQUEST_CONTEXT*>(context);
        rc->RequestId = requestId;
        rc->DeviceAddress = address;
        rc->bEndpointAddress = endpoint;
        rc->bmAttributes = attributes;
        ULONG generation = 0;
        PortDeviceAddressAndGeneration(device, 1, &generation);
        rc->Gate = POST_GATE{ManagerSession(ctx), 1, generation};
        return call;
    }

    // ---- the driver's log
    std::vector<std::string> linesWith(const std::string& text) const {
        std::vector<std::string> out;
        for (auto& l : fw->debugLines())
            if (l.find(text) != std::string::npos) out.push_back(l);
        return out;
    }
    bool logged(const std::string& text) const { return !linesWith(text).empty(); }

    std::unique_ptr<kmodel::Framework> fw;
    WDFDEVICE device = nullptr;
    WDF_CONTROLLER_CONTEXT* ctx = nullptr;

private:
    std::mutex assertLock;
    std::vector<std::string> recorded;
};
