#pragma once
// One port group on one connection (18, 19, 65, 66, 113, 115). Read back, the group number keeps only its low
// 8 bits, as hub messages carry it.

#include "manager/events/SerializablePayload.h"

class QualifiedGroupPayload : public SerializablePayload {
public:
    QualifiedGroupPayload() = default;
    QualifiedGroupPayload(uint32_t group_, uint16_t connectionId_)
        : group(group_), connectionId(connectionId_) {}

    const char* elementName() const override { return "QualifiedGroupPayload"; }

    uint32_t group = 0;
    uint16_t connectionId = 0;

protected:
    void writeAttributes(tinyxml2::XMLPrinter& out) const override;
    void readAttributes(const tinyxml2::XMLElement& in) override;
};
