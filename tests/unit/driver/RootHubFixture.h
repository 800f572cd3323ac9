#pragma once
// The stack's side of the root hub and its USB devices, for the driver's tests:
// root-hub requests with their URBs, the manager's bind and unbind messages, and
// the port-status words as the hub class answers them.

#include <cstring>
#include <memory>
#include <vector>

#include "driver/kernel/Ucx.h"
#include "tests/unit/driver/DriverFixture.h"

struct PortWords {
    uint16_t status;
    uint16_t change;
    bool operator==(const PortWords&) const = default;
};
inline std::ostream& operator<<(std::ostream& o, const PortWords& w) {
    char text[32];
    std::snprintf(text, sizeof(text), "{0x%04x, 0x%04x}", w.status, w.change);
    return o << text;
}

// The answer to one root-hub request.
struct HubAnswer {
    NTSTATUS status = STATUS_PENDING;
    LONG urbStatus = 0;
    Bytes data;  // TransferBufferLength bytes of the buffer as the driver left them
};

// The manager's bind and unbind messages.
inline Bytes deviceBindMsg(uint32_t address, uint8_t speed, uint32_t hubAddress = 11,
                           const std::string& hubName = "hubA") {
    Bytes payload(DEVICE_BIND_MIN_PAYLOAD, 0);
    payload[DEVICE_BIND_OFFSET_SPEED - 33] = speed;
    for (int i = 0; i < 4; ++i)
        payload[DEVICE_BIND_OFFSET_HUB_ADDRESS - 33 + i] = static_cast<uint8_t>(hubAddress >> (8 * i));
    std::memcpy(&payload[DEVICE_BIND_OFFSET_HUB_NAME - 33], hubName.data(), hubName.size());
    return managerMsg(MSG_DEVICE_BIND, 0, 0, address, payload);
}
inline Bytes deviceUnbindMsg(uint32_t address) { return managerMsg(MSG_DEVICE_UNBIND, 0, 0, address, Bytes(4, 0)); }

class RootHubTest : public DriverTest {
protected:
    void TearDown() override {
        senderHandles.clear();
        DriverTest::TearDown();
    }

    // The driver with its device, and the manager logged in.
    NTSTATUS start(const Settings& settings = {}) {
        const NTSTATUS status = DriverTest::start(settings);
        if (NT_SUCCESS(status)) login();
        return status;
    }

    // ---- a sender that does not hold the open session, beside the manager
    enum class Stray { NeverLoggedIn, WithoutHandle, EarlierManager };
    static constexpr Stray kStrays[] = {Stray::NeverLoggedIn, Stray::WithoutHandle, Stray::EarlierManager};
    static const char* nameOf(Stray stray) {
        switch (stray) {
        case Stray::NeverLoggedIn: return "a client that never logged in";
        case Stray::WithoutHandle: return "a sender without a handle of its own";
        case Stray::EarlierManager: return "the manager whose session a later login ended";
        }
        return "?";
    }
    struct Senders {
        WDFFILEOBJECT manager = nullptr;
        WDFFILEOBJECT stray = nullptr;  // null: no handle
    };
    // Starts the driver afresh, logs the manager in through a handle of its own
    // (the earlier manager logs in before it) and gives both senders; their
    // handles live until the next start or the test's end.
    void restartBeside(Stray stray, const Settings& settings, Senders* senders) {
        senderHandles.clear();
        fw.reset();
        ASSERT_EQ(DriverTest::start(settings), STATUS_SUCCESS);
        const auto newHandle = [&] {
            return senderHandles.emplace_back(std::make_unique<kmodel::FileHandle>(device))->object();
        };
        if (stray == Stray::EarlierManager) {
            senders->stray = newHandle();
            ASSERT_NO_FATAL_FAILURE(loginThrough(senders->stray));
        }
        senders->manager = newHandle();
        ASSERT_NO_FATAL_FAILURE(loginThrough(senders->manager));
        if (stray == Stray::NeverLoggedIn) senders->stray = newHandle();
        if (stray == Stray::WithoutHandle) senders->stray = nullptr;
    }

    // A control request to the root hub: the setup packet and a buffer of wLength
    // (or bufferLength) bytes.
    HubAnswer hubControl(kmodel::RootHubCall call, uint16_t wValue, uint16_t wIndex, uint16_t wLength,
                         std::optional<uint32_t> bufferLength = std::nullopt) {
        URB urb{};
        urb.UrbHeader.Function = URB_FUNCTION_CONTROL_TRANSFER;
        urb.UrbHeader.Length = sizeof(URB_CONTROL_TRANSFER);
        urb.UrbHeader.Status = 0x12345678;  // shows whether the driver wrote it
        const USB_DEFAULT_PIPE_SETUP_PACKET setup{0xA3, 0, wValue, wIndex, wLength};
        std::memcpy(urb.UrbControlTransfer.SetupPacket, &setup, sizeof(setup));
        Bytes buffer(bufferLength.value_or(wLength), 0xEE);
        urb.UrbControlTransfer.TransferBuffer = buffer.empty() ? nullptr : buffer.data();
        urb.UrbControlTransfer.TransferBufferLength = static_cast<ULONG>(buffer.size());
        return present(call, &urb, buffer);
    }

    HubAnswer interruptTransfer(uint32_t length) {
        URB urb{};
        urb.UrbHeader.Function = URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;
        Bytes buffer(length, 0xEE);
        urb.UrbBulkOrInterruptTransfer.TransferBuffer = buffer.data();
        urb.UrbBulkOrInterruptTransfer.TransferBufferLength = length;
        urb.UrbBulkOrInterruptTransfer.TransferFlags = USBD_TRANSFER_DIRECTION_IN;
        return present(kmodel::RootHubCall::InterruptTx, &urb, buffer);
    }

    NTSTATUS hubInfo(kmodel::RootHubCall call, void* structure) {
        auto io = kmodel::ucxRootHubRequest(device, call, structure);
        EXPECT_TRUE(io && io->wait(testenv::kPatience));
        return io ? io->result().status : STATUS_PENDING;
    }

    PortWords usb2(uint16_t port) { return words(hubControl(kmodel::RootHubCall::GetPortStatus, 0, port, 4)); }
    PortWords usb3(uint16_t port) { return words(hubControl(kmodel::RootHubCall::GetPortStatus, 2, port, 8)); }
    NTSTATUS setPortFeature(uint16_t selector, uint16_t wIndex) {
        return hubControl(kmodel::RootHubCall::SetPortFeature, selector, wIndex, 0).status;
    }
    NTSTATUS clearPortFeature(uint16_t selector, uint16_t port) {
        return hubControl(kmodel::RootHubCall::ClearPortFeature, selector, port, 0).status;
    }
    // Clears every change bit the stack would see on the port.
    void clearChanges(uint16_t port) {
        for (uint16_t selector : {C_PORT_CONNECTION, C_PORT_ENABLE, C_PORT_RESET, C_PORT_LINK_STATE, C_BH_PORT_RESET})
            EXPECT_EQ(clearPortFeature(selector, port), STATUS_SUCCESS);
    }

    // ---- the manager's messages
    static Bytes bindMsg(uint32_t address, uint8_t speed, uint32_t hubAddress = 11, const std::string& hubName = "hubA") {
        return deviceBindMsg(address, speed, hubAddress, hubName);
    }
    static Bytes unbindMsg(uint32_t address) { return deviceUnbindMsg(address); }
    static Bytes assignmentMsg(uint32_t address, uint32_t port) {
        return managerMsg(MSG_PORT_ASSIGNMENT, 0, 0, address,
                          {static_cast<uint8_t>(port), static_cast<uint8_t>(port >> 8), 0, 0});
    }
    static Bytes portListMsg(const std::u16string& text) {
        Bytes payload(text.size() * 2);
        if (!payload.empty()) std::memcpy(payload.data(), text.data(), payload.size());
        return managerMsg(MSG_ASSIGNED_PORT_MAPPING, 0, 0, 0, payload);
    }

    unsigned portChanges() {
        kmodel::UcxControllerView view;
        EXPECT_TRUE(kmodel::ucxController(device, &view));
        return view.portChanged;
    }

    // Moves the virtual clock and lets the timers that came due finish.
    void advance(unsigned ms) {
        fw->advanceClock(ms * 10000ull);
        EXPECT_TRUE(fw->waitTimersIdle(testenv::kPatience));
    }

    std::vector<std::unique_ptr<kmodel::FileHandle>> senderHandles;

private:
    HubAnswer present(kmodel::RootHubCall call, URB* urb, Bytes& buffer) {
        HubAnswer a;
        auto io = kmodel::ucxRootHubRequest(device, call, urb);
        if (!io || !io->wait(testenv::kPatience)) {
            ADD_FAILURE() << "the root hub did not answer";
            return a;
        }
        a.status = io->result().status;
        a.urbStatus = urb->UrbHeader.Status;
        const ULONG n = std::min<ULONG>(urb->UrbBulkOrInterruptTransfer.TransferBufferLength, static_cast<ULONG>(buffer.size()));
        a.data.assign(buffer.begin(), buffer.begin() + n);
        return a;
    }
    static PortWords words(const HubAnswer& a) {
        EXPECT_EQ(a.status, STATUS_SUCCESS);
        if (a.data.size() < 4) return {0xFFFF, 0xFFFF};
        return {static_cast<uint16_t>(a.data[0] | a.data[1] << 8), static_cast<uint16_t>(a.data[2] | a.data[3] << 8)};
    }
};
