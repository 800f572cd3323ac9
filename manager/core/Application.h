#pragma once
// The operations that every part of the manager calls on the application object.
// LocalApplication answers them in-process; the service-mode desktop application
// answers them through the pipe.

#include <wx/object.h>
#include <wx/string.h>

class Controller;

class Application : public wxObject {
public:
    ~Application() override = default;

    // settings (each under the settings lock, callable from any thread)
    virtual bool configWriteString(const wxString& key, const wxString& value) = 0;
    virtual bool configWriteBool(const wxString& key, bool value) = 0;
    virtual bool configWriteInt(const wxString& key, int value, bool flush) = 0;
    virtual bool configReadString(const wxString& key, wxString* out) = 0;
    virtual bool configReadString(const wxString& key, wxString* out, const wxString& def) = 0;
    virtual wxString configReadString(const wxString& key, const wxString& def) = 0;
    virtual bool configReadLong(const wxString& key, long* out, long def) = 0;
    virtual long configReadLong(const wxString& key, long def) = 0;
    virtual long configReadLongAtLeast(const wxString& key, long def, long minimum) = 0;
    virtual int configReadInt(const wxString& key, int def) = 0;
    virtual int configReadIntAtLeast(const wxString& key, int def, int minimum) = 0;
    virtual bool configReadBool(const wxString& key, bool def) = 0;
    virtual void configReset() = 0;

    // hub link and driver queries
    virtual wxString getConnectionIpString(int connectionId) = 0;
    virtual int getDriverVersion() = 0;
    virtual wxString getDriverAddressAssignments() = 0;
    virtual wxString getSslPeerInfoString(int connectionId) = 0;

    virtual bool isExiting() { return exiting; }
    virtual void setExiting(bool value) { exiting = value; }

    // certificate files under the settings folder
    virtual wxString certList(const wxString& folder) = 0;
    virtual bool certAdd(const wxString& name, const wxString& text) = 0;
    virtual bool certRemove(const wxString& name) = 0;

    // Delivers a reply or notice of this run to the user (the command line chooses
    // where: a file, the log, nowhere or the message output).
    virtual void responseOutputter(const wxString& text) = 0;

    // Why a hub connection failed, as the hub-info text and the connection's log
    // lines show it; with showUnable a failure without a reason reads
    // "Unable to connect", otherwise it is empty.
    static wxString connectionFailureText(int serverError, int clientError, bool showUnable);

    virtual wxString getLogText() = 0;
    // The "-l" and "-c" texts of this run's command line as given (empty when
    // absent): a service installed by this run repeats them.
    virtual wxString logOption() { return wxString(); }
    virtual wxString configOption() { return wxString(); }
    virtual wxString CreateSupportZip(const wxString& versionText) = 0;

    // Services of the in-process application that the hub link calls directly. The
    // bodies stand in where an application has no settings file of its own (the
    // local application answers from its file) and until the hidden-hub list exists.
    // The settings file's full path; certificates live in its folder.
    virtual wxString getConfigPath() { return wxString(); }
    // Whether a hub is on the hidden list: by name (host text and port) when byName
    // is set, otherwise by the numeric address text of one resolved address.
    virtual bool isHubHidden(const wxString& host, int port, bool byName) {
        (void)host, (void)port, (void)byName;
        return false;
    }
    // Whether a connection other than connectionId already holds this hub serial
    // number (the connection manager's duplicate test of a login answer). When none
    // does, connectionId holds it from then on, recorded in the same step as the
    // test, so that two links to one hub never both pass and never both fail.
    virtual bool hasDuplicateConnection(const wxString& serial, int connectionId) {
        (void)serial, (void)connectionId;
        return false;
    }

    // Lookups and text renderers of the hub table, answered by the local
    // application from its own records; the bodies stand in where an application
    // has no hub table (nothing is known, every text is empty).
    // The connection id of the first live hub whose name equals `hub` without
    // regard to case (and, when number is not 0, whose number matches); -1 if none.
    virtual int getConnectionIdForHub(const wxString& hub, int number = 0) {
        (void)hub, (void)number;
        return -1;
    }
    // The hub's name as settings keys use it; empty when the id has no record.
    virtual wxString getQualifiedHubName(int connectionId) { return (void)connectionId, wxString(); }
    // The hub's serial number; empty when the id has no record.
    virtual wxString getHubSerialForConnection(int connectionId) { return (void)connectionId, wxString(); }
    // The hub, group and device lines of "LIST" (full: "LIST FULL").
    virtual wxString getDeviceListText(bool full) { return (void)full, wxString(); }
    virtual wxString getDeviceInfoText(unsigned address, int connectionId) {
        return (void)address, (void)connectionId, wxString();
    }
    virtual wxString getGroupInfoText(int group, int connectionId) { return (void)group, (void)connectionId, wxString(); }
    virtual wxString getHubInfoText(int connectionId) { return (void)connectionId, wxString(); }
    // The full-state document; clears clearConnections once it has marked it.
    virtual wxString getFullState() { return wxString(); }
    // Sets clearConnections, under whatever lock the full-state renderer reads it.
    virtual void markClearConnections() { clearConnections = true; }

    // Whether "/General/AssignedVirtualPorts" pins a fixed virtual port to this port
    // of this hub (entries "<virtual port>=<hub>.<port on hub>", comma-separated).
    bool isVirtualPortAssigned(const wxString& hub, unsigned portOnHub);

    // The name of a hub as settings keys use it: its name (byName) or its serial
    // number, followed by "|" and the interface name when byInterface is set and
    // the interface has a name. Empty when the hub's text may not be part of a
    // settings key (HubSettingsKeys::fits): such a hub has no keys of its own.
    static wxString qualifiedName(bool byName, const bool& byInterface, const wxString& hubName,
                                  const wxString& hubSerial, const wxString& interfaceName);

    bool qualifyByName = false;
    bool qualifyByInterface = false;
    bool debugMode = false;
    bool autoFindDefault = true;
    bool startMinimized = false;
    bool serviceMode = false;
    bool restartServiceOnExit = false;
    bool deleteConfigOnExit = false;
    Controller* controller = nullptr;  // owned by the concrete application
    bool relaunchElevatedInstallOnExit = false;
    bool uninstallServiceOnExit = false;
    bool exiting = false;
    // Set by the console controller's refresh; the next full-state document
    // carries "clear_connections" and clears it.
    bool clearConnections = false;
    // The service-mode desktop only: the running service's answer to "VERSION",
    // shown beside the desktop's own version.
    wxString serviceVersionText;
};

// Product texts used in captions, messages and log lines.
inline constexpr const char* kProductName = "Velmora Manager";
inline constexpr const char* kProductVersion = "3.1.26.1";
// Where the incompatibility line sends the user of a hub that speaks another protocol.
inline constexpr const char* kSupportUrl = "https://www.orvanto.example/support";
