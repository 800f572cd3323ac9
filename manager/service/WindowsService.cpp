/*
 * Manages one service registered through the scm layer, in two roles: as the command tool that
 * installs, starts, stops and removes it, polling its status until it settles, and as the service
 * process itself. In the process, run hands serviceMain to the dispatcher. serviceMain registers
 * the control handler, reports start-pending, starts a worker thread that runs the application
 * instance, reports running, and waits for the worker to set the stop event. Stop controls that
 * arrive before the application is live are kept and then posted by applicationStarted, and
 * StopComplete reports stopped as the application ends. statusLock_ guards the reported status,
 * the stop counts and the live and dispatcher flags, while stopEventLock_ guards the stop event.
 */
#include "manager/service/WindowsService.h"

#include <unistd.h>
#include <wx/filename.h>
#include <wx/log.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <system_error>

#include "manager/core/Application.h"
#include "manager/core/Globals.h"
#include "manager/core/LogFunctions.h"
#include "manager/core/ThreadLogging.h"
#include "manager/events/AppEvents.h"
#include "manager/events/AppExitRequestPayload.h"
#include "platform/ErrorText.h"
#include "platform/EventLog.h"
#include "platform/RegistryKey.h"

namespace scm = platform::scm;

namespace {

// Name of the DWORD under kMarkerKey; any nonzero value makes isInstalled true without asking the
// service manager.
constexpr const char* kMarkerValue = "Installed";
// How long the stop may take in all, from the call on.
constexpr uint32_t kStopTimeoutMs = 30000;
// The start-pending report's wait hint: how long the service needs to report
// running.
constexpr unsigned long kStartWaitHintMs = 3000;

// The millisecond tick count: differences are taken in 32 bits, as they wrap.
uint32_t ticks() {
    // The steady clock is cut to 32 bits, so callers must subtract, never compare. For example,
    // progressAt 4294967000 and now 704 give now - progressAt = 1000 after the wrap.
    return static_cast<uint32_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

// The format must take the code as %lu and then the text as %s. Code 5 with "...error %lu (%s)"
// gives "...error 5 (" followed by the access-denied text and ")".
wxString withError(const char* format, unsigned long code) {
    return wxString::Format(format, code, wxString::FromUTF8(WindowsService::errorText(code)));
}

// "... OpenSCManager failed" and, when the caller lacks the rights, the hint.
void reportManagerFailure(Application& application, unsigned long code, bool hint) {
    // The administrator hint appears only for access denied and only when the caller asks for it;
    // stop passes false.
    application.responseOutputter(
        withError("Orvanto Velmora Manager service OpenSCManager failed, error %lu (%s)", code));
    if (hint && code == scm::kErrorAccessDenied) application.responseOutputter("Try running as an administrator");
}

void sleepMs(std::chrono::milliseconds ms) { std::this_thread::sleep_for(ms); }

// The program's own path, as the registration needs it.
bool ownProgramPath(std::string* path, int* error) {
    // One byte more than PATH_MAX: readlink truncates silently and writes no terminator, so a
    // result that fills the whole buffer is taken as too long.
    char buf[PATH_MAX + 1];
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
    if (n < 0) {
        *error = errno;
        return false;
    }
    // n equal to sizeof buf means the link may have been cut short.
    if (static_cast<size_t>(n) >= sizeof buf) {
        *error = ENAMETOOLONG;
        return false;
    }
    // Built from the byte count, because readlink leaves no terminating zero.
    path->assign(buf, static_cast<size_t>(n));
    return true;
}

// The limits are counted on the decoded text, not on UTF-8 bytes: "é" is two bytes but counts
// once.
size_t characters(const std::string& utf8) { return wxString::FromUTF8(utf8).length(); }

}  // namespace

WindowsService::~WindowsService() {
    // Covers an object destroyed while its worker was not yet joined by serviceMain or run.
    if (worker_.joinable()) worker_.join();
}

// ---------------------------------------------------------------------------
// The rules

std::string WindowsService::errorText(unsigned long code) {
    // The layer's codes are the Windows ones; where one stands for an errno value
    // the system's text for that value is used.
    switch (code) {
        // Only the layer's codes get a fixed or errno-based text; every other code goes to the
        // default branch.
        case scm::kErrorAccessDenied:
            return ::errorText(EACCES);
        case scm::kErrorInvalidHandle:
            return "The handle is invalid";
        case scm::kErrorInvalidParameter:
            return ::errorText(EINVAL);
        case scm::kErrorInvalidName:
            return "The service name is not valid";
        case scm::kErrorProcessAborted:
            return "The process terminated unexpectedly";
        case scm::kErrorCallNotImplemented:
            return ::errorText(ENOSYS);
        case scm::kErrorServiceRequestTimeout:
            return "The service did not respond to the start or control request in a timely fashion";
        case scm::kErrorServiceAlreadyRunning:
            return "An instance of the service is already running";
        case scm::kErrorServiceDoesNotExist:
            return "The specified service does not exist as an installed service";
        case scm::kErrorServiceCannotAcceptCtrl:
            return "The service cannot accept control messages at this time";
        case scm::kErrorServiceNotActive:
            return "The service has not been started";
        case scm::kErrorFailedServiceControllerConnect:
            return "The service process could not connect to the service controller";
        case scm::kErrorServiceMarkedForDelete:
            return "The specified service has been marked for deletion";
        case scm::kErrorServiceExists:
            return "The specified service already exists";
        default:
            // Codes that fit in int are read as errno values; larger ones would overflow the cast,
            // so they get a fixed text.
            return code <= static_cast<unsigned long>(INT_MAX) ? ::errorText(static_cast<int>(code))
                                                                : std::string("Unknown error");
    }
}

// Builds the registered line from the quoted program path and the options. For example, path
// /opt/m/mgr, autoFindOff true, log "a b.log" and no config give "/opt/m/mgr" -s -e --log="a
// b.log". It fails, with a problem text, on a double quote in any input or when the options part
// exceeds kMaxOptions or the whole line exceeds kMaxCommandLine.
bool WindowsService::buildCommandLine(const std::string& programPath, const InstallOptions& options,
                                      std::string* commandLine, std::string* problem) {
    // The registered line is split at blanks outside double quotes: a quote inside
    // one of the texts would end its quoting early and the service would start
    // with other arguments than these.
    for (const std::string* text : {&programPath, &options.log, &options.config}) {
        if (text->find('"') != std::string::npos) {
            *problem = "the text " + *text + " holds a double quote";
            return false;
        }
    }
    // -s always comes first. The empty log and config options are left out instead of being
    // registered as empty quoted values.
    std::string optionsText = " -s";
    if (options.autoFindOff) optionsText += " -e";
    if (!options.log.empty()) optionsText += " --log=\"" + options.log + "\"";
    if (!options.config.empty()) optionsText += " --config=\"" + options.config + "\"";
    const std::string line = "\"" + programPath + "\"" + optionsText;
    if (characters(optionsText) > kMaxOptions || characters(line) > kMaxCommandLine) {
        *problem = "the command line would be " + std::to_string(characters(line)) + " characters long, at most " +
                   std::to_string(kMaxCommandLine) + " fit";
        return false;
    }
    *commandLine = line;
    return true;
}

// Keeps argv[0], puts -n in place of argv[1] and copies argv[2] to argv[7], so at most eight
// entries. {prog, -s, -e, --log=x} becomes {prog, -n, -e, --log=x}. Null entries become empty
// strings, and argc 0 or a null argv gives an empty list.
std::vector<std::string> WindowsService::instanceArguments(int argc, char** argv) {
    std::vector<std::string> args;
    if (argc < 1 || !argv) return args;
    args.emplace_back(argv[0] ? argv[0] : "");
    args.emplace_back("-n");
    for (int i = 2; i < argc && i < 8; ++i) args.emplace_back(argv[i] ? argv[i] : "");
    return args;
}

// While start is pending no controls are accepted; every other state accepts stop and power
// events. Running and stopped carry checkpoint 0. Any other state takes the current counter and
// advances it: with checkPoint 3, a stop-pending status carries 3 and the counter becomes 4.
scm::ServiceStatus WindowsService::statusFor(unsigned long state, unsigned long exitCode, unsigned long waitHint,
                                             uint32_t& checkPoint) {
    scm::ServiceStatus status;
    status.serviceType = scm::SERVICE_WIN32_OWN_PROCESS;
    status.currentState = state;
    status.controlsAccepted =
        state == scm::SERVICE_START_PENDING ? 0 : scm::SERVICE_ACCEPT_STOP | scm::SERVICE_ACCEPT_POWEREVENT;
    status.win32ExitCode = exitCode;
    status.serviceSpecificExitCode = 0;
    status.waitHint = waitHint;
    status.checkPoint =
        state == scm::SERVICE_RUNNING || state == scm::SERVICE_STOPPED ? 0 : static_cast<unsigned long>(checkPoint++);
    return status;
}

// A tenth of the hint, held between 1 and 10 seconds. A hint of 3000 gives 1000 ms, and a hint of
// 200000 gives 10000 ms.
std::chrono::milliseconds WindowsService::pollInterval(unsigned long waitHint) {
    unsigned long ms = waitHint / 10;
    if (ms < 1000) ms = 1000;
    if (ms > 10000) ms = 10000;
    return std::chrono::milliseconds(ms);
}

// The larger of the hint and five polls. A hint of 3000 gives 5000 ms, 60000 gives 60000 ms, and 0
// gives 5000 ms.
std::chrono::milliseconds WindowsService::progressTimeout(unsigned long waitHint) {
    const std::chrono::milliseconds minimum = 5 * pollInterval(waitHint);
    const std::chrono::milliseconds hint(waitHint);
    return hint > minimum ? hint : minimum;
}

// ---------------------------------------------------------------------------
// The "Installed" marker

bool WindowsService::isInstalled() {
    auto key = platform::RegistryKey::open(platform::RegistryRoot::LocalMachine, kMarkerKey);
    // A missing key is created here, so even a read leaves the key in place.
    if (!key) key = platform::RegistryKey::create(platform::RegistryRoot::LocalMachine, kMarkerKey);
    uint32_t value = 0;
    if (key && key->readDword(kMarkerValue, value) && value != 0) return true;

    // Without the marker only a running service counts.
    unsigned long error = 0;
    // A service that does not exist is the normal uninstalled case and stays silent; other
    // failures are printed to standard output.
    if (!scm::serviceExists(kServiceName, &error)) {
        if (error != scm::kErrorServiceDoesNotExist)
            std::printf("Orvanto Velmora Manager service OpenService failed, error %lu\n", error);
        return false;
    }
    scm::ServiceStatus status;
    if (!scm::queryStatus(kServiceName, &status, &error)) {
        if (error != scm::kErrorServiceDoesNotExist)
            std::printf("Orvanto Velmora Manager service QueryServiceStatusEx failed, error %lu\n", error);
        return false;
    }
    // A stopped or pending service without the marker counts as not installed.
    return status.currentState == scm::SERVICE_RUNNING;
}

bool WindowsService::setInstalled(bool installed) {
    auto key = platform::RegistryKey::create(platform::RegistryRoot::LocalMachine, kMarkerKey);
    // False when the key cannot be had or the write fails; the marker is written as 1 or 0.
    return key && key->writeDword(kMarkerValue, installed ? 1 : 0);
}

// ---------------------------------------------------------------------------
// Management (the command tool's "-i" and "-u")

bool WindowsService::install(Application& application) {
    unsigned long error = 0;
    if (!scm::openManager(&error)) {
        reportManagerFailure(application, error, true);
        return false;
    }
    // An existing registration counts as success, whatever its command line.
    if (scm::serviceExists(kServiceName, &error)) return true;  // installed already: nothing to say
    if (error != scm::kErrorServiceDoesNotExist) {
        application.responseOutputter(
            withError("Orvanto Velmora Manager service OpenService failed, error %lu (%s)", error));
        return false;
    }

    std::string program;
    int pathError = 0;
    if (!ownProgramPath(&program, &pathError) || characters(program) > kMaxProgramPath) {
        // A path that was read but is too long leaves pathError at 0, so it is reported as
        // ENAMETOOLONG.
        if (pathError == 0) pathError = ENAMETOOLONG;
        application.responseOutputter(withError("Orvanto Velmora Manager service GetModuleFileName failed, error %lu (%s)",
                                                static_cast<unsigned long>(pathError)));
        return false;
    }
    InstallOptions options;
    // -e is registered exactly when the application's automatic finding is off by default.
    options.autoFindOff = !application.autoFindDefault;
    options.log = application.logOption().utf8_string();
    options.config = application.configOption().utf8_string();
    if (!options.config.empty()) {
        // The service does not start in the installer's folder.
        wxFileName name(application.configOption());
        if (name.IsRelative()) {
            // Made absolute against the installer's current directory.
            name.MakeAbsolute();
            options.config = name.GetFullPath().utf8_string();
        }
    }
    std::string commandLine, problem;
    if (!buildCommandLine(program, options, &commandLine, &problem)) {
        application.responseOutputter(wxString::Format("Orvanto Velmora Manager service cannot be registered: %s",
                                                       wxString::FromUTF8(problem)));
        return false;
    }

    scm::ServiceConfig config;
    config.displayName = kDisplayName;
    config.description = kDescription;
    config.commandLine = commandLine;
    // The service starts on its own with the system.
    config.startType = scm::SERVICE_AUTO_START;
    if (!scm::createService(kServiceName, config, &error)) {
        application.responseOutputter(withError("CreateService failed, error %lu (%s)", error));
        return false;
    }
    scm::setDescription(kServiceName, kDescription, &error);  // a missing description harms nothing
    // The translated text takes the display name as its one argument.
    application.responseOutputter(wxString::Format(Globals::translate("SERVICE_INSTALL_SUCCESS"), kDisplayName));
    return true;
}

bool WindowsService::start(Application& application) {
    // Fails when the service is missing, when a stop does not end, when it is already starting or
    // in another state, or when it does not reach running. A service that is already running
    // counts as success.
    auto say = [&](const wxString& text) { application.responseOutputter(text); };
    unsigned long error = 0;
    if (!scm::openManager(&error)) {
        reportManagerFailure(application, error, true);
        return false;
    }
    if (!scm::serviceExists(kServiceName, &error)) {
        say(withError("Orvanto Velmora Manager service OpenService failed, error %lu (%s)", error));
        say("Make sure the service is installed first with the -i command");
        return false;
    }
    scm::ServiceStatus status;
    if (!scm::queryStatus(kServiceName, &status, &error)) {
        say(withError("Orvanto Velmora Manager service QueryServiceStatusEx (initial) failed, error %lu (%s)", error));
        return false;
    }

    // A stop still under way ends first.
    if (status.currentState == scm::SERVICE_STOP_PENDING) {
        // A stop only counts as stuck when the checkpoint fails to rise for longer than
        // progressTimeout; each rise restarts the wait.
        unsigned long checkPoint = status.checkPoint;
        uint32_t progressAt = ticks();
        while (status.currentState == scm::SERVICE_STOP_PENDING) {
            sleepMs(pollInterval(status.waitHint));
            if (!scm::queryStatus(kServiceName, &status, &error)) {
                say(withError("Orvanto Velmora Manager service QueryServiceStatusEx (wait) failed, error %lu (%s)",
                              error));
                return false;
            }
            if (status.currentState == scm::SERVICE_STOPPED) break;
            if (status.checkPoint > checkPoint) {
                checkPoint = status.checkPoint;
                progressAt = ticks();
            } else if (ticks() - progressAt > progressTimeout(status.waitHint).count()) {
                say("Timeout waiting for the Orvanto Velmora Manager service to stop");
                return false;
            }
        }
    }

    // Only a stopped service gets a start request. A running one is reported and counted as
    // success, and a starting one is a failure the caller may retry.
    switch (status.currentState) {
        case scm::SERVICE_STOPPED:
            break;
        case scm::SERVICE_RUNNING:
            say("Orvanto Velmora Manager service is already running");
            return true;
        case scm::SERVICE_START_PENDING:
            say("Orvanto Velmora Manager service is currently starting, please wait");
            return false;
        default:
            say(wxString::Format("Orvanto Velmora Manager service is in state %d, and cannot be started at this time",
                                 static_cast<int>(status.currentState)));
            return false;
    }

    if (!scm::startService(kServiceName, &error)) {
        say(withError("Orvanto Velmora Manager service StartService failed, error %lu (%s)", error));
        return false;
    }
    if (!scm::queryStatus(kServiceName, &status, &error)) {
        say(withError("Orvanto Velmora Manager service QueryServiceStatusEx start (initial) failed, error %lu (%s)",
                      error));
        return false;
    }
    // The same progress rule as the stop wait. With a hint of 3000 the status is polled each
    // second, and the start fails after more than 5 s without a rising checkpoint.
    uint32_t progressAt = ticks();
    unsigned long checkPoint = status.checkPoint;
    while (status.currentState == scm::SERVICE_START_PENDING) {
        sleepMs(pollInterval(status.waitHint));
        if (!scm::queryStatus(kServiceName, &status, &error)) {
            say(withError("Orvanto Velmora Manager service QueryServiceStatusEx (start wait) failed, error %lu (%s)",
                          error));
            return false;
        }
        if (status.currentState == scm::SERVICE_RUNNING) return true;
        if (status.checkPoint > checkPoint) {
            checkPoint = status.checkPoint;
            progressAt = ticks();
            continue;
        }
        const uint32_t now = ticks();
        say(wxString::Format("%d,%d,%d", static_cast<int>(now), static_cast<int>(progressAt),
                             static_cast<int>(status.waitHint)));
        if (now - progressAt > progressTimeout(status.waitHint).count()) {
            say("Timeout waiting the Orvanto Velmora Manager service to start");
            return false;
        }
    }
    // The loop also ends on any state other than start-pending or running. The full status is then
    // written out for the user.
    if (status.currentState == scm::SERVICE_RUNNING) return true;
    say("Orvanto Velmora Manager service not started");
    say(wxString::Format("  Current State: %d", static_cast<int>(status.currentState)));
    say(wxString::Format("  Exit Code: %d", static_cast<int>(status.win32ExitCode)));
    say(wxString::Format("  Check Point: %d", static_cast<int>(status.checkPoint)));
    say(wxString::Format("  Wait Hint: %d", static_cast<int>(status.waitHint)));
    return false;
}

bool WindowsService::stop(Application& application) {
    auto say = [&](const wxString& text) { application.responseOutputter(text); };
    // Unlike start, the whole stop is bounded from this tick by kStopTimeoutMs, whether or not the
    // checkpoint rises.
    const uint32_t entry = ticks();
    unsigned long error = 0;
    if (!scm::openManager(&error)) {
        reportManagerFailure(application, error, false);
        return false;
    }
    if (!scm::serviceExists(kServiceName, &error)) {
        // A service that does not exist counts as stopped.
        if (error == scm::kErrorServiceDoesNotExist) return true;  // nothing to stop
        say(withError("Orvanto Velmora Manager service OpenService failed, error %lu (%s)", error));
        return false;
    }
    scm::ServiceStatus status;
    if (!scm::queryStatus(kServiceName, &status, &error)) {
        say(withError("Orvanto Velmora Manager service QueryServiceStatusEx failed, error %lu (%s)", error));
        return false;
    }
    if (status.currentState == scm::SERVICE_STOPPED) return true;

    // A stop under way (the instance's own, or another caller's) is waited for.
    while (status.currentState == scm::SERVICE_STOP_PENDING) {
        sleepMs(pollInterval(status.waitHint));
        if (!scm::queryStatus(kServiceName, &status, &error)) {
            say(withError("Orvanto Velmora Manager service QueryServiceStatusEx failed, error %lu (%s)", error));
            return false;
        }
        if (status.currentState == scm::SERVICE_STOPPED) return true;
        if (ticks() - entry > kStopTimeoutMs) {
            say("Orvanto Velmora Manager service error stop timed out");
            return false;
        }
    }

    // controlService also fills status. A service that stopped between the query and this call
    // answers not active, which counts as success.
    if (!scm::controlService(kServiceName, scm::SERVICE_CONTROL_STOP, &status, &error)) {
        if (error == scm::kErrorServiceNotActive) return true;
        say(withError("Orvanto Velmora Manager service ControlService (stop) failed, error %lu (%s)", error));
        return false;
    }
    while (status.currentState != scm::SERVICE_STOPPED) {
        // The service's stop-pending report has no hint of its own: the interval
        // keeps the poll from spinning.
        sleepMs(pollInterval(status.waitHint));
        if (!scm::queryStatus(kServiceName, &status, &error)) {
            say(withError("Orvanto Velmora Manager service QueryServiceStatusEx (stop wait) failed, error %lu (%s)",
                          error));
            return false;
        }
        // The timeout is checked only after a fresh query, so a stop that ends just in time is not
        // failed.
        if (status.currentState != scm::SERVICE_STOPPED && ticks() - entry > kStopTimeoutMs) {
            say("Orvanto Velmora Manager service error stop timed out");
            return false;
        }
    }
    return true;
}

bool WindowsService::remove(Application& application) {
    unsigned long error = 0;
    if (!scm::openManager(&error)) {
        reportManagerFailure(application, error, true);
        return false;
    }
    if (!scm::serviceExists(kServiceName, &error)) {
        // An absent service counts as removed, with no message.
        if (error == scm::kErrorServiceDoesNotExist) return true;
        application.responseOutputter(
            withError("Orvanto Velmora Manager service OpenService failed, error %lu (%s)", error));
        return false;
    }
    if (!scm::deleteService(kServiceName, &error)) {
        application.responseOutputter(
            withError("Orvanto Velmora Manager service DeleteService failed, error %lu (%s)", error));
        return false;
    }
    application.responseOutputter(wxString::Format(Globals::translate("SUCCESS_REMOVE_SERVICE"), kDisplayName));
    return true;
}

// ---------------------------------------------------------------------------
// Inside the service process

int WindowsService::run(int argc, char** argv) {
    // The arguments are copied so the worker thread can use them after the caller's argv is gone.
    arguments_.clear();
    for (int i = 0; i < argc; ++i) arguments_.emplace_back(argv && argv[i] ? argv[i] : "");
    {
        std::lock_guard<std::mutex> lock(statusLock_);
        // Set before the dispatcher runs, so the reports from serviceMain reach the service
        // manager.
        dispatcherRuns_ = true;
    }
    unsigned long error = 0;
    const bool dispatched = scm::runDispatcher(kServiceName, [this] { serviceMain(); }, &error);
    {
        std::lock_guard<std::mutex> lock(statusLock_);
        dispatcherRuns_ = false;
    }
    // The worker may outlive serviceMain when the registration failed or after stop; it is joined
    // here once the dispatcher has returned.
    if (worker_.joinable()) worker_.join();
    if (!dispatched) {
        // A run the service manager did not start: nobody reads standard error
        // there, the event log is where an administrator looks.
        writeEventLogEntry(
            wxString::Format("StartServiceCtrlDispatcher (run()) failed, error %d", static_cast<int>(error)),
            platform::EVENTLOG_ERROR_TYPE);
        // 0 when the dispatcher could not run, 1 when it ran.
        return 0;
    }
    return 1;
}

// The order matters: the control handler first, so reports have somewhere to go, then
// start-pending, then the worker, then running. After that it waits for the worker to set the stop
// event, reports the final stopped state and joins the worker.
void WindowsService::serviceMain() {
    unsigned long error = 0;
    const bool registered = scm::registerControlHandler(
        kServiceName, [this](unsigned long control, unsigned long eventType) { return serviceCtrlHandlerEx(control, eventType); },
        &error);
    if (!registered) {
        writeEventLogEntry(
            wxString::Format("RegisterServiceCtrlHandler (serviceMain) failed, error %d", static_cast<int>(error)),
            platform::EVENTLOG_ERROR_TYPE);
        return;
    }
    reportStatus(scm::SERVICE_START_PENDING, 0, kStartWaitHintMs);
    {
        std::lock_guard<std::mutex> lock(stopEventLock_);
        // Cleared before the worker exists, so a flag left from an earlier run cannot end the wait
        // below at once.
        stopEventSet_ = false;
    }
    try {
        worker_ = std::thread(&WindowsService::serviceThreadRoutine, this);
    } catch (const std::system_error& e) {
        writeEventLogEntry(
            wxString::Format("CreateThread (serviceMain) failed, error %d", static_cast<int>(e.code().value())),
            platform::EVENTLOG_ERROR_TYPE);
        // Without a worker nothing will ever set the stop event, so stopped is reported here and
        // the wait is skipped.
        reportStatus(scm::SERVICE_STOPPED, 0, 0);
        return;
    }
    // Running is reported as soon as the thread exists, not when the application is live; stop
    // controls that come before that are kept.
    reportStatus(scm::SERVICE_RUNNING, 0, 0);
    writeEventLogEntry("Orvanto Velmora service: started successfully.", platform::EVENTLOG_INFORMATION_TYPE);

    {
        std::unique_lock<std::mutex> lock(stopEventLock_);
        stopEventChanged_.wait(lock, [this] { return stopEventSet_; });
    }
    {
        std::lock_guard<std::mutex> lock(statusLock_);
        reportStatusLocked(scm::SERVICE_STOPPED, 0, 0);
        // Set in the same locked step as the report, so a stop control handled afterwards cannot
        // report stop-pending over it.
        finalStopReported_ = true;
    }
    writeEventLogEntry("Orvanto Velmora service: stopped successfully.", platform::EVENTLOG_INFORMATION_TYPE);
    // The worker has already set the event as its last step, so this join is short, and run finds
    // nothing left to join.
    worker_.join();
}

void WindowsService::serviceThreadRoutine() {
    std::vector<char*> processArgv;
    // The strings in arguments_ own the bytes; the pointer arrays only stay valid while arguments_
    // and args live, which covers the runner's call.
    for (auto& a : arguments_) processArgv.push_back(a.data());
    processArgv.push_back(nullptr);
    std::vector<std::string> args = instanceArguments(static_cast<int>(arguments_.size()), processArgv.data());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // The runner's toolkit entry deletes the application object as it ends.
    if (instanceRunner_) instanceRunner_(static_cast<int>(args.size()), argv.data());
    {
        std::lock_guard<std::mutex> lock(statusLock_);
        // Cleared after the runner returns, so power and stop controls from now on are no longer
        // posted to the application.
        applicationLive_ = false;  // a start that failed never had a teardown
    }
    {
        std::lock_guard<std::mutex> lock(stopEventLock_);
        stopEventSet_ = true;
    }
    // Wakes serviceMain, which then reports the final stopped state.
    stopEventChanged_.notify_all();
}

unsigned long WindowsService::serviceCtrlHandlerEx(unsigned long control, unsigned long eventType) {
    switch (control) {
        case SERVICE_CONTROL_INTERROGATE:
            // Nothing is reported: the manager keeps the last status it was given.
            return NO_ERROR;
        case SERVICE_CONTROL_POWEREVENT:
            // Hubs would see the links drop mid-transfer; close them first.
            if (eventType == PBT_APMSUSPEND) {
                std::lock_guard<std::mutex> lock(statusLock_);
                if (applicationLive_) appevents::post(ID_CLOSE_ALL_CONNECTIONS);
            }
            return NO_ERROR;
        case SERVICE_CONTROL_STOP: {
            // The request is logged and posted under the lock: the teardown's
            // StopComplete takes it too, so no request reaches an application
            // that has ended.
            std::lock_guard<std::mutex> lock(statusLock_);
            // After the last report the service is gone for the manager; a late
            // report must not bring a pending state back.
            if (!finalStopReported_) reportStatusLocked(scm::SERVICE_STOP_PENDING, 0, 0);
            // Each stop control is numbered. Two stops before the application is live leave
            // keptStops_ {1, 2}, and applicationStarted then logs and posts both in that order.
            const int count = ++pendingStops_;
            if (!applicationLive_) {
                // Nothing could receive the request yet; the start acts on it.
                keptStops_.push_back(count);
                return NO_ERROR;
            }
            // This thread is the layer's: its records go straight to the log.
            routeThreadLogging();
            // Logged before the request goes out, so that the record is in the log
            // ahead of everything the stop it starts logs.
            wxLogMessage("Service control stop request %d", count);
            // Nobody can answer a question in the service: the stop never asks.
            appevents::post(ID_EXIT_REQUEST, AppExitRequestPayload(false));
            return NO_ERROR;
        }
        default:
            // Every other control is refused.
            return ERROR_CALL_NOT_IMPLEMENTED;
    }
}

void WindowsService::applicationStarted() {
    std::lock_guard<std::mutex> lock(statusLock_);
    // A second call changes nothing. The kept stops are posted in arrival order, each with the
    // number it was given.
    if (applicationLive_) return;
    applicationLive_ = true;
    for (int count : keptStops_) {
        wxLogMessage("Service control stop request %d", count);
        appevents::post(ID_EXIT_REQUEST, AppExitRequestPayload(false));
    }
    keptStops_.clear();
}

void WindowsService::StopComplete() {
    std::lock_guard<std::mutex> lock(statusLock_);
    // The application's loop has ended: later stop requests have nobody to go to.
    applicationLive_ = false;
    // An exit the service manager never asked for leaves the pending count at 0, so nothing is
    // reported for it.
    if (pendingStops_ < 1) return;
    // Under the lock: a stop control that comes now waits until this answer is
    // logged and reported, and is counted after it.
    wxLogMessage("Service stopped %d", pendingStops_);
    // Each call answers one request: with two pending, it logs "Service stopped 2" and leaves 1.
    --pendingStops_;
    reportStatusLocked(scm::SERVICE_STOPPED, 0, 0);
}

bool WindowsService::controlsFromServiceManager() {
    std::lock_guard<std::mutex> lock(statusLock_);
    // True only while runDispatcher is running, that is, only in a process the service manager
    // started.
    return dispatcherRuns_;
}

int WindowsService::pendingStops() {
    std::lock_guard<std::mutex> lock(statusLock_);
    return pendingStops_;
}

void WindowsService::reportStatusLocked(unsigned long state, unsigned long exitCode, unsigned long waitHint) {
    // The caller must hold statusLock_. statusFor advances checkPoint_, and status_ keeps the
    // status for lastStatus even when it is not sent.
    status_ = statusFor(state, exitCode, waitHint, checkPoint_);
    reportToServiceManager(status_);
}

void WindowsService::reportStatus(unsigned long state, unsigned long exitCode, unsigned long waitHint) {
    std::lock_guard<std::mutex> lock(statusLock_);
    reportStatusLocked(state, exitCode, waitHint);
}

void WindowsService::reportToServiceManager(const scm::ServiceStatus& status) {
    // Outside the dispatcher (the "-n" instance on its own) nobody takes reports.
    if (!dispatcherRuns_) return;
    unsigned long error = 0;
    scm::setServiceStatus(status, &error);
}

scm::ServiceStatus WindowsService::lastStatus() {
    std::lock_guard<std::mutex> lock(statusLock_);
    // A copy of the last status built, whether or not it reached the service manager.
    return status_;
}
