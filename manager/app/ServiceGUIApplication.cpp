/*
 * Starts the desktop side of a manager that runs as the service. OnInit runs the service checks
 * and, once they accept, start hands over to ServiceApplication, which gets its GUI controller
 * through createController from the factory given at construction. A display that cannot be opened
 * or a refused check ends the start with a message. A state report from the poll thread moves onto
 * the event loop, and endProcess leaves the main loop with exit code 0.
 */
#include "manager/app/ServiceGUIApplication.h"

#include <wx/log.h>
#include <wx/msgdlg.h>

#include <cstdio>
#include <cstdlib>

#include "manager/app/GUIApplication.h"
#include "manager/core/BestOutput.h"
#include "manager/core/Globals.h"
#include "manager/events/AppExitRequestPayload.h"
#include "manager/events/EventIds.h"
#include "manager/service/PipeName.h"
#include "manager/service/Controller.h"

ServiceGUIApplication::ServiceGUIApplication(ControllerFactory createController)
    : controllerFactory_(std::move(createController)) {
    Bind(wxEVT_QUERY_END_SESSION, &ServiceGUIApplication::handleClose, this);
}

bool ServiceGUIApplication::Initialize(int& argc, wxChar** argv) {
    {
        wxLogNull quiet;
        // Toolkit logging is silenced so that the single line below stands in for its display
        // error.
        if (wxApp::Initialize(argc, argv)) return true;
    }
    std::fprintf(stderr, "%s\n", GUIApplication::noDisplayText().utf8_str().data());
    std::fflush(stderr);
    exitCode() = 1;
    return false;
}

void ServiceGUIApplication::showMessage(const wxString& text, long style) {
    if (hasConsole)
        BestOutput::printToConsole(text);
    else
        wxMessageBox(text, kProductName, style);
}

bool ServiceGUIApplication::OnInit() {
    const StartResult result = checkService();
    if (result.check != StartCheck::Accepted) {
        if (!result.message.empty()) showMessage(result.message, result.style);
        return false;
    }
    return start(this);
}

std::unique_ptr<Controller> ServiceGUIApplication::createController() {
    return controllerFactory_ ? controllerFactory_(*this) : nullptr;
}

void ServiceGUIApplication::reportBadState(const wxString& text) {
    // Called on the poll thread; the box belongs to the event loop, and the exit
    // request follows it there.
    CallAfter([this, text] {
        showMessage(text, wxOK | wxICON_ERROR);
        wxThreadEvent exit(wxEVT_THREAD, ID_EXIT_REQUEST);
        exit.SetPayload(AppExitRequestPayload(false));
        AddPendingEvent(exit);
    });
}

void ServiceGUIApplication::endProcess() {
    // The service keeps running; this process ends through the toolkit's own
    // clean-up with exit code 0.
    exitCode() = 0;
    ExitMainLoop();
}

// Ends at once, without the toolkit's clean-up.
void ServiceGUIApplication::handleClose(wxEvent&) { std::exit(0); }
