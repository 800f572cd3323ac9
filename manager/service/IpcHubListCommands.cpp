#include "manager/service/IpcCommand.h"

void addHubListCommands(IpcCommandTable&) {}
