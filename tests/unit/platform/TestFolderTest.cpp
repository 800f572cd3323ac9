// The test folder under the platform layers' variables: every run of a test finds
// it as a new process does, whatever an earlier run in the same process left
// there. Registered a second time with --gtest_repeat=2, where the second run
// meets what the first one left.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/FileText.h"
#include "tests/support/TestEnv.h"

namespace fs = std::filesystem;

namespace {

mode_t modeOf(const std::string& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

}  // namespace

TEST(TestFolder, EveryRunStartsEmpty) {
    std::vector<std::string> left;
    for (const fs::directory_entry& e : fs::recursive_directory_iterator(testenv::dir()))
        if (!e.is_directory() || e.path().parent_path() != testenv::dir()) left.push_back(e.path());
    EXPECT_EQ(left, std::vector<std::string>{});
    // The folders the variables name are there, the private ones private.
    for (const char* variable : {"HOME", "XDG_CONFIG_HOME", "VELM_REGISTRY_DIR", "VELM_SCM_DIR", "TMPDIR"})
        EXPECT_TRUE(fs::is_directory(std::getenv(variable))) << variable;
    EXPECT_EQ(modeOf(testenv::dir()), 0700u);
    EXPECT_EQ(modeOf(std::getenv("XDG_RUNTIME_DIR")), 0700u);

    // What a run leaves: a fixture's folder with a pinned certificate, settings, a
    // registry key, a folder closed to its owner, and the folder opened to others.
    fs::create_directories(testenv::path("fixture"));
    writeFile(testenv::path("fixture/hub.pem"), "pinned");
    writeFile(std::string(std::getenv("XDG_CONFIG_HOME")) + "/velm.ini", "[Settings]\n");
    fs::create_directories(std::string(std::getenv("VELM_REGISTRY_DIR")) + "/key");
    fs::create_directories(testenv::path("closed/inner"));
    fs::permissions(testenv::path("closed"), fs::perms::owner_read | fs::perms::owner_exec, fs::perm_options::replace);
    fs::permissions(testenv::dir(), fs::perms::others_exec, fs::perm_options::add);
}
