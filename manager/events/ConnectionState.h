#pragma once
// The core's view of one hub connection: its latest record and the records of its
// groups and devices, kept up to date from the hub link's events.

#include <wx/object.h>

#include <list>
#include <memory>

#include "manager/events/ConnectionEvent.h"
#include "manager/events/DeviceEvent.h"
#include "manager/events/GroupEvent.h"

class ConnectionState : public wxObject {
public:
    ConnectionState() = default;

    std::unique_ptr<ConnectionEvent> connectionEvent;  // may be empty
    std::list<DeviceEvent> devices;
    std::list<GroupEvent> groups;
};
