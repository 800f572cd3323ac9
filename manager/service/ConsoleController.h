#pragma once
// The controller of a manager that has no window (the service instance): message
// boxes become information lines of the log, and a refresh request marks the
// next full-state document and asks every lookup service to start over. Its
// handlers are live from construction until stop; all run on the event-loop
// thread.

#include <wx/event.h>

#include "manager/service/Controller.h"

class Application;

class ConsoleController : public wxEvtHandler, public Controller {
public:
    explicit ConsoleController(Application& application);
    ~ConsoleController() override;

    void start() override;
    // Unbinds the handlers; idempotent.
    void stop() override;

    void handleDisplaySingleMessageBox(wxThreadEvent& event);
    void handleDisplayCoalescableMessageBox(wxThreadEvent& event);
    void handleRefresh(wxThreadEvent& event);

private:
    Application& application_;
    wxEvtHandler* bus_;  // the object the handlers are bound on; null once stopped
};
