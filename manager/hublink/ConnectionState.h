#pragma once
// The core's view of one hub connection: its latest record and the records of its
// groups and devices, kept up to date from the hub link's events.

#include <wx/object.h>

#include <list>
#include <memory>

#include "manager/hublink/ConnectionEvent.h"
#include "manager/hublink/DeviceEvent.h"
#include "manager/hublink/GroupEvent.h"

class ConnectionState : public wxObject {
public:
    ConnectionState() = default;

    std::unique_ptr<ConnectionEvent> connectionEvent;  // may be empty
    std::list<DeviceEvent> devices;
    std::list<GroupEvent> groups;
};
