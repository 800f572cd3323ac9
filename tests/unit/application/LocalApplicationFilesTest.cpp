// The certificate files under the settings folder and the support bundle, on real
// files and real programs; the archives are checked with unzip and Python.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <wx/log.h>

#include "manager/core/PresavedPasswords.h"
#include "tests/support/FileText.h"
#include "tests/support/LogCapture.h"
#include "tests/support/ScopedEnv.h"
#include "tests/support/TestEnv.h"
#include "tests/support/ZipCheck.h"
#include "tests/unit/application/TestApplication.h"

namespace fs = std::filesystem;

namespace {

// An application with its own settings folder.
struct FilesApp {
    // Declared before app because members are built in declaration order and app is constructed
    // from components; with the order swapped, app would receive an object not yet built.
    TestComponents components;
    TestApplication app{components};
    std::string folder;
    // Each test gets its own folder named "files-" plus its name, so "certs" gives a folder ending
    // in "files-certs"; the "../files-certs/velmcerts" case below relies on that name to reach the
    // same folder by a detour.
    explicit FilesApp(const std::string& name) : folder(testenv::path("files-" + name)) {
        fs::create_directories(folder);
        app.configPath = folder + "/velm.ini";
        // wxLogNull mutes logging only until the constructor ends, so messages from loading the
        // settings stay out of the tests' logs.
        wxLogNull quiet;
        // Loading comes after configPath is set, so the application reads and writes the velm.ini
        // inside this test's own folder.
        app.initializeAndLoadConfig();
    }
};

// Keeps only the entry names, in archive order, so a bundle can be compared with an ordered list
// such as kFiveEntries.
std::vector<std::string> names(const std::vector<zipcheck::Entry>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e.name);
    return out;
}

// Gathers the names into a set, so the certList checks ignore the order in which the folder
// returns its files.
std::set<std::string> lines(const std::string& text) {
    std::set<std::string> out;
    size_t start = 0;
    // Each line feed found ends one name and start moves past it; "a\nb\n" gives {"a", "b"} and
    // leaves start at 4.
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        out.insert(text.substr(start, end - start));
    // Text after the last line feed is never inserted, so "a\nb" drops "b" and leaves start at 2
    // instead of 3, which this check reports.
    EXPECT_EQ(start, text.size()) << "every name ends with a line feed";
    return out;
}

}  // namespace

TEST(CertificateFiles, ListAddAndRemoveInTheSettingsFolder) {
    FilesApp f("certs");
    wxLogNull quiet;  // the failures below log their system errors
    // The certificate folder sits directly inside the settings folder; the names passed to
    // certList and certAdd are relative to the settings folder.
    const std::string certs = f.folder + "/velmcerts";

    // No folder yet: nothing listed, nothing written, and no folder made.
    EXPECT_EQ(f.app.certList("velmcerts"), "");
    // certAdd refuses while velmcerts is missing, and the next check shows that it does not create
    // the folder on the way.
    EXPECT_FALSE(f.app.certAdd("velmcerts/HUB1.pem", "x"));
    EXPECT_FALSE(fs::exists(certs));

    fs::create_directories(certs);
    // The text is written whole, commas and all, as UTF-8.
    const std::string pem = "-----BEGIN CERTIFICATE-----\nMIIB,Cg==,\nÄÖ€\n-----END CERTIFICATE-----\n";
    // FromUTF8 carries Ä, Ö and € as characters; the byte comparison on the next line proves they
    // come back as the same UTF-8 bytes, with the commas untouched.
    EXPECT_TRUE(f.app.certAdd("velmcerts/HUB1.pem", wxString::FromUTF8(pem)));
    EXPECT_EQ(readFile(certs + "/HUB1.pem"), pem);
    // An existing file is replaced, not overwritten in part.
    writeFile(certs + "/HUB2.pem", std::string(5000, 'o'));
    // The old file has 5000 bytes, so a write that did not truncate would leave a tail of 'o'
    // characters after "short".
    EXPECT_TRUE(f.app.certAdd("velmcerts/HUB2.pem", "short"));
    EXPECT_EQ(readFile(certs + "/HUB2.pem"), "short");

    // Plain files ending in ".pem" (letter case counts here); the order is the
    // folder's own.
    writeFile(certs + "/upper.PEM", "x");
    writeFile(certs + "/other.txt", "x");
    fs::create_directories(certs + "/folder.pem");
    EXPECT_EQ(lines(f.app.certList("velmcerts").utf8_string()), (std::set<std::string>{"HUB1.pem", "HUB2.pem"}));
    // Only the certificate folder can be listed.
    for (const char* other : {"", ".", "..", "velmcerts/..", "velmcerts/", "/etc", "../files-certs/velmcerts"}) {
        SCOPED_TRACE(other);
        EXPECT_EQ(f.app.certList(other), "");
    }

    EXPECT_TRUE(f.app.certRemove("velmcerts/HUB1.pem"));
    EXPECT_FALSE(fs::exists(certs + "/HUB1.pem"));
    // A second removal of the same name reports failure instead of success.
    EXPECT_FALSE(f.app.certRemove("velmcerts/HUB1.pem"));  // already gone

    // The client certificate holds its key: private to the user.
    EXPECT_TRUE(f.app.certAdd("velm_client_cert.pem", "key and cert"));
    struct stat st{};
    // ASSERT ends the test if stat fails, so the mode check never runs against a missing file.
    ASSERT_EQ(::stat((f.folder + "/velm_client_cert.pem").c_str(), &st), 0);
    // Masking with 0777 drops the file-type bits; 0600 means read and write for the owner only.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_TRUE(f.app.certRemove("velm_client_cert.pem"));
    EXPECT_FALSE(fs::exists(f.folder + "/velm_client_cert.pem"));
}

// Names come from the pipe too: none may reach a file other than the client
// certificate or a ".pem" file directly inside "velmcerts".
TEST(CertificateFiles, OtherNamesAreRefused) {
    FilesApp f("refused");
    wxLogNull quiet;
    // A real subfolder and a directory named "velmcerts.pem" make the nested and folder-named
    // cases reach paths that exist.
    fs::create_directories(f.folder + "/velmcerts/sub");
    fs::create_directories(f.folder + "/velmcerts.pem");
    struct Case {
        std::string name;
        std::string victim;  // the file the name would reach, relative to the settings folder
    };
    // A file outside the settings folder, used both as a bare absolute name and appended after
    // "velmcerts/".
    const std::string absolute = testenv::path("absolute-victim.pem");
    const Case cases[] = {
        {"../x", "../x"},
        {"velmcerts/../velm.ini", "velm.ini"},
        {"velmcerts/../../escaped.pem", "../escaped.pem"},
        {"velmcerts/sub/b.pem", "velmcerts/sub/b.pem"},
        {"velmcerts//c.pem", "velmcerts/c.pem"},
        {absolute, absolute},
        {"velmcerts/" + absolute, absolute},
        {"velmcerts/x.pem..", "velmcerts/x.pem.."},
        {"velmcerts/..pem", "velmcerts/..pem"},
        // Only the serial numbers a hub may log in with name pinned files.
        {"velmcerts/a b.pem", "velmcerts/a b.pem"},
        {"velmcerts/hub;x.pem", "velmcerts/hub;x.pem"},
        {"velmcerts/.pem", "velmcerts/.pem"},
        {"velmcerts\\d.pem", "velmcerts\\d.pem"},
        {"velmcerts/e.PEM", "velmcerts/e.PEM"},
        {"velmcerts/f.txt", "velmcerts/f.txt"},
        {"velm.ini", "velm.ini"},
        {"g.pem", "g.pem"},
        {"./velm_client_cert.pem", "velm_client_cert.pem"},
        {"velm_client_cert.pem/", "velm_client_cert.pem"},
        {"VELM_CLIENT_CERT.PEM", "VELM_CLIENT_CERT.PEM"},
        {"velmcerts.pem/h.pem", "velmcerts.pem/h.pem"},
        {"", "velmcerts/empty-name.pem"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Victims starting with '/' are used as they are, and all others are relative to the
        // settings folder; "../x" becomes the settings folder plus "/../x".
        const std::string victim = c.victim[0] == '/' ? c.victim : f.folder + "/" + c.victim;
        // The victim exists with known content, so a write through the name shows up as changed
        // text and a removal shows up as a missing file.
        writeFile(victim, "victim");
        EXPECT_FALSE(f.app.certAdd(wxString::FromUTF8(c.name), "attack"));
        EXPECT_EQ(readFile(victim), "victim");
        EXPECT_FALSE(f.app.certRemove(wxString::FromUTF8(c.name)));
        EXPECT_TRUE(fs::exists(victim));
        // Each victim is deleted after its case, so the next case starts from its own freshly
        // written file.
        fs::remove(victim);
    }
    // A name with a NUL inside would be cut short on its way to the file system.
    wxString withNul = "velmcerts/i.pem";
    // "velmcerts/i" is 11 characters long, so the NUL lands right after "i", giving
    // "velmcerts/i\0.pem"; a name cut at the NUL would create "velmcerts/i", which the next check
    // rules out.
    withNul.insert(11, 1, wxUniChar(0));
    EXPECT_FALSE(f.app.certAdd(withNul, "attack"));
    EXPECT_FALSE(fs::exists(f.folder + "/velmcerts/i"));
}

TEST(CertificateFiles, NothingWithoutASettingsFile) {
    TestComponents components;
    // The settings file is never loaded, so configPath is not set to a path inside a test folder.
    TestApplication app(components);  // no settings opened: no folder to work in
    EXPECT_EQ(app.certList("velmcerts"), "");
    EXPECT_FALSE(app.certAdd("velm_client_cert.pem", "x"));
    EXPECT_FALSE(app.certRemove("velm_client_cert.pem"));
    // With no settings folder, joining an empty folder, "/" and the name would produce this path
    // at the root, and the check confirms nothing was written there.
    EXPECT_FALSE(fs::exists("/velm_client_cert.pem"));
}

namespace {

// The archive order every bundle starts with; the diagnostic outputs follow these five entries
// when they are present.
const std::vector<std::string> kFiveEntries = {"velmmanager_log.txt", "velm.ini", "versions.txt", "list_full.txt",
                                                "full_state.txt"};

// Lists a bundle; every entry must be deflated and consistent in both readers.
std::vector<zipcheck::Entry> checkedEntries(const std::string& path) {
    // unzip's integrity test must exit with 0, so a second, independent reader accepts the
    // archive.
    EXPECT_EQ(zipcheck::unzipTest(path), 0) << path;
    std::string error;
    // The Python reader reports its problems through error instead of failing the test itself.
    auto entries = zipcheck::pythonEntries(path, &error);
    EXPECT_TRUE(error.empty()) << error;
    for (const auto& e : entries) {
        // Method 8 is deflate in the zip format, and 20 is the version-needed value that goes with
        // it; headerMatches must also hold for every entry.
        EXPECT_EQ(e.method, 8) << e.name;
        EXPECT_EQ(e.versionNeeded, 20) << e.name;
        EXPECT_TRUE(e.headerMatches) << e.name;
    }
    return entries;
}

}  // namespace

TEST(SupportBundle, DefaultBundleHoldsFiveEntriesWithoutPasswords) {
    const std::string docs = testenv::path("docs-default");
    fs::create_directories(docs);
    // ScopedEnv sets the documents folder only for this test's scope, and the bundle is written
    // there.
    ScopedEnv documents("XDG_DOCUMENTS_DIR", docs);
    for (bool service : {false, true}) {
        SCOPED_TRACE(service ? "service instance" : "desktop");
        FilesApp f(service ? "bundle-service" : "bundle-desktop");
        // Both kinds of instance go through the same bundle, but only the service instance adds
        // its paragraph to versions.txt.
        f.app.serviceInstance = service;
        // Logging goes to a file here, so the archived log can be compared byte for byte with that
        // file.
        f.app.logTarget = f.folder + "/velm.log";
        f.app.setupLogging();
        wxLogMessage("a line the support engineer needs");
        f.app.configWriteString("/General/Language", "DE-DE");
        // The list alternates hub name and password. "two,pieces" holds a comma, yet the ini check
        // below expects a single *** for it and no trace of "pieces".
        f.app.configWriteString("/General/PresavedPasswords",
                                PresavedPasswords::join({"HUB1.1201", "s3cret", "HUB2.7", "two,pieces"}));

        LogCapture log;
        // Without the service paragraph, the text passed here becomes versions.txt unchanged, CRLF
        // included.
        const wxString result = f.app.CreateSupportZip("Caller version text\r\n");
        const std::string archive = docs + "/velmmanager_support.bin";
        // On success the result is the archive path itself; the failure test below shows the
        // "ERROR: " form.
        EXPECT_EQ(result.utf8_string(), archive);
        EXPECT_TRUE(log.contains("Support file written to " + archive, wxLOG_Message)) << log.dump();
        EXPECT_FALSE(log.contains("Unable to run")) << log.dump();

        EXPECT_EQ(names(checkedEntries(archive)), kFiveEntries);
        EXPECT_EQ(zipcheck::pythonRead(archive, "velmmanager_log.txt"), readFile(f.folder + "/velm.log"));
        EXPECT_NE(zipcheck::pythonRead(archive, "velmmanager_log.txt").find("a line the support engineer needs"),
                  std::string::npos);
        const std::string ini = zipcheck::pythonRead(archive, "velm.ini");
        EXPECT_NE(ini.find("PresavedPasswords=HUB1.1201,***,HUB2.7,***\n"), std::string::npos) << ini;
        EXPECT_NE(ini.find("Language=DE-DE\n"), std::string::npos) << ini;
        EXPECT_EQ(ini.find("s3cret"), std::string::npos) << ini;
        EXPECT_EQ(ini.find("pieces"), std::string::npos) << ini;
        // list_full.txt must match the device list text taken with the flag set to true.
        EXPECT_EQ(zipcheck::pythonRead(archive, "list_full.txt"), f.app.getDeviceListText(true).utf8_string());

        const std::string versions = zipcheck::pythonRead(archive, "versions.txt");
        if (!service) {
            EXPECT_EQ(versions, "Caller version text\r\n");
        } else {
            const std::string paragraph =
                "Caller version text\r\n\r\nCurrently installed as a service.\r\nService Version: 3.1.26.1 (Compiled: ";
            // The service paragraph ends with build details that vary, so only its fixed start and
            // its closing ")\r\n" are compared.
            EXPECT_EQ(versions.substr(0, paragraph.size()), paragraph);
            EXPECT_EQ(versions.substr(versions.size() - 3), ")\r\n");
        }
        // With every command skipped nothing ran.
        for (const char* file : {"systeminfo.txt", "userinfo.txt", "whoami.txt", "ipconfig.txt"})
            EXPECT_FALSE(fs::exists(docs + "/" + file)) << file;
    }
}

// The diagnostic programs are run as argument vectors: a bundle folder whose name
// a shell would take for a command is just a name. Stand-ins on PATH play programs
// that fail or print something known.
TEST(SupportBundle, DiagnosticProgramsFollowTheSkipMask) {
    const std::string standIns = testenv::path("stand-ins");
    fs::create_directories(standIns);
    auto standIn = [&](const std::string& folder, const std::string& program, const std::string& body) {
        fs::create_directories(folder);
        const std::string path = folder + "/" + program;
        writeFile(path, "#!/bin/sh\n" + body + "\n");
        fs::permissions(path, fs::perms::owner_all);
    };
    const std::string failing = standIns + "/failing";
    // The exit codes are all different, and each one shows up in its log line: uname's 3 in
    // "systeminfo! 3", who's 5 in "userinfo cmds! 5", id's 4 in "whoami! 4", and ip's 1 in
    // "ipconfig! 1".
    standIn(failing, "uname", "exit 3");
    standIn(failing, "getent", "exit 2");
    standIn(failing, "who", "exit 5");
    standIn(failing, "id", "exit 4");
    standIn(failing, "ip", "exit 1");
    const std::string logins = standIns + "/logins";
    // who prints one known line while getent fails, and userinfo.txt below then holds exactly that
    // line.
    standIn(logins, "who", "echo 'stand-in login list'");
    standIn(logins, "getent", "exit 2");
    const std::string silent = standIns + "/silent";
    // who succeeds but prints nothing, and the case expects "userinfo cmds! 0", so empty output is
    // reported with the exit code 0.
    standIn(silent, "who", "exit 0");
    standIn(silent, "getent", "exit 2");

    struct Case {
        const char* name;
        int mask;
        std::string standIns;  // prepended to PATH; empty: the real programs
        std::vector<std::string> extraEntries;
        std::vector<std::string> logged;
    };
    const Case cases[] = {
        {"all real programs", 0, "", {"systeminfo.txt", "userinfo.txt", "whoami.txt", "ipconfig.txt"}, {}},
        {"only the login program", 27, logins, {"userinfo.txt"}, {}},
        {"every program fails", 0, failing, {},
         {"Unable to run systeminfo! 3", "Unable to run userinfo cmds! 5", "Unable to run whoami! 4",
          "Unable to run ipconfig! 1"}},
        {"user programs give nothing", 25, silent, {}, {"Unable to run userinfo cmds! 0"}},
    };
    // The counter gives each case its own documents folder, so no archive from an earlier case can
    // satisfy a later one.
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The name contains shell command substitution in both forms; if any program were started
        // through a shell, touch would create "pwned" in the working folder or the documents
        // folder, which the checks below rule out.
        const std::string docs = testenv::path("docs " + std::to_string(n++) + " $(touch pwned); `touch pwned`");
        fs::create_directories(docs);
        const std::string cwd = testenv::path("cwd");
        fs::create_directories(cwd);
        const fs::path before = fs::current_path();
        // The working directory moves to a known folder, so a file that touch might create is easy
        // to find; it is restored before the archive is checked.
        fs::current_path(cwd);
        ScopedEnv documents("XDG_DOCUMENTS_DIR", docs);
        ScopedEnv path("PATH", c.standIns.empty() ? std::getenv("PATH") : c.standIns + ":" + std::getenv("PATH"));

        FilesApp f("diagnostics");
        f.app.configWriteInt("/General/SupportFileSkip", c.mask, true);
        LogCapture log;
        const std::string archive = docs + "/velmmanager_support.bin";
        EXPECT_EQ(f.app.CreateSupportZip("v").utf8_string(), archive);
        fs::current_path(before);

        // The expected names are the five fixed entries followed by the extra outputs, in the
        // order the case lists them.
        std::vector<std::string> expected = kFiveEntries;
        expected.insert(expected.end(), c.extraEntries.begin(), c.extraEntries.end());
        EXPECT_EQ(names(checkedEntries(archive)), expected);
        for (const std::string& line : c.logged) EXPECT_TRUE(log.contains(line, wxLOG_Message)) << line << log.dump();
        // A case that expects no failures must not log any "Unable to run" line at all.
        if (c.logged.empty()) {
            EXPECT_FALSE(log.contains("Unable to run")) << log.dump();
        }
        EXPECT_FALSE(fs::exists(cwd + "/pwned"));
        EXPECT_FALSE(fs::exists(docs + "/pwned"));

        if (c.mask == 0 && c.standIns.empty()) {
            // rfind with a start position of 0 returns 0 only when the text begins with "Linux".
            EXPECT_EQ(zipcheck::pythonRead(archive, "systeminfo.txt").rfind("Linux", 0), 0u);
            EXPECT_NE(zipcheck::pythonRead(archive, "userinfo.txt").find("root:"), std::string::npos);
            EXPECT_NE(zipcheck::pythonRead(archive, "whoami.txt").find("uid="), std::string::npos);
            EXPECT_NE(zipcheck::pythonRead(archive, "ipconfig.txt").find("lo"), std::string::npos);
        }
        if (c.standIns == logins) {
            EXPECT_EQ(zipcheck::pythonRead(archive, "userinfo.txt"), "stand-in login list\n");
        }
    }
}

TEST(SupportBundle, FailureToWriteIsReported) {
    struct Case {
        const char* name;
        std::function<std::string()> prepare;  // returns the documents folder
    };
    // The link target lies outside the documents folder, and its content is checked once after all
    // cases.
    const std::string linkTarget = testenv::path("bundle-link-target");
    const Case cases[] = {
        {"folder missing", [] { return testenv::path("no-such-docs"); }},
        {"archive name is a link",
         [&] {
             const std::string docs = testenv::path("docs-link");
             fs::create_directories(docs);
             writeFile(linkTarget, "not to be replaced");
             // A symlink sits at the archive's name, so writing the bundle must not follow it into
             // linkTarget.
             fs::create_symlink(linkTarget, docs + "/velmmanager_support.bin");
             return docs;
         }},
        {"archive name is a folder",
         [] {
             const std::string docs = testenv::path("docs-folder");
             // A directory sits at the archive's name, so the archive file cannot be created.
             fs::create_directories(docs + "/velmmanager_support.bin");
             return docs;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // prepare runs inside the loop, so each case builds its own documents folder just before
        // use.
        const std::string docs = c.prepare();
        ScopedEnv documents("XDG_DOCUMENTS_DIR", docs);
        FilesApp f("failure");
        // With no programs skipped, the diagnostics would run if an archive were written; the
        // checks after the log lines show that none ran.
        f.app.configWriteInt("/General/SupportFileSkip", 0, true);
        LogCapture log;
        const std::string archive = docs + "/velmmanager_support.bin";
        // On failure the result is "ERROR: " followed by the path it tried to write.
        EXPECT_EQ(f.app.CreateSupportZip("v").utf8_string(), "ERROR: " + archive);
        EXPECT_TRUE(log.contains("Unable to write support file " + archive)) << log.dump();
        EXPECT_FALSE(log.contains("Support file written")) << log.dump();
        // Without an archive the diagnostic programs have nowhere to go.
        EXPECT_FALSE(log.contains("Unable to run")) << log.dump();
        EXPECT_FALSE(fs::exists(docs + "/systeminfo.txt"));
    }
    EXPECT_EQ(readFile(linkTarget), "not to be replaced");
}

TEST(SupportBundle, BareRootDocumentsFolderGoesToTheTemporaryFolder) {
    // A documents folder of just "/" sends the bundle to the folder named by TMPDIR instead.
    ScopedEnv documents("XDG_DOCUMENTS_DIR", "/");
    FilesApp f("root-docs");
    const std::string archive = std::string(std::getenv("TMPDIR")) + "/velmmanager_support.bin";
    EXPECT_EQ(f.app.CreateSupportZip("v").utf8_string(), archive);
    EXPECT_EQ(names(checkedEntries(archive)), kFiveEntries);
}
