#pragma once
// The driver host: runs a driver on the framework model as the system's loader and
// I/O manager would. It loads the driver (DriverEntry with the registry path of its
// service, so that the driver's Parameters key is
// System\CurrentControlSet\Services\<service>\Parameters in the registry layer),
// adds its device, serves each device interface the device publishes to its
// clients, writes the driver's debug print to standard error or syslog, and offers
// the test-control socket. stop() ends every client (their requests cancelled and
// answered), then unloads the driver and ends the framework.
//
// The driver is given as its entry function, so the same host runs the real driver
// (velm3hc) and the small drivers of the tests.
//
// Threads: start() and stop() from one thread (the program's main thread). The
// servers and the control socket have threads of their own; see their headers.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "driver/kernel/Framework.h"
#include "driver/kernel/WdfIo.h"

namespace drvhost {

}  // namespace drvhost
namespace usbstack {
class UsbStack;
}
namespace drvhost {

class DeviceServer;
class HostNameSpace;
class TestControl;

struct DriverBinding {
    DRIVER_INITIALIZE* entry = nullptr;
    // The driver's service name: its registry key and the name in the log.
    std::string serviceName = "velm3hc";
    // A client closed its handle on the device, after its requests were cancelled
    // and the framework delivered the handle's cleanup and close to the driver's
    // file-object callbacks; the file object its requests carried. Runs on the
    // connection's thread. Optional: the driver needs nothing here.
    std::function<void(WDFDEVICE, WDFFILEOBJECT)> handleClosed;
    // The driver as installed on the machine: at start the host records it under the
    // host-controller setup class (MatchingDeviceId and DriverVersion), where the
    // manager looks for the installed driver's version. An empty id records nothing
    // (the tests' drivers are not installed).
    std::string hardwareId;
    std::string driverVersion;
    // A one-line text of a device control a client issued (code, input), kept for
    // the test-control command "controls" while a control socket is served; empty
    // text: not kept. Runs on the connection's thread before the driver has the
    // control, and only reads it.
    std::function<std::string(uint32_t code, const uint8_t* input, uint32_t length)> describeControl;
};

struct HostOptions {
    std::string deviceDir;    // empty: $VELM_DEVICE_DIR, else /run/velm/devices
    std::string controlPath;  // empty: no test-control socket
    bool syslog = false;      // the log to syslog (daemon facility) instead of standard error
    // How long a closing client waits for the driver to complete its cancelled requests.
    std::chrono::milliseconds closeGrace{5000};
};

class DriverHost {
public:
    DriverHost(DriverBinding binding, HostOptions options);
    ~DriverHost();  // stop()
    DriverHost(const DriverHost&) = delete;
    DriverHost& operator=(const DriverHost&) = delete;

    // Loads the driver, adds its device and serves its interfaces; false with the
    // reason (the host then holds no driver).
    bool start(std::string* why);
    void stop();

    kmodel::Framework& framework() { return *framework_; }
    // The USB stack above the driver's root hub; null for a driver without one.
    usbstack::UsbStack* usbStack() { return stack_.get(); }
    WDFDEVICE device() const { return device_; }
    std::vector<std::string> interfacePaths() const;
    // One test-control command line; its one-line answer.
    std::string command(const std::string& line);
    // A line of the host's own (besides the driver's debug print).
    void log(const std::string& line);

    // Where the driver's settings live, under the machine root of the registry layer.
    static std::string parametersKeyPath(const std::string& serviceName);
    // $VELM_DEVICE_DIR, else /run/velm/devices.
    static std::string defaultDeviceDir();
    // The host-controller setup class key, under the machine root of the registry layer.
    static const char* const kHostControllerClassKey;
    // Writes the installed driver's entry under the setup class: the subkey whose
    // MatchingDeviceId is hardwareId (letter case ignored) when there is one, else
    // the first free four-digit subkey. False with the reason when it cannot.
    static bool recordInstalledDriver(const std::string& hardwareId, const std::string& version, std::string* why);

private:
    DriverBinding binding_;
    HostOptions options_;
    std::shared_ptr<HostNameSpace> names_;
    std::unique_ptr<kmodel::Framework> framework_;
    WDFDEVICE device_ = nullptr;
    std::vector<std::unique_ptr<DeviceServer>> servers_;
    std::unique_ptr<TestControl> control_;
    std::unique_ptr<usbstack::UsbStack> stack_;

    // What "controls" answers: the newest described controls, oldest first.
    static constexpr size_t kMaxControlsKept = 4096;
    void keepControl(uint32_t code, const uint8_t* input, uint32_t length);
    std::mutex controlsLock_;
    std::deque<std::string> controls_;  // controlsLock_
    uint64_t controlsDropped_ = 0;      // controlsLock_
};

// The host program: options, the settings given on the command line written into
// the registry layer, start, SIGTERM/SIGINT, clean stop. Returns the exit code.
//   --device-dir DIR    where the device interfaces are published
//   --control PATH      serve the test-control socket at PATH
//   --syslog            log to syslog instead of standard error
//   --usb2-ports N, --usb3-ports N, --hcd N
//                       written to the driver's Parameters key before it loads
int hostMain(int argc, char** argv, const DriverBinding& binding);

}  // namespace drvhost
