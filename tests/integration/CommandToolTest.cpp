// The command tool as a user runs it: the real velmmanager with no display,
// against no server or against pipepeer on the real pipe socket.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "tests/support/ChildProcess.h"
#include "tests/support/FileText.h"
#include "tests/support/SyslogCapture.h"
#include "tests/support/TestEnv.h"

namespace {

testenv::RunResult manager(std::vector<std::string> args) {
    args.insert(args.begin(), testenv::buildDir() + "/velmmanager");
    return testenv::runProgram(args, testenv::headless(), std::chrono::seconds(60));
}

// pipepeer on this test process's pipe, stopped when the test ends.
class Peer {
public:
    explicit Peer(std::vector<std::string> args) {
        static int n = 0;
        record_ = testenv::path("peer-record-" + std::to_string(n));
        const std::string ready = testenv::path("peer-ready-" + std::to_string(n++));
        args.insert(args.begin(), {testenv::buildDir() + "/pipepeer", "--record", record_, "--ready", ready});
        process_ = std::make_unique<testenv::ChildProcess>(args);
        EXPECT_TRUE(testenv::waitFor([&] { return std::filesystem::exists(ready); })) << "pipepeer did not start";
    }
    ~Peer() {
        process_->stop();
        std::filesystem::remove(record_);
    }
    std::string received() const { return readFile(record_); }

private:
    std::string record_;
    std::unique_ptr<testenv::ChildProcess> process_;
};

const char* const kLongOptions[] = {"--help",     "--config",          "--control",           "--autofind-off",
                                    "--start-minimized", "--redirect", "--log", "--install-service",
                                    "--uninstall-service", "--quiet"};

}  // namespace

TEST(CommandTool, HelpListsEveryOptionWithoutADisplay) {
    for (const char* help : {"-h", "/h", "--help"}) {
        SCOPED_TRACE(help);
        auto r = manager({help});
        EXPECT_EQ(r.exitCode, 0);
        EXPECT_EQ(r.out.rfind("Velmora Manager, ver 3.1.26.1\n", 0), 0u) << r.out;
        for (const char* opt : kLongOptions) EXPECT_NE(r.out.find(opt), std::string::npos) << opt;
        for (const char* text : {"Display this help", "Issue command (in quotes) to running client",
                                 "Log file (or \"OSEventLog\" for Windows Event Log, \"MemoryLog\" for Memory log)",
                                 "/n ", "[command...", "Quiet output and no popups"})
            EXPECT_NE(r.out.find(text), std::string::npos) << text;
    }
}

TEST(CommandTool, RefusedCommandLinesPrintTheErrorAndTheUsage) {
    struct Case {
        std::vector<std::string> args;
        const char* error;
    };
    const Case cases[] = {
        {{"-x"}, "Unknown option 'x'"},
        {{"--bogus"}, "Unknown long option 'bogus'"},
        {{"-t"}, "Option 't' requires a value."},
        {{"-w"}, "Unknown option 'w'"},
        {{"-r"}, "Option 'r' requires a value."},
        {{"-S"}, "Unknown option 'S'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0]);
        auto r = manager(c.args);
        EXPECT_EQ(r.exitCode, 0);
        const auto errorAt = r.out.find(c.error);
        const auto usageAt = r.out.find("Velmora Manager, ver 3.1.26.1");
        EXPECT_NE(errorAt, std::string::npos) << r.out;
        EXPECT_NE(usageAt, std::string::npos);
        EXPECT_LT(errorAt, usageAt);
    }
}

TEST(CommandTool, NotRunningGivesExitCodeTwo) {
    std::filesystem::remove(std::getenv("VELM_PIPE_PATH"));
    auto r = manager({"-t", "LIST"});
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_EQ(r.out, "ERROR: Velmora Manager is not running.\n");

    const std::string file = testenv::path("not-running.txt");
    r = manager({"-r", file, "-t", "LIST"});
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(readFile(file), "ERROR: Velmora Manager is not running.\r\n");

    r = manager({"-q", "-t", "LIST"});
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
}

TEST(CommandTool, SendsTheCommandAndMapsTheReplyToTheExitCode) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string reply;
        std::string sent;
        int exitCode;
    };
    const Case cases[] = {
        {"positional words", {"LIST", "FULL"}, "OK", "LIST FULL\n", 0},
        {"option wins over positional words", {"-t", "USE 3", "FULL"}, "OK", "USE 3\n", 0},
        {"slash option", {"/t", "LIST"}, "OK", "LIST\n", 0},
        {"reply FAILED", {"-t", "USE 7"}, "FAILED", "USE 7\n", 1},
        {"reply ERROR", {"-t", "USE 7"}, "ERROR: no such device", "USE 7\n", 2},
        {"other reply", {"-t", "LIST"}, "Hub 1: nothing", "LIST\n", 0},
        {"lower-case failed is no failure", {"-t", "LIST"}, "failed", "LIST\n", 0},
        {"UTF-8 both ways", {"-t", "RENAME Küche"}, "OK Küche", "RENAME Küche\n", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Peer peer({"--reply", c.reply});
        auto r = manager(c.args);
        EXPECT_EQ(r.exitCode, c.exitCode);
        EXPECT_EQ(r.out, c.reply + "\n");
        EXPECT_EQ(peer.received(), c.sent);
    }
}

// The command line is UTF-8 whatever the locale says: under LC_ALL=C as under a
// UTF-8 locale the command reaches the pipe as it was typed, and the reply prints
// unchanged.
TEST(CommandTool, NonAsciiCommandTravelsUnchangedUnderEveryLocale) {
    for (const char* locale : {"C", "C.UTF-8"}) {
        SCOPED_TRACE(locale);
        Peer peer({"--reply", "OK K\xC3\xBC" "che"});
        testenv::EnvChanges env = testenv::headless();
        env["LC_ALL"] = locale;
        auto r = testenv::runProgram({testenv::buildDir() + "/velmmanager", "-t", "RENAME K\xC3\xBC" "che"}, env);
        EXPECT_EQ(r.exitCode, 0);
        EXPECT_EQ(r.out, "OK K\xC3\xBC" "che\n");
        EXPECT_EQ(peer.received(), "RENAME K\xC3\xBC" "che\n");
    }
}

// A server that misbehaves ends the command tool with an error text and exit code
// 2, never a crash or a hang.
TEST(CommandTool, MisbehavingServerGivesExitCodeTwo) {
    struct Case {
        const char* mode;
        const char* text;
    };
    const Case cases[] = {
        {"close-mid-reply", "ERROR: IPC client ReadFile failed, error 32 (Broken pipe)\n"},
        {"no-reply", "ERROR: IPC client ReadFile failed, error 32 (Broken pipe)\n"},
        {"oversize-reply", "ERROR: IPC client ReadFile failed, error 90 (Message too long)\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        Peer peer({"--mode", c.mode, "--reply", "OK, all fine"});
        auto r = manager({"-t", "LIST"});
        EXPECT_EQ(r.exitCode, 2);
        EXPECT_FALSE(r.timedOut);
        EXPECT_EQ(r.out, c.text);
        EXPECT_EQ(peer.received(), "LIST\n");
    }
}

// Install and uninstall run without a display too. The service manager layer is
// not there yet, so both report failure with their exit codes.
TEST(CommandTool, InstallAndUninstallFlows) {
    // (The flows against the service manager itself: ServiceFlowTest.cpp.)
    testenv::RunResult r;
    {
        Peer service({"--reply", "TRUE"});
        r = manager({"-i", "-t", "LIST"});
        EXPECT_EQ(r.exitCode, 0);
        EXPECT_EQ(r.out, "Velmora Manager is already running as a service\n");
        EXPECT_EQ(service.received(), "IS SERVICE\n");
    }
    {
        Peer desktop({"--reply", "FALSE"});
        r = manager({"-i"});
        EXPECT_EQ(r.exitCode, 3);
        EXPECT_EQ(r.out, "Please quit Velmora Manager before installing as a service\n");
    }
    {
        Peer running({"--reply", "OK"});
        manager({"-u"});
        EXPECT_EQ(running.received(), "STOP_SVC\n");
    }
}

// "-s" anywhere hands the run to the service runner, which refuses a process the
// service manager did not start: it says so in the event log (syslog), as an
// error event of the program's source, and prints nothing. "-n" is the service's
// own instance, which refuses to start while any instance answers the pipe.
TEST(CommandTool, ServiceRunnerAndServiceInstanceRefusals) {
    const std::string resultFile = testenv::path("dash-s-result");
    auto records = testenv::captureSyslog([&] {
        const auto run = manager({"-g", "-e", "-s"});
        std::ofstream(resultFile) << run.exitCode << "\n" << run.out << run.err;
    });
    if (records) {
        EXPECT_EQ(readFile(resultFile), "0\n");  // exit code 0, no output at all
        ASSERT_EQ(records->size(), 1u);
        const std::string& record = records->front();
        EXPECT_EQ(record.rfind("<27>", 0), 0u) << record;  // daemon facility, error
        EXPECT_NE(record.find("Orvanto Velmora Manager["), std::string::npos) << record;
        const std::string text = "StartServiceCtrlDispatcher (run()) failed, error 1063";
        EXPECT_EQ(record.substr(record.size() - std::min(record.size(), text.size())), text) << record;
    } else {
        // No private mount namespace here: at least nothing reaches the terminal.
        auto r = manager({"-g", "-e", "-s"});
        EXPECT_EQ(r.exitCode, 0);
        EXPECT_EQ(r.out + r.err, "");
    }

    Peer other({"--reply", "FALSE"});
    auto r = manager({"-n"});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_FALSE(r.timedOut);
    EXPECT_NE(r.err.find("An instance of Velmora Manager service is already running!"), std::string::npos) << r.err;
    EXPECT_EQ(other.received(), "IS SERVICE\n");
}
