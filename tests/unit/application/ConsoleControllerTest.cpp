// The window-less controller against the local application: message boxes become
// message-level log records holding the text as it stands, and a refresh marks
// the next full-state document and asks every lookup service to refresh.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>
#include <wx/log.h>

#include "manager/events/AppEvents.h"
#include "manager/events/LookupStateControlEvent.h"
#include "manager/events/MessageBoxEvent.h"
#include "manager/service/ConsoleController.h"
#include "tests/support/BusRecorder.h"
#include "tests/support/TestEnv.h"
#include "tests/unit/application/TestApplication.h"

namespace {

// Keeps every record with the names it was logged under.
class RecordLog : public wxLog {
public:
    struct Record {
        wxLogLevel level;
        wxString text, component, function;
    };
    std::vector<Record> records;

protected:
    // The message is stored as it was passed, together with the component and function from the
    // record info, so a test can tell which handler logged it.
    void DoLogRecord(wxLogLevel level, const wxString& msg, const wxLogRecordInfo& info) override {
        records.push_back({level, msg, info.component, info.func});
    }
};

class ConsoleControllerTest : public testing::Test {
protected:
    // Each test starts from an empty folder holding only a minimal settings file. The log target
    // is swapped in before the controller is built, and the log level is set to wxLOG_Max so that
    // no level is filtered until a test lowers it.
    void SetUp() override {
        const std::string folder = testenv::path("console-controller");
        std::filesystem::remove_all(folder);
        std::filesystem::create_directories(folder);
        std::ofstream(folder + "/velm.ini") << "[General]\nEncryptAll=0\n";
        app = std::make_unique<TestApplication>(components);
        app->configPath = folder + "/velm.ini";
        app->initializeAndLoadConfig();
        log = new RecordLog;
        previous = wxLog::SetActiveTarget(log);
        wxLog::SetLogLevel(wxLOG_Max);
        controller = std::make_unique<ConsoleController>(*app);
    }
    // The controller is released before the previous log target is restored. SetActiveTarget hands
    // back the RecordLog, which is then deleted here.
    void TearDown() override {
        controller.reset();
        delete wxLog::SetActiveTarget(previous);
    }

    // A refresh carries no payload, while a message box carries its text. The bus is dispatched at
    // once, so the handlers have run by the time post returns.
    void post(int id, const wxString& text = wxString()) {
        if (id == ID_REFRESH)
            appevents::post(id);
        else
            appevents::post(id, MessageBoxEvent(text, 4));
        bus.dispatch();
    }

    // Returns whatever reached the bus past every handler, and empties the bus for the next check.
    std::vector<wxThreadEvent> taken() {
        bus.dispatch();
        std::vector<wxThreadEvent> out;
        out.swap(bus.events);
        return out;
    }

    BusRecorder bus;
    TestComponents components;
    std::unique_ptr<TestApplication> app;
    RecordLog* log = nullptr;
    wxLog* previous = nullptr;
    std::unique_ptr<ConsoleController> controller;
};

TEST_F(ConsoleControllerTest, MessageBoxesAreLoggedAsTheyStand) {
    struct Case {
        int id;
        const char* function;
    };
    const Case cases[] = {{ID_SINGLE_MESSAGE_BOX, "handleDisplaySingleMessageBox"},
                          {ID_COALESCABLE_MESSAGE_BOX, "handleDisplayCoalescableMessageBox"}};
    // The texts include printf-style percent sequences, an empty string and a line break. Each
    // must be logged unformatted, as a single record.
    const wxString texts[] = {"You were just kicked off 'Printer %s %d 100%'", "", "first line\nsecond line"};
    for (const Case& c : cases) {
        for (const wxString& text : texts) {
            SCOPED_TRACE(c.function + (" / " + text));
            log->records.clear();
            post(c.id, text);
            ASSERT_EQ(log->records.size(), 1u);
            EXPECT_EQ(log->records[0].level, wxLOG_Message);
            EXPECT_EQ(log->records[0].text, text);
            EXPECT_EQ(log->records[0].component, "ConsoleController");
            EXPECT_STREQ(log->records[0].function, c.function);
            // The controller consumes message-box events, so nothing reaches the recorded bus.
            EXPECT_TRUE(taken().empty());  // not passed on
        }
    }
    // Below the message level nothing is written.
    log->records.clear();
    // wxLOG_Warning ranks below wxLOG_Message, so message-level records are filtered out before
    // they reach the target.
    wxLog::SetLogLevel(wxLOG_Warning);
    post(ID_SINGLE_MESSAGE_BOX, "quiet");
    EXPECT_TRUE(log->records.empty());
}

// Two refreshes post two lookup requests. The full-state mark is not counted, though: the first
// getFullState after them contains clear_connections, and that read clears it.
TEST_F(ConsoleControllerTest, EachRefreshAsksTheLookupsAndMarksTheNextFullStateOnce) {
    post(ID_REFRESH);
    post(ID_REFRESH);
    const auto events = taken();
    ASSERT_EQ(events.size(), 2u);
    for (const auto& e : events) {
        EXPECT_EQ(e.GetId(), ID_LOOKUP_STATE_CONTROL);
        const auto p = appevents::payload<LookupStateControlEvent>(e);
        ASSERT_TRUE(p.has_value());
        EXPECT_EQ(p->name, "");  // every lookup service
        EXPECT_EQ(p->state, 2);
    }
    EXPECT_TRUE(app->getFullState().Contains("clear_connections"));
    EXPECT_FALSE(app->getFullState().Contains("clear_connections"));
}

// After stop the controller handles nothing. All three events pass through unchanged, no lookup
// request appears, and clearConnections stays false.
TEST_F(ConsoleControllerTest, AfterStopNothingReachesIt) {
    controller->start();
    controller->stop();
    post(ID_SINGLE_MESSAGE_BOX, "one");
    post(ID_COALESCABLE_MESSAGE_BOX, "two");
    post(ID_REFRESH);
    for (const auto& r : log->records) EXPECT_NE(r.component, "ConsoleController") << r.text;
    const auto events = taken();
    ASSERT_EQ(events.size(), 3u);  // each went past to the bus's other handlers
    for (const auto& e : events) EXPECT_NE(e.GetId(), ID_LOOKUP_STATE_CONTROL);
    EXPECT_FALSE(app->clearConnections);
    controller->stop();  // a second stop is harmless
}

}  // namespace
