#include "manager/service/IpcCommand.h"

void addInterfaceCommands(IpcCommandTable&) {}
