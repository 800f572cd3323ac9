#pragma once
// How the local application gets its parts. The program's one implementation is
// Components (manager/app/Components.cpp), the only place that decides which class
// stands behind each part; tests hand in their own.

#include <memory>

class ClientDriver;
class ConnectionManager;
class Controller;
class DriverRelaySlot;
class IPCServer;
class LocalApplication;
class WindowsService;

class ComponentFactory {
public:
    virtual ~ComponentFactory() = default;

    // The pipe server of this instance (not started yet).
    virtual std::unique_ptr<IPCServer> createIpcServer(LocalApplication& application, bool serviceInstance) = 0;
    // The console controller in the service instance, the GUI controller otherwise.
    virtual std::unique_ptr<Controller> createController(LocalApplication& application, bool serviceInstance) = 0;
    // The connection manager; it keeps a reference to the relay slot.
    virtual std::unique_ptr<ConnectionManager> createConnectionManager(
        LocalApplication& application, DriverRelaySlot& clientDriver) = 0;
    // The client-driver relay (not started yet); none when no driver can exist.
    virtual std::unique_ptr<ClientDriver> createClientDriver(LocalApplication& application) = 0;
    // The service operations used by the install and uninstall flows.
    virtual WindowsService& windowsService() = 0;
};
