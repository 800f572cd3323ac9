// The client-driver relay under load: bulk transfers of 64 KiB, IN and OUT, with 1,
// 8 and 32 of them outstanding, from the stand-in driver host (driversim, a process)
// through the relay and a hub link to the stand-in hub (hubsim, a process, answering
// every transfer at once) and back; against the same transfers sent straight over a
// hub link of the same kind to the same hub, without the relay.
//
// The relay runs as the relay tests run it: a connection manager with the hub
// logged in and a WindowsClientDriver on the driver's device interface, in this
// process, with this thread playing the event loop. driversim keeps the transfers
// outstanding and times each round trip (its "load" command); the direct client
// here does the same with one sending and one receiving thread on a TCPTransport.
// Both run on plain TCP and on TLS, the links that hubs are reached by.
//
// The whole road ("road/..."): the same 64 KiB, written to the bulk loopback of
// hubsim's simulated high-speed device and read back, as USB transfers submitted
// on velm3hc's test-control socket: through the driver, the window-less manager
// (a process of its own) and a TLS hub link to hubsim. Against it, the same bytes
// echoed by the same device over a direct TLS hub link. One transfer is the echo:
// its OUT and its IN, timed from the OUT's submission to the IN's completion.
//
// Figures: MB/s of transfer data (10^6 bytes, IN or OUT), and each transfer's round
// trip from its request being handed over to its answer's arrival, median and 99th
// percentile. Each figure is the median of the rounds; the summary gives the relay
// against the direct link.

#include <benchmark/benchmark.h>
#include <wx/init.h>
#include <wx/log.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "manager/hublink/driver/WindowsClientDriver.h"
#include "manager/hublink/transport/GrowableBuffer.h"
#include "manager/hublink/transport/HubMessage.h"
#include "manager/hublink/transport/TCPTransport.h"
#include "tests/support/DriverHostProcess.h"
#include "tests/support/DriverSimProcess.h"
#include "tests/support/FileText.h"
#include "tests/support/HubSimProcess.h"
#include "tests/support/ManagerHarness.h"
#include "tests/support/ServiceInstance.h"
#include "tests/support/TestCertificates.h"
#include "tests/support/TestEnv.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr uint32_t kLength = 64 * 1024;
constexpr uint32_t kHubAddress = 11234;
constexpr uint32_t kEndpointIn = 0x81;
constexpr uint32_t kEndpointOut = 0x02;
constexpr int kRounds = 3;

// Transfers per run: enough for a second or more at each depth.
uint64_t countFor(int outstanding) { return outstanding == 1 ? 4000 : outstanding == 8 ? 12000 : 20000; }

struct Figures {
    bool ok = false;
    double mbps = 0;
    double medianUs = 0;
    double p99Us = 0;
    double switchesPerTransfer = 0;  // of this process's threads
    uint64_t failed = 0;
};

// Context switches of every thread of this process so far (voluntary and not):
// the relay's hand-overs between its threads, or the direct client's.
uint64_t contextSwitches() {
    uint64_t total = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream status(task.path() / "status");
        for (std::string line; std::getline(status, line);)
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
                total += std::stoull(line.substr(line.find(':') + 1));
    }
    return total;
}

double percentileUs(std::vector<int64_t>& ns, double q) {
    std::sort(ns.begin(), ns.end());
    const size_t i = size_t(std::ceil(q * double(ns.size())));
    return double(ns[std::min(ns.size() - 1, i ? i - 1 : 0)]) / 1000.0;
}

// One link kind: a hub that answers transfers, the relay on a hub link to it and
// on driversim's interface, and the hub's port for the direct client.
class Setup {
public:
    explicit Setup(bool tls) : tls_(tls) {}

    bool start(std::string* why) {
        std::string scenario = "[hub]\nserial = BENCHHUB\nanswer_bulk = 1\nlog_transfers = 0\n[listen]\n";
        if (tls_) {
            const auto cert = TestCertificates::selfSigned(std::string("bench-relay-hub"), "BENCHHUB");
            scenario += "tls = 1\ncert = " + cert.cert + "\nkey = " + cert.key + "\n";
        }
        hub_ = std::make_unique<HubSimProcess>(scenario);
        sim_ = std::make_unique<DriverSimProcess>(3);
        h_ = std::make_unique<ManagerHarness>();
        if (!hub_->start()) return (*why = "hubsim did not start", false);
        if (!sim_->start()) return (*why = "driversim did not start: " + sim_->logText(), false);
        h_->start();
        h_->report("127.0.0.1", hub_->port(), wxString::Format("127.0.0.1:%d", hub_->port()), tls_);
        if (!h_->waitLoggedIn({1})) return (*why = "the hub did not log in", false);
        auto owned = std::make_unique<WindowsClientDriver>(h_->app);
        relay_ = owned.get();
        relay_->setHubLinks(h_->manager.get());
        h_->relay.set(std::move(owned));
        if (!relay_->start(h_->app)) return (*why = "the relay did not start", false);
        local_ = relay_->compressAddress(kHubAddress, 1);
        if (local_ == 0) return (*why = "no local address", false);
        return true;
    }

    ~Setup() {
        if (relay_) relay_->stop();
        if (h_) h_->relay.reset();
        h_.reset();
    }

    // driversim's load through the relay.
    Figures relay(bool in, int outstanding, uint64_t count) {
        Figures f;
        const size_t before = sim_->countLog({"load done "});
        const std::string command = "load " + std::to_string(local_) + " " +
                                    std::to_string(in ? kEndpointIn : kEndpointOut) + " " + std::to_string(kLength) +
                                    " " + std::to_string(outstanding) + " " + std::to_string(count);
        if (sim_->command(command) != "ok") return f;
        if (!h_->pumpUntil([&] { return sim_->countLog({"load done "}) > before; }, 120s)) return f;
        std::string last;
        for (const auto& l : sim_->logLines())
            if (l.rfind("load done ", 0) == 0) last = l;
        static const std::regex re("failed=(\\d+) .* mbps=([0-9.]+) median_us=([0-9.]+) p99_us=([0-9.]+)");
        std::smatch m;
        if (!std::regex_search(last, m, re)) return f;
        f.failed = std::stoull(m[1]);
        f.mbps = std::stod(m[2]);
        f.medianUs = std::stod(m[3]);
        f.p99Us = std::stod(m[4]);
        f.ok = f.failed == 0;
        return f;
    }

    // The same transfers straight over a hub link of the same kind.
    Figures direct(bool in, int outstanding, uint64_t count) {
        Figures f;
        TCPTransport link(TCPTransport::kInvalidSocket, &h_->app, "127.0.0.1", hub_->port(), tls_);
        wxString failure = link.connect();
        if (failure.empty() && tls_) failure = link.connectSsl();
        if (!failure.empty()) {
            std::fprintf(stderr, "bench_relay: direct link failed: %s\n", static_cast<const char*>(failure.utf8_str()));
            return f;
        }
        // The driver's bulk transfer as driversim builds it for the load: OUT data is
        // fixed-seed noise.
        std::vector<uint8_t> request(HubMessage::kHeaderSize + 13 + (in ? 0 : kLength), 0);
        auto put32 = [&](size_t at, uint32_t v) { std::memcpy(&request[at], &v, 4); };
        request[0] = 21;
        put32(17, 2);
        put32(25, kHubAddress);
        put32(29, uint32_t(request.size() - HubMessage::kHeaderSize));
        put32(33, in ? kEndpointIn : kEndpointOut);
        put32(38, 3);
        put32(42, kLength);
        std::mt19937 gen(777);
        for (size_t i = 46; i < request.size(); ++i) request[i] = uint8_t(gen());

        std::vector<Clock::time_point> started(count);
        std::vector<int64_t> roundTrips;
        roundTrips.reserve(count);
        std::mutex lock;
        std::condition_variable changed;
        uint64_t inFlight = 0;
        bool broken = false;
        uint64_t failed = 0;
        const auto begin = Clock::now();
        const auto deadline = begin + std::chrono::seconds(120);

        std::thread receiver([&] {
            for (uint64_t n = 0; n < count; ++n) {
                HubMessagePtr answer(link.readMsg());
                const auto now = Clock::now();
                std::lock_guard<std::mutex> g(lock);
                if (!answer || answer->type != 22 || answer->requestId >= count) {
                    broken = true;
                    changed.notify_all();
                    return;
                }
                uint32_t result = 0;
                if (answer->payloadLength >= 4) std::memcpy(&result, answer->payload(), 4);
                if (result != kLength || answer->payloadLength != 4 + (in ? kLength : 0)) ++failed;
                roundTrips.push_back(
                    std::chrono::duration_cast<std::chrono::nanoseconds>(now - started[answer->requestId]).count());
                --inFlight;
                changed.notify_all();
            }
        });
        GrowableBuffer frameBuffer;
        for (uint64_t id = 0; id < count; ++id) {
            {
                std::unique_lock<std::mutex> g(lock);
                if (!changed.wait_until(g, deadline, [&] { return broken || inFlight < uint64_t(outstanding); }))
                    broken = true;
                if (broken) break;
                ++inFlight;
                started[id] = Clock::now();
            }
            HubMessage* m = HubMessage::copyOf(request.data(), uint32_t(request.size()));
            m->requestId = uint32_t(id);
            if (!link.sendMsg(m, frameBuffer)) {
                HubMessage::destroy(m);
                std::lock_guard<std::mutex> g(lock);
                broken = true;
                break;
            }
        }
        {
            // A run that stops moving ends at its deadline rather than holding the bench.
            std::unique_lock<std::mutex> g(lock);
            if (!changed.wait_until(g, deadline, [&] { return broken || roundTrips.size() == count; })) broken = true;
            if (broken) std::fprintf(stderr, "bench_relay: direct run stopped at %zu of %llu answers\n",
                                     roundTrips.size(), static_cast<unsigned long long>(count));
        }
        if (broken) link.shutdown();
        receiver.join();
        const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
        link.shutdown();
        if (broken || roundTrips.size() != count) return f;
        f.failed = failed;
        f.mbps = double(kLength) * double(count) / seconds / 1e6;
        f.medianUs = percentileUs(roundTrips, 0.5);
        f.p99Us = percentileUs(roundTrips, 0.99);
        f.ok = failed == 0;
        return f;
    }

private:
    bool tls_;
    std::unique_ptr<HubSimProcess> hub_;
    std::unique_ptr<DriverSimProcess> sim_;
    std::unique_ptr<ManagerHarness> h_;  // after the peers: it goes first
    WindowsClientDriver* relay_ = nullptr;
    uint8_t local_ = 0;
};

std::map<bool, std::unique_ptr<Setup>> g_setups;
std::map<std::string, std::vector<Figures>> g_results;

Setup* setupFor(bool tls, std::string* why) {
    auto& s = g_setups[tls];
    if (!s) {
        // One driver host at a time: both would serve the same interface entry.
        g_setups[!tls].reset();
        s = std::make_unique<Setup>(tls);
        if (!s->start(why)) {
            s.reset();
            return nullptr;
        }
        // A short warm-up of both paths, so that the first measured run does not
        // pay for the first buffers and connections.
        s->relay(true, 8, 500);
        s->direct(true, 8, 500);
    }
    return s.get();
}

std::string keyOf(bool tls, bool relay, bool in, int outstanding) {
    return std::string(tls ? "tls" : "tcp") + "/" + (relay ? "relay" : "direct") + "/" + (in ? "in" : "out") + "/" +
           std::to_string(outstanding);
}

void BM_Transfers(benchmark::State& state, bool tls, bool relay, bool in, int outstanding) {
    std::string why;
    Setup* s = setupFor(tls, &why);
    if (!s) {
        state.SkipWithError(why.c_str());
        return;
    }
    Figures f;
    for (auto _ : state) {
        const auto t = Clock::now();
        const uint64_t count = countFor(outstanding);
        const uint64_t switches = contextSwitches();
        f = relay ? s->relay(in, outstanding, count) : s->direct(in, outstanding, count);
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t).count());
        f.switchesPerTransfer = double(contextSwitches() - switches) / double(count);
    }
    if (!f.ok) {
        state.SkipWithError("the run failed or an answer was wrong");
        return;
    }
    g_results[keyOf(tls, relay, in, outstanding)].push_back(f);
    state.counters["MBps"] = f.mbps;
    state.counters["median_us"] = f.medianUs;
    state.counters["p99_us"] = f.p99Us;
    state.counters["switches"] = f.switchesPerTransfer;
}

Figures medianOf(const std::vector<Figures>& runs) {
    Figures m;
    if (runs.empty()) return m;
    auto mid = [&](auto field) {
        std::vector<double> v;
        for (const auto& r : runs) v.push_back(r.*field);
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    m.ok = true;
    m.mbps = mid(&Figures::mbps);
    m.medianUs = mid(&Figures::medianUs);
    m.p99Us = mid(&Figures::p99Us);
    m.switchesPerTransfer = mid(&Figures::switchesPerTransfer);
    return m;
}


// ---- the whole road

constexpr uint32_t kLoopDevice = 10101;

// Few: while the round trips stay near 50 ms (bench/README.md), larger counts take minutes.
uint64_t roadCountFor(int outstanding) { return outstanding == 1 ? 200 : outstanding == 8 ? 400 : 800; }

// hubsim with its simulated devices over TLS, velm3hc, and the manager as a
// process with the hub on its manual list and the loopback device in use.
class Road {
public:
    bool start(std::string* why) {
        TCPTransport::initSslLibrary();
        const auto cert = TestCertificates::selfSigned(std::string("bench-road"), "HUBSIMUSB01");
        std::string scenario = readFile(testenv::sourceDir() + "/tests/tools/hubsim/simulated-devices.scenario");
        const size_t listen = scenario.find("[listen]\n");
        if (listen == std::string::npos) return (*why = "the scenario has no [listen]", false);
        scenario.insert(listen + 9, "tls = 1\ncert = " + cert.cert + "\nkey = " + cert.key + "\n");
        // As for the relay: hubsim's log of every transfer would cost more than the transfer.
        const size_t hub = scenario.find("[hub]\n");
        if (hub == std::string::npos) return (*why = "the scenario has no [hub]", false);
        scenario.insert(hub + 6, "log_transfers = 0\n");
        hub_ = std::make_unique<HubSimProcess>(scenario);
        if (!hub_->start()) return (*why = "hubsim did not start", false);
        host_ = std::make_unique<testenv::DriverHostProcess>("velm3hc");
        if (!host_->start()) return (*why = "velm3hc did not start: " + host_->errText(), false);

        const std::string folder = testenv::path("bench-road");
        std::filesystem::create_directories(folder);
        writeFile(folder + "/velm.ini", "[General]\nAutoFind=0\n[Settings]\nClientId=bench-road\nManualHubs=" +
                                            hub_->manualHubList() + "\n");
        writeFile(folder + "/velm_client_cert.pem", readFile(cert.combined));
        for (const char* f : {"/velm.ini", "/velm_client_cert.pem"})
            std::filesystem::permissions(folder + f,
                                         std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                                         std::filesystem::perm_options::replace);
        manager_ = std::make_unique<testenv::ServiceInstance>("bench-road");
        if (!manager_->ready()) return (*why = "the manager did not start", false);
        const std::string name = "(hubsim-usb." + std::to_string(kLoopDevice) + ")";
        if (!testenv::waitFor([&] { return tool("LIST").find(name) != std::string::npos; }, 30s))
            return (*why = "the manager did not list the hub's devices", false);
        if (tool("CONNECT DEVICE,hubsim-usb." + std::to_string(kLoopDevice)) != "OK\n")
            return (*why = "the device could not be used", false);
        control_ = std::make_unique<testenv::UsbControlClient>(host_->controlPath());
        const bool configured = testenv::waitFor(
            [&] {
                const auto devices = control_->list();
                if (!devices) return false;
                for (const auto& d : *devices)
                    if (d.state == "configured" && d.speed == usbstack::Speed::High) device_ = d.id;
                return device_ != 0;
            },
            30s);
        if (!configured) return (*why = "velm3hc's USB stack did not enumerate the device", false);
        std::mt19937 gen(777);
        data_.resize(kLength);
        for (auto& b : data_) b = uint8_t(gen());
        return true;
    }

    ~Road() {
        control_.reset();
        if (manager_ && manager_->process().running()) {
            tool("STOP_SVC");
            manager_->process().waitExit(30s);
        }
        if (host_) host_->stop();
    }

    // Echoes through velm3hc's USB stack and the manager, `outstanding` at a time.
    Figures road(int outstanding, uint64_t count) {
        Figures f;
        struct Flight {
            uint64_t out, in;
            Clock::time_point started;
        };
        std::deque<Flight> flights;
        std::vector<int64_t> roundTrips;
        roundTrips.reserve(count);
        uint64_t submitted = 0;
        const auto begin = Clock::now();
        std::string why;
        usbstack::SubmitRequest out;
        out.device = device_;
        out.endpoint = 0x01;
        out.data = data_;
        usbstack::SubmitRequest in;
        in.device = device_;
        in.endpoint = 0x81;
        in.length = kLength;
        while (roundTrips.size() < count) {
            if (flights.size() < size_t(outstanding) && submitted < count) {
                const auto started = Clock::now();
                const auto o = control_->submit(out, &why);
                const auto i = o ? control_->submit(in, &why) : std::nullopt;
                if (!o || !i) break;
                flights.push_back({*o, *i, started});
                ++submitted;
                continue;
            }
            const Flight flight = flights.front();
            flights.pop_front();
            const auto o = control_->wait(flight.out, 20s, &why);
            const auto i = o ? control_->wait(flight.in, 20s, &why) : std::nullopt;
            if (!o || !i) break;
            roundTrips.push_back(
                std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - flight.started).count());
            if (o->status != 0 || o->length != kLength || i->status != 0 || i->data != data_) ++f.failed;
        }
        const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
        if (roundTrips.size() != count) {
            std::fprintf(stderr, "bench_relay: the road stopped at %zu of %llu echoes: %s\n", roundTrips.size(),
                         static_cast<unsigned long long>(count), why.c_str());
            // What is left is cancelled, so that the next run starts on an empty loopback.
            for (const auto& flight : flights) {
                control_->cancel(flight.out);
                control_->cancel(flight.in);
            }
            control_->completions();
            return f;
        }
        f.mbps = double(kLength) * double(count) / seconds / 1e6;
        f.medianUs = percentileUs(roundTrips, 0.5);
        f.p99Us = percentileUs(roundTrips, 0.99);
        f.ok = f.failed == 0;
        return f;
    }

    // The same echoes straight to the device over a TLS hub link of their own.
    Figures direct(int outstanding, uint64_t count) {
        Figures f;
        TCPTransport link(TCPTransport::kInvalidSocket, &harness_.app, "127.0.0.1", hub_->port(), true);
        wxString failure = link.connect();
        if (failure.empty()) failure = link.connectSsl();
        if (!failure.empty()) {
            std::fprintf(stderr, "bench_relay: direct link failed: %s\n", static_cast<const char*>(failure.utf8_str()));
            return f;
        }
        auto request = [&](bool in) {
            std::vector<uint8_t> m(HubMessage::kHeaderSize + 13 + (in ? 0 : kLength), 0);
            auto put32 = [&](size_t at, uint32_t v) { std::memcpy(&m[at], &v, 4); };
            m[0] = 21;
            put32(17, 2);
            put32(25, kLoopDevice);
            put32(29, uint32_t(m.size() - HubMessage::kHeaderSize));
            put32(33, in ? 0x81 : 0x01);
            put32(38, 2);
            put32(42, kLength);
            if (!in) std::memcpy(&m[46], data_.data(), kLength);
            return m;
        };
        const auto outRequest = request(false), inRequest = request(true);

        std::vector<Clock::time_point> started(count);
        std::vector<int64_t> roundTrips;
        roundTrips.reserve(count);
        std::mutex lock;
        std::condition_variable changed;
        uint64_t inFlight = 0;
        bool broken = false;
        uint64_t failed = 0;
        const auto begin = Clock::now();
        const auto deadline = begin + std::chrono::seconds(120);
        // Ids: 2n the OUT of echo n, 2n + 1 its IN.
        std::thread receiver([&] {
            for (uint64_t n = 0; n < 2 * count; ++n) {
                HubMessagePtr answer(link.readMsg());
                const auto now = Clock::now();
                std::lock_guard<std::mutex> g(lock);
                if (!answer || answer->type != 22 || answer->requestId >= 2 * count) {
                    broken = true;
                    changed.notify_all();
                    return;
                }
                const bool in = answer->requestId & 1;
                uint32_t result = 0;
                if (answer->payloadLength >= 4) std::memcpy(&result, answer->payload(), 4);
                if (result != kLength || answer->payloadLength != 4 + (in ? kLength : 0) ||
                    (in && std::memcmp(answer->payload() + 4, data_.data(), kLength) != 0))
                    ++failed;
                if (!in) continue;
                roundTrips.push_back(
                    std::chrono::duration_cast<std::chrono::nanoseconds>(now - started[answer->requestId / 2]).count());
                --inFlight;
                changed.notify_all();
            }
        });
        GrowableBuffer frameBuffer;
        for (uint64_t id = 0; id < count; ++id) {
            {
                std::unique_lock<std::mutex> g(lock);
                if (!changed.wait_until(g, deadline, [&] { return broken || inFlight < uint64_t(outstanding); }))
                    broken = true;
                if (broken) break;
                ++inFlight;
                started[id] = Clock::now();
            }
            bool sent = true;
            for (const auto* r : {&outRequest, &inRequest}) {
                HubMessage* m = HubMessage::copyOf(r->data(), uint32_t(r->size()));
                m->requestId = uint32_t(2 * id + (r == &inRequest ? 1 : 0));
                if (!link.sendMsg(m, frameBuffer)) {
                    HubMessage::destroy(m);
                    sent = false;
                    break;
                }
            }
            if (!sent) {
                std::lock_guard<std::mutex> g(lock);
                broken = true;
                break;
            }
        }
        {
            std::unique_lock<std::mutex> g(lock);
            if (!changed.wait_until(g, deadline, [&] { return broken || roundTrips.size() == count; })) broken = true;
            if (broken) std::fprintf(stderr, "bench_relay: direct echo stopped at %zu of %llu answers\n",
                                     roundTrips.size(), static_cast<unsigned long long>(count));
        }
        if (broken) link.shutdown();
        receiver.join();
        const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
        link.shutdown();
        if (broken || roundTrips.size() != count) return f;
        f.failed = failed;
        f.mbps = double(kLength) * double(count) / seconds / 1e6;
        f.medianUs = percentileUs(roundTrips, 0.5);
        f.p99Us = percentileUs(roundTrips, 0.99);
        f.ok = failed == 0;
        return f;
    }

private:
    static std::string tool(const std::string& request) { return testenv::commandTool({"-t", request}).out; }

    std::unique_ptr<HubSimProcess> hub_;
    std::unique_ptr<testenv::DriverHostProcess> host_;
    std::unique_ptr<testenv::ServiceInstance> manager_;
    std::unique_ptr<testenv::UsbControlClient> control_;
    ManagerHarness harness_;  // only the application the direct link's transport asks for
    unsigned device_ = 0;
    std::vector<uint8_t> data_;
};

std::unique_ptr<Road> g_road;

Road* roadSetup(std::string* why) {
    if (!g_road) {
        // velm3hc takes the driver's interface that driversim would serve.
        g_setups.clear();
        g_road = std::make_unique<Road>();
        if (!g_road->start(why)) {
            g_road.reset();
            return nullptr;
        }
        g_road->road(8, 100);
        g_road->direct(8, 100);
    }
    return g_road.get();
}

void BM_Road(benchmark::State& state, bool throughDriver, int outstanding) {
    std::string why;
    Road* r = roadSetup(&why);
    if (!r) {
        state.SkipWithError(why.c_str());
        return;
    }
    Figures f;
    for (auto _ : state) {
        const auto t = Clock::now();
        const uint64_t count = roadCountFor(outstanding);
        f = throughDriver ? r->road(outstanding, count) : r->direct(outstanding, count);
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t).count());
    }
    if (!f.ok) {
        state.SkipWithError("the run failed or an echo came back wrong");
        return;
    }
    g_results[std::string("road/") + (throughDriver ? "velm3hc" : "direct") + "/" + std::to_string(outstanding)]
        .push_back(f);
    state.counters["MBps"] = f.mbps;
    state.counters["median_us"] = f.medianUs;
    state.counters["p99_us"] = f.p99Us;
}
}  // namespace

int main(int argc, char** argv) {
    wxInitializer wx;
    wxLog::EnableLogging(false);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    // Direct and relay of one case run one after the other, so that both see the
    // same machine.
    for (bool tls : {false, true})
        for (bool in : {true, false})
            for (int outstanding : {1, 8, 32})
                for (bool relay : {false, true})
                    benchmark::RegisterBenchmark(keyOf(tls, relay, in, outstanding).c_str(), BM_Transfers, tls, relay,
                                                 in, outstanding)
                        ->Iterations(1)
                        ->Repetitions(kRounds)
                        ->UseManualTime()
                        ->Unit(benchmark::kMillisecond);
    for (int outstanding : {1, 8, 32})
        for (bool throughDriver : {false, true})
            benchmark::RegisterBenchmark(
                (std::string("road/") + (throughDriver ? "velm3hc" : "direct") + "/" + std::to_string(outstanding))
                    .c_str(),
                BM_Road, throughDriver, outstanding)
                ->Iterations(1)
                ->Repetitions(kRounds)
                ->UseManualTime()
                ->Unit(benchmark::kMillisecond);
    benchmark::RunSpecifiedBenchmarks();
    std::printf("\n(MB/s; round trip median and p99 in us; sw: context switches of this process per transfer)\n"
                "link dir depth | direct MB/s median   p99  sw | relay MB/s  median    p99  sw | relay/direct  +median\n");
    for (bool tls : {false, true})
        for (bool in : {true, false})
            for (int outstanding : {1, 8, 32}) {
                const Figures d = medianOf(g_results[keyOf(tls, false, in, outstanding)]);
                const Figures r = medianOf(g_results[keyOf(tls, true, in, outstanding)]);
                if (!d.ok || !r.ok) continue;
                std::printf("%-4s %-3s %5d | %11.0f %6.0f %5.0f %3.1f | %10.0f %7.0f %6.0f %3.1f | %12.2f %+7.0f us\n",
                            tls ? "tls" : "tcp", in ? "in" : "out", outstanding, d.mbps, d.medianUs, d.p99Us,
                            d.switchesPerTransfer, r.mbps, r.medianUs, r.p99Us, r.switchesPerTransfer, r.mbps / d.mbps,
                            r.medianUs - d.medianUs);
            }
    std::printf("\n(the whole road: 64 KiB echoes through the bulk loopback; MB/s one way)\n"
                "depth | direct MB/s median   p99 | velm3hc MB/s  median    p99 | road/direct  +median\n");
    for (int outstanding : {1, 8, 32}) {
        const Figures d = medianOf(g_results["road/direct/" + std::to_string(outstanding)]);
        const Figures r = medianOf(g_results["road/velm3hc/" + std::to_string(outstanding)]);
        if (!d.ok || !r.ok) continue;
        std::printf("%5d | %11.0f %6.0f %5.0f | %12.0f %7.0f %6.0f | %11.2f %+7.0f us\n", outstanding, d.mbps,
                    d.medianUs, d.p99Us, r.mbps, r.medianUs, r.p99Us, r.mbps / d.mbps, r.medianUs - d.medianUs);
    }
    g_road.reset();
    g_setups.clear();
    benchmark::Shutdown();
    return 0;
}
