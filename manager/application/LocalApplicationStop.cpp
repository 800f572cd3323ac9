// The stop sequence of LocalApplication.
//
// A normal stop is a relay of events, so that every owner stops its own threads on
// the event-loop thread and only after the one before it has finished: the exit
// request starts it, the driver relay lets go of its devices
// (ID_STOP_CLIENT_DRIVER), the connection manager closes every hub connection
// (ID_STOP_CONNECTION_MANAGER, ID_CONNECTIONS_STOPPED), and ID_FINAL_TEARDOWN
// brings it back here for the teardown.

#include <wx/app.h>
#include <wx/event.h>
#include <wx/log.h>

#include "manager/application/ComponentFactory.h"
#include "manager/core/Globals.h"
#include "manager/application/LocalApplication.h"
#include "manager/events/AppEvents.h"
#include "manager/events/AppExitRequestPayload.h"
#include "manager/hublink/driver/ClientDriver.h"
#include "manager/hublink/discovery/ConnectionManager.h"
#include "manager/service/Controller.h"
#include "manager/service/IPCServer.h"
#include "manager/service/PipeName.h"
#include "manager/service/WindowsService.h"
#include "platform/Elevation.h"
#include "platform/SignalWatch.h"
#include "platform/SleepWatch.h"

void LocalApplication::handleExitRequest(wxThreadEvent& event) {
    // A request without its payload asks nobody.
    const bool ask =
        appevents::hasPayload<AppExitRequestPayload>(event) && event.GetPayload<AppExitRequestPayload>().ask;
    const std::shared_ptr<ClientDriver> relay = clientDriver.get();
    if (ask && relay && relay->getBoundDeviceCount() > 0 &&
        askQuestion(Globals::translate("QUIT_WHILE_USING_MSG"), wxICON_WARNING | wxNO_DEFAULT) != wxYES)
        return;
    if (isExiting()) return;  // the stop is already running
    setExiting(true);
    // No dialog answers from here on, and no delayed post may land in the stop.
    stopWaitsAndTimers();
    appevents::post(clientDriver ? ID_STOP_CLIENT_DRIVER : ID_STOP_CONNECTION_MANAGER);
}

void LocalApplication::handleFinalTeardown(wxThreadEvent&) { teardown(); }

void LocalApplication::teardown() {
    if (tornDown_) return;
    tornDown_ = true;
    unbindAppEvents();
    stopWaitsAndTimers();
    releaseServerAndController();
    clientDriver.reset();  // stopped by the chain
    connectionManager.reset();
    settings.flush();
    // The loop ends once the handler that called this returns.
    if (serviceInstance && app) app->ExitMainLoop();
    closeSettings();
    // Kept until here, so that a second signal during the stop is a second stop
    // request and not the end of a process that is writing its files.
    stopSignalWatch_.reset();
    sleepWatch_.reset();
    if (relaunchElevatedInstallOnExit) relaunchElevatedInstall();
    if (serviceInstance) {
        components_.windowsService().StopComplete();
        // Records of other threads wait for the event loop, which runs no more.
        wxLog::FlushActive();
        return;
    }
    wxLog::FlushActive();
    endProcessNow(static_cast<int>(exitCode()));
}

void LocalApplication::releaseParts() {
    if (tornDown_) return;
    tornDown_ = true;
    unbindAppEvents();
    stopWaitsAndTimers();
    releaseServerAndController();
    // Without the stop sequence the connections are still open, and their threads
    // read connectionManager (hidden-hub and duplicate tests) and the relay slot:
    // close them before either pointer goes.
    if (connectionManager) connectionManager->dropAllConnections();
    // Nobody has stopped the relay's threads yet either.
    if (const std::shared_ptr<ClientDriver> relay = clientDriver.get()) relay->stop();
    clientDriver.reset();
    connectionManager.reset();
    closeSettings();
    stopSignalWatch_.reset();
    sleepWatch_.reset();
}

void LocalApplication::releaseServerAndController() {
    if (ipcServer) {
        ipcServer->stop();
        ipcServer.reset();
    }
    if (ownedController_) {
        ownedController_->stop();
        ownedController_.reset();
    }
    controller = nullptr;
}

void LocalApplication::stopWaitsAndTimers() {
    passwordBroker.stop();
    delayedPosts.stop();
    clientHooks.stop();
}

void LocalApplication::closeSettings() {
    NestableLock lock(settingsLock());
    settings.flush();
    // The file is written first and then removed with every entry, so that
    // nothing written after the request survives.
    if (deleteConfigOnExit) settings.deleteAll();
    settings.close();
}

void LocalApplication::relaunchElevatedInstall() {
    const std::string program = platform::currentExecutable();
    std::string error;
    // The result is not reported: this process ends either way.
    platform::startElevated(program, {"-i", "-c", getConfigPath().utf8_string()}, &error);
}

void LocalApplication::handleQueryShutdown(wxEvent&) {
    // No time for the event chain: the devices go back, the process ends.
    if (const std::shared_ptr<ClientDriver> relay = clientDriver.get()) relay->stop();
    endProcessNow(0);
}
