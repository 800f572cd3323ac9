// velm3hc: the virtual host controller's driver, run by the driver host.
//   velm3hc [--device-dir DIR] [--control PATH] [--syslog] [--usb2-ports N] [--usb3-ports N] [--hcd N]
// Serves the driver's device interface under DIR (else $VELM_DEVICE_DIR, else
// /run/velm/devices) and stops cleanly on SIGTERM.

#include <algorithm>
#include <cstdio>
#include <string>

#include "driver/Driver.h"
#include "driver/DriverEntryPoints.h"
#include "driver/Messages.h"
#include "driver/host/DriverHost.h"

namespace {

// The bind record's connection id and hub address, as the manager stores them.
constexpr SIZE_T kBindConnectionOffset = 65713;
constexpr SIZE_T kBindHubAddressOffset = 65715;
// Enough of a message to show its header and the start of its payload.
constexpr uint32_t kBytesShown = 64;

// What the test-control socket shows of a message the manager wrote: its header
// fields as the driver reads them, a bind's connection and hub address, and the
// first bytes. Reads only; every field within the bytes given.
std::string describeWrite(uint32_t code, const uint8_t* input, uint32_t length) {
    if (code != IOCTL_HCD_USERSPACE_TX) return {};
    MSG_HEADER_FIELDS h{};
    if (!MsgReadHeader(input, length, &h)) return "msg short size=" + std::to_string(length);
    char text[160];
    std::snprintf(text, sizeof text, "msg type=%u address=%u length=%u size=%u requestId=%u requestClass=%llu",
                  unsigned(h.type), unsigned(h.address), unsigned(h.payloadLength), unsigned(length),
                  unsigned(h.requestId), static_cast<unsigned long long>(h.handlerClass));
    std::string out = text;
    USHORT connection = 0;
    ULONG hubAddress = 0;
    if (h.type == MSG_DEVICE_BIND && MsgReadU16(input, length, kBindConnectionOffset, &connection) &&
        MsgReadU32(input, length, kBindHubAddressOffset, &hubAddress))
        out += " connection=" + std::to_string(connection) + " hubaddress=" + std::to_string(hubAddress);
    out += " bytes=";
    for (uint32_t i = 0; i < std::min(length, kBytesShown); ++i) {
        std::snprintf(text, sizeof text, "%02x", input[i]);
        out += text;
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    drvhost::DriverBinding binding;
    binding.entry = DriverEntry;
    binding.serviceName = "velm3hc";
    binding.hardwareId = "ROOT\\VELM3HC";
    binding.driverVersion = VELM_DRIVER_VERSION;
    binding.describeControl = describeWrite;
    return drvhost::hostMain(argc, argv, binding);
}
