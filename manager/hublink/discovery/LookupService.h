#pragma once
// A lookup service finds hubs and reports each one as a new, unconnected transport
// (ID_LOOKUP_STATE_CHANGE) to the connection manager. All of them answer the
// control event ID_LOOKUP_STATE_CONTROL (start, stop, refresh) addressed to their
// name or to every service (empty name).

#include <wx/event.h>
#include <wx/string.h>
#include <wx/thread.h>

#include <cstdint>
#include <memory>

class Application;
class Transport;

class LookupService : public wxEvtHandler {
public:
    enum ControlState : int32_t { kStart = 0, kStop = 1, kRefresh = 2 };

    // Binds ID_LOOKUP_STATE_CONTROL on the event bus.
    LookupService(Application& application, const wxString& name);
    ~LookupService() override;

    // Releases the bus bindings; safe to call more than once.
    virtual void unbindEvents();
    virtual void start() = 0;
    virtual void stop() = 0;
    virtual void refresh() = 0;

    const wxString& getName() const { return name; }

    void handleLookupStateControl(wxThreadEvent& event);

    // The one way a lookup reports a hub; any thread. The receiver takes the
    // transport over.
    static void postLookupStateChange(LookupService* source, std::shared_ptr<Transport> transport,
                                      const wxString& text);

protected:
    // The bus object the handlers are bound on, kept so that they are unbound from
    // the same one.
    wxEvtHandler* bus() const { return bus_; }
    bool isBound() const { return bound_; }
    void markUnbound() { bound_ = false; }

    const wxString name;
    Application& application;
    int32_t state = 1;  // 1 stopped, 0 running
    wxMutex lock;

private:
    wxEvtHandler* bus_;
    bool bound_ = false;
};
