// The service as a systemd unit: "<name>.service" in the unit folder, driven with
// systemctl (argument vectors through the command runner, never a shell), and the
// notify-socket messages of the service side.

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <map>
#include <vector>

#include "platform/CommandRunner.h"
#include "platform/ServiceCommandLine.h"
#include "platform/ServiceControlBackends.h"

namespace platform::scm::detail::systemd {

namespace {

std::string unitDir() {
    const char* dir = std::getenv("VELM_SYSTEMD_UNIT_DIR");
    return dir && *dir ? dir : "/etc/systemd/system";
}
std::string unitName(const std::string& name) { return name + ".service"; }
std::string unitPath(const std::string& name) { return unitDir() + "/" + unitName(name); }

// Only a successful stat counts as present, so any failure, including a refused permission, is
// reported as no such unit.
bool unitExists(const std::string& name) {
    struct stat st {};
    return ::stat(unitPath(name).c_str(), &st) == 0;
}

// A one-line value for the unit file: line breaks and control characters become
// blanks, "%" is doubled (specifiers), and a trailing backslash, which would join
// the next line, is dropped.
std::string unitValue(const std::string& text) {
    // Example: "a%b\n" gives "a%%b": the line break becomes a blank and the trailing-blank loop
    // then drops it. Tabs also become blanks, while bytes from 0x80 up pass through unchanged.
    std::string out;
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c == 0x7f)
            out += ' ';
        else if (ch == '%')
            out += "%%";
        else
            out += ch;
    }
    while (!out.empty() && (out.back() == '\\' || out.back() == ' ')) out.pop_back();
    return out;
}

// Returns nullopt only when systemdExecStart rejects the split command line. The description falls
// back to the display name when it is empty.
std::optional<std::string> unitText(const std::string& name, const ServiceConfig& config) {
    const auto execStart = systemdExecStart(splitCommandLine(config.commandLine));
    if (!execStart) return std::nullopt;
    // Bound to a member of config, so config must outlive this reference, which it does for the
    // whole call.
    const std::string& description = config.description.empty() ? config.displayName : config.description;
    std::string t;
    t += "[Unit]\n";
    t += "Description=" + unitValue(description) + "\n";
    t += "\n[Service]\n";
    t += "Type=notify\n";
    // Only the service's own process may report its state.
    t += "NotifyAccess=main\n";
    t += "ExecStart=" + *execStart + "\n";
    // Tells the program that the service manager started it as this service.
    t += "Environment=VELM_SCM_SERVICE=" + name + "\n";
    t += "\n[Install]\n";
    t += "WantedBy=multi-user.target\n";
    return t;
}

// exitCode stays -1 when no temporary file could be created. output stays empty when the file
// cannot be read back.
struct CommandResult {
    int exitCode = -1;
    std::string output;
};

// Runs systemctl with the arguments; its output goes through a private temporary
// file.
CommandResult systemctl(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"systemctl"};
    argv.insert(argv.end(), args.begin(), args.end());
    // An unset or empty TMPDIR falls back to /tmp.
    const char* tmp = std::getenv("TMPDIR");
    std::string path = std::string(tmp && *tmp ? tmp : "/tmp") + "/velm-systemctl-XXXXXX";
    CommandResult result;
    // mkostemp fills in the XXXXXX of path in place. The descriptor is closed at once because the
    // runner opens the file again by path.
    const int fd = ::mkostemp(path.data(), O_CLOEXEC);
    if (fd < 0) return result;
    ::close(fd);
    result.exitCode = runWithOutputToFile(argv, path);
    if (auto text = readWholeFile(path)) result.output = std::move(*text);
    ::unlink(path.c_str());
    return result;
}

// Every other exit code becomes the timeout code, including the -1 of a failed temporary file.
unsigned long failureCode(const CommandResult& r) {
    // 127: systemctl itself could not be run.
    return r.exitCode == 127 ? kErrorFileNotFound : kErrorServiceRequestTimeout;
}

// The unit's state in the Windows terms the callers compare.
bool readStatus(const std::string& name, ServiceStatus* status, unsigned long* error) {
    // The output is read as one "Key=Value" pair per line. A property absent from it reads back as
    // an empty string through operator[], so a missing ActiveState falls into the stopped branch.
    const CommandResult r = systemctl({"show", "-p", "ActiveState,SubState,MainPID", unitName(name)});
    if (r.exitCode != 0) return fail(error, failureCode(r));
    std::map<std::string, std::string> values;
    size_t start = 0;
    while (start < r.output.size()) {
        size_t end = r.output.find('\n', start);
        if (end == std::string::npos) end = r.output.size();
        const std::string line = r.output.substr(start, end - start);
        const size_t eq = line.find('=');
        if (eq != std::string::npos) values[line.substr(0, eq)] = line.substr(eq + 1);
        start = end + 1;
    }
    const std::string& active = values["ActiveState"];
    ServiceStatus s;
    // "reloading" counts as running and accepting stops. Any state not named here, such as
    // "inactive", is stopped, and only "failed" also sets an exit code.
    if (active == "active" || active == "reloading") {
        s.currentState = SERVICE_RUNNING;
        s.controlsAccepted = SERVICE_ACCEPT_STOP;
    } else if (active == "activating") {
        s.currentState = SERVICE_START_PENDING;
    } else if (active == "deactivating") {
        s.currentState = SERVICE_STOP_PENDING;
    } else {
        s.currentState = SERVICE_STOPPED;
        if (active == "failed") s.win32ExitCode = kErrorProcessAborted;
    }
    if (s.currentState != SERVICE_STOPPED) {
        const std::string& pid = values["MainPID"];
        char* end = nullptr;
        // The PID is kept only when the whole string is a positive decimal. "1234" gives 1234,
        // while "0", "" or "12x" leave processId unset.
        const long value = std::strtol(pid.c_str(), &end, 10);
        if (!pid.empty() && *end == '\0' && value > 0) s.processId = value;
    }
    *status = s;
    return succeed(error);
}

}  // namespace

// An existing unit is refused before writing. An EEXIST returned by the write itself is mapped to
// the same code.
bool createService(const std::string& name, const ServiceConfig& config, unsigned long* error) {
    if (unitExists(name)) return fail(error, kErrorServiceExists);
    const auto text = unitText(name, config);
    if (!text) return fail(error, kErrorInvalidParameter);
    const int err = writeFileAtomically(unitPath(name), *text, 0644, true);
    if (err == EEXIST) return fail(error, kErrorServiceExists);
    if (err != 0) return fail(error, codeForErrno(err));
    return succeed(error);
}

bool serviceExists(const std::string& name, unsigned long* error) {
    if (!unitExists(name)) return fail(error, kErrorServiceDoesNotExist);
    return succeed(error);
}

// Every line starting with "Description=" is replaced and all other lines are kept, each ending in
// a newline. A unit without such a line gains none, and an empty file is written back empty.
bool setDescription(const std::string& name, const std::string& description, unsigned long* error) {
    const auto text = readWholeFile(unitPath(name));
    if (!text) return fail(error, kErrorServiceDoesNotExist);
    std::string out;
    size_t start = 0;
    while (start < text->size()) {
        size_t end = text->find('\n', start);
        if (end == std::string::npos) end = text->size();
        const std::string line = text->substr(start, end - start);
        // rfind with position 0 only matches at the start, which makes it a prefix test.
        out += line.rfind("Description=", 0) == 0 ? "Description=" + unitValue(description) : line;
        out += '\n';
        start = end + 1;
    }
    const int err = writeFileAtomically(unitPath(name), out, 0644, false);
    if (err != 0) return fail(error, codeForErrno(err));
    return succeed(error);
}

bool queryStatus(const std::string& name, ServiceStatus* status, unsigned long* error) {
    if (!unitExists(name)) return fail(error, kErrorServiceDoesNotExist);
    return readStatus(name, status, error);
}

// Only a stopped unit is started. Its state is read through systemctl before the daemon-reload and
// enable steps.
bool startService(const std::string& name, unsigned long* error) {
    if (!unitExists(name)) return fail(error, kErrorServiceDoesNotExist);
    ServiceStatus status;
    if (!readStatus(name, &status, error)) return false;
    if (status.currentState != SERVICE_STOPPED) return fail(error, kErrorServiceAlreadyRunning);
    // The unit file may be new or changed: systemd reads it again first.
    const CommandResult reload = systemctl({"daemon-reload"});
    if (reload.exitCode != 0) return fail(error, failureCode(reload));
    // Registered for automatic start: enabled, and started now.
    const CommandResult start = systemctl({"enable", "--now", unitName(name)});
    if (start.exitCode != 0) return fail(error, failureCode(start));
    return succeed(error);
}

// status holds the first reading even when the call then fails for an unsupported control. After a
// stop it is read again, so it shows whatever state systemd reports right after the stop command.
bool controlService(const std::string& name, unsigned long control, ServiceStatus* status, unsigned long* error) {
    if (!unitExists(name)) return fail(error, kErrorServiceDoesNotExist);
    if (!readStatus(name, status, error)) return false;
    if (status->currentState == SERVICE_STOPPED) return fail(error, kErrorServiceNotActive);
    // Interrogate only reports the status already read and sends nothing to the unit.
    if (control == SERVICE_CONTROL_INTERROGATE) return succeed(error);
    // Only a stop reaches a unit (as SIGTERM); nothing else can be delivered.
    if (control != SERVICE_CONTROL_STOP) return fail(error, kErrorCallNotImplemented);
    const CommandResult stop = systemctl({"stop", unitName(name)});
    if (stop.exitCode != 0) return fail(error, failureCode(stop));
    if (!readStatus(name, status, error)) return false;
    return succeed(error);
}

// The unit is disabled while its file still exists. A file that is already gone (ENOENT) is not an
// error.
bool deleteService(const std::string& name, unsigned long* error) {
    if (!unitExists(name)) return fail(error, kErrorServiceDoesNotExist);
    const CommandResult disable = systemctl({"disable", unitName(name)});
    if (disable.exitCode != 0) return fail(error, failureCode(disable));
    if (::unlink(unitPath(name).c_str()) != 0 && errno != ENOENT) return fail(error, codeForErrno(errno));
    // A running unit stays loaded until it stops, as a service marked for deletion.
    const CommandResult reload = systemctl({"daemon-reload"});
    if (reload.exitCode != 0) return fail(error, failureCode(reload));
    return succeed(error);
}

// Returns 0 or an errno value and does not touch errno for the caller. A leading "@" names an
// abstract socket, and "/" names a filesystem path.
int notify(const std::string& socketPath, const std::string& message) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Anything shorter than two characters, such as "/" or "@", is rejected, as is anything longer
    // than sun_path.
    if (socketPath.size() < 2 || socketPath.size() > sizeof addr.sun_path) return EINVAL;
    if (socketPath[0] != '/' && socketPath[0] != '@') return EAFNOSUPPORT;
    std::memcpy(addr.sun_path, socketPath.data(), socketPath.size());
    // For "/run/n" (6 bytes) the length becomes offset + 7, counting the terminating zero. For
    // "@n" it stays offset + 2, with the first byte overwritten by zero.
    socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + socketPath.size());
    if (socketPath[0] == '@') {
        addr.sun_path[0] = '\0';  // the abstract namespace; the length marks the end
    } else if (socketPath.size() == sizeof addr.sun_path) {
        return EINVAL;  // no room for the terminating zero
    } else {
        len += 1;
    }
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return errno;
    const ssize_t n = ::sendto(fd, message.data(), message.size(), MSG_NOSIGNAL,
                               reinterpret_cast<const sockaddr*>(&addr), len);
    // A partial send is reported as EMSGSIZE, and a failed one as its errno, read before close can
    // change it.
    const int err = n == static_cast<ssize_t>(message.size()) ? 0 : (n < 0 ? errno : EMSGSIZE);
    ::close(fd);
    return err;
}

}  // namespace platform::scm::detail::systemd
