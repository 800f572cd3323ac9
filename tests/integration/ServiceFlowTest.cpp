// The background service as an administrator meets it: "velmmanager -i" installs
// and starts it through the file-based service manager in this test's folder, the
// command tool talks to it over the pipe, "-u" stops and removes it; stop
// controls, through the control socket and as SIGTERM, end it exactly once.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "manager/service/WindowsService.h"
#include "platform/RegistryKey.h"
#include "platform/ServiceControl.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/FileText.h"
#include "tests/support/ScopedEnv.h"
#include "tests/support/ServiceInstance.h"
#include "tests/support/SyslogCapture.h"
#include "tests/support/TestEnv.h"

namespace scm = platform::scm;
using namespace std::chrono_literals;

namespace {

const char* kInstalled =
    "Orvanto Velmora Manager service installed and started successfully. Run the Manager again to control the service";
const char* kRemoved = "Successfully removed the Orvanto Velmora Manager service";
const char* kNeedsRoot = "only root installs the service";

size_t count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
    return n;
}

scm::ServiceStatus status() {
    scm::ServiceStatus s;
    unsigned long error = 0;
    if (!scm::queryStatus(WindowsService::kServiceName, &s, &error)) s.currentState = 0;
    return s;
}

// The service's own folder: its settings and log, named on the install line.
struct ServiceFolder {
    explicit ServiceFolder(const std::string& name) : folder(testenv::path(name)) {
        std::filesystem::create_directories(folder);
        std::filesystem::remove(std::getenv("VELM_PIPE_PATH"));
    }
    std::vector<std::string> installArgs() const { return {"-i", "-e", "-c", folder + "/velm.ini", "-l", log()}; }
    std::string log() const { return folder + "/velm.log"; }
    std::string folder;
};

// Waits until the service has reported stopped and its process has ended.
bool waitStopped(long pid) {
    return testenv::waitFor([&] { return status().currentState == scm::SERVICE_STOPPED && testenv::processGone(pid); });
}

// Leaves no service behind when a test fails half-way.
struct RemoveAtEnd {
    ~RemoveAtEnd() {
        const scm::ServiceStatus s = status();
        if (s.processId > 0 && !testenv::processGone(s.processId)) ::kill(static_cast<pid_t>(s.processId), SIGKILL);
        unsigned long error = 0;
        scm::deleteService(WindowsService::kServiceName, &error);
    }
};

}  // namespace

TEST(ServiceFlow, InstallCommandAndUninstallAsAnAdministrator) {
    if (::geteuid() != 0) GTEST_SKIP() << kNeedsRoot;
    RemoveAtEnd cleanup;
    const ServiceFolder service("whole-flow");
    const std::string results = testenv::path("whole-flow-results");
    std::filesystem::create_directories(results);

    // Every step runs in the capturing child, so that the service that the first
    // step starts sends its event-log records into the capture as well. The
    // results go to files for the checks below.
    auto flow = [&] {
        // The capture's /dev holds only its log socket; the service manager gives
        // the service /dev/null for its standard streams.
        if (::access("/dev/null", F_OK) != 0) ::mknod("/dev/null", S_IFCHR | 0666, makedev(1, 3));
        const std::vector<std::vector<std::string>> steps = {
            service.installArgs(), {"-t", "IS SERVICE"}, {"-t", "LIST"}, {"-i"}, {"-u"}, {"-u"},
        };
        long pid = 0;
        for (size_t i = 0; i < steps.size(); ++i) {
            const testenv::RunResult r = testenv::commandTool(steps[i]);
            writeFile(results + "/" + std::to_string(i), std::to_string(r.exitCode) + "\n" + r.out);
            if (i == 0) pid = status().processId;
        }
        // The last record is sent after the stopped report that "-u" waits for.
        if (pid > 0) testenv::waitFor([&] { return testenv::processGone(pid); });
    };
    const auto records = testenv::captureSyslog(flow);
    if (!records) flow();  // no private /dev on this machine: the flow without its records

    struct Step {
        const char* name;
        int exitCode;
        std::string output;  // what the output holds; "" for none at all
    };
    const Step steps[] = {
        {"install", 0, kInstalled},
        {"is service", 0, "TRUE"},
        {"list", 0, ""},
        {"second install", 0, "Velmora Manager is already running as a service"},
        {"uninstall", 0, kRemoved},
        // Nothing is installed: stopping and removing it are done already.
        {"second uninstall", 0, ""},
    };
    for (size_t i = 0; i < std::size(steps); ++i) {
        SCOPED_TRACE(steps[i].name);
        const std::string text = readFile(results + "/" + std::to_string(i));
        const size_t nl = text.find('\n');
        ASSERT_NE(nl, std::string::npos);
        EXPECT_EQ(std::stoi(text.substr(0, nl)), steps[i].exitCode) << text;
        const std::string out = text.substr(nl + 1);
        if (steps[i].output.empty()) {
            if (i == 5) {
                EXPECT_EQ(out, "");
            }
        } else {
            EXPECT_NE(out.find(steps[i].output), std::string::npos) << out;
        }
        EXPECT_EQ(out.find("ERROR"), std::string::npos) << out;
    }

    // The instance ran with the installing line's settings and log, and is gone.
    const std::string log = readFile(service.log());
    EXPECT_NE(log.find("INFO  :Using config at " + service.folder + "/velm.ini\r\n"), std::string::npos) << log;
    EXPECT_NE(log.find("Velmora Manager is running as a service"), std::string::npos) << log;
    unsigned long error = 0;
    EXPECT_FALSE(scm::serviceExists(WindowsService::kServiceName, &error));
    EXPECT_EQ(error, scm::kErrorServiceDoesNotExist);
    EXPECT_FALSE(WindowsService().isInstalled());

    if (!records) GTEST_SKIP() << "no private mount namespace: event-log records not captured";
    std::vector<std::string> events;
    for (const std::string& r : *records)
        if (r.find("Orvanto Velmora Manager[") != std::string::npos) events.push_back(r.substr(r.find("]: ") + 3));
    EXPECT_EQ(events, (std::vector<std::string>{"Orvanto Velmora service: started successfully.",
                                                "Orvanto Velmora service: stopped successfully."}));
}

// Without root the service manager refuses; the marker written before the attempt
// goes again, and where even the marker cannot be written the tool says so. Root
// hands the run to another user; anybody else is that user already.
TEST(ServiceFlow, InstallWithoutRootIsRefused) {
    constexpr uid_t kNobody = 65534;
    const bool root = ::geteuid() == 0;
    // A registry the installing user may write, and one it may not. The other user
    // cannot reach this test's private folder, so root gives it one outside.
    std::string shared = testenv::path("registries");
    if (root) {
        shared = "/tmp/velm-registry-XXXXXX";
        ASSERT_TRUE(::mkdtemp(shared.data()));
        ASSERT_EQ(::chmod(shared.c_str(), 0755), 0);
    } else {
        ASSERT_EQ(::mkdir(shared.c_str(), 0755), 0);
    }
    const std::string writable = shared + "/registry";
    ASSERT_EQ(::mkdir(writable.c_str(), 0755), 0);
    std::string closed = std::getenv("VELM_REGISTRY_DIR");
    if (root) {
        ASSERT_EQ(::chown(writable.c_str(), kNobody, kNobody), 0);
    } else {
        closed = shared + "/closed";
        ASSERT_EQ(::mkdir(closed.c_str(), 0555), 0);
    }

    std::vector<std::string> command = {testenv::buildDir() + "/velmmanager", "-i"};
    if (root)
        command.insert(command.begin(), {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"});
    struct Case {
        const char* name;
        std::string registry;
        std::string output;
    };
    const Case cases[] = {
        {"marker written", writable,
         "Orvanto Velmora Manager service OpenSCManager failed, error 5 (Permission denied)\n"
         "Try running as an administrator\n"},
        {"marker cannot be written", closed,
         "Orvanto Velmora Manager service cannot write its installed marker\nTry running as an administrator\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const testenv::RunResult r = testenv::runProgram(
            command, {{"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}, {"VELM_REGISTRY_DIR", c.registry}},
            60s);
        EXPECT_EQ(r.exitCode, 3) << r.out << r.err;
        EXPECT_EQ(r.out, c.output);
    }
    {
        ScopedEnv registry("VELM_REGISTRY_DIR", writable);
        auto key = platform::RegistryKey::open(platform::RegistryRoot::LocalMachine, WindowsService::kMarkerKey);
        ASSERT_TRUE(key);
        uint32_t value = 7;
        EXPECT_TRUE(key->readDword("Installed", value));
        EXPECT_EQ(value, 0u);
    }
    unsigned long error = 0;
    EXPECT_FALSE(scm::serviceExists(WindowsService::kServiceName, &error));
    std::error_code ec;
    if (root) std::filesystem::remove_all(shared, ec);
}

TEST(ServiceFlow, StopControlsEndTheServiceOnce) {
    if (::geteuid() != 0) GTEST_SKIP() << kNeedsRoot;
    struct Case {
        const char* name;
        bool signal;
    };
    const Case cases[] = {{"control socket", false}, {"SIGTERM", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RemoveAtEnd cleanup;
        const ServiceFolder service(std::string("stop-") + (c.signal ? "signal" : "control"));
        const testenv::RunResult installed = testenv::commandTool(service.installArgs());
        ASSERT_EQ(installed.exitCode, 0) << installed.out << installed.err;
        const scm::ServiceStatus running = status();
        ASSERT_EQ(running.currentState, scm::SERVICE_RUNNING);
        ASSERT_GT(running.processId, 0);
        ASSERT_TRUE(testenv::waitFor(
            [&] { return readFile(service.log()).find("is running as a service") != std::string::npos; }));

        // A control the service does not know is refused and changes nothing.
        scm::ServiceStatus after;
        unsigned long error = 0;
        EXPECT_FALSE(scm::controlService(WindowsService::kServiceName, 2 /* pause */, &after, &error));
        EXPECT_EQ(error, scm::kErrorCallNotImplemented);
        EXPECT_EQ(status().currentState, scm::SERVICE_RUNNING);

        if (c.signal) {
            ASSERT_EQ(::kill(static_cast<pid_t>(running.processId), SIGTERM), 0);
        } else {
            ASSERT_TRUE(scm::controlService(WindowsService::kServiceName, scm::SERVICE_CONTROL_STOP, &after, &error))
                << error;
        }
        ASSERT_TRUE(waitStopped(running.processId)) << readFile(service.log());

        const std::string log = readFile(service.log());
        EXPECT_EQ(count(log, "INFO  :Service control stop request 1\r\n"), 1u) << log;
        EXPECT_EQ(count(log, "Service control stop request 2"), 0u) << log;
        EXPECT_EQ(count(log, "INFO  :Service stopped 1\r\n"), 1u) << log;

        const testenv::RunResult removed = testenv::commandTool({"-u"});
        EXPECT_EQ(removed.exitCode, 0) << removed.out;
        EXPECT_NE(removed.out.find(kRemoved), std::string::npos) << removed.out;
    }
}

// The service reports running before its application exists; a stop sent the
// moment it does must still end it.
TEST(ServiceFlow, StopDuringStartIsNotLost) {
    if (::geteuid() != 0) GTEST_SKIP() << kNeedsRoot;
    RemoveAtEnd cleanup;
    const ServiceFolder service("stop-during-start");
    ASSERT_EQ(testenv::commandTool(service.installArgs()).exitCode, 0);
    const long first = status().processId;
    unsigned long error = 0;
    scm::ServiceStatus after;
    ASSERT_TRUE(scm::controlService(WindowsService::kServiceName, scm::SERVICE_CONTROL_STOP, &after, &error)) << error;
    ASSERT_TRUE(waitStopped(first));

    // The tool starts the registered service again; the stop goes out as soon as
    // the service manager sees it running.
    testenv::ChildProcess starter({testenv::buildDir() + "/velmmanager", "-i"},
                                  testenv::ChildOptions().environment(testenv::headless()));
    scm::ServiceStatus seen;
    ASSERT_TRUE(testenv::waitFor(
        [&] {
            seen = status();
            return seen.currentState == scm::SERVICE_RUNNING && seen.processId != first;
        },
        testenv::kPatience, 1ms));
    ASSERT_TRUE(scm::controlService(WindowsService::kServiceName, scm::SERVICE_CONTROL_STOP, &after, &error)) << error;
    ASSERT_TRUE(waitStopped(seen.processId)) << readFile(service.log());
    starter.waitExit(testenv::kPatience);

    // Both runs answered their one stop.
    const std::string log = readFile(service.log());
    EXPECT_EQ(count(log, "INFO  :Service control stop request 1\r\n"), 2u) << log;
    EXPECT_EQ(count(log, "INFO  :Service stopped 1\r\n"), 2u) << log;
    EXPECT_EQ(testenv::commandTool({"-u"}).exitCode, 0);
}
