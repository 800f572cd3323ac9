// What main decides before the toolkit starts.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "manager/app/ProgramEntry.h"
#include "tests/support/TestPipeServer.h"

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

// A service answers on the real pipe socket: a start with arguments never asks it,
// and only a reply that begins with "TRUE" counts as a running service.
TEST(ProgramEntry, ServiceProbeIsOnlyMadeWithoutArguments) {
    const std::string pipe = std::getenv("VELM_PIPE_PATH");
    struct Case {
        const char* reply;
        int argc;
        bool running;
        bool asked;
    };
    const Case cases[] = {
        {"TRUE", 2, false, false},  // "-g": the desktop start goes on without asking
        {"TRUE", 3, false, false},
        {"TRUE", 1, true, true},
        {"TRUE,NOAUTH", 1, true, true},
        {"FALSE", 1, false, true},  // a desktop instance answers
        {"true", 1, false, true},   // the prefix test is case-sensitive
        {"", 1, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.reply) + " argc " + std::to_string(c.argc));
        testenv::TestPipeServer service(
            pipe, [&](const std::string&, int) { return testenv::TestPipeServer::reply(c.reply); });
        ASSERT_EQ(service.openError(), 0);
        EXPECT_EQ(askIsServiceRunning(c.argc), c.running);
        service.stop();
        EXPECT_EQ(service.requests(), c.asked ? std::vector<std::string>{"IS SERVICE"} : std::vector<std::string>{});
    }
    // Nothing listens: no service.
    std::filesystem::remove(pipe);
    EXPECT_FALSE(askIsServiceRunning(1));
}
