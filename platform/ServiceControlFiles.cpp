// The file-based service manager: what the service control manager keeps and does,
// for machines where systemd does not run.
//
// $VELM_SCM_DIR/<name>/ holds
//   config   the registration, written once by create (and by setDescription)
//   status   the status record: written by the start (start-pending, the new
//            process) and then by the service's own reports, always atomically
//   control  the dispatcher's control socket; once the service has stopped it
//            refuses connections, until the next start binds it anew
//   delete   present when the service was deleted while it ran: the registration
//            goes when it stops (by the service's STOPPED report, or by the next
//            manager call that finds it stopped)
// The status record is trusted only while its process lives: a recorded process
// that is gone (or is another process now, told by its start time) reads as
// stopped.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <vector>

#include "platform/ServiceCommandLine.h"
#include "platform/ServiceControlBackends.h"

extern char** environ;

namespace platform::scm::detail::files {

namespace {

namespace fs = std::filesystem;

// How long a control waits for the handler's answer, as the Windows manager does.
constexpr auto kControlAnswerTimeout = std::chrono::seconds(30);
constexpr unsigned long kStartWaitHintMs = 2000;

// Creates the folder and any missing parents as 0755 whatever the umask: the
// registrations root starts from must not be writable by others.
int makeFolders(const std::string& path) {
    size_t pos = 0;
    while (pos != std::string::npos) {
        pos = path.find('/', pos + 1);
        const std::string part = path.substr(0, pos);
        if (part.empty()) continue;
        if (::mkdir(part.c_str(), 0755) == 0) {
            ::chmod(part.c_str(), 0755);
        } else if (errno != EEXIST) {
            return errno;
        }
    }
    return 0;
}

std::string scmDir() {
    const char* dir = std::getenv("VELM_SCM_DIR");
    return dir && *dir ? dir : "/var/lib/velm/scm";
}
std::string serviceDir(const std::string& name) { return scmDir() + "/" + name; }
std::string configPath(const std::string& name) { return serviceDir(name) + "/config"; }
std::string statusPath(const std::string& name) { return serviceDir(name) + "/status"; }
std::string deleteMarkPath(const std::string& name) { return serviceDir(name) + "/delete"; }

bool fileExists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// key=value lines; lines without "=" are skipped.
std::map<std::string, std::string> parseRecord(const std::string& text) {
    std::map<std::string, std::string> out;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(start, end - start);
        const size_t eq = line.find('=');
        if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
        start = end + 1;
    }
    return out;
}

unsigned long long numberOf(const std::map<std::string, std::string>& record, const char* key) {
    const auto it = record.find(key);
    if (it == record.end() || it->second.empty()) return 0;
    errno = 0;
    char* end = nullptr;
    const unsigned long long value = std::strtoull(it->second.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || it->second[0] == '-') return 0;
    return value;
}

// The state and the start time (clock ticks since boot) of a process, from
// /proc/<pid>/stat; nothing when there is no such process.
struct ProcessInfo {
    char state = '?';
    unsigned long long startTime = 0;
};
std::optional<ProcessInfo> processInfo(long pid) {
    if (pid <= 0) return std::nullopt;
    const auto text = readWholeFile("/proc/" + std::to_string(pid) + "/stat");
    if (!text) return std::nullopt;
    // The name in parentheses may hold anything; the fields follow the last ")".
    const size_t close = text->rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::vector<std::string> fields;  // fields[0] is field 3, the state
    size_t i = close + 1;
    while (i < text->size() && fields.size() < 20) {
        while (i < text->size() && (*text)[i] == ' ') ++i;
        size_t end = text->find(' ', i);
        if (end == std::string::npos) end = text->size();
        if (end > i) fields.push_back(text->substr(i, end - i));
        i = end;
    }
    if (fields.size() < 20 || fields[0].empty()) return std::nullopt;
    ProcessInfo info;
    info.state = fields[0][0];
    info.startTime = std::strtoull(fields[19].c_str(), nullptr, 10);  // field 22
    return info;
}

// Whether the recorded process still runs: it exists, has not ended (a zombie has),
// and is the process that was recorded, not a later one with the same number.
bool recordedProcessLives(long pid, unsigned long long startTime) {
    const auto info = processInfo(pid);
    if (!info || info->state == 'Z' || info->state == 'X') return false;
    return startTime == 0 || info->startTime == startTime;
}

std::string statusText(const ServiceStatus& s, unsigned long long startTime) {
    std::string t;
    t += "State=" + std::to_string(s.currentState) + "\n";
    t += "ControlsAccepted=" + std::to_string(s.controlsAccepted) + "\n";
    t += "Win32ExitCode=" + std::to_string(s.win32ExitCode) + "\n";
    t += "ServiceSpecificExitCode=" + std::to_string(s.serviceSpecificExitCode) + "\n";
    t += "CheckPoint=" + std::to_string(s.checkPoint) + "\n";
    t += "WaitHint=" + std::to_string(s.waitHint) + "\n";
    t += "ProcessId=" + std::to_string(s.processId) + "\n";
    t += "StartTime=" + std::to_string(startTime) + "\n";
    return t;
}

int writeStatusRecord(const std::string& name, const ServiceStatus& status) {
    unsigned long long startTime = 0;
    if (const auto info = processInfo(status.processId)) startTime = info->startTime;
    return writeFileAtomically(statusPath(name), statusText(status, startTime), 0644, false);
}

ServiceStatus stoppedStatus(unsigned long exitCode = 0) {
    ServiceStatus s;
    s.currentState = SERVICE_STOPPED;
    s.win32ExitCode = exitCode;
    return s;
}

// The status as it stands: the record while its process lives; stopped when there
// is no record, and stopped with "process aborted" when the process ended without
// reporting that it stopped.
ServiceStatus currentStatus(const std::string& name) {
    const auto text = readWholeFile(statusPath(name));
    if (!text) return stoppedStatus();
    const auto record = parseRecord(*text);
    ServiceStatus s;
    s.currentState = static_cast<unsigned long>(numberOf(record, "State"));
    s.controlsAccepted = static_cast<unsigned long>(numberOf(record, "ControlsAccepted"));
    s.win32ExitCode = static_cast<unsigned long>(numberOf(record, "Win32ExitCode"));
    s.serviceSpecificExitCode = static_cast<unsigned long>(numberOf(record, "ServiceSpecificExitCode"));
    s.checkPoint = static_cast<unsigned long>(numberOf(record, "CheckPoint"));
    s.waitHint = static_cast<unsigned long>(numberOf(record, "WaitHint"));
    s.processId = static_cast<long>(numberOf(record, "ProcessId"));
    if (s.currentState < SERVICE_STOPPED || s.currentState > SERVICE_RUNNING) return stoppedStatus();
    if (s.currentState == SERVICE_STOPPED) {
        s.processId = 0;
        s.controlsAccepted = 0;
        return s;
    }
    if (!recordedProcessLives(s.processId, numberOf(record, "StartTime"))) return stoppedStatus(kErrorProcessAborted);
    return s;
}

bool isActive(const ServiceStatus& s) { return s.currentState != SERVICE_STOPPED; }

// Removes a service's folder. The service process and a manager may both do it at
// once, and a create may follow at once: the folder is first renamed away (only
// one of them succeeds), so its name is either whole or free, never half-emptied.
int removeServiceDir(const std::string& name) {
    static std::atomic<unsigned> counter{0};
    const std::string away =
        scmDir() + "/.removed-" + name + "-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
    if (::rename(serviceDir(name).c_str(), away.c_str()) != 0) return errno == ENOENT ? 0 : errno;
    std::error_code ec;
    fs::remove_all(away, ec);
    return 0;
}

// Removes a registration marked for deletion whose service no longer runs. True
// when it went (the service does not exist any more).
bool reapIfMarked(const std::string& name) {
    if (!fileExists(deleteMarkPath(name))) return false;
    if (isActive(currentStatus(name))) return false;
    removeServiceDir(name);
    return !fileExists(configPath(name));
}

bool registered(const std::string& name) {
    if (reapIfMarked(name)) return false;
    return fileExists(configPath(name));
}

bool hasLineBreak(const std::string& s) { return s.find_first_of("\r\n") != std::string::npos; }

std::string configText(const ServiceConfig& config) {
    return "DisplayName=" + config.displayName + "\nDescription=" + config.description +
           "\nStartType=" + std::to_string(config.startType) + "\nCommandLine=" + config.commandLine + "\n";
}

std::optional<ServiceConfig> readConfig(const std::string& name) {
    const auto text = readWholeFile(configPath(name));
    if (!text) return std::nullopt;
    const auto record = parseRecord(*text);
    ServiceConfig config;
    auto get = [&record](const char* key) {
        const auto it = record.find(key);
        return it == record.end() ? std::string() : it->second;
    };
    config.displayName = get("DisplayName");
    config.description = get("Description");
    config.commandLine = get("CommandLine");
    config.startType = static_cast<unsigned long>(numberOf(record, "StartType"));
    return config;
}

// --- starting the service process ---

struct Pipe {
    int fd[2] = {-1, -1};
    bool open() { return ::pipe2(fd, O_CLOEXEC) == 0; }
    void closeEnd(int i) {
        if (fd[i] >= 0) ::close(fd[i]);
        fd[i] = -1;
    }
    ~Pipe() {
        closeEnd(0);
        closeEnd(1);
    }
};

bool readFully(int fd, void* data, size_t size) {
    auto* p = static_cast<char*>(data);
    size_t done = 0;
    while (done < size) {
        const ssize_t n = ::read(fd, p + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

void writeInChild(int fd, const void* data, size_t size) {
    while (::write(fd, data, size) < 0 && errno == EINTR) {
    }
}

// In the started process, between fork and exec: only async-signal-safe calls.
[[noreturn]] void execService(char* const* argv, char* const* envp, int goFd, int errorFd, int maxFd) {
    char go = 0;
    ssize_t n;
    while ((n = ::read(goFd, &go, 1)) < 0 && errno == EINTR) {
    }
    if (n != 1) ::_exit(126);  // the manager gave up on this start

    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);

    if (::chdir("/") != 0) {
        // "/" always exists; nothing to do but go on.
    }
    const int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) {
        ::dup2(null, STDIN_FILENO);
        ::dup2(null, STDOUT_FILENO);
        ::dup2(null, STDERR_FILENO);
        if (null > STDERR_FILENO) ::close(null);
    }
    // Nothing of the manager's descriptors reaches the service; the error pipe
    // closes at exec too, which tells the manager the exec worked.
    if (::syscall(SYS_close_range, 3U, ~0U, 4U /* CLOSE_RANGE_CLOEXEC */) != 0) {
        for (int fd = 3; fd < maxFd; ++fd) {
            if (fd != errorFd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
        }
    }
    ::execve(argv[0], argv, envp);
    const int err = errno;
    writeInChild(errorFd, &err, sizeof err);
    ::_exit(127);
}

// Starts the registered command line as a detached process (a grandchild in a
// session of its own, so it is nobody's child here and the start's caller never
// has to reap it). The start-pending record names the new process before it may
// exec, so the service's own first report always comes after it.
bool spawn(const std::string& name, const ServiceConfig& config, unsigned long* error) {
    const std::vector<std::string> words = splitCommandLine(config.commandLine);
    if (words.empty() || words[0].empty()) return fail(error, kErrorFileNotFound);

    std::vector<char*> argv;
    for (const std::string& w : words) argv.push_back(const_cast<char*>(w.c_str()));
    argv.push_back(nullptr);
    std::vector<std::string> envStrings;
    for (char** e = environ; e && *e; ++e) {
        if (std::strncmp(*e, "VELM_SCM_SERVICE=", 17) != 0) envStrings.emplace_back(*e);
    }
    envStrings.push_back("VELM_SCM_SERVICE=" + name);
    std::vector<char*> envp;
    for (const std::string& e : envStrings) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    const long openMax = ::sysconf(_SC_OPEN_MAX);
    const int maxFd = openMax > 0 && openMax < 65536 ? static_cast<int>(openMax) : 65536;

    Pipe pidPipe, goPipe, errorPipe;
    if (!pidPipe.open() || !goPipe.open() || !errorPipe.open()) return fail(error, codeForErrno(errno));

    // No handler of this process may run in the children.
    sigset_t all, old;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &old);
    const pid_t middle = ::fork();
    if (middle == 0) {
        ::close(pidPipe.fd[0]);
        ::close(goPipe.fd[1]);
        ::close(errorPipe.fd[0]);
        ::setsid();
        const pid_t service = ::fork();
        if (service == 0) {
            ::close(pidPipe.fd[1]);
            execService(argv.data(), envp.data(), goPipe.fd[0], errorPipe.fd[1], maxFd);
        }
        const int32_t pid = service > 0 ? static_cast<int32_t>(service) : -errno;
        writeInChild(pidPipe.fd[1], &pid, sizeof pid);
        ::_exit(0);
    }
    const int forkErr = errno;
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (middle < 0) return fail(error, codeForErrno(forkErr));
    pidPipe.closeEnd(1);
    goPipe.closeEnd(0);
    errorPipe.closeEnd(1);
    int status = 0;
    while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
    }
    int32_t pid = 0;
    if (!readFully(pidPipe.fd[0], &pid, sizeof pid) || pid <= 0)
        return fail(error, codeForErrno(pid < 0 ? -pid : ECHILD));

    // What the Windows manager reports for a service it has just started, so
    // that a caller's wait has a hint before the service gives its own.
    ServiceStatus pending;
    pending.currentState = SERVICE_START_PENDING;
    pending.waitHint = kStartWaitHintMs;
    pending.processId = pid;
    if (const int err = writeStatusRecord(name, pending); err != 0) {
        goPipe.closeEnd(1);  // the process ends without running anything
        return fail(error, codeForErrno(err));
    }
    const char go = 1;
    while (::write(goPipe.fd[1], &go, 1) < 0 && errno == EINTR) {
    }
    goPipe.closeEnd(1);
    int execErr = 0;
    if (readFully(errorPipe.fd[0], &execErr, sizeof execErr)) {
        writeStatusRecord(name, stoppedStatus(codeForErrno(execErr)));
        return fail(error, codeForErrno(execErr));
    }
    return succeed(error);
}

// --- controls ---

struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
};

enum class Delivery { Answered, NotReached };

// Sends the control to the service's socket and waits for the handler's answer.
Delivery deliver(const std::string& name, unsigned long control, uint32_t* answer) {
    const std::string path = controlSocketPath(name);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) return Delivery::NotReached;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    Fd sock(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    if (sock.fd < 0) return Delivery::NotReached;
    if (::connect(sock.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return Delivery::NotReached;
    // Only the service's owner may answer: root, or this user.
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(sock.fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 ||
        (cred.uid != 0 && cred.uid != ::geteuid()))
        return Delivery::NotReached;
    uint32_t request[2] = {static_cast<uint32_t>(control), 0};
    if (::send(sock.fd, request, sizeof request, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof request))
        return Delivery::NotReached;
    const auto deadline = std::chrono::steady_clock::now() + kControlAnswerTimeout;
    while (true) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return Delivery::NotReached;
        pollfd p{sock.fd, POLLIN, 0};
        const int r = ::poll(&p, 1, static_cast<int>(left.count()));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return Delivery::NotReached;
        break;
    }
    uint32_t reply = 0;
    if (::recv(sock.fd, &reply, sizeof reply, 0) != static_cast<ssize_t>(sizeof reply)) return Delivery::NotReached;
    *answer = reply;
    return Delivery::Answered;
}

}  // namespace

std::string controlSocketPath(const std::string& name) { return serviceDir(name) + "/control"; }

int writeStatus(const std::string& name, const ServiceStatus& status) {
    if (!fileExists(serviceDir(name))) return ENOENT;
    ServiceStatus own = status;
    own.processId = ::getpid();
    return writeStatusRecord(name, own);
}

void removeIfMarked(const std::string& name) { reapIfMarked(name); }

bool createService(const std::string& name, const ServiceConfig& config, unsigned long* error) {
    if (hasLineBreak(config.displayName) || hasLineBreak(config.description) || hasLineBreak(config.commandLine))
        return fail(error, kErrorInvalidParameter);
    if (const int err = makeFolders(scmDir()); err != 0) return fail(error, codeForErrno(err));
    if (registered(name)) {
        return fail(error, fileExists(deleteMarkPath(name)) ? kErrorServiceMarkedForDelete : kErrorServiceExists);
    }
    if (::mkdir(serviceDir(name).c_str(), 0755) != 0 && errno != EEXIST) return fail(error, codeForErrno(errno));
    // Whatever an earlier service of this name left (a status record) is not this one's.
    ::unlink(statusPath(name).c_str());
    ::unlink(deleteMarkPath(name).c_str());
    const int err = writeFileAtomically(configPath(name), configText(config), 0644, true);
    if (err == EEXIST) return fail(error, kErrorServiceExists);
    if (err != 0) return fail(error, codeForErrno(err));
    return succeed(error);
}

bool serviceExists(const std::string& name, unsigned long* error) {
    if (!registered(name)) return fail(error, kErrorServiceDoesNotExist);
    return succeed(error);
}

bool setDescription(const std::string& name, const std::string& description, unsigned long* error) {
    if (hasLineBreak(description)) return fail(error, kErrorInvalidParameter);
    if (!registered(name)) return fail(error, kErrorServiceDoesNotExist);
    auto config = readConfig(name);
    if (!config) return fail(error, kErrorServiceDoesNotExist);
    config->description = description;
    const int err = writeFileAtomically(configPath(name), configText(*config), 0644, false);
    if (err != 0) return fail(error, codeForErrno(err));
    return succeed(error);
}

bool queryStatus(const std::string& name, ServiceStatus* status, unsigned long* error) {
    if (!registered(name)) return fail(error, kErrorServiceDoesNotExist);
    *status = currentStatus(name);
    return succeed(error);
}

bool startService(const std::string& name, unsigned long* error) {
    if (!registered(name)) return fail(error, kErrorServiceDoesNotExist);
    if (fileExists(deleteMarkPath(name))) return fail(error, kErrorServiceMarkedForDelete);
    if (isActive(currentStatus(name))) return fail(error, kErrorServiceAlreadyRunning);
    const auto config = readConfig(name);
    if (!config) return fail(error, kErrorServiceDoesNotExist);
    return spawn(name, *config, error);
}

bool controlService(const std::string& name, unsigned long control, ServiceStatus* status, unsigned long* error) {
    if (!registered(name)) return fail(error, kErrorServiceDoesNotExist);
    *status = currentStatus(name);
    if (!isActive(*status)) return fail(error, kErrorServiceNotActive);
    uint32_t answer = 0;
    const Delivery delivery = deliver(name, control, &answer);
    *status = currentStatus(name);
    if (delivery == Delivery::NotReached) {
        if (!isActive(*status)) return fail(error, kErrorServiceNotActive);
        // Not listening yet (still starting) or no longer (stopping).
        if (status->currentState != SERVICE_RUNNING) return fail(error, kErrorServiceCannotAcceptCtrl);
        return fail(error, kErrorServiceRequestTimeout);
    }
    if (answer != 0) return fail(error, answer);
    return succeed(error);
}

bool deleteService(const std::string& name, unsigned long* error) {
    if (!registered(name)) return fail(error, kErrorServiceDoesNotExist);
    if (fileExists(deleteMarkPath(name))) return fail(error, kErrorServiceMarkedForDelete);
    if (isActive(currentStatus(name))) {
        const int err = writeFileAtomically(deleteMarkPath(name), "", 0644, false);
        if (err != 0) return fail(error, codeForErrno(err));
        // It may have stopped meanwhile, before it could see the mark.
        reapIfMarked(name);
        return succeed(error);
    }
    if (const int err = removeServiceDir(name); err != 0) return fail(error, codeForErrno(err));
    return succeed(error);
}

}  // namespace platform::scm::detail::files
