#pragma once
// Toggle auto-use of one group; state is the group record's state when the request was made (2: in use here),
// 0 when the poster has no record (112).

#include "manager/events/SerializablePayload.h"

class ToggleAutoUseGroupPayload : public SerializablePayload {
public:
    ToggleAutoUseGroupPayload() = default;
    ToggleAutoUseGroupPayload(const wxString& serverSerial_, const wxString& serverName_,
                              const wxString& serverInterfaceName_, uint32_t group_, uint16_t connectionId_,
                              uint8_t state_)
        : serverSerial(serverSerial_),
          serverName(serverName_),
          serverInterfaceName(serverInterfaceName_),
          group(group_),
          connectionId(connectionId_),
          state(state_) {}

    const char* elementName() const override { return "ToggleAutoUseGroupPayload"; }

    wxString serverSerial;
    wxString serverName;
    wxString serverInterfaceName;
    uint32_t group = 0;
    uint16_t connectionId = 0;
    uint8_t state = 0;

protected:
    void writeAttributes(tinyxml2::XMLPrinter& out) const override;
    void readAttributes(const tinyxml2::XMLElement& in) override;
};
