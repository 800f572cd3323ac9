// The built program on a desktop: a window manager on the test display, a stand-in
// hub, and the manager started with a settings file as a user starts it. The main
// window is found by its name, a device is used through its menu from the
// keyboard, and the window is hidden and brought back with the command tool.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>


#include "tests/gui/OwnDisplay.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/DriverSimProcess.h"
#include "tests/support/FileText.h"
#include "tests/support/HubSimProcess.h"
#include "tests/support/ScopedEnv.h"
#include "tests/support/ServiceInstance.h"
#include "tests/support/TestCertificates.h"
#include "tests/support/TestEnv.h"

using namespace std::chrono_literals;

namespace {

testenv::RunResult xdotool(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"xdotool"};
    argv.insert(argv.end(), args.begin(), args.end());
    return testenv::runProgram(argv, {}, 20s);
}

// The visible windows whose title contains the text (window ids, one a line).
std::string visibleWindows(const std::string& title) {
    return xdotool({"search", "--onlyvisible", "--name", title}).out;
}

}  // namespace

TEST(DesktopRun, MainWindowByNameUsesADeviceFromItsMenuAndHidesAndShows) {
    ASSERT_EQ(testenv::runProgram({"xdotool", "version"}).exitCode, 0) << "scripts/install-deps installs xdotool";

    // A display of its own: the window manager and the tray below would change how
    // the windows of GUI tests running beside this one behave, and their windows
    // would take the focus this test's keys and clicks need.
    OwnDisplay display;
    ASSERT_TRUE(display.ok()) << display.log();
    // Only for this test: the display ends with it, and the tests after it in this
    // process use the one they were started on.
    ScopedEnv ownDisplay("DISPLAY", display.name());

    // A window manager, so that closing, activating and focus work as on a desktop.
    testenv::ChildProcess wm({"openbox", "--sm-disable"},
                             testenv::ChildOptions().output(testenv::path("openbox.out"), testenv::path("openbox.err")));
    // It is up once it has named its check window on the root window.
    ASSERT_TRUE(testenv::waitFor(
        [] {
            return testenv::runProgram({"xprop", "-root", "_NET_SUPPORTING_WM_CHECK"}).out.find("window id") !=
                   std::string::npos;
        }))
        << readFile(testenv::path("openbox.err"));

    const auto cert = TestCertificates::selfSigned("desktop-run", "desk-hub");
    // A notification area, so that closing the window hides it beside its icon.
    testenv::ChildProcess tray({"trayer", "--edge", "bottom", "--align", "right", "--widthtype", "request",
                                "--height", "24", "--SetDockType", "true"},
                               testenv::ChildOptions().output(testenv::path("trayer.out"), testenv::path("trayer.err")));
    ASSERT_TRUE(testenv::waitFor(
        [] {
            return testenv::runProgram({"xprop", "-root", "_NET_SUPPORTING_WM_CHECK"}).exitCode == 0 &&
                   !xdotool({"search", "--class", "trayer"}).out.empty();
        }))
        << readFile(testenv::path("trayer.err"));

    HubSimProcess hub(
        "[hub]\nserial = GUI0000001\nname = Desk-Hub\n[listen]\naddress = 127.0.0.1\nport = 0\ntls = 1\ncert = " +
        cert.cert + "\nkey = " + cert.key +
        "\n"
        "[groups]\ngroup = number=1 flags=1 portmask=1 nickname=Desk\n"
        "[devices]\ndevice = address=1101 vendor_id=0x1234 product_id=0x5678 vendor=Acme product=Disk group=1\n");
    ASSERT_TRUE(hub.start()) << hub.logText();

    // The stand-in driver host, so that a use goes through to a driver.
    DriverSimProcess driver;
    ASSERT_TRUE(driver.start()) << driver.logText();

    const std::string folder = testenv::path("desktop-run");
    std::filesystem::create_directories(folder);
    const std::string ini = folder + "/velm.ini";
    const std::string log = folder + "/velm.log";
    writeFile(ini, "[Settings]\nClientId=desk-pc\nManualHubs=" + hub.manualHubList() + "\n[General]\nAutoFind=0\n");
    std::filesystem::permissions(ini, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                                 std::filesystem::perm_options::replace);
    // A client certificate in place: making the manager's own key takes seconds
    // under the sanitizers.
    writeFile(folder + "/velm_client_cert.pem", readFile(cert.combined));
    std::filesystem::permissions(folder + "/velm_client_cert.pem",
                                 std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                                 std::filesystem::perm_options::replace);
    testenv::ChildProcess manager({testenv::buildDir() + "/velmmanager", "-c", ini, "-l", log},
                                  testenv::ChildOptions().output(folder + "/out", ""));

    // The main window, by its name.
    std::string window;
    ASSERT_TRUE(testenv::waitFor(
        [&] {
            window = visibleWindows("Velmora");
            return !window.empty();
        },
        60s))
        << readFile(log);
    window = window.substr(0, window.find('\n'));
    // The hub's group and device are in the tree once the hub has logged in.
    ASSERT_TRUE(hub.waitForLog({"rx ", " type=11 "})) << hub.logText() << readFile(log);

    // The tree takes the keyboard with a click on its first row (just under the
    // menu bar); then, from the keyboard: every row expanded, the last row (the
    // device) selected, and its menu opened with the menu key. Once the menu is on
    // the screen (one more window of the program), its first item ("Connect to
    // Group", the group being free) is clicked.
    auto programWindows = [] {
        std::set<std::string> ids;
        std::istringstream lines(xdotool({"search", "--onlyvisible", "--class", "velmmanager"}).out);
        for (std::string id; std::getline(lines, id);) ids.insert(id);
        return ids;
    };
    bool used = false;
    for (int attempt = 0; attempt < 3 && !used; ++attempt) {
        xdotool({"key", "Escape"});  // a menu left open by an attempt before
        xdotool({"windowactivate", "--sync", window});
        xdotool({"mousemove", "--window", window, "100", "46", "click", "1"});
        xdotool({"key", "--delay", "500", "Home", "KP_Multiply", "End"});
        const auto before = programWindows();
        xdotool({"key", "Menu"});
        std::string menu;
        testenv::waitFor(
            [&] {
                for (const auto& id : programWindows())
                    if (!before.count(id)) menu = id;
                return !menu.empty();
            });
        if (menu.empty()) continue;
        // The first item, a few pixels into the menu's first row.
        xdotool({"mousemove", "--window", menu, "40", "12", "click", "1"});
        used = hub.waitForLog({"rx ", " type=79 ", " address=1 "});
    }
    EXPECT_TRUE(used) << hub.logText() << readFile(log);
    // The group's device reaches the driver.
    EXPECT_TRUE(driver.waitForLog({"msg type=42 "})) << driver.logText() << readFile(log);

    // Closing hides the window into the notification area (the program goes on);
    // the command tool's SHOW brings it back.
    xdotool({"windowactivate", "--sync", window});
    xdotool({"key", "alt+F4"});
    EXPECT_TRUE(testenv::waitFor([&] { return visibleWindows("Velmora").find(window) == std::string::npos; }));
    // Hidden beside its icon, not minimised.
    EXPECT_EQ(testenv::runProgram({"xprop", "-id", window, "WM_STATE"}).out.find("Iconic"), std::string::npos);
    EXPECT_TRUE(manager.running());
    const auto shown = testenv::commandTool({"-t", "SHOW"});
    EXPECT_EQ(shown.exitCode, 0) << shown.out << shown.err;
    EXPECT_TRUE(testenv::waitFor([&] { return visibleWindows("Velmora").find(window) != std::string::npos; }));

    const auto exited = testenv::commandTool({"-t", "EXIT"});
    EXPECT_EQ(exited.exitCode, 0) << exited.out << exited.err;
    EXPECT_TRUE(manager.waitExit(testenv::kPatience).has_value());
}
