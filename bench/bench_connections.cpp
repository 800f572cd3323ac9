// The manager with 100 hub connections at once: the program itself
// ("velmmanager -n", the service instance) lists 100 stand-in hubs by address (one
// hubsim process listening on 100 ports, each port a hub of its own serial number,
// all over TLS as the list's default), and the figures are the manager process's
// own, read from /proc: its resident memory, and the processor time it spends per
// keepalive period once every hub is logged in. The same figures of a manager
// without hubs are the baseline. The summary after the table gives them per
// connection.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/ChildProcess.h"
#include "tests/support/HubSimProcess.h"
#include "tests/support/ProcStatus.h"
#include "tests/support/TestCertificates.h"
#include "tests/support/TestEnv.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kHubs = 100;
constexpr int kKeepAlivePeriodS = 3;  // the default of "/Transport/KeepAlivePeriod"
constexpr int kPeriodsMeasured = 5;

struct Figures {
    double connectS = 0;  // until every hub was logged in
    long rssKiB = 0;
    double cpuMsPerPeriod = 0;
};

// Runs the manager on a settings file of its own with the given manual hub list,
// waits until `loggedIn` holds, then measures.
Figures runManager(const std::string& name, const std::string& manualHubs, const std::function<bool()>& loggedIn) {
    const std::string folder = testenv::path(name);
    std::filesystem::create_directories(folder);
    const std::string ini = folder + "/velm.ini", log = folder + "/velm.log";
    std::ofstream(ini) << "[General]\nAutoFind=0\n[Settings]\nClientId=bench-client\nManualHubs=" << manualHubs
                       << "\n";
    std::filesystem::remove(std::getenv("VELM_PIPE_PATH"));
    const auto started = Clock::now();
    testenv::ChildProcess manager({testenv::buildDir() + "/velmmanager", "-n", "-c", ini, "-l", log},
                                  testenv::ChildOptions().environment(
                                      {{"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}}));
    Figures f;
    if (!testenv::waitFor(loggedIn, std::chrono::seconds(120), std::chrono::milliseconds(50))) {
        std::fprintf(stderr, "bench_connections: the hubs did not all log in\n%s\n", readFile(log).c_str());
        return f;
    }
    f.connectS = std::chrono::duration<double>(Clock::now() - started).count();
    // One period to settle, then the measured ones.
    std::this_thread::sleep_for(std::chrono::seconds(kKeepAlivePeriodS));
    const double cpu0 = cpuSeconds(manager.pid()) * 1000.0;
    std::this_thread::sleep_for(std::chrono::seconds(kKeepAlivePeriodS * kPeriodsMeasured));
    f.cpuMsPerPeriod = (cpuSeconds(manager.pid()) * 1000.0 - cpu0) / kPeriodsMeasured;
    f.rssKiB = statusKiB(manager.pid(), "VmRSS:");
    if (manager.stop(std::chrono::seconds(30)) != 0) std::fprintf(stderr, "bench_connections: the stop failed\n");
    return f;
}

Figures g_idle, g_busy;

void BM_ManagerWithoutHubs(benchmark::State& state) {
    for (auto _ : state) {
        const auto t = Clock::now();
        // The service instance is running once its log says so.
        const std::string log = testenv::path("idle/velm.log");
        g_idle = runManager("idle", "", [&] {
            return readFile(log).find("Velmora Manager is running as a service") != std::string::npos;
        });
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t).count());
    }
    state.counters["rss_MiB"] = static_cast<double>(g_idle.rssKiB) / 1024.0;
    state.counters["cpu_ms_per_period"] = g_idle.cpuMsPerPeriod;
}

void BM_ManagerWith100Hubs(benchmark::State& state) {
    const auto cert = TestCertificates::selfSigned("bench-hub", "bench-hub");
    HubSimProcess hubs("[hub]\nserial = BENCH\n[listen]\ncount = " + std::to_string(kHubs) +
                       "\ntls = 1\ncert = " + cert.cert + "\nkey = " + cert.key + "\n");
    if (!hubs.start()) {
        state.SkipWithError("hubsim did not start");
        return;
    }
    const std::string list = hubs.manualHubList();
    for (auto _ : state) {
        const auto t = Clock::now();
        // A hub counts as logged in once it has the manager's login completion (type 11).
        g_busy = runManager("busy", list, [&] { return hubs.countLog({"rx session=", " type=11 "}) >= kHubs; });
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t).count());
    }
    state.counters["connect_s"] = g_busy.connectS;
    state.counters["rss_MiB"] = static_cast<double>(g_busy.rssKiB) / 1024.0;
    state.counters["cpu_ms_per_period"] = g_busy.cpuMsPerPeriod;
}

}  // namespace

BENCHMARK(BM_ManagerWithoutHubs)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_ManagerWith100Hubs)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (g_busy.rssKiB > 0 && g_idle.rssKiB > 0) {
        const double period = kKeepAlivePeriodS * 1000.0;
        std::printf("\n%d connections: %.0f KiB resident each above the idle manager; %.2f ms of processor time\n"
                    "per connection per %d s keepalive period (%.2f%% of one core for all of them)\n",
                    kHubs, static_cast<double>(g_busy.rssKiB - g_idle.rssKiB) / kHubs,
                    (g_busy.cpuMsPerPeriod - g_idle.cpuMsPerPeriod) / kHubs, kKeepAlivePeriodS,
                    100.0 * g_busy.cpuMsPerPeriod / period);
    }
    return 0;
}
