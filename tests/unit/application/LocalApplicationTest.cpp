// The start-up of the local application: the command-tool flows and their exit
// codes, the single-instance check, the start sequence, the reply output and the
// event bindings. The pipe is the real socket, served in-process.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <wx/app.h>

#include "manager/core/BestOutput.h"
#include "manager/core/FileCustomLog.h"
#include "manager/core/Globals.h"
#include "manager/core/MemoryCustomLog.h"
#include "manager/core/WindowsEventLog.h"
#include "manager/events/AppEvents.h"
#include "manager/events/MessageBoxEvent.h"
#include "manager/service/PipeName.h"
#include "tests/support/FileText.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestEnv.h"
#include "tests/support/TestPipeServer.h"
#include "tests/unit/application/TestApplication.h"

using testenv::TestPipeServer;

namespace {

// Read once and cached in a function-local static; every test server below listens at this path.
const std::string& pipePath() {
    static const std::string p = std::getenv("VELM_PIPE_PATH");
    return p;
}

// A server that answers "IS SERVICE" with `isService` and every other request "OK".
std::unique_ptr<TestPipeServer> instanceAnswering(const std::string& isService) {
    // isService is captured by value, so the handler keeps its own copy after this function
    // returns.
    auto s = std::make_unique<TestPipeServer>(pipePath(), [isService](const std::string& req, int) {
        return TestPipeServer::reply(req == "IS SERVICE" ? isService : "OK");
    });
    // openError 0 means the server opened its socket, so a failed start is reported here instead
    // of later as a confusing reply.
    EXPECT_EQ(s->openError(), 0);
    return s;
}

// Sets hasConsole and installs BestOutput as the message output, deleting the output that Set
// returns, then starts capturing stdout; take ends the capture, so each Output must be taken
// before the next one is built.
struct Output {
    Output() {
        hasConsole = true;
        delete wxMessageOutput::Set(new BestOutput);
        testing::internal::CaptureStdout();
    }
    std::string take() { return testing::internal::GetCapturedStdout(); }
};

}  // namespace

TEST(CommandToolFlows, InstallExitCodes) {
    struct Case {
        const char* name;
        const char* running;  // reply of a running instance, or nullptr
        bool setInstalledOk, installOk, startOk;
        uint32_t exitCode;
        std::vector<std::string> calls;
        std::string printed;
    };
    // Cases with a reply have a running instance answer "IS SERVICE"; nullptr cases have none, so
    // the install flow goes on to write its marker and create the service.
    const Case cases[] = {
        {"service already runs", "TRUE", true, true, true, 0, {}, "Velmora Manager is already running as a service\n"},
        {"desktop instance runs", "FALSE", true, true, true, 3, {},
         "Please quit Velmora Manager before installing as a service\n"},
        {"marker cannot be written", nullptr, false, true, true, 3, {"setInstalled(1)"},
         "Orvanto Velmora Manager service cannot write its installed marker\nTry running as an administrator\n"},
        // The marker goes again, or every later desktop start would be refused.
        {"service cannot be created", nullptr, true, false, true, 3, {"setInstalled(1)", "install", "setInstalled(0)"},
         ""},
        {"service does not start", nullptr, true, true, false, 4, {"setInstalled(1)", "install", "start"}, ""},
        {"installed and started", nullptr, true, true, true, 0, {"setInstalled(1)", "install", "start"}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<TestPipeServer> server;
        // The server lives only for this iteration, so a case without a reply finds no instance
        // from the previous case.
        if (c.running) server = instanceAnswering(c.running);
        TestComponents components;
        components.service.setInstalledOk = c.setInstalledOk;
        components.service.installOk = c.installOk;
        components.service.startOk = c.startOk;
        TestApplication app(components, {"-i"});
        // exitCode() is process-wide, so it is reset before each case and again after the loop to
        // keep later tests from seeing a stale code.
        exitCode() = 0;
        Output out;
        // OnInitImpl returns false in every case, because the install flow ends the start instead
        // of running the application.
        EXPECT_FALSE(app.OnInitImpl());
        EXPECT_EQ(out.take(), c.printed);
        EXPECT_EQ(exitCode(), c.exitCode);
        EXPECT_EQ(components.log.calls, c.calls);
    }
    exitCode() = 0;
}

TEST(CommandToolFlows, UninstallExitCodes) {
    struct Case {
        const char* name;
        bool stopOk, removeOk, setInstalledOk;
        uint32_t exitCode;
        std::vector<std::string> calls;
    };
    // A failed stop exits with 5 and skips the removal; a failed removal or a failed marker clear
    // exits with 6.
    const Case cases[] = {
        {"service does not stop", false, true, true, 5, {"stop"}},
        {"service cannot be removed", true, false, true, 6, {"stop", "remove"}},
        {"marker cannot be cleared", true, true, false, 6, {"stop", "remove", "setInstalled(0)"}},
        {"removed", true, true, true, 0, {"stop", "remove", "setInstalled(0)"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto server = instanceAnswering("TRUE");
        TestComponents components;
        components.service.stopOk = c.stopOk;
        components.service.removeOk = c.removeOk;
        components.service.setInstalledOk = c.setInstalledOk;
        // "-u" wins over "-t": only the uninstall flow runs.
        TestApplication app(components, {"-u", "-t", "LIST"});
        exitCode() = 0;
        EXPECT_FALSE(app.OnInitImpl());
        EXPECT_EQ(exitCode(), c.exitCode);
        EXPECT_EQ(components.log.calls, c.calls);
        // The running instance receives only STOP_SVC; the "-t LIST" request is never sent.
        EXPECT_EQ(server->requests(), std::vector<std::string>{"STOP_SVC"});
    }
    exitCode() = 0;
}

TEST(CommandToolFlows, RepliesGoToTheRedirectFileOrNowhere) {
    auto server = instanceAnswering("TRUE");
    const std::string file = testenv::path("reply.txt");
    {
        // The file is prefilled, so the check that follows proves the reply replaced the old
        // content instead of being appended to it.
        std::ofstream(file) << "old content that must go away";
    }
    TestComponents components;
    TestApplication app(components, {"-r", file, "-q", "-t", "LIST"});
    Output out;
    EXPECT_FALSE(app.OnInitImpl());
    // The server's "OK" is written with a CRLF line end, and the old content is gone.
    EXPECT_EQ(readFile(file), "OK\r\n");
    // Each reply empties the file again: it holds the last text of the run.
    app.responseOutputter(wxString::FromUTF8("zweite Grüße"));
    EXPECT_EQ(readFile(file), "zweite Grüße\r\n");
    // With "-q" and a redirect file, nothing reaches stdout.
    EXPECT_EQ(out.take(), "");

    // A redirect file that cannot be created: the reply goes to the log only and
    // the exit code still follows the reply.
    TestApplication missing(components, {"-r", testenv::path("no/such/folder/reply.txt"), "LIST"});
    Output out2;
    exitCode() = 0;
    {
        wxLogNull quiet;
        EXPECT_FALSE(missing.OnInitImpl());
    }
    // The "OK" reply still gives exit code 0 although the redirect file could not be opened.
    EXPECT_EQ(exitCode(), 0u);  // "OK" reply
    EXPECT_EQ(out2.take(), "");
    // Opening the redirect file does not create missing folders on the way.
    EXPECT_FALSE(std::filesystem::exists(testenv::path("no")));
    exitCode() = 0;
}

TEST(SingleInstance, AnotherInstanceEndsThisStart) {
    struct Case {
        const char* name;
        const char* reply;
        std::vector<std::string> args;
        std::vector<std::string> requests;  // what the running instance received
        std::string printed;
    };
    // Without "-g", a running desktop instance is also sent "SHOW"; a reply starting with "TRUE",
    // with or without ",NOAUTH", means a service and prints the same advice.
    const Case cases[] = {
        {"desktop instance is shown", "FALSE", {}, {"IS SERVICE", "SHOW"}, ""},
        {"minimized start leaves it alone", "FALSE", {"-g"}, {"IS SERVICE"}, ""},
        {"service runs", "TRUE", {"-g"}, {"IS SERVICE"},
         "Velmora Manager is currently running as a service, run:\n\n"},
        {"service without authentication", "TRUE,NOAUTH", {}, {"IS SERVICE"},
         "Velmora Manager is currently running as a service, run:\n\n"},
        {"service instance refuses any running instance", "FALSE", {"-n"}, {"IS SERVICE"}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto server = instanceAnswering(c.reply);
        TestComponents components;
        TestApplication app(components, c.args);
        Output out;
        wxLogNull quiet;
        EXPECT_FALSE(app.OnInitImpl());
        // Only the start of the output is compared, because the advice goes on after the fixed
        // text.
        EXPECT_EQ(out.take().substr(0, c.printed.size()), c.printed);
        EXPECT_EQ(server->requests(), c.requests);
        // The single-instance check ends the start before any component is created or called.
        EXPECT_TRUE(components.log.calls.empty());  // nothing of this instance started
    }
}

TEST(SingleInstance, InstalledServiceThatDoesNotAnswerEndsWithCodeOne) {
    // The socket file is removed, so nothing answers while the components report the service as
    // installed.
    std::filesystem::remove(pipePath());
    TestComponents components;
    components.service.installed = true;
    TestApplication app(components);
    Output out;
    EXPECT_FALSE(app.OnInitImpl());
    EXPECT_EQ(app.endedWith, 1);
    EXPECT_EQ(out.take(), "Orvanto Velmora Manager service not available, please start it.\n");
}

TEST(StartUp, PartsAreCreatedInOrderAndReleasedOnExit) {
    // Removes any leftover socket file at the pipe path, so these starts find no running instance.
    std::filesystem::remove(pipePath());
    struct Case {
        const char* name;
        std::vector<std::string> args;
        bool ipcStartOk;
        bool started;
        std::vector<std::string> calls;
    };
    // A desktop start survives a failed pipe server and stops it again, while a service instance
    // without its pipe server does not start at all.
    const Case cases[] = {
        {"desktop", {}, true, true, {"ipc.start", "gui controller", "connection manager", "gui.start"}},
        {"desktop without a pipe server", {}, false, true,
         {"ipc.start", "ipc.stop", "gui controller", "connection manager", "gui.start"}},
        {"service instance", {"-n"}, true, true,
         {"ipc.start(service)", "console controller", "connection manager", "console.start"}},
        {"service instance without a pipe server", {"-n"}, false, false, {"ipc.start(service)", "ipc.stop"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestComponents components;
        components.ipcStartOk = c.ipcStartOk;
        TestApplication app(components, c.args);
        wxLogNull quiet;
        Output out;
        EXPECT_EQ(app.OnInitImpl(), c.started);
        const std::string printed = out.take();
        EXPECT_EQ(components.log.calls, c.calls);
        if (!c.started) {
            EXPECT_EQ(printed, "");  // the service instance logs it instead
            continue;
        }
        EXPECT_NE(app.controller, nullptr);
        EXPECT_NE(app.connectionManager, nullptr);
        // ipcServer is kept only when the pipe server started.
        EXPECT_EQ(app.ipcServer != nullptr, c.ipcStartOk);

        // An exit request ends it: the parts are stopped and released.
        components.log.calls.clear();
        appevents::post(ID_EXIT_REQUEST);
        // drainEventsUntil processes events until the predicate holds, and returns false if it
        // never does, so a stuck shutdown fails here.
        EXPECT_TRUE(drainEventsUntil([&] {
            return app.controller == nullptr && app.connectionManager == nullptr && app.ipcServer == nullptr;
        }));
        EXPECT_TRUE(app.isExiting());
        EXPECT_EQ(app.controller, nullptr);
        EXPECT_EQ(app.connectionManager, nullptr);
        EXPECT_EQ(app.ipcServer, nullptr);
        // Expected stop order: pipe server if it started, then the controller, then the connection
        // manager, then StopComplete for the service instance only.
        std::vector<std::string> stops;
        if (c.ipcStartOk) stops.push_back("ipc.stop");
        stops.push_back(c.args.empty() ? "gui.stop" : "console.stop");
        stops.push_back("connection manager deleted");
        if (!c.args.empty()) stops.push_back("service.StopComplete");
        EXPECT_EQ(components.log.calls, stops);
        // The desktop ends its process; the service instance leaves its loop.
        EXPECT_EQ(app.endedWith, c.args.empty() ? 0 : -1);
    }
}

TEST(StartUp, OptionEWritesAutoFindOffAndSettingsAreRead) {
    std::filesystem::remove(pipePath());
    const std::string ini = testenv::path("option-e/velm.ini");
    std::filesystem::create_directories(testenv::path("option-e"));
    // QualifyByInterface is absent from the file, and the check below shows it stays false.
    std::ofstream(ini) << "[General]\nAdminMode=1\nQualifyByName=1\nLanguage=FR-FR\n";
    TestComponents components;
    TestApplication app(components, {"-e", "-c", ini});
    wxLogNull quiet;
    ASSERT_TRUE(app.OnInitImpl());
    EXPECT_EQ(app.getConfigPath(), ini);
    EXPECT_TRUE(app.adminMode);
    EXPECT_TRUE(app.qualifyByName);
    EXPECT_FALSE(app.qualifyByInterface);
    EXPECT_EQ(Globals::currentLanguage(), "FR-FR");
    // The switch persists: it is in the file at once.
    EXPECT_NE(readFile(ini).find("AutoFind=0"), std::string::npos) << readFile(ini);
    EXPECT_FALSE(app.configReadBool("/General/AutoFind", true));
    // The language is process-wide, so it is set back to EN-US; otherwise later tests would run in
    // French.
    Globals::setLanguage("EN-US");
}

// Every one of the 39 handlers is bound, and only the record and virtual port
// handlers pass their event on to an older binding.
TEST(StartUp, AllHandlersAreBoundAndNewestFirst) {
    // Thirty-nine ids, each bound to the older handler before the application binds its own.
    // wxWidgets calls the most recently bound handler first, and the older one is reached only if
    // the newer handler skips the event.
    const int ids[] = {33, 38, 52, 120, 112, 54, 53, 63, 88, 65, 89, 10, 5, 4, 14, 105, 106, 107, 15, 50,
                       51, 113, 61, 64, 66, 115, 78, 79, 85, 90, 30, 116, 117, 93, 114, 121, 122, 96, 97};
    std::vector<int> reachedOlder;
    auto older = [&](wxThreadEvent& e) { reachedOlder.push_back(e.GetId()); };
    for (int id : ids) wxAppConsole::GetInstance()->Bind(wxEVT_THREAD, older, id);

    TestComponents components;
    TestApplication app(components);
    app.bindAppEvents();
    for (int id : ids) {
        // These two ids would shut the application down, so they are posted only after unbinding.
        if (id == ID_EXIT_REQUEST || id == ID_FINAL_TEARDOWN) continue;  // they end the application
        appevents::post(id);
    }
    wxAppConsole::GetInstance()->ProcessPendingEvents();
    // Only the record handlers and the virtual port handlers pass their events
    // on: the other holders of connection, group and device records need them
    // too, and the main window shows the port in the device's row. A use with a
    // password reaches the hub link only as the core's own request, once the
    // relay exists.
    EXPECT_EQ(reachedOlder, (std::vector<int>{ID_CONNECTION_EVENT, ID_GROUP_EVENT, ID_DEVICE_EVENT,
                                              ID_TOGGLE_ASSIGN_VIRTUAL_PORT, ID_ADDRESS_ASSIGNED}));
    reachedOlder.clear();

    // After unbinding, every id reaches the older handler, the two shutdown ids included, so the
    // count equals the full array size.
    app.unbindAppEvents();
    for (int id : ids) appevents::post(id);
    wxAppConsole::GetInstance()->ProcessPendingEvents();
    EXPECT_EQ(reachedOlder.size(), std::size(ids));
    // The older handler captures the local vector, so it is unbound before that vector goes out of
    // scope.
    for (int id : ids) wxAppConsole::GetInstance()->Unbind(wxEVT_THREAD, older, id);
}

TEST(StartUp, MissingDriverIsReportedOnceAndRetriedOnTheNextUse) {
    std::vector<MessageBoxEvent> boxes;
    auto onBox = [&](wxThreadEvent& e) { boxes.push_back(e.GetPayload<MessageBoxEvent>()); };
    // Bound before the calls and unbound after the events are processed, because the lambda
    // captures the local boxes vector.
    wxAppConsole::GetInstance()->Bind(wxEVT_THREAD, onBox, ID_SINGLE_MESSAGE_BOX);
    TestComponents components;
    TestApplication app(components);
    {
        wxLogNull quiet;
        app.bindClientDriver();
        // The second call tries again instead of remembering the first failure, and each call
        // posts its own box, giving the two boxes checked below.
        app.bindClientDriver();
    }
    wxAppConsole::GetInstance()->ProcessPendingEvents();
    wxAppConsole::GetInstance()->Unbind(wxEVT_THREAD, onBox, ID_SINGLE_MESSAGE_BOX);
    EXPECT_FALSE(app.clientDriver);
    // With no driver bound, the driver version reads -1.
    EXPECT_EQ(app.getDriverVersion(), -1);
    ASSERT_EQ(boxes.size(), 2u);
    EXPECT_EQ(boxes[0].text, "The Velmora Manager driver is not available.\nVelmora Manager may need to be reinstalled.");
    EXPECT_EQ(boxes[0].style, wxOK | wxICON_ERROR);
}

// The service instance has nobody to ask: it answers yes itself and says so in the
// log, while the desktop shows the box and takes the user's answer.
TEST(StartUp, QuestionsInTheServiceInstanceAreAnsweredYes) {
    struct Case {
        bool serviceInstance;
        int userAnswer;
        int answer;
        bool boxShown;
    };
    // The service instance answers wxYES whatever the scripted user answer is; the desktop returns
    // the user's answer and records the question.
    const Case cases[] = {
        {true, wxNO, wxYES, false},
        {true, wxCANCEL, wxYES, false},
        {false, wxNO, wxNO, true},
        {false, wxYES, wxYES, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.serviceInstance ? "service" : "desktop") + " user " + std::to_string(c.userAnswer));
        TestComponents components;
        TestApplication app(components);
        app.serviceInstance = c.serviceInstance;
        // answer is the scripted reply of the user, used only when a box is shown.
        app.answer = c.userAnswer;
        LogCapture log;
        EXPECT_EQ(app.askQuestion("Stop using devices?", wxICON_QUESTION), c.answer);
        if (c.boxShown) {
            ASSERT_EQ(app.questions.size(), 1u);
            EXPECT_EQ(app.questions[0].first, "Stop using devices?");
            // wxYES_NO is added to the style the caller passed, so the question gets both buttons.
            EXPECT_EQ(app.questions[0].second, wxICON_QUESTION | wxYES_NO);
        } else {
            EXPECT_TRUE(app.questions.empty());
        }
        EXPECT_EQ(log.contains("Stop using devices? -> defaulting to YES because Manager is running as a service",
                               wxLOG_Message),
                  c.serviceInstance)
            << log.dump();
    }
}

TEST(StartUp, ConfigFolderIsThePathUpToItsLastSeparator) {
    TestComponents components;
    TestApplication app(components);
    const std::pair<const char*, const char*> cases[] = {
        {"velm.ini", "velm.ini"}, {"/home/u/.config/Velmora/velm.ini", "/home/u/.config/Velmora"}, {"", ""}};
    for (const auto& [path, folder] : cases) {
        app.configPath = path;
        EXPECT_EQ(app.getConfigFolder(), folder);
    }
}

TEST(StartUp, LogTargetFollowsTheLogOption) {
    const std::string folder = testenv::path("log-option");
    std::filesystem::create_directories(folder);
    const std::filesystem::path before = std::filesystem::current_path();
    std::filesystem::current_path(folder);  // where a relative log path lands
    // The default log file lies in the settings folder under the test environment's config folder.
    const std::string defaultPath = testenv::path("config/Velmora/velm.log");
    struct Case {
        const char* option;
        const char* kind;
        std::string logTarget;  // afterwards
        std::string file;       // the file written, if any
    };
    // The exact names "OSEventLog" and "MemoryLog" choose the special targets; an empty option
    // means the default file, and any other text, "oseventlog" included, is a file path relative
    // to the working folder.
    const Case cases[] = {
        {"", "file", defaultPath, defaultPath},
        {"OSEventLog", "event log", "OSEventLog", ""},
        {"MemoryLog", "memory", "MemoryLog", ""},
        // The names are compared exactly: any other spelling is a file name.
        {"oseventlog", "file", "oseventlog", folder + "/oseventlog"},
        {"custom.log", "file", "custom.log", folder + "/custom.log"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.option);
        TestComponents components;
        TestApplication app(components);
        app.logTarget = c.option;
        app.setupLogging();
        ASSERT_NE(app.logger, nullptr);
        EXPECT_EQ(wxLog::GetActiveTarget(), static_cast<wxLog*>(app.logger));
        EXPECT_EQ(app.logTarget, c.logTarget);
        // The dynamic_cast chain names the logger's class, so each case can check which kind of
        // target was created.
        const std::string kind = dynamic_cast<FileCustomLog*>(app.logger)     ? "file"
                                 : dynamic_cast<WindowsEventLog*>(app.logger) ? "event log"
                                 : dynamic_cast<MemoryCustomLog*>(app.logger) ? "memory"
                                                                              : "other";
        EXPECT_EQ(kind, c.kind);
        const std::string text = app.getLogText().utf8_string();
        if (!c.file.empty()) {
            // The log file starts its life with an INFO line naming its own path, and getLogText
            // returns the whole file.
            EXPECT_NE(readFile(c.file).find("INFO  :Logging to " + c.file + "\r\n"), std::string::npos);
            EXPECT_EQ(text, readFile(c.file));
        } else if (kind == "event log") {
            EXPECT_EQ(text, "This log has been redirected to Windows Event Log");
        } else {
            EXPECT_EQ(text, "");
        }
    }
    std::filesystem::current_path(before);
}

namespace {

// A plain function cannot capture, so the assert handler counts its calls in a global.
int g_handlerBeforeCalls = 0;
void handlerBefore(const wxString&, int, const wxString&, const wxString&, const wxString&) { ++g_handlerBeforeCalls; }

// Keeps every message given to it, so the test can read what the application's assert handler
// logged.
class CaptureLog : public wxLog {
public:
    std::vector<wxString> records;

protected:
    void DoLogRecord(wxLogLevel, const wxString& msg, const wxLogRecordInfo&) override { records.push_back(msg); }
};

}  // namespace

TEST(StartUp, FailedAssertionsAreLoggedWhileTheApplicationLives) {
    g_handlerBeforeCalls = 0;  // an earlier run in this process counted too
    // Installs the counting handler and keeps the previous one, so both can be restored at the
    // end.
    wxAssertHandler_t outer = wxSetAssertHandler(&handlerBefore);
    CaptureLog capture;
    wxLog* previousTarget = wxLog::SetActiveTarget(&capture);
    {
        TestComponents components;
        TestApplication app(components);
        // The "%" in the message must reach the log literally; a record ending in ",50% done"
        // shows it was not treated as a format.
        wxFAIL_MSG("50% done");
        ASSERT_EQ(capture.records.size(), 1u);
        EXPECT_TRUE(capture.records[0].StartsWith("assert:"));
        EXPECT_TRUE(capture.records[0].EndsWith(",50% done")) << capture.records[0];
        // While the application lives, its own handler replaces the one installed before, so the
        // counter stays at 0.
        EXPECT_EQ(g_handlerBeforeCalls, 0);
    }
    wxFAIL_MSG("after");
    EXPECT_EQ(g_handlerBeforeCalls, 1);  // the handler from before is back
    // The previous log target and assert handler are restored, so later tests see them unchanged.
    wxLog::SetActiveTarget(previousTarget);
    wxSetAssertHandler(outer);
}
