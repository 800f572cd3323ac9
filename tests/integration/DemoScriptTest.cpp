// scripts/demo as a supervisor, `timeout` or a terminal ends it: a SIGTERM or
// SIGINT to the demo's own process, or Ctrl-C to its whole process group, ends the
// manager, the stand-in hub and velm3hc and removes the demo's temporary folder,
// as does the manager's own stop; with the service instance and with the desktop
// manager (which dies of the SIGTERM). The demo runs the programs of this build.

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "tests/gui/OwnDisplay.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/FileText.h"
#include "tests/support/TestEnv.h"

namespace {

namespace fs = std::filesystem;

// The demo's temporary folders (the test's TMPDIR holds them).
std::vector<std::string> demoFolders() {
    std::vector<std::string> found;
    std::error_code ec;
    for (fs::directory_iterator it(testenv::path("tmp"), ec), end; !ec && it != end; it.increment(ec))
        if (it->path().filename().string().rfind("velm-demo.", 0) == 0) found.push_back(it->path().string());
    return found;
}

// The running children of a process, by program name.
std::map<std::string, long> childrenOf(pid_t parent) {
    std::map<std::string, long> found;
    std::error_code ec;
    for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream in(it->path() / "stat");
        std::string stat;
        if (!std::getline(in, stat)) continue;
        // pid (comm) state ppid ...: the name may hold spaces and brackets.
        const size_t open = stat.find('('), close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close + 4 > stat.size()) continue;
        const char state = stat[close + 2];
        const long ppid = std::strtol(stat.c_str() + close + 4, nullptr, 10);
        if (ppid == parent && state != 'Z') found[stat.substr(open + 1, close - open - 1)] = std::stol(name);
    }
    return found;
}

// Whatever the demo leaves when a case fails must not outlive the test.
struct KillLeftovers {
    std::map<std::string, long> programs;
    ~KillLeftovers() {
        for (const auto& [name, pid] : programs)
            if (!testenv::processGone(pid)) ::kill(static_cast<pid_t>(pid), SIGKILL);
    }
};

enum class Ending {
    SignalToDemo,
    SignalToGroup,
    // The signal again once the demo's cleanup has asked the manager to stop
    // (timeout signals the demo and then its whole group; a user presses Ctrl-C twice).
    SignalAgainInCleanup,
    // To `timeout` running the demo, which passes it on to the demo and then to
    // the demo's whole group, as it does when its time is up.
    SignalToTimeout,
    ManagerStop,
};

struct DemoCase {
    const char* name;
    bool desktop;  // on a display of its own; else without one (the service instance)
    bool connect;
    Ending ending;
    int signal;
    int exitCode;
};

std::ostream& operator<<(std::ostream& os, const DemoCase& c) { return os << c.name; }

class DemoEnding : public ::testing::TestWithParam<DemoCase> {};

TEST_P(DemoEnding, EndsItsProgramsAndRemovesItsFolder) {
    const DemoCase& c = GetParam();
    std::optional<OwnDisplay> display;
    testenv::EnvChanges env = testenv::headless();
    if (c.desktop) {
        display.emplace();
        ASSERT_TRUE(display->ok()) << OwnDisplay::log();
        env["DISPLAY"] = display->name();
    }
    const std::string out = testenv::path("demo.out"), err = testenv::path("demo.err");
    std::vector<std::string> argv = {testenv::sourceDir() + "/scripts/demo", testenv::buildDir()};
    if (c.connect) argv.push_back("--connect");
    // In a session and process group of its own, as the foreground job of a
    // terminal is: Ctrl-C reaches that whole group. setsid keeps the process.
    if (c.ending == Ending::SignalToGroup) argv.insert(argv.begin(), "setsid");
    if (c.ending == Ending::SignalToTimeout) {
        argv.insert(argv.begin(), {"timeout", "1000"});
        // timeout follows the signal with a SIGCONT to its whole group. A program
        // of the address-sanitizer build that is just then stopping its threads for
        // its leak check at exit loses the stop its tracer's attach sent, and the
        // check waits for that stop for ever (its parent, the demo, with it). The
        // leak checks of these programs are other tests' business.
        const char* asan = std::getenv("ASAN_OPTIONS");
        env["ASAN_OPTIONS"] = std::string(asan ? asan : "") + ":detect_leaks=0";
    }
    testenv::ChildProcess demo(argv, testenv::ChildOptions().environment(env).output(out, err));
    ASSERT_TRUE(demo.running());
    const auto outputs = [&] { return "stdout:\n" + readFile(out) + "\nstderr:\n" + readFile(err); };

    // Up: the manager has logged in to the hub and has its devices (with --connect
    // the demo has also plugged one in and says so). The demo starts three
    // programs one after the other, and its manager, in a folder of its own, first
    // makes a 4096-bit key: under the thread sanitizer on a busy machine the
    // desktop's start alone has passed the common patience.
    std::string folder;
    ASSERT_TRUE(testenv::waitFor(
        [&] {
            const auto folders = demoFolders();
            if (folders.size() != 1) return false;
            folder = folders[0];
            return readFile(folder + "/hubsim.log").find("type=19 address=10103 ") != std::string::npos &&
                   (!c.connect || readFile(out).find("The manager runs until it is stopped") != std::string::npos);
        },
        testenv::kPatience * 2))
        << outputs();
    pid_t demoPid = demo.pid();
    if (c.ending == Ending::SignalToTimeout) {
        const auto underTimeout = childrenOf(demo.pid());
        ASSERT_EQ(underTimeout.count("demo"), 1u);
        demoPid = static_cast<pid_t>(underTimeout.at("demo"));
    }
    KillLeftovers programs{childrenOf(demoPid)};
    for (const char* program : {"velmmanager", "velm3hc", "hubsim"})
        ASSERT_EQ(programs.programs.count(program), 1u) << program << "\n" << outputs();

    switch (c.ending) {
        case Ending::SignalToDemo:
        case Ending::SignalToTimeout:  // the process started is timeout
            ASSERT_EQ(::kill(demo.pid(), c.signal), 0);
            break;
        case Ending::SignalAgainInCleanup:
            ASSERT_EQ(::kill(demo.pid(), c.signal), 0);
            // The cleanup waits for the manager from its stop request until it has
            // ended; a demo that is already gone had no use for the second one.
            testenv::waitFor([&] {
                return readFile(folder + "/velm.log").find("Service control stop request 1") != std::string::npos ||
                       !demo.running();
            });
            if (demo.running()) ::kill(demo.pid(), c.signal);
            break;
        case Ending::SignalToGroup:
            ASSERT_EQ(::kill(-demo.pid(), c.signal), 0);
            break;
        case Ending::ManagerStop: {
            const auto r = testenv::runProgram({testenv::buildDir() + "/velmmanager", "-t", "STOP_SVC"},
                                               {{"VELM_PIPE_PATH", folder + "/velm.pipe"}});
            ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
            break;
        }
    }
    EXPECT_EQ(demo.waitExit(testenv::kPatience), std::optional<int>(c.exitCode)) << outputs();
    for (const auto& [name, pid] : programs.programs) EXPECT_TRUE(testenv::processGone(pid)) << name;
    EXPECT_FALSE(fs::exists(folder)) << folder;
}

INSTANTIATE_TEST_SUITE_P(
    Demo, DemoEnding,
    ::testing::Values(DemoCase{"SigtermToDemo", false, false, Ending::SignalToDemo, SIGTERM, 143},
                      DemoCase{"SigintToDemo", false, false, Ending::SignalToDemo, SIGINT, 130},
                      DemoCase{"CtrlCToItsGroup", false, false, Ending::SignalToGroup, SIGINT, 130},
                      DemoCase{"ManagerStopped", false, false, Ending::ManagerStop, 0, 0},
                      DemoCase{"SigtermAgainInCleanup", false, false, Ending::SignalAgainInCleanup, SIGTERM, 143},
                      DemoCase{"SigtermToTimeout", false, false, Ending::SignalToTimeout, SIGTERM, 143},
                      DemoCase{"ConnectedSigtermToDemo", false, true, Ending::SignalToDemo, SIGTERM, 143},
                      DemoCase{"DesktopSigtermToDemo", true, false, Ending::SignalToDemo, SIGTERM, 143},
                      DemoCase{"DesktopConnectedCtrlC", true, true, Ending::SignalToGroup, SIGINT, 130}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
