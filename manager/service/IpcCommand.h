#pragma once
// One pipe request as the interpreter hands it to a command handler, and the
// tables that map command words to handlers. Every handler runs on the event-loop
// thread and returns the reply text; a handler that waits for a hub's state change
// registers the wait with IPCServer::addListenFor before it posts the request and
// stores it in `wait`, and the connection thread then holds the reply back until
// the wait is signalled or 4000 ms have passed ("FAILED").

#include <wx/string.h>

#include <map>

class IPCServer;
class ListenFor;

struct IpcCommand {
    wxString word;  // upper case, trimmed
    wxString arg1;  // trimmed, case kept; empty when missing
    wxString arg2;
    wxString arg3;
    wxString text;  // the whole request, trimmed (a few words read their value from it)
    int access = 0;  // bit 0 administrator, bit 1 same user as the server
    ListenFor* wait = nullptr;
};

using IpcHandler = wxString (*)(IPCServer& server, IpcCommand& command);
using IpcCommandTable = std::map<wxString, IpcHandler>;

// Each command group adds its words to the table (one source file per group).
void addDeviceCommands(IpcCommandTable& table);     // IpcDeviceCommands.cpp
void addUseCommands(IpcCommandTable& table);        // IpcUseCommands.cpp
void addHubListCommands(IpcCommandTable& table);    // IpcHubListCommands.cpp
void addInterfaceCommands(IpcCommandTable& table);  // IpcInterfaceCommands.cpp
void addInstanceCommands(IpcCommandTable& table);   // IpcInstanceCommands.cpp
