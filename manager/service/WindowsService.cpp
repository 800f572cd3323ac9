#include "manager/service/WindowsService.h"

#include <wx/log.h>

#include "manager/core/LocalApplication.h"

// Stand-in bodies until the service manager layer lands: nothing can be
// registered, so every operation that needs the service manager fails and says so.

namespace {
const char* kUnavailable = "ERROR: %s service manager is not available on this system";
}

WindowsService::~WindowsService() = default;

int WindowsService::run(int, char**) {
    wxLogError("StartServiceCtrlDispatcher (run()) failed, error %d", 0);
    return 0;
}

bool WindowsService::isInstalled() { return false; }

bool WindowsService::setInstalled(bool) { return false; }

bool WindowsService::install(LocalApplication& application) {
    application.responseOutputter(wxString::Format(kUnavailable, kProductName));
    return false;
}

bool WindowsService::start(LocalApplication& application) {
    application.responseOutputter(wxString::Format(kUnavailable, kProductName));
    return false;
}

bool WindowsService::stop(LocalApplication&) {
    // No service can be running without the service manager: stopped already.
    return true;
}

bool WindowsService::remove(LocalApplication& application) {
    application.responseOutputter(wxString::Format(kUnavailable, kProductName));
    return false;
}

void WindowsService::StopComplete() {}
