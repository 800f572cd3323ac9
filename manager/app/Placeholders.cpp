#include "manager/app/Placeholders.h"

bool PlaceholderIPCServer::start() { return true; }

void PlaceholderGUIController::start() {}
void PlaceholderGUIController::stop() {}

void PlaceholderConsoleController::start() {}
void PlaceholderConsoleController::stop() {}
