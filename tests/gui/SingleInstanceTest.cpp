// Desktop starts (with the display the test run provides) while another instance
// answers the pipe: the new start tells it what to do and ends with exit code 0.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "tests/support/ChildProcess.h"
#include "tests/support/FileText.h"
#include "tests/support/TestEnv.h"

namespace {

}  // namespace

TEST(DesktopStart, AnotherInstanceIsShownOrNamedAndThisStartEnds) {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under Xvfb (make test does)";
    struct Case {
        const char* name;
        const char* reply;
        std::vector<std::string> args;
        std::string received;
        std::string printed;
    };
    const Case cases[] = {
        {"desktop instance runs: it is told to show itself", "FALSE", {}, "IS SERVICE\nIS SERVICE\nSHOW\n", ""},
        {"minimized start: it is left alone", "FALSE", {"-g"}, "IS SERVICE\n", ""},
        {"the service runs but refuses this user", "TRUE,NOAUTH", {}, "IS SERVICE\nIS SERVICE\n",
         "Please run the Velmora Manager as Administrator to configure the service\n"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string record = testenv::path("record-" + std::to_string(n));
        const std::string ready = testenv::path("ready-" + std::to_string(n++));
        testenv::ChildProcess peer({testenv::buildDir() + "/pipepeer", "--record", record, "--ready", ready, "--reply",
                                    c.reply});
        ASSERT_TRUE(testenv::waitFor([&] { return std::filesystem::exists(ready); }));

        std::vector<std::string> args = {testenv::buildDir() + "/velmmanager"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        auto r = testenv::runProgram(args, {}, std::chrono::seconds(60));
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_FALSE(r.timedOut);
        EXPECT_EQ(r.out.substr(0, c.printed.size()), c.printed);
        EXPECT_EQ(readFile(record), c.received);
        peer.stop();
    }
}
