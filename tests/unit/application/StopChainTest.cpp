// The stop of the local application: the exit request, the relay of events from
// the driver relay through the connection manager to the final teardown, what the
// teardown releases in which order, and how the desktop and the service instance
// end. Settings and log are real files; the relay is a fake (no driver runs here).

#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>
#include <wx/app.h>

#include "manager/core/Globals.h"
#include "manager/events/AppEvents.h"
#include "manager/events/AppExitRequestPayload.h"
#include "manager/events/LookupStateControlEvent.h"
#include "manager/service/PipeName.h"
#include "platform/Elevation.h"
#include "tests/support/FileText.h"
#include "tests/support/TestEnv.h"
#include "tests/unit/application/TestApplication.h"

namespace {

// Records the chain's events in the call log as they pass; bound after the
// application's handlers, so it sees each event first and lets it travel on.
class ChainRecorder {
public:
    explicit ChainRecorder(CallLog& log) : log_(log) {
        for (int id : kIds) wxAppConsole::GetInstance()->Bind(wxEVT_THREAD, &ChainRecorder::onEvent, this, id);
    }
    ~ChainRecorder() {
        for (int id : kIds) wxAppConsole::GetInstance()->Unbind(wxEVT_THREAD, &ChainRecorder::onEvent, this, id);
    }

private:
    void onEvent(wxThreadEvent& e) {
        std::string text = "event " + std::to_string(e.GetId());
        if (e.GetId() == ID_LOOKUP_STATE_CONTROL) {
            const auto control = e.GetPayload<LookupStateControlEvent>();
            text += " '" + control.name.utf8_string() + "' state " + std::to_string(control.state);
        }
        if (e.GetId() == ID_CLOSE_CONNECTION) text += " " + std::to_string(e.GetInt());
        log_.add(text);
        e.Skip();
    }
    static constexpr int kIds[] = {ID_EXIT_REQUEST,         ID_STOP_CLIENT_DRIVER, ID_STOP_CONNECTION_MANAGER,
                                   ID_LOOKUP_STATE_CONTROL, ID_CLOSE_CONNECTION,   ID_CONNECTIONS_STOPPED,
                                   ID_FINAL_TEARDOWN};
    CallLog& log_;
};

// A started desktop application on its own settings and log files, with a relay
// holding `devices` devices when `devices` is not negative.
struct Started {
    Started(const std::string& name, int devices, std::vector<std::string> extraArgs = {})
        : ini(testenv::path(name + "/velm.ini")), logFile(testenv::path(name + "/velm.log")) {
        std::filesystem::remove(std::getenv("VELM_PIPE_PATH"));
        std::filesystem::create_directories(testenv::path(name));
        components.driverDevices = devices;
        std::vector<std::string> args = {"-c", ini, "-l", logFile};
        args.insert(args.end(), extraArgs.begin(), extraArgs.end());
        app = std::make_unique<TestApplication>(components, args, &components.log);
        EXPECT_TRUE(app->OnInitImpl());
        if (devices >= 0) app->bindClientDriver();
        components.log.calls.clear();
    }
    std::vector<std::string>& calls() { return components.log.calls; }

    std::string ini, logFile;
    TestComponents components;
    std::unique_ptr<TestApplication> app;
};

void postExit(bool ask) { appevents::post(ID_EXIT_REQUEST, AppExitRequestPayload(ask)); }

int threadCount() {
    int n = 0;
    if (DIR* d = ::opendir("/proc/self/task")) {
        while (dirent* e = ::readdir(d))
            if (e->d_name[0] != '.') ++n;
        ::closedir(d);
    }
    return n;
}

}  // namespace

TEST(StopChain, RunsInOrderFromTheExitRequestToTheProcessEnd) {
    struct Case {
        const char* name;
        int devices;  // -1: no driver relay was ever created
        std::vector<std::string> calls;
    };
    const std::vector<std::string> afterTheRelay = {
        "event 36", "event 24 '' state 1", "event 35 -1", "event 37", "event 38", "ipc.stop", "gui.stop"};
    auto join = [](std::vector<std::string> a, const std::vector<std::string>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    const Case cases[] = {
        {"relay with devices in use", 2,
         join(join({"event 33", "event 39", "driver.stop"}, afterTheRelay),
              {"driver deleted", "connection manager deleted", "end 0"})},
        {"no device was ever used: the chain starts at the connection manager", -1,
         join({"event 33"}, join(afterTheRelay, {"connection manager deleted", "end 0"}))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Started s("chain", c.devices);
        ChainRecorder recorder(s.components.log);
        // A window position is written without flush; the teardown's flush keeps it.
        s.app->configWriteInt("/General/MainFrameX", 77, false);
        postExit(false);
        drainEventsUntil([&] { return s.app->endedWith != -1; });
        EXPECT_EQ(s.calls(), c.calls);
        EXPECT_FALSE(s.app->clientDriver);
        EXPECT_EQ(s.app->connectionManager, nullptr);
        EXPECT_NE(readFile(s.ini).find("MainFrameX=77"), std::string::npos);
        EXPECT_FALSE(s.app->settings.isOpen());
        // Nothing reaches the application once it is torn down.
        s.calls().clear();
        postExit(false);
        appevents::post(ID_FINAL_TEARDOWN);
        drainEvents();
        EXPECT_EQ(s.calls(), (std::vector<std::string>{"event 33", "event 38"}));
    }
}

TEST(StopChain, AsksOnlyWhileDevicesAreInUseAndNoKeepsItRunning) {
    struct Case {
        const char* name;
        bool ask;
        int devices;
        int answer;
        bool asked;
        bool stops;
    };
    const Case cases[] = {
        {"devices in use, the user says no", true, 2, wxNO, true, false},
        {"devices in use, the user cancels", true, 2, wxCANCEL, true, false},
        {"devices in use, the user says yes", true, 2, wxYES, true, true},
        {"devices in use, not to be asked", false, 2, wxNO, false, true},
        {"no device in use", true, 0, wxNO, false, true},
        {"no relay at all", true, -1, wxNO, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Started s("ask", c.devices);
        s.app->answer = c.answer;
        postExit(c.ask);
        // A stop ends through the parts' threads, whose posts may come late on a
        // busy machine; a kept run has nothing more to wait for.
        if (c.stops)
            drainEventsUntil([&] { return s.app->endedWith != -1; });
        else
            drainEvents();
        ASSERT_EQ(s.app->questions.size(), c.asked ? 1u : 0u);
        if (c.asked) {
            EXPECT_EQ(s.app->questions[0].first,
                      "You are currently using USB devices.\n\nAre you sure you want to quit?");
            EXPECT_EQ(s.app->questions[0].second, wxICON_WARNING | wxNO_DEFAULT | wxYES_NO);
        }
        EXPECT_EQ(s.app->isExiting(), c.stops);
        EXPECT_EQ(s.app->endedWith, c.stops ? 0 : -1);
        if (c.stops) continue;
        // Still running: a later request asks again.
        s.app->answer = wxYES;
        postExit(true);
        drainEventsUntil([&] { return s.app->endedWith != -1; });
        EXPECT_EQ(s.app->questions.size(), 2u);
        EXPECT_EQ(s.app->endedWith, 0);
    }
}

TEST(StopChain, SecondRequestWhileStoppingStartsNothing) {
    Started s("twice", 1);
    ChainRecorder recorder(s.components.log);
    s.app->answer = wxYES;
    postExit(true);
    postExit(true);
    drainEventsUntil([&] { return s.app->endedWith != -1; });
    // The second request may still ask, but only one stop runs.
    EXPECT_EQ(s.app->questions.size(), 2u);
    EXPECT_EQ(std::count(s.calls().begin(), s.calls().end(), "event 39"), 1);
    EXPECT_EQ(std::count(s.calls().begin(), s.calls().end(), "driver.stop"), 1);
    EXPECT_EQ(std::count(s.calls().begin(), s.calls().end(), "end 0"), 1);
}

TEST(StopChain, ARequestWithoutPayloadStopsWithoutAsking) {
    Started s("nopayload", 3);
    appevents::post(ID_EXIT_REQUEST);
    drainEventsUntil([&] { return s.app->endedWith != -1; });
    EXPECT_TRUE(s.app->questions.empty());
    EXPECT_EQ(s.app->endedWith, 0);
}

TEST(StopChain, DeleteConfigOnExitLeavesNoSettingsFile) {
    Started s("delete-on-exit", -1);
    s.app->configWriteString("/Settings/ClientId", "before");
    s.app->deleteConfigOnExit = true;
    // Written after the request: it must not survive either.
    s.app->configWriteString("/Settings/ManualHubs", "hub.example:1234");
    s.app->configWriteInt("/General/MainFrameY", 5, false);
    ASSERT_TRUE(std::filesystem::exists(s.ini));
    postExit(false);
    drainEventsUntil([&] { return s.app->endedWith != -1; });
    EXPECT_EQ(s.app->endedWith, 0);
    EXPECT_FALSE(std::filesystem::exists(s.ini));
    EXPECT_TRUE(std::filesystem::exists(s.logFile));  // only the settings go
}

TEST(StopChain, ExitCodeOfTheProcessIsKept) {
    Started s("exitcode", -1);
    exitCode() = 4;
    postExit(false);
    drainEventsUntil([&] { return s.app->endedWith != -1; });
    EXPECT_EQ(s.app->endedWith, 4);
    exitCode() = 0;
}

// The elevated start for the service installation gets the same settings file.
TEST(StopChain, RelaunchesElevatedToInstallWithTheSameSettings) {
    const std::string record = testenv::path("elevate-record");
    const std::string launcher = testenv::path("elevate.sh");
    writeFile(launcher, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > " + record + ".tmp\nmv " +
                            record + ".tmp " + record + "\n");
    ::chmod(launcher.c_str(), 0700);
    ::setenv("VELM_ELEVATE", launcher.c_str(), 1);
    {
        Started s("relaunch", -1);
        s.app->relaunchElevatedInstallOnExit = true;
        postExit(false);
        drainEventsUntil([&] { return s.app->endedWith != -1; });
        EXPECT_EQ(s.app->endedWith, 0);
        ASSERT_TRUE(testenv::waitFor([&] { return std::filesystem::exists(record); }));
        EXPECT_EQ(readFile(record), platform::currentExecutable() + "\n-i\n-c\n" + s.ini + "\n");
    }
    ::unsetenv("VELM_ELEVATE");
}

TEST(StopChain, QueryShutdownReleasesTheDevicesAndEndsAtOnce) {
    Started s("query-shutdown", 2);
    wxThreadEvent ev;  // any event: the handler does not look at it
    s.app->handleQueryShutdown(ev);
    EXPECT_EQ(s.calls(), (std::vector<std::string>{"driver.stop", "end 0"}));
    EXPECT_FALSE(s.app->isExiting());  // the event chain is not used
}

// The service instance: a stop signal is a stop control of the service manager;
// the stop leaves the event loop, reports the stop and leaves no thread behind.
TEST(StopChain, ServiceInstanceStopsOnSigtermAndLeavesItsLoop) {
    // A sanitizer may start a thread of its own with the first thread of the
    // process; let that happen before counting.
    std::thread([] {}).join();
    const int threadsBefore = threadCount();
    Started s("service", -1, {"-n"});
    ASSERT_TRUE(s.app->serviceInstance);
    EXPECT_GT(threadCount(), threadsBefore);  // the signal watch runs

    // A watchdog ends the loop should the stop never come, so a fault fails the
    // test instead of hanging it.
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    std::atomic<bool> watchdogFired{false};
    auto onWatchdog = [&](wxThreadEvent&) {
        watchdogFired = true;
        wxAppConsole::GetInstance()->ExitMainLoop();
    };
    const int kWatchdogId = 9999;
    wxAppConsole::GetInstance()->Bind(wxEVT_THREAD, onWatchdog, kWatchdogId);
    std::thread watchdog([&] {
        std::unique_lock<std::mutex> lock(m);
        if (!cv.wait_for(lock, std::chrono::seconds(20), [&] { return done; })) appevents::post(kWatchdogId);
    });

    struct sigaction watched {};
    ::sigaction(SIGTERM, nullptr, &watched);
    ASSERT_NE(watched.sa_handler, SIG_DFL) << "no signal watch: SIGTERM would end the test process";
    ::kill(::getpid(), SIGTERM);
    wxAppConsole::GetInstance()->MainLoop();
    {
        std::lock_guard<std::mutex> lock(m);
        done = true;
    }
    cv.notify_one();
    watchdog.join();
    wxAppConsole::GetInstance()->Unbind(wxEVT_THREAD, onWatchdog, kWatchdogId);

    EXPECT_FALSE(watchdogFired);
    EXPECT_TRUE(s.app->isExiting());
    EXPECT_EQ(s.app->endedWith, -1);  // the service instance does not end the process
    EXPECT_EQ(s.calls(), (std::vector<std::string>{"ipc.stop", "console.stop", "connection manager deleted",
                                                   "service.StopComplete"}));
    EXPECT_EQ(s.components.service.pendingStops(), 0);
    EXPECT_EQ(threadCount(), threadsBefore);
    // (Records of the watch thread reach the file when the loop's thread flushes
    // them, so the two lines may come in either order.)
    const std::string log = readFile(s.logFile);
    EXPECT_NE(log.find("INFO  :Service control stop request 1\r\n"), std::string::npos) << log;
    EXPECT_NE(log.find("INFO  :Service stopped 1\r\n"), std::string::npos) << log;
    // The signal is the toolkit's default again: no stale watch is left.
    struct sigaction now {};
    ::sigaction(SIGTERM, nullptr, &now);
    EXPECT_EQ(now.sa_handler, SIG_DFL);
}
