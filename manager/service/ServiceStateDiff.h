#pragma once
// Turns the service's full-state documents, one per poll, into the application
// events that the in-process hub link would have posted: every connection, group
// and device that is new or changed since the previous document, and every one
// that vanished, posted once more in its ending state (a connection closed, a
// group or device no longer offered).
//
// An element is known by the hub it sits under (its "server" element's
// connection), its own connection id and its group number or device address,
// with a missing attribute told apart from an empty one. A document that names
// one element twice is read as it ends: the last of them counts.
//
// A pure reader of bytes: no pipe, no event bus. Used by one thread at a time
// (the poll thread of the service-mode desktop).

#include <tinyxml2.h>

#include <memory>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "manager/events/ConnectionEvent.h"
#include "manager/events/DeviceEvent.h"
#include "manager/events/EmptyPayload.h"
#include "manager/events/GroupEvent.h"

class ServiceStateDiff {
public:
    // One event to post: its id and its payload.
    struct Posting {
        int eventId;
        std::variant<EmptyPayload, ConnectionEvent, GroupEvent, DeviceEvent> payload;
    };

    enum class Outcome {
        Unchanged,  // the same text as last time: nothing to post
        Applied,    // `out` holds the postings, in order
        Malformed,  // not an XML document: nothing posted, the previous state kept
    };

    // Compares `text` (UTF-8) with the previous document. A "clear_connections"
    // element yields ID_REFRESH before every record of the same document.
    Outcome apply(const std::string& text, std::vector<Posting>& out);

    // The element kinds of a "server" and the state each is posted with when it vanishes.
    enum class Kind { Connection, Group, Device };

private:
    struct Known {
        std::string printed;  // the element printed alone
        const tinyxml2::XMLElement* element;
    };
    using Table = std::unordered_map<std::string, Known>;

    std::string previousText_;
    bool previousRefresh_ = false;
    std::unique_ptr<tinyxml2::XMLDocument> previous_;
    Table previousTables_[3];
};
