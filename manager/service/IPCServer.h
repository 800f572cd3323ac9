#pragma once
// Base of the pipe server: the command interpreter bound to the application.
// The application creates it with (application, service-instance flag), calls
// start() once and stop() once, and deletes it afterwards.

#include <atomic>
#include <wx/object.h>

class Application;

class IPCServer : public wxObject {
public:
    IPCServer(Application& application, bool isService);
    ~IPCServer() override;

    // Starts serving the pipe; true once the listener runs.
    virtual bool start() = 0;
    // Stops serving; returns when the listener has ended.
    virtual void stop();

    bool isServiceInstance() const { return isService_; }

protected:
    Application& application_;
    std::atomic<bool> stopFlag_{false};

private:
    bool isService_;
};
