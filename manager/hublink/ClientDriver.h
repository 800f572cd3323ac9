#pragma once
// The client-driver relay: carries device traffic between the hub connections and
// the virtual host-controller driver. Created by the application on first need.

class Application;
struct HubMessage;

class ClientDriver {
public:
    virtual ~ClientDriver();

    // Opens the driver and logs in; false when the driver cannot be used.
    virtual bool start(Application& application) = 0;
    // Unbinds every bound device, logs out and ends the relay's threads.
    virtual void stop() = 0;

    // Queues a message for the driver on behalf of a connection (any thread). The
    // relay owns the message from then on. The stand-in drops it.
    virtual void queueToDriver(HubMessage* message, int connectionId);

    // The driver's version from its login answer; -1 until that answer arrives.
    int getDriverVersion() const { return driverVersion_; }

protected:
    int driverVersion_ = -1;
};
