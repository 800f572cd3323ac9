#pragma once
// The application object of every instance that runs the manager in-process: the
// desktop application, the command tool and the service instance. It owns the
// settings store, the log target, the connection manager, the client-driver
// relay, the pipe server and the controller, and handles 38 ids of the event bus.
//
// The toolkit application classes (GUIApplication, ConsoleApplication) embed it as
// their second base and pass themselves as `app`: handlers are bound on that
// object and the command line is read from it.
//
// Source files: LocalApplication.cpp (start-up, command-tool flows, exit),
// LocalApplicationSettings.cpp (settings operations), LocalApplicationLogging.cpp
// (log target), LocalApplicationHandlers.cpp (event handlers of later work),
// LocalApplicationHubLink.cpp (services that the hub link calls).

#include <atomic>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <wx/string.h>

#include "manager/core/Application.h"

class wxAppConsole;
class wxFileConfig;
class wxThreadEvent;
class ClientDriver;
class ComponentFactory;
class ConnectionManager;
class ConnectionState;
class IPCServer;
class AddressConnIdStringPayload;
class QualifiedAddressPayload;
class QualifiedGroupPayload;

class LocalApplication : public Application {
public:
    // `owner` is the toolkit application object that embeds this one; `components`
    // builds its parts and must outlive it.
    LocalApplication(wxAppConsole* owner, ComponentFactory& components);
    ~LocalApplication() override;

    // --- Application: settings (LocalApplicationSettings.cpp; any thread) ---
    bool configWriteString(const wxString& key, const wxString& value) override;
    bool configWriteBool(const wxString& key, bool value) override;
    bool configWriteInt(const wxString& key, int value, bool flush) override;
    bool configReadString(const wxString& key, wxString* out) override;
    bool configReadString(const wxString& key, wxString* out, const wxString& def) override;
    wxString configReadString(const wxString& key, const wxString& def) override;
    bool configReadLong(const wxString& key, long* out, long def) override;
    long configReadLong(const wxString& key, long def) override;
    long configReadLongAtLeast(const wxString& key, long def, long minimum) override;
    int configReadInt(const wxString& key, int def) override;
    int configReadIntAtLeast(const wxString& key, int def, int minimum) override;
    bool configReadBool(const wxString& key, bool def) override;
    void configReset() override;

    // --- Application: queries and files ---
    wxString getConnectionIpString(int connectionId) override;
    int getDriverVersion() override;
    wxString getDriverAddressAssignments() override;
    wxString getSslPeerInfoString(int connectionId) override;
    wxString certList(const wxString& folder) override;
    bool certAdd(const wxString& name, const wxString& text) override;
    bool certRemove(const wxString& name) override;
    wxString getLogText() override;
    wxString CreateSupportZip(const wxString& versionText) override;

    // --- Application: services of the hub link (LocalApplicationHubLink.cpp) ---
    bool hasDuplicateConnection(const wxString& serial, int connectionId) override;
    // Why a hub connection failed, as the hub-info text and the connection's log
    // lines show it; with showUnable a failure without a reason reads
    // "Unable to connect", otherwise it is empty.
    static wxString connectionFailureText(int serverError, int clientError, bool showUnable);

    // --- start-up ---
    // Body of the toolkit's OnInit: parses the command line, runs a command-tool
    // flow or the single-instance check and start. False ends the process without
    // an event loop.
    bool OnInitImpl();
    bool start();
    void bindAppEvents();
    void unbindAppEvents();
    bool startIpcServer();
    void initAdminIfSet();
    void bindClientDriver();
    void initializeAndLoadConfig();
    void setupLogging();
    void selectLanguage(const wxString& code);
    wxString getConfigPath();
    wxString getConfigFolder();

    // Asks the user a yes/no question; the service instance answers yes itself.
    int askQuestion(const wxString& question, long style);
    // Delivers a reply or notice where the command line chose: the redirect file,
    // the log (service instance), nowhere (quiet) or the message output.
    void responseOutputter(const wxString& text);

    // --- command-tool flows (each sets exitCode) ---
    void runInstallFlow();
    void runUninstallFlow();
    void runCommandFlow();
    // Asks the pipe whether another instance runs; true when this one may start.
    bool singleInstanceCheck();

    // Releases the parts in reverse order of creation. Safe to call twice.
    void teardown();

    // --- event handlers (bound on `app` by bindAppEvents) ---
    void handleExitRequest(wxThreadEvent& event);
    void handleFinalTeardown(wxThreadEvent& event);
    void handleToggleAutoFind(wxThreadEvent& event);
    void handleToggleUseAllHubAddresses(wxThreadEvent& event);
    void handleToggleAutoUseGroup(wxThreadEvent& event);
    void handleToggleAutoUse(wxThreadEvent& event);
    void handleAutoConnectAll(wxThreadEvent& event);
    void handleUseDeviceRequest(wxThreadEvent& event);
    void handleUseGroupRequest(wxThreadEvent& event);
    void handleSaveDevicePassword(wxThreadEvent& event);
    void handleDisableAutoFind(wxThreadEvent& event);
    void handleToggleDebugMode(wxThreadEvent& event);
    void handleDebugModeOff(wxThreadEvent& event);
    void handleConnectionEvent(wxThreadEvent& event);
    void handleGroupEvent(wxThreadEvent& event);
    void handleGroupBindAck(wxThreadEvent& event);
    void handleGroupUnbindAck(wxThreadEvent& event);
    void handleDeviceEvent(wxThreadEvent& event);
    void handleBindAck(wxThreadEvent& event);
    void handleUnbindAck(wxThreadEvent& event);
    void handleAutoConnectGroupRequest(wxThreadEvent& event);
    void handleAutoConnectHubRequest(wxThreadEvent& event);
    void handleStopUsingDeviceRequest(wxThreadEvent& event);
    void handleStopUsingGroupRequest(wxThreadEvent& event);
    void queueWaitingGroup(wxThreadEvent& event);
    void queueWaitingDevice(wxThreadEvent& event);
    void handleIgnoreDeviceRequest(wxThreadEvent& event);
    void handleSetTraceMessages(wxThreadEvent& event);
    void handleGetSslPassword(wxThreadEvent& event);
    void handleSetDeviceNickname(wxThreadEvent& event);
    void handleRenameGroup(wxThreadEvent& event);
    void handleRenameServer(wxThreadEvent& event);
    void handleClearAutoUse(wxThreadEvent& event);
    void handleStopUsingAllGroups(wxThreadEvent& event);
    void handleToggleAssignVirtualPort(wxThreadEvent& event);
    void handleAddressAssigned(wxThreadEvent& event);
    void handlePowerCycleRequest(wxThreadEvent& event);
    void handleInstallUninstallServiceRequest(wxThreadEvent& event);

    // --- data ---
    std::unique_ptr<ConnectionManager> connectionManager;
    bool serviceInstance = false;
    bool adminMode = false;
    std::atomic<bool> traceMessages{false};  // read by the relay's threads
    bool installAutoFindOff = false;
    bool windows10OrLater = true;  // the platform flag is true on Linux
    wxString logTarget;
    wxString configPath;
    wxString redirectFile;
    std::unique_ptr<ClientDriver> clientDriver;  // the connection manager holds a reference to this slot
    std::unique_ptr<IPCServer> ipcServer;
    wxString command;
    wxString debugTag;
    bool installService = false;
    bool uninstallService = false;
    bool quiet = false;
    wxAppConsole* app;
    std::unique_ptr<wxFileConfig> config;
    std::list<std::shared_ptr<QualifiedAddressPayload>> waitingDevices;
    std::list<std::shared_ptr<QualifiedGroupPayload>> waitingGroups;
    std::list<std::shared_ptr<QualifiedGroupPayload>> kickedOffGroups;
    std::list<std::shared_ptr<AddressConnIdStringPayload>> pendingPasswordSaves;
    std::map<int, std::shared_ptr<ConnectionState>> hubTable;  // by connection id
    std::mutex hubTableLock;
    // Re-entrant: a settings operation may call another one on the same thread.
    std::recursive_mutex settingsLock;

protected:
    // The toolkit's own OnInit of the embedding class (parses the command line
    // through OnInitCmdLine, OnCmdLineParsed, OnCmdLineHelp and OnCmdLineError).
    virtual bool runToolkitInit() = 0;
    // Shows a modal yes/no box; a window-less application cannot and answers yes.
    virtual int showQuestionBox(const wxString& question, const wxString& caption, long style);
    // Ends the process at once with `code`, skipping the toolkit's clean-up.
    virtual void endProcessNow(int code);

private:
    ComponentFactory& components_;
    std::unique_ptr<Controller> ownedController_;  // `controller` points at it
    bool eventsBound_ = false;

    // In-memory settings until the settings file lands (LocalApplicationSettings.cpp).
    std::map<wxString, wxString> settingsStandIn_;
};
