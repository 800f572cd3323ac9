#include "driver/host/DriverHost.h"

#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <syslog.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <optional>

#include "driver/host/DeviceServer.h"
#include "driver/host/HostNameSpace.h"
#include "driver/host/TestControl.h"
#include "driver/usbstack/ControlText.h"
#include "driver/usbstack/UsbStack.h"
#include "platform/RegistryKey.h"

namespace drvhost {
namespace {

int syslogPriority(const std::string& line) {
    if (line.find("] ERROR:") != std::string::npos) return LOG_ERR;
    if (line.find("] WARN :") != std::string::npos) return LOG_WARNING;
    return LOG_INFO;
}

std::u16string utf16(const std::string& ascii) { return std::u16string(ascii.begin(), ascii.end()); }

std::string upper(std::string text) {
    for (char& c : text)
        if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    return text;
}

}  // namespace

std::string DriverHost::parametersKeyPath(const std::string& serviceName) {
    return "System\\CurrentControlSet\\Services\\" + serviceName + "\\Parameters";
}

std::string DriverHost::defaultDeviceDir() {
    const char* dir = std::getenv("VELM_DEVICE_DIR");
    return dir && *dir ? dir : "/run/velm/devices";
}

const char* const DriverHost::kHostControllerClassKey =
    "SYSTEM\\CurrentControlSet\\Control\\Class\\{36fc9e60-c465-11cf-8056-444553540000}";

bool DriverHost::recordInstalledDriver(const std::string& hardwareId, const std::string& version, std::string* why) {
    auto classKey = platform::RegistryKey::create(platform::RegistryRoot::LocalMachine, kHostControllerClassKey);
    if (!classKey) {
        if (why) *why = "cannot create the setup class key";
        return false;
    }
    // Other controllers' entries share the class key: ours is found by its id, and
    // a new one takes the first number no entry uses.
    std::optional<platform::RegistryKey> entry;
    std::vector<std::string> taken;
    for (const auto& name : classKey->subkeyNames()) {
        taken.push_back(upper(name));
        auto sub = classKey->openSubkey(name);
        std::string id;
        if (sub && sub->readString("MatchingDeviceId", id) && upper(id) == upper(hardwareId)) {
            entry = std::move(sub);
            break;
        }
    }
    for (unsigned n = 0; !entry && n < 10000; ++n) {
        char name[8];
        std::snprintf(name, sizeof name, "%04u", n);
        if (std::find(taken.begin(), taken.end(), name) != taken.end()) continue;
        entry = platform::RegistryKey::create(platform::RegistryRoot::LocalMachine,
                                              std::string(kHostControllerClassKey) + "\\" + name);
        if (!entry) break;
    }
    if (!entry || !entry->writeString("MatchingDeviceId", hardwareId) || !entry->writeString("DriverVersion", version)) {
        if (why) *why = "cannot write the driver's entry under the setup class";
        return false;
    }
    return true;
}

DriverHost::DriverHost(DriverBinding binding, HostOptions options)
    : binding_(std::move(binding)), options_(std::move(options)) {
    if (options_.deviceDir.empty()) options_.deviceDir = defaultDeviceDir();
}

DriverHost::~DriverHost() { stop(); }

void DriverHost::log(const std::string& line) {
    if (options_.syslog)
        ::syslog(LOG_INFO, "%s", line.c_str());
    else
        std::fprintf(stderr, "%s: %s\n", binding_.serviceName.c_str(), line.c_str());
}

bool DriverHost::start(std::string* why) {
    if (!binding_.entry) {
        if (why) *why = "no driver";
        return false;
    }
    if (!binding_.hardwareId.empty()) {
        // Not fatal: the driver runs without it; only the manager's report of the
        // installed version is missing.
        std::string failed;
        if (!recordInstalledDriver(binding_.hardwareId, binding_.driverVersion, &failed)) log(failed);
    }
    auto hostLog = [this](const std::string& line) { log(line); };
    names_ = std::make_shared<HostNameSpace>(options_.deviceDir, hostLog);
    kmodel::FrameworkOptions fo;
    fo.names = names_;
    fo.printToStderr = !options_.syslog;
    if (options_.syslog) fo.lineSink = [](const std::string& line) { ::syslog(syslogPriority(line), "%s", line.c_str()); };
    framework_ = std::make_unique<kmodel::Framework>(std::move(fo));

    // The loader's path for the driver's service; the framework takes the machine
    // root off it and finds the Parameters key below.
    const std::u16string registryPath =
        u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\" + utf16(binding_.serviceName);
    NTSTATUS status = framework_->loadDriver(binding_.entry, registryPath);
    char text[64];
    if (!NT_SUCCESS(status)) {
        std::snprintf(text, sizeof text, "0x%08x", unsigned(status));
        if (why) *why = std::string("the driver did not load: ") + text;
        framework_.reset();
        names_.reset();
        return false;
    }
    status = framework_->addDevice(&device_);
    if (!NT_SUCCESS(status) || !device_) {
        std::snprintf(text, sizeof text, "0x%08x", unsigned(status));
        if (why) *why = std::string("the driver's device-add failed: ") + text;
        device_ = nullptr;
        framework_.reset();
        names_.reset();
        return false;
    }
    Connection::Observe observe;
    if (!options_.controlPath.empty() && binding_.describeControl)
        observe = [this](uint32_t code, const uint8_t* input, uint32_t length) { keepControl(code, input, length); };
    for (const auto& i : names_->interfaces()) {
        auto server = std::make_unique<DeviceServer>(
            static_cast<WDFDEVICE>(const_cast<void*>(i.device)), i.listenFd, i.path, hostLog, binding_.handleClosed,
            options_.closeGrace, observe);
        if (!server->start()) {
            if (why) *why = "cannot serve " + i.path;
            stop();
            return false;
        }
        log("listening path=" + i.path);
        servers_.push_back(std::move(server));
    }
    kmodel::UcxControllerView controller;
    if (kmodel::ucxController(device_, &controller) && controller.rootHub) {
        // The USB stack stands where the operating system's would: above the root hub.
        usbstack::StackOptions so;
        so.log = hostLog;
        stack_ = std::make_unique<usbstack::UsbStack>(device_, so);
        std::string failed;
        if (!stack_->start(&failed)) {
            if (why) *why = "the USB stack did not start: " + failed;
            stop();
            return false;
        }
    }
    if (!options_.controlPath.empty()) {
        control_ = std::make_unique<TestControl>(
            options_.controlPath, [this](const std::string& line) { return command(line); }, hostLog);
        if (!control_->start(why)) {
            control_.reset();
            stop();
            return false;
        }
        log("control path=" + options_.controlPath);
    }
    return true;
}

void DriverHost::stop() {
    // The stack first: its devices are removed while the driver and its clients
    // still run, and control clients waiting on it are woken.
    if (stack_) {
        stack_->stop();
        for (const auto& f : stack_->faults()) log("usbstack: FAULT " + f);
    }
    if (control_) control_->stop();
    // Clients first: their cancelled requests are answered while the driver still
    // runs, and each handle's close reaches the driver.
    for (auto& s : servers_) s->stop();
    servers_.clear();
    control_.reset();
    stack_.reset();
    if (framework_) {
        framework_->unload();
        framework_.reset();
    }
    device_ = nullptr;
    names_.reset();
}

std::vector<std::string> DriverHost::interfacePaths() const {
    std::vector<std::string> out;
    for (auto& s : servers_) out.push_back(s->path());
    return out;
}

std::string DriverHost::command(const std::string& line) {
    // Only "status", "controls" and "cancel-controls" are the host's own: every other line goes to
    // the stack as it is, so that a submit's data (up to megabytes of hex) is
    // decoded once.
    const size_t verb = line.find_first_not_of(' ');
    const auto is = [&](std::string_view word) {
        return verb != std::string::npos && line.compare(verb, word.size(), word) == 0 &&
               (line.size() == verb + word.size() || line[verb + word.size()] == ' ');
    };
    if (is("cancel-controls")) {
        // cancel-controls code=<n>: what a client's parked requests meet when the
        // system cancels them under it.
        const size_t at = line.find("code=", verb);
        char* end = nullptr;
        const unsigned long code = at == std::string::npos ? 0 : std::strtoul(line.c_str() + at + 5, &end, 0);
        if (at == std::string::npos || end == line.c_str() + at + 5 || (*end && *end != ' ') || code > 0xFFFFFFFFul)
            return "error cancel-controls takes code=<n>";
        size_t cancelled = 0;
        for (auto& s : servers_) cancelled += s->cancelControls(uint32_t(code));
        return "ok cancelled=" + std::to_string(cancelled);
    }
    if (stack_ && !is("status") && !is("controls")) return stack_->command(line);
    std::string why;
    const auto cmd = usbstack::parseCommand(line, &why);
    if (!cmd) return "error " + why;
    if (cmd->kind == usbstack::Command::Kind::Status) {
        size_t connections = 0, outstanding = 0;
        std::string paths;
        for (auto& s : servers_) {
            connections += s->connections();
            outstanding += s->outstanding();
            paths += (paths.empty() ? "" : ",") + s->path();
        }
        return "ok connections=" + std::to_string(connections) + " outstanding=" + std::to_string(outstanding) +
               " interfaces=" + paths;
    }
    if (cmd->kind == usbstack::Command::Kind::Controls) {
        std::lock_guard g(controlsLock_);
        std::string out = "ok count=" + std::to_string(controls_.size()) + " dropped=" + std::to_string(controlsDropped_);
        for (const auto& c : controls_) out += " ; " + c;
        return out;
    }
    if (stack_) return stack_->command(line);
    // A driver without a root hub (the tests' small drivers) has no USB stack above it.
    if (cmd->kind == usbstack::Command::Kind::List) return "ok devices=0";
    return "error no USB stack";
}

void DriverHost::keepControl(uint32_t code, const uint8_t* input, uint32_t length) {
    std::string text = binding_.describeControl(code, input, length);
    if (text.empty()) return;
    std::lock_guard g(controlsLock_);
    if (controls_.size() == kMaxControlsKept) {
        controls_.pop_front();
        ++controlsDropped_;
    }
    controls_.push_back(std::move(text));
}

int hostMain(int argc, char** argv, const DriverBinding& binding) {
    // Every transfer allocates and frees its messages and buffers (up to some MiB)
    // on the driver's and the connections' threads. By default each thread's heap
    // gives freed memory back to the system as soon as it can and large blocks are
    // mapped one by one, so the next message faults its pages in again and every
    // return flushes the TLB of each CPU running one of our threads. Keeping freed
    // memory, as a kernel's pools do, costs little here.
    ::mallopt(M_MMAP_THRESHOLD, 32 << 20);
    ::mallopt(M_TRIM_THRESHOLD, 64 << 20);
    HostOptions options;
    struct Setting {
        const char* option;
        const char* value;
        std::optional<uint32_t> given;
    };
    Setting settings[] = {{"--usb2-ports", "USB2Ports", {}}, {"--usb3-ports", "USB3Ports", {}}, {"--hcd", "HCD", {}}};
    const std::string usage = "usage: " + binding.serviceName +
                              " [--device-dir DIR] [--control PATH] [--syslog] [--usb2-ports N] [--usb3-ports N] "
                              "[--hcd N]\n";
    for (int i = 1; i < argc; ++i) {
        const std::string opt = argv[i];
        const bool hasValue = i + 1 < argc;
        if (opt == "--syslog") {
            options.syslog = true;
        } else if (opt == "--device-dir" && hasValue) {
            options.deviceDir = argv[++i];
        } else if (opt == "--control" && hasValue) {
            options.controlPath = argv[++i];
        } else {
            Setting* s = nullptr;
            for (auto& c : settings)
                if (opt == c.option) s = &c;
            char* end = nullptr;
            errno = 0;
            const unsigned long v = s && hasValue ? std::strtoul(argv[i + 1], &end, 10) : 0;
            if (!s || !hasValue || !*argv[i + 1] || *end || errno || v > 0xFFFFFFFFul || argv[i + 1][0] == '-') {
                std::fputs(usage.c_str(), stderr);
                return 2;
            }
            s->given = uint32_t(v);
            ++i;
        }
    }

    // SIGTERM and SIGINT are taken by sigwait below; blocked before any thread
    // starts, so every thread inherits the mask and none is interrupted.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
    if (options.syslog) ::openlog(binding.serviceName.c_str(), LOG_PID, LOG_DAEMON);

    bool anySetting = false;
    for (auto& s : settings) anySetting = anySetting || s.given.has_value();
    if (anySetting) {
        auto key = platform::RegistryKey::create(platform::RegistryRoot::LocalMachine,
                                                 DriverHost::parametersKeyPath(binding.serviceName));
        bool ok = key.has_value();
        for (auto& s : settings)
            if (ok && s.given) ok = key->writeDword(s.value, *s.given);
        if (!ok) {
            std::fprintf(stderr, "%s: cannot write the driver's settings to the registry\n",
                         binding.serviceName.c_str());
            return 1;
        }
    }

    DriverHost host(binding, options);
    std::string why;
    if (!host.start(&why)) {
        host.log("cannot start: " + why);
        return 1;
    }
    int signal = 0;
    while (sigwait(&stopSignals, &signal) != 0) {
    }
    host.log(std::string("stopping on ") + (signal == SIGTERM ? "SIGTERM" : "SIGINT"));
    host.stop();
    host.log("stopped");
    return 0;
}

}  // namespace drvhost
