// The application-event handlers that open dialogs: about, latency statistics,
// hub administration and the device password.

#include <wx/textdlg.h>

#include "manager/admin/ServerAdminController.h"
#include "manager/core/Application.h"
#include "manager/core/Globals.h"
#include "manager/events/AddressConnIdStringPayload.h"
#include "manager/events/AppEvents.h"
#include "manager/events/RequestDevicePasswordPayload.h"
#include "manager/events/StartServerAdminPayload.h"
#include "manager/gui/GUIController.h"
#include "manager/gui/MainFrame.h"

void GUIController::handleShowAbout(wxThreadEvent&) {}

void GUIController::handleShowStatistics(wxThreadEvent&) {}

void GUIController::handleStatisticsClose(wxCloseEvent&) {}

void GUIController::handleStartServerAdmin(wxThreadEvent& event) {
    auto start = appevents::payload<StartServerAdminPayload>(event);
    if (!start || !mainFrame) return;
    // The whole run happens in the constructor; the object releases it at once.
    ServerAdminController run(mainFrame, reinterpret_cast<char*>(start->data.data()), start->size(),
                              start->connectionId, start->serverName);
}

void GUIController::handleRequestDevicePassword(wxThreadEvent& event) {
    const auto request = appevents::payload<RequestDevicePasswordPayload>(event);
    if (!request || !mainFrame) return;
    // A plain password prompt until the password dialog with its "save" choice
    // exists; nothing is saved from here.
    wxPasswordEntryDialog dialog(mainFrame, Globals::translate("ENTER_PASSWORD"), kProductName);
    if (dialog.ShowModal() != wxID_OK) return;
    const wxString password = dialog.GetValue();
    if (password.empty()) return;
    appevents::post(ID_USE_DEVICE_WITH_PASSWORD,
                    AddressConnIdStringPayload(request->address, request->connectionId, password));
}
