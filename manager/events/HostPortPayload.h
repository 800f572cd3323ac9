#pragma once
// A hub by host name or address and TCP port: known and hidden hubs (25, 26, 110, 111).

#include "manager/events/SerializablePayload.h"

class HostPortPayload : public SerializablePayload {
public:
    HostPortPayload() = default;
    HostPortPayload(const wxString& host_, int32_t port_) : host(host_), port(port_) {}

    const char* elementName() const override { return "HostPortPayload"; }

    wxString host;
    int32_t port = 0;

protected:
    void writeAttributes(tinyxml2::XMLPrinter& out) const override;
    void readAttributes(const tinyxml2::XMLElement& in) override;
};
