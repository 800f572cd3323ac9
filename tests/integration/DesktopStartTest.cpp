// A desktop start where no display can be opened: the run fails as a failure,
// with one line that says why, instead of the toolkit's text and exit code 0.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "tests/support/ChildProcess.h"
#include "tests/support/TestEnv.h"

namespace {

// A display number that no X server serves on this machine.
std::string absentDisplay() {
    for (int n = 4242;; ++n) {
        struct stat st {};
        const std::string number = std::to_string(n);
        if (::stat(("/tmp/.X11-unix/X" + number).c_str(), &st) != 0 && ::stat(("/tmp/.X" + number + "-lock").c_str(), &st) != 0)
            return ":" + number;
    }
}

}  // namespace

TEST(DesktopStart, WithoutADisplayEndsWithOneLineAndExitCodeOne) {
    std::filesystem::remove(std::getenv("VELM_PIPE_PATH"));  // nothing answers the pipe
    const std::string display = absentDisplay();
    struct Case {
        const char* name;
        testenv::EnvChanges env;
        std::string line;
    };
    const Case cases[] = {
        {"no display named",
         {{"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}},
         "ERROR: Velmora Manager needs a display: neither DISPLAY nor WAYLAND_DISPLAY is set\n"},
        {"a display nobody serves",
         {{"DISPLAY", display}, {"WAYLAND_DISPLAY", std::nullopt}},
         "ERROR: Velmora Manager cannot open the display \"" + display + "\"\n"},
    };
    for (const Case& c : cases) {
        for (const std::vector<std::string>& args : {std::vector<std::string>{}, std::vector<std::string>{"-g"}}) {
            SCOPED_TRACE(std::string(c.name) + (args.empty() ? "" : " with -g"));
            std::vector<std::string> argv = {testenv::buildDir() + "/velmmanager"};
            argv.insert(argv.end(), args.begin(), args.end());
            const auto r = testenv::runProgram(argv, c.env, std::chrono::seconds(60));
            EXPECT_FALSE(r.timedOut);
            EXPECT_EQ(r.exitCode, 1);
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.err, c.line);
        }
    }
}
