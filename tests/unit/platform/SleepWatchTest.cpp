// The login manager's sleep signal on a private system bus, heard by the watch.

#include <gtest/gtest.h>

#include <systemd/sd-bus.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/SleepWatch.h"
#include "tests/support/PrivateSystemBus.h"
#include "tests/support/ScopedEnv.h"
#include "tests/support/TestEnv.h"

namespace {

struct Heard {
    std::mutex lock;
    std::vector<bool> signals;
    std::thread::id thread;

    platform::SleepWatch::Callback callback() {
        return [this](bool suspending) {
            std::lock_guard<std::mutex> g(lock);
            signals.push_back(suspending);
            thread = std::this_thread::get_id();
        };
    }
    std::vector<bool> seen() {
        std::lock_guard<std::mutex> g(lock);
        return signals;
    }
};

// A connection on the bus that does not own the login manager's name.
struct OtherPeer {
    explicit OtherPeer(const std::string& address) {
        sd_bus_new(&bus);
        sd_bus_set_address(bus, address.c_str());
        sd_bus_set_bus_client(bus, 1);
        ok = sd_bus_start(bus) >= 0;
    }
    ~OtherPeer() { sd_bus_flush_close_unref(bus); }
    bool emit(const char* signature, const char* text, int flag) {
        const int r = signature[0] == 's'
                          ? sd_bus_emit_signal(bus, "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                                               "PrepareForSleep", "s", text)
                          : sd_bus_emit_signal(bus, "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                                               "PrepareForSleep", "b", flag);
        return r >= 0 && sd_bus_flush(bus) >= 0;
    }
    sd_bus* bus = nullptr;
    bool ok = false;
};

}  // namespace

TEST(SleepWatch, WithoutALoginManagerItSaysWhy) {
    {
        SCOPED_TRACE("no system bus");
        ScopedEnv noBus("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + testenv::path("no-such-bus"));
        platform::SleepWatch watch([](bool) {});
        EXPECT_NE(watch.absence().find("the system bus cannot be reached"), std::string::npos) << watch.absence();
        EXPECT_FALSE(watch.watching());
    }
    {
        SCOPED_TRACE("a bus without the login manager");
        testenv::PrivateSystemBus bus("sleep-empty-bus");
        ASSERT_TRUE(bus.ok());
        platform::SleepWatch watch([](bool) {});
        EXPECT_EQ(watch.absence(), "no login manager (org.freedesktop.login1) is on the system bus");
        // One that comes later is still heard.
        EXPECT_TRUE(watch.watching());
    }
}

// Sleep and wake reach the callback in order, on the watch's thread; the same
// signal from anyone but the login manager, or of another shape, is not heard.
TEST(SleepWatch, HearsTheLoginManagersSleepAndWakeOnly) {
    testenv::PrivateSystemBus bus("sleep-bus");
    ASSERT_TRUE(bus.ok());
    testenv::LoginManagerStandIn logind(bus.address());
    ASSERT_TRUE(logind.ok()) << logind.problem();
    OtherPeer other(bus.address());
    ASSERT_TRUE(other.ok);

    Heard heard;
    {
        platform::SleepWatch watch(heard.callback());
        EXPECT_EQ(watch.absence(), "");
        ASSERT_TRUE(watch.watching());

        ASSERT_TRUE(other.emit("b", nullptr, 1));
        ASSERT_TRUE(other.emit("s", "yes", 0));
        ASSERT_TRUE(logind.prepareForSleep(true));
        ASSERT_TRUE(testenv::waitFor([&] { return heard.seen().size() == 1; }, std::chrono::seconds(10)));
        ASSERT_TRUE(logind.prepareForSleep(false));
        ASSERT_TRUE(testenv::waitFor([&] { return heard.seen().size() == 2; }, std::chrono::seconds(10)));
        EXPECT_EQ(heard.seen(), (std::vector<bool>{true, false}));
        std::lock_guard<std::mutex> g(heard.lock);
        EXPECT_NE(heard.thread, std::this_thread::get_id());
    }
}

// The bus daemon restarts, which ends the watch's connection: the watch opens a
// new one after its back-off and hears the login manager again; the loss and the
// return are logged once each, however many tries the return took.
TEST(SleepWatch, OpensTheBusAgainWhenItsConnectionEnds) {
    testenv::PrivateSystemBus bus("sleep-restart-bus");
    ASSERT_TRUE(bus.ok());
    auto logind = std::make_unique<testenv::LoginManagerStandIn>(bus.address());
    ASSERT_TRUE(logind->ok()) << logind->problem();

    Heard heard;
    std::mutex linesLock;
    std::vector<std::string> lines;
    auto logged = [&] {
        std::lock_guard<std::mutex> g(linesLock);
        return lines;
    };
    platform::SleepWatch watch(
        heard.callback(),
        [&](const std::string& line) {
            std::lock_guard<std::mutex> g(linesLock);
            lines.push_back(line);
        },
        {std::chrono::milliseconds(20), std::chrono::milliseconds(200)});
    ASSERT_TRUE(watch.watching());
    ASSERT_TRUE(logind->prepareForSleep(true));
    ASSERT_TRUE(testenv::waitFor([&] { return heard.seen().size() == 1; }));

    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE(round);
        logind.reset();
        ASSERT_TRUE(bus.restart());
        logind = std::make_unique<testenv::LoginManagerStandIn>(bus.address());
        ASSERT_TRUE(logind->ok()) << logind->problem();
        ASSERT_TRUE(testenv::waitFor([&] { return logged().size() == size_t(2 * round); }));
        // The subscription is in place once the return is logged.
        ASSERT_TRUE(logind->prepareForSleep(false));
        ASSERT_TRUE(testenv::waitFor([&] { return heard.seen().size() == size_t(1 + round); }));
    }
    EXPECT_EQ(heard.seen(), (std::vector<bool>{true, false, false}));
    const std::vector<std::string> l = logged();
    ASSERT_EQ(l.size(), 4u);
    for (size_t i = 0; i < l.size(); i += 2) {
        EXPECT_EQ(l[i].rfind("The system bus connection ended (", 0), 0u) << l[i];
        EXPECT_EQ(l[i + 1], "The system bus connection is open again: sleep is watched again");
    }
}
