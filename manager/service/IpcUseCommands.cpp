// The words that use and stop using devices and groups, and the auto-connect and
// power-cycle words.

#include "manager/service/IpcCommand.h"

void addUseCommands(IpcCommandTable&) {}
