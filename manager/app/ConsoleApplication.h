#pragma once
// The window-less application: the service instance ("-n"), and every run that
// needs no window at all (the command tool, the usage text, a refused command
// line), so that those work without a display.

#include <wx/app.h>

#include "manager/app/ToolkitApplication.h"

class ConsoleApplication : public ToolkitApplication<wxAppConsole> {
public:
    using ToolkitApplication<wxAppConsole>::ToolkitApplication;
};
