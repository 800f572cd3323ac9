// Signals turned into calls on the watch's own thread.

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/SignalWatch.h"
#include "tests/support/TestEnv.h"

namespace {

std::atomic<int> g_previousHandlerCalls{0};
void previousHandler(int) { ++g_previousHandlerCalls; }

}  // namespace

TEST(SignalWatch, RunsTheCallbackOnItsThreadAndRestoresTheHandlerBefore) {
    g_previousHandlerCalls = 0;  // an earlier run in this process counted too
    struct sigaction previous {};
    previous.sa_handler = &previousHandler;
    ::sigaction(SIGUSR1, &previous, nullptr);

    std::mutex m;
    std::vector<int> seen;
    std::thread::id callbackThread;
    {
        platform::SignalWatch watch({SIGUSR1, SIGUSR2}, [&](int signo) {
            std::lock_guard<std::mutex> lock(m);
            seen.push_back(signo);
            callbackThread = std::this_thread::get_id();
        });
        ASSERT_TRUE(watch.ok());

        // One watch at a time: a second one installs nothing.
        platform::SignalWatch second({SIGUSR1}, [](int) {});
        EXPECT_FALSE(second.ok());

        ::kill(::getpid(), SIGUSR1);
        ASSERT_TRUE(testenv::waitFor([&] {
            std::lock_guard<std::mutex> lock(m);
            return seen.size() == 1;
        }));
        ::kill(::getpid(), SIGUSR2);
        ASSERT_TRUE(testenv::waitFor([&] {
            std::lock_guard<std::mutex> lock(m);
            return seen.size() == 2;
        }));
        std::lock_guard<std::mutex> lock(m);
        EXPECT_EQ(seen, (std::vector<int>{SIGUSR1, SIGUSR2}));
        EXPECT_NE(callbackThread, std::this_thread::get_id());
        EXPECT_EQ(g_previousHandlerCalls, 0);
    }
    // The handler from before is back and a new watch may start.
    ::kill(::getpid(), SIGUSR1);
    EXPECT_TRUE(testenv::waitFor([] { return g_previousHandlerCalls == 1; }));
    {
        platform::SignalWatch again({SIGUSR1}, [](int) {});
        EXPECT_TRUE(again.ok());
    }
    ::signal(SIGUSR1, SIG_DFL);
}
