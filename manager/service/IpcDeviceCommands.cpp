#include "manager/service/IpcCommand.h"

void addDeviceCommands(IpcCommandTable&) {}
