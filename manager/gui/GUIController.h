#pragma once
// The controller of the desktop application: it owns the main frame (hub tree,
// info panel, menu bar, status bar), the popup menus, the coalescing message list,
// the taskbar icon and the log viewer, and talks to the rest of the program only
// through the application event bus and the Application interface. It never calls
// a hub connection, the driver relay or the connection manager.
//
// Threads: everything here runs on the GUI thread. Worker threads reach it only
// through events queued on the application object; no lock is taken.
//
// The members are spread over a few sources by what they do:
//   GUIController.cpp          construction, start and stop, geometry, client id,
//                              message boxes, the application-event bindings
//   GUIControllerTree.cpp      the hub tree: records, labels, images, lookups
//   GUIControllerInfoPanel.cpp the info panel beside the tree
//   GUIControllerDialogs.cpp   the handlers that open dialogs (about, statistics,
//                              hub administration, device password)
//   MainFrameActions.cpp       menus, popup menus and user actions, taskbar icon
//                              and log viewer hooks

#include <wx/colour.h>
#include <wx/event.h>
#include <wx/string.h>
#include <wx/treebase.h>

#include <array>
#include <cstdint>
#include <map>
#include <functional>
#include <memory>

#include "manager/gui/SortedTreeCtrl.h"
#include "manager/service/Controller.h"

class Application;
class ConnectionEvent;
class CustomLogViewerController;
class DeviceEvent;
class GroupEvent;
class KeluTaskbarIcon;
class MainFrame;
class StatisticsViewer;
class wxCloseEvent;
class wxCommandEvent;
class wxDialog;
class wxIcon;
class wxImageList;
class wxListCtrl;
class wxMenu;
class wxMenuEvent;
class wxMenuItem;
class wxMoveEvent;
class wxSizeEvent;
class wxStaticText;
class wxStatusBar;
class wxTextEntryDialog;
class wxTreeEvent;
class wxThreadEvent;

class GUIController : public Controller, public wxEvtHandler {
public:
    static constexpr int kInfoRows = 15;

    // logTarget and adminMode are kept for the controller's owner; the controller
    // itself reads only the Application interface.
    GUIController(const wxString& logTarget, Application& application, bool adminMode);
    // Runs one administration of a hub from its start data, as a modal run under
    // the main frame. The hub administration sits beside the GUI, so the program
    // that builds both hands it in; without it a start message opens nothing.
    using AdminRunner = std::function<void(wxWindow* parent, char* data, int size, int connectionId,
                                           const wxString& hubName)>;
    static void setAdminRunner(AdminRunner runner);
    ~GUIController() override;

    void start() override;
    void stop() override;

    // False only when the prompt was cancelled while no client id is stored.
    bool askClientId();

    // ---- application events (bound on the application object) -------------------
    void handleConnectionEvent(wxThreadEvent& event);
    void handleDeviceEvent(wxThreadEvent& event);
    void handleGroupEvent(wxThreadEvent& event);
    void handleGroupBindAck(wxThreadEvent& event);
    void handleGroupUnbindAck(wxThreadEvent& event);
    void handleShowAbout(wxThreadEvent& event);
    void handleShowMainFrame(wxThreadEvent& event);
    void handleSetTreeRootLabel(wxThreadEvent& event);
    void handleHideMainFrame(wxThreadEvent& event);
    void handleDisplaySingleMessageBox(wxThreadEvent& event);
    void handleDisplayCoalescableMessageBox(wxThreadEvent& event);
    void handleStartServerAdmin(wxThreadEvent& event);
    void handleRequestDevicePassword(wxThreadEvent& event);
    void handleShowStatistics(wxThreadEvent& event);
    void handleRefresh(wxThreadEvent& event);
    void handleAddressAssigned(wxThreadEvent& event);
    void endClientIdPrompt(wxThreadEvent& event);

    // ---- main frame ---------------------------------------------------------------
    void initializeMainFrame(const wxIcon& icon);
    void handleMainFrameSize(wxSizeEvent& event);
    void handleMainFrameMove(wxMoveEvent& event);
    void handleMainFrameClose(wxCloseEvent& event);
    void dismissListMessageBox(wxCommandEvent& event);
    void handleStatisticsClose(wxCloseEvent& event);

    // ---- hub tree -----------------------------------------------------------------
    void buildImageList();
    void addTreeRoot();
    void handleTreeItemRightClick(wxTreeEvent& event);
    void handleTreeItemActivated(wxTreeEvent& event);
    void handleTreeSelChanged(wxTreeEvent& event);
    void handleTreeItemCollapsed(wxTreeEvent& event);
    wxTreeItemId findConnectionItem(int connectionId);
    wxTreeItemId findGroupItem(int connectionId, int group);
    wxTreeItemId findDeviceItem(uint32_t address, int connectionId);
    uint8_t countActiveHubs();
    static wxString connectionStateText(int state, bool secure, bool error, int serverError, int clientError);
    static wxString hubLabel(const ConnectionEvent& record);
    static wxString groupLabel(const GroupEvent& record);
    static wxString deviceLabel(const DeviceEvent& record);
    static int deviceIconIndex(const DeviceEvent& record);
    static wxString deviceKindText(const DeviceEvent& record);

    // ---- info panel ---------------------------------------------------------------
    void updateInfoPanel();
    void clearInfoPanel();
    void setInfoRow(int row, const wxString& label, const wxString& value);
    void setInfoValueColour(const wxColour& colour);
    static wxColour stateColour(const wxString& stateText);
    std::map<wxString, int, CodeUnitLess> countHubStates();

    // ---- menus and user actions (MainFrameActions.cpp) ----------------------------
    void bindWindowEvents();
    void bindMenuEvents();
    void applyMenuItemVisibility(wxMenu* menu, const wxString& menuName);
    void showItemPopupMenu(const wxTreeItemId& item);
    void showServerMenu();
    void showGroupMenu();
    void showDeviceMenu();
    void toggleDeviceUse();
    void toggleGroupUse();
    void handleSpecifyHubsMenuitemClick(wxCommandEvent& event);
    void handleHideHubsMenuitemClick(wxCommandEvent& event);
    void handleMenuOpen(wxMenuEvent& event);
    void handleAddressAssignmentMenuitemClick(wxCommandEvent& event);
    void handleAlwaysOnTopMenuitemClick(wxCommandEvent& event);
    void handleCreateSupportFileMenuitemClick(wxCommandEvent& event);
    void handleShareMenuitemClick(wxCommandEvent& event);
    void handleSystemMessagesMenuitemClick(wxCommandEvent& event);
    void handleAboutMenuitemClick(wxCommandEvent& event);
    void handleExitMenuitemClick(wxCommandEvent& event);
    void handleClickConnectWebUi(wxCommandEvent& event);
    void handleKnownHubMenuitemClick(wxCommandEvent& event);
    void handleHideHubMenuitemClick(wxCommandEvent& event);
    void handleRenameServerMenuitemClick(wxCommandEvent& event);
    void handleDeviceNicknameMenuitemClick(wxCommandEvent& event);
    void handleDeviceAssignVirtualPortMenuitemClick(wxCommandEvent& event);
    void handleDevicePowerCycleMenuitemClick(wxCommandEvent& event);
    void handleLatencyGraphMenuitemClick(wxCommandEvent& event);
    void handlePrefMenuitemClick(wxCommandEvent& event);
    void handleRefreshMenuitemClick(wxCommandEvent& event);
    void handleEnterHubCredentialsMenuitemClick(wxCommandEvent& event);
    void handleEnableAutoConnectGroupMenuitemClick(wxCommandEvent& event);
    void handleConnectOnceGroupMenuitemClick(wxCommandEvent& event);
    void handleRenameGroupMenuitemClick(wxCommandEvent& event);
    void handleOnlineManualMenuitemClick(wxCommandEvent& event);

    // Taskbar icon and log viewer (MainFrameActions.cpp): made with the frame's
    // icon at construction, the viewer stopped by stop(), both deleted by the
    // destructor.
    void createTaskbarIconAndLogViewer(const wxIcon& icon);
    void stopLogViewer();
    void deleteTaskbarIconAndLogViewer();
    // Hides the main frame to the tray and starts the icon's animation; false when
    // no tray shows the icon, so that the frame is minimised instead.
    bool hideToTray();

    // ---- what tests and other parts read ------------------------------------------
    MainFrame* frame() const { return mainFrame; }
    SortedTreeCtrl* tree() const { return treeCtrl; }
    wxStaticText* infoLabel(int row) const { return paneTextL[row]; }
    wxStaticText* infoValue(int row) const { return paneTextR[row]; }
    wxStatusBar* statusBarCtrl() const { return statusBar; }
    wxDialog* listMessageDialog() const { return listMessageBox; }
    int listMessageRows() const { return listMessageCount; }
    wxMenu* popupMenu(int kind) const;  // a TreeItemData kind: hub, group or device

private:
    void bindAppEvents();
    void unbindAppEvents();
    void loadListMessageBox();
    void setStatus(int field, const wxString& text);
    void updateHubCountStatus();
    void showHubCount();
    void expandOnFirstChild(const wxTreeItemId& parent);
    wxString hubPeerText(int connectionId, const wxString& fromRecord, const wxString& kept);

    wxString logTarget_;
    Application& application;
    bool adminMode_;

    wxTextEntryDialog* clientIdDialog = nullptr;
    KeluTaskbarIcon* taskbarIcon = nullptr;
    MainFrame* mainFrame = nullptr;
    SortedTreeCtrl* treeCtrl = nullptr;
    std::array<wxStaticText*, kInfoRows> paneTextL{};
    std::array<wxStaticText*, kInfoRows> paneTextR{};
    wxStatusBar* statusBar = nullptr;
    bool startMinimized = false;
    bool mainFrameShown = false;
    wxMenu* serverMenu = nullptr;
    wxMenu* deviceMenu = nullptr;
    wxMenuItem* removedAssignPortItem = nullptr;
    wxMenu* groupMenu = nullptr;
    CustomLogViewerController* logViewer = nullptr;
    wxImageList* imageList = nullptr;
    // The list of coalesced messages: a child of the main frame, made at the first
    // such message and gone with the frame.
    wxDialog* listMessageBox = nullptr;
    wxListCtrl* listMessageCtrl = nullptr;
    bool showListMessageBox = false;
    int listMessageCount = 0;
    StatisticsViewer* statisticsViewer = nullptr;
    // "host:port" of the ended hub whose row had the user's focus when a refresh
    // cleared it; the hub's next connection takes the focus back. Empty when
    // there is none; forgotten once the user chooses another row.
    wxString chosenEndedHub;
    bool appEventsBound = false;
    // False once this object is gone: a modal loop that outlives it (the program
    // stopped while a prompt was open) must not touch it.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};
