// The words that edit the known and hidden hub lists and switch hub discovery.
// They only post requests: the lookup services own "/Settings/ManualHubs" and
// "/Settings/HiddenHubs" and write them back in their stored form, so these
// handlers never write either list themselves.

#include <wx/string.h>


#include "manager/core/Application.h"
#include "manager/core/Globals.h"
#include "manager/events/AppEvents.h"
#include "manager/events/EmptyPayload.h"
#include "manager/events/HostPortPayload.h"
#include "manager/events/StringPayload.h"
#include "manager/service/IPCServer.h"
#include "manager/service/IpcCommand.h"

namespace {

const char* const kManualHubsKey = "/Settings/ManualHubs";
const char* const kHiddenHubsKey = "/Settings/HiddenHubs";
constexpr int kDefaultHubPort = 18574;

// A hub named by its 22-character id rather than by an address.
bool isHubId(const wxString& text) { return text.length() == 22 && !text.Contains(":") && !text.Contains("."); }

// One stored entry as its removal names it: the host before the last ":" (empty
// without one; an IPv6 address without its brackets, as connections know it) and
// the number after it (the whole entry's number without one; 0 when that is not a
// number).
HostPortPayload storedEntry(const wxString& entry) {
    const int colon = entry.Find(':', true);
    const wxString host = colon == wxNOT_FOUND ? wxString() : Globals::unbracketedHost(entry.Left(colon));
    const wxString portText = colon == wxNOT_FOUND ? entry : entry.Mid(colon + 1);
    long port = 0;
    if (!portText.ToLong(&port) || port < INT32_MIN || port > INT32_MAX) port = 0;
    return HostPortPayload(host, static_cast<int32_t>(port));
}

HostPortPayload hostArgument(const wxString& argument) {
    wxString host;
    int port = kDefaultHubPort;
    Globals::parseHostPort(argument, host, port, kDefaultHubPort);
    return HostPortPayload(host, port);
}

wxString knownHubAdd(IPCServer&, IpcCommand& command) {
    const wxString argument = command.arg1.Strip(wxString::both);
    if (isHubId(argument))
        appevents::post(ID_ADD_KNOWN_HUB_ID, StringPayload(argument));
    else
        appevents::post(ID_ADD_KNOWN_HUB, hostArgument(argument));
    return "OK";
}

wxString knownHubRemove(IPCServer&, IpcCommand& command) {
    const wxString argument = command.arg1.Strip(wxString::both);
    if (isHubId(argument))
        appevents::post(ID_REMOVE_KNOWN_HUB_ID, StringPayload(argument));
    else
        appevents::post(ID_REMOVE_KNOWN_HUB, hostArgument(argument));
    return "OK";
}

wxString knownHubRemoveAll(IPCServer& server, IpcCommand&) {
    for (const wxString& entry : IPCServer::splitAtCommas(server.application().configReadString(kManualHubsKey, wxString()))) {
        if (isHubId(entry))
            appevents::post(ID_REMOVE_KNOWN_HUB_ID, StringPayload(entry));
        else
            appevents::post(ID_REMOVE_KNOWN_HUB, storedEntry(entry));
    }
    return "OK";
}

wxString listEntries(IPCServer& server, const char* key) {
    wxString reply;
    for (const wxString& entry : IPCServer::splitAtCommas(server.application().configReadString(key, wxString())))
        reply << entry << "\n";
    return reply;
}

wxString knownHubList(IPCServer& server, IpcCommand&) { return listEntries(server, kManualHubsKey); }

wxString hiddenHubAdd(IPCServer&, IpcCommand& command) {
    appevents::post(ID_ADD_HIDDEN_HUB, hostArgument(command.arg1.Strip(wxString::both)));
    return "OK";
}

wxString hiddenHubRemove(IPCServer&, IpcCommand& command) {
    appevents::post(ID_REMOVE_HIDDEN_HUB, hostArgument(command.arg1.Strip(wxString::both)));
    return "OK";
}

wxString hiddenHubRemoveAll(IPCServer& server, IpcCommand&) {
    for (const wxString& entry : IPCServer::splitAtCommas(server.application().configReadString(kHiddenHubsKey, wxString())))
        appevents::post(ID_REMOVE_HIDDEN_HUB, storedEntry(entry));
    return "OK";
}

wxString hiddenHubList(IPCServer& server, IpcCommand&) { return listEntries(server, kHiddenHubsKey); }

// The receivers of both toggles flip the setting themselves, so a request posts
// only when it would change the state.
wxString autoFind(IPCServer& server, IpcCommand& command) {
    Application& app = server.application();
    const bool on = app.configReadBool("/General/AutoFind", app.autoFindDefault);
    if (isToggleNeeded(on ? "1" : "0", command.arg1)) appevents::post(ID_TOGGLE_AUTO_FIND);
    return "OK";
}

wxString useAllHubAddresses(IPCServer& server, IpcCommand& command) {
    const bool on = server.application().configReadBool("/General/UseAllHubAddresses", false);
    if (isToggleNeeded(on ? "1" : "0", command.arg1)) appevents::post(ID_TOGGLE_USE_ALL_HUB_ADDRESSES);
    return "OK";
}

wxString setClientId(IPCServer& server, IpcCommand& command) {
    server.application().configWriteString("/Settings/ClientId", command.arg1);
    // Every hub learns the new id only at its next login: close them all and look
    // for them again.
    appevents::post(ID_CLOSE_ALL_CONNECTIONS, EmptyPayload());
    appevents::post(ID_REFRESH, EmptyPayload());
    return "OK";
}

}  // namespace

void addHubListCommands(IpcCommandTable& table) {
    table["KNOWN HUB ADD"] = knownHubAdd;
    table["KNOWN HUB REMOVE"] = knownHubRemove;
    table["KNOWN HUB REMOVE ALL"] = knownHubRemoveAll;
    table["KNOWN HUB LIST"] = knownHubList;
    table["HIDDEN HUB ADD"] = hiddenHubAdd;
    table["HIDDEN HUB REMOVE"] = hiddenHubRemove;
    table["HIDDEN HUB REMOVE ALL"] = hiddenHubRemoveAll;
    table["HIDDEN HUB LIST"] = hiddenHubList;
    table["AUTOFIND"] = autoFind;
    table["USEALLHUBADDRS"] = useAllHubAddresses;
    table["SET CLIENTID"] = setClientId;
}
