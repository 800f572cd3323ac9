// A tiny service for the service manager layer's tests.
//
//   scmservice --service NAME --log FILE [--start-delay-ms N] [--run-ms M]
//              (or --option=value)
//       Runs as the service NAME under the layer's dispatcher: registers a handler
//       that writes "control <code>" to FILE for every control, reports
//       start-pending (wait hint 3000), waits N ms, reports running ("running" in
//       FILE), and stops on a stop control ("stopped" in FILE). With --run-ms it
//       also ends on its own after M ms of running, reporting stopped straight
//       from running, as a service whose work has ended does. Stop and
//       interrogate answer 0, every other control 120. Exit 0 when the dispatcher
//       returned, 2 when it would not run (its error on standard error).
//   scmservice --call OPERATION NAME [COMMAND-LINE]
//       One manager call (open, create, start, stop, delete, query); prints the
//       error code it gave (0 on success).
//   scmservice --raw-control SOCKET CONTROL
//       Sends CONTROL straight to a control socket and prints the answer, or
//       "none" when there was none.

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "platform/ServiceControl.h"

namespace scm = platform::scm;

namespace {

std::string g_name;
std::string g_log;
int g_startDelayMs = 0;
int g_runMs = 0;  // 0: until a stop control
std::mutex g_mutex;
std::condition_variable g_stopped;
bool g_stopRequested = false;

void logLine(const std::string& line) {
    std::lock_guard<std::mutex> lock(g_mutex);
    std::ofstream(g_log, std::ios::app) << line << "\n";
}

void report(unsigned long state, unsigned long waitHint) {
    scm::ServiceStatus status;
    status.currentState = state;
    status.controlsAccepted =
        state == scm::SERVICE_START_PENDING ? 0 : scm::SERVICE_ACCEPT_STOP | scm::SERVICE_ACCEPT_POWEREVENT;
    status.waitHint = waitHint;
    unsigned long error = 0;
    if (!scm::setServiceStatus(status, &error)) logLine("report failed " + std::to_string(error));
}

unsigned long handler(unsigned long control, unsigned long) {
    logLine("control " + std::to_string(control));
    switch (control) {
        case scm::SERVICE_CONTROL_STOP: {
            report(scm::SERVICE_STOP_PENDING, 0);
            std::lock_guard<std::mutex> lock(g_mutex);
            g_stopRequested = true;
            g_stopped.notify_all();
            return 0;
        }
        case scm::SERVICE_CONTROL_INTERROGATE:
            return 0;
        default:
            return scm::kErrorCallNotImplemented;
    }
}

void serviceMain() {
    unsigned long error = 0;
    if (!scm::registerControlHandler(g_name, handler, &error)) {
        logLine("register failed " + std::to_string(error));
        return;
    }
    report(scm::SERVICE_START_PENDING, 3000);
    if (g_startDelayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(g_startDelayMs));
    // Logged before each report: a test that sees the report finds the line.
    logLine("running");
    report(scm::SERVICE_RUNNING, 0);
    {
        std::unique_lock<std::mutex> lock(g_mutex);
        if (g_runMs > 0)
            g_stopped.wait_for(lock, std::chrono::milliseconds(g_runMs), [] { return g_stopRequested; });
        else
            g_stopped.wait(lock, [] { return g_stopRequested; });
    }
    logLine("stopped");
    report(scm::SERVICE_STOPPED, 0);
}

int call(const std::string& op, const std::string& name, const std::string& arg) {
    unsigned long error = 0;
    scm::ServiceStatus status;
    if (op == "open") {
        scm::openManager(&error);
    } else if (op == "create") {
        scm::ServiceConfig config;
        config.commandLine = arg;
        scm::createService(name, config, &error);
    } else if (op == "start") {
        scm::startService(name, &error);
    } else if (op == "stop") {
        scm::controlService(name, scm::SERVICE_CONTROL_STOP, &status, &error);
    } else if (op == "delete") {
        scm::deleteService(name, &error);
    } else if (op == "query") {
        scm::queryStatus(name, &status, &error);
    } else {
        return 2;
    }
    std::printf("%lu\n", error);
    return 0;
}

int rawControl(const std::string& path, uint32_t control) {
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (fd < 0 || path.size() >= sizeof addr.sun_path) return 2;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    uint32_t request[2] = {control, 0};
    uint32_t answer = 0;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::send(fd, request, sizeof request, MSG_NOSIGNAL) != sizeof request ||
        ::recv(fd, &answer, sizeof answer, 0) != sizeof answer) {
        std::printf("none\n");
    } else {
        std::printf("%u\n", answer);
    }
    ::close(fd);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 4 && std::strcmp(argv[1], "--call") == 0) return call(argv[2], argv[3], argc >= 5 ? argv[4] : "");
    if (argc == 4 && std::strcmp(argv[1], "--raw-control") == 0)
        return rawControl(argv[2], static_cast<uint32_t>(std::strtoul(argv[3], nullptr, 10)));
    // Options as "--name value" or "--name=value".
    for (int i = 1; i < argc; ++i) {
        std::string option = argv[i];
        std::string value;
        if (const size_t eq = option.find('='); eq != std::string::npos) {
            value = option.substr(eq + 1);
            option.resize(eq);
        } else if (i + 1 < argc) {
            value = argv[++i];
        }
        if (option == "--service")
            g_name = value;
        else if (option == "--log")
            g_log = value;
        else if (option == "--start-delay-ms")
            g_startDelayMs = std::atoi(value.c_str());
        else if (option == "--run-ms")
            g_runMs = std::atoi(value.c_str());
    }
    if (g_name.empty() || g_log.empty()) {
        std::fprintf(stderr, "usage: scmservice --service NAME --log FILE [--start-delay-ms N] [--run-ms M]\n");
        return 2;
    }
    unsigned long error = 0;
    if (!scm::runDispatcher(g_name, serviceMain, &error)) {
        std::fprintf(stderr, "runDispatcher failed %lu\n", error);
        return 2;
    }
    return 0;
}
