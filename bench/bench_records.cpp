// One hub's flood of records through the real manager: the program itself
// ("velmmanager -n", the service instance) with one stand-in hub (hubsim, plain
// TCP) that, once the manager's login completes, sends device records of 200
// devices again and again as fast as the link takes them (hubsim
// --flood-records). The figure is device records handled per second: from the
// login's completion at the hub until a hub message sent behind the last record
// reaches the manager's log, which it does only after every record before it has
// been through the connection, the protocol handler and the event loop.
//
// Then the command channel during a flood: "LIST" round trips from this process
// every 100 ms while the hub floods records, and while it floods hub messages
// (type 27, hubsim --flood-messages), against the same round trip without a flood.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "manager/service/WindowsIPCClient.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/HubSimProcess.h"
#include "tests/support/ProcStatus.h"
#include "tests/support/TestEnv.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr char kDoneText[] = "bench-records-done";

// One hub with one group; frames above 64 KiB would be compressed, so the records
// go out as the 541-byte frames a hub sends them in.
std::string scenario() {
    return "[hub]\nserial = RECORDS1\n[listen]\ntls = 0\ncompression_limit = 65536\n"
           "[groups]\ngroup = number=1 portmask=255\n";
}

// The manager on a settings file of its own that lists the hub.
class Manager {
public:
    Manager(const std::string& name, const HubSimProcess& hub) {
        const std::string folder = testenv::path(name);
        std::filesystem::create_directories(folder);
        const std::string ini = folder + "/velm.ini";
        log_ = folder + "/velm.log";
        std::ofstream(ini) << "[General]\nAutoFind=0\nEncryptAll=0\n[Settings]\nClientId=bench-client\nManualHubs="
                           << "127.0.0.1:" << hub.port() << "\n";
        std::filesystem::remove(std::getenv("VELM_PIPE_PATH"));
        process_.start({testenv::buildDir() + "/velmmanager", "-n", "-c", ini, "-l", log_},
                       testenv::ChildOptions().environment(testenv::headless()));
    }
    ~Manager() {
        if (process_.stop(std::chrono::seconds(60)) != 0) std::fprintf(stderr, "bench_records: the stop failed\n");
    }
    pid_t pid() const { return process_.pid(); }
    bool logHas(const std::string& text) const { return readFile(log_).find(text) != std::string::npos; }

private:
    std::string log_;
    testenv::ChildProcess process_;
};

bool waitForLogin(HubSimProcess& hub) {
    return testenv::waitFor([&] { return hub.countLog({"rx session=", " type=11 "}) > 0; }, std::chrono::seconds(60),
                            std::chrono::milliseconds(1));
}

struct Flood {
    bool ready = false;
    uint64_t records = 0;
    double handledS = 0;  // from the login's completion to the marker in the log
    double hubSendS = 0;  // the hub's own time for writing them all
    double cpuS = 0;      // the manager's processor time meanwhile
    long peakRssKiB = 0;
};
std::vector<Flood> g_floods;

void BM_RecordFlood(benchmark::State& state) {
    Flood f;
    f.records = static_cast<uint64_t>(state.range(0));
    for (auto _ : state) {
        HubSimProcess hub(scenario(), {"--flood-records", std::to_string(f.records)});
        if (!hub.start()) {
            state.SkipWithError("hubsim did not start");
            return;
        }
        Manager manager("records", hub);
        if (!waitForLogin(hub)) {
            state.SkipWithError("the hub did not see the login complete");
            return;
        }
        const auto t0 = Clock::now();
        const double cpu0 = cpuSeconds(manager.pid());
        // Queued on the hub's session behind the flood: sent once the last record is.
        // (The message's last byte is not part of its text.)
        if (hub.command(std::string("send type=27 payload=text:") + kDoneText + ".") != "ok") {
            state.SkipWithError("hubsim refused the marker");
            return;
        }
        if (!testenv::waitFor([&] { return manager.logHas(kDoneText); }, std::chrono::seconds(600),
                              std::chrono::milliseconds(2))) {
            state.SkipWithError("the marker never reached the manager's log");
            return;
        }
        f.handledS = std::chrono::duration<double>(Clock::now() - t0).count();
        f.cpuS = cpuSeconds(manager.pid()) - cpu0;
        f.peakRssKiB = statusKiB(manager.pid(), "VmHWM:");
        for (const auto& line : hub.logLinesStartingWith("flood_records_sent "))
            f.hubSendS = std::stod(HubSimProcess::field(line, "ms")) / 1000.0;
        state.SetIterationTime(f.handledS);
    }
    f.ready = true;
    state.counters["records_per_s"] = static_cast<double>(f.records) / f.handledS;
    state.counters["hub_send_s"] = f.hubSendS;
    state.counters["cpu_s"] = f.cpuS;
    state.counters["peak_rss_MiB"] = static_cast<double>(f.peakRssKiB) / 1024.0;
    g_floods.push_back(f);
}

struct ListRun {
    std::string what;
    std::vector<double> ms;
};
std::vector<ListRun> g_lists;

// LIST every 100 ms for `seconds`, starting at the login's completion.
void listDuring(benchmark::State& state, const std::string& what, std::vector<std::string> hubArguments) {
    ListRun run{what, {}};
    for (auto _ : state) {
        HubSimProcess hub(scenario(), std::move(hubArguments));
        if (!hub.start()) {
            state.SkipWithError("hubsim did not start");
            return;
        }
        Manager manager("list", hub);
        if (!waitForLogin(hub)) {
            state.SkipWithError("the hub did not see the login complete");
            return;
        }
        const auto t0 = Clock::now();
        while (Clock::now() - t0 < std::chrono::seconds(5)) {
            wxString reply, error;
            const auto t = Clock::now();
            if (!WindowsIPCClient::sendRequest("LIST", reply, error)) {
                state.SkipWithError("LIST failed");
                return;
            }
            run.ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t).count());
            testenv::waitFor([] { return false; }, std::chrono::milliseconds(100));
        }
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
    }
    std::vector<double> sorted = run.ms;
    std::sort(sorted.begin(), sorted.end());
    if (!sorted.empty()) {
        state.counters["list_median_ms"] = sorted[sorted.size() / 2];
        state.counters["list_max_ms"] = sorted.back();
    }
    g_lists.push_back(std::move(run));
}

void BM_ListWithoutFlood(benchmark::State& state) { listDuring(state, "no flood", {}); }

void BM_ListDuringRecordFlood(benchmark::State& state) {
    listDuring(state, "device records", {"--flood-records", "2000000"});
}

void BM_ListDuringMessageFlood(benchmark::State& state) {
    listDuring(state, "hub messages (type 27)", {"--flood-messages", "5000000"});
}

}  // namespace

BENCHMARK(BM_RecordFlood)->Arg(400000)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_ListWithoutFlood)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_ListDuringRecordFlood)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_ListDuringMessageFlood)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (!g_floods.empty()) {
        std::printf("\n| records | handled in | records per second (goal 200,000) | hub's sending | manager's processor "
                    "time | manager's peak resident |\n|---|---|---|---|---|---|\n");
        for (const Flood& f : g_floods)
            if (f.ready)
                std::printf("| %llu | %.2f s | %.0f | %.2f s | %.2f s | %.0f MiB |\n",
                            static_cast<unsigned long long>(f.records), f.handledS,
                            static_cast<double>(f.records) / f.handledS, f.hubSendS, f.cpuS,
                            static_cast<double>(f.peakRssKiB) / 1024.0);
    }
    if (!g_lists.empty()) {
        std::printf("\n| LIST every 100 ms for 5 s, during | round trips | median | max |\n|---|---|---|---|\n");
        for (ListRun& r : g_lists) {
            std::sort(r.ms.begin(), r.ms.end());
            if (!r.ms.empty())
                std::printf("| %s | %zu | %.1f ms | %.1f ms |\n", r.what.c_str(), r.ms.size(), r.ms[r.ms.size() / 2],
                            r.ms.back());
        }
    }
    return 0;
}
