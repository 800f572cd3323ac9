#include <gtest/gtest.h>
#include <wx/log.h>

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <system_error>
#include <thread>

#include "manager/core/CustomLog.h"
#include "manager/core/ThreadLogging.h"
#include "manager/core/ToolkitThread.h"
#include "platform/Thread.h"
#include "tests/support/ActiveLogTarget.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizers' runtime (their header is not installed with the compiler).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#else
#include <malloc.h>
#endif

namespace {

// Bytes the process holds on its heap: the sanitizer's allocator where it
// replaces the C library's.
size_t heapInUse() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return __sanitizer_get_current_allocated_bytes();
#else
    const struct mallinfo2 m = mallinfo2();
    return m.uordblks + m.hblkhd;
#endif
}

// One of the program's targets that keeps nothing, so that the records cost no
// memory of their own; it counts what reaches it.
class CountingLog : public CustomLog {
public:
    CountingLog() { enlist(); }
    ~CountingLog() override { detach(); }
    wxString getLogText() override { return wxString(); }
    void clearLog() override {}
    int records() const { return records_.load(); }

protected:
    void DoLogRecord(wxLogLevel, const wxString&, const wxLogRecordInfo&) override { ++records_; }

private:
    std::atomic<int> records_{0};
};

void logOnce() { wxLogMessage("a thread's record"); }

struct Kind {
    const char* name;
    // Starts `count` threads that each log once, one after the other, each joined
    // before the next starts.
    std::function<void(int count)> run;
};

void PrintTo(const Kind& kind, std::ostream* os) { *os << kind.name; }

void startedByTheProgram(int count) {
    for (int i = 0; i < count; ++i) startLoggingThread(&logOnce).join();
}

// As a platform layer starts its threads (through the starter that
// prepareThreadLogging installs); their callbacks route their own records.
void startedByAPlatformLayer(int count) {
    for (int i = 0; i < count; ++i)
        platform::Thread([] {
            routeThreadLogging();
            logOnce();
        }).join();
}

// As the pipe's listener starts and joins its clients' threads.
void startedAndJoinedOnAProgramThread(int count) { startLoggingThread(&startedByTheProgram, count).join(); }

class ThreadsThatEnd : public ::testing::TestWithParam<Kind> {};

// The toolkit keeps a record of about 1.6 KB for every thread that logs. Before,
// the program's threads were std::threads, whose records stayed for the life of
// the process: 1,000 threads left 1.6 MB behind. A record now goes with its
// thread, whoever started and joined it.
TEST_P(ThreadsThatEnd, LeaveNothingBehind) {
    prepareThreadLogging();
    CountingLog log;
    ActiveLogTarget active(&log);
    constexpr int kWarmUp = 50;
    constexpr int kThreads = 1000;
    GetParam().run(kWarmUp);  // what is made once: the allocator's caches, the toolkit's lists
    const size_t before = heapInUse();
    GetParam().run(kThreads);
    const size_t after = heapInUse();
    EXPECT_EQ(log.records(), kWarmUp + kThreads) << "every record reaches the target when it is logged";
    const long long grown = static_cast<long long>(after) - static_cast<long long>(before);
    EXPECT_LT(grown, 64 * 1024) << kThreads << " threads that ended left " << grown << " bytes behind";
}

INSTANTIATE_TEST_SUITE_P(ProgramThreads, ThreadsThatEnd,
                         ::testing::Values(Kind{"StartedByTheProgram", &startedByTheProgram},
                                           Kind{"StartedByAPlatformLayer", &startedByAPlatformLayer},
                                           Kind{"StartedAndJoinedOnAProgramThread", &startedAndJoinedOnAProgramThread}),
                         [](const auto& info) { return std::string(info.param.name); });

struct Starter {
    const char* name;
    platform::Thread::Starter start;
};

void PrintTo(const Starter& starter, std::ostream* os) { *os << starter.name; }

class ThreadHandle : public ::testing::TestWithParam<Starter> {};

// Marks the thread it ends on.
struct Held {
    std::atomic<std::thread::id>* endedOn;
    explicit Held(std::atomic<std::thread::id>* e) : endedOn(e) {}
    ~Held() { endedOn->store(std::this_thread::get_id()); }
};

// What the callers rely on from std::thread, with either kind of thread: the
// routine gets its arguments (moved in, member routines with their object), runs
// on a thread of its own, and what it held is gone, on that thread, once join
// returns; a thread cannot join itself, and there is nothing to join twice.
TEST_P(ThreadHandle, KeepsTheShapeOfAStdThread) {
    struct Worker {
        std::thread::id ranOn;
        void work(std::unique_ptr<Held> held, int step) {
            ranOn = std::this_thread::get_id();
            ASSERT_TRUE(held);
            EXPECT_EQ(step, 7);
        }
    } worker;
    std::atomic<std::thread::id> endedOn{};
    platform::Thread thread(GetParam().start(platform::Thread::bodyOf(
        &Worker::work, &worker, std::make_unique<Held>(&endedOn), 7)));
    ASSERT_TRUE(thread.joinable());
    thread.join();
    EXPECT_FALSE(thread.joinable());
    EXPECT_NE(worker.ranOn, std::thread::id());
    EXPECT_NE(worker.ranOn, std::this_thread::get_id());
    EXPECT_EQ(endedOn.load(), worker.ranOn) << "what the thread held ends with it";
    EXPECT_THROW(thread.join(), std::system_error);

    // A thread that joins itself is refused and stays joinable; its owner joins it.
    platform::Thread self;
    std::atomic<bool> handed{false};
    std::atomic<int> refused{0};
    self = platform::Thread(GetParam().start(platform::Thread::bodyOf([&] {
        while (!handed) std::this_thread::yield();
        try {
            self.join();
        } catch (const std::system_error&) {
            refused = self.joinable() ? 1 : 2;
        }
    })));
    handed = true;
    self.join();
    EXPECT_EQ(refused.load(), 1);
}

INSTANTIATE_TEST_SUITE_P(ProgramThreads, ThreadHandle,
                         ::testing::Values(Starter{"Toolkit", &ToolkitThread::start},
                                           Starter{"Own", &platform::Thread::startOwn}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
