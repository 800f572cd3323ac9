#pragma once
// The command interpreter behind the pipe. A connection thread hands each request
// to processRequest, which posts it to the event-loop thread as ID_IPC_REQUEST and
// blocks until handleIpcRequest has stored the reply; commands that use or stop
// using a device or group also make it wait for the matching record (ListenFor).
// The concrete server (WindowsIPCServer) adds the pipe listener.

#include <atomic>
#include <wx/object.h>
#include <wx/string.h>

#include "manager/service/IpcCommand.h"

class Application;

// One pending wait for a device's or group's state change.
class ListenFor : public wxObject {
public:
    enum Kind { UseDevice = 0, StopUsingDevice = 1, UseGroup = 2, StopUsingGroup = 3 };
};

class IPCServer : public wxObject {
public:
    IPCServer(Application& application, bool isService);
    ~IPCServer() override;

    // Starts serving the pipe; true once the listener runs.
    virtual bool start() = 0;
    // Stops serving; returns when the listener has ended.
    virtual void stop();

    bool isServiceInstance() const { return isService_; }
    Application& application() { return application_; }

    // Registers a wait (event-loop thread, before posting the request it awaits).
    ListenFor* addListenFor(int target, int connectionId, int kind);
    // "hub.address" (hub name, last dot) or one unsigned 64-bit number (low 32
    // bits the address, next 16 the connection id).
    bool parseDeviceAddress(const wxString& text, unsigned* address, int* connectionId);
    // "hub.group", group a number other than 0.
    bool parseGroupAddress(const wxString& text, int* group, int* connectionId);

protected:
    Application& application_;
    std::atomic<bool> stopFlag_{false};

private:
    bool isService_;
};
