// Certificate files and the support bundle through the real command tool and the
// real pipe, against a window-less service instance.

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/ChildProcess.h"
#include "tests/support/FileText.h"
#include "tests/support/HubSimProcess.h"
#include "tests/support/ServiceInstance.h"
#include "tests/support/TestCertificates.h"
#include "tests/support/TestEnv.h"
#include "tests/support/ZipCheck.h"

namespace {

testenv::RunResult command(const std::string& request) { return testenv::commandTool({"-t", request}); }

}  // namespace

TEST(FilesCommands, CertificatesAndSupportFileThroughThePipe) {
    testenv::ServiceInstance manager("files-service");
    ASSERT_TRUE(manager.ready()) << manager.log();
    const std::string folder = manager.folder();
    const std::string ini = manager.settingsPath();
    std::filesystem::create_directories(folder + "/velmcerts");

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

    EXPECT_EQ(manager.process().stop(), 0);
}

// A hub's serial number names its pinned certificate: a serial the login takes
// ("AB..CD", dots inside a plain name) gives a file that the commands list, replace
// and remove like any other.
TEST(FilesCommands, ThePinnedCertificateOfEveryAcceptedSerialCanBeManaged) {
    const std::string serial = "AB..CD";
    const auto cert = TestCertificates::selfSigned("files-dots", "dots-hub");
    HubSimProcess hub("[hub]\nserial = " + serial + "\nname = dots\n[listen]\naddress = 127.0.0.1\nport = 0\ntls = 1\n" +
                      "cert = " + cert.cert + "\nkey = " + cert.key + "\n");
    ASSERT_TRUE(hub.start()) << hub.logText();
    const std::string folder = testenv::path("files-dots");
    std::filesystem::create_directories(folder);
    writeFile(folder + "/velm.ini",
              "[Settings]\nClientId=files-pc\nManualHubs=" + hub.manualHubList() + "\n");
    // A client certificate in place: generating a key takes seconds under the sanitizers.
    writeFile(folder + "/velm_client_cert.pem", readFile(cert.combined));
    std::filesystem::permissions(folder + "/velm_client_cert.pem",
                                 std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                                 std::filesystem::perm_options::replace);
    testenv::ServiceInstance manager("files-dots");
    ASSERT_TRUE(manager.ready()) << manager.log();

    const std::string pinned = folder + "/velmcerts/" + serial + ".pem";
    ASSERT_TRUE(testenv::waitFor([&] { return std::filesystem::exists(pinned); }, std::chrono::seconds(30)))
        << manager.log() << hub.logText();
    EXPECT_EQ(command("CERT_LIST,velmcerts").out, serial + ".pem\n");
    EXPECT_EQ(command("CERT_ADD,velmcerts/" + serial + ".pem,replaced").out, "OK\n");
    EXPECT_EQ(readFile(pinned), "replaced");
    EXPECT_EQ(command("CERT_REMOVE,velmcerts/" + serial + ".pem").out, "OK\n");
    EXPECT_FALSE(std::filesystem::exists(pinned));
    EXPECT_EQ(manager.process().stop(std::chrono::seconds(20)), 0);
}
