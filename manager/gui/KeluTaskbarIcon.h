#pragma once
// The desktop application's icon in the notification area: the product icon with
// its tooltip, a menu with Show and Exit, Show on a left double-click, and a short
// animation when the main window has been hidden into the notification area.
//
// Threads: everything runs on the GUI thread (the toolkit delivers the mouse, menu
// and timer events there). Commands leave as application events; the icon calls
// no other part directly.

#include <wx/icon.h>
#include <wx/taskbar.h>
#include <wx/timer.h>

#include <array>

class wxMenu;

class KeluTaskbarIcon : public wxTaskBarIcon {
public:
    // Menu command ids of the popup menu.
    enum { ID_SHOW = 1, ID_EXIT = 3 };
    static constexpr int kAnimationPeriodMs = 125;

    // Shows `icon` at once; it is also the frame the animation ends on.
    explicit KeluTaskbarIcon(const wxIcon& icon);
    ~KeluTaskbarIcon() override;

    // Built anew at each opening, so a change of language shows at the next one.
    // The toolkit deletes the menu after use. Public so that a host without a
    // notification area (and a test) can build the menu the icon would show.
    wxMenu* CreatePopupMenu() override;

    // Restarts the timer; an animation already running goes on from the frame it
    // had reached.
    void startAnimation();
    void animationTick(wxTimerEvent& event);

    bool isAnimating() const { return animationTimer.IsRunning(); }
    // The frame last put in the notification area (0 is the constructor's icon).
    int shownFrame() const { return shown; }
    const wxTimer& timer() const { return animationTimer; }

private:
    void handleShow(wxCommandEvent& event);
    void handleShowClick(wxTaskBarIconEvent& event);
    void handleExit(wxCommandEvent& event);
    void showFrame(int index);

    std::array<wxIcon, 4> frames;
    wxTimer animationTimer;
    int shown = 0;
};
