#include "manager/service/ServiceStateDiff.h"

#include <cstring>

#include "manager/events/EventIds.h"

namespace {

using Kind = ServiceStateDiff::Kind;

bool kindOf(const char* name, Kind& kind) {
    if (std::strcmp(name, "connection") == 0) {
        kind = Kind::Connection;
        return true;
    }
    if (std::strcmp(name, "group") == 0) {
        kind = Kind::Group;
        return true;
    }
    if (std::strcmp(name, "device") == 0) {
        kind = Kind::Device;
        return true;
    }
    return false;
}

// One part of a key: whether the attribute is there, and its text with its length,
// so that a missing attribute, an empty one and texts that would run together
// never make one key.
void appendPart(std::string& key, const tinyxml2::XMLElement* e, const char* name) {
    const char* v = e ? e->Attribute(name) : nullptr;
    if (!v) {
        key += '-';
        return;
    }
    key += std::to_string(std::strlen(v));
    key += ':';
    key += v;
}

// The hub a "server" element stands for: the connection id of its first
// "connection" element.
std::string hubOf(const tinyxml2::XMLElement& server) {
    std::string key;
    appendPart(key, server.FirstChildElement("connection"), "connectionId");
    return key;
}

// The identity of an element within its kind: the hub it sits under, its own
// connection id, and the group number or the device address.
std::string keyOf(Kind kind, const std::string& hub, const tinyxml2::XMLElement& e) {
    std::string key = hub;
    key += '/';
    appendPart(key, &e, "connectionId");
    if (kind == Kind::Group) {
        key += '/';
        appendPart(key, &e, "group");
    } else if (kind == Kind::Device) {
        key += '/';
        appendPart(key, &e, "address");
    }
    return key;
}

std::string printAlone(const tinyxml2::XMLElement& e) {
    tinyxml2::XMLPrinter printer(nullptr, false, 0);
    e.Accept(&printer);
    return std::string(printer.CStr(), static_cast<size_t>(printer.CStrSize() > 0 ? printer.CStrSize() - 1 : 0));
}

// The record of an element as its event carries it; a vanished one carries the
// state that tells the hub tree it is gone.
constexpr int kClosed = 5;  // the state of a connection record that ended

ServiceStateDiff::Posting recordOf(Kind kind, const tinyxml2::XMLElement& e, bool vanished) {
    switch (kind) {
        case Kind::Connection: {
            ConnectionEvent c(e);
            if (vanished) c.state = kClosed;
            return {ID_CONNECTION_EVENT, c};
        }
        case Kind::Group: {
            GroupEvent g(e);
            if (vanished) g.state = 0;
            return {ID_GROUP_EVENT, g};
        }
        case Kind::Device:
            break;
    }
    DeviceEvent d(e);
    if (vanished) d.state = 0;
    return {ID_DEVICE_EVENT, d};
}

}  // namespace

ServiceStateDiff::Outcome ServiceStateDiff::apply(const std::string& text, std::vector<Posting>& out) {
    out.clear();
    // The service prints an unchanged state byte for byte the same, so the
    // common poll costs one comparison and no parse.
    // A document that asks for a refresh is never skipped: each one asks anew.
    if (previous_ && !previousRefresh_ && text == previousText_) return Outcome::Unchanged;

    auto doc = std::make_unique<tinyxml2::XMLDocument>(true, tinyxml2::PRESERVE_WHITESPACE);
    if (doc->Parse(text.data(), text.size()) != tinyxml2::XML_SUCCESS || !doc->RootElement())
        return Outcome::Malformed;

    bool refresh = false;
    bool repeated = false;
    Table current[3];
    // The table of a kind keeps the last element of each key: the one a reader
    // that applies the document in order ends up with.
    for (const tinyxml2::XMLElement* child = doc->RootElement()->FirstChildElement(); child;
         child = child->NextSiblingElement()) {
        if (std::strcmp(child->Name(), "clear_connections") == 0) {
            refresh = true;
            continue;
        }
        if (std::strcmp(child->Name(), "server") != 0) continue;
        const std::string hub = hubOf(*child);
        for (const tinyxml2::XMLElement* e = child->FirstChildElement(); e; e = e->NextSiblingElement()) {
            Kind kind;
            if (!kindOf(e->Name(), kind)) continue;
            Table& table = current[static_cast<int>(kind)];
            if (!table.insert_or_assign(keyOf(kind, hub, *e), Known{printAlone(*e), e}).second) repeated = true;
        }
    }
    // New and changed elements in document order, each key once: compared
    // element by element, a repeated key would differ from itself on every poll.
    for (const tinyxml2::XMLElement* server = doc->RootElement()->FirstChildElement("server"); server;
         server = server->NextSiblingElement("server")) {
        const std::string hub = hubOf(*server);
        for (const tinyxml2::XMLElement* e = server->FirstChildElement(); e; e = e->NextSiblingElement()) {
            Kind kind;
            if (!kindOf(e->Name(), kind)) continue;
            const int k = static_cast<int>(kind);
            const auto now = current[k].find(keyOf(kind, hub, *e));
            if (now->second.element != e) continue;
            const auto before = previousTables_[k].find(now->first);
            if (before == previousTables_[k].end() || before->second.printed != now->second.printed)
                out.push_back(recordOf(kind, *e, false));
        }
    }
    // Vanished elements in the order of the previous document, each once.
    if (previous_) {
        for (const tinyxml2::XMLElement* server = previous_->RootElement()->FirstChildElement("server"); server;
             server = server->NextSiblingElement("server")) {
            const std::string hub = hubOf(*server);
            for (const tinyxml2::XMLElement* e = server->FirstChildElement(); e; e = e->NextSiblingElement()) {
                Kind kind;
                if (!kindOf(e->Name(), kind)) continue;
                const int k = static_cast<int>(kind);
                const std::string key = keyOf(kind, hub, *e);
                const auto known = previousTables_[k].find(key);
                if (known == previousTables_[k].end() || known->second.element != e) continue;
                if (current[k].find(key) != current[k].end()) continue;
                // A connection whose last record said it closed has nothing more
                // to tell: posted again after the refresh that cleared its row, it
                // would bring the row back.
                if (kind == Kind::Connection && e->IntAttribute("state", -1) == kClosed) continue;
                out.push_back(recordOf(kind, *e, true));
            }
        }
    }
    // A document that names one element twice is not the service's own print of
    // its table: what it changed is taken as one refresh of the tree.
    if (refresh || (repeated && !out.empty())) out.insert(out.begin(), Posting{ID_REFRESH, EmptyPayload()});

    // The old elements are read above; only now may their document go.
    for (int k = 0; k < 3; ++k) previousTables_[k] = std::move(current[k]);
    previous_ = std::move(doc);
    previousText_ = text;
    previousRefresh_ = refresh;
    return Outcome::Applied;
}
