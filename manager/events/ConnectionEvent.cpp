/*
 * Converts one hub connection record to and from a "connection" XML element, one attribute per
 * field, using the same names in both directions. The start time is carried as local-time text
 * without a zone, with -1 meaning none.
 */
#include "manager/events/ConnectionEvent.h"

#include <tinyxml2.h>
#include <wx/datetime.h>

#include "manager/events/XmlAttributes.h"

namespace {
// Whole seconds with no zone written, so the text is read back in the local zone.
constexpr const char* kTimeFormat = "%Y-%m-%dT%H:%M:%S";
// Times at or past 2^31 - 1 seconds are refused, so every accepted time fits a signed 32-bit
// count.
constexpr int64_t kLastSeconds = 2147483647;  // the 32-bit clock's end, exclusive
}  // namespace

wxString ConnectionEvent::formatConnectedTime(int64_t seconds) {
    // A live connection always has a start time; "none" is written as no text,
    // which reads back as none.
    if (seconds < 0) return wxString();
    // Local zone, matching how parseConnectedTime reads the text.
    return wxDateTime(static_cast<time_t>(seconds)).Format(kTimeFormat, wxDateTime::Local);
}

int64_t ConnectionEvent::parseConnectedTime(const wxString& text) {
    if (text.empty()) return -1;
    wxDateTime when;
    wxString::const_iterator end;
    // The end iterator must reach the text's end, so trailing characters after the seconds fail
    // the parse instead of being ignored.
    if (!when.ParseFormat(text, kTimeFormat, &end) || end != text.end() || !when.IsValid()) return -1;
    // Parsing fills the local time zone's broken-down time; the ticks are UTC seconds.
    const wxLongLong ms = when.GetValue();
    // Floors negative milliseconds: -1500 ms gives (-1500 - 999) / 1000 = -2 s rather than -1, so
    // a time before 1970 stays negative and is refused.
    const int64_t seconds = (ms.GetValue() >= 0 ? ms.GetValue() : ms.GetValue() - 999) / 1000;
    // Accepted range is 0 to 2147483646 seconds; anything else becomes -1, the "none" value.
    if (seconds < 0 || seconds >= kLastSeconds) return -1;
    return seconds;
}

ConnectionEvent::ConnectionEvent(const tinyxml2::XMLElement& in) {
    using X = XmlAttributes;
    // Each cast narrows the integer read to the field's width.
    connectionId = static_cast<uint16_t>(X::getInteger(in, "connectionId"));
    secure = X::getFlag(in, "secure");
    serverMajor = static_cast<uint8_t>(X::getInteger(in, "serverMajor"));
    serverMinor = static_cast<uint8_t>(X::getInteger(in, "serverMinor"));
    serverRevision = static_cast<uint8_t>(X::getInteger(in, "serverRevision"));
    remoteAdmin = X::getFlag(in, "remoteAdmin");
    serverName = X::getText(in, "serverName");
    interfaceName = X::getText(in, "interfaceName");
    modelName = X::getText(in, "modelName");
    serverSerial = X::getText(in, "serverSerial");
    state = static_cast<int32_t>(X::getInteger(in, "state"));
    // An empty, malformed or out-of-range time becomes -1.
    connectedTime = parseConnectedTime(X::getText(in, "connectedTime"));
    host = X::getText(in, "host");
    port = static_cast<int32_t>(X::getInteger(in, "port"));
    error = X::getFlag(in, "error");
    // The byte count given is the array's fixed size of 16.
    X::getBytes(in, "uuid", uuid.data(), uuid.size());
    X::getBytes(in, "transportId", transportId.data(), transportId.size());
    easyFindEnabled = X::getFlag(in, "easyFindEnabled");
    easyFindAvailable = X::getFlag(in, "easyFindAvailable");
    X::getBytes(in, "easyFindId", easyFindId.data(), easyFindId.size());
    serverError = static_cast<int32_t>(X::getInteger(in, "serverError"));
    clientError = static_cast<int32_t>(X::getInteger(in, "clientError"));
    buildstring = X::getText(in, "buildstring");
    peer = X::getText(in, "peer");
    localName = X::getText(in, "localName");
}

// Every field is written, zero and empty ones included, in the same order the constructor reads
// them.
tinyxml2::XMLElement* ConnectionEvent::toXml(tinyxml2::XMLDocument& document) const {
    using X = XmlAttributes;
    tinyxml2::XMLElement* e = document.NewElement("connection");
    X::setUnsigned(*e, "connectionId", connectionId);
    X::setFlag(*e, "secure", secure);
    X::setUnsigned(*e, "serverMajor", serverMajor);
    X::setUnsigned(*e, "serverMinor", serverMinor);
    X::setUnsigned(*e, "serverRevision", serverRevision);
    X::setFlag(*e, "remoteAdmin", remoteAdmin);
    X::setText(*e, "serverName", serverName);
    X::setText(*e, "interfaceName", interfaceName);
    X::setText(*e, "modelName", modelName);
    X::setText(*e, "serverSerial", serverSerial);
    X::setSigned(*e, "state", state);
    // A connectedTime of -1 writes empty text, which the constructor reads back as -1.
    X::setText(*e, "connectedTime", formatConnectedTime(connectedTime));
    X::setText(*e, "host", host);
    X::setSigned(*e, "port", port);
    X::setFlag(*e, "error", error);
    X::setBytes(*e, "uuid", uuid.data(), uuid.size());
    X::setBytes(*e, "transportId", transportId.data(), transportId.size());
    X::setFlag(*e, "easyFindEnabled", easyFindEnabled);
    X::setFlag(*e, "easyFindAvailable", easyFindAvailable);
    X::setBytes(*e, "easyFindId", easyFindId.data(), easyFindId.size());
    X::setSigned(*e, "serverError", serverError);
    X::setSigned(*e, "clientError", clientError);
    X::setText(*e, "buildstring", buildstring);
    X::setText(*e, "peer", peer);
    X::setText(*e, "localName", localName);
    return e;
}
