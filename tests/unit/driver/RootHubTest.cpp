// The root hub as the stack above and the manager use it: port information,
// binds on the ports of their speed with the manager's port assignment, the
// port-status words through connection, reset, warm reset, link state and
// unplug, the change bitmap, pinned ports from the assigned list, and the
// controller reset.

#include <algorithm>
#include <array>
#include <atomic>
#include <thread>

#include "tests/unit/driver/RootHubFixture.h"

namespace {

using kmodel::RootHubCall;

DriverSettings ports(uint32_t usb2, uint32_t usb3, bool virtualClock = false) {
    DriverSettings s;
    s.values = {{"USB2Ports", usb2}, {"USB3Ports", usb3}};
    s.virtualClock = virtualClock;
    return s;
}

TEST_F(RootHubTest, RootHubAndPortInformationDescribeBothPortRanges) {
    ASSERT_EQ(start(ports(8, 4)), STATUS_SUCCESS);

    ROOTHUB_INFO info{};
    info.Size = sizeof(info);
    ASSERT_EQ(hubInfo(RootHubCall::GetInfo, &info), STATUS_SUCCESS);
    EXPECT_EQ(info.ControllerType, ControllerTypeSoftXhci);
    EXPECT_EQ(info.NumberOf20Ports, 8);
    EXPECT_EQ(info.NumberOf30Ports, 4);
    EXPECT_EQ(info.MaxU1ExitLatency, 255);
    EXPECT_EQ(info.MaxU2ExitLatency, 255);

    std::array<ROOTHUB_20PORT_INFO, 8> p20{};
    std::array<ROOTHUB_20PORT_INFO*, 8> p20list;
    for (size_t i = 0; i < p20.size(); ++i) p20list[i] = &p20[i];
    ROOTHUB_20PORTS_INFO info20{sizeof(info20), 8, sizeof(ROOTHUB_20PORT_INFO), p20list.data()};
    ASSERT_EQ(hubInfo(RootHubCall::Get20PortInfo, &info20), STATUS_SUCCESS);
    for (size_t i = 0; i < p20.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(p20[i].PortNumber, i + 1);
        EXPECT_EQ(p20[i].MinorRevision, 1);
        EXPECT_EQ(p20[i].HubDepth, 1);
        EXPECT_EQ(p20[i].Removable, 't');
        EXPECT_EQ(p20[i].IntegratedHubImplemented, 'f');
        EXPECT_EQ(p20[i].DebugCapable, 'f');
    }

    std::array<ROOTHUB_30PORT_INFO, 4> p30{};
    std::array<ROOTHUB_30PORT_INFO*, 4> p30list;
    for (size_t i = 0; i < p30.size(); ++i) p30list[i] = &p30[i];
    ROOTHUB_30PORTS_INFO info30{sizeof(info30), 4, sizeof(ROOTHUB_30PORT_INFO), p30list.data()};
    ASSERT_EQ(hubInfo(RootHubCall::Get30PortInfo, &info30), STATUS_SUCCESS);
    for (size_t i = 0; i < p30.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(p30[i].PortNumber, 9 + i);
        EXPECT_EQ(p30[i].MinorRevision, 1);
        EXPECT_EQ(p30[i].HubDepth, 0) << "not written";
        EXPECT_EQ(p30[i].Removable, 't');
        EXPECT_EQ(p30[i].DebugCapable, 'f');
    }

    // Sizes and port counts that do not fit are refused with their line.
    ROOTHUB_INFO small{};
    small.Size = 15;
    EXPECT_EQ(hubInfo(RootHubCall::GetInfo, &small), STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(logged("[velm3] ERROR:EvtUcxRootHubGetInfo(line ") && logged(") Invalid ROOTHUB_INFO Size 15"));
    ROOTHUB_20PORTS_INFO wrong20{sizeof(wrong20), 7, sizeof(ROOTHUB_20PORT_INFO), p20list.data()};
    EXPECT_EQ(hubInfo(RootHubCall::Get20PortInfo, &wrong20), STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(logged(") Invalid ROOTHUB_20PORTS_INFO NumberOfPorts 7"));
    ROOTHUB_30PORTS_INFO small30{12, 4, sizeof(ROOTHUB_30PORT_INFO), p30list.data()};
    EXPECT_EQ(hubInfo(RootHubCall::Get30PortInfo, &small30), STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(logged(") Invalid ROOTHUB_30PORTS_INFO Size 12"));
}

TEST_F(RootHubTest, BindsTakeTheLowestFreePortOfTheirSpeedClassAndTheManagerLearnsIt) {
    struct Case {
        const char* name;
        uint32_t usb2, usb3;
        std::vector<uint8_t> speeds;
        std::vector<uint16_t> expectedPorts;  // 0: no port
    } cases[] = {
        {"8 + 4 ports", 8, 4, {2, 2, 3, 0, 1}, {1, 2, 9, 3, 4}},
        {"no USB 3 port", 8, 0, {3, 2}, {0, 1}},
        {"one port each", 1, 1, {2, 3, 1, 3}, {1, 2, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fw.reset();
        ASSERT_EQ(start(ports(c.usb2, c.usb3)), STATUS_SUCCESS);
        for (size_t i = 0; i < c.speeds.size(); ++i) {
            SCOPED_TRACE(i);
            const uint32_t address = 20 + static_cast<uint32_t>(i);
            fw->clearDebugLines();
            const unsigned changesBefore = portChanges();
            EXPECT_EQ(writeAndWait(bindMsg(address, c.speeds[i])), STATUS_SUCCESS);
            const uint16_t port = c.expectedPorts[i];
            // A missing or extra assignment would shift every later one. Port 0
            // tells the manager that the device is on none.
            EXPECT_EQ(readOne(), assignmentMsg(address, port));
            if (port == 0) {
                EXPECT_TRUE(logged("[velm3] ERROR:HandleDeviceBind(line ") &&
                            logged(") No more ports available for this speed device!"));
                EXPECT_EQ(portChanges(), changesBefore);
                continue;
            }
            EXPECT_EQ(portChanges(), changesBefore + 1);
            EXPECT_TRUE(logged("Port=" + std::to_string(port) + ",Address=" + std::to_string(address) +
                               ",Speed=" + std::to_string(c.speeds[i])));
            const bool super = c.speeds[i] == 3;
            EXPECT_EQ(usb2(port), (PortWords{0x0101, 0x0001}));
            EXPECT_EQ(usb3(port), (PortWords{static_cast<uint16_t>(super ? 0x0203 : 0x0301), 0x0001}));
        }
    }
}

TEST_F(RootHubTest, BindAndUnbindMessagesOfTheWrongLengthOrAddress) {
    ASSERT_EQ(start(ports(2, 0)), STATUS_SUCCESS);
    Bytes shortBind = bindMsg(5, 2);
    shortBind.pop_back();
    shortBind[29] = static_cast<uint8_t>(DEVICE_BIND_MIN_PAYLOAD - 1);  // L = 65877 for the bytes given
    EXPECT_EQ(writeAndWait(shortBind), STATUS_BUFFER_TOO_SMALL);
    EXPECT_TRUE(logged(") DeviceBind message len 65877 is too small, need 65878!!"));
    EXPECT_EQ(writeAndWait(bindMsg(0, 2)), STATUS_INVALID_PARAMETER) << "address 0 is every free port's";
    EXPECT_EQ(usb2(1), (PortWords{0, 0}));

    EXPECT_EQ(writeAndWait(bindMsg(5, 2)), STATUS_SUCCESS);
    EXPECT_EQ(readOne(), assignmentMsg(5, 1));
    clearChanges(1);
    // An unbind whose payload is short is logged and still unplugs.
    EXPECT_EQ(writeAndWait(managerMsg(MSG_DEVICE_UNBIND, 0, 0, 5)), STATUS_SUCCESS);
    EXPECT_TRUE(logged(") DeviceUnbind message len 0 is too small, need 4!!"));
    EXPECT_EQ(usb2(1), (PortWords{0x0100, 0x0001}));
}

TEST_F(RootHubTest, ADeviceBoundTwiceKeepsItsOnePortAndOneUnbindLeavesNothing) {
    ASSERT_EQ(start(ports(4, 2)), STATUS_SUCCESS);
    EXPECT_EQ(writeAndWait(bindMsg(5, 2)), STATUS_SUCCESS);
    EXPECT_EQ(readOne(), assignmentMsg(5, 1));
    clearChanges(1);
    const unsigned changes = portChanges();
    fw->clearDebugLines();
    EXPECT_EQ(writeAndWait(bindMsg(5, 2)), STATUS_SUCCESS);
    EXPECT_EQ(readOne(), assignmentMsg(5, 1)) << "the manager learns the port it has";
    EXPECT_TRUE(logged("[velm3] WARN :HandleDeviceBind(line ") && logged(") Device at address 5 is on port 1 already"));
    EXPECT_EQ(usb2(2), (PortWords{0, 0})) << "no second port";
    EXPECT_EQ(usb2(1), (PortWords{0x0101, 0x0000})) << "the port shows no new connection";
    EXPECT_EQ(portChanges(), changes);

    EXPECT_EQ(writeAndWait(unbindMsg(5)), STATUS_SUCCESS);
    for (uint16_t port = 1; port <= 6; ++port) {
        SCOPED_TRACE(port);
        EXPECT_EQ(usb2(port).status & 0x0001, 0) << "nothing stays connected";
    }
    for (const auto& port : ctx->Ports) EXPECT_NE(port.DeviceAddress, 5u);
}

TEST_F(RootHubTest, BindsOfOneDeviceAtTheSameMomentTakeOnePort) {
    ASSERT_EQ(start(ports(8, 0)), STATUS_SUCCESS);
    // With an assigned-port list, a bind compares every entry's hub name with its
    // own between its look for the device and its claim of a port: a wide window.
    // The entries pin ports this hub does not have, so every port stays free.
    std::u16string pinned;
    for (int i = 0; i < 126; ++i) {
        const std::string entry = std::to_string(300 + i) + "=otherhub" + std::to_string(i) + "." + std::to_string(i + 1) + ",";
        pinned += std::u16string(entry.begin(), entry.end());
    }
    constexpr int kRounds = 100, kAtOnce = 8;
    for (const bool withList : {false, true}) {
        SCOPED_TRACE(withList ? "with an assigned-port list" : "without an assigned-port list");
        ASSERT_EQ(writeAndWait(portListMsg(withList ? pinned : u"")), STATUS_SUCCESS);
        int doubled = 0;
        for (uint32_t address = 1; address <= kRounds; ++address) {
            // Sent from threads of their own, released together.
            std::vector<std::shared_ptr<kmodel::IoCall>> binds(kAtOnce);
            std::atomic<int> ready{0};
            std::vector<std::thread> senders;
            const Bytes msg = bindMsg(address, 2);
            for (int i = 0; i < kAtOnce; ++i)
                senders.emplace_back([&, i] {
                    ready.fetch_add(1);
                    while (ready.load() < kAtOnce) std::this_thread::yield();
                    binds[i] = write(msg);
                });
            for (auto& t : senders) t.join();
            for (auto& b : binds) {
                ASSERT_TRUE(b->wait(5s));
                EXPECT_EQ(b->result().status, STATUS_SUCCESS);
            }
            const auto taken = std::count_if(std::begin(ctx->Ports), std::end(ctx->Ports),
                                             [&](const PORT_RECORD& p) { return p.DeviceAddress == address; });
            if (taken != 1) ++doubled;
            ASSERT_EQ(writeAndWait(unbindMsg(address)), STATUS_SUCCESS);
            for (const auto& port : ctx->Ports) ASSERT_NE(port.DeviceAddress, address) << "an unbind leaves nothing";
        }
        EXPECT_EQ(doubled, 0) << "rounds of " << kRounds << " in which one device took more than one port";
    }
}

TEST_F(RootHubTest, ResetsFinishTenMillisecondsLaterWithTheirSpeedAndChangeBits) {
    ASSERT_EQ(start(ports(8, 4, true)), STATUS_SUCCESS);
    struct Case {
        const char* name;
        uint8_t speed;
        uint16_t port;
        uint16_t selector;  // reset or warm reset
        PortWords usb2After, usb3After;
        uint16_t clearSelector;
    } cases[] = {
        {"high speed, reset", 2, 1, PORT_RESET, {0x0503, 0x0010}, {0x0303, 0x0010}, C_PORT_RESET},
        {"low speed, reset", 0, 2, PORT_RESET, {0x0303, 0x0010}, {0x0303, 0x0010}, C_PORT_RESET},
        {"full speed, reset", 1, 3, PORT_RESET, {0x0103, 0x0010}, {0x0303, 0x0010}, C_PORT_RESET},
        {"super speed, reset", 3, 9, PORT_RESET, {0x0103, 0x0010}, {0x0203, 0x0010}, C_PORT_RESET},
        {"super speed, warm reset", 3, 10, BH_PORT_RESET, {0x0103, 0x0010}, {0x0203, 0x0030}, C_BH_PORT_RESET},
    };
    uint32_t address = 40;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(writeAndWait(bindMsg(++address, c.speed)), STATUS_SUCCESS);
        ASSERT_EQ(readOne(), assignmentMsg(address, c.port));
        clearChanges(c.port);
        const unsigned changes = portChanges();
        ASSERT_EQ(setPortFeature(c.selector, c.port), STATUS_SUCCESS);
        EXPECT_EQ(usb2(c.port).status & 0x0010, 0x0010) << "resetting";
        EXPECT_EQ(usb3(c.port).status & 0x0010, 0x0010) << "resetting";
        advance(9);
        EXPECT_EQ(usb2(c.port).status & 0x0010, 0x0010) << "still resetting after 9 ms";
        EXPECT_EQ(portChanges(), changes);
        advance(1);
        EXPECT_EQ(usb2(c.port), c.usb2After);
        EXPECT_EQ(usb3(c.port), c.usb3After);
        EXPECT_EQ(portChanges(), changes + 1) << "the stack is told";
        EXPECT_EQ(clearPortFeature(c.clearSelector, c.port), STATUS_SUCCESS);
        EXPECT_EQ(usb2(c.port).change, 0);
        EXPECT_EQ(usb3(c.port).change, 0);
    }

    // Link state: U0 whatever was asked, the change 10 ms later.
    ASSERT_EQ(setPortFeature(PORT_LINK_STATE, (3 << 8) | 9), STATUS_SUCCESS);
    EXPECT_EQ(usb3(9), (PortWords{0x0203, 0x0000}));
    advance(10);
    EXPECT_EQ(usb3(9), (PortWords{0x0203, 0x0040}));
    EXPECT_EQ(clearPortFeature(C_PORT_LINK_STATE, 9), STATUS_SUCCESS);
    EXPECT_EQ(usb3(9).change, 0);
}

TEST_F(RootHubTest, TheChangeBitmapFlagsEveryPortWithAChangeAndNothingElse) {
    ASSERT_EQ(start(ports(8, 4)), STATUS_SUCCESS);
    HubAnswer none = interruptTransfer(2);
    EXPECT_EQ(none.status, STATUS_SUCCESS) << "answered at once, also without a change";
    EXPECT_EQ(none.data, (Bytes{0, 0}));

    ASSERT_EQ(writeAndWait(bindMsg(5, 3)), STATUS_SUCCESS);  // port 9
    EXPECT_EQ(interruptTransfer(2).data, (Bytes{0x00, 0x02}));
    ASSERT_EQ(writeAndWait(bindMsg(6, 2)), STATUS_SUCCESS);  // port 1
    ASSERT_EQ(writeAndWait(bindMsg(7, 2)), STATUS_SUCCESS);  // port 2
    EXPECT_EQ(interruptTransfer(2).data, (Bytes{0x06, 0x02}));
    EXPECT_EQ(interruptTransfer(1).data, (Bytes{0x06})) << "a short buffer gets what fits";
    clearChanges(9);
    clearChanges(1);
    EXPECT_EQ(interruptTransfer(2).data, (Bytes{0x04, 0x00}));
}

TEST_F(RootHubTest, RootHubRequestsAnswerAsTheHubClassDoes) {
    ASSERT_EQ(start(ports(8, 4)), STATUS_SUCCESS);
    struct Case {
        const char* name;
        RootHubCall call;
        uint16_t wValue, wIndex, wLength;
        NTSTATUS status;
        Bytes data;
        const char* line;  // logged, when given
    } cases[] = {
        {"hub status", RootHubCall::GetHubStatus, 0, 0, 4, STATUS_SUCCESS, {0, 0, 0, 0}, "INFO :EvtRootHubGetHubStatus(line "},
        {"port power", RootHubCall::SetPortFeature, PORT_POWER, 2, 0, STATUS_SUCCESS, {}, "Port=2,Address=0"},
        {"U2 timeout", RootHubCall::SetPortFeature, PORT_U2_TIMEOUT, 3, 0, STATUS_SUCCESS, {}, "SetU1TimeoutOperation(line "},
        {"over-current change", RootHubCall::ClearPortFeature, C_PORT_OVER_CURRENT, 1, 0, STATUS_SUCCESS, {},
         "WARN :EvtRootHubClearPortFeature(line "},
        {"PD status", RootHubCall::GetPortStatus, 1, 1, 8, STATUS_INTERNAL_ERROR, Bytes(8, 0xEE),
         ") PD_STATUS request (a3,00,0001,0001,0008)"},
        {"status type 3", RootHubCall::GetPortStatus, 3, 1, 8, STATUS_INTERNAL_ERROR, Bytes(8, 0xEE),
         ") Unknown request type for hub port status 3"},
        {"status of port 0", RootHubCall::GetPortStatus, 0, 0, 4, STATUS_INVALID_PARAMETER, Bytes(4, 0xEE), ") Invalid port 0"},
        {"reset of port 13", RootHubCall::SetPortFeature, PORT_RESET, 13, 0, STATUS_INVALID_PARAMETER, {}, ") Invalid port 13"},
        {"hub feature", RootHubCall::SetHubFeature, 0, 0, 0, STATUS_SUCCESS, {}, "WARN :EvtRootHubSetHubFeature(line "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fw->clearDebugLines();
        HubAnswer a = hubControl(c.call, c.wValue, c.wIndex, c.wLength);
        EXPECT_EQ(a.status, c.status);
        EXPECT_EQ(a.data, c.data);
        if (c.line) {
            EXPECT_TRUE(logged(c.line)) << c.line;
        }
    }
    fw->clearDebugLines();
    EXPECT_EQ(clearPortFeature(C_PORT_OVER_CURRENT, 1), STATUS_SUCCESS);
    EXPECT_TRUE(logged(") CLEAR PORT FEATURE 0x0013, 0x0001, 0x0000 UNHANDLED"));

    // A powered port shows power in both forms, Rx.Detect in the USB 3 one; the
    // hub-feature requests leave the URB's status alone.
    EXPECT_EQ(usb2(2), (PortWords{0x0100, 0}));
    EXPECT_EQ(usb3(2), (PortWords{0x02A0, 0}));
    EXPECT_EQ(hubControl(RootHubCall::ClearHubFeature, 0, 0, 0).urbStatus, 0x12345678);
    EXPECT_EQ(hubControl(RootHubCall::GetPortStatus, 0, 2, 4).urbStatus, USBD_STATUS_SUCCESS);
    // The answer is the 8-byte block at most.
    HubAnswer longer = hubControl(RootHubCall::GetPortStatus, 2, 2, 8, 16);
    EXPECT_EQ(longer.data, (Bytes{0xA0, 0x02, 0, 0, 0, 0, 0, 0}));
}

TEST_F(RootHubTest, UnbindShowsTheDisconnectAndFailsOnlyThatDevicesPendingRequests) {
    ASSERT_EQ(start(ports(8, 4)), STATUS_SUCCESS);
    ASSERT_EQ(writeAndWait(bindMsg(7, 2)), STATUS_SUCCESS);
    ASSERT_EQ(writeAndWait(bindMsg(8, 3)), STATUS_SUCCESS);
    clearChanges(1);
    clearChanges(9);
    auto first = pendingRequest(100, 7);
    auto second = pendingRequest(101, 7);
    auto other = pendingRequest(102, 8);
    const unsigned changes = portChanges();

    EXPECT_EQ(writeAndWait(unbindMsg(7)), STATUS_SUCCESS);
    ASSERT_TRUE(first->wait(5s) && second->wait(5s));
    EXPECT_EQ(first->result().status, STATUS_NO_SUCH_DEVICE);
    EXPECT_EQ(second->result().status, STATUS_NO_SUCH_DEVICE);
    EXPECT_FALSE(other->done());
    EXPECT_EQ(portChanges(), changes + 1);
    EXPECT_EQ(usb2(1), (PortWords{0x0100, 0x0001}));
    EXPECT_EQ(usb3(1), (PortWords{0x02A0, 0x0001})) << "a slower device leaves the USB 3 image in Rx.Detect";

    EXPECT_EQ(writeAndWait(unbindMsg(8)), STATUS_SUCCESS);
    ASSERT_TRUE(other->wait(5s));
    EXPECT_EQ(usb3(9), (PortWords{0x0202, 0x0001}));
    EXPECT_EQ(writeAndWait(unbindMsg(8)), STATUS_SUCCESS) << "a second unbind finds no port";
    EXPECT_EQ(portChanges(), changes + 2);

    // The port is free again.
    readOne();
    readOne();
    EXPECT_EQ(writeAndWait(bindMsg(9, 2)), STATUS_SUCCESS);
    EXPECT_EQ(readOne(), assignmentMsg(9, 1));
}

TEST_F(RootHubTest, PinnedPortsComeFirstAndArePassedOverForOtherDevices) {
    ASSERT_EQ(start(ports(8, 4)), STATUS_SUCCESS);
    EXPECT_EQ(writeAndWait(portListMsg(u"3=hubA.11,1=my.hub.11,0=hubA.11,2=hubA.0")), STATUS_SUCCESS);
    EXPECT_EQ(linesWith("WARN :ProcessAssignedVirtualPortList(line ").size(), 2u);
    EXPECT_TRUE(logged(") Ignoring invalid portMapping 0=hubA.11") && logged(") Ignoring invalid portMapping 2=hubA.0"));
    EXPECT_TRUE(logged(") AssignedPorts: 2"));
    ASSERT_EQ(ctx->AssignedPorts[0].VirtualPort, 3);
    EXPECT_EQ(ctx->AssignedPorts[0].HubAddress, 11u);
    EXPECT_EQ(std::u16string(ctx->AssignedPorts[0].HubName.Buffer, ctx->AssignedPorts[0].HubName.Length / 2), u"hubA");
    ASSERT_EQ(ctx->AssignedPorts[1].VirtualPort, 1);
    EXPECT_EQ(std::u16string(ctx->AssignedPorts[1].HubName.Buffer, ctx->AssignedPorts[1].HubName.Length / 2), u"hub")
        << "every dot starts the name again";
    EXPECT_EQ(ctx->AssignedPorts[2].VirtualPort, 0);

    struct Bind {
        uint32_t address;
        uint32_t hubAddress;
        const char* hubName;
        uint16_t port;
    } binds[] = {
        {30, 11, "hubB", 2},  // ports 1 and 3 are pinned for others
        {31, 11, "hubA", 3},  // its pinned port
        {32, 11, "hubA", 4},  // a second device with the same identity: its port is taken
        {33, 12, "hubA", 5},
        {34, 11, "hub", 1},
    };
    for (const auto& b : binds) {
        SCOPED_TRACE(b.address);
        ASSERT_EQ(writeAndWait(bindMsg(b.address, 2, b.hubAddress, b.hubName)), STATUS_SUCCESS);
        EXPECT_EQ(readOne(), assignmentMsg(b.address, b.port));
    }
    EXPECT_TRUE(logged(") Mapped assigned hubA.11 to port 3"));
    EXPECT_TRUE(logged(") Port 3 mapped to address 31 (11)"));
}

TEST_F(RootHubTest, TheAssignedListIsParsedWithinItsLimits) {
    ASSERT_EQ(start(ports(8, 4)), STATUS_SUCCESS);
    std::u16string many;
    for (int i = 1; i <= 127; ++i) many += u"9=h." + std::u16string(1, u'1') + u",";
    EXPECT_EQ(writeAndWait(portListMsg(many)), STATUS_SUCCESS);
    EXPECT_TRUE(logged(") AssignedPorts: 126"));
    EXPECT_EQ(ctx->AssignedPorts[125].VirtualPort, 9);
    EXPECT_EQ(ctx->AssignedPorts[126].VirtualPort, 0);

    // 8192 bytes are read (padding after a trailing NUL); 8193 are refused and
    // the table stays.
    std::u16string exact = u"4=hubC.7";
    exact.resize(4096, u'\0');
    EXPECT_EQ(writeAndWait(portListMsg(exact)), STATUS_SUCCESS);
    EXPECT_EQ(ctx->AssignedPorts[0].VirtualPort, 4);
    EXPECT_EQ(ctx->AssignedPorts[0].HubAddress, 7u);
    Bytes tooLong = portListMsg(u"5=hubD.8");
    tooLong.resize(33 + 8193, 0);
    tooLong[29] = 0x01;
    tooLong[30] = 0x20;  // L = 8193
    EXPECT_EQ(writeAndWait(tooLong), STATUS_BUFFER_TOO_SMALL);
    EXPECT_TRUE(logged(") AssignedPortMapping message len 8193 is too long!!"));
    EXPECT_EQ(ctx->AssignedPorts[0].VirtualPort, 4);

    // A port number past 16 bits is no port; an empty list empties the table.
    EXPECT_EQ(writeAndWait(portListMsg(u"65537=hubA.3")), STATUS_SUCCESS);
    EXPECT_EQ(ctx->AssignedPorts[0].VirtualPort, 0);
    EXPECT_TRUE(logged(") Ignoring invalid portMapping 65537=hubA.3"));
    EXPECT_EQ(writeAndWait(portListMsg(u"4=hubC.7")), STATUS_SUCCESS);
    EXPECT_EQ(writeAndWait(portListMsg(u"")), STATUS_SUCCESS);
    EXPECT_EQ(ctx->AssignedPorts[0].VirtualPort, 0);
}

// A bind that comes while a new list replaces the table sees the old table or
// the new one, whole: either gives hubB.22 port 1 (pinned, or the lowest port
// the new list pins for nobody); the new list's first entry over the old
// list's first, with the old second entry behind it, would give it port 3.
TEST_F(RootHubTest, ABindWhileTheListIsReplacedSeesOneWholeTable) {
    ASSERT_EQ(start(ports(8, 4)), STATUS_SUCCESS);
    EXPECT_EQ(writeAndWait(portListMsg(u"1=hubB.22,3=hubB.22")), STATUS_SUCCESS);
    std::shared_ptr<kmodel::IoCall> bind;
    // The new list's first entry is stored; its second port number is read next.
    fw->beforeCall(
        "RtlUnicodeStringToInteger",
        [&] {
            bind = write(bindMsg(40, 2, 22, "hubB"));
            // It is answered, or it waits until the table is whole.
            const auto deadline = std::chrono::steady_clock::now() + 5s;
            while (!bind->done() && kmodel::eventWaiterCount(&ctx->BindGate) == 0 &&
                   std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(1ms);
        },
        2);
    EXPECT_EQ(writeAndWait(portListMsg(u"2=hubC.33,4=hubD.44")), STATUS_SUCCESS);
    ASSERT_TRUE(bind && bind->wait(5s));
    EXPECT_EQ(bind->result().status, STATUS_SUCCESS);
    EXPECT_EQ(readOne(), assignmentMsg(40, 1));
}

TEST_F(RootHubTest, AControllerResetShowsEveryOccupiedPortAsNewlyConnected) {
    ASSERT_EQ(start(ports(2, 2, true)), STATUS_SUCCESS);
    ASSERT_EQ(writeAndWait(bindMsg(5, 2)), STATUS_SUCCESS);
    ASSERT_EQ(writeAndWait(bindMsg(6, 3)), STATUS_SUCCESS);
    ASSERT_EQ(setPortFeature(PORT_POWER, 2), STATUS_SUCCESS);
    ASSERT_EQ(setPortFeature(PORT_RESET, 1), STATUS_SUCCESS);
    advance(10);
    clearChanges(1);
    clearChanges(3);
    ASSERT_TRUE(kmodel::ucxResetController(device));
    ASSERT_TRUE(kmodel::ucxWaitResets(device, 1, 5s));
    EXPECT_EQ(usb2(1), (PortWords{0x0101, 0x0001}));
    EXPECT_EQ(usb3(1), (PortWords{0x0301, 0x0001}));
    EXPECT_EQ(usb2(2), (PortWords{0, 0})) << "a free port loses its power too";
    EXPECT_EQ(usb3(3), (PortWords{0x0203, 0x0001}));
}

TEST_F(RootHubTest, PortChangedWakesTheStackAwayFromTheDriversThread) {
    ASSERT_EQ(start(ports(2, 0)), STATUS_SUCCESS);
    std::mutex lock;
    std::condition_variable cv;
    std::vector<std::thread::id> wakers;
    kmodel::ucxSetPortChangedHandler(device, [&] {
        // What a stack does when woken: ask the root hub at once.
        Bytes bitmap = interruptTransfer(1).data;
        std::lock_guard l(lock);
        wakers.push_back(std::this_thread::get_id());
        cv.notify_all();
    });
    ASSERT_EQ(writeAndWait(bindMsg(5, 2)), STATUS_SUCCESS);
    ASSERT_EQ(writeAndWait(unbindMsg(5)), STATUS_SUCCESS);
    UcxRootHubPortChanged(ctx->RootHub);  // as a port timer does, from a thread of its own
    std::unique_lock l(lock);
    ASSERT_TRUE(cv.wait_for(l, 5s, [&] { return wakers.size() == 3; }));
    for (auto id : wakers) EXPECT_NE(id, std::this_thread::get_id());
    l.unlock();
    kmodel::ucxSetPortChangedHandler(device, {});
}

}  // namespace

namespace {

TEST_F(RootHubTest, ANewManagerSessionFindsEveryPortUnplugged) {
    ASSERT_EQ(start(ports(2, 2)), STATUS_SUCCESS);
    ASSERT_EQ(writeAndWait(bindMsg(5, 2)), STATUS_SUCCESS);
    ASSERT_EQ(writeAndWait(bindMsg(6, 3)), STATUS_SUCCESS);
    readOne();
    readOne();
    for (uint16_t port : {1, 2, 3}) clearChanges(port);
    const unsigned changes = portChanges();

    ASSERT_EQ(writeAndWait(managerMsg(MSG_HUB_LOGIN, 0, 0, 0)), STATUS_SUCCESS);
    EXPECT_EQ(portChanges(), changes + 1) << "one report for all ports";
    EXPECT_EQ(usb2(1), (PortWords{0x0100, 0x0001}));
    EXPECT_EQ(usb3(3), (PortWords{0x0202, 0x0001}));
    EXPECT_EQ(usb2(2), (PortWords{0, 0})) << "a free port shows no change";
    EXPECT_EQ(interruptTransfer(1).data, (Bytes{0x0A}));
}

// Only the handle that logged in plugs and unplugs, and only while its session
// is open. A bind or an unbind from any other sender is refused with one line,
// and the ports stay as they were: the manager hears nothing of the sender's
// device, its own device stays plugged, and its own next bind takes the next
// port as if the stray had never written.
TEST_F(RootHubTest, BindsAndUnbindsFromAnyoneButTheLoggedInManagerAreRefused) {
    for (const Stray kind : kStrays) {
        SCOPED_TRACE(nameOf(kind));
        Senders senders;
        ASSERT_NO_FATAL_FAILURE(restartBeside(kind, ports(4, 0), &senders));
        const auto [manager, stray] = senders;
        ASSERT_EQ(writeThrough(manager, bindMsg(5, 2)), STATUS_SUCCESS);
        ASSERT_EQ(readThrough(manager), assignmentMsg(5, 1));
        clearChanges(1);
        const unsigned changes = portChanges();
        fw->clearDebugLines();

        EXPECT_EQ(writeThrough(stray, bindMsg(9, 2)), STATUS_ACCESS_DENIED);
        // Without the payload the manager's unbinds carry: still one line.
        EXPECT_EQ(writeThrough(stray, managerMsg(MSG_DEVICE_UNBIND, 0, 0, 5)), STATUS_ACCESS_DENIED);
        EXPECT_EQ(linesWith("DeviceBind").size(), 1u);
        EXPECT_TRUE(logged(") DeviceBind of address 9 refused: its sender does not hold the open manager session"));
        EXPECT_EQ(linesWith("DeviceUnbind").size(), 1u);
        EXPECT_TRUE(logged(") DeviceUnbind of address 5 refused: its sender does not hold the open manager session"));
        EXPECT_EQ(usb2(1), (PortWords{0x0101, 0x0000})) << "the manager's device stays plugged";
        EXPECT_EQ(usb2(2), (PortWords{0, 0})) << "the stray's device took no port";
        EXPECT_EQ(portChanges(), changes);

        // The manager's next message is the answer to its own next bind.
        ASSERT_EQ(writeThrough(manager, bindMsg(6, 2)), STATUS_SUCCESS);
        EXPECT_EQ(readThrough(manager), assignmentMsg(6, 2));
        EXPECT_EQ(writeThrough(manager, unbindMsg(5)), STATUS_SUCCESS);
        EXPECT_EQ(usb2(1).status & USB2_PORT_CONNECTION, 0);
    }
}

// The device goes while a port's reset timer is finishing under the port's lock:
// the removal must wait for that callback before the lock it holds goes.
TEST_F(RootHubTest, ARemovalDuringAPortTimerKeepsThePortLockUntilTheCallbackEnds) {
    std::thread removal;
    std::atomic<bool> reached{false};
    std::atomic<bool> removalWaited{false};
    std::atomic<bool> removalStarted{false};
    DriverSettings settings = ports(2, 2, true);
    settings.lineSink = [&](const std::string& line) {
        if (line.find("FinishResetPortOperation") == std::string::npos || reached.exchange(true)) return;
        // Here the timer callback holds the port's lock. The device's removal
        // starts beside it and goes as far as it can: the port's other timers,
        // newer than its reset timer, are gone once it reaches that one.
        const long timers = kmodel::Framework::liveObjects(kmodel::ObjectKind::Timer);
        removal = std::thread([this] { fw->unload(); });
        removalStarted = true;
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (kmodel::Framework::liveObjects(kmodel::ObjectKind::Timer) > timers - 2 &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::yield();
        removalWaited = kmodel::Framework::liveObjects(kmodel::ObjectKind::Timer) <= timers - 2;
    };
    ASSERT_EQ(start(settings), STATUS_SUCCESS);
    const uint16_t lastPort = 4;  // its objects are the device's newest, the first the removal deletes
    ASSERT_EQ(setPortFeature(PORT_RESET, lastPort), STATUS_SUCCESS);
    fw->advanceClock(10 * 10000ull);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!reached && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    ASSERT_TRUE(reached) << "the reset timer did not fire";
    while (!removalStarted && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    ASSERT_TRUE(removalStarted);
    removal.join();
    EXPECT_TRUE(removalWaited) << "the removal never reached the port's reset timer";
}

}  // namespace
