// The XML reader of the serializable payloads: the service reads these elements
// from "EVT," requests on the pipe. Any text must be read or refused without a
// crash, and whatever was read must write an element that reads again. (Line ends
// inside values are normalised by the reader, so the written text settles after
// one more pass rather than at once.)
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "manager/events/AddressConnIdStringPayload.h"
#include "manager/events/ConnectionLatencyStatisticPayload.h"
#include "manager/events/EmptyPayload.h"
#include "manager/events/HostPortPayload.h"
#include "manager/events/IgnoreDevicePayload.h"
#include "manager/events/QualifiedAddressPayload.h"
#include "manager/events/QualifiedGroupPayload.h"
#include "manager/events/RenameServerPayload.h"
#include "manager/events/StringPayload.h"
#include "manager/events/ToggleAutoUseGroupPayload.h"
#include "manager/events/ToggleAutoUsePayload.h"
#include "manager/events/ToggleEasyFindPayload.h"

namespace {

template <typename T>
void check(const wxString& text) {
    T payload;
    if (!payload.deserialize(text)) return;
    const wxString written = payload.serialize(12345);
    T again;
    if (!again.deserialize(written)) std::abort();
    const wxString settled = again.serialize(12345);
    T third;
    if (!third.deserialize(settled) || third.serialize(12345) != settled) std::abort();
}

void all(const wxString& text) {
    check<EmptyPayload>(text);
    check<StringPayload>(text);
    check<HostPortPayload>(text);
    check<IgnoreDevicePayload>(text);
    check<RenameServerPayload>(text);
    check<ToggleAutoUsePayload>(text);
    check<QualifiedGroupPayload>(text);
    check<ToggleEasyFindPayload>(text);
    check<QualifiedAddressPayload>(text);
    check<ToggleAutoUseGroupPayload>(text);
    check<AddressConnIdStringPayload>(text);
    check<ConnectionLatencyStatisticPayload>(text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (!data) return 0;
    const char* chars = reinterpret_cast<const char*>(data);
    // The pipe delivers UTF-8; bytes that are not UTF-8 still reach the reader as
    // single-byte characters when a client sends them.
    all(wxString::FromUTF8(chars, size));
    all(wxString(chars, wxConvISO8859_1, size));
    return 0;
}
