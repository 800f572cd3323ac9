// Certificate files and the support bundle through the real command tool and the
// real pipe, against a window-less service instance.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "tests/support/ChildProcess.h"
#include "tests/support/TestEnv.h"
#include "tests/support/ZipCheck.h"

namespace {

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

const testenv::EnvChanges& headless() {
    static const testenv::EnvChanges env = {{"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}};
    return env;
}

testenv::RunResult command(const std::string& request) {
    return testenv::runProgram({testenv::buildDir() + "/velmmanager", "-t", request}, headless(),
                               std::chrono::seconds(60));
}

}  // namespace

TEST(FilesCommands, CertificatesAndSupportFileThroughThePipe) {
    std::filesystem::remove(std::getenv("VELM_PIPE_PATH"));
    const std::string folder = testenv::path("files-service");
    std::filesystem::create_directories(folder + "/velmcerts");
    const std::string ini = folder + "/velm.ini";
    const std::string log = folder + "/velm.log";
    testenv::ChildProcess manager({testenv::buildDir() + "/velmmanager", "-n", "-e", "-c", ini, "-l", log},
                                  testenv::ChildOptions().environment(headless()));
    ASSERT_TRUE(testenv::waitFor(
        [&] { return readFile(log).find("Velmora Manager is running as a service") != std::string::npos; },
        std::chrono::seconds(30)))
        << readFile(log);

    // The PEM text is everything after the name, commas included.
    auto r = command("CERT_ADD,velmcerts/HUB9.pem,-----BEGIN CERTIFICATE-----,MIIB,Cg==,-----END CERTIFICATE-----");
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, "OK\n");
    EXPECT_EQ(readFile(folder + "/velmcerts/HUB9.pem"),
              "-----BEGIN CERTIFICATE-----,MIIB,Cg==,-----END CERTIFICATE-----");
    r = command("CERT_LIST,velmcerts");
    EXPECT_EQ(r.out, "HUB9.pem\n");  // the list ends with its line end; the tool adds none
    for (const char* refused : {"CERT_ADD,../outside.pem,x", "CERT_ADD,velmcerts/../velm.ini,x",
                                "CERT_REMOVE,velm.ini", "CERT_REMOVE,velmcerts/../../x.pem"}) {
        SCOPED_TRACE(refused);
        r = command(refused);
        EXPECT_EQ(r.exitCode, 2);
        EXPECT_EQ(r.out, "ERROR\n");
    }
    EXPECT_TRUE(std::filesystem::exists(ini));
    EXPECT_FALSE(std::filesystem::exists(folder + "/../outside.pem"));
    r = command("CERT_REMOVE,velmcerts/HUB9.pem");
    EXPECT_EQ(r.out, "OK\n");

    r = command("CREATE_SUPPORT_FILE,Test run");
    const std::string archive = std::string(std::getenv("XDG_DOCUMENTS_DIR")) + "/velmmanager_support.bin";
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, archive + "\n");
    EXPECT_EQ(zipcheck::unzipTest(archive), 0);
    EXPECT_EQ(zipcheck::pythonRead(archive, "versions.txt").rfind("Test run\r\nCurrently installed as a service.", 0),
              0u);

    EXPECT_EQ(manager.stop(std::chrono::seconds(20)), 0);
}
