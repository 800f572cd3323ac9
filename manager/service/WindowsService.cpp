#include "manager/service/WindowsService.h"

#include <wx/log.h>

#include "manager/core/Application.h"
#include "manager/core/LogFunctions.h"
#include "manager/events/AppEvents.h"
#include "manager/events/AppExitRequestPayload.h"
#include "platform/EventLog.h"

// Stand-in bodies until the service manager layer lands: nothing can be
// registered, so every operation that needs the service manager fails and says so.

namespace {
const char* kUnavailable = "ERROR: %s service manager is not available on this system";
}

WindowsService::~WindowsService() = default;

int WindowsService::run(int, char**) {
    // A run the service manager did not start: nobody reads standard error there,
    // the event log is where an administrator looks.
    writeEventLogEntry(wxString::Format("StartServiceCtrlDispatcher (run()) failed, error %d",
                                        static_cast<int>(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT)),
                       platform::EVENTLOG_ERROR_TYPE);
    return 0;
}

bool WindowsService::isInstalled() { return false; }

bool WindowsService::setInstalled(bool) { return false; }

bool WindowsService::install(Application& application) {
    application.responseOutputter(wxString::Format(kUnavailable, kProductName));
    return false;
}

bool WindowsService::start(Application& application) {
    application.responseOutputter(wxString::Format(kUnavailable, kProductName));
    return false;
}

bool WindowsService::stop(Application&) {
    // No service can be running without the service manager: stopped already.
    return true;
}

bool WindowsService::remove(Application& application) {
    application.responseOutputter(wxString::Format(kUnavailable, kProductName));
    return false;
}

unsigned long WindowsService::serviceCtrlHandlerEx(unsigned long control, unsigned long eventType) {
    switch (control) {
        case SERVICE_CONTROL_INTERROGATE:
            return NO_ERROR;
        case SERVICE_CONTROL_POWEREVENT:
            // Hubs would see the links drop mid-transfer; close them first.
            if (eventType == PBT_APMSUSPEND) appevents::post(ID_CLOSE_ALL_CONNECTIONS);
            return NO_ERROR;
        case SERVICE_CONTROL_STOP: {
            int count = 0;
            {
                std::lock_guard<std::mutex> lock(statusLock_);
                count = ++pendingStops_;
            }
            // Logged before the request goes out, so that the record is in the log
            // ahead of everything the stop it starts logs.
            wxLogMessage("Service control stop request %d", count);
            // Nobody can answer a question in the service: the stop never asks.
            appevents::post(ID_EXIT_REQUEST, AppExitRequestPayload(false));
            return NO_ERROR;
        }
        default:
            return ERROR_CALL_NOT_IMPLEMENTED;
    }
}

void WindowsService::StopComplete() {
    int count = 0;
    {
        std::lock_guard<std::mutex> lock(statusLock_);
        if (pendingStops_ < 1) return;
        count = pendingStops_--;
        // The stopped state goes to the service manager here once its layer exists.
    }
    wxLogMessage("Service stopped %d", count);
}

int WindowsService::pendingStops() {
    std::lock_guard<std::mutex> lock(statusLock_);
    return pendingStops_;
}
