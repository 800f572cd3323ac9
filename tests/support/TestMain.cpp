#include <gtest/gtest.h>
#include <wx/init.h>

#include <csignal>

#include "tests/support/TestEnv.h"

int main(int argc, char** argv) {
    testenv::dir();                 // temporary folder and variables first
    std::signal(SIGPIPE, SIG_IGN);  // as the programs do
    ::testing::InitGoogleTest(&argc, argv);
    wxInitializer wx;  // base toolkit services (strings, log, events) for every test
    if (!wx.IsOk()) return 1;
    return RUN_ALL_TESTS();
}
