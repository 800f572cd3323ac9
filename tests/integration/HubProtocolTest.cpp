// The protocol handler against the stand-in hub: the hub's groups and devices as
// records and their changes, the requests the manager sends with their exact bytes,
// every bind and unbind result, the hub's other messages, and the isochronous
// answers for the driver.

#include <gtest/gtest.h>
#include <tinyxml2.h>

#include <cstring>
#include <thread>

#include "manager/core/Globals.h"
#include "manager/events/AddressConnIdStringPayload.h"
#include "manager/events/AppEvents.h"
#include "manager/events/BindAckEvent.h"
#include "manager/events/DeviceEvent.h"
#include "manager/events/EncryptedRequest.h"
#include "manager/events/GroupBindAckEvent.h"
#include "manager/events/GroupEvent.h"
#include "manager/events/GroupUnbindAckEvent.h"
#include "manager/events/HostPortPayload.h"
#include "manager/events/IgnoreDevicePayload.h"
#include "manager/events/MessageBoxEvent.h"
#include "manager/events/PortPowerControlPayload.h"
#include "manager/events/QualifiedAddressPayload.h"
#include "manager/events/QualifiedGroupPayload.h"
#include "manager/events/RemoteExecResponse.h"
#include "manager/events/ServerConfigChangedEvent.h"
#include "manager/events/StartServerAdminPayload.h"
#include "manager/events/ToggleEasyFindPayload.h"
#include "manager/events/UnbindAckEvent.h"
#include "tests/support/HubLinkBench.h"
#include "tests/support/HubSimProcess.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestEnv.h"

namespace {

using State = Connection::State;

// Two lower-case hex digits per byte, high nibble first; this is the form the hub's log uses for
// payloads.
std::string hexOf(const std::string& bytes) {
    static const char d[] = "0123456789abcdef";
    std::string h;
    for (unsigned char c : bytes) h += {d[c >> 4], d[c & 15]};
    return h;
}

// The four bytes of v in the order they sit in memory, which is little-endian on a little-endian
// host.
std::string le32(uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); }

// The element and its children printed as XML text, so two elements compare as strings.
std::string xmlOf(const tinyxml2::XMLElement* e) {
    tinyxml2::XMLPrinter out;
    e->Accept(&out);
    return out.CStr();
}

// Attribute names in document order, so the test can check the order, not just the set.
std::vector<std::string> attributeNames(const tinyxml2::XMLElement* e) {
    std::vector<std::string> names;
    for (const tinyxml2::XMLAttribute* a = e->FirstAttribute(); a; a = a->Next()) names.push_back(a->Name());
    return names;
}

// The device's element written, read back and written again: the same text.
template <typename Record>
void expectXmlRoundTrip(const Record& r) {
    // The element is created by doc and then inserted, so doc owns it. The record is rebuilt from
    // that element and written into a second document, and the two texts must match. Record needs
    // toXml(XMLDocument&) and a constructor taking an XMLElement.
    tinyxml2::XMLDocument doc;
    tinyxml2::XMLElement* written = r.toXml(doc);
    doc.InsertEndChild(written);
    const Record back(*written);
    tinyxml2::XMLDocument again;
    EXPECT_EQ(xmlOf(back.toXml(again)), xmlOf(written));
}

// Each test uses a bench with client id "bench-client", a one-second keepalive period and a
// recording relay standing in the driver's slot.
class HubProtocol : public ::testing::Test {
protected:
    void SetUp() override {
        bench.app.configWriteString("/Settings/ClientId", "bench-client");
        bench.app.configWriteInt("/Transport/KeepAlivePeriod", 1, true);
        // The slot takes ownership of the relay; the raw pointer kept below stays valid as long as
        // the bench does.
        auto relay = std::make_unique<RecordingRelay>(bench.app);
        this->relay = relay.get();
        bench.relaySlot.set(std::move(relay));
    }

    // Failure to start is only an EXPECT, so the test goes on and its later waits fail with the
    // hub's log attached.
    std::unique_ptr<HubSimProcess> startHub(const std::string& scenario) {
        auto hub = std::make_unique<HubSimProcess>(scenario);
        EXPECT_TRUE(hub->start()) << hub->logText();
        return hub;
    }

    // bench.logIn returns 0 when no logged-in connection results; the test then continues, and the
    // dumps show why.
    uint16_t logIn(HubSimProcess& hub) {
        const uint16_t id = bench.logIn(hub.port());
        EXPECT_NE(id, 0) << log.dump() << hub.logText();
        return id;
    }

    // The hub's "rx " log lines whose type field equals type, in log order.
    std::vector<std::string> rxOf(HubSimProcess& hub, int type) {
        std::vector<std::string> out;
        for (const auto& l : hub.logLinesStartingWith("rx "))
            if (HubSimProcess::field(l, "type") == std::to_string(type)) out.push_back(l);
        return out;
    }

    template <typename T>
    std::vector<T> waitForPayloads(int eventId, size_t n) {
        // The wait's result is ignored: whatever events exist when it ends are returned, and
        // callers check the count themselves.
        bench.waitFor([&] { return bench.count(eventId) >= n; });
        return bench.payloads<T>(eventId);
    }

    LogCapture log;
    HubLinkBench bench;
    RecordingRelay* relay = nullptr;
};

// ---------------------------------------------------------------------------
// Groups and devices

const char* const kInventory =
    "[hub]\nname = inventory\ninterface = eth7\n"
    "[groups]\n"
    "group = number=1 flags=1 portmask=13 nickname=Desk\n"
    "group = number=2 flags=3 portmask=2 nickname=Lab client_id=other-client bound_ip=10.0.0.7 hostname=otherpc "
    "hide_client_info=1 bound_uuid=0102030405060708090a0b0c0d0e0f10\n"
    "[devices]\n"
    "device = address=11234 vendor_id=1234 product_id=5678 vendor=Acme product=Widget group=1 serial=SN/1 "
    "nickname=W1 configurations=2 interfaces=3 class=8 subclass=6 protocol=80\n"
    "device = address=20001 vendor_id=0x0403 product_id=0x6001 vendor=Ftdi product=Serial group=1 "
    "record_length=227\n"
    "device = address=30002 vendor_id=1 product_id=2 product=Camera group=2 flags=3 client_id=other-client "
    "bound_ip=10.0.0.7 hostname=otherpc bound_uuid=0102030405060708090a0b0c0d0e0f10\n";

// A hub with two groups and three devices produces one event per group and per device. Their
// fields, the names stored locally under the keys built from vendor, product and serial, and the
// XML form are all checked.
TEST_F(HubProtocol, GroupsAndDevicesBecomeRecordsWithTheirXmlForm) {
    bench.app.configWriteString("/Device/1234.5678.SN_1", "my widget");  // "/" of the serial becomes "_"
    // The Ftdi device has no serial, so its key uses the vendor and product ids in decimal (0x0403
    // = 1027, 0x6001 = 24577) followed by the device address 20001.
    bench.app.configWriteString("/Device/1027.24577.20001", "my serial port");
    // Group keys take the hub's serial, HUBSIM0001 when the scenario sets none, followed by the
    // group number.
    bench.app.configWriteString("/Group/HUBSIM0001.1", "my desk");
    auto hub = startHub(kInventory);
    const uint16_t id = logIn(*hub);
    const auto groups = waitForPayloads<GroupEvent>(ID_GROUP_EVENT, 2);
    const auto devices = waitForPayloads<DeviceEvent>(ID_DEVICE_EVENT, 3);
    ASSERT_EQ(groups.size(), 2u);
    ASSERT_EQ(devices.size(), 3u);
    // The connection's own UUID; the records of this connection must carry it.
    const Connection::Uuid uuid = bench.find(id)->getUuid();

    const GroupEvent& desk = groups[0];
    EXPECT_EQ(desk.connectionId, id);
    EXPECT_EQ(desk.group, 1);
    EXPECT_EQ(desk.state, 1);
    EXPECT_EQ(desk.portmask, 13u);
    EXPECT_EQ(desk.nickname, "Desk");
    EXPECT_EQ(desk.localName, "my desk");
    EXPECT_EQ(desk.serverSerial, "HUBSIM0001");
    EXPECT_EQ(desk.serverName, "inventory");
    EXPECT_EQ(desk.serverInterfaceName, "eth7");
    EXPECT_EQ(desk.connectionUUID, uuid);
    const GroupEvent& lab = groups[1];
    EXPECT_EQ(lab.state, 2) << "flags 0x03: in use";
    EXPECT_EQ(lab.clientId, "other-client");
    EXPECT_EQ(lab.boundClientHostname, "otherpc");
    EXPECT_EQ(lab.boundConnectionIp, (std::array<uint8_t, 4>{10, 0, 0, 7}));
    EXPECT_EQ(lab.boundConnectionUUID[0], 1);
    EXPECT_NE(lab.boundConnectionUUID, lab.connectionUUID) << "in use by someone else";
    EXPECT_TRUE(lab.hideClientInfo);

    const DeviceEvent& widget = devices[0];
    EXPECT_EQ(widget.address, 11234u);
    EXPECT_EQ(widget.idVendor, 1234);
    EXPECT_EQ(widget.idProduct, 5678);
    EXPECT_EQ(widget.vendor, "Acme");
    EXPECT_EQ(widget.product, "Widget");
    EXPECT_EQ(widget.deviceSerial, "SN/1");
    EXPECT_EQ(widget.nickname, "W1");
    EXPECT_EQ(widget.localName, "my widget");
    EXPECT_EQ(widget.group, 1);
    EXPECT_EQ(widget.state, 1);
    EXPECT_EQ(widget.portOnHub, 23) << "11234 / 10 = 1123, modulo 100";
    EXPECT_EQ(widget.numConfigurations, 2);
    EXPECT_EQ(widget.numInterfacesInFirstConfiguration, 3);
    EXPECT_EQ(widget.firstInterfaceClass, 8);
    EXPECT_EQ(widget.firstInterfaceSubClass, 6);
    EXPECT_EQ(widget.firstInterfaceProtocol, 80);
    EXPECT_EQ(widget.connectionId, id);
    EXPECT_EQ(widget.connectionUUID, uuid);
    EXPECT_EQ(widget.serverName, "inventory");
    EXPECT_EQ(widget.virtualPort, 0);
    // A record of the shortest length has no client id, serial, host name or IPv6.
    const DeviceEvent& serial = devices[1];
    EXPECT_EQ(serial.deviceSerial, "");
    EXPECT_EQ(serial.clientId, "");
    EXPECT_EQ(serial.boundClientHostname, "");
    EXPECT_EQ(serial.boundConnectionIp6, (std::array<uint8_t, 16>{}));
    EXPECT_FALSE(serial.hideClientInfo);
    EXPECT_EQ(serial.localName, "my serial port") << "no serial number: the address names the key";
    // The port is derived from the address by the same helper the product uses, rather than a
    // fixed number.
    EXPECT_EQ(serial.portOnHub, Globals::portOnHubFromAddress(20001));
    EXPECT_EQ(devices[2].state, 2);
    EXPECT_EQ(devices[2].clientId, "other-client");

    // The XML elements: attribute order as the full-state document has it, and
    // every field back from the element.
    tinyxml2::XMLDocument doc;
    // The attribute names and their order are fixed, so any field added or moved shows up here.
    EXPECT_EQ(attributeNames(widget.toXml(doc)),
              (std::vector<std::string>{"vendor", "product", "idVendor", "idProduct", "address", "connectionId",
                                        "group", "state", "portOnHub", "serverSerial", "serverName",
                                        "serverInterfaceName", "deviceSerial", "connectionUUID",
                                        "boundConnectionUUID", "boundConnectionIp", "boundConnectionIp6",
                                        "boundClientHostname", "nickname", "localName", "clientId",
                                        "numConfigurations", "numInterfacesInFirstConfiguration",
                                        "firstInterfaceClass", "firstInterfaceSubClass", "firstInterfaceProtocol",
                                        "hideClientInfo", "virtualPort"}));
    EXPECT_EQ(attributeNames(lab.toXml(doc)),
              (std::vector<std::string>{"connectionId", "group", "state", "portmask", "serverSerial", "serverName",
                                        "serverInterfaceName", "connectionUUID", "boundConnectionUUID",
                                        "boundConnectionIp", "boundConnectionIp6", "boundClientHostname",
                                        "nickname", "localName", "clientId", "hideClientInfo"}));
    // The byte arrays are written as encoded text, and these exact strings are expected.
    EXPECT_STREQ(lab.toXml(doc)->Attribute("boundConnectionIp"), "CgAABw==");
    EXPECT_STREQ(lab.toXml(doc)->Attribute("boundConnectionUUID"), "AQIDBAUGBwgJCgsMDQ4PEA==");
    EXPECT_STREQ(widget.toXml(doc)->Attribute("virtualPort"), "0");
    // The round trips also cover the connection record, so all three record kinds can be rebuilt
    // from their XML.
    for (const auto& g : groups) expectXmlRoundTrip(g);
    for (const auto& d : devices) expectXmlRoundTrip(d);
    expectXmlRoundTrip(bench.records(id).back());
}

// Commands to the hub change a device's nickname, bind a device, remove a device and a group, and
// rename the hub. Each change must reach the records and post its event.
TEST_F(HubProtocol, ChangesOnTheHubChangeTheRecordsAndPostTheirEvents) {
    auto hub = startHub(kInventory);
    const uint16_t id = logIn(*hub);
    waitForPayloads<DeviceEvent>(ID_DEVICE_EVENT, 3);

    // A changed nickname gives a fourth device event for 20001, and its state stays 1.
    ASSERT_EQ(hub->command("device address=20001 nickname=Renamed"), "ok");
    auto devices = waitForPayloads<DeviceEvent>(ID_DEVICE_EVENT, 4);
    ASSERT_EQ(devices.size(), 4u);
    EXPECT_EQ(devices[3].address, 20001u);
    EXPECT_EQ(devices[3].nickname, "Renamed");
    EXPECT_EQ(devices[3].state, 1);

    // Bound here: the hub reports it in use by this connection's UUID.
    appevents::post(ID_USE_DEVICE, QualifiedAddressPayload(11234, id));
    // After the bind, the hub reports 11234 bound to this connection's UUID and to the client id
    // set in SetUp.
    devices = waitForPayloads<DeviceEvent>(ID_DEVICE_EVENT, 5);
    ASSERT_EQ(devices.size(), 5u);
    EXPECT_EQ(devices[4].address, 11234u);
    EXPECT_EQ(devices[4].state, 2);
    EXPECT_EQ(devices[4].boundConnectionUUID, devices[4].connectionUUID);
    EXPECT_EQ(devices[4].clientId, "bench-client");

    // Gone from the hub: state 0.
    ASSERT_EQ(hub->command("device address=20001 flags=0"), "ok");
    ASSERT_EQ(hub->command("group number=1 flags=0"), "ok");
    // Clearing the flags of a device or a group gives an event with state 0 for it.
    devices = waitForPayloads<DeviceEvent>(ID_DEVICE_EVENT, 6);
    const auto groups = waitForPayloads<GroupEvent>(ID_GROUP_EVENT, 3);
    ASSERT_EQ(devices.size(), 6u);
    ASSERT_EQ(groups.size(), 3u);
    EXPECT_EQ(devices[5].address, 20001u);
    EXPECT_EQ(devices[5].state, 0);
    EXPECT_EQ(groups[2].group, 1);
    EXPECT_EQ(groups[2].state, 0);

    // A new name of the hub reaches its connection record.
    ASSERT_EQ(hub->command("send type=44 payload=hex:" + hexOf("Renamed hub") + std::string(2 * 117, '0') +
                           hexOf("HUBSIM0001") + std::string(2 * 27, '0') + "00000000" + "0101" +
                           hexOf("0123456789abcdef")),
              "ok");
    ASSERT_TRUE(bench.waitFor([&] { return bench.records(id).back().serverName == "Renamed hub"; }))
        << log.dump();
    const ConnectionEvent renamed = bench.records(id).back();
    EXPECT_EQ(renamed.state, State::CONNECTION_LOGGED_IN);
    EXPECT_TRUE(renamed.easyFindAvailable);
    EXPECT_TRUE(renamed.easyFindEnabled);
    EXPECT_EQ(std::string(renamed.easyFindId.begin(), renamed.easyFindId.end()), "0123456789abcdef");
    // The same message also posts a config-changed event carrying the hub's serial.
    const auto change = bench.payloads<ServerConfigChangedEvent>(ID_SERVER_CONFIG_CHANGED).back();
    EXPECT_EQ(change.serverSerial, "HUBSIM0001");
}

// ---------------------------------------------------------------------------
// Requests to the hub

struct Request {
    // Instance name shown by gtest.
    std::string name;
    // The event posted, which the recorder must also see exactly once.
    int eventId;
    // Posts the request for the given connection id.
    std::function<void(uint16_t connectionId)> post;
    // Expected message type and address on the hub.
    int type;
    uint32_t address;
    std::string payload;  // the exact payload bytes
};

void PrintTo(const Request& r, std::ostream* os) { *os << r.name; }

// A request posted for the second of two connections must reach only that hub, exactly once, with
// its payload bytes unchanged.
class Requests : public HubProtocol, public ::testing::WithParamInterface<Request> {};

TEST_P(Requests, ReachOnlyTheNamedHubWithTheirExactBytes) {
    const Request& r = GetParam();
    auto a = startHub("[hub]\nserial = HUB-A\n");
    auto b = startHub("[hub]\nserial = HUB-B\n");
    logIn(*a);
    const uint16_t second = logIn(*b);
    // The posted id is the second connection's, so the first hub must receive nothing.
    r.post(second);

    ASSERT_TRUE(bench.waitFor([&] { return rxOf(*b, r.type).size() == 1; })) << b->logText();
    const std::string line = rxOf(*b, r.type).front();
    // The uncompressed size is the 33-byte header plus the payload: PowerOff's 4-byte payload
    // gives 37.
    EXPECT_EQ(HubSimProcess::field(line, "uncompressedSize"), std::to_string(33 + r.payload.size()));
    EXPECT_EQ(HubSimProcess::field(line, "payloadLength"), std::to_string(r.payload.size()));
    EXPECT_EQ(HubSimProcess::field(line, "address"), std::to_string(r.address));
    // The header fields these requests do not use must all be zero.
    for (const char* zero : {"controlTimeout", "requestId", "requestClass"})
        EXPECT_EQ(HubSimProcess::field(line, zero), "0") << zero;
    EXPECT_EQ(HubSimProcess::field(line, "reserved"), "0000000000000000");
    EXPECT_EQ(HubSimProcess::field(line, "payload"), hexOf(r.payload));
    // After a pause there must still be just one: the request was not sent twice.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(rxOf(*b, r.type).size(), 1u);
    EXPECT_EQ(rxOf(*a, r.type).size(), 0u) << "the other connection sends nothing";
    // Every handler passed the request on: the oldest binding (the recorder) saw it.
    EXPECT_EQ(bench.count(r.eventId), 1u);
}

// In the cases: a group number of 259 is sent as 3; power level 0 sends 0 and 7 sends 1; an ignore
// sends vendor then product as 16-bit values, low byte first, at address 0; a password bind sends
// a 32-character text in place of the password; an easy-find request names a hub by serial rather
// than by connection id; encrypted requests pass their bytes through unchanged, including zero
// bytes.
INSTANTIATE_TEST_SUITE_P(
    ToTheHub, Requests,
    ::testing::Values(
        Request{"UseDevice", ID_USE_DEVICE,
                [](uint16_t c) { appevents::post(ID_USE_DEVICE, QualifiedAddressPayload(11234, c)); }, 28, 11234, ""},
        Request{"StopUsingDevice", ID_STOP_USING_DEVICE,
                [](uint16_t c) { appevents::post(ID_STOP_USING_DEVICE, QualifiedAddressPayload(4000000000u, c)); },
                38, 4000000000u, ""},
        Request{"UseGroupKeepsTheLowEightBits", ID_USE_GROUP,
                [](uint16_t c) { appevents::post(ID_USE_GROUP, QualifiedGroupPayload(259, c)); }, 79, 3, ""},
        Request{"StopUsingGroup", ID_STOP_USING_GROUP,
                [](uint16_t c) { appevents::post(ID_STOP_USING_GROUP, QualifiedGroupPayload(3, c)); }, 81, 3, ""},
        Request{"PowerOff", ID_PORT_POWER_CONTROL,
                [](uint16_t c) { appevents::post(ID_PORT_POWER_CONTROL, PortPowerControlPayload(11234, c, 0)); },
                51, 11234, le32(0)},
        Request{"PowerOn", ID_PORT_POWER_CONTROL,
                [](uint16_t c) { appevents::post(ID_PORT_POWER_CONTROL, PortPowerControlPayload(11234, c, 7)); },
                51, 11234, le32(1)},
        Request{"IgnoreDevice", ID_IGNORE_DEVICE,
                [](uint16_t c) { appevents::post(ID_IGNORE_DEVICE, IgnoreDevicePayload(0x1234, 0x5678, c)); }, 63,
                0, "\x34\x12\x78\x56"},
        Request{"UseDeviceWithEmptyPassword", ID_BIND_WITH_PASSWORD,
                [](uint16_t c) {
                    appevents::post(ID_BIND_WITH_PASSWORD, AddressConnIdStringPayload(11234, c, ""));
                },
                68, 11234, "d41d8cd98f00b204e9800998ecf8427e"},
        Request{"UseDeviceWithPassword", ID_BIND_WITH_PASSWORD,
                [](uint16_t c) {
                    appevents::post(ID_BIND_WITH_PASSWORD,
                                    AddressConnIdStringPayload(7, c, wxString::FromUTF8("p\xC3\xA4ss")));
                },
                68, 7, "9cb017269b4d82e205ab28e304372ea6"},
        Request{"EasyFindByHubSerial", ID_TOGGLE_EASY_FIND,
                [](uint16_t) { appevents::post(ID_TOGGLE_EASY_FIND, ToggleEasyFindPayload(true, "HUB-B")); }, 77, 0,
                std::string(1, '\x01')},
        Request{"HubMessage57", ID_SEND_HUB_MESSAGE_57,
                [](uint16_t c) { appevents::postInt(ID_SEND_HUB_MESSAGE_57, c); }, 57, 0, ""},
        Request{"RemoteExec", ID_REMOTE_EXEC,
                [](uint16_t c) { appevents::post(ID_REMOTE_EXEC, EncryptedRequest("\x01\x00\xff", 3, c)); }, 59,
                0, std::string("\x01\x00\xff", 3)},
        Request{"RemoteExecWithoutBytes", ID_REMOTE_EXEC,
                [](uint16_t c) { appevents::post(ID_REMOTE_EXEC, EncryptedRequest(nullptr, 0, c)); }, 59, 0, ""},
        Request{"SetAdminPassword", ID_SET_ADMIN_PASSWORD,
                [](uint16_t c) { appevents::post(ID_SET_ADMIN_PASSWORD, EncryptedRequest("secret", 6, c)); }, 71, 0,
                "secret"}),
    [](const auto& info) { return info.param.name; });

// A request without its payload, or with one of another class, reaches the
// connection's handlers: each says so in one line, and nothing goes to the hub.
TEST_F(HubProtocol, RequestsWithoutTheirPayloadClassAreLoggedAndSendNothing) {
    // For each request event, both a bare post and a post carrying a payload of an unrelated class
    // must make the named handler log exactly one line and send nothing.
    auto hub = startHub("");
    const uint16_t id = logIn(*hub);
    struct Case {
        int eventId;
        const char* handler;
        // -1 marks the config-changed event, which never sends to the hub.
        int type;  // what the request would have sent
    };
    const Case cases[] = {
        {ID_USE_DEVICE, "ProtocolHandler::handlePerformUseDevice", 28},
        {ID_STOP_USING_DEVICE, "ProtocolHandler::handlePerformStopUsingDevice", 38},
        {ID_USE_GROUP, "ProtocolHandler::handlePerformUseGroup", 79},
        {ID_STOP_USING_GROUP, "ProtocolHandler::handlePerformStopUsingGroup", 81},
        {ID_PORT_POWER_CONTROL, "ProtocolHandler::handlePortPowerControl", 51},
        {ID_IGNORE_DEVICE, "ProtocolHandler::handleIgnoreDevice", 63},
        {ID_BIND_WITH_PASSWORD, "ProtocolHandler::handlePerformUseDeviceWithPassword", 68},
        {ID_TOGGLE_EASY_FIND, "ProtocolHandler::handleToggleEasyFind", 77},
        {ID_REMOTE_EXEC, "ProtocolHandler::handleRemoteExec", 59},
        {ID_SET_ADMIN_PASSWORD, "ProtocolHandler::handleSetAdminPassword", 71},
        {ID_SET_HUB_DEBUG_LEVEL, "Connection::handleSetHubDebugLevel", 49},
        {ID_SERVER_CONFIG_CHANGED, "Connection::handleServerConfigChanged", -1},
    };
    for (const Case& c : cases) {
        for (const bool missing : {true, false}) {
            SCOPED_TRACE(std::string(c.handler) + (missing ? ", no payload" : ", another class"));
            // The log is cleared for each post, so the count refers to this post alone.
            log.clear();
            if (missing)
                appevents::post(c.eventId);
            else
                appevents::post(c.eventId, HostPortPayload("127.0.0.1", id));
            // Dispatch delivers the queued event now, so its line is logged before counting.
            bench.dispatch();
            // rfind at 0 is a prefix test: the line must begin "handler: event N carries ".
            const std::string line = std::string(c.handler) + ": event " + std::to_string(c.eventId) + " carries ";
            size_t lines = 0;
            for (const auto& r : log.records())
                if (r.text.rfind(line, 0) == 0) ++lines;
            EXPECT_EQ(lines, 1u) << log.dump();
        }
    }
    // A marker behind them all: none of them sent anything before it.
    appevents::postInt(ID_SEND_HUB_MESSAGE_57, id);
    ASSERT_TRUE(bench.waitFor([&] { return rxOf(*hub, 57).size() == 1; })) << hub->logText();
    for (const Case& c : cases) {
        if (c.type >= 0) {
            EXPECT_EQ(rxOf(*hub, c.type).size(), 0u) << c.handler;
        }
    }
    // None of these posts ended the connection.
    EXPECT_TRUE(bench.payloads<ConnectionEvent>(ID_CONNECTION_EVENT).back().state == State::CONNECTION_LOGGED_IN);
}

// Two posts for one device, power 0 then power 1, both reach the hub, but the log holds one "Power
// cycle" line for the pair.
TEST_F(HubProtocol, PowerCycleLogsOnlyTheSwitchOff) {
    auto hub = startHub("");
    const uint16_t id = logIn(*hub);
    appevents::post(ID_PORT_POWER_CONTROL, PortPowerControlPayload(11234, id, 0));
    appevents::post(ID_PORT_POWER_CONTROL, PortPowerControlPayload(11234, id, 1));
    ASSERT_TRUE(bench.waitFor([&] { return rxOf(*hub, 51).size() == 2; }));
    size_t lines = 0;
    for (const auto& r : log.records())
        if (r.text.find("Power cycle device 11234") != std::string::npos) ++lines;
    EXPECT_EQ(lines, 1u);
}

// An ignore request reaches the hub only from version 2.4.3 on. Older hubs get nothing sent, and
// the user instead gets one message box naming the hub's version.
TEST_F(HubProtocol, IgnoringNeedsHubVersion243) {
    struct Case {
        const char* version;
        bool sent;
    };
    for (const Case& c : {Case{"2.4.2", false}, Case{"2.4.3", true}, Case{"2.5.0", true}, Case{"3.0.0", true},
                          Case{"1.9.9", false}}) {
        SCOPED_TRACE(c.version);
        auto hub = startHub(std::string("[hub]\nversion = ") + c.version + "\n");
        const uint16_t id = logIn(*hub);
        // Boxes from earlier iterations are counted here, so each case checks only its own.
        const size_t boxesBefore = bench.count(ID_COALESCABLE_MESSAGE_BOX);
        appevents::post(ID_IGNORE_DEVICE, IgnoreDevicePayload(1, 2, id));
        appevents::postInt(ID_SEND_HUB_MESSAGE_57, id);  // a marker behind it
        ASSERT_TRUE(bench.waitFor([&] { return rxOf(*hub, 57).size() == 1; }));
        EXPECT_EQ(rxOf(*hub, 63).size(), c.sent ? 1u : 0u);
        const auto boxes = bench.payloads<MessageBoxEvent>(ID_COALESCABLE_MESSAGE_BOX);
        if (c.sent) {
            EXPECT_EQ(boxes.size(), boxesBefore);
        } else {
            ASSERT_EQ(boxes.size(), boxesBefore + 1);
            EXPECT_EQ(boxes.back().text, wxString("Only supported with server version 2.4.3 or later.\n\n"
                                                  "This server is version ") +
                                             c.version);
            EXPECT_EQ(boxes.back().style, 0x204);
        }
        // Each version gets its own hub and connection, and the connection is closed before the
        // next.
        ASSERT_TRUE(bench.close(id));
    }
}

// The serial must match exactly: a prefix, a longer serial, another case and another serial all
// send nothing.
TEST_F(HubProtocol, EasyFindForAnotherSerialSendsNothing) {
    auto hub = startHub("[hub]\nserial = HUB-B\n");
    const uint16_t id = logIn(*hub);
    for (const char* other : {"HUB-", "HUB-BB", "hub-b", "HUB-C"})
        appevents::post(ID_TOGGLE_EASY_FIND, ToggleEasyFindPayload(true, other));
    appevents::postInt(ID_SEND_HUB_MESSAGE_57, id);
    ASSERT_TRUE(bench.waitFor([&] { return rxOf(*hub, 57).size() == 1; }));
    EXPECT_TRUE(rxOf(*hub, 77).empty());
}

// ---------------------------------------------------------------------------
// Bind and unbind results

const char* const kBindHub =
    "[groups]\n"
    "group = number=1\n"
    "group = number=2 flags=3\n"
    "group = number=3 bind_result=-7\n"
    "group = number=4 bind_result=-1\n"
    "group = number=5 bind_result=-8\n"
    "group = number=6 unbind_result=-1\n"
    "group = number=7 unbind_result=2\n"
    "[devices]\n"
    "device = address=101\n"
    "device = address=102 bind_result=-1\n"
    "device = address=103 flags=3\n"
    "device = address=104 password=secret\n"
    "device = address=105 bind_result=-8\n"
    "device = address=106 bind_result=-3\n"
    "device = address=107 unbind_result=-1\n"
    "device = address=108 unbind_result=2\n";

// Each hub answer to a device bind becomes one event. The hub's -1, -8 and -3 become codes 1, 7
// and 4, a password device gives 6 until the right password is sent, and a device in use gives a
// busy event. Only the binds with code 0 reach the driver.
TEST_F(HubProtocol, EveryDeviceBindResultBecomesItsAcknowledgement) {
    auto hub = startHub(kBindHub);
    const uint16_t id = logIn(*hub);
    struct Case {
        const char* name;
        std::function<void()> post;
        int eventId;
        int32_t code;  // for ID_BIND_ACK
        uint32_t address;
        bool toDriver;
    };
    const Case cases[] = {
        {"success", [&] { appevents::post(ID_USE_DEVICE, QualifiedAddressPayload(101, id)); }, ID_BIND_ACK, 0, 101,
         true},
        {"error", [&] { appevents::post(ID_USE_DEVICE, QualifiedAddressPayload(102, id)); }, ID_BIND_ACK, 1, 102,
         false},
        {"busy", [&] { appevents::post(ID_USE_DEVICE, QualifiedAddressPayload(103, id)); }, ID_DEVICE_BUSY, 0, 103,
         false},
        {"password required", [&] { appevents::post(ID_USE_DEVICE, QualifiedAddressPayload(104, id)); },
         ID_BIND_ACK, 6, 104, false},
        {"wrong password",
         [&] { appevents::post(ID_BIND_WITH_PASSWORD, AddressConnIdStringPayload(104, id, "nope")); },
         ID_BIND_ACK, 6, 104, false},
        {"right password",
         [&] { appevents::post(ID_BIND_WITH_PASSWORD, AddressConnIdStringPayload(104, id, "secret")); },
         ID_BIND_ACK, 0, 104, true},
        {"group not owned", [&] { appevents::post(ID_USE_DEVICE, QualifiedAddressPayload(105, id)); }, ID_BIND_ACK,
         7, 105, false},
        {"not authorised", [&] { appevents::post(ID_USE_DEVICE, QualifiedAddressPayload(106, id)); }, ID_BIND_ACK,
         4, 106, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Counts taken before each post, so each case looks only at what it added.
        const size_t before = bench.count(c.eventId);
        const size_t forwarded = relay->taken().size();
        c.post();
        ASSERT_TRUE(bench.waitFor([&] { return bench.count(c.eventId) == before + 1; })) << hub->logText();
        if (c.eventId == ID_BIND_ACK) {
            const BindAckEvent ack = bench.payloads<BindAckEvent>(ID_BIND_ACK).back();
            EXPECT_EQ(ack.address, c.address);
            EXPECT_EQ(ack.connectionId, id);
            EXPECT_EQ(ack.code, c.code);
            // Each bind ack logs a line naming the device and the connection, followed by
            // "success" or "error".
            EXPECT_TRUE(log.contains(wxString::Format("Device %u BOUND to connection %u (%s ", c.address, id,
                                                      c.code == 0 ? "success" : "error")
                                         .utf8_string()));
        } else {
            const auto busy = bench.payloads<QualifiedAddressPayload>(ID_DEVICE_BUSY).back();
            EXPECT_EQ(busy.address, c.address);
            EXPECT_EQ(busy.connectionId, id);
        }
        // A failed or busy bind must leave the relay untouched.
        if (!c.toDriver) {
            EXPECT_EQ(relay->taken().size(), forwarded);
            continue;
        }
        ASSERT_TRUE(testenv::waitFor([&] { return relay->taken().size() == forwarded + 1; }));
        const auto record = relay->taken().back();
        EXPECT_EQ(record.connectionId, id);
        // A bind ack is 33 header bytes plus 65878 payload bytes; the short-message test below
        // rejects 65877. Its first byte is the type, 42.
        ASSERT_EQ(record.bytes.size(), 33u + 65878u);
        EXPECT_EQ(record.bytes[0], 42);
        EXPECT_STREQ(reinterpret_cast<const char*>(record.bytes.data() + 65847), "HUBSIM0001")
            << "the hub's serial number for port pinning";
    }
}

// Device unbinds, group binds and group unbinds on one connection, each checked against the result
// the hub returns for that device or group.
TEST_F(HubProtocol, UnbindAndGroupResultsBecomeTheirAcknowledgements) {
    auto hub = startHub(kBindHub);
    const uint16_t id = logIn(*hub);
    appevents::post(ID_USE_DEVICE, QualifiedAddressPayload(101, id));
    ASSERT_TRUE(bench.waitFor([&] { return bench.count(ID_BIND_ACK) == 1; }));
    ASSERT_TRUE(testenv::waitFor([&] { return relay->taken().size() == 1; }));

    // Device unbinds: a result of 0 or more goes to the driver; a negative one
    // becomes a message for the user. Each is posted as the hub gave it.
    for (uint32_t address : {101u, 108u})
        appevents::post(ID_STOP_USING_DEVICE, QualifiedAddressPayload(address, id));
    // Both results are posted as the hub gave them: 0 for 101 and 2 for 108.
    ASSERT_TRUE(bench.waitFor([&] { return bench.count(ID_UNBIND_ACK) == 2; }));
    const auto unbinds = bench.payloads<UnbindAckEvent>(ID_UNBIND_ACK);
    EXPECT_EQ(unbinds[0].address, 101u);
    EXPECT_EQ(unbinds[0].result, 0);
    EXPECT_EQ(unbinds[1].address, 108u);
    EXPECT_EQ(unbinds[1].result, 2);
    ASSERT_TRUE(testenv::waitFor([&] { return relay->taken().size() == 3; }));
    // The relay's first record is the bind of 101; the second and third are the two unbinds, whose
    // first byte is type 8.
    EXPECT_EQ(relay->taken()[1].bytes[0], 8);
    EXPECT_TRUE(log.contains("Device 101 UNBOUND from connection 1 (success 0)"));

    // A negative unbind result posts its ack and a message box, and adds nothing to the relay.
    appevents::post(ID_STOP_USING_DEVICE, QualifiedAddressPayload(107, id));
    ASSERT_TRUE(bench.waitFor(
        [&] { return bench.count(ID_COALESCABLE_MESSAGE_BOX) == 1 && bench.count(ID_UNBIND_ACK) == 3; }));
    auto box = bench.payloads<MessageBoxEvent>(ID_COALESCABLE_MESSAGE_BOX).back();
    EXPECT_EQ(box.text, "There was an error unsharing this device");
    EXPECT_EQ(box.style, 0x204);
    const auto refused = bench.payloads<UnbindAckEvent>(ID_UNBIND_ACK).back();
    EXPECT_EQ(refused.address, 107u);
    EXPECT_EQ(refused.connectionId, id);
    EXPECT_EQ(refused.result, -1);
    EXPECT_TRUE(log.contains("Device 107 UNBOUND from connection 1 (error -1)"));
    EXPECT_EQ(relay->taken().size(), 3u);

    // Group binds: 1 -> 0, -1 -> 1, -7 -> 6, anything else -> 4; -6 means busy.
    const std::pair<uint32_t, int32_t> groupBinds[] = {{1, 0}, {3, 6}, {4, 1}, {5, 4}};
    for (const auto& [group, code] : groupBinds) appevents::post(ID_USE_GROUP, QualifiedGroupPayload(group, id));
    // Group 2 is posted after the other four, so the four acks line up with groupBinds in order,
    // and the busy event comes from group 2.
    appevents::post(ID_USE_GROUP, QualifiedGroupPayload(2, id));
    ASSERT_TRUE(bench.waitFor([&] { return bench.count(ID_GROUP_BIND_ACK) == 4 && bench.count(ID_GROUP_BUSY) == 1; }));
    const auto acks = bench.payloads<GroupBindAckEvent>(ID_GROUP_BIND_ACK);
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(acks[i].group, groupBinds[i].first);
        EXPECT_EQ(acks[i].code, groupBinds[i].second) << "group " << groupBinds[i].first;
        EXPECT_EQ(acks[i].connectionId, id);
    }
    EXPECT_EQ(bench.payloads<QualifiedGroupPayload>(ID_GROUP_BUSY)[0].group, 2u);

    // Group unbinds.
    for (uint32_t group : {1u, 7u, 6u}) appevents::post(ID_STOP_USING_GROUP, QualifiedGroupPayload(group, id));
    // Group unbinds post 0, 2 and -1 as given; the -1 of group 6 adds the second message box.
    ASSERT_TRUE(bench.waitFor(
        [&] { return bench.count(ID_GROUP_UNBIND_ACK) == 3 && bench.count(ID_COALESCABLE_MESSAGE_BOX) == 2; }));
    const auto groupUnbinds = bench.payloads<GroupUnbindAckEvent>(ID_GROUP_UNBIND_ACK);
    EXPECT_EQ(groupUnbinds[0].group, 1u);
    EXPECT_EQ(groupUnbinds[0].result, 0);
    EXPECT_EQ(groupUnbinds[1].group, 7u);
    EXPECT_EQ(groupUnbinds[1].result, 2);
    EXPECT_EQ(groupUnbinds[2].group, 6u);
    EXPECT_EQ(groupUnbinds[2].result, -1);
    box = bench.payloads<MessageBoxEvent>(ID_COALESCABLE_MESSAGE_BOX).back();
    EXPECT_EQ(box.text, "There was an error unsharing this group");
}

// The bind of a use the user stopped while the hub was binding it: its record is
// kept back from the driver for the application, which decides; the hub's unbind
// of the device drops the kept record, and neither reaches the driver.
TEST_F(HubProtocol, TheBindOfAStoppedUseIsKeptFromTheDriver) {
    // A bind for a use that was marked stopped is withheld from the relay. The hub's later unbind
    // clears the withheld record but leaves the withheld mark, and nothing reaches the relay until
    // the mark is cleared.
    auto hub = startHub(kBindHub);
    const uint16_t id = logIn(*hub);
    // Kept, and then let go by the hub.
    bench.relaySlot.markStoppedUse(id, 101, true);
    // Use and stop are posted back to back, so the bind completes while the use is marked stopped.
    appevents::post(ID_USE_DEVICE, QualifiedAddressPayload(101, id));
    appevents::post(ID_STOP_USING_DEVICE, QualifiedAddressPayload(101, id));
    ASSERT_TRUE(bench.waitFor([&] { return bench.count(ID_UNBIND_ACK) == 1; })) << hub->logText();
    EXPECT_EQ(bench.payloads<BindAckEvent>(ID_BIND_ACK).at(0).code, 0);
    // Withheld is set but the record is gone, dropped by the hub's unbind that followed.
    DriverRelaySlot::WithheldBind kept = bench.relaySlot.takeWithheldBind(id, 101);
    EXPECT_TRUE(kept.withheld);
    EXPECT_EQ(kept.record, nullptr);

    // Once the use stands again, a bind goes to the driver as ever, and so does
    // the hub's unbind of it.
    bench.relaySlot.markStoppedUse(id, 101, false);
    appevents::post(ID_USE_DEVICE, QualifiedAddressPayload(101, id));
    appevents::post(ID_STOP_USING_DEVICE, QualifiedAddressPayload(101, id));
    ASSERT_TRUE(bench.waitFor([&] { return relay->taken().size() == 2; })) << hub->logText();
    EXPECT_EQ(relay->taken()[0].bytes[0], 42);
    EXPECT_EQ(relay->taken()[1].bytes[0], 8);
    // With the mark cleared, nothing was kept back.
    EXPECT_FALSE(bench.relaySlot.takeWithheldBind(id, 101).withheld);

    // Kept for the application to decide on.
    bench.relaySlot.markStoppedUse(id, 101, true);
    appevents::post(ID_USE_DEVICE, QualifiedAddressPayload(101, id));
    // The third bind ack of the test, from the third use of 101.
    ASSERT_TRUE(bench.waitFor([&] { return bench.count(ID_BIND_ACK) == 3; })) << hub->logText();
    kept = bench.relaySlot.takeWithheldBind(id, 101);
    EXPECT_TRUE(kept.withheld);
    ASSERT_NE(kept.record, nullptr);
    EXPECT_EQ(int(kept.record->type), 42);
    EXPECT_EQ(uint32_t(kept.record->address), 101u);
    // The withheld bind did not reach the relay, which still holds only the two records from the
    // middle step.
    EXPECT_EQ(relay->taken().size(), 2u);
}

// ---------------------------------------------------------------------------
// The hub's other messages

TEST_F(HubProtocol, HubMessagesOfEveryKindAreHandledInArrivalOrder) {
    // Ten hub messages sent in a row must each reach their handler. A type with no handler is
    // logged and does not stop the ones after it.
    auto hub = startHub("");
    const uint16_t id = logIn(*hub);
    const std::string port = std::to_string(hub->port());
    // 64 hex characters, so 32 bytes come before the notice text.
    const std::string ids32(64, 'a');
    const char* const sends[] = {
        "type=0",  // no handler: logged, and the next message still goes through
        "type=27 payload=hex:68656c6c6f00",
        "type=48 payload=hex:",  // filled below
        "type=58 payload=hex:010203",
        "type=60 payload=hex:0a0b",
        "type=69 address=77",
        "type=52 payload=hex:05000000",
        "type=52 payload=hex:00000000",
        "type=17 address=9 payload=hex:cafe",
        "type=62 payload=hex:01",
    };
    for (const char* s : sends) {
        std::string line = std::string("send ") + s;
        // Type 48 needs its 32 bytes, then the text "notice" and a terminating zero byte.
        if (std::string(s) == "type=48 payload=hex:") line += ids32 + hexOf("notice") + "00";
        ASSERT_EQ(hub->command(line), "ok") << line;
    }
    // The two records expected on the relay come from types 17 and 62; the single use request
    // comes from type 69.
    ASSERT_TRUE(testenv::waitFor([&] { return relay->taken().size() == 2; })) << log.dump();
    ASSERT_TRUE(bench.waitFor([&] { return bench.count(ID_USE_DEVICE_REQUEST) == 1; }));

    EXPECT_TRUE(log.contains("(HubProtocolHandler) no handler function for msg 0", wxLOG_Error));
    const auto boxes = bench.payloads<MessageBoxEvent>(ID_COALESCABLE_MESSAGE_BOX);
    ASSERT_EQ(boxes.size(), 1u);
    // The message box shows the payload text followed by the hub's address and port in
    // parentheses.
    EXPECT_EQ(boxes[0].text, "hello (127.0.0.1:" + port + ")");
    EXPECT_EQ(boxes[0].style, 0x804);
    const auto single = bench.payloads<MessageBoxEvent>(ID_SINGLE_MESSAGE_BOX);
    ASSERT_EQ(single.size(), 1u);
    EXPECT_EQ(single[0].text, "notice");
    const auto admin = bench.payloads<StartServerAdminPayload>(ID_START_SERVER_ADMIN);
    ASSERT_EQ(admin.size(), 1u);
    EXPECT_EQ(admin[0].data, (std::vector<uint8_t>{1, 2, 3}));
    EXPECT_EQ(admin[0].connectionId, id);
    // serverName is the name of a hub whose scenario sets none.
    EXPECT_EQ(admin[0].serverName, "hubsim");
    const auto response = bench.payloads<RemoteExecResponse>(ID_REMOTE_EXEC_RESPONSE);
    ASSERT_EQ(response.size(), 1u);
    EXPECT_EQ(response[0].data, (std::vector<uint8_t>{10, 11}));
    EXPECT_EQ(response[0].connectionId, id);
    const auto use = bench.payloads<QualifiedAddressPayload>(ID_USE_DEVICE_REQUEST);
    EXPECT_EQ(use[0].address, 77u);
    EXPECT_EQ(use[0].connectionId, id);
    // A power reply with error 5 logs a warning, and one with error 0 logs nothing.
    EXPECT_TRUE(log.contains("Power control failed, error 5", wxLOG_Warning));
    EXPECT_FALSE(log.contains("Power control failed, error 0"));
    // Answers to the driver's requests go to the relay unchanged, in order.
    const auto toDriver = relay->taken();
    // Type 17 reaches the relay with its payload after the 33-byte header byte for byte.
    EXPECT_EQ(toDriver[0].bytes[0], 17);
    EXPECT_EQ(hexOf(std::string(toDriver[0].bytes.begin() + 33, toDriver[0].bytes.end())), "cafe");
    EXPECT_EQ(toDriver[0].connectionId, id);
    EXPECT_EQ(toDriver[1].bytes[0], 62);
}

// Each message type is sent one byte shorter than its minimum. It must be logged as a bad length
// where a text is given, and no event other than latency statistics may be posted.
TEST_F(HubProtocol, ShortMessagesAreLoggedAndPostNothing) {
    auto hub = startHub("");
    logIn(*hub);
    const size_t eventsBefore = bench.bus.events.size();
    struct Case {
        int type;
        int length;  // one below the minimum
        const char* text;
    };
    // Types 27 and 48 have no error text to check; they are there to show that they post nothing
    // either.
    const Case cases[] = {{19, 226, "Device info bad length"},      {78, 220, "Group info bad length"},
                          {42, 65877, "Device bind ack bad length"}, {8, 3, "Device unbind ack bad length"},
                          {80, 6, "Group bind ack bad length"},      {82, 4, "Group unbind ack bad length"},
                          {52, 3, "Power port ack bad length"},      {44, 168, "Server config bad length"},
                          {27, 0, nullptr},                          {48, 32, nullptr}};
    for (const Case& c : cases) {
        ASSERT_EQ(hub->command("send type=" + std::to_string(c.type) + " payload=repeat:01:" +
                               std::to_string(c.length)),
                  "ok");
    }
    // Messages are handled in arrival order, so once the log shows the type 0 line, every short
    // message has been handled.
    ASSERT_EQ(hub->command("send type=0"), "ok");  // behind them all
    ASSERT_TRUE(testenv::waitFor([&] { return log.contains("no handler function for msg 0"); }));
    for (const Case& c : cases) {
        if (c.text) {
            EXPECT_TRUE(log.contains(c.text, wxLOG_Error)) << c.text;
        }
    }
    // Dispatch first, so events still queued are counted.
    bench.dispatch();
    for (size_t i = eventsBefore; i < bench.bus.events.size(); ++i) {
        const int eventId = bench.bus.events[i].GetId();
        EXPECT_TRUE(eventId == ID_LATENCY_STATISTIC) << "posted " << eventId;
    }
}

// ---------------------------------------------------------------------------
// Isochronous answers for the driver

std::string isoEntry(uint32_t full, uint32_t actual, uint32_t third) { return le32(full) + le32(actual) + le32(third); }

// Each case is a type 83 batch, laid out as a 4-byte data length, 8 bytes passed through, 12-byte
// entries of slot length, actual length and a third value, then the packed data. When valid, it
// reaches the driver as type 40 with each packet moved to the start of its slot and zero-filled:
// slots 8 and 8 with lengths 3 and 5 turn "abcdefgh" into "abc", five zeros, "defgh", three zeros.
// When invalid, it is dropped and logged.
TEST_F(HubProtocol, IsochronousBatchesAreRebuiltForTheDriver) {
    auto hub = startHub("");
    logIn(*hub);
    const std::string passed = "\x11\x22\x33\x44\x55\x66\x77\x88";
    struct Case {
        const char* name;
        std::string payload;
        std::string expected;  // the payload the driver gets; empty: dropped
    };
    const Case cases[] = {
        {"two packets move to their slots",
         le32(8) + passed + isoEntry(8, 3, 0xAAAAAAAA) + isoEntry(8, 5, 0xBBBBBBBB) + "abcdefgh",
         le32(8) + passed + isoEntry(8, 3, 0xAAAAAAAA) + isoEntry(8, 5, 0xBBBBBBBB) + "abc" +
             std::string(5, '\0') + "defgh" + std::string(3, '\0')},
        {"one packet only changes type and length", le32(4) + passed + isoEntry(6, 4, 1) + "wxyz",
         le32(4) + passed + isoEntry(6, 4, 1) + "wxyz" + std::string(2, '\0')},
        {"no packets leave the header", le32(0) + passed, le32(0) + passed},
        {"packet longer than its slot", le32(5) + passed + isoEntry(4, 5, 0) + "12345", ""},
        {"packets longer than the data", le32(2) + passed + isoEntry(8, 3, 0) + "12", ""},
        {"data longer than the message", le32(1000) + passed + isoEntry(8, 3, 0), ""},
        {"slots over the message limit", le32(0) + passed + isoEntry(0xFFFFFFFF, 0, 0), ""},
        {"shorter than its header", "\x01\x02", ""},
    };
    size_t delivered = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The type 62 marker behind each batch is always passed to the relay, so a valid case adds
        // two records and a dropped one adds one.
        ASSERT_EQ(hub->command("send type=83 request_id=5 address=9 payload=hex:" + hexOf(c.payload)), "ok");
        ASSERT_EQ(hub->command("send type=62"), "ok");  // a marker behind it
        delivered += c.expected.empty() ? 1 : 2;
        ASSERT_TRUE(testenv::waitFor([&] { return relay->taken().size() == delivered; })) << log.dump();
        if (c.expected.empty()) {
            EXPECT_TRUE(log.contains("Isochronous batch answer on connection 1 dropped"));
            // Cleared so the next dropped case finds its own line.
            log.clear();
            continue;
        }
        // The answer sits just before the marker, at delivered - 2.
        const auto answer = relay->taken()[delivered - 2];
        ASSERT_GE(answer.bytes.size(), 33u);
        EXPECT_EQ(answer.bytes[0], 40);
        uint32_t requestId, address, length;
        // The answer's header holds the request id at byte 5, the address at 25 and the payload
        // length at 29.
        std::memcpy(&requestId, answer.bytes.data() + 5, 4);
        std::memcpy(&address, answer.bytes.data() + 25, 4);
        std::memcpy(&length, answer.bytes.data() + 29, 4);
        EXPECT_EQ(requestId, 5u);
        EXPECT_EQ(address, 9u);
        EXPECT_EQ(length, c.expected.size());
        EXPECT_EQ(hexOf(std::string(answer.bytes.begin() + 33, answer.bytes.end())), hexOf(c.expected));
    }
}

struct IsoTransfer {
    // Instance name.
    std::string name;
    // Value written to /General/OptimizeIsoOut.
    bool setting;
    // Endpoint number; with the high bit set, as in 0x82, it names an input endpoint.
    uint32_t endpoint;
    uint32_t packets;   // the count the transfer claims
    uint32_t present;   // entries actually in it
    // Whether the relay gets a local answer.
    bool answered;
    // Whether the hub receives the transfer.
    bool sent;
};

void PrintTo(const IsoTransfer& t, std::ostream* os) { *os << t.name; }

class LocalIsoAnswer : public HubProtocol, public ::testing::WithParamInterface<IsoTransfer> {};

// With the setting on, an output transfer whose entries fit is both sent to the hub and answered
// at once on the relay. An input transfer or the setting off means it is only sent. A packet count
// that does not fit the message drops the transfer and logs it.
TEST_P(LocalIsoAnswer, AnswersOutputTransfersForTheDriverWhenSwitchedOn) {
    const IsoTransfer& t = GetParam();
    bench.app.configWriteBool("/General/OptimizeIsoOut", t.setting);
    auto hub = startHub("");
    const uint16_t id = logIn(*hub);
    // A transfer as the driver builds it: endpoint at 33, packet count at 46,
    // entries of 12 bytes from 50, each starting with the packet's length.
    std::string body = le32(t.endpoint) + std::string(9, '\0') + le32(t.packets);
    // Entry i claims 100 * (i + 1) bytes, so three entries give 100, 200 and 300.
    for (uint32_t i = 0; i < t.present; ++i) body += isoEntry(100 * (i + 1), 0, 0);
    HubMessage* transfer = HubMessage::create(39, static_cast<uint32_t>(body.size()));
    std::memcpy(transfer->payload(), body.data(), body.size());
    transfer->requestId = 77;
    transfer->address = 5;
    // Sent straight through the connection, as a transfer from the driver would be, with the
    // marker queued behind it.
    bench.find(id)->send(transfer);
    bench.find(id)->send(HubMessage::create(57, 0));  // a marker behind it

    ASSERT_TRUE(bench.waitFor([&] { return rxOf(*hub, 57).size() == 1; }));
    EXPECT_EQ(rxOf(*hub, 39).size(), t.sent ? 1u : 0u);
    if (!t.answered) {
        // A short pause gives a wrong answer time to reach the relay before the check for none.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_TRUE(relay->taken().empty());
        if (!t.sent) {
            EXPECT_TRUE(log.contains("Isochronous transfer with"));
        }
        return;
    }
    ASSERT_TRUE(testenv::waitFor([&] { return relay->taken().size() == 1; }));
    const auto answer = relay->taken()[0];
    EXPECT_EQ(answer.connectionId, id);
    const uint32_t n = t.packets;
    // One 12-byte block in front of n entries: for n = 3, 33 + 48 = 81 bytes.
    ASSERT_EQ(answer.bytes.size(), 33u + 12u * (n + 1));
    EXPECT_EQ(answer.bytes[0], 40);
    uint32_t requestId, address, length, sum;
    std::memcpy(&requestId, answer.bytes.data() + 5, 4);
    std::memcpy(&address, answer.bytes.data() + 25, 4);
    std::memcpy(&length, answer.bytes.data() + 29, 4);
    std::memcpy(&sum, answer.bytes.data() + 33, 4);
    EXPECT_EQ(requestId, 77u);
    EXPECT_EQ(address, 5u);
    EXPECT_EQ(length, 12u * (n + 1));
    // The first word of the answer is the total of the packet lengths: 100 + 200 + 300 = 600 = 100
    // * 3 * 4 / 2.
    EXPECT_EQ(sum, 100u * n * (n + 1) / 2);
    // The entries start after the 12-byte block, at 33 + 12 = 45. In each one the actual length
    // equals the claimed length.
    std::string entries(answer.bytes.begin() + 45, answer.bytes.end());
    std::string expected;
    for (uint32_t i = 0; i < n; ++i) expected += isoEntry(100 * (i + 1), 100 * (i + 1), 0);
    EXPECT_EQ(hexOf(entries), hexOf(expected));
}

// A count of 1000 with three entries, and one of 0xFFFFFFFF with one entry, both claim more than
// the message holds, so neither is sent nor answered.
INSTANTIATE_TEST_SUITE_P(
    Transfers, LocalIsoAnswer,
    ::testing::Values(IsoTransfer{"OutputTransfer", true, 0x02, 3, 3, true, true},
                      IsoTransfer{"InputTransferNeverAnswered", true, 0x82, 3, 3, false, true},
                      IsoTransfer{"SettingOff", false, 0x02, 3, 3, false, true},
                      IsoTransfer{"CountBeyondTheMessageIsDropped", true, 0x02, 1000, 3, false, false},
                      IsoTransfer{"HugeCountIsDropped", true, 0x02, 0xFFFFFFFF, 1, false, false}),
    [](const auto& info) { return info.param.name; });

}  // namespace
