#pragma once
// What a host of the driver needs: the entry point it loads, the controller's
// context behind the device that device-add created, and the end of a manager's
// session when its handle closes.

#include "driver/Driver.h"

// DriverEntry (DRIVER_INITIALIZE) is declared in Driver.h; the host runs it with
// Framework::loadDriver and the device-add with Framework::addDevice, which
// hands back the device.

// The controller context of a device created by EvtDeviceAdd.
inline WDF_CONTROLLER_CONTEXT* VelmControllerContext(WDFDEVICE Device) { return ControllerGetContext(Device); }

// The manager closed its handle: no session, every port its session plugged
// unplugged, every request waiting in it failed. (EndManagerSession, declared
// in Driver.h.)
