// The controller's set-up: port counts from the settings, names and interface,
// the controller and root hub, the capability table, the frame clock and reset.

#include <cstring>

#include "driver/kernel/NameSpace.h"
#include "tests/unit/driver/DriverFixture.h"

namespace {

// Each case loads the driver on a new framework; the counts from the settings are kept only when
// both values are present and their sum is at most 255, otherwise both ports counts fall back to
// 127, as in "0xFFFFFFFF + 2", which would wrap to 1 in 32 bits yet still gives the defaults.
TEST_F(DriverTest, PortCountsComeFromTheSettingsOnlyWhenBothFitTogether) {
    struct Case {
        const char* name;
        std::map<std::string, uint32_t> values;
        int usb2, usb3;
    } cases[] = {
        {"no settings", {}, 127, 127},
        {"eight and four", {{"USB2Ports", 8}, {"USB3Ports", 4}}, 8, 4},
        {"all USB 2", {{"USB2Ports", 255}, {"USB3Ports", 0}}, 255, 0},
        {"sum above 255", {{"USB2Ports", 200}, {"USB3Ports", 100}}, 127, 127},
        {"only one value", {{"USB2Ports", 8}}, 127, 127},
        {"one count above 255 alone", {{"USB2Ports", 256}, {"USB3Ports", 0}}, 127, 127},
        {"a sum that wraps in 32 bits", {{"USB2Ports", 0xFFFFFFFFu}, {"USB3Ports", 2}}, 127, 127},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The aggregate fills DriverSettings in declaration order: values, takenNames,
        // virtualClock, failCalls, lineSink.
        ASSERT_EQ(start(Settings{c.values, {}, false, {}, {}}), STATUS_SUCCESS);
        EXPECT_EQ(ctx->Usb2Ports, c.usb2);
        EXPECT_EQ(ctx->Usb3Ports, c.usb3);
        // For "eight and four" the total is 12, so records 0 to 11 are checked and record 12 must
        // be empty; for "all USB 2" the total is 255 and the check beyond the last port is
        // skipped.
        const int total = c.usb2 + c.usb3;
        for (int i = 0; i < total; ++i) {
            const PORT_RECORD& p = ctx->Ports[i];
            // Port numbers are 1-based: record i holds port i + 1, and each of its three timers
            // carries that same number in its context.
            ASSERT_EQ(p.PortNumber, i + 1);
            ASSERT_NE(p.Lock, nullptr);
            for (WDFTIMER t : {p.ResetTimer, p.WarmResetTimer, p.LinkStateTimer}) {
                ASSERT_NE(t, nullptr);
                ASSERT_EQ(WdfObjectGet_TIMER_CONTEXT(t)->PortNumber, i + 1);
            }
        }
        if (total < 255) {
            EXPECT_EQ(ctx->Ports[total].PortNumber, 0) << "no record beyond the ports";
            EXPECT_EQ(ctx->Ports[total].Lock, nullptr);
        }
        // The framework is dropped before the next case so start() can build a new one; each start
        // also writes a fresh service key through its serial counter, so one case's settings never
        // leak into the next.
        fw.reset();
    }
}

TEST_F(DriverTest, TheDeviceTakesTheFirstFreeLinkFromItsStartIndexAndPublishesItsInterface) {
    struct Case {
        const char* name;
        std::map<std::string, uint32_t> values;
        std::vector<std::u16string> taken;
        std::vector<std::u16string> links;
    } cases[] = {
        {"first free from 0", {}, {}, {u"\\??\\HCD0"}},
        {"index 0 taken", {}, {u"\\??\\HCD0"}, {u"\\??\\HCD1"}},
        {"start index 5", {{"HCD", 5}}, {}, {u"\\??\\HCD5"}},
        {"start index 300 taken: no other tried", {{"HCD", 300}}, {u"\\??\\HCD300"}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(start(Settings{c.values, c.taken, false, {}, {}}), STATUS_SUCCESS);
        auto* names = fw->memoryNames();
        // The device name is the same whichever link the device ends up with.
        EXPECT_TRUE(names->hasName(u"\\Device\\velm_hcd3"));
        EXPECT_EQ(names->symbolicLinks(device), c.links);
        EXPECT_EQ(names->deviceInterfaces(device), std::vector<std::string>{"{925E81BD-009B-4FA7-B732-EBBA3150A051}"});
        fw.reset();
    }
}

// Set-up logs one load line from DriverEntry, and the UCX controller and root hub are registered
// with the driver's own callbacks and both carry the device in their context.
TEST_F(DriverTest, TheControllerAndRootHubCarryTheirCallbacksAndName) {
    ASSERT_EQ(start(), STATUS_SUCCESS);
    auto loaded = linesWith(") successfully loaded");
    ASSERT_EQ(loaded.size(), 1u);
    EXPECT_EQ(loaded[0].rfind("[velm3] INFO :DriverEntry(line ", 0), 0u) << loaded[0];
    EXPECT_NE(loaded[0].find(") Velmora Plus Host Controller ("), std::string::npos) << loaded[0];
    kmodel::UcxControllerView view;
    ASSERT_TRUE(kmodel::ucxController(device, &view));
    EXPECT_STREQ(view.config.FriendlyName, "Velmora Plus Host Controller");
    EXPECT_EQ(view.config.EvtControllerQueryUsbCapability, &EvtControllerQueryUsbCapability);
    EXPECT_EQ(view.config.EvtControllerGetCurrentFrameNumber, &EvtControllerGetCurrentFrameNumber);
    EXPECT_EQ(view.config.EvtControllerUsbDeviceAdd, &EvtControllerUsbDeviceAdd);
    EXPECT_EQ(view.config.EvtControllerReset, &EvtControllerReset);
    EXPECT_EQ(WdfObjectGet_UCX_CONTEXT(view.controller)->Device, device);
    ASSERT_EQ(view.rootHub, ctx->RootHub);
    EXPECT_EQ(WdfObjectGet_UCX_CONTEXT(view.rootHub)->Device, device);
    // The root hub presents one control URB callback while its single control URB handler is left
    // null; the interrupt and 3.0 port-info handlers are set.
    EXPECT_EQ(view.rootHubConfig.NumberOfPresentedControlUrbCallbacks, 1u);
    EXPECT_EQ(view.rootHubConfig.EvtRootHubControlUrb, nullptr);
    EXPECT_EQ(view.rootHubConfig.EvtRootHubInterruptTx, &EvtRootHubInterruptTx);
    EXPECT_EQ(view.rootHubConfig.EvtRootHubGet30PortInfo, &EvtUcxRootHubGet30PortInfo);
}

// Each named creation fails once with STATUS_INSUFFICIENT_RESOURCES; start() must return that
// status and EvtDeviceAdd must log it, as 0xc000009a, in exactly one error line.
TEST_F(DriverTest, AFailedCreationEndsSetUpWithItsLoggedStatus) {
    for (const char* call :
         {"UcxInitializeDeviceInit", "UcxControllerCreate", "WdfDpcCreate", "UcxRootHubCreate", "WdfSpinLockCreate"}) {
        SCOPED_TRACE(call);
        Settings s;
        s.failCalls = {call};
        EXPECT_EQ(start(s), STATUS_INSUFFICIENT_RESOURCES);
        auto lines = linesWith(") 0xc000009a");
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].rfind("[velm3] ERROR:EvtDeviceAdd(line ", 0), 0u) << lines[0];
        fw.reset();
    }
}

// Every known capability answers with its status and one INFO line, only the two connection-speed
// ones are supported, and none of them touches the output buffer or reports a size other than 0.
TEST_F(DriverTest, TheCapabilityTableAnswersWithoutWritingTheBuffer) {
    ASSERT_EQ(start(), STATUS_SUCCESS);
    kmodel::UcxControllerView view;
    ASSERT_TRUE(kmodel::ucxController(device, &view));
    struct Case {
        const GUID* guid;
        NTSTATUS status;
        const char* line;
    } cases[] = {
        {&GUID_USB_CAPABILITY_CHAINED_MDLS, STATUS_NOT_SUPPORTED, "GUID_USB_CAPABILITY_CHAINED_MDLS *NOT* supported"},
        {&GUID_USB_CAPABILITY_STATIC_STREAMS, STATUS_NOT_SUPPORTED, "GUID_USB_CAPABILITY_STATIC_STREAMS *NOT* supported"},
        {&GUID_USB_CAPABILITY_SELECTIVE_SUSPEND, STATUS_NOT_SUPPORTED,
         "GUID_USB_CAPABILITY_SELECTIVE_SUSPEND *NOT* supported"},
        {&GUID_USB_CAPABILITY_FUNCTION_SUSPEND, STATUS_NOT_SUPPORTED, "GUID_USB_CAPABILITY_FUNCTION_SUSPEND not supported"},
        {&GUID_USB_CAPABILITY_HIGH_BANDWIDTH_ISOCH, STATUS_NOT_SUPPORTED,
         "GUID_USB_CAPABILITY_HIGH_BANDWIDTH_ISOCH *NOT* supported"},
        {&GUID_USB_CAPABILITY_DEVICE_CONNECTION_HIGH_SPEED_COMPATIBLE, STATUS_SUCCESS,
         "GUID_USB_CAPABILITY_DEVICE_CONNECTION_HIGH_SPEED_COMPATIBLE *IS* supported"},
        {&GUID_USB_CAPABILITY_DEVICE_CONNECTION_SUPER_SPEED_COMPATIBLE, STATUS_SUCCESS,
         "GUID_USB_CAPABILITY_DEVICE_CONNECTION_SUPER_SPEED_COMPATIBLE *IS* supported"},
        {&GUID_USB_CAPABILITY_CLEAR_TT_BUFFER_ON_ASYNC_TRANSFER_CANCEL, STATUS_NOT_SUPPORTED,
         "GUID_USB_CAPABILITY_CLEAR_TT_BUFFER_ON_ASYNC_TRANSFER_CANCEL *NOT* supported"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        // Lines are cleared per case so that exactly one matching line counts for this query
        // alone.
        fw->clearDebugLines();
        GUID g = *c.guid;
        uint8_t out[16];
        // The buffer is filled with 0xEE and the result preset to 99, so any write to the buffer
        // or any size left unset shows up.
        std::memset(out, 0xEE, sizeof(out));
        ULONG result = 99;
        EXPECT_EQ(view.config.EvtControllerQueryUsbCapability(view.controller, &g, sizeof(out), out, &result), c.status);
        EXPECT_EQ(result, 0u);
        EXPECT_EQ(out[0], 0xEE);
        auto lines = linesWith(c.line);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].rfind("[velm3] INFO :EvtControllerQueryUsbCapability(line ", 0), 0u) << lines[0];
    }
    // An unknown GUID, queried with no buffer at all, returns STATUS_NOT_IMPLEMENTED and logs a
    // warning that names the GUID in its braced text form.
    GUID unknown = {0x0123ABCD, 0x4567, 0x89EF, {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}};
    ULONG result = 99;
    EXPECT_EQ(view.config.EvtControllerQueryUsbCapability(view.controller, &unknown, 0, nullptr, &result),
              STATUS_NOT_IMPLEMENTED);
    auto lines = linesWith("Unhandled GUID_USB_CAPABILITY {0123ABCD-4567-89EF-0123-456789ABCDEF}");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("[velm3] WARN :EvtControllerQueryUsbCapability(line ", 0), 0u) << lines[0];
}

// The clock counts 100 ns units, 10000 to a millisecond, and the frame is the millisecond count
// modulo 2048: 20475000 is frame 2047, 10000 more gives 2048 which wraps to 0, and 9999 more gives
// 20494999, that is 2049 ms, frame 1.
TEST_F(DriverTest, TheFrameNumberCountsMillisecondsAndWrapsAt2048) {
    Settings s;
    s.virtualClock = true;
    ASSERT_EQ(start(s), STATUS_SUCCESS);
    kmodel::UcxControllerView view;
    ASSERT_TRUE(kmodel::ucxController(device, &view));
    auto frame = [&] {
        ULONG f = 0xFFFF;
        EXPECT_EQ(view.config.EvtControllerGetCurrentFrameNumber(view.controller, &f), STATUS_SUCCESS);
        return f;
    };
    fw->setClock(2047ull * 10000 + 5000);  // half-way through frame 2047
    EXPECT_EQ(frame(), 2047u);
    fw->advanceClock(10000);
    EXPECT_EQ(frame(), 0u) << "1 ms later the number has wrapped";
    fw->advanceClock(9999);
    EXPECT_EQ(frame(), 1u);
    const ULONG before = frame();
    fw->advanceClock(2048ull * 10000);
    EXPECT_EQ(frame(), before) << "2048 ms later";
}

// A reset asked of UCX reaches EvtControllerReset, which logs a warning; the test then waits for
// one completed reset and expects one port change and a completion reporting the state as lost and
// the reset as coordinated.
TEST_F(DriverTest, AControllerResetReportsAPortChangeAndCompletesTheReset) {
    ASSERT_EQ(start(), STATUS_SUCCESS);
    ASSERT_TRUE(kmodel::ucxResetController(device));
    ASSERT_TRUE(fw->waitForDebugLine("[velm3] WARN :EvtControllerReset(line ", 5s));
    ASSERT_TRUE(kmodel::ucxWaitResets(device, 1, 5s));
    kmodel::UcxControllerView view;
    ASSERT_TRUE(kmodel::ucxController(device, &view));
    EXPECT_EQ(view.resetsCompleted, 1u);
    EXPECT_EQ(view.portChanged, 1u);
    EXPECT_EQ(view.lastReset.UcxControllerState, UcxControllerStateLost);
    EXPECT_EQ(view.lastReset.UcxCoordinated, TRUE);
}

}  // namespace
