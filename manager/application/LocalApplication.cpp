#include "manager/application/LocalApplication.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <wx/app.h>
#include <wx/ffile.h>
#include <wx/log.h>
#include <wx/msgout.h>
#include <wx/utils.h>

#include "manager/application/CommandLine.h"
#include "manager/application/ComponentFactory.h"
#include "manager/core/CustomLog.h"
#include "manager/core/LogFunctions.h"
#include "manager/core/SettingsOwnership.h"
#include "manager/core/ThreadLogging.h"
#include "manager/events/AddressConnIdStringPayload.h"
#include "manager/events/AppEvents.h"
#include "manager/hublink/driver/ClientDriver.h"
#include "manager/hublink/discovery/ConnectionManager.h"
#include "manager/events/MessageBoxEvent.h"
#include "manager/events/QualifiedAddressPayload.h"
#include "manager/events/Utf8Text.h"
#include "manager/service/Controller.h"
#include "manager/service/IPCServer.h"
#include "manager/service/PipeName.h"
#include "manager/service/WindowsIPCClient.h"
#include "manager/service/WindowsService.h"
#include "platform/SignalWatch.h"
#include "platform/SleepWatch.h"

LocalApplication::LocalApplication(wxAppConsole* owner, ComponentFactory& components)
    : app(owner), components_(components) {
    // A failed assertion becomes a log record and the program goes on. (The
    // end-of-session event is the GUI library's: GUIApplication binds it.)
    previousAssertHandler_ = wxSetAssertHandler(&assertHandler);
}

LocalApplication::~LocalApplication() {
    releaseParts();
    // A target still active here was never handed to the toolkit's clean-up
    // (tests); in the program the toolkit has already released it.
    if (logger && wxLog::GetActiveTarget() == static_cast<wxLog*>(logger)) {
        std::unique_ptr<wxLog> released(wxLog::SetActiveTarget(nullptr));
    }
    logger = nullptr;
    if (appevents::busTarget() == app) appevents::setBusTarget(nullptr);
    wxSetAssertHandler(previousAssertHandler_);
}

// ---------------------------------------------------------------------------
// Start-up

bool LocalApplication::OnInitImpl() {
    if (!runToolkitInit()) return false;  // usage shown, or the parser refused
    windows10OrLater = true;

    if (installService || installAutoFindOff) {
        runInstallFlow();
        return false;
    }
    if (uninstallService) {
        runUninstallFlow();
        return false;
    }
    if (!command.empty()) {
        runCommandFlow();
        return false;
    }
    return singleInstanceCheck();
}

bool LocalApplication::singleInstanceCheck() {
    wxString reply, error;
    if (WindowsIPCClient::sendRequest("IS SERVICE", reply, error)) {
        if (serviceInstance) {
            wxLogError("An instance of %s service is already running!", kProductName);
            return false;
        }
        if (reply.StartsWith("TRUE")) {
            const wxString program = app && app->argc > 0 ? wxString(app->argv[0]) : wxString("velmmanager");
            responseOutputter(wxString::Format("%s is currently running as a service, run:\n\n%s HELP\n\non the "
                                               "command line for help.",
                                               kProductName, program));
            return false;
        }
        // A desktop instance runs: bring its window up, unless this start asked to
        // stay out of sight.
        if (startMinimized) return false;
        WindowsIPCClient::sendRequest("SHOW", reply, error);
        return false;
    }
    if (serviceInstance) return start();
    if (components_.windowsService().isInstalled()) {
        responseOutputter("Orvanto Velmora Manager service not available, please start it.");
        endProcessNow(1);
        return false;
    }
    return start();
}

bool LocalApplication::start() {
    prepareThreadLogging();  // before the first thread below
    bindAppEvents();
    // The log target and the parts bind their own ids on the bus; it must be the
    // object that carries this application's handlers.
    if (app) appevents::setBusTarget(app);
    WindowsService& service = components_.windowsService();
    if (serviceInstance && !stopSignalWatch_ && !service.controlsFromServiceManager()) {
        // A stop signal is the service manager's stop control (under the
        // service manager's dispatcher the layer turns it into one itself); one
        // that comes before the start has ended is acted on at its end. Started
        // from a terminal, Ctrl-C stops it the same way.
        stopSignalWatch_ = std::make_unique<platform::SignalWatch>(
            std::initializer_list<int>{SIGTERM, SIGINT},
            [&service](int) {
                // The watch's thread is the platform layer's: it routes its own
                // records, so the stop request is in the log before the stop.
                routeThreadLogging();
                service.serviceCtrlHandlerEx(WindowsService::SERVICE_CONTROL_STOP, 0);
            });
    }
    setupLogging();
    wxLogMessage("%s %s starting (Compiled: %s %s)", kProductName, kProductVersion, __DATE__, __TIME__);
    wxLogMessage("Client OS is %s", wxGetOsDescription());
    initializeAndLoadConfig();
    if (serviceInstance) {
        // The service runs as root and runs the client hooks of its settings:
        // a file that someone else can change would run their commands as root.
        const wxString problem = settingsOwnershipProblem(getConfigPath());
        if (!problem.empty()) {
            wxLogError("%s", problem);
            responseOutputter(wxString::Format("%s cannot be started", kProductName));
            return false;
        }
    }
    selectLanguage(configReadString("/General/Language", "EN-US"));
    if (!autoFindDefault) configWriteBool("/General/AutoFind", false);
    initAdminIfSet();
    qualifyByName = configReadBool("/General/QualifyByName", false);
    qualifyByInterface = configReadBool("/General/QualifyByInterface", false);

    const bool pipeServed = startIpcServer();
    if (serviceInstance && !pipeServed) {
        // Without its pipe the service cannot be reached at all.
        responseOutputter(wxString::Format("%s cannot be started", kProductName));
        return false;
    }
    ownedController_ = components_.createController(*this, serviceInstance);
    controller = ownedController_.get();
    if (serviceInstance) {
        watchSleep(service);
        wxLogMessage("%s is running as a service", kProductName);
    }

    // Connect threads may ask for the key password from here on.
    passwordBroker.start();
    connectionManager = components_.createConnectionManager(*this, clientDriver);
    if (controller) controller->start();
    // Events reach this application from here on: a stop that waited is acted on.
    if (serviceInstance) service.applicationStarted();
    return true;
}

void LocalApplication::watchSleep(WindowsService& service) {
    if (sleepWatch_) return;
    // The login manager's sleep and wake are the power events a service gets from
    // its control manager; the handler decides what each one does.
    sleepWatch_ = std::make_unique<platform::SleepWatch>(
        [&service](bool suspending) {
            routeThreadLogging();
            service.serviceCtrlHandlerEx(WindowsService::SERVICE_CONTROL_POWEREVENT,
                                         suspending ? WindowsService::PBT_APMSUSPEND
                                                    : WindowsService::PBT_APMRESUMEAUTOMATIC);
        },
        [](const std::string& line) {
            routeThreadLogging();
            wxLogError("%s", Utf8Text::decode(line));
        });
    if (!sleepWatch_->absence().empty())
        wxLogMessage("Hub connections stay open when the machine sleeps: %s",
                     Utf8Text::decode(sleepWatch_->absence()));
}

bool LocalApplication::startIpcServer() {
    ipcServer = components_.createIpcServer(*this, serviceInstance);
    if (!ipcServer) return false;
    if (ipcServer->start()) return true;
    ipcServer->stop();
    ipcServer.reset();
    return false;
}

void LocalApplication::initAdminIfSet() {
    if (!adminMode) adminMode = configReadBool("/General/AdminMode", false);
    if (adminMode) wxLogMessage("Administrator mode");
}

void LocalApplication::bindClientDriver() {
    if (const std::shared_ptr<ClientDriver> relay = clientDriver.get()) {
        // Nothing reaches the driver through a relay whose session ended, yet the
        // hub would bind the device and the use would look done. A session another
        // manager took is not opened again: our login would take it back and
        // unplug that manager's devices.
        if (relay->hasEnded() && !relay->wasTaken()) reopenClientDriver(relay);
        return;
    }
    std::unique_ptr<ClientDriver> relay = components_.createClientDriver(*this);
    ClientDriver* const starting = relay.get();
    if (starting) {
        starting->setHubLinks(connectionManager.get());
        starting->setTraceMessages(traceMessages.load());
    }
    // Connection threads can reach it from here on, during its start as well.
    clientDriver.set(std::move(relay));
    if (starting && starting->start(*this)) return;
    // Another manager logged in right after our login: the relay stays, so that
    // uses are refused instead of logging in again.
    if (starting && starting->wasTaken()) return;
    // A connection thread that holds it still may use it; the last holder frees it.
    clientDriver.reset();
    reportDriverUnavailable();
}

void LocalApplication::handleDriverSessionEnded(wxThreadEvent&) {
    const std::shared_ptr<ClientDriver> relay = clientDriver.get();
    if (relay && relay->wasTaken()) {
        releaseWhatTheTakenSessionHeld(relay);
        return;
    }
    // A session that carried no device waits for the next use to be opened again:
    // nobody needs the driver before then.
    if (relay && relay->hasEnded() && relay->carriesDevices()) reopenClientDriver(relay);
}

void LocalApplication::releaseWhatTheTakenSessionHeld(const std::shared_ptr<ClientDriver>& relay) {
    static const char* const kWhy = "another manager holds the virtual host controller";
    // Bound at the hub to this client, plugged in nowhere: the hub lets them go,
    // so that they show as free and others can use them. A bind the hub makes for
    // us later is carried by the relay too, and is let go with the next report.
    // One whose record the driver never took (the relay dropped it, or the
    // driver refused it) belongs to a use that crossed the takeover: it was never
    // in use here, and the use fails as one asked after the takeover does.
    for (const ClientDriver::CarriedDevice& d : relay->takeCarriedDevices())
        releaseBoundDevice(d.hubAddress, uint16_t(d.connectionId), kWhy, d.plugged ? "is released" : "is not used");
    NestableLock guard(hubTableLock);
    // A group held here would keep its devices bound to this client.
    const std::set<std::pair<uint16_t, uint32_t>> groups = groupsBoundByUs;
    for (const auto& [connectionId, group] : groups) {
        if (stopOnItsWay(ListenFor::StopUsingGroup, group, connectionId)) continue;
        wxLogMessage("Group %u of connection %d is released: %s", unsigned(group), int(connectionId), kWhy);
        stopUsingGroup(uint8_t(group), connectionId);
    }
}

void LocalApplication::reopenClientDriver(const std::shared_ptr<ClientDriver>& ended) {
    wxLogMessage("The session with the %s driver has ended; opening the driver again", kProductName);
    // The ended relay stays in the slot until the next one has started: a bind
    // record that arrives meanwhile is kept by it, and carried over below. The
    // next one is not reachable during its start, so nothing can be written to the
    // driver before its login.
    ended->stop();
    std::unique_ptr<ClientDriver> relay = components_.createClientDriver(*this);
    ClientDriver* const next = relay.get();
    bool started = false;
    if (next) {
        next->setHubLinks(connectionManager.get());
        next->setTraceMessages(traceMessages.load());
        started = next->start(*this);
    }
    if (started)
        clientDriver.set(std::move(relay));
    else
        clientDriver.reset();
    // No message reaches the ended relay from here on (the slot's queueToDriver).
    std::vector<ClientDriver::CarriedDevice> devices = ended->takeCarriedDevices();
    for (ClientDriver::CarriedDevice& d : devices) {
        if (started) {
            // Still bound to this client at the hub: the new session plugs it in.
            wxLogMessage("Device %u of connection %d is plugged in again", unsigned(d.hubAddress), d.connectionId);
            next->queueToDriver(d.bindRecord.release(), d.connectionId);
        } else {
            // Bound at the hub with nothing to carry it: the hub lets it go, so
            // that it shows as free and others can use it.
            releaseBoundDevice(d.hubAddress, uint16_t(d.connectionId), "the driver cannot be opened");
        }
    }
    if (!started) reportDriverUnavailable();
}

void LocalApplication::handleBoundWithoutDriver(wxThreadEvent& event) {
    const std::optional<QualifiedAddressPayload> device = appevents::payload<QualifiedAddressPayload>(event);
    if (device) releaseBoundDevice(device->address, device->connectionId, "no driver session can take it");
}

void LocalApplication::handleDevicePlugged(wxThreadEvent& event) {
    const std::optional<QualifiedAddressPayload> device = appevents::payload<QualifiedAddressPayload>(event);
    const std::shared_ptr<ClientDriver> relay = clientDriver.get();
    // Asked of the relay now, not as posted: a device unplugged since (the hub let
    // it go) or plugged by an ended session is no use that a command may count.
    if (device && relay && ipcServer && relay->plugs(device->connectionId, device->address))
        ipcServer->notePlugged(device->address, device->connectionId);
}

void LocalApplication::handleDeviceNotPlaced(wxThreadEvent& event) {
    const std::optional<AddressConnIdStringPayload> device = appevents::payload<AddressConnIdStringPayload>(event);
    // Bound at the hub to this client and plugged in nowhere: never in use here,
    // so the use fails, and the hub lets the device go for others.
    if (device) releaseBoundDevice(device->address, device->connectionId, device->string, "is not used");
}

void LocalApplication::reportDriverUnavailable() {
    wxLogError("The %s driver is not available.", kProductName);
    appevents::post(ID_SINGLE_MESSAGE_BOX,
                    MessageBoxEvent(wxString::Format("The %s driver is not available.\n%s may need to be reinstalled.",
                                                     kProductName, kProductName),
                                    wxOK | wxICON_ERROR));
}

int LocalApplication::askQuestion(const wxString& question, long style) {
    if (serviceInstance) {
        if (wxLog::GetLogLevel() >= wxLOG_Info)
            wxLogMessage("%s -> defaulting to YES because Manager is running as a service", question);
        return wxYES;
    }
    return showQuestionBox(question, kProductName, style | wxYES_NO);
}

int LocalApplication::showQuestionBox(const wxString& question, const wxString&, long) {
    // No window can be shown here; answer as the service instance does.
    wxLogMessage("%s -> defaulting to YES because no window can be shown", question);
    return wxYES;
}

void LocalApplication::endProcessNow(int code) {
    exitCode() = static_cast<uint32_t>(code);
    std::fflush(nullptr);
    std::_Exit(code);
}

void LocalApplication::responseOutputter(const wxString& text) {
    if (!redirectFile.empty()) {
        wxFFile file;
        {
            wxLogNull quietOpen;  // a failed open is reported below, not by a box
            file.Open(redirectFile, "wb");
        }
        if (!file.IsOpened()) {
            wxLogMessage("%s", text);
            return;
        }
        const std::string utf8 = (text + "\r\n").utf8_string();
        file.Write(utf8.data(), utf8.size());
        file.Close();
        return;
    }
    if (serviceInstance) {
        wxLogMessage("%s", text);
        return;
    }
    if (quiet) return;
    if (wxMessageOutput* out = wxMessageOutput::Get()) out->Output(text);
}

// ---------------------------------------------------------------------------
// Command-tool flows

void LocalApplication::runInstallFlow() {
    WindowsService& service = components_.windowsService();
    wxString reply, error;
    if (WindowsIPCClient::sendRequest("IS SERVICE", reply, error)) {
        if (reply.StartsWith("TRUE")) {
            responseOutputter(wxString::Format("%s is already running as a service", kProductName));
        } else {
            responseOutputter(wxString::Format("Please quit %s before installing as a service", kProductName));
            exitCode() = 3;
        }
        return;
    }
    if (!service.setInstalled(true)) {
        responseOutputter("Orvanto Velmora Manager service cannot write its installed marker");
        responseOutputter("Try running as an administrator");
        exitCode() = 3;
        return;
    }
    if (!service.install(*this)) {
        // A marker left behind would refuse every later desktop start.
        service.setInstalled(false);
        exitCode() = 3;
        return;
    }
    if (!service.start(*this)) exitCode() = 4;
}

void LocalApplication::runUninstallFlow() {
    WindowsService& service = components_.windowsService();
    wxString reply, error;
    WindowsIPCClient::sendRequest("STOP_SVC", reply, error);  // a running instance begins its own stop
    if (!service.stop(*this)) {
        exitCode() = 5;
        return;
    }
    if (!service.remove(*this) || !service.setInstalled(false)) exitCode() = 6;
}

void LocalApplication::runCommandFlow() {
    wxString request = command;
    wxString reply, error;
    if (command == kCommandFromStdin && !readCommandText(stdin, request, error)) {
        responseOutputter(error);
        exitCode() = 2;
        return;
    }
    if (!WindowsIPCClient::sendRequest(request, reply, error)) {
        responseOutputter(error);
        exitCode() = 2;
        return;
    }
    responseOutputter(reply);
    if (reply.StartsWith("FAILED"))
        exitCode() = 1;
    else if (reply.StartsWith("ERROR"))
        exitCode() = 2;
}

// ---------------------------------------------------------------------------
// Event bindings

namespace {

using Handler = void (LocalApplication::*)(wxThreadEvent&);

struct Binding {
    int id;
    Handler handler;
};

// In binding order; unbinding removes the same list.
const Binding kBindings[] = {
    {ID_EXIT_REQUEST, &LocalApplication::handleExitRequest},
    {ID_FINAL_TEARDOWN, &LocalApplication::handleFinalTeardown},
    {ID_TOGGLE_AUTO_FIND, &LocalApplication::handleToggleAutoFind},
    {ID_TOGGLE_USE_ALL_HUB_ADDRESSES, &LocalApplication::handleToggleUseAllHubAddresses},
    {ID_TOGGLE_AUTO_USE_GROUP, &LocalApplication::handleToggleAutoUseGroup},
    {ID_TOGGLE_AUTO_USE, &LocalApplication::handleToggleAutoUse},
    {ID_AUTO_CONNECT_ALL, &LocalApplication::handleAutoConnectAll},
    {ID_USE_DEVICE_REQUEST, &LocalApplication::handleUseDeviceRequest},
    {ID_USE_DEVICE_WITH_PASSWORD, &LocalApplication::handleUseDeviceWithPassword},
    {ID_USE_GROUP_REQUEST, &LocalApplication::handleUseGroupRequest},
    {ID_SAVE_DEVICE_PASSWORD, &LocalApplication::handleSaveDevicePassword},
    {ID_DISABLE_AUTO_FIND, &LocalApplication::handleDisableAutoFind},
    {ID_TOGGLE_DEBUG_MODE, &LocalApplication::handleToggleDebugMode},
    {ID_DEBUG_MODE_OFF, &LocalApplication::handleDebugModeOff},
    {ID_CONNECTION_EVENT, &LocalApplication::handleConnectionEvent},
    {ID_GROUP_EVENT, &LocalApplication::handleGroupEvent},
    {ID_GROUP_BIND_ACK, &LocalApplication::handleGroupBindAck},
    {ID_GROUP_UNBIND_ACK, &LocalApplication::handleGroupUnbindAck},
    {ID_DEVICE_EVENT, &LocalApplication::handleDeviceEvent},
    {ID_BIND_ACK, &LocalApplication::handleBindAck},
    {ID_UNBIND_ACK, &LocalApplication::handleUnbindAck},
    {ID_AUTO_CONNECT_GROUP_REQUEST, &LocalApplication::handleAutoConnectGroupRequest},
    {ID_AUTO_CONNECT_HUB_REQUEST, &LocalApplication::handleAutoConnectHubRequest},
    {ID_STOP_USING_DEVICE_REQUEST, &LocalApplication::handleStopUsingDeviceRequest},
    {ID_STOP_USING_GROUP_REQUEST, &LocalApplication::handleStopUsingGroupRequest},
    {ID_STOP_USING_DEVICE, &LocalApplication::handleStopUsingDevice},
    {ID_STOP_USING_GROUP, &LocalApplication::handleStopUsingGroup},
    {ID_GROUP_BUSY, &LocalApplication::queueWaitingGroup},
    {ID_DEVICE_BUSY, &LocalApplication::queueWaitingDevice},
    {ID_IGNORE_DEVICE_REQUEST, &LocalApplication::handleIgnoreDeviceRequest},
    {ID_SET_TRACE_MESSAGES, &LocalApplication::handleSetTraceMessages},
    {ID_GET_SSL_PASSWORD, &LocalApplication::handleGetSslPassword},
    {ID_SET_DEVICE_NICKNAME, &LocalApplication::handleSetDeviceNickname},
    {ID_RENAME_GROUP, &LocalApplication::handleRenameGroup},
    {ID_RENAME_SERVER, &LocalApplication::handleRenameServer},
    {ID_CLEAR_AUTO_USE, &LocalApplication::handleClearAutoUse},
    {ID_STOP_USING_ALL_GROUPS, &LocalApplication::handleStopUsingAllGroups},
    {ID_TOGGLE_ASSIGN_VIRTUAL_PORT, &LocalApplication::handleToggleAssignVirtualPort},
    {ID_ADDRESS_ASSIGNED, &LocalApplication::handleAddressAssigned},
    {ID_DRIVER_SESSION_ENDED, &LocalApplication::handleDriverSessionEnded},
    {ID_BOUND_WITHOUT_DRIVER, &LocalApplication::handleBoundWithoutDriver},
    {ID_DEVICE_PLUGGED, &LocalApplication::handleDevicePlugged},
    {ID_DEVICE_NOT_PLACED, &LocalApplication::handleDeviceNotPlaced},
    {ID_POWER_CYCLE_REQUEST, &LocalApplication::handlePowerCycleRequest},
    {ID_INSTALL_UNINSTALL_SERVICE, &LocalApplication::handleInstallUninstallServiceRequest},
};
static_assert(sizeof(kBindings) / sizeof(kBindings[0]) == 45);

}  // namespace

void LocalApplication::bindAppEvents() {
    if (eventsBound_ || !app) return;
    for (const Binding& b : kBindings) app->Bind(wxEVT_THREAD, b.handler, this, b.id);
    eventsBound_ = true;
}

void LocalApplication::unbindAppEvents() {
    if (!eventsBound_ || !app) return;
    for (const Binding& b : kBindings) app->Unbind(wxEVT_THREAD, b.handler, this, b.id);
    eventsBound_ = false;
}

// ---------------------------------------------------------------------------
// Queries

wxString LocalApplication::getConnectionIpString(int connectionId) {
    return connectionManager ? connectionManager->getConnectionIpAsString(connectionId) : wxString();
}

wxString LocalApplication::getSslPeerInfoString(int connectionId) {
    return connectionManager ? connectionManager->getSslPeerInfoString(connectionId) : wxString();
}

int LocalApplication::getDriverVersion() {
    const std::shared_ptr<ClientDriver> relay = clientDriver.get();
    return relay ? relay->getDriverVersion() : -1;
}
