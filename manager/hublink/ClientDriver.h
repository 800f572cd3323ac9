#pragma once
// The client-driver relay: carries device traffic between the hub connections and
// the virtual host-controller driver. Created by the application on first need.
//
// The base takes part in the stop sequence: it answers ID_STOP_CLIENT_DRIVER on
// the application object by stopping the relay and handing the stop on to the
// connection manager, so every relay stops the same way.
//
// Held by shared ownership (DriverRelaySlot): its last owner may be a connection
// thread, so its destruction needs no thread of its own; the threads it runs have
// ended before (its stop, or its failed start).

#include <wx/event.h>

class Application;
struct HubMessage;

class ClientDriver {
public:
    // Binds ID_STOP_CLIENT_DRIVER on the application object.
    explicit ClientDriver(Application& application);
    virtual ~ClientDriver();
    ClientDriver(const ClientDriver&) = delete;
    ClientDriver& operator=(const ClientDriver&) = delete;

    // Opens the driver and logs in; false when the driver cannot be used.
    virtual bool start(Application& application) = 0;
    // Unbinds every bound device, logs out and ends the relay's threads.
    virtual void stop() = 0;
    // How many devices are bound in the driver now.
    virtual int getBoundDeviceCount() = 0;

    // Queues a message for the driver on behalf of a connection (any thread). The
    // relay owns the message from then on. The stand-in drops it.
    virtual void queueToDriver(HubMessage* message, int connectionId);

    // The driver's version from its login answer; -1 until that answer arrives.
    int getDriverVersion() const { return driverVersion_; }

    // ID_STOP_CLIENT_DRIVER (no payload): no further stop request reaches this
    // relay, it stops, and ID_STOP_CONNECTION_MANAGER goes on. Not passed on.
    void handleStopRequest(wxThreadEvent& event);

    // Releases the relay's bindings on the bus; safe to call more than once.
    // Event-loop thread: the owner calls it before letting the relay go, so that
    // whichever thread holds the relay last has nothing of the toolkit to undo.
    virtual void unbindEvents();

protected:
    Application& application_;
    int driverVersion_ = -1;

private:
    wxEvtHandler* boundOn_ = nullptr;
};
