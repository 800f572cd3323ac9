// The manager's heap across many pipe requests: the program itself ("velmmanager
// -n", the service instance, no hubs) answers "VERSION" requests sent through the
// pipe from this process, one connection per request as the command tool makes
// them, so that each request takes a connection thread of its own. The heap in use
// is read from inside the manager by a probe loaded with LD_PRELOAD
// (bench/heap_probe.cpp: glibc's mallinfo2, bytes in use plus large blocks) after
// 1,000, 10,000 and 100,000 requests; resident memory is read from /proc beside it.
// Goal: the heap after 100,000 requests within 1 MB of the heap after 1,000.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "manager/service/WindowsIPCClient.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/FileText.h"
#include "tests/support/ProcStatus.h"
#include "tests/support/TestEnv.h"

namespace {

using Clock = std::chrono::steady_clock;

const std::vector<int> kCheckpoints = {1000, 10000, 100000};

// The benchmark's end of the probe's two FIFOs.
class HeapProbe {
public:
    explicit HeapProbe(const std::string& path) : path_(path) {
        ::mkfifo(path.c_str(), 0600);
        ::mkfifo((path + ".out").c_str(), 0600);
    }
    ~HeapProbe() {
        for (int fd : {request_, answer_})
            if (fd >= 0) ::close(fd);
    }
    HeapProbe(const HeapProbe&) = delete;
    HeapProbe& operator=(const HeapProbe&) = delete;

    // Once the program runs: the probe waits for this end at its start.
    bool connect() {
        testenv::waitFor([&] {
            request_ = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            return request_ >= 0;
        });
        answer_ = ::open((path_ + ".out").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        return request_ >= 0 && answer_ >= 0;
    }

    // Bytes of heap in use in the program, or nothing when the probe does not answer.
    std::optional<size_t> read() {
        if (::write(request_, "\n", 1) != 1) return std::nullopt;
        std::string line;
        const auto deadline = Clock::now() + testenv::kPatience;
        while (line.find('\n') == std::string::npos && Clock::now() < deadline) {
            pollfd p{answer_, POLLIN, 0};
            if (::poll(&p, 1, 1000) <= 0) continue;
            char buf[64];
            const ssize_t n = ::read(answer_, buf, sizeof buf);
            if (n > 0) line.append(buf, static_cast<size_t>(n));
        }
        size_t inUse = 0, large = 0;
        if (std::sscanf(line.c_str(), "%zu %zu", &inUse, &large) != 2) return std::nullopt;
        return inUse + large;
    }

private:
    std::string path_;
    int request_ = -1;
    int answer_ = -1;
};

struct Checkpoint {
    int requests = 0;
    size_t heap = 0;
    long rssKiB = 0;
};

std::vector<Checkpoint> g_points;
size_t g_heapAtStart = 0;
double g_requestUs = 0;

void BM_HeapAcrossPipeRequests(benchmark::State& state) {
    const std::string folder = testenv::path("heap");
    std::filesystem::create_directories(folder);
    const std::string ini = folder + "/velm.ini", log = folder + "/velm.log";
    std::ofstream(ini) << "[General]\nAutoFind=0\n[Settings]\nClientId=bench-client\n";
    std::filesystem::remove(std::getenv("VELM_PIPE_PATH"));
    HeapProbe probe(folder + "/probe");
    testenv::EnvChanges env = testenv::headless();
    env["LD_PRELOAD"] = VELM_HEAP_PROBE_LIB;
    env["VELM_HEAP_PROBE"] = folder + "/probe";
    testenv::ChildProcess manager({testenv::buildDir() + "/velmmanager", "-n", "-c", ini, "-l", log},
                                  testenv::ChildOptions().environment(env));
    const auto answers = [] {
        wxString reply, error;
        return WindowsIPCClient::sendRequest("VERSION", reply, error);
    };
    if (!testenv::waitFor(answers) || !probe.connect()) {
        std::fprintf(stderr, "bench_heap: the manager or its probe did not come up\n%s\n", readFile(log).c_str());
        state.SkipWithError("no manager");
        return;
    }
    for (auto _ : state) {
        const auto t = Clock::now();
        g_heapAtStart = probe.read().value_or(0);
        int sent = 0;
        bool failed = false;
        const auto sending = Clock::now();
        for (int checkpoint : kCheckpoints) {
            for (; sent < checkpoint && !failed; ++sent) failed = !answers();
            if (failed) break;
            // The last client's thread ends after its reply: let it go before reading.
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            g_points.push_back({checkpoint, probe.read().value_or(0), statusKiB(manager.pid(), "VmRSS:")});
        }
        g_requestUs = std::chrono::duration<double, std::micro>(Clock::now() - sending).count() / sent;
        if (failed) {
            std::fprintf(stderr, "bench_heap: request %d went unanswered\n", sent + 1);
            state.SkipWithError("request failed");
        }
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t).count());
    }
    if (manager.stop(std::chrono::seconds(30)) != 0) std::fprintf(stderr, "bench_heap: the stop failed\n");
}

}  // namespace

BENCHMARK(BM_HeapAcrossPipeRequests)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (g_points.size() != kCheckpoints.size()) return 1;
    std::printf("\nheap in use of velmmanager -n (%.0f us per request, a connection each)\n", g_requestUs);
    std::printf("| requests | heap in use | since start | resident |\n|---|---|---|---|\n");
    std::printf("| 0 | %.3f MB | | |\n", static_cast<double>(g_heapAtStart) / 1e6);
    for (const Checkpoint& p : g_points)
        std::printf("| %d | %.3f MB | %+.3f MB | %.1f MiB |\n", p.requests, static_cast<double>(p.heap) / 1e6,
                    (static_cast<double>(p.heap) - static_cast<double>(g_heapAtStart)) / 1e6,
                    static_cast<double>(p.rssKiB) / 1024.0);
    const double grown =
        static_cast<double>(g_points.back().heap) - static_cast<double>(g_points.front().heap);
    std::printf("\n%d to %d requests: heap %+.3f MB (%.1f bytes per request); goal within 1 MB: %s\n",
                g_points.front().requests, g_points.back().requests, grown / 1e6,
                grown / (g_points.back().requests - g_points.front().requests),
                grown < 1e6 && grown > -1e6 ? "met" : "NOT met");
    return 0;
}
