#pragma once
// A new nickname (serverName) for a hub named by host and port or by serial number (117).

#include "manager/events/SerializablePayload.h"

class RenameServerPayload : public SerializablePayload {
public:
    RenameServerPayload() = default;
    RenameServerPayload(const wxString& hostnameColonPort_, const wxString& serverSerial_,
                        const wxString& serverName_)
        : hostnameColonPort(hostnameColonPort_), serverSerial(serverSerial_), serverName(serverName_) {}

    const char* elementName() const override { return "RenameServerPayload"; }

    wxString hostnameColonPort;
    wxString serverSerial;
    wxString serverName;

protected:
    void writeAttributes(tinyxml2::XMLPrinter& out) const override;
    void readAttributes(const tinyxml2::XMLElement& in) override;
};
