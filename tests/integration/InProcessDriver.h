#pragma once
// The real driver (velm3hc's own code) in a driver host inside the test process,
// serving its device interface under $VELM_DEVICE_DIR as velm3hc does. Beside what
// the host process offers, a test can hold here what only a busy machine would: the
// driver's delivery of its messages to the manager.
//
// Threads: every call from the test's thread.

#include <memory>
#include <string>

namespace drvhost {
class DriverHost;
}

class InProcessDriver {
public:
    InProcessDriver();
    ~InProcessDriver();  // stop()
    InProcessDriver(const InProcessDriver&) = delete;
    InProcessDriver& operator=(const InProcessDriver&) = delete;

    bool start(std::string* why);
    void stop();

    // The delivery acts as if a run of it were busy: what the driver posts
    // meanwhile waits in its list, in order. False when it never went idle.
    bool holdDelivery();
    // Lets it go; what waits is delivered.
    void releaseDelivery();
    // The holder of the session has written a logout that the driver took, and its
    // reply has not been delivered yet.
    bool logoutTaken();

private:
    std::unique_ptr<drvhost::DriverHost> host_;
    bool held_ = false;
};
