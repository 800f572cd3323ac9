#pragma once
// Minimal stand-ins for parts that later work builds. Each does the least the
// start-up needs and nothing more; Components.cpp lists where each one is used.

#include "manager/service/Controller.h"
#include "manager/service/IPCServer.h"

// Serves nothing: the pipe server with its command interpreter replaces it.
class PlaceholderIPCServer : public IPCServer {
public:
    using IPCServer::IPCServer;
    bool start() override;
};

// Shows no window: the GUI controller with the main frame replaces it.
class PlaceholderGUIController : public Controller {
public:
    void start() override;
    void stop() override;
};

// Logs nothing and binds nothing: the console controller replaces it.
class PlaceholderConsoleController : public Controller {
public:
    void start() override;
    void stop() override;
};
