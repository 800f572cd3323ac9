// The whole road with real processes only: hubsim with its simulated USB devices
// over TLS, the window-less manager and velm3hc with its USB stack. The command
// tool plugs a hub's device into the driver's root hub; the stack enumerates it
// through the driver, the manager's relay and the hub link, and the test moves
// data through it with the host's test-control socket.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "driver/usbstack/ControlText.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/DriverHostProcess.h"
#include "tests/support/FileText.h"
#include "tests/support/HubSimProcess.h"
#include "tests/support/PeerControl.h"
#include "tests/support/ServiceInstance.h"
#include "tests/support/TestCertificates.h"
#include "tests/support/TestEnv.h"
#include "tests/tools/hubsim/UsbDescriptors.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr unsigned kUsb2Ports = 4;
constexpr unsigned kPinnedPort = 3;  // the full-speed device's pin

testenv::RunResult tool(const std::string& request) { return testenv::commandTool({"-t", request}); }

class EndToEnd : public ::testing::Test {
protected:
    // The version the hub gives at login: after 3.8 the manager sends it the newer
    // isochronous request, which it answers with IN data in packed batches.
    virtual std::string hubVersion() const { return "2.5.0"; }

    void SetUp() override {
        const auto cert = TestCertificates::selfSigned("end-to-end", "end-to-end-hub");
        std::string scenario = readFile(testenv::sourceDir() + "/tests/tools/hubsim/simulated-devices.scenario");
        const size_t version = scenario.find("version = 2.5.0\n");
        ASSERT_NE(version, std::string::npos);
        scenario.replace(version, 15, "version = " + hubVersion());
        const size_t listen = scenario.find("[listen]\n");
        ASSERT_NE(listen, std::string::npos);
        scenario.insert(listen + 9, "tls = 1\ncert = " + cert.cert + "\nkey = " + cert.key + "\n");
        hub = std::make_unique<HubSimProcess>(scenario);
        ASSERT_TRUE(hub->start()) << hub->logText();

        host = std::make_unique<testenv::DriverHostProcess>(
            "velm3hc", std::vector<std::string>{"--usb2-ports", std::to_string(kUsb2Ports), "--usb3-ports", "4"});
        ASSERT_TRUE(host->start()) << host->errText();
        control = std::make_unique<testenv::UsbControlClient>(host->controlPath());

        // A folder per test: the hub's certificate is new each time, and a pinned one would refuse it.
        std::string name = std::string("e2e-") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
        std::replace(name.begin(), name.end(), '/', '-');  // a parameterised test's name
        const std::string folder = testenv::path(name);
        fs::remove_all(folder);
        fs::create_directories(folder);
        const std::string ini = folder + "/velm.ini";
        writeFile(ini, "[General]\nAutoFind=0\nAssignedVirtualPorts=" + std::to_string(kPinnedPort) +
                           "=HUBSIMUSB01.10102\n[Settings]\nClientId=e2e-pc\nManualHubs=" + hub->manualHubList() +
                           "\n");
        fs::permissions(ini, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
        // A client certificate in place: generating a key takes seconds under the sanitizers.
        writeFile(folder + "/velm_client_cert.pem", readFile(cert.combined));
        fs::permissions(folder + "/velm_client_cert.pem", fs::perms::owner_read | fs::perms::owner_write,
                        fs::perm_options::replace);
        manager = std::make_unique<testenv::ServiceInstance>(name);
        ASSERT_TRUE(manager->ready()) << manager->log();
        ASSERT_TRUE(testenv::waitFor(
            [&] { return tool("LIST").out.find("FastLoop (hubsim-usb.10103)") != std::string::npos; }))
            << tool("LIST").out << manager->log() << hub->logText();
    }

    void TearDown() override {
        if (manager && manager->process().running()) {
            tool("STOP_SVC");
            EXPECT_EQ(manager->process().waitExit(testenv::kPatience), std::optional<int>(0)) << manager->log();
        }
        // A sanitizer's report ends either program with another exit code.
        if (host) {
            EXPECT_EQ(host->stop(), 0) << host->errText();
        }
    }

    std::string diagnostics() {
        return "--- velm3hc\n" + host->errText() + "--- manager\n" + manager->log() + "--- hubsim\n" + hub->logText();
    }

    // The stack's device on that port once it is configured.
    std::optional<usbstack::DeviceListing> configuredOn(const std::function<bool(unsigned port)>& port,
                                                        std::chrono::milliseconds limit = 30s) {
        std::optional<usbstack::DeviceListing> found;
        testenv::waitFor(
            [&] {
                const auto devices = control->list();
                if (!devices) return false;
                for (const auto& d : *devices)
                    if (port(d.port) && d.state == "configured") found = d;
                return found.has_value();
            },
            limit);
        return found;
    }

    bool portEmpty(unsigned port) {
        return testenv::waitFor([&] {
            const auto devices = control->list();
            return devices && std::none_of(devices->begin(), devices->end(),
                                           [&](const usbstack::DeviceListing& d) { return d.port == port; });
        });
    }

    std::optional<usbstack::Completion> transfer(const usbstack::SubmitRequest& r, std::string* why = nullptr) {
        const auto urb = control->submit(r, why);
        if (!urb) return std::nullopt;
        return control->wait(*urb, testenv::kPatience, why);
    }

    std::unique_ptr<HubSimProcess> hub;
    std::unique_ptr<testenv::DriverHostProcess> host;
    std::unique_ptr<testenv::UsbControlClient> control;
    std::unique_ptr<testenv::ServiceInstance> manager;
};

usbstack::SubmitRequest bulkOut(unsigned device, const usbstack::Bytes& data) {
    usbstack::SubmitRequest r;
    r.device = device;
    r.endpoint = 0x01;
    r.data = data;
    return r;
}

usbstack::SubmitRequest readFrom(unsigned device, uint8_t endpoint, uint32_t length) {
    usbstack::SubmitRequest r;
    r.device = device;
    r.endpoint = endpoint;
    r.length = length;
    return r;
}

}  // namespace

// Each simulated device is enumerated through the whole path, from the stack's
// first descriptor read to its configuration, and reads back the descriptors the
// hub holds: the high-speed one on the first free USB 2 port, the full-speed one on
// its pinned port (the assignment reaches the manager), the super-speed one on a
// USB 3 port. Data then moves through their bulk and interrupt endpoints, and a
// disconnect leaves the port empty.
TEST_F(EndToEnd, DevicesEnumerateMoveTheirDataAndLeaveTheirPortsEmpty) {
    ASSERT_EQ(tool("CONNECT DEVICE,hubsim-usb.10101").out, "OK\n") << manager->log();
    const auto high = configuredOn([](unsigned p) { return p >= 1 && p <= kUsb2Ports && p != kPinnedPort; });
    ASSERT_TRUE(high) << diagnostics();
    const auto highHub = UsbDescriptors::build(UsbDescriptors::Speed::High, 0x1234, 0x5678, "Acme", "Loopback", "LB0001");
    EXPECT_EQ(high->speed, usbstack::Speed::High);
    EXPECT_EQ(high->device, highHub.device);
    EXPECT_EQ(high->config, highHub.configuration);
    EXPECT_TRUE(high->bos.empty());

    ASSERT_EQ(tool("CONNECT DEVICE,hubsim-usb.10102").out, "OK\n") << manager->log();
    const auto full = configuredOn([](unsigned p) { return p == kPinnedPort; });
    ASSERT_TRUE(full) << diagnostics();
    const auto fullHub = UsbDescriptors::build(UsbDescriptors::Speed::Full, 0x1234, 0x5679, "Acme", "SlowLoop", "LB0002");
    EXPECT_EQ(full->speed, usbstack::Speed::Full);
    EXPECT_EQ(full->device, fullHub.device);
    EXPECT_EQ(full->config, fullHub.configuration);
    EXPECT_TRUE(testenv::waitFor([&] {
        return tool("DEVICE INFO,hubsim-usb.10102").out.find("ASSIGNED VIRTUAL PORT: " + std::to_string(kPinnedPort)) !=
               std::string::npos;
    })) << tool("DEVICE INFO,hubsim-usb.10102").out;

    ASSERT_EQ(tool("CONNECT DEVICE,hubsim-usb.10103").out, "OK\n") << manager->log();
    const auto super = configuredOn([](unsigned p) { return p > kUsb2Ports; });
    ASSERT_TRUE(super) << diagnostics();
    const auto superHub = UsbDescriptors::build(UsbDescriptors::Speed::Super, 0x1234, 0x567a, "Acme", "FastLoop", "LB0003");
    EXPECT_EQ(super->speed, usbstack::Speed::Super);
    EXPECT_EQ(super->device, superHub.device);
    EXPECT_EQ(super->config, superHub.configuration);
    EXPECT_EQ(super->bos, superHub.bos);

    // A string descriptor read on endpoint 0 through the whole path.
    {
        usbstack::SubmitRequest r;
        r.device = high->id;
        r.setup = usbstack::SetupPacket{0x80, 6, 0x0302, 0x0409, 255};
        std::string why;
        const auto c = transfer(r, &why);
        ASSERT_TRUE(c) << why << diagnostics();
        EXPECT_EQ(c->status, 0u);
        EXPECT_EQ(c->data, highHub.strings.at(2));
    }

    // 1 MiB through the bulk loopback of the high- and the super-speed device, in
    // transfers of 64 KiB with several outstanding each way; the same bytes return.
    std::mt19937 random(15);
    for (const auto* device : {&*high, &*super}) {
        SCOPED_TRACE(device->port);
        usbstack::Bytes sent(1u << 20);
        for (auto& b : sent) b = uint8_t(random());
        constexpr size_t kChunk = 64 * 1024;
        std::vector<uint64_t> outs, ins;
        std::string why;
        for (size_t at = 0; at < sent.size(); at += kChunk) {
            const auto out = control->submit(
                bulkOut(device->id, usbstack::Bytes(sent.begin() + long(at), sent.begin() + long(at + kChunk))), &why);
            const auto in = control->submit(readFrom(device->id, 0x81, kChunk), &why);
            ASSERT_TRUE(out && in) << why;
            outs.push_back(*out);
            ins.push_back(*in);
        }
        usbstack::Bytes received;
        for (size_t i = 0; i < outs.size(); ++i) {
            const auto out = control->wait(outs[i], testenv::kPatience, &why);
            ASSERT_TRUE(out) << why << diagnostics();
            EXPECT_EQ(out->status, 0u);
            EXPECT_EQ(out->length, kChunk);
            const auto in = control->wait(ins[i], testenv::kPatience, &why);
            ASSERT_TRUE(in) << why << diagnostics();
            EXPECT_EQ(in->status, 0u);
            EXPECT_EQ(in->length, kChunk);
            received.insert(received.end(), in->data.begin(), in->data.end());
        }
        EXPECT_TRUE(received == sent) << "the loopback returned other bytes";
    }

    // The interrupt endpoint reports the count of its reports.
    for (uint8_t count = 1; count <= 2; ++count) {
        std::string why;
        const auto c = transfer(readFrom(high->id, 0x82, 8), &why);
        ASSERT_TRUE(c) << why << diagnostics();
        EXPECT_EQ(c->status, 0u);
        EXPECT_EQ(c->data, (usbstack::Bytes{count, 0, 0, 0}));
    }

    // Each disconnect empties its port, and only its own.
    for (const auto& [address, port] : {std::pair{"10101", high->port}, std::pair{"10103", super->port}}) {
        EXPECT_EQ(tool(std::string("DISCONNECT DEVICE,hubsim-usb.") + address).out, "OK\n");
        EXPECT_TRUE(portEmpty(port)) << address << diagnostics();
    }
    EXPECT_TRUE(configuredOn([](unsigned p) { return p == kPinnedPort; }, 1s));
}

namespace {

struct IsochronousHub {
    const char* name;
    const char* version;
    bool batch;  // the hub takes type 84 and answers IN data with type 83
};

void PrintTo(const IsochronousHub& hub, std::ostream* os) { *os << hub.name; }

class EndToEndIsochronous : public EndToEnd, public ::testing::WithParamInterface<IsochronousHub> {
protected:
    std::string hubVersion() const override { return GetParam().version; }
};

}  // namespace

// The isochronous pair sits on interface 1's alternate setting 1. Once the stack
// selects it (SET_INTERFACE through the whole path), OUT packets of differing
// lengths reach the device and come back, each with its own length and status,
// in the packets of IN transfers, whether the hub answers each request by itself
// or packs IN data in batches; a packet longer than the endpoint's is refused
// before it leaves. A device reset keeps the setting: the stack gives the device
// its configuration and SET_INTERFACE again, and the pair works on. Back on
// setting 0 the pair is gone again.
TEST_P(EndToEndIsochronous, PacketsTravelOnTheirAlternateSetting) {
    ASSERT_EQ(tool("CONNECT DEVICE,hubsim-usb.10101").out, "OK\n") << manager->log();
    const auto high = configuredOn([](unsigned p) { return p <= kUsb2Ports; });
    ASSERT_TRUE(high) << diagnostics();
    const std::string id = std::to_string(high->id);
    auto iso = [&](uint8_t endpoint, std::vector<uint32_t> packets, usbstack::Bytes data = {}) {
        usbstack::SubmitRequest r;
        r.device = high->id;
        r.endpoint = endpoint;
        r.packets = std::move(packets);
        r.data = std::move(data);
        return r;
    };
    std::string why;
    EXPECT_FALSE(control->submit(iso(0x83, {8}), &why));
    EXPECT_EQ(why, "error no endpoint 0x83 on device " + id);

    ASSERT_EQ(control->command("altsetting device=" + id + " interface=1 setting=1"), "ok") << diagnostics();
    EXPECT_TRUE(hub->waitForLog({"address=10101 kind=control setup=01,0b,0001,0001,0 status=0"})) << hub->logText();

    const std::vector<uint32_t> lengths = {192, 1, 0, 100, 37};
    usbstack::Bytes sent(330);
    std::mt19937 random(6);
    for (auto& b : sent) b = uint8_t(random());
    const auto out = transfer(iso(0x03, lengths, sent), &why);
    ASSERT_TRUE(out) << why << diagnostics();
    EXPECT_EQ(out->status, 0u);
    EXPECT_EQ(out->usbd, 0u);
    EXPECT_EQ(out->length, 330u);
    ASSERT_EQ(out->packets.size(), lengths.size());
    for (const auto& p : out->packets) EXPECT_EQ(p.status, 0u);

    // Six packets of the endpoint's full size: five bring back what went out, in
    // the lengths it went out in, and the last finds nothing.
    const auto in = transfer(iso(0x83, std::vector<uint32_t>(6, 192)), &why);
    ASSERT_TRUE(in) << why << diagnostics();
    EXPECT_EQ(in->status, 0u);
    EXPECT_EQ(in->usbd, 0u);
    EXPECT_EQ(in->length, 330u);
    ASSERT_EQ(in->packets.size(), 6u);
    for (size_t i = 0; i < 6; ++i) {
        EXPECT_EQ(in->packets[i].length, i < lengths.size() ? lengths[i] : 0u) << i;
        EXPECT_EQ(in->packets[i].status, 0u) << i;
    }
    EXPECT_TRUE(in->data == sent) << "the packets brought back other bytes";

    // A kept packet longer than the IN packet overruns it: the packet brings what
    // fits and says so, the transfer as a whole succeeds.
    ASSERT_TRUE(transfer(iso(0x03, {100}, usbstack::Bytes(100, 0x5a)), &why)) << why;
    const auto overrun = transfer(iso(0x83, {64, 64}), &why);
    ASSERT_TRUE(overrun) << why << diagnostics();
    EXPECT_EQ(overrun->status, 0u);
    ASSERT_EQ(overrun->packets.size(), 2u);
    EXPECT_EQ(overrun->packets[0].length, 64u);
    EXPECT_EQ(overrun->packets[0].status, 0xC0000008u);
    EXPECT_EQ(overrun->packets[1].length, 0u);
    EXPECT_EQ(overrun->data, usbstack::Bytes(64, 0x5a));

    EXPECT_FALSE(control->submit(iso(0x03, {193}, usbstack::Bytes(193)), &why));
    EXPECT_EQ(why, "error a packet of 193 bytes exceeds the endpoint's 192");

    // The requests went in the hub's form, and so came their answers. The hub
    // writes an answer's line once the answer is on its way: the last batch may
    // have completed its transfer before its line is there.
    const std::vector<std::string> request = {"rx session=", " type=84 "}, batch = {"tx session=", " type=83 "};
    if (GetParam().batch) {
        EXPECT_EQ(hub->waitForCount(request, 4), 4u) << hub->logText();
        EXPECT_EQ(hub->waitForCount(batch, 2), 2u) << hub->logText();
    } else {
        const size_t newer = hub->countLog(request), batches = hub->countLog(batch);
        EXPECT_EQ(newer + batches, 0u) << hub->logText();
    }

    // After a reset the device is back on setting 1 without a word from the client.
    const std::vector<std::string> steps = {"kind=reset_port result=0", "setup=80,06,0100,0000,18 status=0",
                                            "setup=00,09,0001,0000,0 status=0", "setup=01,0b,0001,0001,0 status=0"};
    const size_t before = hub->logLines().size();
    ASSERT_EQ(control->command("reset device=" + id), "ok") << diagnostics();
    // The hub writes a line once its answer is on its way.
    std::vector<std::string> seen;
    testenv::waitFor([&] {
        const std::vector<std::string> lines = hub->logLines();
        seen.clear();
        for (size_t i = before; i < lines.size(); ++i)
            for (const std::string& step : steps)
                if (lines[i].find("address=10101 ") != std::string::npos && lines[i].find(step) != std::string::npos)
                    seen.push_back(step);
        return seen.size() >= steps.size();
    });
    EXPECT_EQ(seen, steps) << hub->logText();
    const usbstack::Bytes again(sent.begin(), sent.begin() + 193);
    const auto outAgain = transfer(iso(0x03, {192, 1}, again), &why);
    ASSERT_TRUE(outAgain) << why << diagnostics();
    EXPECT_EQ(outAgain->status, 0u);
    const auto inAgain = transfer(iso(0x83, {192, 192, 192}), &why);
    ASSERT_TRUE(inAgain) << why << diagnostics();
    EXPECT_EQ(inAgain->status, 0u);
    ASSERT_EQ(inAgain->packets.size(), 3u);
    EXPECT_EQ(inAgain->packets[0].length, 192u);
    EXPECT_EQ(inAgain->packets[1].length, 1u);
    EXPECT_EQ(inAgain->packets[2].length, 0u);
    for (const auto& p : inAgain->packets) EXPECT_EQ(p.status, 0u);
    EXPECT_TRUE(inAgain->data == again) << "the packets brought back other bytes";

    ASSERT_EQ(control->command("altsetting device=" + id + " interface=1 setting=0"), "ok") << diagnostics();
    EXPECT_FALSE(control->submit(iso(0x03, {8}, usbstack::Bytes(8)), &why));
    EXPECT_EQ(why, "error no endpoint 0x03 on device " + id);
    EXPECT_EQ(control->command("altsetting device=" + id + " interface=1 setting=2"),
              "error interface 1 has no alternate setting 2");
}

INSTANTIATE_TEST_SUITE_P(Hubs, EndToEndIsochronous,
                         ::testing::Values(IsochronousHub{"SingleAnswers", "2.5.0", false},
                                           IsochronousHub{"BatchAnswers", "3.9.0", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A bulk IN cancelled right after its submit, whatever moment of its way to the
// hub the cancel meets, never stays live at the hub after its own abort: each
// OUT/IN loopback pair on that endpoint after it completes with the OUT's data.
TEST_F(EndToEnd, ABulkInCancelledAtItsSubmitLeavesTheLoopbackToThePairsAfterIt) {
    ASSERT_EQ(tool("CONNECT DEVICE,hubsim-usb.10101").out, "OK\n") << manager->log();
    const auto high = configuredOn([](unsigned p) { return p <= kUsb2Ports; });
    ASSERT_TRUE(high) << diagnostics();
    constexpr int kRounds = 200;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(round);
        std::string why;
        const auto cancelled = control->submit(readFrom(high->id, 0x81, 512), &why);
        ASSERT_TRUE(cancelled) << why;
        control->cancel(*cancelled, &why);  // it may have completed already
        ASSERT_TRUE(control->wait(*cancelled, testenv::kPatience, &why)) << why << diagnostics();

        usbstack::Bytes data(512);
        for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(round * 31 + i);
        const auto out = control->submit(bulkOut(high->id, data), &why);
        const auto in = control->submit(readFrom(high->id, 0x81, 512), &why);
        ASSERT_TRUE(out && in) << why;
        const auto wrote = control->wait(*out, testenv::kPatience, &why);
        ASSERT_TRUE(wrote) << why << diagnostics();
        EXPECT_EQ(wrote->status, 0u);
        // Its OUT has completed: the data is at the hub, and only an IN the hub
        // still holds from before could take it.
        const auto read = control->wait(*in, 20s, &why);
        ASSERT_TRUE(read) << "the IN never completed: " << why << diagnostics();
        EXPECT_EQ(read->status, 0u);
        ASSERT_EQ(read->data, data) << "the IN did not return the OUT's data";
    }
}

// The manager unbinds a device and binds it again (it keeps its local address in
// the driver) while bulk OUTs stream to it: once the device is bound again, the
// hub never gets a byte the old plug wrote. What the old plug wrote before its
// unbind reached the hub before a transfer made after the unbind, and nothing
// after the re-bind may follow it; the loopback of the new plug then returns
// only what the new plug writes.
TEST_F(EndToEnd, TheOldPlugsOutDataNeverReachesTheHubOnceItsDeviceIsBoundAgain) {
    ASSERT_EQ(tool("CONNECT DEVICE,hubsim-usb.10101").out, "OK\n") << manager->log();
    const auto high = configuredOn([](unsigned p) { return p <= kUsb2Ports; });
    ASSERT_TRUE(high) << diagnostics();
    ASSERT_EQ(tool("CONNECT DEVICE,hubsim-usb.10103").out, "OK\n") << manager->log();
    const auto super = configuredOn([](unsigned p) { return p > kUsb2Ports; });
    ASSERT_TRUE(super) << diagnostics();

    // OUTs of the old plug, four at a time, until the device goes (a submit or a
    // completion fails) or the test has seen the unbind.
    std::atomic<int> written{0};
    std::atomic<bool> unbound{false};
    std::thread streamer([&] {
        testenv::UsbControlClient client(host->controlPath());
        std::deque<uint64_t> outstanding;
        bool going = false;
        while (!going || !outstanding.empty()) {
            while (!going && !unbound && outstanding.size() < 4) {
                const auto urb = client.submit(bulkOut(high->id, usbstack::Bytes(512, 0xA5)));
                if (!urb) going = true;
                else outstanding.push_back(*urb);
            }
            if (outstanding.empty()) break;
            const auto done = client.wait(outstanding.front(), testenv::kPatience);
            outstanding.pop_front();
            if (done && done->status == 0)
                ++written;
            else
                going = true;
            going = going || unbound;
        }
    });
    const bool streaming = testenv::waitFor([&] { return written >= 20; });
    EXPECT_EQ(tool("DISCONNECT DEVICE,hubsim-usb.10101").out, "OK\n");
    // The stack has seen the port change: the driver has taken the unbind.
    const bool left = testenv::waitFor([&] {
        const auto devices = control->list();
        return devices && std::none_of(devices->begin(), devices->end(), [&](const usbstack::DeviceListing& d) {
                   return d.id == high->id && d.state != "removing";
               });
    });
    unbound = true;
    // A transfer made now reaches the hub after everything the driver sent before
    // it, the old plug's OUTs with the rest.
    usbstack::SubmitRequest sync;
    sync.device = super->id;
    sync.setup = usbstack::SetupPacket{0x80, 6, 0x0100, 0, 18};
    std::string why;
    const auto synced = transfer(sync, &why);
    const size_t before = hub->logLines().size();

    const auto again = tool("CONNECT DEVICE,hubsim-usb.10101");
    const auto rebound = configuredOn([&](unsigned p) { return p <= kUsb2Ports; });
    streamer.join();
    ASSERT_TRUE(streaming) << "the OUTs never flowed" << diagnostics();
    ASSERT_TRUE(left) << diagnostics();
    ASSERT_TRUE(synced && synced->status == 0) << why << diagnostics();
    ASSERT_EQ(again.out, "OK\n") << manager->log();
    ASSERT_TRUE(rebound && rebound->id != high->id) << diagnostics();

    // Up to the new plug's configuration the hub got no transfer of the device
    // but its enumeration's.
    const auto lines = hub->logLines();
    std::vector<std::string> late;
    for (size_t i = before; i < lines.size(); ++i)
        if (testenv::countLinesWithAll({lines[i]}, {"rx ", " type=21 ", " address=10101 "})) late.push_back(lines[i]);
    EXPECT_TRUE(late.empty()) << late.size() << " transfers of the old plug after the re-bind, the first: "
                              << late.front();

    // The new plug's loopback holds nothing of the old one: an IN returns the OUT
    // written now.
    const usbstack::Bytes fresh(512, 0x3C);
    const auto wrote = transfer(bulkOut(rebound->id, fresh), &why);
    ASSERT_TRUE(wrote && wrote->status == 0) << why << diagnostics();
    const auto read = transfer(readFrom(rebound->id, 0x81, 512), &why);
    ASSERT_TRUE(read && read->status == 0) << why << diagnostics();
    EXPECT_EQ(read->data, fresh) << "the new plug's loopback returned the old plug's data";
}

// The hub goes away while transfers wait on its device: every one of them
// completes with an error, the device leaves its port, and nothing hangs.
TEST_F(EndToEnd, AnUnpluggedHubFailsEveryPendingTransfer) {
    ASSERT_EQ(tool("CONNECT DEVICE,hubsim-usb.10101").out, "OK\n") << manager->log();
    const auto high = configuredOn([](unsigned p) { return p <= kUsb2Ports; });
    ASSERT_TRUE(high) << diagnostics();

    // The device holds its answers, so every transfer is still at the hub when it
    // goes: writes to the loopback and reads of it.
    ASSERT_EQ(hub->command("usb 10101 delay 60000"), "ok");
    std::vector<uint64_t> pending;
    std::string why;
    for (int i = 0; i < 4; ++i) {
        const auto out = control->submit(bulkOut(high->id, usbstack::Bytes(512, uint8_t(i))), &why);
        const auto in = control->submit(readFrom(high->id, 0x81, 512), &why);
        ASSERT_TRUE(out && in) << why;
        pending.insert(pending.end(), {*out, *in});
    }
    hub->stop();

    for (uint64_t urb : pending) {
        const auto c = control->wait(urb, testenv::kPatience, &why);
        ASSERT_TRUE(c) << "transfer " << urb << ": " << why << diagnostics();
        EXPECT_NE(c->status, 0u) << urb;
    }
    EXPECT_TRUE(portEmpty(high->port)) << diagnostics();
}
