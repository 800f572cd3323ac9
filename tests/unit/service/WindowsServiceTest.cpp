// The service's rules (registered command line, the instance's arguments, the
// status rule, the poll timing), its control handler with the stop count it shares
// with the teardown, and the "Installed" marker.

#include <gtest/gtest.h>

#include <wx/log.h>

#include <string>
#include <vector>

#include "manager/events/AppExitRequestPayload.h"
#include "manager/service/WindowsService.h"
#include "platform/RegistryKey.h"
#include "tests/support/BusRecorder.h"

namespace scm = platform::scm;

namespace {

// A wxLog target that keeps only the message text of each record, oldest first, so a test can
// compare the exact lines a call logged. The level and the record info are dropped.
class CaptureLog : public wxLog {
public:
    std::vector<wxString> lines;

protected:
    void DoLogRecord(wxLogLevel, const wxString& msg, const wxLogRecordInfo&) override { lines.push_back(msg); }
};

// Sends wxLog output to its own CaptureLog while it exists and puts the earlier target back when
// destroyed. log is declared before previous, so log is already built when its address is passed
// to SetActiveTarget in the initializer.
struct Captured {
    Captured() : previous(wxLog::SetActiveTarget(&log)) {}
    ~Captured() { wxLog::SetActiveTarget(previous); }
    CaptureLog log;
    wxLog* previous;
};

// Keeps the status reports instead of handing them to a service manager.
class ReportingService : public WindowsService {
public:
    // Every status the service reported, oldest first; the tests reduce these with states().
    std::vector<scm::ServiceStatus> reports;

protected:
    void reportToServiceManager(const scm::ServiceStatus& status) override { reports.push_back(status); }
};

// Keeps only currentState from each report, so an expectation can list the sequence of states and
// ignore the other status fields.
std::vector<unsigned long> states(const std::vector<scm::ServiceStatus>& reports) {
    std::vector<unsigned long> out;
    for (const auto& r : reports) out.push_back(r.currentState);
    return out;
}

}  // namespace

TEST(WindowsService, ControlHandlerAnswersEachControl) {
    struct Case {
        const char* name;
        unsigned long control, eventType, result;
        std::vector<int> posted;
        int pendingStops;
        std::vector<unsigned long> reported;
    };
    // Stop posts one exit request, counts one pending stop and reports stop-pending. A suspend
    // power event posts a close-all-connections event. Resume, automatic resume and battery status
    // return 0 and do nothing else. Controls 2, 3 and 6 return 120 with no event, no count and no
    // report.
    const Case cases[] = {
        {"stop", WindowsService::SERVICE_CONTROL_STOP, 0, 0, {ID_EXIT_REQUEST}, 1, {scm::SERVICE_STOP_PENDING}},
        {"interrogate", WindowsService::SERVICE_CONTROL_INTERROGATE, 0, 0, {}, 0, {}},
        {"suspend", WindowsService::SERVICE_CONTROL_POWEREVENT, WindowsService::PBT_APMSUSPEND, 0,
         {ID_CLOSE_ALL_CONNECTIONS}, 0, {}},
        {"resume", WindowsService::SERVICE_CONTROL_POWEREVENT, 7, 0, {}, 0, {}},
        {"automatic resume", WindowsService::SERVICE_CONTROL_POWEREVENT, WindowsService::PBT_APMRESUMEAUTOMATIC, 0,
         {}, 0, {}},
        {"battery status", WindowsService::SERVICE_CONTROL_POWEREVENT, 10, 0, {}, 0, {}},
        {"pause", 2, 0, 120, {}, 0, {}},
        {"continue", 3, 0, 120, {}, 0, {}},
        {"parameter change", 6, 0, 120, {}, 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BusRecorder bus;
        ReportingService service;
        // Without this start-up call a stop is kept rather than posted, as
        // StopBeforeTheApplicationExistsIsKept shows. The stop case here would then post nothing.
        service.applicationStarted();
        // Silences logging for this iteration so the handler's lines do not reach the active
        // target.
        wxLogNull quiet;
        EXPECT_EQ(service.serviceCtrlHandlerEx(c.control, c.eventType), c.result);
        bus.dispatch();
        std::vector<int> posted;
        for (const auto& ev : bus.events) posted.push_back(ev.GetId());
        EXPECT_EQ(posted, c.posted);
        EXPECT_EQ(service.pendingStops(), c.pendingStops);
        EXPECT_EQ(states(service.reports), c.reported);
        // Only the stop case posts, so events[0] is its exit request. Its payload must carry ask
        // false.
        if (c.control == WindowsService::SERVICE_CONTROL_STOP) {
            EXPECT_FALSE(bus.events[0].GetPayload<AppExitRequestPayload>().ask);  // the service never asks
        }
    }
}

// Each of the two stops raises the pending count, posts an exit request and reports stop-pending,
// so the count reaches 2. The one teardown logs the count it found ("Service stopped 2"), reports
// stopped once and leaves the count at 1.
TEST(WindowsService, TwoStopsBeforeTheTeardownAreAnsweredOnce) {
    BusRecorder bus;
    ReportingService service;
    service.applicationStarted();
    Captured captured;
    service.serviceCtrlHandlerEx(WindowsService::SERVICE_CONTROL_STOP, 0);
    service.serviceCtrlHandlerEx(WindowsService::SERVICE_CONTROL_STOP, 0);
    service.StopComplete();
    EXPECT_EQ(captured.log.lines, (std::vector<wxString>{"Service control stop request 1",
                                                         "Service control stop request 2", "Service stopped 2"}));
    EXPECT_EQ(service.pendingStops(), 1);
    EXPECT_EQ(bus.withId(ID_EXIT_REQUEST).size(), 2u);
    EXPECT_EQ(states(service.reports), (std::vector<unsigned long>{scm::SERVICE_STOP_PENDING, scm::SERVICE_STOP_PENDING,
                                                                    scm::SERVICE_STOPPED}));

    // A teardown without a waiting stop request (the pipe's "STOP_SVC") reports nothing.
    ReportingService idle;
    // captured is still the active target, so clearing it here leaves only what idle's teardown
    // logs.
    captured.log.lines.clear();
    idle.StopComplete();
    EXPECT_TRUE(captured.log.lines.empty());
    EXPECT_TRUE(idle.reports.empty());
}

// The service reports itself running before its application exists: a stop in
// that gap is answered at once, kept, and acted on when the application starts.
TEST(WindowsService, StopBeforeTheApplicationExistsIsKept) {
    BusRecorder bus;
    ReportingService service;
    Captured captured;
    // The handler answers NO_ERROR and reports stop-pending at once, even though no application
    // exists yet. Nothing reaches the bus.
    EXPECT_EQ(service.serviceCtrlHandlerEx(WindowsService::SERVICE_CONTROL_STOP, 0), WindowsService::NO_ERROR);
    bus.dispatch();
    EXPECT_TRUE(bus.events.empty());
    EXPECT_EQ(states(service.reports), std::vector<unsigned long>{scm::SERVICE_STOP_PENDING});
    EXPECT_EQ(service.pendingStops(), 1);

    // Starting the application posts the kept stop as an exit request that does not ask. By now
    // the log holds only the stop's line, with count 1.
    service.applicationStarted();
    const auto exits = bus.withId(ID_EXIT_REQUEST);
    ASSERT_EQ(exits.size(), 1u);
    EXPECT_FALSE(exits[0].GetPayload<AppExitRequestPayload>().ask);
    EXPECT_EQ(captured.log.lines, std::vector<wxString>{"Service control stop request 1"});

    // A second start-up message changes nothing: the kept stop went out once.
    service.applicationStarted();
    EXPECT_EQ(bus.withId(ID_EXIT_REQUEST).size(), 1u);

    // The teardown finds the one pending stop, so it logs "Service stopped 1" and reports stopped
    // as the last status.
    service.StopComplete();
    EXPECT_EQ(captured.log.lines.back(), "Service stopped 1");
    EXPECT_EQ(service.reports.back().currentState, scm::SERVICE_STOPPED);
}

// statusFor builds one status from a state, an exit code, a wait hint and a checkpoint counter,
// which it advances in place.
TEST(WindowsService, StatusRule) {
    struct Step {
        unsigned long state;
        unsigned long controlsAccepted;
        unsigned long checkPoint;
    };
    // One counter through a whole life: only the pending states use it.
    const Step steps[] = {
        {scm::SERVICE_START_PENDING, 0, 1}, {scm::SERVICE_RUNNING, 0x41, 0},  {scm::SERVICE_STOP_PENDING, 0x41, 2},
        {scm::SERVICE_STOP_PENDING, 0x41, 3}, {scm::SERVICE_STOPPED, 0x41, 0},
    };
    // Traced through the steps: start-pending takes 1 and leaves 2; running takes 0 and leaves the
    // counter alone; the two stop-pending reports take 2 and 3; stopped takes 0. The counter ends
    // at 4.
    uint32_t counter = 1;
    for (const Step& s : steps) {
        SCOPED_TRACE(s.state);
        const scm::ServiceStatus status = WindowsService::statusFor(s.state, 0, 3000, counter);
        EXPECT_EQ(status.currentState, s.state);
        // Start-pending accepts no controls; every later state accepts 0x41.
        EXPECT_EQ(status.controlsAccepted, s.controlsAccepted);
        EXPECT_EQ(status.checkPoint, s.checkPoint);
        EXPECT_EQ(status.waitHint, 3000u);
        EXPECT_EQ(status.serviceType, scm::SERVICE_WIN32_OWN_PROCESS);
        EXPECT_EQ(status.serviceSpecificExitCode, 0u);
    }
    EXPECT_EQ(counter, 4u);
}

// pollInterval and progressTimeout are both derived from a wait hint. The expected counts fit a
// poll of a tenth of the hint, held between 1000 and 10000, and a timeout of the hint but never
// below 5000.
TEST(WindowsService, PollTiming) {
    struct Case {
        unsigned long waitHint;
        long poll, timeout;
    };
    // Traced: a hint of 3000 gives a tenth of 300, raised to 1000, and a timeout of 5000. A hint
    // of 250000 gives 25000, lowered to 10000, and a timeout of 250000.
    const Case cases[] = {
        // A hint of 0 (the stop-pending report) neither spins nor times out at once.
        {0, 1000, 5000},
        {3000, 1000, 5000},
        {20000, 2000, 20000},
        {60000, 6000, 60000},
        {250000, 10000, 250000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.waitHint);
        EXPECT_EQ(WindowsService::pollInterval(c.waitHint).count(), c.poll);
        EXPECT_EQ(WindowsService::progressTimeout(c.waitHint).count(), c.timeout);
    }
}

TEST(WindowsService, RegisteredCommandLine) {
    struct Case {
        const char* name;
        std::string program;
        WindowsService::InstallOptions options;
        const char* expected;  // nullptr: refused
    };
    const std::string program = "/usr/bin/velmmanager";
    const std::string longFolder(200, 'a');
    // The line is the quoted program path, then -s, then -e when the first option is set, then
    // --log and --config, each quoted, only when their strings are not empty. A double quote in
    // any path, or a line over kMaxCommandLine, is refused with a reason in problem.
    const Case cases[] = {
        {"no options", program, {}, "\"/usr/bin/velmmanager\" -s"},
        {"auto-find off", program, {true, "", ""}, "\"/usr/bin/velmmanager\" -s -e"},
        {"every option", "/opt/my tools/velmmanager", {true, "MemoryLog", "/etc/velm/my velm.ini"},
         "\"/opt/my tools/velmmanager\" -s -e --log=\"MemoryLog\" --config=\"/etc/velm/my velm.ini\""},
        {"config only", program, {false, "", "/etc/velm.ini"}, "\"/usr/bin/velmmanager\" -s --config=\"/etc/velm.ini\""},
        {"quote in a path", program, {false, "", "/etc/a\"b.ini"}, nullptr},
        {"quote in the program path", "/opt/x\"y/velmmanager", {}, nullptr},
        {"too long", program, {false, "/var/log/" + longFolder, "/etc/velm.ini"}, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string line, problem;
        const bool ok = WindowsService::buildCommandLine(c.program, c.options, &line, &problem);
        if (c.expected) {
            EXPECT_TRUE(ok) << problem;
            EXPECT_EQ(line, c.expected);
        } else {
            // On refusal the test checks only that a reason was given; line is printed to show
            // whatever was left in it.
            EXPECT_FALSE(ok) << line;
            EXPECT_FALSE(problem.empty());
        }
    }

    // The bound is exact: a line of the longest length fits, one character more does not.
    const std::string head = "\"" + program + "\" -s --log=\"";
    // head ends at the log value's opening quote. A log of kMaxCommandLine - head.size() - 1
    // characters plus its closing quote therefore makes a line of exactly kMaxCommandLine.
    std::string log(WindowsService::kMaxCommandLine - head.size() - 1, 'x');
    std::string line, problem;
    EXPECT_TRUE(WindowsService::buildCommandLine(program, {false, log, ""}, &line, &problem)) << problem;
    EXPECT_EQ(line.size(), WindowsService::kMaxCommandLine);
    log += 'x';
    EXPECT_FALSE(WindowsService::buildCommandLine(program, {false, log, ""}, &line, &problem));
    // Characters count, not bytes: 100 two-byte letters are 100 characters.
    std::string letters;
    for (int i = 0; i < 100; ++i) letters += "\xC3\xBC";
    // Each field here is 100 characters but 200 bytes. The line is 246 characters long, under the
    // 268 of the refused "too long" case, but it would be 446 if bytes were counted.
    EXPECT_TRUE(WindowsService::buildCommandLine(program, {false, letters, letters}, &line, &problem)) << problem;
}

TEST(WindowsService, InstanceArguments) {
    struct Case {
        const char* name;
        std::vector<std::string> process;
        std::vector<std::string> instance;
    };
    // The instance keeps argument 0, puts -n in place of argument 1 whatever it holds, and copies
    // at most six arguments after that. For example, the eight arguments after -s are cut to a
    // through f.
    const Case cases[] = {
        {"service switch only", {"/usr/bin/velmmanager", "-s"}, {"/usr/bin/velmmanager", "-n"}},
        // What the service manager starts for a line registered with -e, -l MemoryLog
        // and -c (the quotes are gone by then).
        {"registered options",
         {"/usr/bin/velmmanager", "-s", "-e", "--log=MemoryLog", "--config=/etc/velm/velm.ini"},
         {"/usr/bin/velmmanager", "-n", "-e", "--log=MemoryLog", "--config=/etc/velm/velm.ini"}},
        {"at most six after the switch",
         {"p", "-s", "a", "b", "c", "d", "e", "f", "g", "h"},
         {"p", "-n", "a", "b", "c", "d", "e", "f"}},
        {"argument 1 is dropped whatever it is", {"p", "-e", "-s"}, {"p", "-n", "-s"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The strings are copied so argv can hold non-const char pointers into them. argv ends in
        // a null entry, as a program's own argv does.
        std::vector<std::string> copy = c.process;
        std::vector<char*> argv;
        for (auto& a : copy) argv.push_back(a.data());
        argv.push_back(nullptr);
        EXPECT_EQ(WindowsService::instanceArguments(static_cast<int>(copy.size()), argv.data()), c.instance);
    }
}

// The marker decides "installed" on its own; without it (or at 0) only a running
// service counts, and none is registered here.
TEST(WindowsService, MarkerDecidesInstalled) {
    WindowsService service;
    EXPECT_FALSE(service.isInstalled());
    // After a successful setInstalled, the marker is checked both through isInstalled and by
    // reading the registry value directly.
    ASSERT_TRUE(service.setInstalled(true));
    EXPECT_TRUE(service.isInstalled());
    auto key = platform::RegistryKey::open(platform::RegistryRoot::LocalMachine, WindowsService::kMarkerKey);
    ASSERT_TRUE(key);
    // Seeded with 7, so a read that left the value untouched could not pass as 1 or 0.
    uint32_t value = 7;
    EXPECT_TRUE(key->readDword("Installed", value));
    EXPECT_EQ(value, 1u);
    // Uninstalling writes 0 into the value rather than removing it, which is why the read below
    // still succeeds.
    ASSERT_TRUE(service.setInstalled(false));
    EXPECT_FALSE(service.isInstalled());
    EXPECT_TRUE(key->readDword("Installed", value));
    EXPECT_EQ(value, 0u);
}

TEST(WindowsService, ErrorTextsOfTheLayersCodes) {
    // The layer's access denied is 5, which is also an errno value of its own.
    EXPECT_EQ(WindowsService::errorText(scm::kErrorAccessDenied), "Permission denied");
    EXPECT_EQ(WindowsService::errorText(scm::kErrorServiceDoesNotExist),
              "The specified service does not exist as an installed service");
    // 2 is not one of the layer's own codes checked above, and it gives the text of errno 2.
    EXPECT_EQ(WindowsService::errorText(2), "No such file or directory");
}
