// driversim: the stand-in driver host for the manager's relay tests.
//   driversim --log FILE [--control SOCKET] [--version N] [--name N] [--device-dir DIR]
// Serves the device interface at DIR/{925E81BD-...}/N (DIR: --device-dir, else
// $VELM_DEVICE_DIR, else /run/velm/devices; N: "0"), answers logins with version N
// (3 unless told), logs every message it gets, writes "listening path=..." to the log
// once it accepts sessions, takes commands on the control socket (see DriverSim.h),
// and ends on SIGTERM.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/DeviceInterface.h"
#include "tests/tools/driversim/DriverSim.h"

namespace {

int g_stopPipe[2] = {-1, -1};

void onStopSignal(int) {
    const char c = 1;
    [[maybe_unused]] ssize_t n = ::write(g_stopPipe[1], &c, 1);
}

}  // namespace

int main(int argc, char** argv) {
    std::string logPath, controlPath, name = "0", deviceDir;
    int version = 3;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string opt = argv[i];
        const std::string value = argv[i + 1];
        if (opt == "--log")
            logPath = value;
        else if (opt == "--control")
            controlPath = value;
        else if (opt == "--version")
            version = std::atoi(value.c_str());
        else if (opt == "--name")
            name = value;
        else if (opt == "--device-dir")
            deviceDir = value;
        else {
            std::fprintf(stderr, "driversim: unknown option %s\n", opt.c_str());
            return 2;
        }
    }
    if (logPath.empty() || name.empty() || name.find('/') != std::string::npos) {
        std::fprintf(stderr, "usage: driversim --log FILE [--control SOCKET] [--version N] [--name N] [--device-dir DIR]\n");
        return 2;
    }
    const std::string folder = deviceDir.empty() ? DeviceInterface::interfaceFolder()
                                                 : deviceDir + "/" + DeviceInterface::kInterfaceClass;

    ::signal(SIGPIPE, SIG_IGN);
    if (::pipe2(g_stopPipe, O_CLOEXEC) != 0) return 1;
    struct sigaction sa{};
    sa.sa_handler = onStopSignal;
    ::sigaction(SIGTERM, &sa, nullptr);
    ::sigaction(SIGINT, &sa, nullptr);

    DriverSim sim(logPath, version);
    std::string error;
    if (!sim.start(folder, name, controlPath, &error)) {
        std::fprintf(stderr, "driversim: %s\n", error.c_str());
        return 1;
    }
    sim.run(g_stopPipe[0]);
    return 0;
}
