// Which settings files the service accepts: owner and write bits of the file and
// of its folder.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "manager/core/SettingsOwnership.h"
#include "tests/support/FileText.h"
#include "tests/support/TestEnv.h"

namespace {

// A uid other than root's; the cases only need it to differ from 0 and from 1234.
constexpr uid_t kOther = 65534;

// One case's files: mode bits and owner uid of the folder and of the file, and whether the file is
// created at all.
struct Layout {
    mode_t folderMode;
    uid_t folderOwner;
    bool fileExists;
    mode_t fileMode;
    uid_t fileOwner;
};

}  // namespace

// Each case builds a fresh folder and asks settingsOwnershipProblem about the file for the given
// user. An empty answer means accepted; otherwise the text must begin with the fixed prefix and
// name the case's reason.
TEST(SettingsOwnership, FileAndFolderMustBeTheOwnersAlone) {
    // Giving files to another uid with chown needs root, so the test is skipped for anyone else.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files to another user";
    struct Case {
        const char* name;
        Layout layout;
        uid_t user;          // whose service it is
        const char* reason;  // nullptr: accepted
    };
    const Case cases[] = {
        {"root's file in root's folder", {0755, 0, true, 0600, 0}, 0, nullptr},
        {"not written yet", {0700, 0, false, 0, 0}, 0, nullptr},
        {"file others may read", {0755, 0, true, 0644, 0}, 0, nullptr},
        {"file writable by the group", {0755, 0, true, 0620, 0}, 0, "it is writable by group or others"},
        {"file writable by everyone", {0755, 0, true, 0602, 0}, 0, "it is writable by group or others"},
        {"file of another user", {0755, 0, true, 0600, kOther}, 0, "it is not owned by root"},
        {"folder writable by the group", {0775, 0, true, 0600, 0}, 0, "is writable by group or others"},
        {"folder writable by everyone, file not yet there", {0777, 0, false, 0, 0}, 0,
         "is writable by group or others"},
        {"folder of another user", {0755, kOther, true, 0600, 0}, 0, "is not owned by root"},
        // An instance of an ordinary user runs the hooks with that user's rights only.
        {"a user's own file", {0700, kOther, true, 0600, kOther}, kOther, nullptr},
        {"a third user's file", {0700, kOther, true, 0600, 1234}, kOther, "is owned by neither root nor this user"},
    };
    // The counter gives each case its own folder, so no case sees a file left by an earlier one.
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string folder = testenv::path("ownership-" + std::to_string(n++));
        const std::string file = folder + "/velm.ini";
        // The folder starts at 0700 so the file can be written into it; the folder's own mode and
        // owner are set only after the file is in place.
        ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
        if (c.layout.fileExists) {
            writeFile(file, "[General]\n");
            ASSERT_EQ(::chmod(file.c_str(), c.layout.fileMode), 0);
            ASSERT_EQ(::chown(file.c_str(), c.layout.fileOwner, 0), 0);
        }
        ASSERT_EQ(::chmod(folder.c_str(), c.layout.folderMode), 0);
        ASSERT_EQ(::chown(folder.c_str(), c.layout.folderOwner, 0), 0);

        // By these cases, read bits for others are accepted (0644), write bits for group or others
        // are refused on file and folder alike, and a file not yet written is judged by its folder
        // alone.
        const wxString problem = settingsOwnershipProblem(wxString::FromUTF8(file), c.user);
        if (!c.reason) {
            EXPECT_TRUE(problem.empty()) << problem;
            continue;
        }
        EXPECT_TRUE(problem.StartsWith("Refusing the settings file " + file + ": ")) << problem;
        EXPECT_NE(problem.Find(c.reason), wxNOT_FOUND) << problem;
    }
}

TEST(SettingsOwnership, MissingFolderIsRefused) {
    // The folder does not exist, so the check reports the system error text; no user is passed
    // here.
    const wxString problem = settingsOwnershipProblem(wxString::FromUTF8(testenv::path("nowhere/velm.ini")));
    EXPECT_NE(problem.Find("cannot be checked (No such file or directory)"), wxNOT_FOUND) << problem;
}
