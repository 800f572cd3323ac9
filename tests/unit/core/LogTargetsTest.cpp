/*
 * Drives the program's log targets through the toolkit's logging calls. FileCustomLog writes UTF-8
 * lines with UTC time stamps ending in CR LF, rotates once the file is over its limit, falls back
 * to a default path and sends each record to the viewer as an ID_LOG_ITEM event. MemoryCustomLog
 * only feeds the viewer, and WindowsEventLog writes to syslog. The fixture's BusRecorder collects
 * posted events, so a test can count them by id, and lines() splits file text into time stamp,
 * level prefix and text. Several tests log from many threads to check that records stay whole and
 * in order and are never lost while targets change.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <wx/defs.h>
#include <wx/log.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "manager/core/FileCustomLog.h"
#include "manager/core/LogFunctions.h"
#include "manager/core/LogItemEvent.h"
#include "manager/core/MemoryCustomLog.h"
#include "manager/core/ThreadLogging.h"
#include "manager/core/WindowsEventLog.h"
#include "manager/events/MessageBoxEvent.h"
#include "tests/support/ActiveLogTarget.h"
#include "tests/support/BusRecorder.h"
#include "tests/support/FileText.h"
#include "tests/support/SyslogCapture.h"
#include "tests/support/TestEnv.h"

namespace fs = std::filesystem;

namespace {

// Exposes the record entry point for the one level that the toolkit's own
// functions would end the process with.
class OpenFileLog : public FileCustomLog {
public:
    using FileCustomLog::DoLogRecord;
    using FileCustomLog::FileCustomLog;
};

// One file line: a time stamp to the second, a space, one of four level prefixes padded to seven
// characters, the text up to a carriage return, then CR LF. The text may hold a bare line feed, so
// a record of two lines is still one match.
const std::regex kLine(R"((\d{4}-\d\d-\d\d \d\d:\d\d:\d\d) (INFO  :|WARN  :|ERROR :|FATAL :)([^\r]*)\r\n)");

// Each line as {whole, time stamp, prefix, text}.
std::vector<std::array<std::string, 4>> lines(const std::string& text) {
    std::vector<std::array<std::string, 4>> out;
    // Bytes that match no line are skipped without any report, so tests that need every line to
    // parse also compare counts.
    for (auto it = std::sregex_iterator(text.begin(), text.end(), kLine); it != std::sregex_iterator(); ++it)
        out.push_back({(*it)[0], (*it)[1], (*it)[2], (*it)[3]});
    return out;
}

class LogTargets : public ::testing::Test {
protected:
    // Each test gets its own folder, named after the test, so files left by one test cannot affect
    // another. The default path lies in a subfolder, and the first test expects the target to
    // create that subfolder.
    void SetUp() override {
        folder = testenv::path("logs-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        defaultPath = folder + "/Velmora/velm.log";
    }
    BusRecorder bus;
    std::string folder;
    std::string defaultPath;
};

}  // namespace

TEST_F(LogTargets, FileLinesCarryUtcTimePrefixAndUnchangedText) {
    // Local time far from UTC, so a local time stamp would show.
    const char* oldTz = std::getenv("TZ");
    // In POSIX TZ rules "XYZ-10" is ten hours east of UTC, so a local hour would differ from the
    // UTC hour checked below.
    setenv("TZ", "XYZ-10", 1);
    tzset();
    {
        // The same path is given as both the requested and the default path, so there is no
        // fallback here.
        OpenFileLog log(defaultPath, defaultPath);
        ActiveLogTarget active(&log);
        // Opening the log created the missing folder with permissions for its owner only (0700).
        EXPECT_EQ(fs::status(folder + "/Velmora").permissions() & fs::perms::all, fs::perms::owner_all);

        wxLogMessage("plain %d", 1);
        wxLogWarning("warned");
        wxLogError("%s", "100% sure\nsecond line");
        wxLogGeneric(wxLOG_Status, "status");
        // wxLogFatalError would end the process, so the fatal level is passed straight to
        // DoLogRecord with a given origin; its function name is checked on the viewer event below.
        log.DoLogRecord(wxLOG_FatalError, "fatal", wxLogRecordInfo("f.cpp", 9, "fn", "c"));
        wxLogMessage("%s", wxString::FromUTF8("gr\xC3\xBC\xC3\x9F"));

        const std::string text = readFile(defaultPath);
        EXPECT_EQ(text.find("\xEF\xBB\xBF"), std::string::npos);  // no byte-order mark
        EXPECT_NE(text.find("INFO  :gr\xC3\xBC\xC3\x9F\r\n"), std::string::npos);
        // The text is written as logged: a '%' passed through "%s" stays a single '%', and the
        // inner line feed is not turned into CR LF. Only the end of the record gets CR LF.
        EXPECT_NE(text.find("ERROR :100% sure\nsecond line\r\n"), std::string::npos);
        auto l = lines(text);
        // Seven lines: the opening "Logging to" line and the six records. The two-line error
        // counts once, because kLine allows a bare line feed inside the text.
        ASSERT_EQ(l.size(), 7u) << text;
        EXPECT_EQ(l[0][2], "INFO  :");
        EXPECT_EQ(l[0][3], "Logging to " + defaultPath);
        EXPECT_EQ(l[1][2] + l[1][3], "INFO  :plain 1");
        EXPECT_EQ(l[2][2] + l[2][3], "WARN  :warned");
        // A status record is written with the INFO prefix.
        EXPECT_EQ(l[4][2] + l[4][3], "INFO  :status");
        EXPECT_EQ(l[5][2] + l[5][3], "FATAL :fatal");

        std::time_t now = std::time(nullptr);
        std::tm utc{};
        gmtime_r(&now, &utc);
        char expected[32];
        // Only the date and hour are compared. With TZ ten hours away, a local time stamp would
        // fail this check.
        std::strftime(expected, sizeof expected, "%Y-%m-%d %H", &utc);
        EXPECT_EQ(l[1][1].substr(0, 13), expected);

        // the viewer sees every record with its level, text and origin
        auto items = bus.withId(ID_LOG_ITEM);
        // Six events, one per record; the opening line is not sent. Index 4 is the fatal record
        // and index 2 the error.
        ASSERT_EQ(items.size(), 6u);
        auto fatal = items[4].GetPayload<LogItemEvent>();
        EXPECT_EQ(fatal.level, int(wxLOG_FatalError));
        EXPECT_EQ(fatal.text, "fatal");
        EXPECT_STREQ(fatal.info.func, "fn");
        EXPECT_EQ(items[2].GetPayload<LogItemEvent>().level, int(wxLOG_Error));
    }
    // TZ is restored so later tests see the original zone; tzset makes the C library read it
    // again.
    if (oldTz) setenv("TZ", oldTz, 1); else unsetenv("TZ");
    tzset();
}

TEST_F(LogTargets, FileRotatesOnlyAboveTheLimit) {
    const std::string path = folder + "/rot.log";
    fs::create_directories(folder);
    // Fill the file so that it holds exactly the limit after the opening line.
    const std::string opening = "2000-01-01 00:00:00 INFO  :Logging to " + path + "\r\n";
    {
        std::ofstream f(path, std::ios::binary);
        // opening.size() is the byte count of the line the target adds when it opens the file.
        // With this fill, the file holds exactly kRotateAbove bytes after opening.
        f << std::string(FileCustomLog::kRotateAbove - opening.size(), 'x');
    }
    FileCustomLog log(path, defaultPath);
    ActiveLogTarget active(&log);
    ASSERT_EQ(fs::file_size(path), uint64_t(FileCustomLog::kRotateAbove));
    wxLogMessage("at the limit");  // exactly 32768 bytes: not rotated
    EXPECT_FALSE(fs::exists(path + ".0"));
    const std::string before = readFile(path);

    // The file is now over the limit, so before this record is written the whole file moves to
    // ".0" and a new file starts with its own opening line. That is why the new file holds two
    // lines.
    wxLogMessage("after the limit");
    ASSERT_TRUE(fs::exists(path + ".0"));
    EXPECT_EQ(readFile(path + ".0"), before);
    auto fresh = lines(readFile(path));
    ASSERT_EQ(fresh.size(), 2u);
    EXPECT_EQ(fresh[0][3], "Logging to " + path);
    EXPECT_EQ(fresh[1][3], "after the limit");
    // getLogText joins the rotated file and the current one, older first.
    EXPECT_EQ(log.getLogText(), wxString::FromUTF8(before + readFile(path)));

    // the next rotation replaces the older ".0"
    wxLogMessage("%s", std::string(FileCustomLog::kRotateAbove, 'y'));
    wxLogMessage("third file");
    EXPECT_EQ(readFile(path + ".0").find("at the limit"), std::string::npos);
    EXPECT_NE(readFile(path).find("third file"), std::string::npos);
}

TEST_F(LogTargets, FileFallsBackToTheDefaultPathThenStopsWritingToFiles) {
    fs::create_directories(folder);
    // A regular file named blocker makes every path below it fail with ENOTDIR.
    std::ofstream(folder + "/blocker") << "a file where a folder is needed";
    const std::string bad = folder + "/blocker/sub/velm.log";
    {
        FileCustomLog log(bad, defaultPath);
        ActiveLogTarget active(&log);
        auto boxes = bus.withId(ID_SINGLE_MESSAGE_BOX);
        ASSERT_EQ(boxes.size(), 1u);
        auto box = boxes[0].GetPayload<MessageBoxEvent>();
        // The failure is reported in one message box with the open's error number, and the target
        // switches to the default path.
        EXPECT_EQ(box.text, wxString::Format("The log file %s cannot be opened (%d)", bad, ENOTDIR));
        EXPECT_EQ(box.style, wxOK | wxICON_ERROR);
        EXPECT_EQ(log.currentLogPath(), defaultPath);
        wxLogMessage("to the default file");
        EXPECT_NE(readFile(defaultPath).find("INFO  :to the default file\r\n"), std::string::npos);
    }
    // The first target's events are delivered and dropped, so the counts below see only the second
    // target.
    bus.dispatch();
    bus.events.clear();
    {
        const std::string badDefault = folder + "/blocker/default.log";
        FileCustomLog log(bad, badDefault);
        ActiveLogTarget active(&log);
        auto boxes = bus.withId(ID_SINGLE_MESSAGE_BOX);
        // Both paths fail, so there is one box for each; the second names the default path, and
        // the target stops writing files.
        ASSERT_EQ(boxes.size(), 2u);
        EXPECT_TRUE(boxes[1].GetPayload<MessageBoxEvent>().text.Contains(badDefault));
        EXPECT_TRUE(log.isDisabled());
        wxLogMessage("only for the viewer");
        auto items = bus.withId(ID_LOG_ITEM);
        ASSERT_EQ(items.size(), 1u);
        EXPECT_EQ(items[0].GetPayload<LogItemEvent>().text, "only for the viewer");
        const wxString text = log.getLogText();
        // A disabled target's text is a single ERROR line that names the requested path, not the
        // default.
        EXPECT_TRUE(std::regex_match(std::string(text.utf8_str()),
                                     std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d ERROR :Unable to log to file )" +
                                                std::string(bad) + "!\r\n")))
            << text;
        log.clearLog();  // nothing to clear
        EXPECT_TRUE(log.isDisabled());
    }
}

TEST_F(LogTargets, ClearRequestEmptiesBothFiles) {
    const std::string path = folder + "/clear.log";
    FileCustomLog log(path, defaultPath);
    ActiveLogTarget active(&log);
    // One record over the limit and one more produce a rotated ".0" file for the clear request to
    // remove.
    wxLogMessage("%s", std::string(FileCustomLog::kRotateAbove, 'z'));
    wxLogMessage("rotated");
    ASSERT_TRUE(fs::exists(path + ".0"));

    // The clear request goes out as an event. After dispatch the target has deleted ".0" and
    // restarted the current file, leaving only its opening line.
    appevents::post(ID_CLEAR_LOG);
    bus.dispatch();
    EXPECT_FALSE(fs::exists(path + ".0"));
    auto l = lines(readFile(path));
    ASSERT_EQ(l.size(), 1u);
    EXPECT_EQ(l[0][3], "Logging to " + path);
    EXPECT_TRUE(bus.withId(ID_CLEAR_LOG).empty());  // consumed by the target
}

// Records from several threads at once: every line whole, none lost.
TEST_F(LogTargets, FileKeepsConcurrentRecordsWhole) {
    const std::string path = folder + "/threads.log";
    // This target is never made active, and records go straight to DoLogRecord from eight threads,
    // so whole lines depend on the target's own locking.
    OpenFileLog log(path, defaultPath);
    std::vector<std::thread> threads;
    // 480 records stay below two files' worth, so none is rotated away
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&log, t] {
            for (int i = 0; i < 60; ++i)
                log.DoLogRecord(wxLOG_Message, wxString::Format("thread %d record %d", t, i), wxLogRecordInfo());
        });
    for (auto& th : threads) th.join();
    // Rotated file first, then the current one, which keeps records in writing order.
    const std::string text = readFile(path + ".0") + readFile(path);
    size_t records = 0;
    for (const auto& m : lines(text)) records += m[3].rfind("thread ", 0) == 0;
    EXPECT_EQ(records, 480u);
    // Records hold no inner line feed, so every line feed must end a matched line; a torn or mixed
    // record would leave a line feed outside any match.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), static_cast<long>(lines(text).size()));
}

// The program's threads and the main thread take turns logging; nobody flushes.
// Each record is in the file when its log call returns (the file stamps the time
// of writing, so a late write is a wrong time), and the file holds the records in
// the order they were logged, whichever thread logged them. The viewer gets them
// all too.
TEST_F(LogTargets, RecordsOfEveryThreadAreInTheFileWhenLoggedAndInOrder) {
    const std::string path = folder + "/turns.log";
    OpenFileLog log(path, defaultPath);
    ActiveLogTarget active(&log);
    constexpr int kWorkers = 3;
    // Steps go round-robin: taker t logs steps t, t+4, t+8 and t+12. The main thread, taker 3,
    // logs 3, 7, 11 and 15, for 16 steps in all.
    constexpr int kSteps = 4 * (kWorkers + 1);  // the main thread is taker kWorkers

    std::mutex lock;
    std::condition_variable turnTaken;
    int turn = 0;
    std::vector<int> lateSteps;
    auto takeTurns = [&](int taker) {
        for (int step = taker; step < kSteps; step += kWorkers + 1) {
            std::unique_lock<std::mutex> guard(lock);
            // Waits until turn equals this step. After ten seconds the taker returns, leaving turn
            // short of kSteps, which is reported below.
            if (!turnTaken.wait_for(guard, std::chrono::seconds(10), [&] { return turn == step; })) return;
            wxLogMessage("step %d", step);
            // The file is read while this thread still holds the turn, so the record must already
            // be on disk when wxLogMessage returns.
            if (readFile(path).find(wxString::Format("INFO  :step %d\r\n", step).ToStdString()) == std::string::npos)
                lateSteps.push_back(step);
            ++turn;
            turnTaken.notify_all();
        }
    };
    std::vector<platform::Thread> workers;
    // Three workers take turns 0, 1 and 2, and the main thread then takes turn 3 itself.
    for (int w = 0; w < kWorkers; ++w) workers.push_back(startLoggingThread(takeTurns, w));
    takeTurns(kWorkers);
    for (auto& w : workers) w.join();

    EXPECT_EQ(turn, kSteps);
    EXPECT_TRUE(lateSteps.empty()) << "first record not in the file when logged: step " << lateSteps.front();
    std::vector<std::string> order, expected;
    for (const auto& l : lines(readFile(path)))
        if (l[3].rfind("step ", 0) == 0) order.push_back(l[3]);
    for (int step = 0; step < kSteps; ++step) expected.push_back("step " + std::to_string(step));
    EXPECT_EQ(order, expected);
    // One viewer event for each step, since the opening line is not sent.
    EXPECT_EQ(bus.withId(ID_LOG_ITEM).size(), static_cast<size_t>(kSteps));
}

// A target that is replaced and destroyed while threads log: a record either
// reaches a target that is still whole or takes the toolkit's way to the next
// one; none is lost and nothing touches a destroyed target.
TEST_F(LogTargets, TargetsReplacedWhileThreadsLog) {
    std::unique_ptr<MemoryCustomLog> current = std::make_unique<MemoryCustomLog>();
    // The previous target is kept so it can be restored at the end.
    wxLog* previous = wxLog::SetActiveTarget(current.get());
    std::atomic<bool> stop{false};
    std::atomic<int> logged{0};
    std::vector<platform::Thread> workers;
    for (int w = 0; w < 3; ++w)
        workers.push_back(startLoggingThread([&] {
            while (!stop) {
                wxLogMessage("busy");
                ++logged;
            }
        }));
    // Two hundred times, a new target is installed before the old one is destroyed, while three
    // threads log without pause.
    for (int round = 0; round < 200; ++round) {
        auto next = std::make_unique<MemoryCustomLog>();
        wxLog::SetActiveTarget(next.get());
        current = std::move(next);  // the old one goes while records may be on their way to it
    }
    stop = true;
    for (auto& w : workers) w.join();
    wxLog::FlushActive();  // records that took the toolkit's way
    wxLog::SetActiveTarget(previous);
    current.reset();
    // logged grows only after each wxLogMessage returns, and the workers are joined before this
    // check, so a record that was lost or sent twice makes the counts differ.
    EXPECT_EQ(bus.withId(ID_LOG_ITEM).size(), static_cast<size_t>(logged.load()));
}

TEST_F(LogTargets, MemoryTargetOnlyFeedsTheViewer) {
    MemoryCustomLog log;
    ActiveLogTarget active(&log);
    wxLogWarning("kept by the viewer");
    auto items = bus.withId(ID_LOG_ITEM);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].GetPayload<LogItemEvent>().level, int(wxLOG_Warning));
    // A memory target keeps no text; its records exist only as viewer events.
    EXPECT_EQ(log.getLogText(), "");

    appevents::post(ID_CLEAR_LOG);
    // With no files to empty, the clear request is answered with a single ID_LOG_CLEARED event.
    EXPECT_EQ(bus.withId(ID_LOG_CLEARED).size(), 1u);
}

TEST_F(LogTargets, AssertionsBecomeInformationRecords) {
    MemoryCustomLog log;
    ActiveLogTarget active(&log);
    // Called directly first, with '%' in the message, to show that the text is kept literally and
    // not used as a format. It is then installed as the toolkit's handler so that wxFAIL_MSG
    // reaches it too.
    assertHandler("file.cpp", 12, "func", "x > 0", "100% %s");
    wxAssertHandler_t previous = wxSetAssertHandler(assertHandler);
    wxFAIL_MSG("50% done");
    wxSetAssertHandler(previous);

    auto items = bus.withId(ID_LOG_ITEM);
    ASSERT_EQ(items.size(), 2u);
    auto first = items[0].GetPayload<LogItemEvent>();
    EXPECT_EQ(first.level, int(wxLOG_Message));
    // File, line, function, condition and message are joined with commas at the information level,
    // and the recorded origin is the handler itself.
    EXPECT_EQ(first.text, "assert:file.cpp,12,func,x > 0,100% %s");
    EXPECT_STREQ(first.info.func, "assertHandler");
    EXPECT_TRUE(items[1].GetPayload<LogItemEvent>().text.EndsWith(",50% done"));
}

TEST_F(LogTargets, EventLogTargetReportsToSyslog) {
    auto records = testenv::captureSyslog([] {
        WindowsEventLog log;
        wxLog* previous = wxLog::SetActiveTarget(&log);
        wxLogWarning("a warning");
        wxLogError("an error");
        wxLogMessage("%s", "100% information");
        wxLog::SetActiveTarget(previous);
        writeEventLogEntry("CreateThread (serviceMain) failed, error 12", 1);
    });
    // captureSyslog returns no value when it cannot capture on this machine, and the test is then
    // skipped rather than failed.
    if (!records) GTEST_SKIP() << "no private mount namespace on this machine";
    ASSERT_EQ(records->size(), 4u);
    // Syslog priority is facility * 8 + severity: 30 = 3 * 8 + 6 (daemon, info) and 27 = 3 * 8 + 3
    // (daemon, err).
    const std::string expected[] = {"<30>", "<27>", "<30>", "<27>"};  // warnings go as information
    const std::string texts[] = {"a warning", "an error", "100% information",
                                 "CreateThread (serviceMain) failed, error 12"};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ((*records)[i].rfind(expected[i], 0), 0u) << (*records)[i];
        EXPECT_NE((*records)[i].find("Orvanto Velmora Manager["), std::string::npos);
        // Each entry ends with the text unchanged, so the '%' in "100% information" passes through
        // unformatted.
        EXPECT_EQ((*records)[i].substr((*records)[i].size() - texts[i].size()), texts[i]);
    }

    WindowsEventLog log;
    // This target keeps a fixed redirect notice as its text, and the clear request below produces
    // neither ID_LOG_CLEARED nor any viewer item.
    EXPECT_EQ(log.getLogText(), "This log has been redirected to Windows Event Log");
    appevents::post(ID_CLEAR_LOG);
    EXPECT_TRUE(bus.withId(ID_LOG_CLEARED).empty());
    EXPECT_TRUE(bus.withId(ID_LOG_ITEM).empty());
}

// eventText cuts text to 1023 UTF-16 units. When the cut would split a surrogate pair, the whole
// character is dropped: 1022 'b's followed by a character outside the basic plane give 1022 units,
// not 1023.
TEST(WindowsEventLogText, CutsToTheEventBufferWithoutSplittingACharacter) {
    EXPECT_EQ(WindowsEventLog::eventText("short"), "short");
    const wxString a(wxUniChar('a'), 1500);
    EXPECT_EQ(WindowsEventLog::eventText(a).length(), 1023u);
    // 1022 units and then a character that needs two
    const wxString astral = wxString(wxUniChar('b'), 1022) + wxString(wxUniChar(0x1F600)) + "c";
    EXPECT_EQ(WindowsEventLog::eventText(astral), wxString(wxUniChar('b'), 1022));
}
