// Framing throughput: Transport::sendMsg into Transport::readMsg over a loopback TCP
// pair, for 64 KiB messages, against plain write/read of the same bytes on the same
// kind of pair. Three kinds of data (the benchmark argument): 0 noise that does not
// compress, 1 records of text and counters (LZ4 shrinks them about 7 times), 2
// mostly zero blocks with a small header each, as storage devices move them. The
// summary after the table gives each framing figure as a ratio of the plain one
// (bytes of messages delivered per second).

#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <wx/init.h>
#include <wx/log.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "manager/hublink/transport/HubMessage.h"
#include "manager/hublink/transport/TCPTransport.h"
#include "tests/support/FakeApplication.h"
#include "tests/support/LoopbackPair.h"
#include "tests/support/TestTransportOwner.h"

namespace {

constexpr uint32_t kPayload = 64 * 1024 - HubMessage::kHeaderSize;  // 64 KiB messages
constexpr int kBatch = 32;

enum DataKind { Noise = 0, Records = 1, Sparse = 2 };
const char* const kKindNames[] = {"incompressible", "records", "sparse"};

std::vector<uint8_t> payload(int kind) {
    std::vector<uint8_t> p(kPayload, 0);
    std::mt19937 gen(7);
    switch (kind) {
        case Noise:
            for (auto& b : p) b = static_cast<uint8_t>(gen());
            break;
        case Records:
            // Device traffic that repeats itself with small changes.
            for (size_t i = 0; i < p.size(); ++i) {
                const size_t record = i / 64;
                p[i] = (i % 64 < 48) ? static_cast<uint8_t>("USB bulk transfer block, status OK, len=0x0200 "[i % 48])
                                     : static_cast<uint8_t>(record * 7 + (i % 64));
            }
            break;
        case Sparse:
            // 512-byte blocks, zero but for a 16-byte header.
            for (size_t block = 0; block + 16 <= p.size(); block += 512)
                for (size_t i = 0; i < 16; ++i) p[block + i] = static_cast<uint8_t>(gen());
            break;
    }
    return p;
}

void BM_TransportFraming(benchmark::State& state) {
    const auto data = payload(static_cast<int>(state.range(0)));
    state.SetLabel(kKindNames[state.range(0)]);
    FakeApplication app;
    TestTransportOwner senderOwner, receiverOwner;
    LoopbackPair pair;
    TCPTransport sender(pair.takeLocal(), &app, "127.0.0.1", pair.port(), false);
    TCPTransport receiver(pair.takePeer(), &app, "127.0.0.1", pair.port(), false);
    sender.setOwner(&senderOwner);
    receiver.setOwner(&receiverOwner);

    std::atomic<long> received{0};
    std::atomic<bool> failed{false};
    std::thread reader([&] {
        while (HubMessage* m = receiver.readMsg()) {
            if (m->payloadLength != kPayload) failed = true;
            HubMessage::destroy(m);
            received.fetch_add(1, std::memory_order_release);
        }
    });

    GrowableBuffer frame;
    std::vector<HubMessage*> batch(kBatch);
    long sent = 0;
    for (auto _ : state) {
        state.PauseTiming();
        for (auto& m : batch) {
            m = HubMessage::create(50, kPayload);
            std::memcpy(m->payload(), data.data(), kPayload);
        }
        state.ResumeTiming();
        for (auto* m : batch)
            if (!sender.sendMsg(m, frame)) {
                HubMessage::destroy(m);
                state.SkipWithError("send failed");
            }
        sent += kBatch;
        while (received.load(std::memory_order_acquire) < sent) {
        }
    }
    receiverOwner.rxStop = true;
    sender.shutdown();
    reader.join();
    if (failed) state.SkipWithError("a message arrived changed");
    state.SetBytesProcessed(static_cast<int64_t>(sent) * (kPayload + HubMessage::kHeaderSize));
}

bool readAll(int fd, uint8_t* p, size_t n) {
    while (n) {
        ssize_t r = ::recv(fd, p, n, 0);
        if (r <= 0) return false;
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

bool writeAll(int fd, const uint8_t* p, size_t n) {
    while (n) {
        ssize_t r = ::send(fd, p, n, MSG_NOSIGNAL);
        if (r <= 0) return false;
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

void BM_PlainSocket(benchmark::State& state) {
    const auto data = payload(static_cast<int>(state.range(0)));
    state.SetLabel(kKindNames[state.range(0)]);
    std::vector<uint8_t> message(HubMessage::kHeaderSize + kPayload);
    std::memcpy(message.data() + HubMessage::kHeaderSize, data.data(), kPayload);
    LoopbackPair pair;
    const int writer = pair.takeLocal();
    const int readerFd = pair.peer();

    std::atomic<long> received{0};
    std::thread reader([&] {
        std::vector<uint8_t> in(message.size());
        while (readAll(readerFd, in.data(), in.size())) received.fetch_add(1, std::memory_order_release);
    });
    long sent = 0;
    for (auto _ : state) {
        for (int i = 0; i < kBatch; ++i) writeAll(writer, message.data(), message.size());
        sent += kBatch;
        while (received.load(std::memory_order_acquire) < sent) {
        }
    }
    ::shutdown(writer, SHUT_RDWR);
    reader.join();
    ::close(writer);
    state.SetBytesProcessed(static_cast<int64_t>(sent) * static_cast<int64_t>(message.size()));
}

// Loopback figures move with whatever else the machine does: each is the median of
// five runs.
BENCHMARK(BM_TransportFraming)
    ->ArgName("data")
    ->DenseRange(Noise, Sparse)
    ->UseRealTime()
    ->MinTime(0.5)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_PlainSocket)
    ->ArgName("data")
    ->DenseRange(Noise, Sparse)
    ->UseRealTime()
    ->MinTime(0.5)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

// Keeps each run's bytes per second, for the ratio summary.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& r : runs) {
            auto it = r.counters.find("bytes_per_second");
            if (it != r.counters.end() && !r.error_occurred) rates[r.benchmark_name()] = it->second.value;
        }
    }
    std::map<std::string, double> rates;
};

}  // namespace

int main(int argc, char** argv) {
    wxInitializer wx;
    wxLog::EnableLogging(false);
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    for (int kind = Noise; kind <= Sparse; ++kind) {
        const std::string suffix = "/data:" + std::to_string(kind) + "/min_time:0.500/repeats:5/real_time_median";
        const double framed = reporter.rates["BM_TransportFraming" + suffix];
        const double plain = reporter.rates["BM_PlainSocket" + suffix];
        if (framed > 0 && plain > 0)
            std::printf("ratio %-14s framing %6.0f MB/s, plain %6.0f MB/s, framing/plain %.2f\n", kKindNames[kind],
                        framed / 1e6, plain / 1e6, framed / plain);
    }
    benchmark::Shutdown();
    return 0;
}
