// The host-controller extension's controller: what it refuses at creation, one
// controller and one root hub per device, and the reset handshake.

#include <cstring>

#include "driver/kernel/IoCall.h"
#include "driver/kernel/ModelDevice.h"
#include "driver/kernel/Ucx.h"
#include "tests/unit/driver_kernel/KernelFixture.h"

namespace {

NTSTATUS QueryCapability(UCXCONTROLLER, PGUID, ULONG, PVOID, PULONG) { return STATUS_SUCCESS; }
NTSTATUS FrameNumber(UCXCONTROLLER, PULONG) { return STATUS_SUCCESS; }
NTSTATUS UsbDeviceAdd(UCXCONTROLLER, PUCXUSBDEVICE_INFO, PUCXUSBDEVICE_INIT) { return STATUS_SUCCESS; }
std::atomic<int> resets{0};
VOID Reset(UCXCONTROLLER controller) {
    ++resets;
    UCX_CONTROLLER_RESET_COMPLETE_INFO info;
    UCX_CONTROLLER_RESET_COMPLETE_INFO_INIT(&info, UcxControllerStatePreserved, FALSE);
    UcxControllerResetComplete(controller, &info);
}
VOID HubRequest(UCXROOTHUB, WDFREQUEST request) { WdfRequestComplete(request, STATUS_SUCCESS); }

UCX_CONTROLLER_CONFIG controllerConfig() {
    UCX_CONTROLLER_CONFIG c;
    UCX_CONTROLLER_CONFIG_INIT(&c, QueryCapability, FrameNumber, UsbDeviceAdd, Reset);
    std::strcpy(c.FriendlyName, "test controller");
    return c;
}

UCX_ROOTHUB_CONFIG hubConfig() {
    UCX_ROOTHUB_CONFIG c;
    UCX_ROOTHUB_CONFIG_INIT(&c, HubRequest, HubRequest, HubRequest, HubRequest, HubRequest, HubRequest, HubRequest,
                            HubRequest, HubRequest, HubRequest, HubRequest);
    return c;
}

class UcxControllerTest : public KernelTest {
protected:
    // A device whose init the extension set up, as a host controller's device-add makes it.
    WDFDEVICE controllerDevice() {
        testDeviceInit = [](PWDFDEVICE_INIT init) { EXPECT_EQ(UcxInitializeDeviceInit(init), STATUS_SUCCESS); };
        return startDevice();
    }
};

TEST_F(UcxControllerTest, AControllerNeedsItsCallbacksAndATerminatedNameAndIsOnePerDevice) {
    WDFDEVICE device = controllerDevice();
    struct Case {
        const char* name;
        void (*spoil)(UCX_CONTROLLER_CONFIG&);
    } refused[] = {
        {"no capability callback", [](UCX_CONTROLLER_CONFIG& c) { c.EvtControllerQueryUsbCapability = nullptr; }},
        {"no reset callback", [](UCX_CONTROLLER_CONFIG& c) { c.EvtControllerReset = nullptr; }},
        {"a name that fills its field", [](UCX_CONTROLLER_CONFIG& c) { std::memset(c.FriendlyName, 'n', sizeof(c.FriendlyName)); }},
        {"an uninitialised size", [](UCX_CONTROLLER_CONFIG& c) { c.Size = 0; }},
    };
    for (const auto& r : refused) {
        SCOPED_TRACE(r.name);
        UCX_CONTROLLER_CONFIG c = controllerConfig();
        r.spoil(c);
        UCXCONTROLLER controller = nullptr;
        EXPECT_EQ(UcxControllerCreate(device, &c, WDF_NO_OBJECT_ATTRIBUTES, &controller), STATUS_INVALID_PARAMETER);
    }
    EXPECT_FALSE(kmodel::ucxController(device, nullptr));

    UCX_CONTROLLER_CONFIG c = controllerConfig();
    UCXCONTROLLER controller = nullptr;
    ASSERT_EQ(UcxControllerCreate(device, &c, WDF_NO_OBJECT_ATTRIBUTES, &controller), STATUS_SUCCESS);
    UCXCONTROLLER second = nullptr;
    EXPECT_EQ(UcxControllerCreate(device, &c, WDF_NO_OBJECT_ATTRIBUTES, &second), STATUS_INVALID_DEVICE_STATE);

    UCX_ROOTHUB_CONFIG h = hubConfig();
    UCXROOTHUB hub = nullptr, hub2 = nullptr;
    ASSERT_EQ(UcxRootHubCreate(controller, &h, WDF_NO_OBJECT_ATTRIBUTES, &hub), STATUS_SUCCESS);
    EXPECT_EQ(UcxRootHubCreate(controller, &h, WDF_NO_OBJECT_ATTRIBUTES, &hub2), STATUS_INVALID_DEVICE_STATE);
    UcxRootHubPortChanged(hub);

    kmodel::UcxControllerView view;
    ASSERT_TRUE(kmodel::ucxController(device, &view));
    EXPECT_STREQ(view.config.FriendlyName, "test controller");
    EXPECT_EQ(view.rootHub, hub);
    EXPECT_EQ(view.portChanged, 1u);

    // The controller goes with its device, and with it the extension's record.
    fw->unload();
    EXPECT_FALSE(kmodel::ucxController(device, nullptr));
}

// The extension's own part of the device is set up in the device-init, before
// the device exists: a controller on a device made without it is refused, and
// so is setting up an init that a device was created from already.
TEST_F(UcxControllerTest, AControllerNeedsADeviceWhoseInitTheExtensionSetUp) {
    expectNoAssertions = false;
    WDFDEVICE device = startDevice();  // a device-add that leaves the extension out
    UCX_CONTROLLER_CONFIG c = controllerConfig();
    UCXCONTROLLER controller = nullptr;
    EXPECT_EQ(UcxControllerCreate(device, &c, WDF_NO_OBJECT_ATTRIBUTES, &controller), STATUS_INVALID_DEVICE_STATE);
    EXPECT_TRUE(anyAssertion("UcxControllerCreate: the device-init was not set up with UcxInitializeDeviceInit"));
    EXPECT_FALSE(kmodel::ucxController(device, nullptr));

    // An init that a device was created from (the framework marks it used).
    WDFDEVICE_INIT late;
    late.used = true;
    EXPECT_EQ(UcxInitializeDeviceInit(&late), STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(anyAssertion("UcxInitializeDeviceInit: no device-init, or one a device was created from already"));
}

TEST_F(UcxControllerTest, TheExtensionAsksForAResetFromItsOwnThreadAndRecordsItsCompletion) {
    WDFDEVICE device = controllerDevice();
    UCX_CONTROLLER_CONFIG c = controllerConfig();
    UCXCONTROLLER controller = nullptr;
    ASSERT_EQ(UcxControllerCreate(device, &c, WDF_NO_OBJECT_ATTRIBUTES, &controller), STATUS_SUCCESS);
    const int before = resets;
    ASSERT_TRUE(kmodel::ucxResetController(device));
    ASSERT_TRUE(kmodel::ucxWaitResets(device, 1, std::chrono::seconds(5)));
    EXPECT_EQ(resets, before + 1);
    kmodel::UcxControllerView view;
    ASSERT_TRUE(kmodel::ucxController(device, &view));
    EXPECT_EQ(view.lastReset.UcxControllerState, UcxControllerStatePreserved);
    EXPECT_EQ(view.lastReset.UcxCoordinated, FALSE);
}

TEST_F(UcxControllerTest, TheExtensionDeclinesDeviceControlsItDoesNotServe) {
    WDFDEVICE device = controllerDevice();
    UCX_CONTROLLER_CONFIG c = controllerConfig();
    UCXCONTROLLER controller = nullptr;
    ASSERT_EQ(UcxControllerCreate(device, &c, WDF_NO_OBJECT_ATTRIBUTES, &controller), STATUS_SUCCESS);
    // The test driver's device has no default queue: hand a request in through a queue of its own.
    WDF_IO_QUEUE_CONFIG qc;
    WDF_IO_QUEUE_CONFIG_INIT(&qc, WdfIoQueueDispatchManual);
    WDFQUEUE queue = nullptr;
    ASSERT_EQ(WdfIoQueueCreate(device, &qc, WDF_NO_OBJECT_ATTRIBUTES, &queue), STATUS_SUCCESS);
    auto call = kmodel::IoCall::internalControl(queue, 0x220003, nullptr);
    WDFREQUEST request = nullptr;
    ASSERT_EQ(WdfIoQueueRetrieveNextRequest(queue, &request), STATUS_SUCCESS);
    EXPECT_EQ(UcxIoDeviceControl(device, request, 0, 0, 0x12345678), FALSE);
    EXPECT_FALSE(call->done()) << "a declined request stays with the driver";
    WdfRequestComplete(request, STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_TRUE(call->wait(std::chrono::seconds(5)));
}

}  // namespace
