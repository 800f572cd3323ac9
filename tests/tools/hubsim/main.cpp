// hubsim: the stand-in hub for the manager's tests.
//   hubsim --scenario FILE --log FILE [--ready FILE] [--control SOCKET]
//          [--flood-records N | --flood-messages N]
// Listens as the scenario says, writes "port=P" (and "port6=Q", and with several
// IPv4 listeners "ports=P,P2,...") to the ready file
// once it accepts links, logs every message it receives, takes commands on the
// control socket (see HubSim.h), and ends on SIGTERM. "hubsim --help" prints the
// usage with a summary of the scenario's keys (Scenario.h has them all).

#include <fcntl.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "tests/tools/hubsim/HubSim.h"
#include "tests/tools/hubsim/MessageLog.h"
#include "tests/tools/hubsim/Scenario.h"

namespace {

// Self-pipe for stopping: the signal handler writes one byte to the write end, and `hub.run` is
// handed the read end. Both ends stay -1 until `pipe2` in `main` succeeds.
int g_stopPipe[2] = {-1, -1};

// Only `write()` is called here because it is async-signal-safe. The result is ignored: one byte,
// or bytes already waiting from an earlier signal, is enough to make the read end readable.
void onStopSignal(int) {
    const char c = 1;
    [[maybe_unused]] ssize_t n = ::write(g_stopPipe[1], &c, 1);
}

// Printed to stdout for a lone `--help`, and to stderr when `--scenario` or `--log` is missing.
const char* const kUsage =
    "usage: hubsim --scenario FILE --log FILE [--ready FILE] [--control SOCKET]\n"
    "              [--flood-records N | --flood-messages N]\n"
    "\n"
    "Once a client's login completes and the scenario's groups and devices are announced, the\n"
    "hub sends as fast as the link takes them (one log line when all are sent):\n"
    "  --flood-records N   N device records (type 19) of 200 further devices, round after round\n"
    "  --flood-messages N  N hub messages (type 27)\n"
    "\n"
    "Scenario file (see tests/tools/hubsim/Scenario.h for every key):\n"
    "  [hub]      serial, name, model, interface, version (major.minor.revision; above 3.8 the\n"
    "             manager sends isochronous requests as type 84 and takes IN data in batches),\n"
    "             build, protocol, server_error, login_length, remote_admin, answer_login,\n"
    "             answer_keepalive, keepalive_ms, keepalive_delay_ms,\n"
    "             power_result, answer_bulk, log_transfers\n"
    "  [listen]   address, port, address6, port6, count, tls, cert, key, tls_version, ciphers,\n"
    "             compression_limit\n"
    "  [on_connect] send = type=N address=A payload=hex:..|text:..|repeat:BB:N|hexpad:..:N|random:N\n"
    "  [groups]   group = number=N flags=F portmask=M nickname=T bind_result=R unbind_result=R ...\n"
    "  [devices]  device = address=A vendor_id=V product_id=P vendor=T product=T serial=T group=G\n"
    "             usb=full|high|super ... (usb=: a simulated USB device behind the hub)\n"
    "\n"
    "Simulated devices (usb=): full and high speed: bulk loopback 0x01 -> 0x81, interrupt IN\n"
    "0x82 (a 4-byte counter every 8 ms), isochronous loopback 0x03 -> 0x83 (interface 1,\n"
    "alternate 1); super speed: bulk loopback 0x01 -> 0x81 with companion descriptors and a BOS.\n"
    "Standard control requests are answered, class and vendor requests stall. Control socket:\n"
    "  usb <address> delay <ms> | usb <address> stall <endpoint> | usb <address> report\n"
    "  misbehave close_mid_frame (unplug the hub mid-transfer), flood_records | flood_messages |\n"
    "  flood_keepalives (200 device records, hub messages, or keepalives while reading nothing,\n"
    "  again and again until the link ends), device, group,\n"
    "  send\n"
    "  misbehave hold_binds | misbehave release_binds (answer device and group bind requests late)\n"
    "  misbehave hold_unbinds | misbehave release_unbinds (the same for unbind requests)\n";

// Writes `path.tmp` and then renames it over `path`, so a test polling for the ready file sees it
// whole or not at all. `ports` must hold at least one port. Example: ports {4000, 4001} with
// `port6` 0 gives `port=4000` and `ports=4000,4001`; the `port6` line is left out when it is 0.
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
        // A failed open or write leaves the stream bad, and then the temporary file is not
        // renamed.
        if (!out) return false;
    }
    return std::rename(tmp.c_str(), path.c_str()) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::string scenarioPath, logPath, readyPath, controlPath;
    HubSession::Flood flood;
    if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    // Options are read as name/value pairs, so `i` steps by two. A last argument with no value
    // after it fails `i + 1 < argc` and is never looked at. For example, with argc 4 only
    // `argv[1]` is read as an option.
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
        else if (opt == "--flood-records" || opt == "--flood-messages") {
            // `errno` is reset so that ERANGE from an overflowing count can be told apart from a
            // stale value. An empty argument or trailing characters after the digits are also
            // refused.
            char* end = nullptr;
            errno = 0;
            flood.count = std::strtoull(argv[i + 1], &end, 10);
            // When both flood options are given, the later one sets both count and kind.
            flood.kind = opt == "--flood-records" ? HubSession::Flood::Records : HubSession::Flood::Messages;
            if (errno || !*argv[i + 1] || *end) {
                std::fprintf(stderr, "hubsim: %s takes a count, not %s\n", opt.c_str(), argv[i + 1]);
                return 2;
            }
        }
        else {
            std::fprintf(stderr, "hubsim: unknown option %s\n", opt.c_str());
            return 2;
        }
    }
    if (scenarioPath.empty() || logPath.empty()) {
        std::fputs(kUsage, stderr);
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
    // The pipe exists before the handlers are installed, so a signal never finds the write end at
    // -1. O_CLOEXEC keeps both ends out of any program this process executes.
    if (::pipe2(g_stopPipe, O_CLOEXEC) != 0) return 1;
    // Zero-initialised: no flags and no blocked signals. SIGTERM and SIGINT share the one handler.
    struct sigaction sa{};
    sa.sa_handler = onStopSignal;
    ::sigaction(SIGTERM, &sa, nullptr);
    ::sigaction(SIGINT, &sa, nullptr);

    // The flood is set on the hub before `start()`, which opens the listeners and the control
    // socket.
    HubSim hub(scenario, log);
    hub.floodAfterLogin(flood);
    // A start failure goes both to stderr and to the message log, under session 0.
    if (!hub.start(controlPath, &error)) {
        std::fprintf(stderr, "hubsim: %s\n", error.c_str());
        log.line("error session=0 text=" + error);
        return 1;
    }
    log.line("listening port=" + std::to_string(hub.port()) + " port6=" + std::to_string(hub.port6()));
    // The ready file is written only after `start()` succeeded, so its appearance tells a test
    // that the listeners accept links.
    if (!readyPath.empty() && !writeReadyFile(readyPath, hub.ports(), hub.port6())) {
        std::fprintf(stderr, "hubsim: cannot write %s\n", readyPath.c_str());
        return 1;
    }
    // Blocks in the hub's loop with the pipe's read end. Once `run` returns, "stopped" is logged
    // and the process exits with 0.
    hub.run(g_stopPipe[0]);
    log.line("stopped");
    return 0;
}
