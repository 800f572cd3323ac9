#pragma once
// One keepalive latency sample in milliseconds of a hub connection, with the hub's display name (99). Written
// without "eventId".

#include "manager/events/SerializablePayload.h"

class ConnectionLatencyStatisticPayload : public SerializablePayload {
public:
    ConnectionLatencyStatisticPayload() = default;
    ConnectionLatencyStatisticPayload(uint16_t connectionId_, float latency_, const wxString& connectionName_)
        : connectionId(connectionId_), latency(latency_), connectionName(connectionName_) {}

    const char* elementName() const override { return "ConnectionLatencyStatisticPayload"; }

    uint16_t connectionId = 0;
    float latency = 0;
    wxString connectionName;

protected:
    bool writesEventId() const override { return false; }
    void writeAttributes(tinyxml2::XMLPrinter& out) const override;
    void readAttributes(const tinyxml2::XMLElement& in) override;
};
