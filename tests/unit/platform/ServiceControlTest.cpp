// The service manager layer with real processes: build/scmservice is the service
// (it logs every control it receives), started, controlled and removed through the
// layer as the command tool does it.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/ServiceCommandLine.h"
#include "platform/ServiceControl.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/FileText.h"
#include "tests/support/ScopedEnv.h"
#include "tests/support/TestEnv.h"

namespace scm = platform::scm;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The helper program plays the service. In OtherUsersAreRefused it also acts as a client, through
// --call and --raw-control.
std::string toolPath() { return testenv::buildDir() + "/scmservice"; }

// Splits on '\n'. A trailing newline gives no empty last element, so a log of three lines compares
// equal to three strings.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// Used to require that a log or unit line appears exactly once, not merely at least once.
size_t countOf(const std::vector<std::string>& v, const std::string& item) {
    return static_cast<size_t>(std::count(v.begin(), v.end(), item));
}

// --- the command line forms ---

TEST(ServiceCommandLine, SplitsTheWindowsFormAsTheStartedProgramSeesIt) {
    struct Case {
        const char* name;
        std::string commandLine;
        std::vector<std::string> words;
    };
    // The expected words follow the Windows splitting rules. Backslashes are literal unless a
    // quote follows them. For 2n backslashes before a quote, n are kept and the quote opens or
    // closes a word; for 2n+1, n are kept plus a literal quote. For example, a\\\"b has three
    // backslashes, so it gives one backslash and a quote: a\"b. The program name runs to its
    // closing quote with no escapes.
    const Case cases[] = {
        {"quoted path with blanks", R"("/opt/my prog/velm" -s)", {"/opt/my prog/velm", "-s"}},
        {"the install's options",
         R"("/usr/bin/velm" -s -e --log="MemoryLog" --config="/etc/velm dir/velm.ini")",
         {"/usr/bin/velm", "-s", "-e", "--log=MemoryLog", "--config=/etc/velm dir/velm.ini"}},
        {"unquoted path, blanks and tabs between", "/usr/bin/velm  \t-s ", {"/usr/bin/velm", "-s"}},
        {"escaped quote", R"("/p" a\"b)", {"/p", "a\"b"}},
        {"even backslashes before a quote", R"("/p" "a\\" b)", {"/p", "a\\", "b"}},
        {"odd backslashes before a quote", R"("/p" a\\\"b)", {"/p", "a\\\"b"}},
        {"backslashes elsewhere are literal", R"("/p" a\b\\c)", {"/p", "a\\b\\\\c"}},
        {"empty quoted word", R"("/p" "" x)", {"/p", "", "x"}},
        {"no escapes in the program name", R"("/odd\dir\" -s)", {"/odd\\dir\\", "-s"}},
        {"unterminated quote runs to the end", R"("/p" "a b)", {"/p", "a b"}},
        {"nothing", "   ", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(scm::splitCommandLine(c.commandLine), c.words);
    }
}

TEST(ServiceCommandLine, ExecStartKeepsWordsWholeAndRefusesWhatSystemdCannotRun) {
    struct Case {
        const char* name;
        std::vector<std::string> words;
        std::optional<std::string> execStart;
    };
    // Every word is double-quoted. % is doubled to %% everywhere. $ is doubled to $$ in arguments
    // but kept as is in the program path. Quotes, backslashes and control characters become
    // backslash escapes. A program that is relative, empty, or contains a quote or backslash gives
    // nullopt.
    const Case cases[] = {
        {"blanks stay in their word", {"/opt/my prog/velm", "-s", "--config=/a b"},
         R"("/opt/my prog/velm" "-s" "--config=/a b")"},
        {"specifiers and variables", {"/opt/100% $x/velm", "--log=50%", "$HOME"},
         R"("/opt/100%% $x/velm" "--log=50%%" "$$HOME")"},
        {"quotes, backslashes, control characters", {"/v", "a\"b\\c", "l1\nl2\t\x01"},
         R"("/v" "a\"b\\c" "l1\nl2\t\x01")"},
        {"empty argument", {"/v", ""}, R"("/v" "")"},
        {"relative program", {"velm", "-s"}, std::nullopt},
        {"quote in the program path", {"/opt/a\"b", "-s"}, std::nullopt},
        {"backslash in the program path", {"/opt/a\\b"}, std::nullopt},
        {"no words", {}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(scm::systemdExecStart(c.words), c.execStart);
    }
}

// --- the file-based back end ---

class FileServiceManager : public ::testing::Test {
protected:
    // Clears VELM_SCM_BACKEND so that a value left in the environment does not route these tests
    // to the systemd back end.
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "managing services needs root";
        ::unsetenv("VELM_SCM_BACKEND");
    }
    // Errors are ignored here (nullptr error pointers), because a test may already have stopped or
    // deleted its service.
    void TearDown() override {
        // A service a failed test left running goes with it.
        for (const std::string& name : names_) {
            scm::ServiceStatus status;
            // Killed first, so that the delete does not leave a live process behind.
            if (scm::queryStatus(name, &status, nullptr) && status.processId > 0) ::kill(status.processId, SIGKILL);
            scm::deleteService(name, nullptr);
        }
    }

    // Registers `name` as the test service; the program is reached through a folder
    // with a blank in its name, so the quoted path must reach exec whole.
    void create(const std::string& name, const std::string& extra = "") {
        // Recorded before createService, so TearDown also cleans up after a create whose ASSERT
        // failed halfway.
        names_.push_back(name);
        const std::string dir = testenv::path("program folder");
        fs::create_directories(dir);
        const std::string program = dir + "/scmservice";
        // All tests share the symlink, so it is made only once; a second create_symlink on an
        // existing path would fail.
        if (!fs::exists(program)) fs::create_symlink(toolPath(), program);
        scm::ServiceConfig config;
        config.displayName = "Test service";
        // The registered line is in Windows form: a quoted program path, then --service with the
        // name and a quoted --log path. extra is appended raw and must start with its own blank.
        config.commandLine = "\"" + program + "\" --service " + name + " --log=\"" + logPath(name) + "\"" + extra;
        // Preset to a nonzero value, so the check below proves that a successful createService
        // writes 0.
        unsigned long error = 99;
        ASSERT_TRUE(scm::createService(name, config, &error)) << error;
        EXPECT_EQ(error, 0u);
    }
    std::string logPath(const std::string& name) { return testenv::path("log dir/" + name + ".log"); }
    std::vector<std::string> log(const std::string& name) { return lines(readFile(logPath(name))); }

    scm::ServiceStatus status(const std::string& name) {
        scm::ServiceStatus s;
        // Preset, so the returned value is defined even when queryStatus fails.
        s.currentState = 0;
        unsigned long error = 0;
        EXPECT_TRUE(scm::queryStatus(name, &s, &error)) << error;
        return s;
    }
    // Polls the status until it reaches state, or until the deadline passes (20s by default), and
    // returns whether it got there.
    bool waitState(const std::string& name, unsigned long state, std::chrono::milliseconds deadline = 20s) {
        return testenv::waitFor([&] { return status(name).currentState == state; }, deadline);
    }
    void startRunning(const std::string& name) {
        unsigned long error = 0;
        ASSERT_TRUE(scm::startService(name, &error)) << error;
        // On failure, the message shows the state the service got stuck in.
        ASSERT_TRUE(waitState(name, scm::SERVICE_RUNNING)) << status(name).currentState;
    }

    // Every service name a test registered, so that TearDown can kill and delete it.
    std::vector<std::string> names_;
};

TEST_F(FileServiceManager, ServiceRunsIsControlledAndStops) {
    fs::create_directories(testenv::path("log dir"));
    const std::string name = "velm-life";
    unsigned long error = 0;
    EXPECT_FALSE(scm::serviceExists(name, &error));
    // The error is reported even on a plain existence check, not only on failing operations.
    EXPECT_EQ(error, scm::kErrorServiceDoesNotExist);
    create(name);
    EXPECT_TRUE(scm::serviceExists(name, &error));
    scm::ServiceConfig again;
    again.commandLine = "\"/bin/true\"";
    // A second registration under the same name fails, whatever its config.
    EXPECT_FALSE(scm::createService(name, again, &error));
    EXPECT_EQ(error, scm::kErrorServiceExists);

    scm::ServiceStatus s = status(name);
    EXPECT_EQ(s.currentState, scm::SERVICE_STOPPED);
    EXPECT_EQ(s.processId, 0);
    // A stop sent to a stopped service is refused, not silently accepted.
    EXPECT_FALSE(scm::controlService(name, scm::SERVICE_CONTROL_STOP, &s, &error));
    EXPECT_EQ(error, scm::kErrorServiceNotActive);

    startRunning(name);
    s = status(name);
    ASSERT_GT(s.processId, 0);
    EXPECT_EQ(s.controlsAccepted, scm::SERVICE_ACCEPT_STOP | scm::SERVICE_ACCEPT_POWEREVENT);
    // The recorded process is the service: the registered program with its options.
    const std::string cmdline = readFile("/proc/" + std::to_string(s.processId) + "/cmdline");
    // /proc cmdline separates arguments with NULs. The quotes are gone, the path with a blank
    // arrives as one word, and --log="..." arrives as --log=path, so the layer split the line like
    // splitCommandLine.
    EXPECT_EQ(cmdline, testenv::path("program folder") + "/scmservice" + std::string("\0--service\0", 11) + name +
                           std::string("\0--log=", 7) + logPath(name) + std::string("\0", 1));
    EXPECT_FALSE(scm::startService(name, &error));
    EXPECT_EQ(error, scm::kErrorServiceAlreadyRunning);

    // Every control reaches the handler, and its answer comes back.
    struct Control {
        unsigned long code;
        unsigned long answer;
    };
    // Interrogate is answered with 0. Code 2 and code 200 are answered as not implemented by the
    // handler. Success is expected exactly when the answer is 0.
    for (const Control c : {Control{scm::SERVICE_CONTROL_INTERROGATE, 0}, Control{2, scm::kErrorCallNotImplemented},
                            Control{200, scm::kErrorCallNotImplemented}}) {
        SCOPED_TRACE(c.code);
        // Reset each round, so a 0 answer proves the error was written rather than left from
        // before.
        error = 99;
        EXPECT_EQ(scm::controlService(name, c.code, &s, &error), c.answer == 0);
        EXPECT_EQ(error, c.answer);
        EXPECT_EQ(s.currentState, scm::SERVICE_RUNNING);
    }
    EXPECT_TRUE(scm::controlService(name, scm::SERVICE_CONTROL_STOP, &s, &error)) << error;
    EXPECT_NE(s.currentState, scm::SERVICE_RUNNING);  // the handler reported stop-pending first
    ASSERT_TRUE(waitState(name, scm::SERVICE_STOPPED));
    s = status(name);
    EXPECT_EQ(s.win32ExitCode, 0u);
    EXPECT_EQ(s.processId, 0);
    EXPECT_FALSE(scm::controlService(name, scm::SERVICE_CONTROL_STOP, &s, &error));
    EXPECT_EQ(error, scm::kErrorServiceNotActive);
    // The handler logs each code in arrival order. Interrogate and stop were the first and last
    // controls sent, so they show up as 4 and 1.
    EXPECT_EQ(log(name), (std::vector<std::string>{"running", "control 4", "control 2", "control 200", "control 1",
                                                   "stopped"}));

    // A stopped service starts again.
    startRunning(name);
    EXPECT_TRUE(scm::controlService(name, scm::SERVICE_CONTROL_STOP, &s, &error)) << error;
    ASSERT_TRUE(waitState(name, scm::SERVICE_STOPPED));

    // Deleting a stopped service takes effect at once: it no longer exists and its scm folder is
    // gone.
    EXPECT_TRUE(scm::deleteService(name, &error)) << error;
    EXPECT_FALSE(scm::serviceExists(name, &error));
    EXPECT_EQ(error, scm::kErrorServiceDoesNotExist);
    // A second delete finds nothing to delete.
    EXPECT_FALSE(scm::deleteService(name, &error));
    EXPECT_EQ(error, scm::kErrorServiceDoesNotExist);
    EXPECT_FALSE(fs::exists(testenv::path("scm/" + name)));
}

TEST_F(FileServiceManager, SigtermIsOneStopControl) {
    fs::create_directories(testenv::path("log dir"));
    const std::string name = "velm-term";
    create(name);
    startRunning(name);
    const long pid = status(name).processId;
    // The signal comes from outside the layer, yet the log must show it as exactly one stop
    // control (control 1), followed by a clean exit code.
    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    ASSERT_TRUE(waitState(name, scm::SERVICE_STOPPED));
    // Waits until the process is gone or "stopped" is logged once, so the log is read only when it
    // is complete. kill with signal 0 fails once the process no longer exists.
    EXPECT_TRUE(testenv::waitFor([&] { return ::kill(pid, 0) != 0 || countOf(log(name), "stopped") == 1; }));
    EXPECT_EQ(log(name), (std::vector<std::string>{"running", "control 1", "stopped"}));
    EXPECT_EQ(status(name).win32ExitCode, 0u);
}

// A service that ends on its own goes from running straight to stopped while
// controls may be on their way (the command tool's uninstall sends its stop just
// after asking the instance to end). Each control is answered by the handler or
// finds the service stopped; none may look like a service that does not answer.
TEST_F(FileServiceManager, ControlsWhileTheServiceEndsOnItsOwnAreAnsweredOrFindItStopped) {
    fs::create_directories(testenv::path("log dir"));
    const std::string name = "velm-ends";
    // The extra option makes the helper end by itself shortly after it starts running.
    create(name, " --run-ms 300");
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        startRunning(name);
        // Interrogations change nothing: they go back to back until one finds the
        // service stopped, so that some fall into every step of its stop; a few
        // rounds, as each stop is over in moments.
        std::vector<unsigned long> unexpected;
        unsigned long error = 0;
        int sent = 0;
        // The deadline bounds the loop if the service never reports stopped.
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        do {
            scm::ServiceStatus s;
            scm::controlService(name, scm::SERVICE_CONTROL_INTERROGATE, &s, &error);
            ++sent;
            // 0 means the handler answered and NotActive means the service was found stopped. Any
            // other code is collected and fails the test below.
            if (error != 0 && error != scm::kErrorServiceNotActive) unexpected.push_back(error);
        } while (error != scm::kErrorServiceNotActive && std::chrono::steady_clock::now() < deadline);
        EXPECT_EQ(error, scm::kErrorServiceNotActive);
        // The number of controls sent is printed, so a failure shows how many tries it took.
        EXPECT_EQ(unexpected, std::vector<unsigned long>{}) << "of " << sent << " controls";
        EXPECT_EQ(status(name).currentState, scm::SERVICE_STOPPED);
    }
}

// A stop that comes while the service is still starting: through the socket it is
// refused (the service takes no stops yet), as SIGTERM it is kept and delivered
// once the service runs.
TEST_F(FileServiceManager, StopDuringStartIsRefusedOnTheSocketAndKeptFromSigterm) {
    fs::create_directories(testenv::path("log dir"));
    const std::string name = "velm-early";
    // The start delay keeps the service in start-pending long enough to send it a stop.
    create(name, " --start-delay-ms 1500");
    unsigned long error = 0;
    ASSERT_TRUE(scm::startService(name, &error)) << error;
    scm::ServiceStatus s = status(name);
    // startService returns before the service runs. At that point the process exists but the state
    // is still start-pending.
    EXPECT_EQ(s.currentState, scm::SERVICE_START_PENDING);
    EXPECT_GT(s.processId, 0);
    // The service's own start-pending report (its wait hint) says its dispatcher runs.
    ASSERT_TRUE(testenv::waitFor([&] { return status(name).waitHint == 3000; }));
    // Over the control socket, a stop during start is refused with CannotAcceptCtrl.
    EXPECT_FALSE(scm::controlService(name, scm::SERVICE_CONTROL_STOP, &s, &error));
    EXPECT_EQ(error, scm::kErrorServiceCannotAcceptCtrl);
    ASSERT_EQ(::kill(s.processId, SIGTERM), 0);
    ASSERT_TRUE(waitState(name, scm::SERVICE_STOPPED));
    EXPECT_TRUE(testenv::waitFor([&] { return countOf(log(name), "stopped") == 1; }));
    // The log shows exactly one control 1, after "running": the SIGTERM was held until the service
    // ran, then delivered once.
    EXPECT_EQ(log(name), (std::vector<std::string>{"running", "control 1", "stopped"}));
}

TEST_F(FileServiceManager, ServiceThatVanishedReadsStoppedAndStartsAgain) {
    fs::create_directories(testenv::path("log dir"));
    const std::string name = "velm-crash";
    create(name);
    startRunning(name);
    const long pid = status(name).processId;
    // SIGKILL allows no final report, so the layer must notice on its own that the process is
    // gone.
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    ASSERT_TRUE(waitState(name, scm::SERVICE_STOPPED));
    scm::ServiceStatus s = status(name);
    // A vanished process reads as stopped with the aborted exit code and no process id.
    EXPECT_EQ(s.win32ExitCode, scm::kErrorProcessAborted);
    EXPECT_EQ(s.processId, 0);
    unsigned long error = 0;
    EXPECT_FALSE(scm::controlService(name, scm::SERVICE_CONTROL_STOP, &s, &error));
    EXPECT_EQ(error, scm::kErrorServiceNotActive);

    startRunning(name);
    // The restart runs a new process, not the killed one.
    EXPECT_NE(status(name).processId, pid);
    EXPECT_TRUE(scm::controlService(name, scm::SERVICE_CONTROL_STOP, &s, &error)) << error;
    ASSERT_TRUE(waitState(name, scm::SERVICE_STOPPED));
    // A clean stop after the crash resets the exit code to 0.
    EXPECT_EQ(status(name).win32ExitCode, 0u);
}

TEST_F(FileServiceManager, StartOfAMissingProgramFailsAndLeavesItStopped) {
    const std::string name = "velm-missing";
    // Added by hand because the create() helper is not used. That helper needs a program that
    // exists.
    names_.push_back(name);
    scm::ServiceConfig config;
    config.commandLine = "\"" + testenv::path("no such folder/velm") + "\" -s";
    unsigned long error = 0;
    ASSERT_TRUE(scm::createService(name, config, &error)) << error;
    EXPECT_FALSE(scm::startService(name, &error));
    // The failure is reported by startService itself, and the state stays stopped instead of
    // start-pending.
    EXPECT_EQ(error, scm::kErrorFileNotFound);
    EXPECT_EQ(status(name).currentState, scm::SERVICE_STOPPED);
}

TEST_F(FileServiceManager, DeletedWhileRunningGoesWhenItStops) {
    fs::create_directories(testenv::path("log dir"));
    const std::string name = "velm-marked";
    create(name);
    startRunning(name);
    unsigned long error = 0;
    // Deleting a running service succeeds but only marks it for deletion.
    ASSERT_TRUE(scm::deleteService(name, &error)) << error;
    // Still there, running, and refusing what a service being deleted refuses.
    EXPECT_TRUE(scm::serviceExists(name, &error));
    EXPECT_EQ(status(name).currentState, scm::SERVICE_RUNNING);
    scm::ServiceConfig config;
    config.commandLine = "\"/bin/true\"";
    // While the mark is in place, both a new create and a second delete are refused with
    // MarkedForDelete.
    EXPECT_FALSE(scm::createService(name, config, &error));
    EXPECT_EQ(error, scm::kErrorServiceMarkedForDelete);
    EXPECT_FALSE(scm::deleteService(name, &error));
    EXPECT_EQ(error, scm::kErrorServiceMarkedForDelete);

    scm::ServiceStatus s;
    EXPECT_TRUE(scm::controlService(name, scm::SERVICE_CONTROL_STOP, &s, &error)) << error;
    // Stopping the service completes the pending delete, which removes the service and its folder.
    EXPECT_TRUE(testenv::waitFor([&] { return !scm::serviceExists(name, nullptr); }));
    EXPECT_FALSE(fs::exists(testenv::path("scm/" + name)));
    // The name is free again.
    EXPECT_TRUE(scm::createService(name, config, &error)) << error;
}

TEST_F(FileServiceManager, NamesThatCouldLeaveTheFolderAreRefused) {
    scm::ServiceConfig config;
    config.commandLine = "\"/bin/true\"";
    // Refused names: empty, dot-dot forms, a slash, a leading dot, a blank, and a name of 65
    // characters.
    const std::vector<std::string> names = {"", "..", "../x", "a/b", ".hidden", "a b", std::string(65, 'v')};
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        unsigned long error = 0;
        EXPECT_FALSE(scm::createService(name, config, &error));
        EXPECT_EQ(error, scm::kErrorInvalidName);
        // The existence check validates the name too, so a bad name never reaches the file system.
        EXPECT_FALSE(scm::serviceExists(name, &error));
        EXPECT_EQ(error, scm::kErrorInvalidName);
        EXPECT_FALSE(fs::is_regular_file(testenv::path("scm/" + name + "/config")));
    }
}

// Another user may look but not manage, and the service's control socket answers
// only root and its own user.
TEST_F(FileServiceManager, OtherUsersAreRefused) {
    // setpriv is needed to run the helper as another user.
    if (std::system("command -v setpriv >/dev/null 2>&1") != 0) GTEST_SKIP() << "setpriv is not installed";
    // The other user must reach the service folder: one outside the private test folder.
    char shared[] = "/tmp/velm-scm-XXXXXX";
    // mkdtemp fills in the X's. chmod 0755 lets the other user traverse the folder.
    ASSERT_NE(::mkdtemp(shared), nullptr);
    ::chmod(shared, 0755);
    // Points the layer at the shared folder, so the service is registered where the other user can
    // reach it.
    ScopedEnv scmDir("VELM_SCM_DIR", shared);
    fs::create_directories(testenv::path("log dir"));
    const std::string name = "velm-guarded";
    create(name);
    startRunning(name);

    // Runs the helper with the uid and gid given, no supplementary groups and leak detection off.
    // It expects exit 0 and returns the helper's stdout, which holds the printed error code.
    auto asNobody = [](std::vector<std::string> args) {
        std::vector<std::string> argv{"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", toolPath()};
        argv.insert(argv.end(), args.begin(), args.end());
        const auto r = testenv::runProgram(argv, {{"ASAN_OPTIONS", "detect_leaks=0"}}, 60s);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        return r.out;
    };
    struct Case {
        std::vector<std::string> args;
        std::string answer;
    };
    const std::string socket = std::string(shared) + "/" + name + "/control";
    // Every managing call and the raw stop on the control socket print the same refusal code. Only
    // query is answered with 0.
    const Case cases[] = {
        {{"--call", "open", name}, "5\n"},
        {{"--call", "create", "velm-other", "\"/bin/true\""}, "5\n"},
        {{"--call", "start", name}, "5\n"},
        {{"--call", "stop", name}, "5\n"},
        {{"--call", "delete", name}, "5\n"},
        {{"--call", "query", name}, "0\n"},
        {{"--raw-control", socket, "1"}, "5\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[1]);
        EXPECT_EQ(asNobody(c.args), c.answer);
    }
    // The refused stop never reached the handler: the service still runs, its log holds only
    // "running", and no velm-other folder was made.
    EXPECT_EQ(status(name).currentState, scm::SERVICE_RUNNING);
    EXPECT_EQ(log(name), std::vector<std::string>{"running"});
    EXPECT_FALSE(fs::exists(std::string(shared) + "/velm-other"));

    scm::ServiceStatus s;
    unsigned long error = 0;
    EXPECT_TRUE(scm::controlService(name, scm::SERVICE_CONTROL_STOP, &s, &error)) << error;
    ASSERT_TRUE(waitState(name, scm::SERVICE_STOPPED));
    EXPECT_TRUE(scm::deleteService(name, &error));
    // Cleared because the service is deleted here. TearDown runs after the shared folder is gone.
    names_.clear();
    fs::remove_all(shared);
}

// A service may run its dispatcher only when the start marked it with its own name. The marker is
// VELM_SCM_SERVICE.
TEST(ServiceDispatcher, RefusesToRunUnlessStartedAsThatService) {
    ::unsetenv("VELM_SCM_BACKEND");
    // Registered, so that nothing but the start's mark is missing.
    fs::create_directories(testenv::path("scm/velm-alone"));
    struct Case {
        const char* name;
        std::optional<std::string> startedAs;
    };
    for (const Case& c : {Case{"not started by the layer", std::nullopt}, Case{"started as another", "velm-other"}}) {
        SCOPED_TRACE(c.name);
        if (c.startedAs)
            ::setenv("VELM_SCM_SERVICE", c.startedAs->c_str(), 1);
        else
            ::unsetenv("VELM_SCM_SERVICE");
        bool ran = false;
        unsigned long error = 0;
        // The service main must not be called when the dispatcher refuses.
        EXPECT_FALSE(scm::runDispatcher("velm-alone", [&ran] { ran = true; }, &error));
        EXPECT_EQ(error, scm::kErrorFailedServiceControllerConnect);
        EXPECT_FALSE(ran);
        ::unsetenv("VELM_SCM_SERVICE");
    }
    // Nothing runs, so the service side has no one to report to.
    unsigned long error = 0;
    // Without a running dispatcher, registering a control handler fails the same way.
    EXPECT_FALSE(scm::registerControlHandler("velm-alone", [](unsigned long, unsigned long) { return 0ul; }, &error));
    EXPECT_EQ(error, scm::kErrorFailedServiceControllerConnect);
    // setServiceStatus fails because no handler was ever registered.
    EXPECT_FALSE(scm::setServiceStatus(scm::ServiceStatus{}, &error));
    EXPECT_EQ(error, scm::kErrorInvalidHandle);
}

// --- the systemd back end ---

class SystemdServiceManager : public ::testing::Test {
protected:
    // The back end and unit folder are set through environment variables, held in optionals so
    // they can be set here and restored when the fixture goes away.
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "managing services needs root";
        fs::create_directories(unitDir_);
        backend_.emplace("VELM_SCM_BACKEND", "systemd");
        units_.emplace("VELM_SYSTEMD_UNIT_DIR", unitDir_);
    }
    std::string unitDir_ = testenv::path("units");
    std::optional<ScopedEnv> backend_;
    std::optional<ScopedEnv> units_;
};

TEST_F(SystemdServiceManager, GeneratedUnitPassesVerify) {
    if (std::system("command -v systemd-analyze >/dev/null 2>&1") != 0) GTEST_SKIP() << "systemd-analyze is missing";
    // A program path that needs every kind of care: blanks, a specifier, a
    // dollar sign (literal in the path, unlike in the arguments).
    const std::string dir = testenv::path("dir with blank");
    fs::create_directories(dir);
    // The program file name itself contains blanks, a % and a $, so quoting and escaping are
    // tested in the path as well as in the arguments.
    const std::string program = dir + "/100%n $x velm";
    fs::copy_file("/bin/true", program);
    scm::ServiceConfig config;
    config.displayName = "Orvanto Test Manager";
    // The --config value contains escaped quotes, which splitCommandLine must turn into literal
    // quotes inside one word.
    config.commandLine = "\"" + program + "\" -s -e --log=\"50% $HOME\" --config=\"/etc/a \\\"b\\\"\"";
    unsigned long error = 0;
    ASSERT_TRUE(scm::createService("velm-unit", config, &error)) << error;
    EXPECT_FALSE(scm::createService("velm-unit", config, &error));
    EXPECT_EQ(error, scm::kErrorServiceExists);
    // The % in the description must come out doubled in the unit, as checked below.
    ASSERT_TRUE(scm::setDescription("velm-unit", "Provides 100% virtualized access", &error)) << error;

    const std::string unit = unitDir_ + "/velm-unit.service";
    // systemd-analyze verify must accept the generated unit file.
    const auto verify = testenv::runProgram({"systemd-analyze", "verify", unit}, {}, 60s);
    EXPECT_EQ(verify.exitCode, 0) << verify.out << verify.err;
    const auto text = lines(readFile(unit));
    // Each line must appear exactly once, which also proves the description's % was doubled.
    for (const std::string line : {"Type=notify", "NotifyAccess=main", "Environment=VELM_SCM_SERVICE=velm-unit",
                                   "WantedBy=multi-user.target", "Description=Provides 100%% virtualized access"})
        EXPECT_EQ(countOf(text, line), 1u) << line << "\n" << readFile(unit);

    // A program systemd cannot run is refused at registration.
    config.commandLine = "velm -s";
    // A relative program is refused with InvalidParameter, and no unit file is left behind.
    EXPECT_FALSE(scm::createService("velm-relative", config, &error));
    EXPECT_EQ(error, scm::kErrorInvalidParameter);
    EXPECT_FALSE(fs::exists(unitDir_ + "/velm-relative.service"));
}

// systemctl replaced on PATH by a recorder: each call's arguments, one a line,
// then "--"; "show" prints the state file.
TEST_F(SystemdServiceManager, DrivesSystemctlWithArgumentVectors) {
    const std::string bin = testenv::path("fake bin");
    fs::create_directories(bin);
    const std::string calls = testenv::path("systemctl.calls");
    const std::string state = testenv::path("systemctl.state");
    // The fake systemctl appends each argument on its own line, then "--", to the calls file; for
    // show it also prints the state file.
    writeFile(bin + "/systemctl",
              "#!/bin/sh\n"
              "printf '%s\\n' \"$@\" -- >> '" + calls + "'\n"
              "if [ \"$1\" = show ]; then cat '" + state + "'; fi\n");
    // The fake systemctl must be executable to be run from PATH.
    fs::permissions(bin + "/systemctl", fs::perms::owner_all);
    // The fake bin folder comes first on PATH, so the layer finds the fake systemctl.
    ScopedEnv path("PATH", bin + ":" + std::getenv("PATH"));
    auto setState = [&](const std::string& active, const std::string& pid) {
        writeFile(state, "ActiveState=" + active + "\nSubState=x\nMainPID=" + pid + "\n");
    };
    // Reads and deletes the calls file, so each check sees only the calls made since the last
    // take.
    auto takeCalls = [&] {
        auto out = lines(readFile(calls));
        fs::remove(calls);
        return out;
    };
    const std::vector<std::string> show = {"show", "-p", "ActiveState,SubState,MainPID", "velm-ctl.service", "--"};
    auto join = [](std::initializer_list<std::vector<std::string>> parts) {
        std::vector<std::string> out;
        for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
        return out;
    };

    scm::ServiceConfig config;
    config.commandLine = "\"/usr/bin/velm\" -s";
    unsigned long error = 0;
    ASSERT_TRUE(scm::createService("velm-ctl", config, &error)) << error;
    // Registering only writes the unit file and makes no systemctl call.
    EXPECT_TRUE(takeCalls().empty());

    setState("inactive", "0");
    EXPECT_TRUE(scm::startService("velm-ctl", &error)) << error;
    // Start queries the state first, then reloads units, then enables and starts the unit in one
    // call.
    EXPECT_EQ(takeCalls(), join({show, {"daemon-reload", "--"}, {"enable", "--now", "velm-ctl.service", "--"}}));

    setState("active", "4242");
    // An active unit is refused after the show alone, with no further systemctl call.
    EXPECT_FALSE(scm::startService("velm-ctl", &error));
    EXPECT_EQ(error, scm::kErrorServiceAlreadyRunning);
    EXPECT_EQ(takeCalls(), show);

    // The unit's states in the callers' terms.
    struct Case {
        const char* active;
        unsigned long state;
        long pid;
        unsigned long exitCode;
    };
    // inactive and failed both read as stopped with pid 0 even though MainPID says 4242. Only
    // failed carries the aborted exit code.
    for (const Case& c : {Case{"active", scm::SERVICE_RUNNING, 4242, 0},
                          Case{"activating", scm::SERVICE_START_PENDING, 4242, 0},
                          Case{"deactivating", scm::SERVICE_STOP_PENDING, 4242, 0},
                          Case{"inactive", scm::SERVICE_STOPPED, 0, 0},
                          Case{"failed", scm::SERVICE_STOPPED, 0, scm::kErrorProcessAborted}}) {
        SCOPED_TRACE(c.active);
        setState(c.active, "4242");
        scm::ServiceStatus s;
        ASSERT_TRUE(scm::queryStatus("velm-ctl", &s, &error)) << error;
        EXPECT_EQ(s.currentState, c.state);
        EXPECT_EQ(s.processId, c.pid);
        EXPECT_EQ(s.win32ExitCode, c.exitCode);
    }
    // Discards the show calls made by the queries.
    takeCalls();

    setState("active", "4242");
    scm::ServiceStatus s;
    EXPECT_TRUE(scm::controlService("velm-ctl", scm::SERVICE_CONTROL_STOP, &s, &error)) << error;
    // Stop checks the state, stops the unit and reads the state again for the returned status.
    EXPECT_EQ(takeCalls(), join({show, {"stop", "velm-ctl.service", "--"}, show}));
    // Only stop is mapped; code 200 is answered as not implemented.
    EXPECT_FALSE(scm::controlService("velm-ctl", 200, &s, &error));
    EXPECT_EQ(error, scm::kErrorCallNotImplemented);
    setState("inactive", "0");
    EXPECT_FALSE(scm::controlService("velm-ctl", scm::SERVICE_CONTROL_STOP, &s, &error));
    EXPECT_EQ(error, scm::kErrorServiceNotActive);
    takeCalls();

    EXPECT_TRUE(scm::deleteService("velm-ctl", &error)) << error;
    // Delete disables the unit, then reloads units, and removes the unit file.
    EXPECT_EQ(takeCalls(), join({{"disable", "velm-ctl.service", "--"}, {"daemon-reload", "--"}}));
    EXPECT_FALSE(fs::exists(unitDir_ + "/velm-ctl.service"));
    EXPECT_FALSE(scm::serviceExists("velm-ctl", &error));
    EXPECT_EQ(error, scm::kErrorServiceDoesNotExist);

    // A failing systemctl is a failed start, not a started service.
    ASSERT_TRUE(scm::createService("velm-ctl", config, &error)) << error;
    // The replacement script answers show with inactive and fails every other call, so start must
    // report an error and not success.
    writeFile(bin + "/systemctl", "#!/bin/sh\n[ \"$1\" = show ] && echo ActiveState=inactive && exit 0\nexit 1\n");
    EXPECT_FALSE(scm::startService("velm-ctl", &error));
    EXPECT_NE(error, 0u);
}

// The service side under systemd: its reports reach the notify socket in order,
// and SIGTERM is its stop control.
TEST(SystemdDispatcher, NotifyMessagesArriveInOrder) {
    // Covers both a notify socket that is a file and an abstract socket.
    for (const bool abstract : {false, true}) {
        SCOPED_TRACE(abstract ? "abstract socket" : "socket file");
        const std::string name = abstract ? "velm-notify-a" : "velm-notify-f";
        // An abstract name starts with '@', which is replaced by a NUL in sun_path below.
        const std::string socketName =
            abstract ? "@velm-test-notify-" + std::to_string(::getpid()) : testenv::path(name + ".notify");
        const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path, socketName.data(), socketName.size());
        if (abstract) addr.sun_path[0] = '\0';
        // The length covers only the name bytes with no trailing NUL; an abstract address depends
        // on this exact length.
        const socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + socketName.size());
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), len), 0) << std::strerror(errno);
        // A missing message times out after 20s and reads as "(nothing)" instead of hanging the
        // test.
        timeval timeout{20, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        auto receive = [fd] {
            char buf[512];
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string("(nothing)");
        };

        const std::string logFile = testenv::path(name + ".log");
        // The environment marks the child as the systemd service of this name and points it at the
        // test's notify socket.
        testenv::ChildProcess service(
            {toolPath(), "--service", name, "--log", logFile},
            testenv::ChildOptions().environment({{"VELM_SCM_BACKEND", "systemd"},
                                                 {"VELM_SCM_SERVICE", name},
                                                 {"NOTIFY_SOCKET", socketName}}));
        ASSERT_TRUE(service.running());
        EXPECT_EQ(receive(), "STATUS=Starting\n");
        EXPECT_EQ(receive(), "READY=1\nSTATUS=Running\n");
        // The signal is the stop control. The two reports that follow are stop-pending, then
        // stopped.
        ASSERT_EQ(::kill(service.pid(), SIGTERM), 0);
        EXPECT_EQ(receive(), "STOPPING=1\nSTATUS=Stopping\n");
        EXPECT_EQ(receive(), "STATUS=Stopped\n");
        // The service must exit with code 0 within kPatience.
        EXPECT_EQ(service.waitExit(testenv::kPatience), std::optional<int>(0));
        EXPECT_EQ(lines(readFile(logFile)), (std::vector<std::string>{"running", "control 1", "stopped"}));
        ::close(fd);
    }
}

}  // namespace
