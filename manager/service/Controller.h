#pragma once
// Base of the GUI and console controllers: created by the application's start
// after the pipe server, started after the connection manager, stopped in teardown
// before it is deleted.

class Controller {
public:
    virtual ~Controller();
    virtual void start() = 0;
    virtual void stop() = 0;
};
