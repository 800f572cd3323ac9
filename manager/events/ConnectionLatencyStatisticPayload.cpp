/*
 * Writes a connection's latency and name as XML attributes and reads them back, narrowing the
 * double read to float with a defined result.
 */
#include "manager/events/ConnectionLatencyStatisticPayload.h"

#include <tinyxml2.h>

#include <cfloat>
#include <cmath>

namespace {
// A number beyond float's range becomes infinity rather than an undefined conversion.
float toFloat(double v) {
    // NaN becomes 0, and a value beyond FLT_MAX becomes signed infinity: 1e40 gives HUGE_VALF.
    if (std::isnan(v)) return 0.0f;
    if (v > FLT_MAX) return HUGE_VALF;
    if (v < -FLT_MAX) return -HUGE_VALF;
    return static_cast<float>(v);
}
}  // namespace

void ConnectionLatencyStatisticPayload::writeAttributes(tinyxml2::XMLPrinter& out) const {
    putUnsigned(out, "connectionId", connectionId);
    putFloat(out, "latency", latency);
    putText(out, "connectionName", connectionName);
}

void ConnectionLatencyStatisticPayload::readAttributes(const tinyxml2::XMLElement& in) {
    // Only the low 16 bits of the integer are kept.
    connectionId = static_cast<uint16_t>(getInteger(in, "connectionId"));
    latency = toFloat(getFloat(in, "latency"));
    connectionName = getText(in, "connectionName");
}
