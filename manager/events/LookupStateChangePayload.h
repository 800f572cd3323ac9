#pragma once
// A lookup service found a hub: the new, unconnected transport (the receiver takes
// it over; shared ownership frees it when the event is dropped unhandled), the
// lookup service that found it (not owned) and "host:port". Id 12.

#include <wx/object.h>
#include <wx/string.h>

#include <memory>

class Transport;
class LookupService;

class LookupStateChangePayload : public wxObject {
public:
    LookupStateChangePayload() = default;
    LookupStateChangePayload(std::shared_ptr<Transport> transport_, LookupService* source_,
                             const wxString& hostPort_)
        : transport(std::move(transport_)), source(source_), hostPort(hostPort_) {}

    std::shared_ptr<Transport> transport;
    LookupService* source = nullptr;
    wxString hostPort;
};
