#include <gtest/gtest.h>
#include <wx/init.h>
#include <wx/log.h>

#include <csignal>
#include <thread>

#include "tests/support/TestEnv.h"

namespace {

// Every run of a test starts from an empty folder, whatever ran before it in this
// process.
class FreshFolder : public ::testing::EmptyTestEventListener {
    void OnTestStart(const ::testing::TestInfo&) override { testenv::startAfresh(); }
};

}  // namespace

int main(int argc, char** argv) {
    testenv::dir();                 // temporary folder and variables first
    std::signal(SIGPIPE, SIG_IGN);  // as the programs do
    ::testing::InitGoogleTest(&argc, argv);
    // ctest lists the tests of each program when it starts, display or not: the
    // list needs no toolkit, and the GUI tests' toolkit would need a display.
    if (GTEST_FLAG_GET(list_tests)) return RUN_ALL_TESTS();
    ::testing::UnitTest::GetInstance()->listeners().Append(new FreshFolder);
    wxInitializer wx;  // base toolkit services (strings, log, events) for every test
    if (!wx.IsOk()) return 1;
    // The toolkit makes the lock of its per-thread log state when a thread other
    // than the main one first logs. Made here, before any test starts threads that
    // log side by side (the program's threads start after its first lines).
    std::thread([] { wxLog::IsEnabled(); }).join();
    return RUN_ALL_TESTS();
}
