// The command channel under load: the program itself ("velmmanager -n", the
// service instance) with 100 stand-in hubs of 16 devices each (one hubsim process
// listening on 100 ports, plain TCP), and the time of one command round trip
// through the pipe from a client in this process: "VERSION" (the channel alone),
// "LIST" and "GET FULL STATE" (the hub table rendered). Then the whole command
// tool, `velmmanager -t LIST` against `velmmanager -t VERSION`, run alternately:
// the ratio shows what LIST itself adds to a run of the tool. Last, with one hub and
// the stand-in driver host: the time from starting `velmmanager -t "CONNECT
// DEVICE,..."` to the bind record reaching the driver host, and from "DISCONNECT
// DEVICE" to the unbind, against whole runs of `velmmanager -t VERSION` in the same
// loop. Last, the service-mode desktop's poll: "GET FULL STATE" with no change,
// its cost in the service (the round trip and the service's processor time) and
// in the desktop process (the poll thread's processor time, its reads, the
// comparison with the previous state), at 80 hubs and at 100, against the same
// poll read in the pipe's 512-byte chunks.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>
#include <unistd.h>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "manager/service/ServiceApplication.h"
#include "manager/service/ServiceStateDiff.h"
#include "manager/service/WindowsIPCClient.h"
#include "platform/PipeClient.h"
#include "platform/PipeSocket.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/DriverSimProcess.h"
#include "tests/support/FileText.h"
#include "tests/support/HubSimProcess.h"
#include "tests/support/TestEnv.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kHubs = 100;
constexpr int kDevicesPerHub = 16;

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

// The driver host's log read as it grows: counts the lines that begin with a prefix.
class LogTail {
public:
    explicit LogTail(std::string path) : path_(std::move(path)) {}
    size_t count(const std::string& prefix) {
        std::ifstream in(path_, std::ios::binary);
        in.seekg(static_cast<std::streamoff>(offset_));
        std::string chunk((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const size_t end = chunk.rfind('\n');
        if (end == std::string::npos) return counted(prefix);
        offset_ += end + 1;
        std::istringstream whole(chunk.substr(0, end + 1));
        for (std::string line; std::getline(whole, line);) lines_.push_back(line);
        return counted(prefix);
    }

private:
    size_t counted(const std::string& prefix) const {
        return std::count_if(lines_.begin(), lines_.end(),
                             [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
    }
    std::string path_;
    size_t offset_ = 0;
    std::vector<std::string> lines_;
};

struct UseRun {
    bool ready = false;
    int rounds = 0;
    Timing version, useAtHub, bind, stopAtHub, unbind, connectTool, disconnectTool;
};
UseRun g_use;

constexpr int kUseRounds = 40;

void BM_Use(benchmark::State& state) {
    HubSimProcess hub("[hub]\nserial = BENCHUSE\nname = UseHub\n[listen]\ntls = 0\n[groups]\n"
                      "group = number=1 portmask=1\n[devices]\n"
                      "device = address=1201 vendor_id=0x1234 product_id=0x5678 product=Disk group=1\n");
    DriverSimProcess driver;
    if (!hub.start() || !driver.start()) {
        state.SkipWithError("hubsim or driversim did not start");
        return;
    }
    const std::string folder = testenv::path("use");
    std::filesystem::create_directories(folder);
    const std::string ini = folder + "/velm.ini", log = folder + "/velm.log";
    std::ofstream(ini) << "[General]\nAutoFind=0\nEncryptAll=0\n[Settings]\nClientId=bench-client\nManualHubs="
                       << hub.manualHubList() << "\n";
    std::filesystem::remove(std::getenv("VELM_PIPE_PATH"));
    const testenv::EnvChanges env = {{"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}};
    testenv::ChildProcess manager({testenv::buildDir() + "/velmmanager", "-n", "-c", ini, "-l", log},
                                  testenv::ChildOptions().environment(env));
    if (!testenv::waitFor([&] { return hub.countLog({"rx session=", " type=11 "}) >= 1; }, std::chrono::seconds(30))) {
        state.SkipWithError("the hub was not logged in");
        return;
    }
    testenv::waitFor([] { return false; }, std::chrono::seconds(1));

    const std::string program = testenv::buildDir() + "/velmmanager";
    LogTail driverLog(driver.logPath()), hubLog(hub.logPath());
    // One whole command tool run. With prefixes: the times until hubsim logged one
    // more line of hubPrefix (the request reached the hub) and the driver host one
    // more of driverPrefix (the answer reached the driver).
    const auto run = [&](const std::string& request, const std::string& hubPrefix, const std::string& driverPrefix,
                         double* hubUs, double* driverUs) {
        const bool watch = !driverPrefix.empty();
        const size_t hubBefore = watch ? hubLog.count(hubPrefix) : 0;
        const size_t driverBefore = watch ? driverLog.count(driverPrefix) : 0;
        const auto t = Clock::now();
        testenv::ChildProcess tool({program, "-t", request}, testenv::ChildOptions().environment(env));
        if (watch) {
            const auto deadline = t + std::chrono::seconds(10);
            bool atHub = false, atDriver = false;
            while (!(atHub && atDriver) && Clock::now() < deadline) {
                const double us = std::chrono::duration<double, std::micro>(Clock::now() - t).count();
                if (!atHub && hubLog.count(hubPrefix) > hubBefore) atHub = true, *hubUs = us;
                if (!atDriver && driverLog.count(driverPrefix) > driverBefore) atDriver = true, *driverUs = us;
                std::this_thread::sleep_for(std::chrono::microseconds(100));
            }
        }
        const auto code = tool.waitExit(std::chrono::seconds(30));
        if (code != std::optional<int>(0)) std::fprintf(stderr, "bench_commands: %s failed\n", request.c_str());
        return std::chrono::duration<double, std::micro>(Clock::now() - t).count();
    };

    for (auto _ : state) {
        const auto t = Clock::now();
        std::vector<double> version, useAtHub, bind, stopAtHub, unbind, connectTool, disconnectTool;
        for (int i = 0; i < kUseRounds; ++i) {
            double hubUs = 0, driverUs = 0;
            version.push_back(run("VERSION", "", "", nullptr, nullptr));
            connectTool.push_back(
                run("CONNECT DEVICE,UseHub.1201", "rx session=1 type=28 ", "msg type=42 ", &hubUs, &driverUs));
            useAtHub.push_back(hubUs);
            bind.push_back(driverUs);
            disconnectTool.push_back(
                run("DISCONNECT DEVICE,UseHub.1201", "rx session=1 type=38 ", "msg type=8 ", &hubUs, &driverUs));
            stopAtHub.push_back(hubUs);
            unbind.push_back(driverUs);
        }
        g_use.version = summarise(version, 0);
        g_use.useAtHub = summarise(useAtHub, 0);
        g_use.bind = summarise(bind, 0);
        g_use.stopAtHub = summarise(stopAtHub, 0);
        g_use.unbind = summarise(unbind, 0);
        g_use.connectTool = summarise(connectTool, 0);
        g_use.disconnectTool = summarise(disconnectTool, 0);
        g_use.rounds = kUseRounds;
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t).count());
    }
    g_use.ready = true;
    state.counters["bind_median_ms"] = g_use.bind.medianUs / 1000;
    state.counters["unbind_median_ms"] = g_use.unbind.medianUs / 1000;
    state.counters["version_median_ms"] = g_use.version.medianUs / 1000;
    if (manager.stop(std::chrono::seconds(30)) != 0) std::fprintf(stderr, "bench_commands: the stop failed\n");
}

// ---- the service-mode desktop's poll ----------------------------------------------------

struct PollRun {
    int hubs = 0;
    bool fits = false;  // the state document came through the pipe
    std::string error;
    size_t bytes = 0;
    Timing version;        // "VERSION" round trip
    Timing service;        // "GET FULL STATE" round trip (the service renders, the pipe carries)
    double serviceCpuUs = 0;  // the service process's processor time per poll (all its threads)
    Timing desktopDiff;    // the desktop's comparison of an unchanged state
    Timing desktopPoll;    // the desktop thread's processor time for one whole poll: request, reply, comparison
    Timing desktopRead;    // of which: the reply's reads from the socket
    Timing smallReadPoll;  // the same whole poll with the reply read in the pipe's 512-byte chunks
    Timing smallRead;      // of which: the 512-byte reads
};
std::vector<PollRun> g_poll;

double threadCpuUs() {
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

// User plus system time of a process so far, from /proc (clock ticks).
double processCpuUs(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    double utime = 0, stime = 0;
    // After the name: state is field 3; utime and stime are fields 14 and 15.
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14) utime = std::stod(field);
        if (i == 15) stime = std::stod(field);
    }
    return (utime + stime) * 1e6 / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// One poll as the desktop's poll thread makes it, with the reply read in pieces
// of `chunk` bytes: connection, request, reply, comparison. The processor time of
// the reads alone goes to `readUs`.
bool pollOnce(size_t chunk, ServiceStateDiff& diff, std::string& reply, double& readUs) {
    PipeClient::Status status;
    int err = 0;
    PipeSocket pipe = PipeClient::connect(status, err);
    if (status != PipeClient::Status::Connected || !pipe.writeMessage("GET FULL STATE", err)) return false;
    const double before = threadCpuUs();
    if (pipe.readMessage(reply, ServiceApplication::kFullStateLimit, err, chunk) != PipeSocket::ReadResult::Complete)
        return false;
    readUs = threadCpuUs() - before;
    std::vector<ServiceStateDiff::Posting> out;
    if (diff.apply(reply, out) != ServiceStateDiff::Outcome::Unchanged)
        std::fprintf(stderr, "bench_commands: the state changed during the poll benchmark\n");
    return true;
}

constexpr int kPolls = 200;

PollRun pollRun(int hubCount, pid_t servicePid) {
    PollRun run;
    run.hubs = hubCount;
    // The desktop's poll: its timeout and its own reply limit.
    WindowsIPCClient::Options options;
    options.timeout = std::chrono::seconds(30);
    options.replyLimit = ServiceApplication::kFullStateLimit;
    std::string reply;
    wxString error;
    if (!WindowsIPCClient::sendRequestBytes("GET FULL STATE", reply, error, options)) {
        run.error = error.utf8_string();
        return run;
    }
    WindowsIPCClient::Options pipeLimit = options;
    pipeLimit.replyLimit = PipeSocket::kMessageLimit;
    std::string ignored;
    if (!WindowsIPCClient::sendRequestBytes("GET FULL STATE", ignored, error, pipeLimit))
        run.error = error.utf8_string();  // what a reader held to the pipe's limit gets
    run.fits = true;
    run.bytes = reply.size();
    ServiceStateDiff diff;
    std::vector<ServiceStateDiff::Posting> out;
    diff.apply(reply, out);
    run.version = roundTrips("VERSION", 500);
    std::vector<double> service, compare, whole;
    const double serviceBefore = processCpuUs(servicePid);
    for (int i = 0; i < kPolls; ++i) {
        const double cpu = threadCpuUs();
        auto t = Clock::now();
        WindowsIPCClient::sendRequestBytes("GET FULL STATE", reply, error, options);
        service.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t).count());
        t = Clock::now();
        if (diff.apply(reply, out) != ServiceStateDiff::Outcome::Unchanged)
            std::fprintf(stderr, "bench_commands: the state changed during the poll benchmark\n");
        compare.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t).count());
        whole.push_back(threadCpuUs() - cpu);
    }
    run.serviceCpuUs = (processCpuUs(servicePid) - serviceBefore) / kPolls;
    run.service = summarise(service, run.bytes);
    run.desktopDiff = summarise(compare, 0);
    run.desktopPoll = summarise(whole, 0);

    // The reads alone, with the client's large pieces and with the pipe's 512
    // bytes (how the client read before), polls of the two kinds alternating.
    std::vector<double> largeReads, smallWhole, smallReads;
    for (int i = 0; i < kPolls; ++i) {
        double readUs = 0;
        if (pollOnce(64 * 1024, diff, reply, readUs)) largeReads.push_back(readUs);
        const double cpu = threadCpuUs();
        if (pollOnce(PipeSocket::kChunkSize, diff, reply, readUs)) {
            smallWhole.push_back(threadCpuUs() - cpu);
            smallReads.push_back(readUs);
        }
    }
    run.desktopRead = summarise(largeReads, 0);
    run.smallReadPoll = summarise(smallWhole, 0);
    run.smallRead = summarise(smallReads, 0);
    return run;
}

void BM_Poll(benchmark::State& state) {
    HubSimProcess hubs(scenario());
    if (!hubs.start()) {
        state.SkipWithError("hubsim did not start");
        return;
    }
    const testenv::EnvChanges env = {{"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}};
    for (auto _ : state) {
        const auto t = Clock::now();
        g_poll.clear();
        for (int count : {80, kHubs}) {
            std::string list;
            for (int i = 0; i < count; ++i)
                list += (i ? "," : "") + std::string("127.0.0.1:") + std::to_string(hubs.ports()[static_cast<size_t>(i)]);
            const std::string folder = testenv::path("poll-" + std::to_string(count));
            std::filesystem::create_directories(folder);
            const std::string ini = folder + "/velm.ini", log = folder + "/velm.log";
            std::ofstream(ini) << "[General]\nAutoFind=0\nEncryptAll=0\n[Settings]\nClientId=bench-client\nManualHubs="
                               << list << "\n";
            std::filesystem::remove(std::getenv("VELM_PIPE_PATH"));
            const size_t before = hubs.countLog({"rx session=", " type=11 "});
            testenv::ChildProcess manager({testenv::buildDir() + "/velmmanager", "-n", "-c", ini, "-l", log},
                                          testenv::ChildOptions().environment(env));
            if (!testenv::waitFor([&] { return hubs.countLog({"rx session=", " type=11 "}) >= before + count; },
                                  std::chrono::seconds(120), std::chrono::milliseconds(50))) {
                state.SkipWithError("hubs not logged in");
                return;
            }
            testenv::waitFor([] { return false; }, std::chrono::seconds(2));
            g_poll.push_back(pollRun(count, manager.pid()));
            if (manager.stop(std::chrono::seconds(30)) != 0) std::fprintf(stderr, "bench_commands: the stop failed\n");
        }
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t).count());
    }
}

}  // namespace

BENCHMARK(BM_Commands)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_Use)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_Poll)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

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
    if (g_use.ready) {
        const auto row = [](const char* what, const Timing& t) {
            std::printf("| %s | %.1f ms | %.1f ms |\n", what, t.medianUs / 1000, t.p99Us / 1000);
        };
        std::printf("\n| command tool, %d runs each | median | p99 |\n|---|---|---|\n", g_use.rounds);
        row("-t VERSION, whole run", g_use.version);
        row("-t \"CONNECT DEVICE\" to the request at the hub", g_use.useAtHub);
        row("-t \"CONNECT DEVICE\" to the bind at the driver", g_use.bind);
        row("-t \"CONNECT DEVICE\", whole run", g_use.connectTool);
        row("-t \"DISCONNECT DEVICE\" to the request at the hub", g_use.stopAtHub);
        row("-t \"DISCONNECT DEVICE\" to the unbind at the driver", g_use.unbind);
        row("-t \"DISCONNECT DEVICE\", whole run", g_use.disconnectTool);
        std::printf("\nbind - VERSION: %+.1f ms median; unbind - VERSION: %+.1f ms median\n",
                    (g_use.bind.medianUs - g_use.version.medianUs) / 1000,
                    (g_use.unbind.medianUs - g_use.version.medianUs) / 1000);
    }
    if (!g_poll.empty()) {
        std::printf("\n| poll, no change (x %d devices) | state bytes | VERSION | GET FULL STATE round trip | service "
                    "processor time per poll | desktop comparison | desktop poll, processor time | of which reads "
                    "|\n|---|---|---|---|---|---|---|---|\n",
                    kDevicesPerHub);
        for (const PollRun& r : g_poll) {
            if (!r.fits) {
                std::printf("| %d hubs | not taken | | %s | | | | |\n", r.hubs, r.error.c_str());
                continue;
            }
            std::printf("| %d hubs | %zu | %.0f us | %.2f ms (p99 %.2f) | %.2f ms | %.1f us (p99 %.1f) | %.2f ms (p99 "
                        "%.2f) | %.2f ms |\n",
                        r.hubs, r.bytes, r.version.medianUs, r.service.medianUs / 1000, r.service.p99Us / 1000,
                        r.serviceCpuUs / 1000, r.desktopDiff.medianUs, r.desktopDiff.p99Us,
                        r.desktopPoll.medianUs / 1000, r.desktopPoll.p99Us / 1000, r.desktopRead.medianUs / 1000);
        }
        std::printf("\n| the same poll read in 512-byte chunks | desktop poll, processor time | of which reads | a reader "
                    "held to the pipe's limit |\n|---|---|---|---|\n");
        for (const PollRun& r : g_poll) {
            if (!r.fits) continue;
            std::printf("| %d hubs | %.2f ms (p99 %.2f) | %.2f ms | %s |\n", r.hubs, r.smallReadPoll.medianUs / 1000,
                        r.smallReadPoll.p99Us / 1000, r.smallRead.medianUs / 1000,
                        r.error.empty() ? "takes it" : r.error.c_str());
        }
    }
    return 0;
}
