#pragma once
// The background service "velm": registration, start, stop, removal, and the
// dispatcher that runs the service instance.
//
// The service manager layer does not exist yet: the management bodies in
// WindowsService.cpp are stand-ins that report failure, and no status reaches a
// service manager (see the list at the top of manager/app/Components.cpp). The
// control handler and the stop count are real; a stop signal reaches the handler
// through the service instance's signal watch. The operations are virtual so that
// the start-up's install and uninstall flows can be exercised against other
// results in tests.

#include <mutex>

class Application;

class WindowsService {
public:
    // Control codes, power-event types and results of the control handler, with
    // their Windows values.
    static constexpr unsigned long SERVICE_CONTROL_STOP = 1;
    static constexpr unsigned long SERVICE_CONTROL_INTERROGATE = 4;
    static constexpr unsigned long SERVICE_CONTROL_POWEREVENT = 13;
    static constexpr unsigned long PBT_APMSUSPEND = 4;
    static constexpr unsigned long NO_ERROR = 0;
    static constexpr unsigned long ERROR_CALL_NOT_IMPLEMENTED = 120;
    // The dispatcher's failure when the service manager did not start the process.
    static constexpr unsigned long ERROR_FAILED_SERVICE_CONTROLLER_CONNECT = 1063;

    virtual ~WindowsService();

    // Runs the service dispatcher; returns when the service has stopped, or at once
    // when this process was not started by the service manager (an error event in
    // the event log then says so).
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

    // Stop requests not yet answered by StopComplete.
    int pendingStops();

private:
    // The control handler and StopComplete run on different threads.
    std::mutex statusLock_;
    int pendingStops_ = 0;
};
