#pragma once
// The background service "velm": registration, start, stop, removal, and the
// dispatcher that runs the service instance.
//
// The service manager layer does not exist yet: the bodies in WindowsService.cpp
// are stand-ins that report failure (see the list at the top of
// manager/app/Components.cpp). The operations are virtual so that the start-up's
// install and uninstall flows can be exercised against other results in tests.

class LocalApplication;

class WindowsService {
public:
    virtual ~WindowsService();

    // Runs the service dispatcher; returns when the service has stopped, or at once
    // when this process was not started by the service manager.
    virtual int run(int argc, char** argv);

    // True when the "Installed" marker is set or the service is running.
    virtual bool isInstalled();
    // Writes the "Installed" marker; false when it cannot be written.
    virtual bool setInstalled(bool installed);

    // Each reports its results and failures through the application's
    // responseOutputter and returns whether it succeeded.
    virtual bool install(LocalApplication& application);
    virtual bool start(LocalApplication& application);
    virtual bool stop(LocalApplication& application);
    virtual bool remove(LocalApplication& application);

    // Reports the stopped state when a stop request of the service manager waits.
    virtual void StopComplete();
};
