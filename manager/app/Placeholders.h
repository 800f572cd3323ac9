#pragma once
// Minimal stand-ins for parts that later work builds. Each does the least the
// start-up needs and nothing more; Components.cpp lists where each one is used.

#include <wx/event.h>

#include <memory>

#include "manager/service/Controller.h"

// What both controllers do with ID_REFRESH: every lookup service refreshes and
// the hidden-hub list ages its addresses. Bound while it exists.
class PlaceholderRefreshAnswer : public wxEvtHandler {
public:
    PlaceholderRefreshAnswer();
    ~PlaceholderRefreshAnswer() override;
    void handleRefresh(wxThreadEvent& event);

private:
    wxEvtHandler* bus;
};

// Shows no window: the GUI controller with the main frame replaces it.
class PlaceholderGUIController : public Controller {
public:
    PlaceholderGUIController();
    void start() override;
    void stop() override;

private:
    std::unique_ptr<PlaceholderRefreshAnswer> refresh;
};
