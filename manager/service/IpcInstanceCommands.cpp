#include "manager/service/IpcCommand.h"

void addInstanceCommands(IpcCommandTable&) {}
