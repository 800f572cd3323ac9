// The window-less service instance as the service runs it ("velmmanager -n"): it
// starts, serves, and on SIGTERM (the service manager's stop) runs the whole stop
// sequence and ends by itself with code 0, its files complete.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "tests/support/ChildProcess.h"
#include "tests/support/TestEnv.h"

namespace {

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool endsWith(const std::string& text, const std::string& end) {
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

}  // namespace

TEST(ServiceInstance, StopsCleanlyOnSigterm) {
    std::filesystem::remove(std::getenv("VELM_PIPE_PATH"));
    const std::string folder = testenv::path("service-instance");
    std::filesystem::create_directories(folder);
    const std::string ini = folder + "/velm.ini";
    const std::string log = folder + "/velm.log";

    // -e makes the start write a setting, so the settings file exists.
    testenv::ChildProcess manager({testenv::buildDir() + "/velmmanager", "-n", "-e", "-c", ini, "-l", log},
                                  testenv::ChildOptions().environment(
                                      {{"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}}));
    ASSERT_TRUE(testenv::waitFor(
        [&] { return readFile(log).find("Velmora Manager is running as a service") != std::string::npos; },
        std::chrono::seconds(30)))
        << readFile(log);

    // SIGTERM, then the stop must finish by itself well before the SIGKILL deadline.
    EXPECT_EQ(manager.stop(std::chrono::seconds(20)), 0);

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
