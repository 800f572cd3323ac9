#pragma once
// The background service "velm": registration, start, stop and removal through
// the service manager layer (platform/ServiceControl.h), the "Installed" marker in
// the registry, and inside the service process the dispatcher, the status reports,
// the control handler and the worker thread that runs the service instance.
//
// Threads: run() is called by main and stays in the layer's dispatcher;
// serviceMain runs on a thread the dispatcher makes and only waits; the service
// instance's event loop runs on the worker thread (StopComplete and
// applicationStarted come from there); serviceCtrlHandlerEx runs on a thread of
// the dispatcher (or of the instance's signal watch when no dispatcher runs).
// statusLock_ guards the status record, the check-point counter, the stop
// counters and whether the application exists; status reports, and the stop
// requests posted to the application, are made under it, so that two threads'
// reports never cross and no request reaches an application that has ended.
//
// The operations are virtual so that the start-up's install and uninstall flows
// can be exercised against other results in tests.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/ServiceControl.h"

class Application;

class WindowsService {
public:
    // Control codes, power-event types and results of the control handler, with
    // their Windows values.
    static constexpr unsigned long SERVICE_CONTROL_STOP = 1;
    static constexpr unsigned long SERVICE_CONTROL_INTERROGATE = 4;
    static constexpr unsigned long SERVICE_CONTROL_POWEREVENT = 13;
    static constexpr unsigned long PBT_APMSUSPEND = 4;
    static constexpr unsigned long PBT_APMRESUMEAUTOMATIC = 18;
    static constexpr unsigned long NO_ERROR = 0;
    static constexpr unsigned long ERROR_CALL_NOT_IMPLEMENTED = 120;
    // The dispatcher's failure when the service manager did not start the process.
    static constexpr unsigned long ERROR_FAILED_SERVICE_CONTROLLER_CONNECT = 1063;

    static constexpr const char* kServiceName = "velm";
    static constexpr const char* kDisplayName = "Orvanto Velmora Manager";
    static constexpr const char* kDescription = "Provides virtualized access to USB devices over a network";
    // Where the "Installed" marker lives, under HKEY_LOCAL_MACHINE.
    static constexpr const char* kMarkerKey = "Software\\Orvanto\\Velmora";
    // The longest command line and options text the registration takes (the
    // buffers of the Windows form, less their terminators).
    static constexpr size_t kMaxCommandLine = 259;
    static constexpr size_t kMaxOptions = 255;
    static constexpr size_t kMaxProgramPath = 259;

    // Runs the service instance on the calling thread: creates the window-less
    // application, makes it the process's application and runs the toolkit's entry
    // with these arguments until its event loop has ended. The program entry sets
    // it; the service layer cannot name the application classes.
    using InstanceRunner = std::function<void(int argc, char** argv)>;

    // The options of the installing command line that the registered one repeats.
    struct InstallOptions {
        bool autoFindOff = false;  // "-e"
        std::string log;           // "-l"/"--log", empty when absent
        std::string config;        // "-c"/"--config", empty when absent
    };

    WindowsService() = default;
    virtual ~WindowsService();
    WindowsService(const WindowsService&) = delete;
    WindowsService& operator=(const WindowsService&) = delete;

    void setInstanceRunner(InstanceRunner runner) { instanceRunner_ = std::move(runner); }

    // Runs the service dispatcher; returns 1 when the service has stopped, or 0 at
    // once when this process was not started by the service manager (an error
    // event in the event log then says so).
    virtual int run(int argc, char** argv);

    // True when the "Installed" marker is set or the service is running.
    virtual bool isInstalled();
    // Writes the "Installed" marker; false when it cannot be written.
    virtual bool setInstalled(bool installed);

    // Each reports its results and failures through the application's
    // responseOutputter and returns whether it succeeded.
    virtual bool install(Application& application);
    virtual bool start(Application& application);
    virtual bool stop(Application& application);
    virtual bool remove(Application& application);

    // The service's control handler; runs on a thread of its own, never the
    // event loop's. A stop is posted as ID_EXIT_REQUEST without asking and counted
    // until StopComplete answers it; a suspend closes every hub connection.
    virtual unsigned long serviceCtrlHandlerEx(unsigned long control, unsigned long eventType);

    // Called last by the service instance's teardown: when a stop request waits,
    // logs "Service stopped %d" and reports the stopped state.
    virtual void StopComplete();

    // Called by the service instance once its start-up has succeeded and its
    // events can be delivered. A stop that came before is acted on now: the
    // service reports itself running before the application exists, and a stop
    // control in that gap must not be lost.
    void applicationStarted();

    // True while this process runs under the service manager's dispatcher: stop
    // controls, SIGTERM among them, reach the handler through the layer.
    bool controlsFromServiceManager();

    // Stop requests not yet answered by StopComplete.
    int pendingStops();

    // --- the rules, for the functions above and their tests ---

    // The registered command line: the program path in double quotes, " -s",
    // then " -e", " --log=\"<log>\"" and " --config=\"<config>\"" as present.
    // false with the reason in `problem` when a text holds a double quote (it
    // could not be read back) or the line would not fit the registration.
    static bool buildCommandLine(const std::string& programPath, const InstallOptions& options,
                                 std::string* commandLine, std::string* problem);
    // The service instance's arguments: the process's argument 0, "-n", then its
    // arguments 2 to 7 as far as they exist (argument 1 is the "-s" that chose the
    // service; the count is at most 8).
    static std::vector<std::string> instanceArguments(int argc, char** argv);
    // A status to report: nothing accepted while start-pending, stop and power
    // events otherwise; the check point is 0 when running or stopped and the next
    // value of `checkPoint` in the pending states.
    static platform::scm::ServiceStatus statusFor(unsigned long state, unsigned long exitCode,
                                                  unsigned long waitHint, uint32_t& checkPoint);
    // How long the management functions sleep between two looks at a pending
    // state: a tenth of the wait hint, at least 1 s and at most 10 s.
    static std::chrono::milliseconds pollInterval(unsigned long waitHint);
    // How long a pending state may go without progress before the wait gives up:
    // the wait hint, but never less than a few polls (a hint of 0 means "unknown",
    // not "now").
    static std::chrono::milliseconds progressTimeout(unsigned long waitHint);
    // The text of an error code of the layer: its own codes, then errno values.
    static std::string errorText(unsigned long code);

protected:
    // Hands a status report to the service manager; called under statusLock_
    // (tests look at the reports).
    virtual void reportToServiceManager(const platform::scm::ServiceStatus& status);
    // The last status reported.
    platform::scm::ServiceStatus lastStatus();

private:
    void serviceMain();
    void serviceThreadRoutine();
    // Under statusLock_.
    void reportStatusLocked(unsigned long state, unsigned long exitCode, unsigned long waitHint);
    void reportStatus(unsigned long state, unsigned long exitCode, unsigned long waitHint);

    InstanceRunner instanceRunner_;
    std::vector<std::string> arguments_;  // as main received them

    std::mutex statusLock_;
    platform::scm::ServiceStatus status_;
    uint32_t checkPoint_ = 1;
    int pendingStops_ = 0;
    bool applicationLive_ = false;  // from a successful start to the teardown's end
    std::vector<int> keptStops_;  // stop counts that came before the application
    bool dispatcherRuns_ = false;
    bool finalStopReported_ = false;

    // The stop event: set by the worker when the instance's event loop has ended.
    std::mutex stopEventLock_;
    std::condition_variable stopEventChanged_;
    bool stopEventSet_ = false;
    // Runs the toolkit's entry and so becomes its main thread, for which the
    // toolkit keeps no per-thread record; it starts before the toolkit exists, so
    // it cannot be one of the toolkit's threads.
    std::thread worker_;
};
