// Instance control, help and list commands: what kind of manager answers the
// pipe, bringing its window forward, ending it, its log, and the texts HELP,
// HELP EXAMPLES and LIST.

#include "manager/core/Application.h"
#include "manager/events/AppEvents.h"
#include "manager/events/AppExitRequestPayload.h"
#include "manager/events/Utf8Text.h"
#include "manager/service/IPCServer.h"
#include "manager/service/IpcCommand.h"
#include "platform/PipeSocket.h"

namespace {

// Kept as UTF-8 bytes: helpText reads it with wxString::FromUTF8, so the literal must stay UTF-8.
constexpr const char* kHelpTitleName = "Velmora\u00ae Manager";
// The example hub's address in the examples text; any host would do.
constexpr const char* kExampleHubLine = " RQ17-Hub (rq17-hub.local:18574)";

const char* enabledText(bool on) { return on ? "enabled" : "disabled"; }

// A user's manager answers "FALSE". A service answers "TRUE" when the caller holds either access
// bit (administrator or same user), and "TRUE,NOAUTH" when it holds neither. For example, access 2
// gives "TRUE" and access 0 gives "TRUE,NOAUTH".
wxString isService(IPCServer& server, IpcCommand& command) {
    if (!server.isServiceInstance()) return "FALSE";
    return command.access != 0 ? "TRUE" : "TRUE,NOAUTH";
}

// "OK" means the request was posted, not that the window is already in front.
wxString show(IPCServer&, IpcCommand&) {
    appevents::post(ID_SHOW_MAIN_FRAME);
    return "OK";
}

// In the service's instance this answers "OK" without posting anything.
wxString exitInstance(IPCServer& server, IpcCommand&) {
    // The service's manager ends only when the service is stopped.
    if (!server.isServiceInstance()) appevents::post(ID_EXIT_REQUEST, AppExitRequestPayload(false));
    return "OK";
}

// Unlike EXIT, this posts the exit request in both kinds of instance.
wxString stopService(IPCServer&, IpcCommand&) {
    appevents::post(ID_EXIT_REQUEST, AppExitRequestPayload(false));
    return "OK";
}

wxString version(IPCServer&, IpcCommand&) { return kProductVersion; }

wxString showLog(IPCServer& server, IpcCommand&) { return server.application().getLogText(); }

wxString clearLog(IPCServer&, IpcCommand&) {
    appevents::post(ID_CLEAR_LOG);
    return "OK";
}

wxString help(IPCServer&, IpcCommand&) { return IPCServer::helpText(); }

wxString helpExamples(IPCServer&, IpcCommand&) { return IPCServer::helpExamplesText(); }

// The word is the text before the first comma, so "LIST FULL" reaches listFull through its own
// entry. "LIST,full" in any case comes here and also gives the full list, and any other argument
// gives the short one.
wxString list(IPCServer& server, IpcCommand& command) { return server.listText(command.arg1.Upper() == "FULL"); }

wxString listFull(IPCServer& server, IpcCommand&) { return server.listText(true); }

}  // namespace

// Keys are upper case because parseRequest upper-cases the word before lookup. Setting a word
// twice keeps the later handler.
void addInstanceCommands(IpcCommandTable& table) {
    table["IS SERVICE"] = isService;
    table["SHOW"] = show;
    table["EXIT"] = exitInstance;
    table["STOP_SVC"] = stopService;
    table["VERSION"] = version;
    table["SHOW LOG"] = showLog;
    table["CLEAR LOG"] = clearLog;
    table["HELP"] = help;
    table["HELP EXAMPLES"] = helpExamples;
    table["LIST"] = list;
    table["LIST FULL"] = listFull;
}

// Each command is padded to 36 columns with %-36s so the descriptions line up. For example, "HELP"
// gets 32 blanks after it. The longest command here is 35 characters, so every row keeps at least
// one blank.
wxString IPCServer::helpText() {
    static const char* const kRows[][2] = {
        {"Command", "Description"},
        {"=======", "==========="},
        {"LIST [FULL]", "List Hubs, groups and devices"},
        {"AUTOCONNECT GROUP,<address>", "Autoconnect to a group on a Hub"},
        {"AUTOCONNECT CLEAR GROUP,<address>", "Clear Autoconnect to a group on a Hub"},
        {"AUTOCONNECT CLEAR ALL", "Clear all Autoconnect settings"},
        {"KNOWN HUB ADD,<address>[:port]", "Add a Hub to the Known Hubs list"},
        {"KNOWN HUB REMOVE,<address>[:port]", "Remove a Hub from the the Known Hubs list"},
        {"KNOWN HUB REMOVE ALL", "Remove all Hubs from the Known Hubs list"},
        {"KNOWN HUB LIST", "List all Hubs in the Known Hubs list"},
        {"HUB INFO,<hub name>", "Hub Information"},
        {"GROUP INFO,<address>", "Group Information"},
        {"DEVICE INFO,<address>", "Device Information"},
        {"CONNECT GROUP,<address>", "Connect to a group"},
        {"DISCONNECT GROUP,<address>", "Disconnect from a group"},
        {"CONNECT DEVICE,<address>[,password]", "Connect to a device (must already be connected to group)"},
        {"DISCONNECT DEVICE,<address>", "Disconnect from a device"},
        {"HUB NAME,<hub name>,<new name>", "Assign local name to Hub"},
        {"GROUP NAME,<address>,<new name>", "Assign local name to group"},
        {"DEVICE NAME,<address>,<new name>", "Assign local name to device"},
        {"HIDDEN HUB ADD,<address>[:port]", "Add a Hub to the Hidden Hubs list"},
        {"HIDDEN HUB REMOVE,<address>[:port]", "Remove a Hub from the the Hidden Hubs list"},
        {"HIDDEN HUB REMOVE ALL", "Remove all Hubs from the Hidden Hubs list"},
        {"HIDDEN HUB LIST", "List all Hubs in the Hidden Hubs list"},
        {"AUTOFIND[,ON|,OFF]", "Turn autofind on/off"},
        {"SET CLIENTID,<clientId>", "Set a clientId for this user or service"},
        {"SHOW LOG", "Show manager log messages"},
        {"CLEAR LOG", "Clear manager log messages"},
        {"EXIT", "Shutdown the Manager"},
        {"HELP", "Help"},
        {"HELP EXAMPLES", "Help examples"},
    };
    wxString text = wxString::Format("\n%s (v%s)\nCommands (<> = required, [] = optional):\n\n",
                                     wxString::FromUTF8(kHelpTitleName), kProductVersion);
    for (const auto& row : kRows) text += wxString::Format("%-36s%s\n", row[0], row[1]);
    return text;
}

// Each entry gets its own line feed, so the entries that start with "\n" leave a blank line before
// their heading.
wxString IPCServer::helpExamplesText() {
    static const char* const kLines[] = {
        "Examples:",
        "\n>> To get a list of Hubs:",
        "velmmanager LIST",
        kExampleHubLine,
        "    Group 1  (RQ17-Hub.1)",
        "        USB DISK 3.0 (RQ17-Hub.1201)",
        "    Group 2  (RQ17-Hub.2)",
        "\n>> To Autoconnect to a group:",
        "velmmanager AUTOCONNECT GROUP,RQ17-Hub.1",
        "OK",
        "velmmanager LIST",
        kExampleHubLine,
        "*   Group 1  (RQ17-Hub.1) (In-use by you)",
        "+       USB DISK 3.0 (RQ17-Hub.1201) (In-use by you)",
        "    Group 2  (RQ17-Hub.2)",
        "\n>> To disable Autoconnect:",
        "velmmanager AUTOCONNECT CLEAR GROUP,RQ17-Hub.1",
        "OK",
        "velmmanager LIST",
        kExampleHubLine,
        "    Group 1  (RQ17-Hub.1) (In-use by you)",
        "        USB DISK 3.0 (RQ17-Hub.1201) (In-use by you)",
        "    Group 2  (RQ17-Hub.2)",
        "\n>> To disconnect from a device:",
        "velmmanager DISCONNECT DEVICE,RQ17-Hub.1201",
        "OK",
        "velmmanager LIST",
        kExampleHubLine,
        "    Group 1  (RQ17-Hub.1) (In-use by you)",
        "        USB DISK 3.0 (RQ17-Hub.1201)",
        "    Group 2  (RQ17-Hub.2)",
    };
    wxString text;
    for (const char* line : kLines) text << line << "\n";
    return text;
}

namespace {

// A reply travels as one pipe message: a device list longer than that is cut after
// its last whole line that fits, and says so, so that the list still answers. The
// room left is for the lines around the list.
wxString fitted(const wxString& list) {
    // The 4096 bytes held back are for the header, legend and settings lines that listText puts
    // around the device list.
    constexpr size_t kRoom = PipeSocket::kMessageLimit - 4096;
    // Each character encodes to four UTF-8 bytes at most, so a list of at most kRoom/4 characters
    // fits without encoding it to count.
    if (list.length() <= kRoom / 4) return list;  // four bytes at most per character
    const std::string bytes = Utf8Text::encode(list);
    if (bytes.size() <= kRoom) return list;
    // The search starts at byte kRoom-1, so the kept part ends with a line feed and is at most
    // kRoom bytes. For example, with kRoom 1000 and the last line feed at byte 995, 996 bytes are
    // kept. A line-feed byte never occurs inside a multi-byte UTF-8 sequence, so cutting there
    // leaves every character whole. With no line feed in range, only the note is sent.
    const size_t end = bytes.rfind('\n', kRoom - 1);
    const std::string kept = end == std::string::npos ? std::string() : bytes.substr(0, end + 1);
    return Utf8Text::decode(kept) + "(the list ends here: it is longer than one reply can carry)\n";
}

}  // namespace

// The reply is built in this order: a header marked "*" when /AutoShare/All is on, the device list
// cut to one pipe message, the legend, then the three settings lines and the instance kind. The
// last line has no line feed.
wxString IPCServer::listText(bool full) {
    Application& app = application();
    const bool autoShareAll = app.configReadBool("/AutoShare/All", false);
    wxString text = wxString::Format("%s%s, below are the available devices:\n\n", autoShareAll ? "*" : " ",
                                     kProductName);
    text += fitted(app.getDeviceListText(full));
    text += "\n* means Autoconnect enabled, + means Autoconnect inherited\n";
    // The value is padded to eight characters so that "enabled" and "disabled" leave the next item
    // on the line at the same column.
    text += wxString::Format("Autofind: %-8s  ", enabledText(app.configReadBool("/General/AutoFind", app.autoFindDefault)));
    text += wxString::Format("Use All Hub Addresses: %s\n",
                             enabledText(app.configReadBool("/General/UseAllHubAddresses", false)));
    text += wxString::Format("Autoconnect All: %s\n", enabledText(autoShareAll));
    text += wxString::Format("%s %s running as a service", kProductName, isServiceInstance() ? "is" : "not");
    return text;
}
