#pragma once
// The application object of every instance that runs the manager in-process: the
// desktop application, the command tool and the service instance. It owns the
// settings store, the log target, the connection manager, the client-driver
// relay, the pipe server and the controller, and handles 39 ids of the event bus.
//
// The toolkit application classes (GUIApplication, ConsoleApplication) embed it as
// their second base and pass themselves as `app`: handlers are bound on that
// object and the command line is read from it.
//
// Source files: LocalApplication.cpp (start-up, command-tool flows),
// LocalApplicationStop.cpp (the stop sequence and teardown),
// LocalApplicationSettings.cpp (settings operations and language),
// LocalApplicationLogging.cpp (log target), LocalApplicationUse.cpp (device and
// group use), LocalApplicationAutoUse.cpp (auto-use and auto-connect),
// LocalApplicationPasswords.cpp (saved device passwords), LocalApplicationAcks.cpp
// (bind acknowledgements), LocalApplicationHubLink.cpp (services that the hub link
// calls), LocalApplicationHubTable.cpp (the hub table and its record handlers),
// LocalApplicationRequests.cpp (requests that concern the whole manager),
// LocalApplicationRenderers.cpp (the texts and the full-state document of the hub
// table), LocalApplicationFiles.cpp (certificate files and the support bundle),
// LocalApplicationHooks.cpp (client hooks).

#include <atomic>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <tuple>
#include <wx/debug.h>
#include <wx/string.h>

#include "manager/application/DelayedPoster.h"
#include "manager/application/LocalApplicationHooks.h"
#include "manager/application/SavedPasswordMarks.h"
#include "manager/hublink/transport/SslPasswordBroker.h"
#include "manager/core/Application.h"
#include "manager/core/NestableMutex.h"
#include "manager/core/SettingsStore.h"
#include "manager/events/ConnectionEvent.h"
#include "manager/hublink/driver/DriverRelaySlot.h"

class wxAppConsole;
class wxEvent;
class wxThreadEvent;
class CustomLog;
namespace platform {
class SignalWatch;
class SleepWatch;
}
class ClientDriver;
class ComponentFactory;
class WindowsService;
class ConnectionManager;
class ConnectionEvent;
class ConnectionState;
class DeviceEvent;
class GroupEvent;
class IPCServer;
class AddressConnIdStringPayload;
class QualifiedAddressPayload;
class QualifiedGroupPayload;

class LocalApplication : public Application {
public:
    // `owner` is the toolkit application object that embeds this one; `components`
    // builds its parts and must outlive it. Installs the program's assert handler.
    LocalApplication(wxAppConsole* owner, ComponentFactory& components);
    // Releases what the final teardown did not (a start that failed half-way).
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
    // The connection manager's hidden-hub test; nothing is hidden without one.
    bool isHubHidden(const wxString& host, int port, bool byName) override;
    bool hasDuplicateConnection(const wxString& serial, int connectionId) override;

    // --- Application: lookups and texts of the hub table (LocalApplicationRenderers.cpp) ---
    // Each holds hubTableLock for its whole run and reads settings under it.
    int getConnectionIdForHub(const wxString& hub, int number = 0) override;
    wxString getQualifiedHubName(int connectionId) override;
    wxString getHubSerialForConnection(int connectionId) override;
    wxString getDeviceListText(bool full) override;
    wxString getDeviceInfoText(unsigned address, int connectionId) override;
    wxString getGroupInfoText(int group, int connectionId) override;
    wxString getHubInfoText(int connectionId) override;
    wxString getFullState() override;
    void markClearConnections() override;
    // "*" when enabled, else "+" when inherited, else " ".
    static wxString autoConnectMarker(bool inherited, bool enabled);
    // The numbers (from 1) of the set bits of a port mask, blank-separated.
    static wxString portMaskToString(uint32_t mask);

    // Flips a "0"/"1" text setting (anything but exactly "1" counts as off) and
    // returns the value written.
    wxString toggleStringSetting(const wxString& key);

    // --- start-up ---
    // Body of the toolkit's OnInit: parses the command line, runs a command-tool
    // flow or the single-instance check and start. False ends the process without
    // an event loop.
    bool OnInitImpl();
    bool start();
    void bindAppEvents();
    void unbindAppEvents();
    bool startIpcServer();
    // The service instance: the machine's sleep closes every hub connection; where
    // nobody reports it, the log says so once.
    void watchSleep(WindowsService& service);
    void initAdminIfSet();
    void bindClientDriver();
    // The driver's session ended under the relay: a new one is opened, and every
    // device of the ended one is plugged into it, or released at the hub when the
    // driver cannot be opened.
    void reopenClientDriver(const std::shared_ptr<ClientDriver>& ended);
    // The hub holds a device for this client that must not stay held (no driver
    // session carries it, or the user stopped its use before the hub bound it): it
    // is let go at the hub, unless a stop of it is on its way already, and a
    // command waiting for its use answers that it failed. The log line says the
    // device `what` ("is released", or "is not used" for a use that never
    // reached the driver) and why.
    void releaseBoundDevice(uint32_t address, uint16_t connectionId, const wxString& why,
                            const char* what = "is released");
    void reportDriverUnavailable();
    void initializeAndLoadConfig();
    void setupLogging();
    void selectLanguage(const wxString& code);
    wxString getConfigPath() override;
    wxString logOption() override { return logTarget; }
    wxString configOption() override { return getConfigPath(); }
    wxString getConfigFolder();

    // Asks the user a yes/no question; the service instance answers yes itself.
    int askQuestion(const wxString& question, long style);
    // Delivers a reply or notice where the command line chose: the redirect file,
    // the log (service instance), nowhere (quiet) or the message output.
    void responseOutputter(const wxString& text) override;

    // --- command-tool flows (each sets exitCode) ---
    void runInstallFlow();
    void runUninstallFlow();
    void runCommandFlow();
    // Asks the pipe whether another instance runs; true when this one may start.
    bool singleInstanceCheck();

    // --- stop (LocalApplicationStop.cpp) ---
    // The final teardown: releases the pipe server, the controller, the driver
    // relay and the connection manager, flushes (and on request deletes) the
    // settings, then ends the process, or in the service instance leaves the event
    // loop and reports the stop. Runs once.
    void teardown();
    // Stops and releases whatever is still there without ending anything: for an
    // event loop that ended without the stop sequence, and for destruction.
    void releaseParts();
    // Starts this program again with administrator rights to install the service
    // with the same settings file.
    void relaunchElevatedInstall();
    // The session ends: the driver relay lets go of its devices and the process
    // ends at once with code 0. Bound by the GUI application, which owns the
    // toolkit's end-of-session event.
    void handleQueryShutdown(wxEvent& event);

    // --- event handlers (bound on `app` by bindAppEvents) ---
    void handleExitRequest(wxThreadEvent& event);
    void handleFinalTeardown(wxThreadEvent& event);
    void handleToggleAutoFind(wxThreadEvent& event);
    void handleToggleUseAllHubAddresses(wxThreadEvent& event);
    void handleToggleAutoUseGroup(wxThreadEvent& event);
    void handleToggleAutoUse(wxThreadEvent& event);
    void handleAutoConnectAll(wxThreadEvent& event);
    void handleUseDeviceRequest(wxThreadEvent& event);
    // A use with a password: as a use without one, the relay first, then the
    // request to the hub link (ID_BIND_WITH_PASSWORD).
    void handleUseDeviceWithPassword(wxThreadEvent& event);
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
    // ID_STOP_USING_DEVICE and ID_STOP_USING_GROUP, whoever posted them, on their
    // way to the hub link: the use that waits for the device or group ends, and
    // the stop is on its way until the hub answers it.
    void handleStopUsingDevice(wxThreadEvent& event);
    void handleStopUsingGroup(wxThreadEvent& event);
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
    // ID_DRIVER_SESSION_ENDED: a session that carried devices is opened again at
    // once; one that another manager took is not, and what it held is let go at
    // the hubs.
    void handleDriverSessionEnded(wxThreadEvent& event);
    // ID_BOUND_WITHOUT_DRIVER: the device is released as those of a session that
    // could not be opened again are.
    void handleBoundWithoutDriver(wxThreadEvent& event);
    // ID_DEVICE_PLUGGED: the commands that wait for the device's use may answer
    // "OK" once the hub's record shows it in use here.
    void handleDevicePlugged(wxThreadEvent& event);
    // ID_DEVICE_NOT_PLACED: the driver cannot carry the device (no local address
    // or no free port for it); its use fails, and it is let go at the hub.
    void handleDeviceNotPlaced(wxThreadEvent& event);
    void handlePowerCycleRequest(wxThreadEvent& event);
    void handleInstallUninstallServiceRequest(wxThreadEvent& event);

    // --- device and group use (LocalApplicationUse.cpp; event-loop thread) ---
    // The success of a group bind uses the group's devices; the after-unbind hook
    // and the kicked-off notes come with the unbind acknowledgements.
    void handleGroupBindAckSucceeded(int group, int connectionId);
    // Asks the hub to let the device go, after the before-unbind hook when the
    // table holds the device.
    void stopUsingDevice(uint32_t address, uint16_t connectionId);
    // Asks the hub to let the group go.
    void stopUsingGroup(uint8_t group, uint16_t connectionId);
    // The stored records of the table; the caller holds hubTableLock.
    DeviceEvent* findDevice(uint32_t address, int connectionId);
    GroupEvent* findGroup(int group, int connectionId);
    // The qualified hub name of a connection's table entry (empty without one);
    // the caller holds hubTableLock.
    wxString qualifiedHubOf(int connectionId);
    // Posts a user message (a translated message key's text) as a coalescable
    // message box with the error style.
    static void postUserMessage(const wxString& text);

    // --- auto-use and auto-connect (LocalApplicationAutoUse.cpp; event-loop thread) ---
    // Whether "/AutoShare/All", the hub's key or the group's key reads "1".
    bool autoUseApplies(const wxString& qualifiedHub, int group);
    // The use of one group with the current "/General/AutoUseDelaySec".
    void useGroupWithCurrentDelay(int group, int connectionId);
    // Post ID_USE_GROUP_REQUEST / ID_USE_DEVICE_REQUEST after that many seconds
    // from a thread of delayedPosts (stopped and joined at teardown).
    void startDelayedUseGroup(int group, int connectionId, int seconds);
    void startDelayedUseDevice(uint32_t address, int connectionId, int seconds);
    // "/General/RetryAutoUseDelaySec" as seconds (0 counts as 2).
    int retryAutoUseDelay();
    // The freed-group step of auto-use for a group record of state 1, under
    // hubTableLock; false (nothing done) when auto-use does not apply to it.
    bool autoUseFreedGroup(const GroupEvent& record, const wxString& qualifiedHub);

    // --- saved device passwords (LocalApplicationPasswords.cpp; event-loop thread) ---
    void queuePasswordSave(uint32_t address, int connectionId, const wxString& password);
    wxString getPresavedPassword(uint32_t address, int connectionId);
    void storePresavedPassword(uint32_t address, const wxString& password, const wxString& qualifiedHub);
    void forgetPresavedPassword(uint32_t address, int connectionId);
    void forgetAllPresavedPasswords();

    // --- bind acknowledgements (LocalApplicationAcks.cpp; event-loop thread) ---
    void handleBindAckSucceeded(uint32_t address, int connectionId);
    void handleBindAckFailed(uint32_t address, int connectionId, int code);
    void handleGroupBindAckFailed(int group, int connectionId, int code);

    // --- client hooks (LocalApplicationHooks.cpp; event-loop thread, under hubTableLock) ---
    // Runs the hook of `kind` for a device of the hub with that qualified name: the
    // first of its three keys present in the settings, if any. `then`, when given,
    // runs once the hook has ended (at once without a hook), possibly on another
    // thread; see ClientHookRunner::executeThen.
    void runClientHook(ClientHookKind kind, const DeviceEvent& device, const wxString& qualifiedHub,
                       std::function<void()> then = {});
    // Runs one hook's command and logs its outcome.
    void executeClientHook(const wxString& key, const wxString& command);

    // Asks the user for the TLS key password: true with the answer on OK. A
    // window-less application cannot ask and answers "no password" at once.
    virtual bool showPasswordBox(const wxString& prompt, const wxString& caption, wxString* answer);

    // --- data ---
    // The connection manager and its connections read the relay through this slot,
    // so it is declared before (and outlives) the manager.
    DriverRelaySlot clientDriver;
    std::unique_ptr<ConnectionManager> connectionManager;
    bool serviceInstance = false;
    bool adminMode = false;
    std::atomic<bool> traceMessages{false};  // read by the relay's threads
    bool installAutoFindOff = false;
    bool windows10OrLater = true;  // the platform flag is true on Linux
    wxString logTarget;
    wxString configPath;
    wxString redirectFile;
    std::unique_ptr<IPCServer> ipcServer;
    wxString command;
    wxString debugTag;
    bool installService = false;
    bool uninstallService = false;
    bool quiet = false;
    wxAppConsole* app;
    // The settings file; its lock is the settings lock.
    SettingsStore settings;
    // The installed log target; the toolkit owns it as its active target.
    CustomLog* logger = nullptr;
    std::list<std::shared_ptr<QualifiedAddressPayload>> waitingDevices;
    std::list<std::shared_ptr<QualifiedGroupPayload>> waitingGroups;
    std::list<std::shared_ptr<QualifiedGroupPayload>> kickedOffGroups;
    std::list<std::shared_ptr<AddressConnIdStringPayload>> pendingPasswordSaves;
    // The uses asked of a hub and not answered yet, of the devices and groups the
    // table holds, by kind (ListenFor::UseDevice or UseGroup), connection id and
    // address or group number: how many of their requests are on their way, and
    // whether the user has stopped the use since the last of them. Kept like the
    // lists above.
    struct UseOnItsWay {
        unsigned requests = 0;
        bool stopped = false;
    };
    std::map<std::tuple<int, uint16_t, uint32_t>, UseOnItsWay> usesOnTheirWay;
    // The stops of devices and groups the table holds that the hub has not
    // answered yet, by kind (ListenFor::StopUsingDevice or StopUsingGroup),
    // connection id and address or group number: how many this core has posted
    // that have not reached the hub link yet, and how many went to the hub. Kept
    // like the lists above.
    struct StopOnItsWay {
        unsigned queued = 0;
        unsigned sent = 0;
    };
    std::map<std::tuple<int, uint16_t, uint32_t>, StopOnItsWay> stopsOnTheirWay;
    // The groups (connection id, group number) whose bind of ours the hub answered
    // with success, until a record shows them no longer in use here.
    std::set<std::pair<uint16_t, uint32_t>> groupsBoundByUs;
    // Saved passwords sent to a hub and those it refused in this run.
    SavedPasswordMarks savedPasswordMarks;
    // The latest records of every live hub connection, by connection id. Written
    // only by the record handlers on the event-loop thread; read by the renderers
    // (any thread) under hubTableLock, which the thread holding it may take again.
    std::map<int, std::shared_ptr<ConnectionState>> hubTable;
    // The service instance only: the last record of every connection that ended
    // since the last refresh, by connection id. A desktop that draws its tree
    // from the full-state document shows such a hub with its reason, as the
    // desktop's own tree does, until the refresh that clears both. Guarded by
    // hubTableLock like the table.
    std::map<int, ConnectionEvent> endedConnections;
    NestableMutex hubTableLock;
    // The power cycle's delayed switch-on posts; stopped and joined at teardown.
    DelayedPoster delayedPosts;
    // Runs the client hooks and keeps those that outlived their wait.
    ClientHookRunner clientHooks;
    // Hands TLS key password requests of connect threads to the event loop; while
    // no event loop can answer (before start, after the stop began) it answers "no
    // password" at once.
    SslPasswordBroker passwordBroker;
    // Held by every settings operation; a thread that holds it may ask again.
    NestableMutex& settingsLock() { return settings.lock(); }

protected:
    // The toolkit's own OnInit of the embedding class (parses the command line
    // through OnInitCmdLine, OnCmdLineParsed, OnCmdLineHelp and OnCmdLineError).
    virtual bool runToolkitInit() = 0;
    // Shows a modal yes/no box; a window-less application cannot and answers yes.
    virtual int showQuestionBox(const wxString& question, const wxString& caption, long style);
    // Ends the process at once with `code`, skipping the toolkit's clean-up.
    virtual void endProcessNow(int code);

private:
    // The settings' part of the teardown: flush, delete-on-exit, close.
    void closeSettings();
    // Stops and deletes the pipe server, then the controller.
    void releaseServerAndController();
    // Ends the waits and delayed posts that would otherwise outlive the event loop.
    void stopWaitsAndTimers();
    // Drops every entry of the four per-connection lists of this connection.
    void purgeConnectionLists(int connectionId);
    // Hooks of the use requests, called under hubTableLock after a device or group
    // record has been stored: a device that became free (with its state before
    // this record) and a group that became free. They do nothing until device
    // and group use lands.
    void afterDeviceFree(const DeviceEvent& record, int oldState);
    void afterGroupFree(const GroupEvent& record);
    // The user's last request wins: a stop, or a record of the device or group in
    // use here, ends every use that waits for it to become free.
    void dropWaitingDevice(uint32_t address, int connectionId);
    // Whether this client holds the device or group (kind UseDevice or UseGroup):
    // the hub's record shows it in use here, the relay carries the device or the
    // hub answered our bind of the group, and no stop of it is on its way. If so,
    // the commands that wait for its use are answered "OK" now, those of a device
    // once the driver has taken its bind record.
    bool answeredAsHeld(int kind, uint32_t target, uint16_t connectionId);
    // The connection's record in the table reads "logged in", but its link has
    // ended (the hub went, or its close has begun): the table keeps the record
    // until the close has run, and nothing is held through it any more.
    bool linkEnding(uint16_t connectionId);
    // A use of a device or group (kind UseDevice or UseGroup) of a connection whose
    // link has ended is asked of nobody: its commands answer "FAILED" now. True
    // when that was so.
    bool refusedForEndedLink(int kind, uint32_t target, uint16_t connectionId);
    // Another manager's login has taken the driver's session from this one's
    // relay: no device can be plugged in here until the program starts again, so
    // a use (kind UseDevice or UseGroup) is asked of nobody and its commands
    // answer "FAILED" now. True when that was so.
    bool refusedForTakenDriver(int kind, uint32_t target, uint16_t connectionId);
    // The devices the taken relay carried and the groups the hub bound to us are
    // let go at their hubs, so that others can use them; a device whose bind
    // record the driver never took was never in use here, and its use fails as
    // one asked after the takeover does.
    void releaseWhatTheTakenSessionHeld(const std::shared_ptr<ClientDriver>& relay);
    // Whether the hub bound the device or group to this client, by its record or by
    // its answer to our bind (the relay carries the device).
    bool boundToUs(int kind, uint32_t target, uint16_t connectionId);
    // A request for the use of a device or group the table holds goes to the hub:
    // the user's last word is a use.
    void noteUseAsked(int kind, uint32_t target, uint16_t connectionId);
    // The hub answered one of the use's requests; true when the user has stopped
    // the use since it was asked.
    bool takeUseAnswer(int kind, uint32_t target, uint16_t connectionId);
    // The user stops the device or group. A use of it still on its way loses: the
    // commands that wait for it answer "FAILED", and a bind its answer brings is
    // undone. True when there was one.
    bool noteStopOfUse(int kind, uint32_t target, uint16_t connectionId);
    // The relay slot's mark of a stopped device use follows the use's entry.
    void markStoppedUse(int kind, uint32_t target, uint16_t connectionId);
    // The stops of a device or group (kind StopUsingDevice or StopUsingGroup) on
    // their way to the hub: posted here, handed to the hub link (whoever posted
    // it), answered by the hub.
    void noteStopQueued(int kind, uint32_t target, uint16_t connectionId);
    void noteStopSent(int kind, uint32_t target, uint16_t connectionId);
    void takeStopAnswer(int kind, uint32_t target, uint16_t connectionId);
    // Whether the hub has a stop of the device or group still to answer, or is
    // about to get one. The hub answers in the order it reads, so such a stop
    // lets go whatever the hub binds before it.
    bool stopOnItsWay(int kind, uint32_t target, uint16_t connectionId);
    // Whether the table holds the device or group of a use or stop kind.
    bool inTable(int kind, uint32_t target, uint16_t connectionId);
    void dropWaitingGroup(int group, int connectionId);
    // The table's entry of a connection, or nullptr; the caller holds hubTableLock.
    ConnectionState* findHub(int connectionId);

    struct AutoConnectFlags;
    // The info texts of records the caller has found under hubTableLock, with the
    // hub's auto-connect flags read once for all of them.
    wxString hubInfoText(int connectionId, const ConnectionEvent& c, AutoConnectFlags& flags);
    wxString groupInfoText(const ConnectionEvent& c, const GroupEvent& g, AutoConnectFlags& flags);
    wxString deviceInfoText(const ConnectionEvent& c, const DeviceEvent& d, AutoConnectFlags& flags);

    ComponentFactory& components_;
    std::unique_ptr<Controller> ownedController_;  // `controller` points at it
    bool eventsBound_ = false;
    bool tornDown_ = false;
    wxAssertHandler_t previousAssertHandler_ = nullptr;
    // The service instance takes SIGTERM as a stop control of the service manager.
    std::unique_ptr<platform::SignalWatch> stopSignalWatch_;
    // ... and the machine's sleep as the power event of a suspend.
    std::unique_ptr<platform::SleepWatch> sleepWatch_;
};
