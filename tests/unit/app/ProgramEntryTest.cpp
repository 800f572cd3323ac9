// What main decides before the toolkit starts.

#include <gtest/gtest.h>

#include "manager/app/ProgramEntry.h"

TEST(ProgramEntry, ServiceSwitchIsExactlyDashS) {
    struct Case {
        std::vector<std::string> args;
        bool service;
    };
    const Case cases[] = {
        {{"-s"}, true},
        {{"-g", "-e", "-s"}, true},
        {{"-S"}, false},
        {{"--s"}, false},
        {{"/s"}, false},
        {{"-t", "-s x"}, false},
        {{}, false},
    };
    for (const Case& c : cases) {
        std::vector<std::string> all = {"velmmanager"};
        all.insert(all.end(), c.args.begin(), c.args.end());
        std::vector<char*> argv;
        for (auto& a : all) argv.push_back(a.data());
        argv.push_back(nullptr);
        EXPECT_EQ(hasServiceSwitch(static_cast<int>(all.size()), argv.data()), c.service) << all.back();
    }
}

// The command tool and the service instance never need a display; usage and
// refusals are printed where they can be, and boxed only on a desktop.
TEST(ProgramEntry, WhichRunsAreWindowLess) {
    struct Case {
        CommandLineRun run;
        bool console, display, windowLess;
    };
    const Case cases[] = {
        {CommandLineRun::CommandTool, false, true, true},
        {CommandLineRun::ServiceInstance, false, true, true},
        {CommandLineRun::Help, true, true, true},
        {CommandLineRun::Help, false, false, true},
        {CommandLineRun::Help, false, true, false},
        {CommandLineRun::Error, true, false, true},
        {CommandLineRun::Error, false, true, false},
        {CommandLineRun::Desktop, true, true, false},
        {CommandLineRun::Desktop, true, false, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(wantsConsoleApplication(c.run, c.console, c.display), c.windowLess)
            << int(c.run) << c.console << c.display;
}

TEST(ProgramEntry, ServiceProbeIsOnlyMadeWithoutArguments) {
    // Nothing listens here; with an argument the pipe is not even tried.
    EXPECT_FALSE(askIsServiceRunning(2));
    EXPECT_FALSE(askIsServiceRunning(1));
}
