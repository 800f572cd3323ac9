// The application-event handlers that open dialogs: about, latency statistics,
// hub administration and the device password.

#include <wx/textdlg.h>

#include "manager/core/Application.h"
#include "manager/core/Globals.h"
#include "manager/events/AddressConnIdStringPayload.h"
#include "manager/events/AppEvents.h"
#include "manager/events/RequestDevicePasswordPayload.h"
#include "manager/gui/AboutController.h"
#include "manager/events/StartServerAdminPayload.h"
#include "manager/gui/GUIController.h"
#include "manager/gui/MainFrame.h"
#include "manager/gui/SaveablePasswordDialog.h"
#include "manager/gui/StatisticsViewer.h"

// Without a main frame nothing is shown; the about controller is built with the frame as its
// parent and lives only until the end of this statement.
void GUIController::handleShowAbout(wxThreadEvent&) {
    if (mainFrame) AboutController about(mainFrame);
}

void GUIController::handleShowStatistics(wxThreadEvent&) {
    // While a viewer exists, further requests are ignored; handleStatisticsClose resets the
    // pointer, so a later request builds a fresh viewer.
    if (statisticsViewer || !mainFrame) return;  // one window at a time
    const int period = application.configReadIntAtLeast("/Transport/KeepAlivePeriod", 3, 1);
    statisticsViewer = new StatisticsViewer(mainFrame, period);
    statisticsViewer->Bind(wxEVT_CLOSE_WINDOW, &GUIController::handleStatisticsClose, this);
}

void GUIController::handleStatisticsClose(wxCloseEvent&) {
    if (!statisticsViewer) return;
    // Destroyed, not hidden: a closed window keeps no history and listens to nothing.
    statisticsViewer->Unbind(wxEVT_CLOSE_WINDOW, &GUIController::handleStatisticsClose, this);
    // Unbinding comes before Destroy so that no further close event reaches this handler for a
    // window that is being torn down.
    statisticsViewer->Destroy();
    statisticsViewer = nullptr;
}

namespace {

GUIController::AdminRunner& adminRunner() {
    // A function-local static is built on first use and is shared by every controller, so
    // setAdminRunner may be called before any controller exists.
    static GUIController::AdminRunner runner;
    return runner;
}

}  // namespace

void GUIController::setAdminRunner(AdminRunner runner) { adminRunner() = std::move(runner); }

void GUIController::handleStartServerAdmin(wxThreadEvent& event) {
    auto start = appevents::payload<StartServerAdminPayload>(event);
    // Nothing runs when the payload is missing, when there is no frame to parent the run, or when
    // no runner was handed in.
    if (!start || !mainFrame || !adminRunner()) return;
    adminRunner()(mainFrame, reinterpret_cast<char*>(start->data.data()), start->size(), start->connectionId,
                  start->serverName);
}

void GUIController::handleRequestDevicePassword(wxThreadEvent& event) {
    const auto request = appevents::payload<RequestDevicePasswordPayload>(event);
    if (!request || !mainFrame) return;
    wxString password;
    bool save = false;
    {
        // The block ends the dialog's lifetime before anything is posted; only the password text
        // and the save choice outlive it.
        SaveablePasswordDialog dialog(mainFrame, Globals::translate("ENTER_PASSWORD"));
        password = dialog.getPassword();
        save = dialog.getSavePassword();
    }
    // An empty answer (Cancel included) asks for nothing.
    if (password.empty()) return;
    const AddressConnIdStringPayload answer(request->address, request->connectionId, password);
    // The save request is posted before the use request, and both carry the same address,
    // connection id and password.
    if (save) appevents::post(ID_SAVE_DEVICE_PASSWORD, answer);
    appevents::post(ID_USE_DEVICE_WITH_PASSWORD, answer);
    password.clear();
}
