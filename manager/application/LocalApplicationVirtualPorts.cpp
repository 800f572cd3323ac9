// Virtual port pins: the user pins a device in use to the port of the virtual root
// hub that the driver gave it, so that the driver hands it the same port next time.
// The pins are "/General/AssignedVirtualPorts", entries "<port>=<hub serial>.<address>"
// joined by "," with no comma at either end; the driver relay sends the list to the
// driver when it logs in, so a change reaches the driver at its next start.
//
// Both handlers run on the event-loop thread under hubTableLock and pass their
// event on.

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <optional>
#include <wx/event.h>
#include <wx/log.h>

#include "manager/application/LocalApplication.h"
#include "manager/events/AddressConnIdStringPayload.h"
#include "manager/events/AppEvents.h"
#include "manager/events/ConnectionState.h"
#include "manager/events/QualifiedAddressPayload.h"

namespace {

const char* const kAssignedPortsKey = "/General/AssignedVirtualPorts";

// The driver's port number as text: optional blanks and sign, then decimal digits
// up to the first other character; no number reads as 0. Out-of-range text is held
// to the int range rather than wrapping.
int portFromText(const wxString& text) {
    const wxScopedCharBuffer chars = text.utf8_str();
    const long long v = std::strtoll(chars.data(), nullptr, 10);
    return static_cast<int>(std::clamp<long long>(v, INT_MIN, INT_MAX));
}

}  // namespace

void LocalApplication::handleToggleAssignVirtualPort(wxThreadEvent& event) {
    event.Skip();
    const std::optional<QualifiedAddressPayload> request = appevents::payload<QualifiedAddressPayload>(event);
    if (!request) return;
    NestableLock guard(hubTableLock);
    const ConnectionState* hub = findHub(request->connectionId);
    if (!hub) return;
    const auto device = std::find_if(hub->devices.begin(), hub->devices.end(), [&](const DeviceEvent& d) {
        return d.address == request->address;
    });
    if (device == hub->devices.end()) return;
    const wxString serial = hub->connectionEvent ? hub->connectionEvent->serverSerial : wxString();

    // With a comma at each end every entry sits between two commas, so "=" and
    // the closing comma bound the serial number and the address exactly: hub S's
    // device 12 is not taken for hub XS's device 12 nor for S's device 112.
    wxString s = "," + configReadString(kAssignedPortsKey, wxString()) + ",";
    const size_t found = s.find(wxString::Format("=%s.%u,", serial, request->address));
    if (found == wxString::npos) {
        // Only a device the driver has given a port can be pinned.
        if (device->virtualPort != 0)
            s << wxString::Format("%d=%s.%u", device->virtualPort, serial, request->address);
        if (s.StartsWith(",")) s.erase(0, 1);
    } else {
        const size_t begin = s.rfind(',', found);
        const size_t end = s.find(',', found);
        if (begin != wxString::npos && end != wxString::npos) s.erase(begin, end - begin);
    }
    if (s.EndsWith(",")) s.RemoveLast();
    if (s.StartsWith(",")) s.erase(0, 1);
    wxLogMessage("NEW assigned ports %s", s);
    configWriteString(kAssignedPortsKey, s);
}

void LocalApplication::handleAddressAssigned(wxThreadEvent& event) {
    event.Skip();
    const std::optional<AddressConnIdStringPayload> assigned = appevents::payload<AddressConnIdStringPayload>(event);
    if (!assigned) return;
    const int port = portFromText(assigned->string);
    NestableLock guard(hubTableLock);
    ConnectionState* hub = findHub(assigned->connectionId);
    if (!hub) return;
    for (DeviceEvent& d : hub->devices) {
        if (d.address != assigned->address || d.connectionId != assigned->connectionId) continue;
        d.virtualPort = port;
        wxLogMessage("Device %u connection %d assigned to virtual port %d", unsigned(assigned->address),
                     int(assigned->connectionId), port);
        return;
    }
}
