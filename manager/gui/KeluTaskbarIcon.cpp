#include "manager/gui/KeluTaskbarIcon.h"

#include <wx/menu.h>

#include "manager/core/Application.h"
#include "manager/core/Globals.h"
#include "manager/events/AppEvents.h"
#include "manager/events/AppExitRequestPayload.h"
#include "manager/gui/BuiltInIcon.h"

namespace {

// The animation's position belongs to the process, not to one icon: the first
// animation of a run plays the frames seven times over (28 steps), every later
// one once (4 steps), and a restart while one runs continues it.
int frameCounter = 1;
int cycleLength = 28;

}  // namespace

KeluTaskbarIcon::KeluTaskbarIcon(const wxIcon& icon) {
    frames[0] = icon;
    frames[1] = getBuiltInIcon("usb_vert1.png");
    frames[2] = getBuiltInIcon("usb_vert2.png");
    frames[3] = getBuiltInIcon("usb_vert3.png");
    showFrame(0);
    Bind(wxEVT_MENU, &KeluTaskbarIcon::handleShow, this, ID_SHOW);
    Bind(wxEVT_MENU, &KeluTaskbarIcon::handleExit, this, ID_EXIT);
    Bind(wxEVT_TASKBAR_LEFT_DCLICK, &KeluTaskbarIcon::handleShowClick, this);
    Bind(wxEVT_TIMER, &KeluTaskbarIcon::animationTick, this, animationTimer.GetId());
}

KeluTaskbarIcon::~KeluTaskbarIcon() { animationTimer.Stop(); }

wxMenu* KeluTaskbarIcon::CreatePopupMenu() {
    auto* menu = new wxMenu;
    menu->Append(ID_SHOW, Globals::translate("SHOW_MENU_ITEM"), "Show the Main Screen");
    menu->AppendSeparator();
    menu->Append(ID_EXIT, Globals::translate("EXIT_MENU_ITEM"), "Exit this application");
    return menu;
}

void KeluTaskbarIcon::startAnimation() {
    animationTimer.Stop();
    animationTimer.SetOwner(this, animationTimer.GetId());
    animationTimer.Start(kAnimationPeriodMs, wxTIMER_CONTINUOUS);
}

void KeluTaskbarIcon::animationTick(wxTimerEvent&) {
    showFrame(frameCounter % 4);
    if (frameCounter == 0) {
        animationTimer.Stop();
        cycleLength = 4;
        frameCounter = 1;
    } else {
        frameCounter = (frameCounter + 1) % cycleLength;
    }
}

void KeluTaskbarIcon::showFrame(int index) {
    shown = index;
    // A frame that could not be drawn keeps the icon that is shown.
    if (frames[index].IsOk()) SetIcon(frames[index], kProductName);
}

void KeluTaskbarIcon::handleShow(wxCommandEvent&) { appevents::post(ID_SHOW_MAIN_FRAME); }

void KeluTaskbarIcon::handleShowClick(wxTaskBarIconEvent&) { appevents::post(ID_SHOW_MAIN_FRAME); }

void KeluTaskbarIcon::handleExit(wxCommandEvent&) {
    appevents::post(ID_EXIT_REQUEST, AppExitRequestPayload(true));
}
