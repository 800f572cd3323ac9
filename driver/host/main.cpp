// velm3hc: the virtual host controller's driver, run by the driver host.
//   velm3hc [--device-dir DIR] [--control PATH] [--syslog] [--usb2-ports N] [--usb3-ports N] [--hcd N]
// Serves the driver's device interface under DIR (else $VELM_DEVICE_DIR, else
// /run/velm/devices) and stops cleanly on SIGTERM.

#include "driver/Driver.h"
#include "driver/DriverEntryPoints.h"
#include "driver/host/DriverHost.h"

int main(int argc, char** argv) {
    drvhost::DriverBinding binding;
    binding.entry = DriverEntry;
    binding.serviceName = "velm3hc";
    // A manager that closed its handle leaves no session: its ports are unplugged
    // and what it left waiting fails.
    binding.handleClosed = EndManagerSession;
    binding.hardwareId = "ROOT\\VELM3HC";
    binding.driverVersion = VELM_DRIVER_VERSION;
    return drvhost::hostMain(argc, argv, binding);
}
