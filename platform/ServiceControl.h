#pragma once
// The service manager, in the shape its Windows callers know: a manager side that
// registers, starts, controls, queries and deletes a service, and a service side
// (the dispatcher) that runs inside the service process, reports its status and
// receives its controls.
//
// Two back ends behind these functions, chosen from the environment (which does
// not change in a running program):
// - systemd, when it is the running service manager (/run/systemd/system exists
//   and $VELM_SCM_DIR is not set): the service is the unit "<name>.service" in
//   $VELM_SYSTEMD_UNIT_DIR (default /etc/systemd/system), driven with systemctl
//   (argument vectors, never a shell); the service side reports through the
//   notify socket (READY=1, STOPPING=1, STATUS=) and SIGTERM is its stop control.
// - file-based everywhere else: the registration, the status record and the
//   control socket live under $VELM_SCM_DIR (default /var/lib/velm/scm)/<name>/.
//   A start runs the registered command line detached (its own session, standard
//   streams on /dev/null, working folder /); the service takes its controls on the
//   Unix socket <name>/control (root or its own user only), SIGTERM included.
// $VELM_SCM_BACKEND set to "systemd" or "files" forces a back end (tests drive the
// systemd one through it, with systemctl replaced on PATH).
//
// A process is the service `name` when the layer started it: the file-based start
// and the systemd unit both set $VELM_SCM_SERVICE=<name> for it. runDispatcher
// refuses to run anywhere else.
//
// Service names are 1 to 64 characters of A-Z a-z 0-9 . _ - not starting with a
// dot (kErrorInvalidName otherwise). Managing (create, start, control, delete,
// description) needs root in both back ends (kErrorAccessDenied); querying does not.
//
// Errors are the Windows codes the callers compare, returned through `error`.
// States, control codes and accepted-control bits keep their Windows values.

#include <cstdint>
#include <functional>
#include <string>

namespace platform::scm {

// Error codes.
constexpr unsigned long kErrorFileNotFound = 2;
constexpr unsigned long kErrorAccessDenied = 5;
constexpr unsigned long kErrorInvalidHandle = 6;
constexpr unsigned long kErrorInvalidParameter = 87;
constexpr unsigned long kErrorInvalidName = 123;
constexpr unsigned long kErrorCallNotImplemented = 120;
constexpr unsigned long kErrorServiceRequestTimeout = 1053;
constexpr unsigned long kErrorServiceAlreadyRunning = 1056;
constexpr unsigned long kErrorServiceDoesNotExist = 1060;
constexpr unsigned long kErrorServiceCannotAcceptCtrl = 1061;
constexpr unsigned long kErrorServiceNotActive = 1062;
constexpr unsigned long kErrorFailedServiceControllerConnect = 1063;
constexpr unsigned long kErrorProcessAborted = 1067;
constexpr unsigned long kErrorServiceMarkedForDelete = 1072;
constexpr unsigned long kErrorServiceExists = 1073;

// States.
constexpr unsigned long SERVICE_STOPPED = 1;
constexpr unsigned long SERVICE_START_PENDING = 2;
constexpr unsigned long SERVICE_STOP_PENDING = 3;
constexpr unsigned long SERVICE_RUNNING = 4;

// Controls and accepted-control bits.
constexpr unsigned long SERVICE_CONTROL_STOP = 1;
constexpr unsigned long SERVICE_CONTROL_INTERROGATE = 4;
constexpr unsigned long SERVICE_CONTROL_POWEREVENT = 13;
constexpr unsigned long SERVICE_ACCEPT_STOP = 0x1;
constexpr unsigned long SERVICE_ACCEPT_POWEREVENT = 0x40;

constexpr unsigned long SERVICE_WIN32_OWN_PROCESS = 0x10;
constexpr unsigned long SERVICE_AUTO_START = 2;

struct ServiceStatus {
    unsigned long serviceType = SERVICE_WIN32_OWN_PROCESS;
    unsigned long currentState = SERVICE_STOPPED;
    unsigned long controlsAccepted = 0;
    unsigned long win32ExitCode = 0;
    unsigned long serviceSpecificExitCode = 0;
    unsigned long checkPoint = 0;
    unsigned long waitHint = 0;
    long processId = 0;  // 0 when no process runs
};

struct ServiceConfig {
    std::string displayName;
    std::string description;
    // The Windows form: the program path in double quotes, then the options.
    std::string commandLine;
    unsigned long startType = SERVICE_AUTO_START;
};

// --- the manager side (the command tool's -i and -u) ---
// Whether this process may manage services (root); kErrorAccessDenied otherwise.
bool openManager(unsigned long* error);
// kErrorServiceExists when registered already.
bool createService(const std::string& name, const ServiceConfig& config, unsigned long* error);
// kErrorServiceDoesNotExist when not registered.
bool serviceExists(const std::string& name, unsigned long* error);
bool setDescription(const std::string& name, const std::string& description, unsigned long* error);
bool queryStatus(const std::string& name, ServiceStatus* status, unsigned long* error);
// kErrorServiceAlreadyRunning when it runs. The file-based back end returns once
// the process runs (state start-pending until the service reports); systemd's once
// the unit has started.
bool startService(const std::string& name, unsigned long* error);
// Sends a control; kErrorServiceNotActive when the service does not run,
// kErrorServiceCannotAcceptCtrl when it does not accept that control now (a stop
// while start-pending), otherwise the handler's result (0, or e.g.
// kErrorCallNotImplemented) as the error. `status` receives the status after the
// control was delivered. Under systemd only stop and interrogate can be sent.
bool controlService(const std::string& name, unsigned long control, ServiceStatus* status, unsigned long* error);
// A running service is marked and removed when it stops.
bool deleteService(const std::string& name, unsigned long* error);

// --- the service side (inside the service process) ---
using ServiceMain = std::function<void()>;
using ControlHandler = std::function<unsigned long(unsigned long control, unsigned long eventType)>;
// Runs `serviceMain` on a thread of its own and delivers controls until the
// service has reported SERVICE_STOPPED and `serviceMain` has returned. false with
// kErrorFailedServiceControllerConnect when this process was not started as the
// service `name`.
bool runDispatcher(const std::string& name, const ServiceMain& serviceMain, unsigned long* error);
// Called by serviceMain first; the handler runs on a thread of the dispatcher.
// A SIGTERM that comes before the service accepts stop controls is kept and
// delivered as a stop once it does.
bool registerControlHandler(const std::string& name, const ControlHandler& handler, unsigned long* error);
// Reports the service's status to the service manager (the process id is filled
// in). kErrorInvalidHandle before a handler is registered.
bool setServiceStatus(const ServiceStatus& status, unsigned long* error);

}  // namespace platform::scm
