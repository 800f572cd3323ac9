/*
 * Gives every lookup service the same control path. The base constructor binds one handler for the
 * lookup control event. That handler dispatches start, stop or refresh to the derived service when
 * the event names that service or names none. A static helper posts each found transport to the
 * bus. The base destructor unbinds only the base's own binding.
 */
#include "manager/hublink/discovery/LookupService.h"

#include "manager/events/AppEvents.h"
#include "manager/events/LookupStateChangePayload.h"
#include "manager/events/LookupStateControlEvent.h"
#include "manager/hublink/transport/Transport.h"

LookupService::LookupService(Application& application, const wxString& name)
    : name(name), application(application), bus_(appevents::busTarget()) {
    if (bus_) {
        bus_->Bind(wxEVT_THREAD, &LookupService::handleLookupStateControl, this, ID_LOOKUP_STATE_CONTROL);
        // bound_ is set only when a bus exists, so unbindEvents never dereferences a null bus.
        bound_ = true;
    }
}

LookupService::~LookupService() {
    // A derived class has unbound its own handlers already; this one is the base's.
    LookupService::unbindEvents();
}

void LookupService::unbindEvents() {
    if (!bound_) return;
    bus_->Unbind(wxEVT_THREAD, &LookupService::handleLookupStateControl, this, ID_LOOKUP_STATE_CONTROL);
    bound_ = false;
}

void LookupService::handleLookupStateControl(wxThreadEvent& event) {
    // Every lookup service and the hidden-hub list see every control event.
    event.Skip();
    const auto control = appevents::payload<LookupStateControlEvent>(event);
    if (!control) return;
    // An empty name addresses every service; any other name addresses only the service with that
    // name.
    if (!control->name.empty() && control->name != name) return;
    switch (control->state) {
        case kStart:
            start();
            break;
        case kStop:
            stop();
            break;
        case kRefresh:
            refresh();
            break;
        // Unknown states are ignored.
        default:
            break;
    }
}

void LookupService::postLookupStateChange(LookupService* source, std::shared_ptr<Transport> transport,
                                          const wxString& text) {
    // The transport is moved into the payload, so the posting side keeps no share of it.
    appevents::post(ID_LOOKUP_STATE_CHANGE, LookupStateChangePayload(std::move(transport), source, text));
}
