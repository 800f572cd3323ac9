// hubsim: the stand-in hub for the manager's tests.
//   hubsim --scenario FILE --log FILE [--ready FILE] [--control SOCKET]
// Listens as the scenario says, writes "port=P" (and "port6=Q", and with several
// IPv4 listeners "ports=P,P2,...") to the ready file
// once it accepts links, logs every message it receives, takes commands on the
// control socket (see HubSim.h), and ends on SIGTERM.

#include <fcntl.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "tests/tools/hubsim/HubSim.h"
#include "tests/tools/hubsim/MessageLog.h"
#include "tests/tools/hubsim/Scenario.h"

namespace {

int g_stopPipe[2] = {-1, -1};

void onStopSignal(int) {
    const char c = 1;
    [[maybe_unused]] ssize_t n = ::write(g_stopPipe[1], &c, 1);
}

bool writeReadyFile(const std::string& path, const std::vector<int>& ports, int port6) {
    const std::string tmp = path + ".tmp";
    {
        std::ofstream out(tmp);
        out << "port=" << ports.front() << "\n";
        if (port6) out << "port6=" << port6 << "\n";
        if (ports.size() > 1) {
            out << "ports=";
            for (size_t i = 0; i < ports.size(); ++i) out << (i ? "," : "") << ports[i];
            out << "\n";
        }
        if (!out) return false;
    }
    return std::rename(tmp.c_str(), path.c_str()) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::string scenarioPath, logPath, readyPath, controlPath;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string opt = argv[i];
        if (opt == "--scenario")
            scenarioPath = argv[i + 1];
        else if (opt == "--log")
            logPath = argv[i + 1];
        else if (opt == "--ready")
            readyPath = argv[i + 1];
        else if (opt == "--control")
            controlPath = argv[i + 1];
        else {
            std::fprintf(stderr, "hubsim: unknown option %s\n", opt.c_str());
            return 2;
        }
    }
    if (scenarioPath.empty() || logPath.empty()) {
        std::fprintf(stderr, "usage: hubsim --scenario FILE --log FILE [--ready FILE] [--control SOCKET]\n");
        return 2;
    }

    Scenario scenario;
    std::string error;
    if (!Scenario::load(scenarioPath, &scenario, &error)) {
        std::fprintf(stderr, "hubsim: %s\n", error.c_str());
        return 2;
    }
    MessageLog log(logPath);
    if (!log.isOk()) {
        std::fprintf(stderr, "hubsim: cannot write %s\n", logPath.c_str());
        return 2;
    }

    ::signal(SIGPIPE, SIG_IGN);
    if (::pipe2(g_stopPipe, O_CLOEXEC) != 0) return 1;
    struct sigaction sa{};
    sa.sa_handler = onStopSignal;
    ::sigaction(SIGTERM, &sa, nullptr);
    ::sigaction(SIGINT, &sa, nullptr);

    HubSim hub(scenario, log);
    if (!hub.start(controlPath, &error)) {
        std::fprintf(stderr, "hubsim: %s\n", error.c_str());
        log.line("error session=0 text=" + error);
        return 1;
    }
    log.line("listening port=" + std::to_string(hub.port()) + " port6=" + std::to_string(hub.port6()));
    if (!readyPath.empty() && !writeReadyFile(readyPath, hub.ports(), hub.port6())) {
        std::fprintf(stderr, "hubsim: cannot write %s\n", readyPath.c_str());
        return 1;
    }
    hub.run(g_stopPipe[0]);
    log.line("stopped");
    return 0;
}
