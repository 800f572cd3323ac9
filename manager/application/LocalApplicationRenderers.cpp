// The texts of the hub table that the command channel returns ("LIST", "LIST
// FULL", "HUB INFO", "GROUP INFO", "DEVICE INFO"), the full-state document, and
// the lookups by hub name and connection id.
//
// Every operation holds hubTableLock for its whole run; the full list calls the
// info texts, which take it again on the same thread without blocking. The
// auto-connect flags are read from the settings under it (lock order: the hub
// table, then the settings).

#include <arpa/inet.h>
#include <tinyxml2.h>
#include <wx/datetime.h>

#include <algorithm>
#include <map>
#include <unordered_map>
#include <string>
#include <utility>
#include <vector>

#include "manager/application/LocalApplication.h"
#include "manager/core/ConnectionStateText.h"
#include "manager/core/Globals.h"
#include "manager/core/HubSettingsKeys.h"
#include "manager/core/VisibleText.h"
#include "manager/events/ConnectionState.h"
#include "manager/events/Utf8Text.h"
#include "manager/hublink/discovery/ConnectionManager.h"

namespace {

// Every text a hub or the network gave goes into these texts through here.
wxString shown(const wxString& text) { return VisibleText::of(text); }

// How a group or device number is written so that the command channel can parse
// it back: "<hub name>.<number>", or, for a hub without a name, the 64-bit value
// connection id * 2^32 + number. Made once per hub: a list writes one per group
// and device, and the hub's part is the same for each.
class NumberText {
public:
    explicit NumberText(const ConnectionEvent& hub)
        : named_(!hub.serverName.empty()),
          prefix_(named_ ? shown(hub.serverName) + "." : wxString()),
          base_(static_cast<unsigned long long>(hub.connectionId) << 32) {}
    wxString operator()(uint32_t number) const {
        return named_ ? prefix_ + std::to_wstring(number) : wxString(std::to_wstring(base_ | number));
    }

private:
    bool named_;
    wxString prefix_;
    unsigned long long base_;
};

wxString numberText(const ConnectionEvent& hub, uint32_t number) { return NumberText(hub)(number); }

template <typename Record>
wxString quotedLocalName(const Record& r) {
    return r.localName.empty() ? wxString() : " \"" + shown(r.localName) + "\"";
}

wxString boundAddressText(const HubRecordFields& r) {
    char text[INET6_ADDRSTRLEN] = {};
    const bool v4 = std::any_of(r.boundConnectionIp.begin(), r.boundConnectionIp.end(), [](uint8_t b) { return b; });
    if (v4)
        ::inet_ntop(AF_INET, r.boundConnectionIp.data(), text, sizeof text);
    else
        ::inet_ntop(AF_INET6, r.boundConnectionIp6.data(), text, sizeof text);
    return wxString::FromUTF8(text);
}

bool inUseByAnother(const HubRecordFields& r) { return r.connectionUUID != r.boundConnectionUUID; }

// The in-use part of a device-list line.
template <typename Record>
wxString inUseStatus(const Record& r) {
    if (r.clientId.empty()) return wxString();
    if (!inUseByAnother(r)) return "(In-use by you)";
    if (r.hideClientInfo) return "(In-use by someone)";
    return "(In-use by:" + shown(r.clientId) + " at " + boundAddressText(r) + ")";
}

// The in-use line of an info text.
template <typename Record>
wxString inUseLine(const Record& r) {
    wxString line = "IN USE BY: ";
    if (r.clientId.empty()) return line + "NO ONE\n";
    if (!inUseByAnother(r)) return line + "YOU\n";
    if (r.hideClientInfo) return line + "SOMEONE\n";
    const wxString host = r.boundClientHostname.empty() ? wxString() : " (" + shown(r.boundClientHostname) + ")";
    return line + wxString::Format("%s AT %s%s\n", shown(r.clientId), boundAddressText(r), host);
}

wxString autoConnectWord(const wxString& marker) {
    if (marker == "*") return "enabled";
    if (marker == "+") return "inherited";
    return "disabled";
}

wxString productText(const DeviceEvent& d) {
    wxString product = d.product;
    product.Trim(true);
    if (!product.empty()) return shown(product);
    return wxString::Format("%04x:%04x, s/n: %s", d.idVendor, d.idProduct, shown(d.deviceSerial));
}

// The full-state document holds hub texts in attributes: each is written as the
// command channel's texts show it, which keeps the document well-formed XML 1.0
// (no control character, not even as a reference) and harmless on a terminal.
void showAttributes(tinyxml2::XMLElement* element) {
    for (; element; element = element->NextSiblingElement()) {
        std::vector<std::pair<std::string, std::string>> changed;
        for (const tinyxml2::XMLAttribute* a = element->FirstAttribute(); a; a = a->Next()) {
            std::string visible = VisibleText::ofUtf8(a->Value());
            if (visible != a->Value()) changed.emplace_back(a->Name(), std::move(visible));
        }
        for (const auto& [name, value] : changed) element->SetAttribute(name.c_str(), value.c_str());
        showAttributes(element->FirstChildElement());
    }
}

}  // namespace

// The auto-connect flags of one hub, read each time a text is rendered: each is
// on only when its stored text is exactly "1".
struct LocalApplication::AutoConnectFlags {
    AutoConnectFlags(LocalApplication& app, const ConnectionEvent& hub) : app(app) {
        qualified = qualifiedName(app.qualifyByName, app.qualifyByInterface, hub.serverName, hub.serverSerial,
                                  hub.interfaceName);
        all = on("/AutoShare/All");
        hubFlag = on(HubSettingsKeys::autoShare(qualified));
    }
    bool on(const wxString& key) {
        wxString value;
        return !key.empty() && app.configReadString(key, &value) && value == "1";
    }
    // Read once per group: a list asks for each group's flag once per device.
    bool groupFlag(int group) {
        const auto known = groupFlags.find(group);
        if (known != groupFlags.end()) return known->second;
        return groupFlags[group] = on(HubSettingsKeys::autoConnect(qualified, group));
    }
    wxString hubMarker() const { return autoConnectMarker(all, hubFlag); }
    wxString groupMarker(int group) { return autoConnectMarker(all || hubFlag, groupFlag(group)); }
    wxString deviceMarker(int group) { return autoConnectMarker(all || hubFlag || groupFlag(group), false); }

    LocalApplication& app;
    wxString qualified;
    bool all = false;
    bool hubFlag = false;
    std::map<int, bool> groupFlags;
};

wxString LocalApplication::autoConnectMarker(bool inherited, bool enabled) {
    if (enabled) return "*";
    if (inherited) return "+";
    return " ";
}

wxString LocalApplication::portMaskToString(uint32_t mask) {
    wxString out;
    for (unsigned bit = 0; mask != 0; ++bit, mask >>= 1)
        if (mask & 1u) out << (bit + 1) << " ";
    out.Trim(true);
    return out;
}

int LocalApplication::getConnectionIdForHub(const wxString& hub, int number) {
    NestableLock guard(hubTableLock);
    for (const auto& [id, state] : hubTable) {
        const ConnectionEvent* c = state->connectionEvent.get();
        if (!c || !c->serverName.IsSameAs(hub, false)) continue;
        if (number != 0 && c->port != number) continue;
        return id;
    }
    return -1;
}

wxString LocalApplication::getQualifiedHubName(int connectionId) {
    NestableLock guard(hubTableLock);
    return qualifiedHubOf(connectionId);
}

wxString LocalApplication::getHubSerialForConnection(int connectionId) {
    NestableLock guard(hubTableLock);
    const ConnectionState* hub = findHub(connectionId);
    return hub && hub->connectionEvent ? hub->connectionEvent->serverSerial : wxString();
}

wxString LocalApplication::getDriverAddressAssignments() {
    NestableLock guard(hubTableLock);
    wxString out;
    for (const auto& [id, hub] : hubTable) {
        const wxString serial = hub->connectionEvent ? hub->connectionEvent->serverSerial : wxString();
        for (const DeviceEvent& d : hub->devices)
            out << wxString::Format("%u=%s.%u,", static_cast<unsigned>(std::max(d.virtualPort, 0)), serial, d.address);
    }
    // Entries are joined by commas, not ended by them.
    if (out.EndsWith(",")) out.RemoveLast();
    return out;
}

wxString LocalApplication::getDeviceListText(bool full) {
    NestableLock guard(hubTableLock);
    wxString out;
    for (const auto& [id, hub] : hubTable) {
        if (!hub->connectionEvent) continue;
        const ConnectionEvent& c = *hub->connectionEvent;
        AutoConnectFlags flags(*this, c);
        const NumberText number(c);
        out << flags.hubMarker() << shown(c.serverName) << quotedLocalName(c) << " (" << shown(c.host) << ":" << c.port
            << ")\n";
        if (full) out << Globals::indentLines(hubInfoText(id, c, flags), 2) << "\n";
        // Each group's devices in the hub's order, found in one pass.
        std::unordered_map<uint32_t, std::vector<const DeviceEvent*>> byGroup;
        for (const DeviceEvent& d : hub->devices) byGroup[d.group].push_back(&d);
        for (const GroupEvent& g : hub->groups) {
            out << flags.groupMarker(g.group) << "   " << shown(g.nickname) << quotedLocalName(g) << " ("
                << number(g.group) << ") " << inUseStatus(g) << "\n";
            if (full) out << Globals::indentLines(groupInfoText(c, g, flags), 6) << "\n";
            const auto devices = byGroup.find(g.group);
            if (devices == byGroup.end()) continue;
            const wxString deviceMarker = flags.deviceMarker(g.group);
            for (const DeviceEvent* d : devices->second) {
                const wxString name = d->nickname.empty() ? productText(*d) : shown(d->nickname);
                out << deviceMarker << "       " << name << quotedLocalName(*d) << " (" << number(d->address)
                    << ") " << inUseStatus(*d) << "\n";
                if (full) out << Globals::indentLines(deviceInfoText(c, *d, flags), 10) << "\n";
            }
        }
    }
    return out;
}

wxString LocalApplication::getGroupInfoText(int group, int connectionId) {
    NestableLock guard(hubTableLock);
    const ConnectionState* hub = findHub(connectionId);
    if (!hub || !hub->connectionEvent) return wxString();
    const auto g = std::find_if(hub->groups.begin(), hub->groups.end(), [&](const GroupEvent& e) { return e.group == group; });
    if (g == hub->groups.end()) return wxString();
    AutoConnectFlags flags(*this, *hub->connectionEvent);
    return groupInfoText(*hub->connectionEvent, *g, flags);
}

wxString LocalApplication::groupInfoText(const ConnectionEvent& c, const GroupEvent& g, AutoConnectFlags& flags) {
    wxString out;
    out << "ADDRESS: " << numberText(c, g.group) << "\n";
    out << wxString::Format("GROUP: %d\n", g.group);
    if (!g.nickname.empty()) out << "NAME: " << shown(g.nickname) << "\n";
    if (!g.localName.empty()) out << "LOCALNAME: " << shown(g.localName) << "\n";
    out << "PORTS: " << portMaskToString(g.portmask) << "\n";
    out << "AUTOCONNECT: " << autoConnectWord(flags.groupMarker(g.group)) << "\n";
    out << inUseLine(g);
    return out;
}

wxString LocalApplication::getDeviceInfoText(unsigned address, int connectionId) {
    NestableLock guard(hubTableLock);
    const ConnectionState* hub = findHub(connectionId);
    if (!hub || !hub->connectionEvent) return wxString();
    const auto d =
        std::find_if(hub->devices.begin(), hub->devices.end(), [&](const DeviceEvent& e) { return e.address == address; });
    if (d == hub->devices.end()) return wxString();
    AutoConnectFlags flags(*this, *hub->connectionEvent);
    return deviceInfoText(*hub->connectionEvent, *d, flags);
}

wxString LocalApplication::deviceInfoText(const ConnectionEvent& c, const DeviceEvent& d, AutoConnectFlags& flags) {
    wxString out;
    out << "ADDRESS: " << numberText(c, d.address) << "\n";
    if (!d.nickname.empty()) out << "NAME: " << shown(d.nickname) << "\n";
    if (!d.localName.empty()) out << "LOCALNAME: " << shown(d.localName) << "\n";
    out << "VENDOR: " << shown(d.vendor) << "\n";
    out << wxString::Format("VENDOR ID: 0x%04x\n", static_cast<unsigned>(d.idVendor));
    out << "PRODUCT: " << shown(d.product) << "\n";
    out << wxString::Format("PRODUCT ID: 0x%04x\n", static_cast<unsigned>(d.idProduct));
    if (!d.deviceSerial.empty()) out << "SERIAL: " << shown(d.deviceSerial) << "\n";
    out << wxString::Format("PORT ON HUB: %u\n", static_cast<unsigned>(d.portOnHub));
    if (d.virtualPort != 0) out << wxString::Format("ASSIGNED VIRTUAL PORT: %u\n", static_cast<unsigned>(d.virtualPort));
    out << "AUTOCONNECT: " << autoConnectWord(flags.deviceMarker(d.group)) << "\n";
    out << inUseLine(d);
    return out;
}

wxString LocalApplication::getHubInfoText(int connectionId) {
    NestableLock guard(hubTableLock);
    const ConnectionState* hub = findHub(connectionId);
    if (!hub || !hub->connectionEvent) return wxString();
    AutoConnectFlags flags(*this, *hub->connectionEvent);
    return hubInfoText(connectionId, *hub->connectionEvent, flags);
}

wxString LocalApplication::hubInfoText(int connectionId, const ConnectionEvent& c, AutoConnectFlags& flags) {
    wxString out;
    out << "NAME: " << shown(c.serverName) << "\n";
    if (!c.localName.empty()) out << "LOCALNAME: " << shown(c.localName) << "\n";
    out << "MODEL: " << shown(c.modelName) << "\n";
    if (c.buildstring.empty())
        out << wxString::Format("VERSION: %d.%d.%d\n", c.serverMajor, c.serverMinor, c.serverRevision);
    else
        out << "VERSION: " << shown(c.buildstring) << "\n";
    out << "STATE: " << connectionStateText(c.state, c.secure, c.error, c.serverError, c.clientError);
    const wxString peer = c.secure ? " (" + shown(getSslPeerInfoString(connectionId)) + ")" : wxString();
    out << wxString::Format("\nADDRESS: %s%s (%s)\n", shown(c.host), peer, getConnectionIpString(connectionId));
    out << wxString::Format("PORT: %d\n", c.port);
    wxString connectedFor;
    // A link that has not started has no time (-1) and shows no serial number.
    const bool started = c.connectedTime >= 0;
    if (started) {
        // Both on the connection's seconds clock, as 32-bit values.
        const int32_t now = static_cast<int32_t>(wxDateTime::GetTimeNow());
        connectedFor = wxString::Format("%ld sec", static_cast<long>(now - static_cast<int32_t>(c.connectedTime)));
    }
    out << "CONNECTED FOR: " << connectedFor << "\n";
    out << wxString::Format("CONNECTION ID: %u\n", static_cast<unsigned>(c.connectionId));
    out << "INTERFACE: " << shown(c.interfaceName) << "\n";
    out << "SERIAL NUMBER: " << (started ? shown(c.serverSerial) : wxString()) << "\n";
    out << "AUTOCONNECT: " << autoConnectWord(flags.hubMarker()) << "\n";
    return out;
}

void LocalApplication::markClearConnections() {
    NestableLock guard(hubTableLock);
    clearConnections = true;
    // The desktop clears the rows of ended hubs on this refresh, as its own
    // refresh does.
    endedConnections.clear();
}

wxString LocalApplication::getFullState() {
    tinyxml2::XMLDocument doc(true, tinyxml2::PRESERVE_WHITESPACE);
    tinyxml2::XMLElement* root = doc.NewElement("state");
    doc.InsertEndChild(root);
    {
        NestableLock guard(hubTableLock);
        if (clearConnections) {
            root->InsertEndChild(doc.NewElement("clear_connections"));
            clearConnections = false;
        }
        for (const auto& [id, hub] : hubTable) {
            if (!hub->connectionEvent) continue;
            const ConnectionEvent& c = *hub->connectionEvent;
            AutoConnectFlags flags(*this, c);
            tinyxml2::XMLElement* server = doc.NewElement("server");
            root->InsertEndChild(server);
            tinyxml2::XMLElement* connection = c.toXml(doc);
            connection->SetAttribute("ip", getConnectionIpString(id).utf8_string().c_str());
            server->InsertEndChild(connection);
            for (const GroupEvent& g : hub->groups) {
                tinyxml2::XMLElement* group = g.toXml(doc);
                const char* autoUse = flags.all ? "all" : flags.hubFlag ? "server" : flags.groupFlag(g.group) ? "group" : "not-set";
                group->SetAttribute("autoUse", autoUse);
                server->InsertEndChild(group);
            }
            for (const DeviceEvent& d : hub->devices) server->InsertEndChild(d.toXml(doc));
        }
        // Ended connections: the record alone, with its state and reasons.
        for (const auto& [id, c] : endedConnections) {
            if (hubTable.count(id)) continue;
            tinyxml2::XMLElement* server = doc.NewElement("server");
            root->InsertEndChild(server);
            tinyxml2::XMLElement* connection = c.toXml(doc);
            connection->SetAttribute("ip", getConnectionIpString(id).utf8_string().c_str());
            server->InsertEndChild(connection);
        }
    }
    showAttributes(root);
    tinyxml2::XMLPrinter printer(nullptr, false);
    doc.Print(&printer);
    return Utf8Text::decode(printer.CStr());
}
