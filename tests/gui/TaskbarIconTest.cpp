// The notification-area icon driven directly (the test display has no tray host):
// its menu in the current language, Show and Exit as application events, and the
// animation that plays when the main window is hidden.

#include <gtest/gtest.h>

#include <wx/menu.h>

#include <memory>
#include <vector>

#include "manager/core/Globals.h"
#include "manager/events/AppExitRequestPayload.h"
#include "manager/gui/BuiltInIcon.h"
#include "manager/gui/KeluTaskbarIcon.h"
#include "tests/gui/GuiSupport.h"
#include "tests/support/BusRecorder.h"

TEST(TaskbarIcon, MenuFollowsTheLanguageAndItsCommandsBecomeApplicationEvents) {
    BusRecorder bus;
    KeluTaskbarIcon icon(getBuiltInIcon("usb.png"));

    const wxString before = Globals::currentLanguage();
    struct Case {
        const char* language;
        const char* show;
        const char* exit;
    };
    for (const Case& c : {Case{"EN-US", "Show", "Exit"}, Case{"DE-DE", "Anzeigen", "Beenden"},
                          Case{"FR-FR", "Afficher", "Quitter"}}) {
        SCOPED_TRACE(c.language);
        Globals::setLanguage(c.language);
        std::unique_ptr<wxMenu> menu(icon.CreatePopupMenu());
        ASSERT_EQ(menu->GetMenuItemCount(), 3u);
        const wxMenuItemList& items = menu->GetMenuItems();
        const wxMenuItem* show = items[0];
        const wxMenuItem* exit = items[2];
        EXPECT_EQ(show->GetId(), 1);
        EXPECT_EQ(show->GetItemLabelText(), c.show);
        EXPECT_EQ(show->GetHelp(), "Show the Main Screen");  // help texts stay English
        EXPECT_FALSE(show->IsCheckable());
        EXPECT_TRUE(items[1]->IsSeparator());
        EXPECT_EQ(exit->GetId(), 3);
        EXPECT_EQ(exit->GetItemLabelText(), c.exit);
        EXPECT_EQ(exit->GetHelp(), "Exit this application");
        EXPECT_FALSE(exit->IsCheckable());
    }
    Globals::setLanguage(before);

    // "Show" and a left double-click on the icon ask for the main window alike.
    wxCommandEvent show(wxEVT_MENU, KeluTaskbarIcon::ID_SHOW);
    icon.ProcessEvent(show);
    wxTaskBarIconEvent doubleClick(wxEVT_TASKBAR_LEFT_DCLICK, &icon);
    icon.ProcessEvent(doubleClick);
    const auto shows = bus.withId(ID_SHOW_MAIN_FRAME);
    ASSERT_EQ(shows.size(), 2u);
    for (const auto& ev : shows) EXPECT_FALSE(appevents::hasPayload<AppExitRequestPayload>(ev));

    // "Exit" asks the application to ask the user first.
    EXPECT_TRUE(bus.withId(ID_EXIT_REQUEST).empty());
    wxCommandEvent exit(wxEVT_MENU, KeluTaskbarIcon::ID_EXIT);
    icon.ProcessEvent(exit);
    const auto exits = bus.withId(ID_EXIT_REQUEST);
    ASSERT_EQ(exits.size(), 1u);
    const auto request = appevents::payload<AppExitRequestPayload>(exits[0]);
    ASSERT_TRUE(request);
    EXPECT_TRUE(request->ask);
}

// The animation's position is the process's, so one test plays them in order.
TEST(TaskbarIcon, FirstAnimationPlaysSevenRoundsLaterOnesOneEachEndingOnTheNormalIcon) {
    KeluTaskbarIcon icon(getBuiltInIcon("usb.png"));
    EXPECT_FALSE(icon.isAnimating());
    EXPECT_EQ(icon.shownFrame(), 0);

    std::vector<int> frames;
    auto step = [&] {
        wxTimerEvent tick(const_cast<wxTimer&>(icon.timer()));
        icon.animationTick(tick);
        frames.push_back(icon.shownFrame());
    };
    auto rounds = [](int n) {
        std::vector<int> out;
        for (int i = 0; i < n; ++i) out.insert(out.end(), {1, 2, 3, 0});
        return out;
    };

    icon.startAnimation();
    EXPECT_TRUE(icon.isAnimating());
    EXPECT_EQ(icon.timer().GetInterval(), KeluTaskbarIcon::kAnimationPeriodMs);
    EXPECT_FALSE(icon.timer().IsOneShot());
    // A second close a second later restarts the timer but not the count.
    for (int i = 0; i < 8; ++i) step();
    icon.startAnimation();
    while (icon.isAnimating() && frames.size() < 100) step();
    EXPECT_EQ(frames, rounds(7));

    frames.clear();
    icon.startAnimation();
    while (icon.isAnimating() && frames.size() < 100) step();
    EXPECT_EQ(frames, rounds(1));

    // The timer really drives it: half a second of ticks, then the normal icon.
    icon.startAnimation();
    EXPECT_TRUE(guitest::pumpUntil([&] { return !icon.isAnimating(); }));
    EXPECT_EQ(icon.shownFrame(), 0);
}
