// Construction, start and stop of the GUI controller, the main frame's geometry
// and visibility, the client-id prompt and the two kinds of message boxes.

#include "manager/gui/GUIController.h"

#include <wx/app.h>
#include <wx/button.h>
#include <wx/dialog.h>
#include <wx/display.h>
#include <wx/imaglist.h>
#include <wx/listctrl.h>
#include <wx/log.h>
#include <wx/menu.h>
#include <wx/msgdlg.h>
#include <wx/stattext.h>
#include <wx/statusbr.h>
#include <wx/textdlg.h>
#include <wx/xrc/xmlres.h>

#include "manager/core/Application.h"
#include "manager/events/AppEvents.h"
#include "manager/events/AppExitRequestPayload.h"
#include "manager/events/EmptyPayload.h"
#include "manager/events/MessageBoxEvent.h"
#include "manager/gui/BuiltInIcon.h"
#include "manager/gui/MainFrame.h"
#include "manager/gui/ScrollBarsInSight.h"
#include "manager/gui/TreeAccessibility.h"
#include "manager/gui/UserInterfaceDocument.h"

namespace {

using Handler = void (GUIController::*)(wxThreadEvent&);

struct AppBinding {
    int id;
    Handler handler;
};

// Bound in this order and unbound in the same order. The newest binding of an id
// runs first, so every part bound before the GUI sees an event only when the GUI
// lets it travel on.
const AppBinding kAppBindings[] = {
    {ID_CONNECTION_EVENT, &GUIController::handleConnectionEvent},
    {ID_DEVICE_EVENT, &GUIController::handleDeviceEvent},
    {ID_GROUP_EVENT, &GUIController::handleGroupEvent},
    {ID_GROUP_BIND_ACK, &GUIController::handleGroupBindAck},
    {ID_GROUP_UNBIND_ACK, &GUIController::handleGroupUnbindAck},
    {ID_SHOW_ABOUT, &GUIController::handleShowAbout},
    {ID_SHOW_MAIN_FRAME, &GUIController::handleShowMainFrame},
    {ID_STATUS_TEXT, &GUIController::handleSetTreeRootLabel},
    {ID_HIDE_MAIN_FRAME, &GUIController::handleHideMainFrame},
    {ID_SINGLE_MESSAGE_BOX, &GUIController::handleDisplaySingleMessageBox},
    {ID_COALESCABLE_MESSAGE_BOX, &GUIController::handleDisplayCoalescableMessageBox},
    {ID_START_SERVER_ADMIN, &GUIController::handleStartServerAdmin},
    {ID_REQUEST_DEVICE_PASSWORD, &GUIController::handleRequestDevicePassword},
    {ID_SHOW_STATISTICS, &GUIController::handleShowStatistics},
    {ID_REFRESH, &GUIController::handleRefresh},
    {ID_ADDRESS_ASSIGNED, &GUIController::handleAddressAssigned},
};
static_assert(std::size(kAppBindings) == 16);

wxString productCaption(bool serviceMode) {
    return serviceMode ? wxString(kProductName) + " - SERVICE MODE" : wxString(kProductName);
}

// The window's title carries the registered sign; prompts and message boxes use
// the plain product name.
wxString frameTitle(bool serviceMode) {
    const wxString title = wxString::FromUTF8("Velmora\u00ae Manager");
    return serviceMode ? title + " - SERVICE MODE" : title;
}

// Whether any part of the rectangle lies on a display. (The toolkit's own lookup
// answers with the nearest display for a window that is on none.)
bool onSomeDisplay(const wxRect& rect) {
    for (unsigned i = 0; i < wxDisplay::GetCount(); ++i)
        if (wxDisplay(i).GetGeometry().Intersects(rect)) return true;
    return false;
}

}  // namespace

GUIController::GUIController(const wxString& logTarget, Application& app, bool adminMode)
    : logTarget_(logTarget), application(app), adminMode_(adminMode) {
    if (!UserInterfaceDocument::load()) return;
    mainFrame = MainFrame::load();
    if (!mainFrame) return;
    startMinimized = application.startMinimized;
    mainFrameShown = false;
    if (wxApp* toolkit = dynamic_cast<wxApp*>(wxApp::GetInstance())) {
        toolkit->SetTopWindow(mainFrame);
        toolkit->SetExitOnFrameDelete(true);
    }
    treeCtrl = mainFrame->tree();
    for (int i = 0; i < kInfoRows; ++i) {
        paneTextL[i] = mainFrame->infoLabel(i);
        paneTextR[i] = mainFrame->infoValue(i);
    }

    if (wxMenuBar* bar = mainFrame->GetMenuBar()) {
        // No driver of this platform predates port assignment, so the item stays.
        if (application.serviceMode) {
            if (wxMenuItem* item = bar->FindItem(XRCID("menuLatencyGraph"))) item->GetMenu()->Destroy(item);
        }
        if (wxMenuItem* item = bar->FindItem(XRCID("menuAlwaysOnTop")); item && item->IsCheckable())
            item->Check(application.configReadBool("/General/AlwaysOnTop", false));
    }

    statusBar = mainFrame->GetStatusBar();
    serverMenu = wxXmlResource::Get()->LoadMenu("ServerMenu");
    deviceMenu = wxXmlResource::Get()->LoadMenu("DeviceMenu");
    groupMenu = wxXmlResource::Get()->LoadMenu("GroupMenu");
    removedAssignPortItem = nullptr;
    if (serverMenu) applyMenuItemVisibility(serverMenu, "ServerMenu");
    if (deviceMenu) applyMenuItemVisibility(deviceMenu, "DeviceMenu");

    imageList = nullptr;
    taskbarIcon = nullptr;
    statisticsViewer = nullptr;
    listMessageCount = 0;

    bindAppEvents();
    buildImageList();
    const wxIcon icon = getBuiltInIcon("usb.png");
    initializeMainFrame(icon);
    createTaskbarIconAndLogViewer(icon);
    addTreeRoot();
    bindWindowEvents();
    setStatus(0, "Working...");
    setStatus(1, "No hub(s) found");
    application.setExiting(false);
    treeaccessibility::describe(treeCtrl, treeaccessibility::kName, treeaccessibility::kDescription);
    treeaccessibility::exposeRows(treeCtrl);
    scrollbars::keepInSight(treeCtrl);
}

GUIController::~GUIController() {
    *alive_ = false;
    unbindAppEvents();
    deleteTaskbarIconAndLogViewer();
    delete serverMenu;
    delete deviceMenu;
    delete groupMenu;
    delete removedAssignPortItem;
    delete imageList;
}

void GUIController::bindAppEvents() {
    wxEvtHandler* bus = appevents::busTarget();
    if (!bus || appEventsBound) return;
    for (const AppBinding& b : kAppBindings) bus->Bind(wxEVT_THREAD, b.handler, this, b.id);
    appEventsBound = true;
}

void GUIController::unbindAppEvents() {
    wxEvtHandler* bus = appevents::busTarget();
    if (!bus || !appEventsBound) return;
    for (const AppBinding& b : kAppBindings) bus->Unbind(wxEVT_THREAD, b.handler, this, b.id);
    appEventsBound = false;
}

void GUIController::start() {
    if (!mainFrame) {
        // Without its window the desktop application cannot be used at all.
        appevents::post(ID_EXIT_REQUEST, AppExitRequestPayload(false));
        return;
    }
    const std::shared_ptr<bool> alive = alive_;
    const bool haveClientId = askClientId();
    if (!*alive) return;  // the program ended while the prompt was open
    if (!haveClientId) {
        appevents::post(ID_EXIT_REQUEST, AppExitRequestPayload(true));
        return;
    }
    if (!startMinimized) {
        if (application.configReadBool("/General/AutoMinimize", false) && !mainFrameShown) {
            mainFrame->Hide();
            return;
        }
    } else if (!mainFrameShown) {
        mainFrame->Hide();
        return;
    }
    mainFrame->Show();
    mainFrame->Maximize(false);
}

void GUIController::stop() {
    unbindAppEvents();
    // The stop may come from inside the prompt's modal loop (a stop request of
    // the service manager or a signal): end the loop; the prompt's caller sees
    // that the controller is gone and touches nothing of it.
    if (clientIdDialog && clientIdDialog->IsModal()) clientIdDialog->EndModal(wxID_CANCEL);
    clientIdDialog = nullptr;
    // So may any other dialog the user has open (the settings, the hub lists): the
    // end of the main loop would not end its loop, and the program would wait for
    // a user to close a window whose controller is gone. Those dialogs live on
    // their controllers' stacks as children of the frame: the frame must outlive
    // them, or its deletion (at the next idle time, which comes before their
    // loops have returned) would delete them under their owners.
    auto openDialogs = std::make_shared<int>(0);
    for (wxWindow* window : wxTopLevelWindows) {
        auto* dialog = dynamic_cast<wxDialog*>(window);
        if (!dialog || !dialog->IsModal()) continue;
        dialog->EndModal(wxID_CANCEL);
        bool insideFrame = false;
        for (wxWindow* up = dialog->GetParent(); up && mainFrame; up = up->GetParent())
            insideFrame = insideFrame || up == mainFrame;
        if (!insideFrame) continue;
        ++*openDialogs;
        wxFrame* frame = mainFrame;
        dialog->Bind(wxEVT_DESTROY, [openDialogs, frame, dialog](wxWindowDestroyEvent& event) {
            event.Skip();
            if (event.GetEventObject() == dialog && --*openDialogs == 0) frame->Destroy();
        });
    }
    stopLogViewer();
    if (mainFrame) {
        // The tree, its item data and the list dialog go with the frame.
        mainFrame->Hide();
        if (*openDialogs == 0) mainFrame->Destroy();
        mainFrame = nullptr;
        treeCtrl = nullptr;
        paneTextL.fill(nullptr);
        paneTextR.fill(nullptr);
        statusBar = nullptr;
        listMessageBox = nullptr;
        listMessageCtrl = nullptr;
        statisticsViewer = nullptr;
    }
}

// ---- main frame --------------------------------------------------------------------

void GUIController::initializeMainFrame(const wxIcon& icon) {
    if (icon.IsOk()) mainFrame->SetIcon(icon);
    const long width = application.configReadLong("/General/MainFrameWidth", 640);
    const long height = application.configReadLong("/General/MainFrameHeight", 480);
    mainFrame->SetMinSize(wxSize(640, 480));
    mainFrame->SetClientSize(static_cast<int>(width), static_cast<int>(height));
    mainFrame->SetTitle(frameTitle(application.serviceMode));
    const long x = application.configReadLong("/General/MainFrameX", -1);
    const long y = application.configReadLong("/General/MainFrameY", -1);
    if (x == -1 && y == -1) {
        mainFrame->Centre(wxBOTH);
    } else {
        // -1 is a coordinate like any other here (the toolkit would read it as
        // "keep the current one" without wxSIZE_ALLOW_MINUS_ONE).
        mainFrame->SetSize(static_cast<int>(x), static_cast<int>(y), wxDefaultCoord, wxDefaultCoord,
                           wxSIZE_USE_EXISTING | wxSIZE_ALLOW_MINUS_ONE);
        if (!onSomeDisplay(mainFrame->GetRect())) {
            wxLogInfo("Window off display, centering.");
            mainFrame->Centre(wxBOTH);
        }
    }
    if (application.configReadBool("/General/AlwaysOnTop", false))
        mainFrame->SetWindowStyleFlag(mainFrame->GetWindowStyleFlag() | wxSTAY_ON_TOP);
}

void GUIController::handleMainFrameSize(wxSizeEvent& event) {
    const wxSize size = mainFrame->GetClientSize();
    mainFrame->Layout();
    application.configWriteInt("/General/MainFrameWidth", size.GetWidth(), false);
    application.configWriteInt("/General/MainFrameHeight", size.GetHeight(), false);
    event.Skip();
}

void GUIController::handleMainFrameMove(wxMoveEvent& event) {
    const wxPoint at = mainFrame->GetPosition();
    application.configWriteInt("/General/MainFrameX", at.x, false);
    application.configWriteInt("/General/MainFrameY", at.y, false);
    event.Skip();
}

void GUIController::handleMainFrameClose(wxCloseEvent& event) {
    // Closing the window never ends the program (quitting is the exit item's and
    // the tray menu's). Where a tray shows the icon the window hides there; where
    // none does, a hidden window could not be brought back, so it is minimised.
    if (event.CanVeto()) event.Veto();
    if (!hideToTray()) mainFrame->Iconize(true);
}

void GUIController::handleShowMainFrame(wxThreadEvent&) {
    if (!mainFrame) return;
    mainFrame->Show();
    mainFrame->Iconize(false);
    mainFrame->Raise();
    mainFrame->SetFocus();
}

void GUIController::handleHideMainFrame(wxThreadEvent&) {
    if (mainFrame) mainFrame->Hide();
}

void GUIController::setStatus(int field, const wxString& text) {
    if (statusBar && field < statusBar->GetFieldsCount()) statusBar->SetStatusText(text, field);
}

// ---- client id -----------------------------------------------------------------------

bool GUIController::askClientId() {
    if (!application.configReadString("/Settings/ClientId", wxString()).empty()) return true;
    mainFrame->Show();
    mainFrameShown = true;
    const bool service = application.serviceMode;
    const wxString message = wxString::Format("Enter a unique Client ID for %s on this computer",
                                              service ? "the Velmora service" : "this user");
    auto* dialog = new wxTextEntryDialog(nullptr, message, productCaption(service), wxString(), wxOK | wxCANCEL);
    dialog->SetMaxLength(63);
    clientIdDialog = dialog;
    const std::shared_ptr<bool> alive = alive_;
    wxEvtHandler* bus = appevents::busTarget();
    if (bus) bus->Bind(wxEVT_THREAD, &GUIController::endClientIdPrompt, this, ID_CLOSE_ALL_CONNECTIONS);
    bool result = true;
    for (;;) {
        const int answer = dialog->ShowModal();
        if (!*alive) {
            // Torn down meanwhile: the bindings went with this object.
            dialog->Destroy();
            return false;
        }
        const wxString value = dialog->GetValue();
        if (answer == wxID_OK && !value.empty()) {
            application.configWriteString("/Settings/ClientId", value);
            appevents::post(ID_CLOSE_ALL_CONNECTIONS, EmptyPayload());
            appevents::post(ID_REFRESH, EmptyPayload());
        }
        const bool stored = !application.configReadString("/Settings/ClientId", wxString()).empty();
        if (answer != wxID_OK && !stored) {
            result = false;
            break;
        }
        if (stored) break;
    }
    if (bus) bus->Unbind(wxEVT_THREAD, &GUIController::endClientIdPrompt, this, ID_CLOSE_ALL_CONNECTIONS);
    clientIdDialog = nullptr;
    dialog->Destroy();
    return result;
}

void GUIController::endClientIdPrompt(wxThreadEvent& event) {
    // The request that ended the prompt still has work to do elsewhere (the
    // connection manager closes its connections): it travels on.
    event.Skip();
    if (clientIdDialog && clientIdDialog->IsModal()) clientIdDialog->EndModal(wxID_OK);
}

// ---- message boxes ---------------------------------------------------------------------

void GUIController::handleDisplaySingleMessageBox(wxThreadEvent& event) {
    const auto box = appevents::payload<MessageBoxEvent>(event);
    if (!box) return;
    wxMessageBox(box->text, kProductName, box->style, nullptr);
}

void GUIController::loadListMessageBox() {
    auto* dialog = new wxDialog;
    if (!wxXmlResource::Get()->LoadDialog(dialog, mainFrame, "ListMsgBox")) {
        delete dialog;
        wxLogError("The user interface has no message list");
        return;
    }
    listMessageBox = dialog;
    listMessageCtrl = XRCCTRL(*dialog, "mainListCtrl", wxListCtrl);
    dialog->SetTitle(kProductName);
    dialog->Bind(wxEVT_BUTTON, &GUIController::dismissListMessageBox, this, XRCID("okButton"));
    // The close box and Escape act as OK: a list that was only hidden would stay
    // hidden while later messages pile up in it unseen.
    dialog->Bind(wxEVT_CLOSE_WINDOW, [this](wxCloseEvent&) {
        wxCommandEvent ok;
        dismissListMessageBox(ok);
    });
    dialog->SetEscapeId(XRCID("okButton"));
    if (listMessageCtrl) {
        listMessageCtrl->SetBackgroundColour(dialog->GetBackgroundColour());
        listMessageCtrl->InsertColumn(0, "Message", wxLIST_FORMAT_LEFT, -1);
        auto* images = new wxImageList(24, 24, true);
        for (const char* name : {"sign-error-icon.png", "sign-warning-icon.png", "sign-info-icon.png"}) {
            wxImage image = getBuiltInImage(name);
            if (image.IsOk() && (image.GetWidth() != 24 || image.GetHeight() != 24))
                image.Rescale(24, 24, wxIMAGE_QUALITY_HIGH);
            images->Add(image.IsOk() ? wxBitmap(image) : wxBitmap(24, 24));
        }
        listMessageCtrl->AssignImageList(images, wxIMAGE_LIST_SMALL);
    }
    dialog->SetSize(550, 80);
    dialog->Centre(wxBOTH);
    showListMessageBox = true;
}

void GUIController::handleDisplayCoalescableMessageBox(wxThreadEvent& event) {
    const auto box = appevents::payload<MessageBoxEvent>(event);
    if (!box || !mainFrame) return;
    if (!listMessageBox) loadListMessageBox();
    if (!listMessageBox || !listMessageCtrl) return;
    const int image = (box->style & wxICON_ERROR) ? 0 : (box->style & wxICON_WARNING) ? 1 : 2;
    listMessageCtrl->InsertItem(listMessageCount, box->text, image);
    ++listMessageCount;
    listMessageCtrl->SetColumnWidth(0, wxLIST_AUTOSIZE);
    listMessageCtrl->Refresh();
    if (showListMessageBox) {
        showListMessageBox = false;
        listMessageBox->Show();
        listMessageBox->Raise();
    }
}

void GUIController::dismissListMessageBox(wxCommandEvent&) {
    if (!listMessageBox) return;
    if (listMessageCtrl) listMessageCtrl->DeleteAllItems();
    listMessageCount = 0;
    listMessageBox->Hide();
    showListMessageBox = true;
}

wxMenu* GUIController::popupMenu(int kind) const {
    switch (kind) {
        case 1:
            return serverMenu;
        case 2:
            return deviceMenu;
        case 3:
            return groupMenu;
        default:
            return nullptr;
    }
}
