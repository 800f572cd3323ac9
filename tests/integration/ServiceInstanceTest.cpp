// The window-less service instance as the service runs it ("velmmanager -n"): it
// starts, serves, and on SIGTERM (the service manager's stop), or on Ctrl-C when a
// user started it in a terminal, runs the whole stop sequence and ends by itself
// with code 0, its files complete.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <csignal>
#include <optional>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/support/ChildProcess.h"
#include "tests/support/FileText.h"
#include "tests/support/TestEnv.h"

namespace {

bool endsWith(const std::string& text, const std::string& end) {
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

}  // namespace

TEST(ServiceInstance, StopsCleanlyOnSigtermAndCtrlC) {
    const struct {
        const char* name;
        int signal;
    } cases[] = {{"SIGTERM", SIGTERM}, {"SIGINT", SIGINT}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(std::getenv("VELM_PIPE_PATH"));
        const std::string folder = testenv::path(std::string("service-instance-") + c.name);
        std::filesystem::create_directories(folder);
        const std::string ini = folder + "/velm.ini";
        const std::string log = folder + "/velm.log";

        // -e makes the start write a setting, so the settings file exists.
        testenv::ChildProcess manager({testenv::buildDir() + "/velmmanager", "-n", "-e", "-c", ini, "-l", log},
                                      testenv::ChildOptions().environment(
                                          {{"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}}));
        ASSERT_TRUE(testenv::waitFor(
            [&] { return readFile(log).find("Velmora Manager is running as a service") != std::string::npos; }))
            << readFile(log);

        // The signal, then the stop must finish by itself well before the SIGKILL deadline.
        ASSERT_EQ(::kill(manager.pid(), c.signal), 0);
        const std::optional<int> status = manager.waitExit(testenv::kPatience);
        ASSERT_TRUE(status.has_value()) << readFile(log);
        EXPECT_EQ(*status, 0);

        // The stop was reported, and the last record is whole.
        const std::string text = readFile(log);
        EXPECT_NE(text.find("INFO  :Service control stop request 1\r\n"), std::string::npos) << text;
        EXPECT_NE(text.find("INFO  :Service stopped 1\r\n"), std::string::npos) << text;
        EXPECT_TRUE(endsWith(text, "\r\n")) << text;

        const std::string settings = readFile(ini);
        EXPECT_NE(settings.find("[General]\nAutoFind=0\n"), std::string::npos) << settings;
        struct stat st {};
        ASSERT_EQ(::stat(ini.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        // No temporary file of a flush is left beside it.
        int entries = 0;
        for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(folder)) ++entries;
        EXPECT_EQ(entries, 2);
    }
}

// Folder names and variables are UTF-8 whatever the locale says. "-c" names a
// variable whose value holds "\xC3\xBC" and "-l" a file in that folder: the instance
// uses that one folder for both, under LC_ALL=C as under a UTF-8 locale (it once
// expanded the variable to nothing and made a second folder from the argument).
TEST(ServiceInstance, NonAsciiFoldersAndVariablesUnderEveryLocale) {
    for (const char* locale : {"C", "C.UTF-8"}) {
        SCOPED_TRACE(locale);
        std::filesystem::remove(std::getenv("VELM_PIPE_PATH"));
        const std::string parent = testenv::path(std::string("locale-") + locale);
        std::filesystem::create_directories(parent);
        const std::string folder = parent + "/K\xC3\xBC" "che";
        const std::string log = folder + "/velm.log";
        // The variable holds only the folder's name, so that a failed expansion
        // still stays inside the test's folder.
        testenv::ChildProcess manager({testenv::buildDir() + "/velmmanager", "-n", "-e", "-c",
                                       parent + "/$VDIR/velm.ini", "-l", log},
                                      testenv::ChildOptions().environment({{"DISPLAY", std::nullopt},
                                                                           {"WAYLAND_DISPLAY", std::nullopt},
                                                                           {"LC_ALL", locale},
                                                                           {"VDIR", "K\xC3\xBC" "che"}}));
        EXPECT_TRUE(testenv::waitFor(
            [&] { return readFile(log).find("Velmora Manager is running as a service") != std::string::npos; }));
        EXPECT_EQ(manager.stop(), 0);

        EXPECT_NE(readFile(log).find("INFO  :Using config at " + folder + "/velm.ini\r\n"), std::string::npos)
            << readFile(log);
        auto entries = [](const std::string& path) {
            std::vector<std::string> names;
            std::error_code ec;
            for (const auto& e : std::filesystem::directory_iterator(path, ec)) names.push_back(e.path().filename());
            std::sort(names.begin(), names.end());
            return names;
        };
        EXPECT_EQ(entries(parent), std::vector<std::string>{"K\xC3\xBC" "che"});
        EXPECT_EQ(entries(folder), (std::vector<std::string>{"velm.ini", "velm.log"}));
    }
}

// Auto-find on, in an environment that does not set AVAHI_COMPAT_NOWARN: the
// DNS-SD compatibility library's warning is not printed, because the program sets
// the variable for itself. Nothing at all reaches standard error.
TEST(ServiceInstance, DnsSdStartPrintsNothingOnStandardError) {
    std::filesystem::remove(std::getenv("VELM_PIPE_PATH"));
    const std::string folder = testenv::path("dnssd-quiet");
    std::filesystem::create_directories(folder);
    const std::string log = folder + "/velm.log";
    const std::string errors = folder + "/stderr";
    testenv::ChildProcess manager({testenv::buildDir() + "/velmmanager", "-n", "-c", folder + "/velm.ini", "-l", log},
                                  testenv::ChildOptions()
                                      .environment({{"DISPLAY", std::nullopt},
                                                    {"WAYLAND_DISPLAY", std::nullopt},
                                                    {"AVAHI_COMPAT_NOWARN", std::nullopt}})
                                      .output({}, errors));
    // The browse thread starts before this line and is joined in the stop: its
    // first DNS-SD call has been made when the process ends.
    ASSERT_TRUE(testenv::waitFor(
        [&] {
            const std::string text = readFile(log);
            const size_t at = text.find("INFO  :Auto-find (");
            return at != std::string::npos && text.find(") on\r\n", at) != std::string::npos;
        }))
        << readFile(log);
    EXPECT_EQ(manager.stop(), 0);
    EXPECT_EQ(readFile(errors), "");
}
