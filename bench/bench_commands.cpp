// The command channel under load: the program itself ("velmmanager -n", the
// service instance) with 100 stand-in hubs of 16 devices each (one hubsim process
// listening on 100 ports, plain TCP), and the time of one command round trip
// through the pipe from a client in this process: "VERSION" (the channel alone),
// "LIST" and "GET FULL STATE" (the hub table rendered). Then the whole command
// tool, `velmmanager -t LIST` against `velmmanager -t VERSION`, run alternately:
// the ratio shows what LIST itself adds to a run of the tool.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "manager/service/WindowsIPCClient.h"
#include "platform/PipeSocket.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/HubSimProcess.h"
#include "tests/support/TestEnv.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kHubs = 100;
constexpr int kDevicesPerHub = 16;

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct Timing {
    double medianUs = 0;
    double p99Us = 0;
    size_t replyBytes = 0;
};

Timing summarise(std::vector<double> us, size_t replyBytes) {
    Timing t;
    if (us.empty()) return t;
    std::sort(us.begin(), us.end());
    t.medianUs = us[us.size() / 2];
    t.p99Us = us[std::min(us.size() - 1, us.size() * 99 / 100)];
    t.replyBytes = replyBytes;
    return t;
}

Timing roundTrips(const wxString& request, int count) {
    std::vector<double> us;
    size_t bytes = 0;
    for (int i = 0; i < count; ++i) {
        wxString reply, error;
        const auto t = Clock::now();
        const bool ok = WindowsIPCClient::sendRequest(request, reply, error);
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t).count());
        if (!ok) {
            std::fprintf(stderr, "bench_commands: %s: %s\n", request.utf8_string().c_str(), error.utf8_string().c_str());
            return {};
        }
        bytes = reply.utf8_string().size();
    }
    return summarise(us, bytes);
}

// The same request again and again on one open connection: the request path
// without the connection's set-up (connect, accept, the connection thread's start).
Timing sameConnection(const std::string& request, int count) {
    int err = 0;
    PipeSocket s = PipeSocket::connectTo(std::getenv("VELM_PIPE_PATH"), err);
    if (!s.valid()) return {};
    std::vector<double> us;
    std::string reply;
    for (int i = 0; i < count; ++i) {
        const auto t = Clock::now();
        if (!s.writeMessage(request, err) ||
            s.readMessage(reply, PipeSocket::kMessageLimit, err) != PipeSocket::ReadResult::Complete)
            return {};
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t).count());
    }
    return summarise(us, reply.size());
}

// The scenario of hub n: 16 devices in two groups, a few without product text or serial.
std::string scenario() {
    std::string s = "[hub]\nserial = BENCH\n[listen]\ncount = " + std::to_string(kHubs) +
                    "\ntls = 0\n[groups]\ngroup = number=1 portmask=255\ngroup = number=2 portmask=65280\n[devices]\n";
    for (int d = 0; d < kDevicesPerHub; ++d) {
        s += "device = address=" + std::to_string(1201 + d) + " vendor_id=0x1234 product_id=0x" +
             std::to_string(5600 + d) + " vendor=Acme group=" + std::to_string(d < 8 ? 1 : 2);
        if (d % 4 != 3) s += " product=Disk" + std::to_string(d) + " serial=SN" + std::to_string(d);
        s += "\n";
    }
    return s;
}

struct Run {
    bool ready = false;
    Timing version, list, fullState, versionOpen;
    Timing toolVersion, toolList;
};
Run g_run;

void BM_Commands(benchmark::State& state) {
    HubSimProcess hubs(scenario());
    if (!hubs.start()) {
        state.SkipWithError("hubsim did not start");
        return;
    }
    const std::string list = hubs.manualHubList();
    const std::string folder = testenv::path("commands");
    std::filesystem::create_directories(folder);
    const std::string ini = folder + "/velm.ini", log = folder + "/velm.log";
    std::ofstream(ini) << "[General]\nAutoFind=0\nEncryptAll=0\n[Settings]\nClientId=bench-client\nManualHubs=" << list
                       << "\n";
    std::filesystem::remove(std::getenv("VELM_PIPE_PATH"));
    const testenv::EnvChanges env = {{"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}};
    testenv::ChildProcess manager({testenv::buildDir() + "/velmmanager", "-n", "-c", ini, "-l", log},
                                  testenv::ChildOptions().environment(env));
    // Every hub has the manager's login completion (type 11) and so has announced
    // its groups and devices; a little time for the last records to arrive.
    if (!testenv::waitFor([&] { return hubs.countLog({"rx session=", " type=11 "}) >= kHubs; },
                          std::chrono::seconds(120), std::chrono::milliseconds(50))) {
        std::fprintf(stderr, "bench_commands: the hubs did not all log in\n%s\n", readFile(log).c_str());
        state.SkipWithError("hubs not logged in");
        return;
    }
    testenv::waitFor([] { return false; }, std::chrono::seconds(2));

    for (auto _ : state) {
        const auto t = Clock::now();
        roundTrips("VERSION", 200);  // warm-up
        g_run.version = roundTrips("VERSION", 2000);
        g_run.versionOpen = sameConnection("VERSION", 2000);
        g_run.list = roundTrips("LIST", 200);
        g_run.fullState = roundTrips("GET FULL STATE", 200);

        std::vector<double> toolVersion, toolList;
        for (int i = 0; i < 20; ++i) {
            for (const char* word : {"VERSION", "LIST"}) {
                const auto s = Clock::now();
                const auto r = testenv::runProgram({testenv::buildDir() + "/velmmanager", "-t", word}, env);
                const double us = std::chrono::duration<double, std::micro>(Clock::now() - s).count();
                if (r.exitCode != 0) std::fprintf(stderr, "bench_commands: -t %s gave %d\n", word, r.exitCode);
                (std::string(word) == "LIST" ? toolList : toolVersion).push_back(us);
            }
        }
        g_run.toolVersion = summarise(toolVersion, 0);
        g_run.toolList = summarise(toolList, 0);
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t).count());
    }
    g_run.ready = true;
    state.counters["version_median_us"] = g_run.version.medianUs;
    state.counters["version_p99_us"] = g_run.version.p99Us;
    state.counters["list_median_us"] = g_run.list.medianUs;
    state.counters["full_state_median_us"] = g_run.fullState.medianUs;
    if (manager.stop(std::chrono::seconds(30)) != 0) std::fprintf(stderr, "bench_commands: the stop failed\n");
}

}  // namespace

BENCHMARK(BM_Commands)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (g_run.ready) {
        const auto row = [](const char* what, const Timing& t) {
            std::printf("| %s | %.0f us | %.0f us | %zu |\n", what, t.medianUs, t.p99Us, t.replyBytes);
        };
        std::printf("\n| round trip (%d hubs x %d devices) | median | p99 | reply bytes |\n|---|---|---|---|\n", kHubs,
                    kDevicesPerHub);
        row("VERSION", g_run.version);
        row("VERSION, one open connection", g_run.versionOpen);
        row("LIST", g_run.list);
        row("GET FULL STATE", g_run.fullState);
        std::printf("\ncommand tool: -t VERSION median %.1f ms, -t LIST median %.1f ms, LIST / VERSION %.2f\n",
                    g_run.toolVersion.medianUs / 1000.0, g_run.toolList.medianUs / 1000.0,
                    g_run.toolVersion.medianUs > 0 ? g_run.toolList.medianUs / g_run.toolVersion.medianUs : 0.0);
    }
    return 0;
}
