#pragma once
// The program's factory of the application's parts (see Components.cpp).

#include <wx/app.h>

#include "manager/application/ComponentFactory.h"
#include "manager/service/WindowsService.h"

class Components : public ComponentFactory {
public:
    Components();

    // The one instance the program uses; it outlives every application object.
    static Components& instance();

    std::unique_ptr<IPCServer> createIpcServer(LocalApplication& application, bool serviceInstance) override;
    std::unique_ptr<Controller> createController(LocalApplication& application, bool serviceInstance) override;
    std::unique_ptr<ConnectionManager> createConnectionManager(LocalApplication& application,
                                                               DriverRelaySlot& clientDriver) override;
    std::unique_ptr<ClientDriver> createClientDriver(LocalApplication& application) override;
    WindowsService& windowsService() override;

    // The desktop application that drives a running service through the pipe.
    wxAppConsole* createServiceModeApplication();

private:
    WindowsService service_;
};
