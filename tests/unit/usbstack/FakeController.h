#pragma once
// A small host-controller driver on the extension model, for the USB stack's own
// tests: a root hub whose ports follow the hub class's status and change bits,
// USB devices and endpoints whose callbacks complete at once, and simulated
// devices behind the ports that answer the standard requests from their
// descriptors, loop bulk OUT data back on bulk IN, answer interrupt IN with a
// counter and isochronous IN with each packet's number. It can also misbehave
// in a way the real driver cannot be made to (never end an abort), so the
// stack's own checks can be seen to work.
//
// One controller at a time (its state is global); plug and unplug from the test.

#include <functional>
#include <string>
#include <vector>

#include "driver/kernel/Ucx.h"
#include "driver/kernel/Wdf.h"
#include "driver/usbstack/Descriptors.h"

namespace fakehc {

struct SimDevice {
    usbstack::Speed speed = usbstack::Speed::High;
    usbstack::Bytes device, config, bos;
};

struct Options {
    unsigned ports20 = 2;
    unsigned ports30 = 2;
    bool withholdAbortComplete = false;
    // The devices stall SET_INTERFACE to this alternate setting (-1: none).
    int stallAlternate = -1;
};

void configure(const Options& options);
NTSTATUS FakeDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath);

void plug(unsigned port, const SimDevice& device);
void unplug(unsigned port);
// Runs fn once, the next time the stack clears a port's connection change, just
// before the clear: a plug or unplug at that instant leaves no change of its own.
void beforeConnectionChangeCleared(std::function<void()> fn);
// The requests each device saw on endpoint 0, in order ("get-descriptor 1 8",
// "set-configuration 1", "set-interface 1 2", ...), and the driver's own events
// ("abort 0x81", "endpoints-configure 2 disable 1 interface 1 alternate 2",
// "reset disable 4", "address 1", ...).
std::vector<std::string> events();
// How the devices take a device reset from now on: refused, as the hub refuses
// one, or coming back with another device descriptor (empty: their own); held
// (one at a time) until releaseReset() ends it with success.
void onReset(bool refuse, const usbstack::Bytes& deviceAfterReset = {}, bool hold = false);
// False when no reset was held.
bool releaseReset();
// Bulk IN requests held until data arrives (for cancel tests).
size_t heldTransfers();

}  // namespace fakehc
