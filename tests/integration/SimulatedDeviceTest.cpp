// Simulated USB devices behind the stand-in hub, reached the way the driver
// reaches a device: driversim sends the driver's transfer messages, the manager's
// relay carries them over the hub link to hubsim, and hubsim's devices answer as
// devices on a real hub do. Each case runs over TLS with a hub that takes the
// older isochronous request, and over a plain link with a newer hub that answers
// isochronous IN data in packed batches.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <ostream>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "manager/events/EventIds.h"
#include "manager/events/QualifiedAddressPayload.h"
#include "manager/hublink/driver/WindowsClientDriver.h"
#include "tests/support/DriverSimProcess.h"
#include "tests/support/FileText.h"
#include "tests/support/HubSimProcess.h"
#include "tests/support/LogCapture.h"
#include "tests/support/ManagerHarness.h"
#include "tests/support/TestCertificates.h"
#include "tests/support/TestEnv.h"

using namespace std::chrono_literals;

namespace {

constexpr uint32_t kHigh = 11234, kFull = 11235, kSuper = 11236;

const char* const kDevices =
    "[devices]\n"
    "device = address=11234 vendor_id=0x1234 product_id=0x5678 vendor=Acme product=Loop serial=LB1 usb=high\n"
    "device = address=11235 vendor_id=0x1234 product_id=0x0002 vendor=Acme product=Slow usb=full\n"
    "device = address=11236 vendor_id=0x1234 product_id=0x0003 vendor=Acme product=Fast usb=super\n";

std::vector<uint8_t> fromHex(const std::string& hex) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(uint8_t(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return out;
}

std::string toHex(const std::vector<uint8_t>& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (uint8_t b : bytes) s += {digits[b >> 4], digits[b & 15]};
    return s;
}

uint32_t u32(const std::vector<uint8_t>& m, size_t at) {
    if (m.size() < at + 4) return 0xDEADBEEF;
    uint32_t v;
    std::memcpy(&v, &m[at], 4);
    return v;
}

uint64_t fnv1a64(const std::vector<uint8_t>& data) {
    uint64_t h = 1469598103934665603ull;
    for (uint8_t b : data) h = (h ^ b) * 1099511628211ull;
    return h;
}

// One message that driversim got, from its log line.
struct Seen {
    int type = 0;
    uint32_t address = 0;
    uint32_t length = 0;
    uint32_t requestId = 0;
    uint64_t requestClass = 0;
    uint64_t payloadHash = 0;
    std::vector<uint8_t> bytes;  // the first 256
};

std::optional<Seen> parseSeen(const std::string& line) {
    static const std::regex re(
        "^msg type=(\\d+) address=(\\d+) length=(\\d+) size=\\d+ requestId=(\\d+) requestClass=(\\d+)"
        "(?: connection=\\d+ hubaddress=\\d+)? payloadHash=(\\d+) bytes=([0-9a-f]*)$");
    std::smatch m;
    if (!std::regex_match(line, m, re)) return std::nullopt;
    Seen s;
    s.type = std::stoi(m[1]);
    s.address = uint32_t(std::stoul(m[2]));
    s.length = uint32_t(std::stoul(m[3]));
    s.requestId = uint32_t(std::stoul(m[4]));
    s.requestClass = std::stoull(m[5]);
    s.payloadHash = std::stoull(m[6]);
    s.bytes = fromHex(m[7]);
    return s;
}

struct HubKind {
    const char* name;
    bool tls;
    const char* version;
};

void PrintTo(const HubKind& kind, std::ostream* os) { *os << kind.name; }

class SimulatedDevices : public ::testing::TestWithParam<HubKind> {
protected:
    LogCapture log;
    std::unique_ptr<HubSimProcess> hub;
    DriverSimProcess sim{3};
    ManagerHarness h;  // last but the hub: it goes first
    WindowsClientDriver* relay = nullptr;
    uint32_t nextId = 100;

    void SetUp() override {
        std::string listen = "[listen]\ncount = 1\n";
        if (GetParam().tls) {
            const auto cert = TestCertificates::selfSigned("simdev", "simdev");
            listen += "tls = 1\ncert = " + cert.cert + "\nkey = " + cert.key + "\n";
        }
        hub = std::make_unique<HubSimProcess>(std::string("[hub]\nversion = ") + GetParam().version + "\n" + listen +
                                              kDevices);
        ASSERT_TRUE(hub->start());
        ASSERT_TRUE(sim.start()) << sim.logText();
        h.start();
        h.report("127.0.0.1", hub->port(), wxString::Format("127.0.0.1:%d", hub->port()), GetParam().tls);
        ASSERT_TRUE(h.waitLoggedIn({1})) << log.dump();
        // The program's own waits for the driver's answers: on a busy machine the
        // stand-in may take seconds to answer the login.
        auto owned = std::make_unique<WindowsClientDriver>(h.app);
        relay = owned.get();
        relay->setHubLinks(h.manager.get());
        h.relay.set(std::move(owned));
        ASSERT_TRUE(relay->start(h.app)) << log.dump();
    }
    void TearDown() override {
        if (relay) relay->stop();
        h.relay.reset();
    }

    std::optional<Seen> find(int type, uint32_t requestId, const std::string& hubAddress = "") {
        for (const auto& l : sim.logLines()) {
            if (!hubAddress.empty() && l.find(" hubaddress=" + hubAddress + " ") == std::string::npos) continue;
            auto s = parseSeen(l);
            if (s && s->type == type && s->requestId == requestId) return s;
        }
        return std::nullopt;
    }

    // The message of that type answering requestId, once driversim has it.
    Seen waitFor(int type, uint32_t requestId) {
        std::optional<Seen> s;
        if (!h.pumpUntil([&] { return bool(s = find(type, requestId)); }))
            ADD_FAILURE() << "no type " << type << " for request " << requestId << "\n"
                          << sim.logText() << hub->logText();
        return s.value_or(Seen{});
    }

    // Uses the device through the manager; the bind record the driver got.
    Seen use(uint32_t hubAddress) {
        appevents::post(ID_USE_DEVICE, QualifiedAddressPayload(hubAddress, 1));
        std::optional<Seen> s;
        if (!h.pumpUntil([&] { return bool(s = find(42, 0, std::to_string(hubAddress))); }))
            ADD_FAILURE() << "not bound: " << hubAddress << "\n" << sim.logText() << log.dump();
        return s.value_or(Seen{});
    }

    // Sends a driversim command with the next request id appended; the id.
    uint32_t send(const std::string& command) {
        const uint32_t id = nextId++;
        EXPECT_EQ(sim.command(command + " " + std::to_string(id)), "ok") << command;
        return id;
    }

    struct CtrlAnswer {
        int32_t status;
        std::vector<uint8_t> data;
    };
    CtrlAnswer control(uint32_t local, int bm, int request, int value, int index, int length) {
        const uint32_t id = send("control " + std::to_string(local) + " " + std::to_string(bm) + " " +
                                 std::to_string(request) + " " + std::to_string(value) + " " + std::to_string(index) +
                                 " " + std::to_string(length));
        const Seen a = waitFor(17, id);
        EXPECT_EQ(a.requestClass, 5u);
        EXPECT_GE(a.length, 16u);
        const uint32_t actual = u32(a.bytes, 45);
        // IN data follows the 16 bytes; an OUT request's actual length is its data stage's.
        if (bm & 0x80)
            EXPECT_EQ(a.length, 16 + actual);
        else
            EXPECT_EQ(a.length, 16u);
        std::vector<uint8_t> data;
        if (a.bytes.size() >= 49 + actual) data.assign(a.bytes.begin() + 49, a.bytes.begin() + 49 + actual);
        return {int32_t(u32(a.bytes, 41)), data};
    }

    // A bulk or interrupt answer: its result and payload length.
    struct BulkAnswer {
        int32_t result;
        uint32_t length;
        uint64_t hash;
        std::vector<uint8_t> bytes;
    };
    BulkAnswer bulkAnswer(uint32_t id) {
        const Seen a = waitFor(22, id);
        EXPECT_EQ(a.requestClass, 2u);
        return {int32_t(u32(a.bytes, 33)), a.length, a.payloadHash, a.bytes};
    }
};

}  // namespace

// Every simulated device plugs in at its speed and describes itself as the USB
// standard lays descriptors out: the same device and configuration a USB core
// reads, walked descriptor by descriptor.
TEST_P(SimulatedDevices, EnumerateThroughTheRelayAtTheirSpeeds) {
    struct EndpointSeen {
        int address, attributes, maxPacket, interval;
        bool operator==(const EndpointSeen&) const = default;
    };
    struct Case {
        uint32_t hubAddress;
        uint8_t speed;
        std::string device;
        std::vector<EndpointSeen> endpoints;
        bool companions;
    } cases[] = {
        {kHigh, 2, "120100020000004034127856000101020301",
         {{0x01, 2, 512, 0}, {0x81, 2, 512, 0}, {0x82, 3, 8, 7}, {0x03, 5, 192, 4}, {0x83, 5, 192, 4}}, false},
        {kFull, 1, "120100020000004034120200000101020001",
         {{0x01, 2, 64, 0}, {0x81, 2, 64, 0}, {0x82, 3, 8, 8}, {0x03, 5, 192, 1}, {0x83, 5, 192, 1}}, false},
        {kSuper, 3, "120120030000000934120300000101020001", {{0x01, 2, 1024, 0}, {0x81, 2, 1024, 0}}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.hubAddress);
        const Seen bind = use(c.hubAddress);
        ASSERT_GT(bind.bytes.size(), 37u);
        EXPECT_EQ(bind.bytes[37], c.speed) << "the bind record's speed byte";
        const uint32_t local = bind.address;

        // The order of a USB core: 8 bytes of the device descriptor, an address,
        // the whole descriptor, the configuration's header, then all of it.
        auto first = control(local, 0x80, 6, 0x0100, 0, 8);
        EXPECT_EQ(first.status, 0);
        EXPECT_EQ(toHex(first.data), c.device.substr(0, 16));
        EXPECT_EQ(control(local, 0x00, 5, 7, 0, 0).status, 0);
        EXPECT_EQ(toHex(control(local, 0x80, 6, 0x0100, 0, 18).data), c.device);
        const auto header = control(local, 0x80, 6, 0x0200, 0, 9).data;
        ASSERT_EQ(header.size(), 9u);
        const int total = header[2] | (header[3] << 8);
        const auto config = control(local, 0x80, 6, 0x0200, 0, 255).data;
        ASSERT_EQ(int(config.size()), total);

        std::vector<EndpointSeen> endpoints;
        int companions = 0, interfaces = 0;
        for (size_t at = 0; at < config.size();) {
            const uint8_t length = config[at], type = config[at + 1];
            ASSERT_GE(length, 2);
            ASSERT_LE(at + length, config.size());
            if (type == 4) ++interfaces;
            if (type == 5) {
                ASSERT_EQ(length, 7);
                endpoints.push_back({config[at + 2], config[at + 3], config[at + 4] | (config[at + 5] << 8),
                                     config[at + 6]});
            }
            if (type == 0x30) {
                ++companions;
                EXPECT_EQ(config[at - 7 + 1], 5) << "a companion follows its endpoint";
            }
            at += length;
        }
        EXPECT_EQ(config[4], c.companions ? 1 : 2) << "bNumInterfaces";
        EXPECT_EQ(interfaces, c.companions ? 1 : 3) << "interface 1 has two alternates";
        EXPECT_EQ(endpoints, c.endpoints);
        EXPECT_EQ(companions, c.companions ? 2 : 0);
        EXPECT_EQ(control(local, 0x00, 9, 1, 0, 0).status, 0);
        EXPECT_EQ(toHex(control(local, 0x80, 8, 0, 0, 1).data), "01");
    }
    EXPECT_EQ(hub->countLog({"usb session=1 address=11236 kind=control setup=80,06,0200,0000,255 status=0 length=44"}),
              1u)
        << hub->logText();
}

// The standard requests a USB core and class drivers send, and the answers a
// device gives: descriptor data cut to wLength, stalls for what it does not have.
TEST_P(SimulatedDevices, ControlRequestsGetTheAnswersOfARealDevice) {
    const uint32_t high = use(kHigh).address, full = use(kFull).address, super = use(kSuper).address;
    constexpr int kStall = -32;
    struct Case {
        const char* name;
        uint32_t device;
        int bm, request, value, index, length;
        int status;
        std::string data;
    } cases[] = {
        {"language list", high, 0x80, 6, 0x0300, 0, 255, 0, "04030904"},
        {"product string", high, 0x80, 6, 0x0302, 0x0409, 255, 0, "0a034c006f006f007000"},
        {"serial string", high, 0x80, 6, 0x0303, 0x0409, 255, 0, "08034c0042003100"},
        {"string cut to wLength", high, 0x80, 6, 0x0302, 0x0409, 2, 0, "0a03"},
        {"unknown string", high, 0x80, 6, 0x0309, 0x0409, 255, kStall, ""},
        {"no serial string without a serial", full, 0x80, 6, 0x0303, 0x0409, 255, kStall, ""},
        {"device qualifier", high, 0x80, 6, 0x0600, 0, 10, 0, "0a060002000000400100"},
        {"other-speed configuration header", high, 0x80, 6, 0x0700, 0, 9, 0, "090747000201008032"},
        {"no qualifier at full speed only", full, 0x80, 6, 0x0600, 0, 10, kStall, ""},
        {"no qualifier at super speed", super, 0x80, 6, 0x0600, 0, 10, kStall, ""},
        {"no BOS below super speed", high, 0x80, 6, 0x0f00, 0, 5, kStall, ""},
        {"BOS", super, 0x80, 6, 0x0f00, 0, 255, 0, "050f16000207100202000000" "0a1003000e00010aff07"},
        {"super-speed configuration with companions", super, 0x80, 6, 0x0200, 0, 255, 0,
         "09022c000101008019" "0904000002ff000000" "07050102000400" "06300f000000" "07058102000400"
         "06300f000000"},
        {"interface descriptor alone", high, 0x80, 6, 0x0400, 0, 9, kStall, ""},
        {"descriptor asked host-to-device", high, 0x00, 6, 0x0100, 0, 0, kStall, ""},
        {"interface before configuration", high, 0x81, 10, 0, 1, 1, kStall, ""},
        {"set configuration", high, 0x00, 9, 1, 0, 0, 0, ""},
        {"no configuration 5", high, 0x00, 9, 5, 0, 0, kStall, ""},
        {"isochronous alternate", high, 0x01, 11, 1, 1, 0, 0, ""},
        {"current alternate", high, 0x81, 10, 0, 1, 1, 0, "01"},
        {"no alternate 2", high, 0x01, 11, 2, 1, 0, kStall, ""},
        {"no interface 2", high, 0x81, 10, 0, 2, 1, kStall, ""},
        {"device status: bus powered", high, 0x80, 0, 0, 0, 2, 0, "0000"},
        {"remote wakeup on", high, 0x00, 3, 1, 0, 0, 0, ""},
        {"device status: remote wakeup", high, 0x80, 0, 0, 0, 2, 0, "0200"},
        {"interface status", high, 0x81, 0, 0, 0, 2, 0, "0000"},
        {"endpoint status", high, 0x82, 0, 0, 0x81, 2, 0, "0000"},
        {"halt an endpoint", high, 0x02, 3, 0, 0x81, 0, 0, ""},
        {"halted endpoint status", high, 0x82, 0, 0, 0x81, 2, 0, "0100"},
        {"clear the halt", high, 0x02, 1, 0, 0x81, 0, 0, ""},
        {"cleared endpoint status", high, 0x82, 0, 0, 0x81, 2, 0, "0000"},
        {"no endpoint 0x85", high, 0x82, 0, 0, 0x85, 2, kStall, ""},
        {"vendor IN request", high, 0xc0, 1, 0, 0, 4, kStall, ""},
        {"vendor OUT request with data", high, 0x40, 1, 0, 0, 8, kStall, ""},
        {"class request", high, 0xa1, 1, 0, 0, 8, kStall, ""},
        {"SET_SEL", super, 0x00, 48, 0, 0, 6, 0, ""},
        {"SET_ISOCH_DELAY", super, 0x00, 49, 40, 0, 0, 0, ""},
        {"no SET_SEL below super speed", high, 0x00, 48, 0, 0, 6, kStall, ""},
        {"address over 127", full, 0x00, 5, 128, 0, 0, kStall, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto a = control(c.device, c.bm, c.request, c.value, c.index, c.length);
        EXPECT_EQ(a.status, c.status);
        EXPECT_EQ(toHex(a.data), c.data);
    }
}

// What goes out on the bulk OUT endpoint comes back on the IN endpoint: a mebibyte
// of noise unchanged, and smaller transfers in the packets they went out in.
TEST_P(SimulatedDevices, BulkLoopbackGivesBackWhatWentOut) {
    const uint32_t local = use(kHigh).address;
    const std::string dev = std::to_string(local);

    constexpr uint32_t kMiB = 1 << 20;
    EXPECT_EQ(bulkAnswer(send("noise " + dev + " 0x01 " + std::to_string(kMiB) + " 7")).result, int32_t(kMiB));
    const auto back = bulkAnswer(send("bulk " + dev + " 0x81 " + std::to_string(kMiB)));
    EXPECT_EQ(back.result, int32_t(kMiB));
    ASSERT_EQ(back.length, 4 + kMiB);
    std::vector<uint8_t> expected = {0, 0, 0x10, 0};  // the result, then the bytes
    std::mt19937 gen{7};
    for (uint32_t i = 0; i < kMiB; ++i) expected.push_back(uint8_t(gen()));
    EXPECT_EQ(back.hash, fnv1a64(expected)) << "the same mebibyte came back";
    EXPECT_TRUE(hub->waitForLog({"usb session=1 address=11234 kind=bulk endpoint=0x81 length=1048576 result=1048576"}))
        << hub->logText();

    // High-speed packets are 512 bytes: an IN transfer ends at a short packet or a
    // full buffer, and waits while the device has nothing.
    struct Case {
        const char* name;
        std::vector<uint32_t> out;  // OUT transfers, in order
        uint32_t in;                // then one IN transfer
        int32_t result;
    } cases[] = {
        {"short packet ends the transfer", {1000}, 4096, 1000},
        {"full packets run on into the next transfer", {1024, 100}, 4096, 1124},
        {"a full buffer ends it", {2048}, 1024, 1024},
        {"the rest of the last one", {}, 1024, 1024},
        {"a zero-length transfer ends it at once", {512, 0}, 4096, 512},
        {"more than the buffer holds overflows", {512}, 100, -75},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (uint32_t n : c.out) EXPECT_EQ(bulkAnswer(send("bulk " + dev + " 0x01 " + std::to_string(n))).result, int32_t(n));
        const auto a = bulkAnswer(send("bulk " + dev + " 0x81 " + std::to_string(c.in)));
        EXPECT_EQ(a.result, c.result);
        EXPECT_EQ(a.length, 4 + uint32_t(std::max(c.result, 0)));
    }

    // Nothing to read: the IN transfer waits for the next OUT data, then takes it.
    const uint32_t waiting = send("bulk " + dev + " 0x81 512");
    ASSERT_TRUE(hub->waitForLog({" type=21 ", " requestId=" + std::to_string(waiting) + " "})) << hub->logText();
    // A request behind it on the same link: its answer comes after any the IN got.
    EXPECT_EQ(control(local, 0x80, 8, 0, 0, 1).status, 0);
    EXPECT_FALSE(find(22, waiting)) << "answered with nothing to give";
    EXPECT_EQ(bulkAnswer(send("bulk " + dev + " 0x01 300")).result, 300);
    const auto late = bulkAnswer(waiting);
    EXPECT_EQ(late.result, 300);
    // The counting pattern the OUT transfer carried.
    ASSERT_GE(late.bytes.size(), 37u + 200);
    for (size_t i = 0; i < 200; ++i) ASSERT_EQ(late.bytes[37 + i], uint8_t(i)) << i;

    // An endpoint the device does not have.
    EXPECT_EQ(bulkAnswer(send("bulk " + dev + " 0x86 64")).result, -108);

    // Super-speed packets are 1024 bytes: 1536 bytes go out as a full packet and
    // a short one of 512 bytes (a full packet at high speed), which ends the IN
    // transfer.
    const std::string fast = std::to_string(use(kSuper).address);
    EXPECT_EQ(bulkAnswer(send("bulk " + fast + " 0x01 1536")).result, 1536);
    EXPECT_EQ(bulkAnswer(send("bulk " + fast + " 0x01 2048")).result, 2048);
    EXPECT_EQ(bulkAnswer(send("bulk " + fast + " 0x81 4096")).result, 1536);
    EXPECT_EQ(bulkAnswer(send("bulk " + fast + " 0x81 1024")).result, 1024);
}

// The interrupt endpoint sends its counter once per interval, one report per
// transfer.
TEST_P(SimulatedDevices, InterruptEndpointReportsItsCounter) {
    const std::string dev = std::to_string(use(kHigh).address);
    const uint32_t ids[] = {send("interrupt " + dev + " 0x82 8"), send("interrupt " + dev + " 0x82 8"),
                            send("interrupt " + dev + " 0x82 8")};
    for (uint32_t n = 0; n < 3; ++n) {
        const auto a = bulkAnswer(ids[n]);
        EXPECT_EQ(a.result, 4);
        EXPECT_EQ(u32(a.bytes, 37), n + 1);
    }
    // Told to report now, the device answers the next transfer at once.
    ASSERT_EQ(hub->command("usb 11234 report"), "ok");
    EXPECT_EQ(u32(bulkAnswer(send("interrupt " + dev + " 0x82 8")).bytes, 37), 4u);
    // A buffer smaller than the report.
    EXPECT_EQ(bulkAnswer(send("interrupt " + dev + " 0x82 2")).result, -75);
    EXPECT_NE(hub->command("usb 11234 stall 0x86"), "ok");
    EXPECT_NE(hub->command("usb 99 report"), "ok");
}

// Isochronous packets keep their lengths both ways: OUT packets come back, each
// with its own length, in the IN transfer's packets.
TEST_P(SimulatedDevices, IsochronousPacketsKeepTheirLengths) {
    const std::string dev = std::to_string(use(kHigh).address);
    ASSERT_EQ(control(std::stoul(dev), 0x01, 11, 1, 1, 0).status, -32) << "not configured yet";
    ASSERT_EQ(control(std::stoul(dev), 0x00, 9, 1, 0, 0).status, 0);
    // The pair belongs to alternate setting 1: before it, no such endpoint.
    const auto result = [&](const std::string& request) { return int32_t(u32(waitFor(40, send(request)).bytes, 33)); };
    EXPECT_EQ(result("isoout " + dev + " 0x03 40"), -108);
    EXPECT_EQ(result("iso " + dev + " 0x83 2 64"), -108);
    ASSERT_EQ(control(std::stoul(dev), 0x01, 11, 1, 1, 0).status, 0);

    const Seen out = waitFor(40, send("isoout " + dev + " 0x03 40,60,0,20,100,300"));
    EXPECT_EQ(out.requestClass, 4u);
    ASSERT_EQ(out.length, 12u + 12 * 6) << "an OUT answer carries no data";
    EXPECT_EQ(u32(out.bytes, 33), 220u);
    const uint32_t outLengths[] = {40, 60, 0, 20, 100, 0};
    const uint32_t outStatus[] = {0, 0, 0, 0, 0, 0xC0020000};  // longer than the endpoint's packets: not sent
    for (uint32_t i = 0; i < 6; ++i) {
        EXPECT_EQ(u32(out.bytes, 49 + 12 * i), outLengths[i]) << i;
        EXPECT_EQ(u32(out.bytes, 53 + 12 * i), outStatus[i]) << i;
    }

    // IN packets of 64 bytes: the 100-byte packet overflows its buffer, and the one
    // that was never sent does not come back.
    const Seen in = waitFor(40, send("iso " + dev + " 0x83 6 64"));
    ASSERT_EQ(in.length, 12u + 12 * 6 + 6 * 64) << "IN data laid out as in the buffer";
    EXPECT_EQ(u32(in.bytes, 33), 184u);
    const uint32_t inLengths[] = {40, 60, 0, 20, 64, 0};
    const uint32_t inStatus[] = {0, 0, 0, 0, 0xC0000008, 0};  // the overrun packet
    for (uint32_t i = 0; i < 6; ++i) {
        EXPECT_EQ(u32(in.bytes, 49 + 12 * i), inLengths[i]) << i;
        EXPECT_EQ(u32(in.bytes, 53 + 12 * i), inStatus[i]) << i;
    }
    // Each packet at its offset in the data area; the OUT data was the counting
    // pattern over the whole OUT buffer, so packet 1 starts at 40.
    const size_t area = 45 + 12 * 6;
    ASSERT_GT(in.bytes.size(), area + 64 + 60);
    for (size_t i = 0; i < 40; ++i) ASSERT_EQ(in.bytes[area + i], uint8_t(i)) << i;
    for (size_t i = 0; i < 60; ++i) ASSERT_EQ(in.bytes[area + 64 + i], uint8_t(40 + i)) << i;

    // With nothing sent, isochronous IN packets come back empty, never late.
    const Seen empty = waitFor(40, send("iso " + dev + " 0x83 2 192"));
    EXPECT_EQ(u32(empty.bytes, 33), 0u);
    EXPECT_EQ(u32(empty.bytes, 49), 0u);
    EXPECT_TRUE(hub->waitForLog({"usb session=1 address=11234 kind=iso endpoint=0x83 packets=6 length=384 "
                                 "result=184 lengths=40,60,0,20,64,0"}))
        << hub->logText();

    // Back to setting 0 the pair is gone; setting 1 again starts with nothing kept.
    EXPECT_EQ(result("isoout " + dev + " 0x03 40"), 40);
    ASSERT_EQ(control(std::stoul(dev), 0x01, 11, 0, 1, 0).status, 0);
    EXPECT_EQ(result("iso " + dev + " 0x83 1 64"), -108);
    ASSERT_EQ(control(std::stoul(dev), 0x01, 11, 1, 1, 0).status, 0);
    EXPECT_EQ(result("iso " + dev + " 0x83 1 64"), 0);
}

// A halted endpoint answers stalled, what waits on it included, until the halt is
// cleared; an abort answers what waits as killed; a port reset, then, as well.
TEST_P(SimulatedDevices, StallsAbortsAndResetsAnswerWhatWaits) {
    const uint32_t local = use(kHigh).address;
    const std::string dev = std::to_string(local);
    const uint32_t waiting = send("bulk " + dev + " 0x81 512");
    ASSERT_TRUE(hub->waitForLog({" type=21 ", " requestId=" + std::to_string(waiting) + " "})) << hub->logText();
    ASSERT_EQ(hub->command("usb 11234 stall 0x81"), "ok");
    EXPECT_EQ(bulkAnswer(waiting).result, -32);
    EXPECT_EQ(bulkAnswer(send("bulk " + dev + " 0x81 512")).result, -32);
    EXPECT_EQ(toHex(control(local, 0x82, 0, 0, 0x81, 2).data), "0100");
    EXPECT_EQ(control(local, 0x02, 1, 0, 0x81, 0).status, 0);
    EXPECT_EQ(bulkAnswer(send("bulk " + dev + " 0x01 64")).result, 64);
    EXPECT_EQ(bulkAnswer(send("bulk " + dev + " 0x81 512")).result, 64);

    // Halted again; a reset pipe clears it as CLEAR_FEATURE does.
    ASSERT_EQ(hub->command("usb 11234 stall 0x01"), "ok");
    EXPECT_EQ(bulkAnswer(send("bulk " + dev + " 0x01 64")).result, -32);
    ASSERT_EQ(sim.command("resetpipe " + dev + " 0x01"), "ok");
    const Seen reset = waitFor(32, 0);
    EXPECT_EQ(reset.requestClass, 3u);
    EXPECT_EQ(u32(reset.bytes, 33), 0u);
    EXPECT_EQ(bulkAnswer(send("bulk " + dev + " 0x01 64")).result, 64);
    EXPECT_EQ(bulkAnswer(send("bulk " + dev + " 0x81 512")).result, 64);

    // Abort: the waiting transfer first, killed, then the abort's own answer.
    const uint32_t aborted = send("bulk " + dev + " 0x81 512");
    ASSERT_TRUE(hub->waitForLog({" type=21 ", " requestId=" + std::to_string(aborted) + " "})) << hub->logText();
    ASSERT_EQ(sim.command("abort " + dev + " 0x81"), "ok");
    const Seen abortAck = waitFor(34, 0);
    EXPECT_EQ(u32(abortAck.bytes, 33), 0u);
    EXPECT_EQ(bulkAnswer(aborted).result, -2);
    EXPECT_TRUE(hub->waitForLog({"usb session=1 address=11234 kind=bulk endpoint=0x81 length=512 result=-2"}));

    // A port reset kills what waits and empties the device.
    EXPECT_EQ(bulkAnswer(send("bulk " + dev + " 0x01 64")).result, 64);
    const uint32_t interrupt = send("interrupt " + dev + " 0x82 8");
    ASSERT_TRUE(hub->waitForLog({" type=21 ", " requestId=" + std::to_string(interrupt) + " "})) << hub->logText();
    const uint32_t resetId = send("resetport " + dev);
    const Seen portReset = waitFor(26, resetId);
    EXPECT_EQ(portReset.requestClass, 6u);
    EXPECT_EQ(u32(portReset.bytes, 33), 0u);
    // The interrupt transfer may have had its report just before the reset.
    const int32_t interruptResult = bulkAnswer(interrupt).result;
    EXPECT_TRUE(interruptResult == -2 || interruptResult == 4) << interruptResult;
    EXPECT_EQ(toHex(control(local, 0x80, 8, 0, 0, 1).data), "00") << "not configured after a reset";
    const uint32_t afterReset = send("bulk " + dev + " 0x81 512");
    EXPECT_EQ(control(local, 0x80, 8, 0, 0, 1).status, 0);  // behind it on the same link
    EXPECT_FALSE(find(22, afterReset)) << "the loop kept data over a reset";
}

// Answers held by the hub arrive late but in order; a hub that drops its link
// in the middle of a transfer unplugs the device, and nothing answers the
// transfer.
TEST_P(SimulatedDevices, DelayedAnswersAndAHubUnpluggedMidTransfer) {
    const std::string dev = std::to_string(use(kHigh).address);
    ASSERT_EQ(hub->command("usb 11234 delay 300"), "ok");
    const auto start = std::chrono::steady_clock::now();
    const uint32_t first = send("bulk " + dev + " 0x01 64");
    const uint32_t second = send("bulk " + dev + " 0x81 64");
    EXPECT_EQ(bulkAnswer(first).result, 64);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
    EXPECT_EQ(bulkAnswer(second).result, 64);
    // Driversim logs in arrival order: the OUT answer came first.
    std::vector<uint32_t> order;
    for (const auto& l : sim.logLines())
        if (auto s = parseSeen(l); s && s->type == 22) order.push_back(s->requestId);
    EXPECT_EQ(order, (std::vector<uint32_t>{first, second}));

    ASSERT_EQ(hub->command("usb 11234 delay 60000"), "ok");
    const uint32_t held = send("bulk " + dev + " 0x01 64");
    ASSERT_TRUE(hub->waitForLog({" type=21 ", " requestId=" + std::to_string(held) + " "})) << hub->logText();
    ASSERT_EQ(hub->command("misbehave close_mid_frame"), "ok");
    ASSERT_TRUE(h.pumpUntil([&] { return sim.countLog({"msg type=8 address=" + dev + " "}) == 1; }))
        << sim.logText() << log.dump();
    EXPECT_FALSE(find(22, held));
}

INSTANTIATE_TEST_SUITE_P(Hubs, SimulatedDevices,
                         ::testing::Values(HubKind{"TlsOlderHub", true, "2.5.0"},
                                           HubKind{"PlainNewerHub", false, "4.0.0"}),
                         [](const auto& info) { return std::string(info.param.name); });

// The scenario kept for end-to-end runs and the demo stays one that hubsim takes,
// with its three devices announced to a manager that logs in.
TEST(SimulatedDeviceScenario, TheKeptScenarioStartsAHubWithItsDevices) {
    LogCapture log;
    HubSimProcess hub(readFile(testenv::sourceDir() + "/tests/tools/hubsim/simulated-devices.scenario"));
    ManagerHarness h;
    ASSERT_TRUE(hub.start()) << hub.logText();
    h.start();
    h.report("127.0.0.1", hub.port());
    ASSERT_TRUE(h.waitLoggedIn({1})) << log.dump();
    for (const char* address : {"10101", "10102", "10103"})
        EXPECT_TRUE(hub.waitForLog({"tx session=1 type=19 address=" + std::string(address) + " "})) << address;
}
