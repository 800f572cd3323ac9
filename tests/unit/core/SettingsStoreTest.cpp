/*
 * Drives SettingsStore against real files, each test in its own folder under testenv, and checks
 * the results by reading the file back with readFile and by capturing log records with LogCapture.
 * The tests cover where the default file and its folder are created and with which modes, and when
 * writes reach the disk. They also cover how reads apply catalogue defaults, minimums and strict
 * integer parsing, and how variables are expanded except in PresavedPasswords. The rest covers
 * encoding detection, repeated sections, group deletion, reset and delete-on-exit, and locking
 * across threads; ExpandVariables and VirtualPortAssigned test the static helper and
 * StoreApplication on their own.
 */
#include <gtest/gtest.h>
#include <wx/log.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "manager/core/LogFunctions.h"
#include "manager/core/LogItemEvent.h"
#include "manager/core/MemoryCustomLog.h"
#include "manager/core/SettingsCatalogue.h"
#include "manager/core/SettingsStore.h"
#include "tests/support/AssertCapture.h"
#include "tests/support/BusRecorder.h"
#include "tests/support/FileText.h"
#include "tests/support/TestEnv.h"
#include "tests/unit/core/StoreApplication.h"

namespace fs = std::filesystem;

namespace {

// Masking with perms::all drops the file type and special bits, so the result compares directly
// with owner_all.
fs::perms modeOf(const std::string& path) { return fs::status(path).permissions() & fs::perms::all; }

// Collects the records logged while it lives.
class LogCapture {
public:
    // The log is declared before previous, so it exists when its address is handed to wx; the
    // destructor gives the old target back.
    LogCapture() : previous(wxLog::SetActiveTarget(&log)) {}
    ~LogCapture() { wxLog::SetActiveTarget(previous); }
    // The records logged since the last call.
    std::vector<LogItemEvent> records() {
        std::vector<LogItemEvent> out;
        for (auto& ev : bus.withId(ID_LOG_ITEM)) out.push_back(ev.GetPayload<LogItemEvent>());
        // Every recorded event is dropped, not only log items, so the next call starts clean.
        bus.events.clear();
        return out;
    }

private:
    // The bus is declared first, so it is built before the log and outlives it.
    BusRecorder bus;
    MemoryCustomLog log;
    wxLog* previous;
};

class Settings : public ::testing::Test {
protected:
    // A file in a folder of the test's own, which exists.
    std::string file(const std::string& name) {
        // The folder is named after the running test, so tests never share files; file("") returns
        // the folder itself with a trailing slash.
        const std::string dir =
            testenv::path("settings-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        fs::create_directories(dir);
        return dir + "/" + name;
    }
};

}  // namespace

TEST_F(Settings, DefaultFileIsCreatedPrivateAtTheFirstFlushingWrite) {
    const std::string folder = testenv::path("config") + "/Velmora";
    const std::string ini = folder + "/velm.ini";
    // Removing the folder first makes open create it, so its 0700 mode can be checked.
    fs::remove_all(folder);
    LogCapture logs;
    SettingsStore store;
    // open returns the path it chose and logs exactly one record naming it.
    EXPECT_EQ(store.open(""), ini);
    EXPECT_EQ(store.folder(), folder);
    EXPECT_EQ(modeOf(folder), fs::perms::owner_all);
    EXPECT_FALSE(fs::exists(ini));  // opening writes nothing
    auto records = logs.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].text, "Using config at " + ini);

    EXPECT_TRUE(store.writeInt("/General/MainFrameX", 100, false));
    EXPECT_FALSE(fs::exists(ini));  // geometry waits for the next flushing write
    // A flushing write saves the pending MainFrameX as well and creates the file with mode 0600.
    EXPECT_TRUE(store.writeString("/Settings/ClientId", "me"));
    ASSERT_TRUE(fs::exists(ini));
    EXPECT_EQ(modeOf(ini), fs::perms::owner_read | fs::perms::owner_write);
    const std::string text = readFile(ini);
    EXPECT_NE(text.find("[General]\nMainFrameX=100\n"), std::string::npos) << text;
    EXPECT_NE(text.find("[Settings]\nClientId=me\n"), std::string::npos) << text;

    // A second store reads what the first wrote.
    SettingsStore other;
    other.open(ini);
    EXPECT_EQ(other.readInt("/General/MainFrameX", -1), 100);
}

TEST_F(Settings, ConfigOptionPathIsMadeAbsoluteAndItsFolderIsNotCreated) {
    const std::string dir = file("");
    fs::create_directories(dir);
    const fs::path cwd = fs::current_path();
    // The relative path is resolved against the current directory, which is restored only after
    // the block, once both stores are gone.
    fs::current_path(dir);
    {
        LogCapture logs;
        SettingsStore store;
        // "sub/../velm-local.ini" becomes dir + "velm-local.ini" (dir already ends in "/"), even
        // though "sub" does not exist.
        EXPECT_EQ(store.open("sub/../velm-local.ini"), dir + "velm-local.ini");
        EXPECT_EQ(logs.records().at(0).text, "Using config at " + dir + "velm-local.ini");

        // a folder that does not exist stays so; writes stay in memory and the
        // failed flush is reported, not the write
        SettingsStore missing;
        missing.open(dir + "nowhere/velm.ini");
        EXPECT_TRUE(missing.writeString("/Settings/ClientId", "kept"));
        EXPECT_FALSE(fs::exists(dir + "nowhere"));
        bool reported = false;
        // The write returned true above; the failure shows only as an error-level record.
        for (auto& r : logs.records()) reported |= r.level == int(wxLOG_Error);
        EXPECT_TRUE(reported);
        EXPECT_EQ(missing.readString("/Settings/ClientId", ""), "kept");
        fs::create_directories(dir + "nowhere");
        missing.writeBool("/General/AutoFind", false);  // the next flush that succeeds writes both
        EXPECT_NE(readFile(dir + "nowhere/velm.ini").find("ClientId=kept"), std::string::npos);
    }
    fs::current_path(cwd);
}

TEST_F(Settings, ReadsApplyDefaultsMinimumsAndTheIntegerRule) {
    const std::string ini = file("velm.ini");
    // Each value breaks one parsing rule; the table below gives what each reads as.
    writeFile(ini,
              "[Transport]\nKeepAliveTimeout=5\nKeepAlivePeriod=letters\nCompressionLimit=  12  \n"
              "[General]\nAutoRefreshLookupPeriod=10\nMainFrameX=12abc\nMainFrameY=0x10\nMainFrameWidth=99999999999\n"
              "MainFrameHeight=-2147483648\nAutoFind=2\nEncryptAll=yes\nAdminMode=0\n");
    LogCapture logs;
    SettingsStore store;
    store.open(ini);
    struct {
        const char* key;
        int value;
    } ints[] = {
        {"/Transport/KeepAliveTimeout", 15},         // 5, raised to the minimum
        {"/Transport/KeepAlivePeriod", 3},           // letters: the default
        {"/Transport/CompressionLimit", 12},         // white space around is ignored
        {"/General/AutoRefreshLookupPeriod", 30},    // 10, raised
        {"/General/MainFrameX", -1},                 // trailing letters: default
        {"/General/MainFrameY", -1},                 // hexadecimal: default
        {"/General/MainFrameWidth", 640},            // beyond 32 bits: default
        {"/General/MainFrameHeight", -2147483647 - 1},
        {"/General/PortPowerCycleTime", 3},          // missing
    };
    // Reads go through the catalogue's default and minimum as callers do: KeepAliveTimeout 5
    // against minimum 15 gives 15, while MainFrameHeight keeps INT_MIN because it has no minimum.
    for (const auto& c : ints)
        EXPECT_EQ(store.readIntAtLeast(c.key, SettingsCatalogue::intDefault(c.key), SettingsCatalogue::minimum(c.key)),
                  c.value)
            << c.key;
    // out starts at 7 to show that a failed readLong stores the default (42) rather than leaving
    // out alone.
    long out = 7;
    EXPECT_FALSE(store.readLong("/General/MainFrameX", &out, 42));
    EXPECT_EQ(out, 42);
    EXPECT_TRUE(store.readLong("/Transport/CompressionLimit", &out, 42));
    EXPECT_EQ(out, 12);
    // Here the default and minimum are passed by hand: the stored 5 is raised to 15.
    EXPECT_EQ(store.readLongAtLeast("/Transport/KeepAliveTimeout", 20, 15), 15);

    // Discards the opening record, so the next call holds only what readBool logs.
    logs.records();  // drop the opening record
    EXPECT_TRUE(store.readBool("/General/AutoFind", false));  // 2: true, with a warning
    auto records = logs.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, int(wxLOG_Warning));
    EXPECT_EQ(records[0].text, "Invalid value 2 for a boolean key \"/General/AutoFind\" in config file.");
    // A word is neither true nor false: the given default is returned with no warning, unlike "2",
    // which reads as true and warns.
    EXPECT_FALSE(store.readBool("/General/EncryptAll", false));  // a word: the default
    EXPECT_TRUE(store.readBool("/General/EncryptAll", true));
    EXPECT_FALSE(store.readBool("/General/AdminMode", true));
    EXPECT_TRUE(logs.records().empty());
}

TEST_F(Settings, StringsExpandVariablesExceptPasswordValues) {
    const std::string ini = file("velm.ini");
    // The file holds two backslashes, which read back as one.
    writeFile(ini,
              "[General]\nSSLCAFile=%USERPROFILE%\\\\ca.pem\nHotKeys=${VELM_TEST_VAR}/$NO_SUCH_VAR_X\n"
              "PresavedPasswords=SN.3,pa$VELM_TEST_VAR%USERPROFILE%\n");
    // Variables are set before the store opens, and one is left unset so it stays as written.
    setenv("USERPROFILE", "/home/someone", 1);
    unsetenv("NO_SUCH_VAR_X");
    setenv("VELM_TEST_VAR", "value", 1);
    SettingsStore store;
    store.open(ini);
    EXPECT_EQ(store.readString("/General/SSLCAFile", ""), "/home/someone\\ca.pem");
    EXPECT_EQ(store.readString("/General/HotKeys", ""), "value/$NO_SUCH_VAR_X");
    EXPECT_EQ(store.readString("/General/PresavedPasswords", ""), "SN.3,pa$VELM_TEST_VAR%USERPROFILE%");
    wxString out = "untouched";
    // Without a default a missing key returns false and leaves out as it was; with one, out gets
    // the default, expanded.
    EXPECT_FALSE(store.readString("/General/Missing", &out));
    EXPECT_EQ(out, "untouched");
    EXPECT_FALSE(store.readString("/General/Missing", &out, "$VELM_TEST_VAR"));
    EXPECT_EQ(out, "value");  // the default is expanded too
    // a password written with "$" reads back as written
    store.writeString("/General/PresavedPasswords", "SN.4,$HOME");
    EXPECT_EQ(store.readString("/General/PresavedPasswords", ""), "SN.4,$HOME");
}

TEST(ExpandVariables, FollowsTheSettingsFileRules) {
    setenv("VELM_A", "alpha", 1);
    unsetenv("VELM_UNSET");
    struct {
        const char* text;
        const char* expanded;
    } cases[] = {
        {"%VELM_A%", "alpha"},         {"$VELM_A/x", "alpha/x"},     {"${VELM_A}x", "alphax"},
        {"$(VELM_A).", "alpha."},      {"%VELM_UNSET%", "%VELM_UNSET%"}, {"${VELM_UNSET}", "${VELM_UNSET}"},
        {"$VELM_UNSET", "$VELM_UNSET"}, {"100% sure", "100% sure"},   {"%%", "%%"},
        {"\\%VELM_A%", "%VELM_A%"},    {"\\$VELM_A", "$VELM_A"},     {"C:\\dir\\file", "C:\\dir\\file"},
        {"${VELM_A", "alpha"},         {"$", "$"},                   {"a%VELM_A%b%VELM_A%", "aalphabalpha"},
    };
    // By these cases, unset variables stay as written, a backslash before "%" or "$" is removed
    // and stops expansion, and "${VELM_A" with no closing brace still expands.
    for (const auto& c : cases) EXPECT_EQ(SettingsStore::expandVariables(c.text), c.expanded) << c.text;
}

TEST_F(Settings, FileEncodingIsDetectedAndWrittenAsUtf8) {
    // A value in ISO-8859-1, in UTF-8 after a byte-order mark, and one holding a
    // sequence above U+10FFFF (which must read as U+FFFD and save again).
    struct Case {
        const char* name;
        std::string bytes;
        wxString value;
        std::string written;
    };
    const Case cases[] = {
        {"latin1", "[Hubs]\nSN1=B\xFCro\n", wxString::FromUTF8("B\xC3\xBCro"), "SN1=B\xC3\xBCro\n"},
        {"bom", "\xEF\xBB\xBF[Hubs]\nSN1=B\xC3\xBCro\n", wxString::FromUTF8("B\xC3\xBCro"), "SN1=B\xC3\xBCro\n"},
        {"beyond", "[Hubs]\nSN1=B\xF4\xB3\x96\x8Cro\n", wxString(L"B\uFFFDro"), "SN1=B\xEF\xBF\xBDro\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = file(std::string(c.name) + ".ini");
        writeFile(path, c.bytes);
        // AssertCapture counts toolkit assertions raised while the store reads or writes the file;
        // the count must stay 0.
        AssertCapture asserts;
        SettingsStore store;
        store.open(path);
        EXPECT_EQ(store.readString("/Hubs/SN1", ""), c.value);
        // The write flushes, so the whole file is rewritten in UTF-8.
        store.writeString("/Hubs/SN2", wxString::FromUTF8("\xE4\xB8\xAD"));
        const std::string text = readFile(path);
        // rfind(x, 0) checks only the start of the file: no byte-order mark is written back, even
        // when the input began with one.
        EXPECT_EQ(text.rfind("\xEF\xBB\xBF", 0), std::string::npos);
        EXPECT_NE(text.find(c.written), std::string::npos) << text;
        EXPECT_NE(text.find("SN2=\xE4\xB8\xAD\n"), std::string::npos) << text;
        EXPECT_EQ(asserts.failures(), 0) << asserts.last();
    }
}

// A section written twice (by hand, or by two tools) is read as one section, with
// a line of the store's own instead of a failed assertion of the toolkit; writes
// after it keep every entry.
TEST_F(Settings, ARepeatedSectionIsReadAsOneWithoutAnAssertion) {
    const std::string path = file("repeated.ini");
    // "[general]" differs from "[General]" only in letter case and is read as the same section, so
    // B is found under /General.
    writeFile(path, "[General]\nA=1\n[Hubs]\nSN1=desk\n[general]\nB=2\n[General]\nC=3\n");
    // The check below expects no captured text to begin with "assert:".
    const wxAssertHandler_t previous = wxSetAssertHandler(&assertHandler);
    LogCapture log;
    {
        SettingsStore store;
        store.open(path);
        EXPECT_EQ(store.readString("/General/A", ""), "1");
        EXPECT_EQ(store.readString("/General/B", ""), "2");
        EXPECT_EQ(store.readString("/General/C", ""), "3");
        EXPECT_TRUE(store.writeString("/General/D", "4"));
        EXPECT_TRUE(store.writeString("/General/A", "5"));
    }
    std::vector<std::string> texts;
    for (const auto& r : log.records()) texts.push_back(r.text.utf8_string());
    // The previous handler comes back only after the records have been copied.
    wxSetAssertHandler(previous);
    for (const auto& t : texts) EXPECT_EQ(t.rfind("assert:", 0), std::string::npos) << t;
    EXPECT_NE(std::find_if(texts.begin(), texts.end(),
                           [](const std::string& t) { return t.find("more than once") != std::string::npos; }),
              texts.end());

    // Reopening shows the rewrite merged the sections: A holds its new value 5, and B, C, D and
    // the Hubs entry all survive.
    SettingsStore again;
    again.open(path);
    for (const auto& [key, value] : {std::pair{"A", "5"}, {"B", "2"}, {"C", "3"}, {"D", "4"}})
        EXPECT_EQ(again.readString(wxString("/General/") + key, ""), value) << key << "\n" << readFile(path);
    EXPECT_EQ(again.readString("/Hubs/SN1", ""), "desk");
}

TEST_F(Settings, ResetGroupDeletionAndDeleteOnExitRemoveTheFile) {
    const std::string ini = file("velm.ini");
    SettingsStore store;
    store.open(ini);
    store.writeString("/AutoShare/All", "1");
    store.writeString("/AutoConnect/SN.3", "1");
    store.writeString("/Hubs/SN", "nick");
    // The groups are deleted in memory and on disk; the Hubs group is kept.
    store.deleteGroups({"/AutoShare", "/AutoConnect"});
    EXPECT_EQ(store.readString("/AutoShare/All", "0"), "0");
    EXPECT_EQ(store.readString("/Hubs/SN", ""), "nick");
    EXPECT_EQ(readFile(ini).find("AutoShare"), std::string::npos);

    store.reset();
    // reset empties the store and removes the file.
    EXPECT_FALSE(fs::exists(ini));  // no file until the next flushing write
    EXPECT_EQ(store.readString("/Hubs/SN", ""), "");
    store.writeBool("/General/AutoFind", true);
    EXPECT_TRUE(fs::exists(ini));

    // teardown with delete-on-exit: flushed, then deleted with everything in it
    store.writeInt("/General/MainFrameX", 5, false);
    store.flush();
    EXPECT_NE(readFile(ini).find("MainFrameX=5"), std::string::npos);
    // With delete-on-exit set, close removes the file; after close, writes return false and reads
    // give the default.
    store.deleteAll();
    store.close();
    EXPECT_FALSE(fs::exists(ini));
    EXPECT_FALSE(store.writeString("/Hubs/SN", "after close"));
    EXPECT_EQ(store.readInt("/General/MainFrameX", -1), -1);
}

// Worker threads and the event loop use the store at once; keeping several
// operations together under the lock, nested calls included, must not tear.
TEST_F(Settings, ConcurrentUseUnderTheLockIsConsistentAndNestedCallsProceed) {
    SettingsStore store;
    store.open(file("velm.ini"));
    std::atomic<bool> torn{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&store, t] {
            for (int i = 0; i < 100; ++i) {
                // The lock keeps both writes together; every tenth pass flushes, so file saves
                // happen under contention.
                NestableLock together(store.lock());
                store.writeInt("/Test/A", t * 1000 + i, false);
                store.writeInt("/Test/B", t * 1000 + i, i % 10 == 0);
            }
        });
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&store, &torn] {
            for (int i = 0; i < 200; ++i) {
                NestableLock together(store.lock());
                // Each writer sets A and B to the same t*1000+i (thread 2, pass 5 gives 2005), so
                // a reader holding the lock must always see them equal.
                if (store.readInt("/Test/A", -1) != store.readInt("/Test/B", -1)) torn = true;
            }
        });
    for (auto& th : threads) th.join();
    EXPECT_FALSE(torn);

    // The store's own calls still proceed while this thread already holds its lock.
    NestableLock held(store.lock());
    EXPECT_TRUE(store.writeString("/Test/C", "nested"));  // would deadlock on a plain mutex
    EXPECT_EQ(store.readString("/Test/C", ""), "nested");
}

TEST(VirtualPortAssigned, FindsTheExactHubAndPort) {
    StoreApplication app;
    app.store.open(testenv::path("vport/velm.ini"));
    struct {
        const char* setting;
        bool found;
    } cases[] = {{"5=H.3", true}, {"4=X.1,5=H.3", true}, {"5=H.31", false}, {"5=XH.3", false}, {"", false}};
    for (const auto& c : cases) {
        app.configWriteString("/General/AssignedVirtualPorts", c.setting);
        EXPECT_EQ(app.isVirtualPortAssigned("H", 3), c.found) << c.setting;
    }
}
