// The desktop program started without arguments while the service runs (with the
// display the test run provides): it becomes the service-mode desktop with its
// window, keeps polling the service, and ends by itself with exit code 0 when the
// service stops. Another user gets no window from a service run by root, and a
// pipe served by another user is never taken for the service.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "tests/support/ChildProcess.h"
#include "tests/support/FileText.h"
#include "tests/support/HubSimProcess.h"
#include "tests/support/ServiceInstance.h"
#include "tests/support/TestEnv.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The visible windows of one process whose title matches the pattern (ids, one a line).
std::string windowsOf(pid_t pid, const std::string& title) {
    return testenv::runProgram({"xdotool", "search", "--all", "--onlyvisible", "--pid", std::to_string(pid), "--name", title},
                               {}, 20s)
        .out;
}

// A folder that another user may enter, outside the test folder; removed at the end.
struct SharedFolder {
    std::string path;
    SharedFolder() {
        char tmpl[] = "/tmp/velm-desk-XXXXXX";
        path = ::mkdtemp(tmpl);
        ::chmod(path.c_str(), 0755);
    }
    ~SharedFolder() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

// The environment of a program run as "nobody" on the test display: the display's
// key (if it has one) copied where that user can read it, no folders of root's.
testenv::EnvChanges nobodyOnTheDisplay(const SharedFolder& shared, const std::string& pipe) {
    testenv::EnvChanges env = {{"VELM_PIPE_PATH", pipe},
                               {"HOME", "/nonexistent"},
                               {"XDG_RUNTIME_DIR", std::nullopt},
                               {"ASAN_OPTIONS", "detect_leaks=0"}};
    if (const char* key = std::getenv("XAUTHORITY"); key && fs::exists(key)) {
        const std::string copy = shared.path + "/display-key";
        fs::copy_file(key, copy, fs::copy_options::overwrite_existing);
        ::chmod(copy.c_str(), 0644);
        env["XAUTHORITY"] = copy;
    }
    return env;
}

const std::vector<std::string> kAsNobody = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};

}  // namespace

TEST(ServiceDesktopProcess, RunsBesideTheServiceAndEndsWhenItStops) {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under Xvfb (make test does)";
    // A hub the service knows, so that the window has a row to show.
    HubSimProcess hub("[hub]\nserial = SVCPROC01\nname = ProcessHub\n[listen]\naddress = 127.0.0.1\nport = 0\n"
                      "tls = 0\n[groups]\ngroup = number=1 flags=1 portmask=1\n[devices]\n"
                      "device = address=1401 vendor_id=0x1234 product_id=0x5678 vendor=Acme product=Disk group=1\n");
    ASSERT_TRUE(hub.start()) << hub.logText();
    const std::string folder = testenv::path("desktop-service");
    fs::create_directories(folder);
    writeFile(folder + "/velm.ini", "[General]\nAutoFind=0\nEncryptAll=0\n[Settings]\nClientId=process-pc\n"
                                    "ManualHubs=" + hub.manualHubList() + "\n");
    fs::permissions(folder + "/velm.ini", fs::perms::owner_read | fs::perms::owner_write,
                    fs::perm_options::replace);
    testenv::ServiceInstance service("desktop-service");
    ASSERT_TRUE(service.ready()) << service.log();

    const std::string out = testenv::path("desktop-service.out");
    testenv::ChildProcess desktop({testenv::buildDir() + "/velmmanager"}, testenv::ChildOptions().output(out, out));
    // The service-mode window, shown (no prompt: the service has a client id).
    EXPECT_TRUE(testenv::waitFor([&] { return !windowsOf(desktop.pid(), "^Velmora\u00ae Manager - SERVICE MODE$").empty(); }))
        << readFile(out);
    // The hub's login reached the service, and the desktop polls it: it stays.
    EXPECT_TRUE(hub.waitForLog({"rx ", " type=11 "})) << service.log();
    EXPECT_FALSE(desktop.waitExit(2s)) << readFile(out);

    EXPECT_EQ(service.process().stop(), 0);
    const auto status = desktop.waitExit(testenv::kPatience);
    ASSERT_TRUE(status) << readFile(out);
    EXPECT_EQ(*status, 0) << readFile(out);
    // Ended without a word.
    EXPECT_EQ(readFile(out).find("Velmora"), std::string::npos) << readFile(out);
}

// A service run by root, a desktop started by another user: the service refuses
// that user, who gets the administrator message and no window.
TEST(ServiceDesktopProcess, AnotherUserIsToldToRunAsAdministrator) {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under Xvfb (make test does)";
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the desktop as another user";
    if (std::system("command -v setpriv >/dev/null 2>&1") != 0) GTEST_SKIP() << "setpriv is not installed";
    SharedFolder shared;
    const std::string pipe = shared.path + "/pipe";
    testenv::ServiceInstance service("other-user-service", pipe);
    ASSERT_TRUE(service.ready()) << service.log();
    // As the system-wide socket is: open to every local user.
    ASSERT_EQ(::chmod(pipe.c_str(), 0666), 0);

    std::vector<std::string> argv = kAsNobody;
    argv.push_back(testenv::buildDir() + "/velmmanager");
    const auto run = testenv::runProgram(argv, nobodyOnTheDisplay(shared, pipe), 60s);
    EXPECT_FALSE(run.timedOut);
    EXPECT_EQ(run.exitCode, 0) << run.err;
    // Its standard output is a file here, so the message is written there rather
    // than shown in a box.
    EXPECT_EQ(run.out, "Please run the Velmora Manager as Administrator to configure the service\n") << run.err;
    EXPECT_TRUE(service.process().running());
}

// A socket at the pipe's path served by another user could be anyone's: the
// desktop sends it nothing and starts as the ordinary desktop.
TEST(ServiceDesktopProcess, APipeOfAnotherUserIsNotTheService) {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under Xvfb (make test does)";
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to serve the pipe as another user";
    if (std::system("command -v setpriv >/dev/null 2>&1") != 0) GTEST_SKIP() << "setpriv is not installed";
    SharedFolder shared;
    ::chmod(shared.path.c_str(), 01777);  // the other user makes its socket here
    const std::string pipe = shared.path + "/pipe";
    const std::string record = shared.path + "/requests";
    std::vector<std::string> argv = kAsNobody;
    argv.insert(argv.end(), {testenv::buildDir() + "/pipepeer", "--reply", "TRUE", "--record", record, "--ready",
                             shared.path + "/ready"});
    testenv::ChildProcess squatter(argv, testenv::ChildOptions().environment({{"VELM_PIPE_PATH", pipe}}));
    ASSERT_TRUE(testenv::waitFor([&] { return fs::exists(shared.path + "/ready"); }));

    const std::string out = testenv::path("squatted.out");
    testenv::ChildProcess desktop({testenv::buildDir() + "/velmmanager"},
                                  testenv::ChildOptions().environment({{"VELM_PIPE_PATH", pipe}}).output(out, out));
    // The ordinary desktop's window or its client-id prompt (the window's title
    // has the registered sign, the prompt's not): the program went past the point
    // where it looks for a service.
    ASSERT_TRUE(testenv::waitFor([&] { return !windowsOf(desktop.pid(), "^Velmora(\u00ae)? Manager$").empty(); }))
        << readFile(out);
    EXPECT_TRUE(windowsOf(desktop.pid(), "SERVICE MODE").empty());
    EXPECT_EQ(readFile(record), "");
    EXPECT_TRUE(squatter.running());
}
