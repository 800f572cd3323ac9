/*
 * A request that carries one hub's serial and whether its easy-find should be on, written to and
 * read from an XML element named ToggleEasyFindPayload.
 */
#pragma once
// Switch a hub's easy-find on or off (103).

#include "manager/events/SerializablePayload.h"

class ToggleEasyFindPayload : public SerializablePayload {
public:
    ToggleEasyFindPayload() = default;
    ToggleEasyFindPayload(bool on_, const wxString& serverSerial_) : on(on_), serverSerial(serverSerial_) {}

    const char* elementName() const override { return "ToggleEasyFindPayload"; }

    bool on = false;
    wxString serverSerial;

protected:
    void writeAttributes(tinyxml2::XMLPrinter& out) const override;
    void readAttributes(const tinyxml2::XMLElement& in) override;
};
