// Desktop starts (with the display the test run provides) while another instance
// answers the pipe: the new start tells it what to do and ends with exit code 0.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

#include "tests/support/ChildProcess.h"
#include "tests/support/FileText.h"
#include "tests/support/TestEnv.h"

namespace {

struct StartCase {
    const char* name;
    const char* reply;
    std::vector<std::string> args;
    std::string received;
    std::string printed;
};

void PrintTo(const StartCase& c, std::ostream* os) { *os << c.name; }

}  // namespace

// Each case starts the desktop program under the sanitizers, which takes tens of
// seconds on a busy machine: each is a test of its own.
class DesktopStart : public ::testing::TestWithParam<StartCase> {};

TEST_P(DesktopStart, AnotherInstanceIsShownOrNamedAndThisStartEnds) {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under Xvfb (make test does)";
    const StartCase& c = GetParam();
    const std::string record = testenv::path(std::string("record-") + c.name);
    const std::string ready = testenv::path(std::string("ready-") + c.name);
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

INSTANTIATE_TEST_SUITE_P(
    Cases, DesktopStart,
    ::testing::Values(
        StartCase{"desktop_instance_runs_it_is_told_to_show_itself", "FALSE", {}, "IS SERVICE\nIS SERVICE\nSHOW\n", ""},
        StartCase{"minimized_start_it_is_left_alone", "FALSE", {"-g"}, "IS SERVICE\n", ""},
        StartCase{"the_service_runs_but_refuses_this_user", "TRUE,NOAUTH", {}, "IS SERVICE\nIS SERVICE\n",
                  "Please run the Velmora Manager as Administrator to configure the service\n"}),
    [](const ::testing::TestParamInfo<StartCase>& info) { return std::string(info.param.name); });
