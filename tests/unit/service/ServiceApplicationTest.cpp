// The service-mode desktop's application against a server on the real pipe
// socket: its start-up checks, each Application operation as its one request, the
// forwarders of the user's requests, the poll and the exit.

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "manager/events/AddressConnIdStringPayload.h"
#include "manager/events/AppExitRequestPayload.h"
#include "manager/events/DeviceEvent.h"
#include "manager/events/EmptyPayload.h"
#include "manager/events/HostPortPayload.h"
#include "manager/events/QualifiedAddressPayload.h"
#include "manager/events/QualifiedGroupPayload.h"
#include "manager/service/Controller.h"
#include "manager/service/ServiceApplication.h"
#include "tests/support/BusRecorder.h"
#include "tests/support/TestEnv.h"
#include "tests/support/TestPipeServer.h"

using testenv::TestPipeServer;
using namespace std::chrono_literals;

namespace {

// The socket path comes from the VELM_PIPE_PATH environment variable and is read once, on the
// first call. Every test binds its server here and relies on the application reaching a server at
// this same path.
const std::string& pipePath() {
    static const std::string p = std::getenv("VELM_PIPE_PATH");
    return p;
}

// Records each start and stop in a vector owned by the caller, so a test can check how often each
// was called and in what order. The vector must outlive the controller.
class CountingController : public Controller {
public:
    explicit CountingController(std::vector<std::string>& calls) : calls_(calls) {}
    void start() override { calls_.push_back("start"); }
    void stop() override { calls_.push_back("stop"); }

private:
    std::vector<std::string>& calls_;
};

// Swaps three hooks for test versions: controller creation, language selection and process end.
// The exit path can then be run and counted without ending the test process.
class TestServiceApplication : public ServiceApplication {
public:
    using ServiceApplication::ServiceApplication;
    // Filled by the CountingController that createController returns, in call order.
    std::vector<std::string> controllerCalls;
    // Counts endProcess calls. It is atomic because tests read it inside waitFor loops while other
    // threads run.
    std::atomic<int> ended{0};

protected:
    std::unique_ptr<Controller> createController() override {
        return std::make_unique<CountingController>(controllerCalls);
    }
    void selectLanguage(const wxString&) override {}
    // Counting instead of ending lets a test prove exit happened exactly once, even after a second
    // exit request.
    void endProcess() override { ++ended; }
};

// A server that answers each request word from a table ("" for anything else).
TestPipeServer::Responder answers(std::map<std::string, std::string> table) {
    // The request word is the text before the first comma. With no comma, find gives npos and
    // substr keeps the whole line, so "SHOW LOG" stays whole and
    // "CONFIG_READ_STRING,/General/Language,EN-US" becomes "CONFIG_READ_STRING". The table is
    // captured by value, so the responder owns its copy.
    return [table](const std::string& request, int) {
        const std::string word = request.substr(0, request.find(','));
        const auto it = table.find(word);
        return TestPipeServer::reply(it == table.end() ? "" : it->second);
    };
}

}  // namespace

// Each operation sends its request in its fixed format and turns the reply into
// its result; a failed request (no service) gives the row's fallback. Keys and
// values with commas go out unchanged.
TEST(ServiceApplication, OperationsAreOnePipeRequestEach) {
    using Call = std::function<std::string(ServiceApplication&)>;
    // Compares wxString results as UTF-8 std::string, so expected values can be plain literals.
    auto text = [](const wxString& s) { return s.utf8_string(); };
    // reply is what the server answers, request is the exact line it must receive, answered is the
    // call's result with the server up, and failed is its result once the socket file is gone.
    struct Case {
        const char* name;
        Call call;
        std::string reply;
        std::string request;
        std::string answered;
        std::string failed;
    };
    // Shared by reference with the read-into-out cases. Each case resets them before the call, so
    // the failed run shows the call left them untouched.
    wxString out = "unchanged";
    long number = -7;
    // Rows that show the conversion rules. "17 sec" read as an int gives 17, but "12abc" read as a
    // long fails. Reply "3" with minimum 5 gives 5. Reply "-9" with minimum -5 gives -5. With no
    // service these give 5 and 0, so the failure value 0 is also raised to the minimum. Bool
    // "true" gives 1 while "on" gives 0.
    const Case cases[] = {
        {"write string with commas", [](ServiceApplication& a) { return std::to_string(a.configWriteString("/A/B", "x,y")); },
         "ERROR: Invalid access for action", "CONFIG_WRITE_STRING,/A/B,x,y", "1", "0"},
        {"write bool", [](ServiceApplication& a) { return std::to_string(a.configWriteBool("/A/B", true)); }, "OK",
         "CONFIG_WRITE_BOOL,/A/B,1", "1", "0"},
        {"write int", [](ServiceApplication& a) { return std::to_string(a.configWriteInt("/A/B", -5, true)); }, "OK",
         "CONFIG_WRITE_INT,/A/B,-5,1", "1", "0"},
        {"read string into out",
         [&](ServiceApplication& a) {
             // Reset on each run: the answered run overwrites out, and the failed run must leave
             // it as it was.
             out = "unchanged";
             const bool ok = a.configReadString("/A/B", &out);
             return std::to_string(ok) + ":" + text(out);
         },
         "v,w", "CONFIG_READ_STRING,/A/B", "1:v,w", "0:unchanged"},
        {"read string with default into out",
         [&](ServiceApplication& a) {
             out = "unchanged";
             const bool ok = a.configReadString("/A/B", &out, "d");
             return std::to_string(ok) + ":" + text(out);
         },
         "v", "CONFIG_READ_STRING,/A/B,d", "1:v", "0:unchanged"},
        {"read string", [&](ServiceApplication& a) { return text(a.configReadString("/General/Language", "EN-US")); },
         "DE", "CONFIG_READ_STRING,/General/Language,EN-US", "DE", ""},
        {"read long into out",
         [&](ServiceApplication& a) {
             number = -7;
             // Reply "42" sets number to 42 and returns true, giving "1:42"; with no service the
             // result is "0:-7".
             const bool ok = a.configReadLong("/A/B", &number, 3);
             return std::to_string(ok) + ":" + std::to_string(number);
         },
         "42", "CONFIG_READ_LONG,/A/B,3", "1:42", "0:-7"},
        {"read long that does not parse",
         [&](ServiceApplication& a) {
             number = -7;
             const bool ok = a.configReadLong("/A/B", &number, 3);
             // The second, value-returning call sends a second identical request. This is why the
             // loop below allows more than one request. On "12abc" it gives 0 rather than the
             // default 3.
             return std::to_string(ok) + ":" + std::to_string(number) + ":" + std::to_string(a.configReadLong("/A/B", 3));
         },
         "12abc", "CONFIG_READ_LONG,/A/B,3", "0:-7:0", "0:-7:0"},
        {"read long at least (keep-alive, minimum 1)",
         [](ServiceApplication& a) { return std::to_string(a.configReadLongAtLeast("/Settings/KeepAlive", 3, 1)); },
         "0", "CONFIG_READ_LONG,/Settings/KeepAlive,3", "1", "1"},
        {"read int takes the leading number", [](ServiceApplication& a) { return std::to_string(a.configReadInt("/A/B", 9)); },
         "17 sec", "CONFIG_READ_INT,/A/B,9", "17", "0"},
        {"read int at least", [](ServiceApplication& a) { return std::to_string(a.configReadIntAtLeast("/A/B", 9, 5)); },
         "3", "CONFIG_READ_INT,/A/B,9", "5", "5"},
        {"read int at least with a negative minimum",
         [](ServiceApplication& a) { return std::to_string(a.configReadIntAtLeast("/A/B", 9, -5)); }, "-9",
         "CONFIG_READ_INT,/A/B,9", "-5", "0"},
        {"read bool TRUE in any case", [](ServiceApplication& a) { return std::to_string(a.configReadBool("/A/B", true)); },
         "true", "CONFIG_READ_BOOL,/A/B,1", "1", "0"},
        {"read bool other text", [](ServiceApplication& a) { return std::to_string(a.configReadBool("/A/B", false)); },
         "on", "CONFIG_READ_BOOL,/A/B,0", "0", "0"},
        {"connection ip", [&](ServiceApplication& a) { return text(a.getConnectionIpString(3)); }, "127.0.0.1",
         "GET_CONNECTION_IP_AS_STRING,3", "127.0.0.1", ""},
        {"driver version", [](ServiceApplication& a) { return std::to_string(a.getDriverVersion()); }, "3012",
         "DRIVER_VERSION", "3012", "0"},
        {"driver address assignments", [&](ServiceApplication& a) { return text(a.getDriverAddressAssignments()); },
         "1=Hub.1201", "DRIVER_ADDRESS_ASSIGNMENTS", "1=Hub.1201", ""},
        {"peer info", [&](ServiceApplication& a) { return text(a.getSslPeerInfoString(65535)); }, "CN=hub",
         "GET_SSL_PEER_INFO_STRING,65535", "CN=hub", ""},
        {"cert list", [&](ServiceApplication& a) { return text(a.certList("velmcerts")); }, "a.pem",
         "CERT_LIST,velmcerts", "a.pem", ""},
        {"cert add with a PEM holding commas",
         [](ServiceApplication& a) { return std::to_string(a.certAdd("velmcerts/a.pem", "-----BEGIN,x")); }, "OK",
         "CERT_ADD,velmcerts/a.pem,-----BEGIN,x", "1", "0"},
        {"cert add refused", [](ServiceApplication& a) { return std::to_string(a.certAdd("a", "b")); }, "ERROR",
         "CERT_ADD,a,b", "0", "0"},
        {"cert remove", [](ServiceApplication& a) { return std::to_string(a.certRemove("velmcerts/a.pem")); }, "OK",
         "CERT_REMOVE,velmcerts/a.pem", "1", "0"},
        {"log text", [&](ServiceApplication& a) { return text(a.getLogText()); }, "line\r\n", "SHOW LOG", "line\r\n",
         ""},
        {"support file", [&](ServiceApplication& a) { return text(a.CreateSupportZip("3.1")); }, "/tmp/s.zip",
         "CREATE_SUPPORT_FILE,3.1", "/tmp/s.zip", ""},
        {"config reset", [](ServiceApplication& a) { return a.configReset(), std::string("-"); }, "OK", "CONFIG_RESET",
         "-", "-"},
    };
    // One application serves every row; only the server is created anew for each row.
    TestServiceApplication app;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        {
            // Every request gets this row's reply, whatever it says, so request and reply checks
            // stay separate.
            TestPipeServer server(pipePath(), [&](const std::string&, int) { return TestPipeServer::reply(c.reply); });
            // A nonzero open error means the socket could not be bound, and the rest of the row
            // would test nothing.
            ASSERT_EQ(server.openError(), 0);
            EXPECT_EQ(c.call(app), c.answered);
            // The recorded requests are read only after the server has stopped.
            server.stop();
            // Every request goes out once, whatever the call makes of the reply.
            const auto requests = server.requests();
            // At least one request must arrive, and each one must match exactly. Commas inside
            // keys, values and PEM text reach the server unchanged.
            EXPECT_GE(requests.size(), 1u);
            for (const auto& r : requests) EXPECT_EQ(r, c.request);
        }
        // With the socket file removed nothing listens at the path, so the same call must give the
        // row's fallback.
        std::filesystem::remove(pipePath());
        EXPECT_EQ(c.call(app), c.failed);
    }
}

TEST(ServiceApplication, VersionNumbersDecideWhetherTheServiceIsNewEnough) {
    struct Case {
        const char* version;
        bool accepted;
        std::array<int, 4> numbers;
    };
    const Case cases[] = {
        {"3.1.2.0", true, {3, 1, 2, 0}},   {"3.1.26.1", true, {3, 1, 26, 1}}, {"3.1.1.9", false, {3, 1, 1, 9}},
        {"4.0", true, {4, 0, 0, 0}},       {"3.2", true, {3, 2, 0, 0}},       {"3.1", false, {3, 1, 0, 0}},
        {"2.9.9.9", false, {2, 9, 9, 9}},  {"3.x.5", false, {3, 0, 5, 0}},     {"", false, {0, 0, 0, 0}},
        {"3.0.300", true, {3, 0, 300, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.version);
        // Starting every slot at -1 proves that all four are written on every path, including the
        // empty string, which gives all zeros.
        int n[4] = {-1, -1, -1, -1};
        EXPECT_EQ(ServiceApplication::versionAccepted(c.version, n), c.accepted);
        EXPECT_EQ((std::array<int, 4>{n[0], n[1], n[2], n[3]}), c.numbers);
    }
}

TEST(ServiceApplication, StartUpChecks) {
    using Check = ServiceApplication::StartCheck;
    // The expected style is the wx message-box flag set: the warning icon for a missing or failing
    // service, the error icon for a refusal or an old version.
    const long warning = wxOK | wxICON_EXCLAMATION, error = wxOK | wxICON_ERROR;
    // Marks rows where the server closes on VERSION without answering, rather than replying with
    // text.
    const char* kNone = "<no reply>";
    struct Case {
        const char* name;
        // With nullptr no server is created, so the socket file is absent.
        const char* isService;  // nullptr: no server at all
        const char* version;
        Check check;
        std::string message;
        long style;
        std::vector<std::string> requests;
    };
    // The order of checks read from the rows: IS SERVICE comes first. "TRUE,NOAUTH" stops there
    // with NoAccess. "FALSE" means a desktop instance answered, so SHOW is sent and the check
    // ends. Otherwise VERSION follows, and its error text or version string is quoted in the
    // message.
    const Case cases[] = {
        {"no service", nullptr, "", Check::NotRunning,
         "The Velmora Manager service is not currently running.\n\nPlease install/start the service first", warning,
         {}},
        {"service refuses this user", "TRUE,NOAUTH", "", Check::NoAccess,
         "Please run the Velmora Manager as Administrator to configure the service", error, {"IS SERVICE"}},
        {"a desktop instance is told to show itself", "FALSE", "", Check::DesktopShown, "", 0,
         {"IS SERVICE", "SHOW"}},
        {"version request fails", "TRUE", kNone, Check::NoVersion,
         "There was an error communicating with the service, please restart the service (ERROR: IPC client ReadFile "
         "failed, error 32 (Broken pipe))",
         warning, {"IS SERVICE", "VERSION"}},
        {"version answers an error", "TRUE", "ERROR: Unknown IPC request", Check::VersionError,
         "You need to upgrade your Velmora Manager to at least version 3.1.2.1 to use the service GUI (ERROR: Unknown "
         "IPC request)",
         error, {"IS SERVICE", "VERSION"}},
        {"old service", "TRUE", "3.1.1.9", Check::TooOld,
         "You need to upgrade your Velmora Manager to at least version 3.1.2.1 to use the service GUI. The service is "
         "running 3.1.1.9",
         error, {"IS SERVICE", "VERSION"}},
        {"new enough", "TRUE", "3.1.2.0", Check::Accepted, "", 0, {"IS SERVICE", "VERSION"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears any socket file a previous row or test left behind, so "no service" really finds
        // nothing to connect to.
        std::filesystem::remove(pipePath());
        std::unique_ptr<TestPipeServer> server;
        if (c.isService) {
            server = std::make_unique<TestPipeServer>(pipePath(), [&](const std::string& r, int) {
                if (r == "IS SERVICE") return TestPipeServer::reply(c.isService);
                if (r == "VERSION" && c.version != kNone) return TestPipeServer::reply(c.version);
                // Closing without a reply makes the client's read fail; the expected NoVersion
                // message carries that read error.
                if (r == "VERSION") return TestPipeServer::Answer{TestPipeServer::Answer::CloseNoReply, ""};
                return TestPipeServer::reply("OK");
            });
            ASSERT_EQ(server->openError(), 0);
        }
        // A fresh application for each row, so serviceVersion cannot carry over from an earlier
        // row.
        TestServiceApplication app;
        const auto result = app.checkService();
        EXPECT_EQ(result.check, c.check);
        EXPECT_EQ(result.message.utf8_string(), c.message);
        EXPECT_EQ(result.style, c.style);
        if (server) {
            server->stop();
            EXPECT_EQ(server->requests(), c.requests);
        }
        if (c.check == Check::Accepted) {
            EXPECT_EQ(app.serviceVersion(), c.version);
        }
    }
}

// The user's requests reach the service as "EVT," and the payload's XML, or as a
// command word; only the empty-payload requests travel on to the local handlers,
// and the refresh that a poll posted is not sent back. The exit request stops
// the controller, ends the poll thread at once (its pause is an hour here) and
// ends the process.
TEST(ServiceApplication, ForwardersAndExit) {
    // Every bool read answers "TRUE", so the flags read at start come out true. Every other word
    // except CONFIG_READ_STRING gets an empty reply.
    TestPipeServer server(pipePath(), answers({{"CONFIG_READ_STRING", "EN-US"}, {"CONFIG_READ_BOOL", "TRUE"}}));
    ASSERT_EQ(server.openError(), 0);
    BusRecorder bus;
    // With an hour between polls, the poll thread cannot add requests between cases. The exit must
    // still end it within seconds.
    TestServiceApplication app(std::chrono::hours(1));
    ASSERT_TRUE(app.start(&bus));
    EXPECT_TRUE(app.qualifyByName);
    EXPECT_TRUE(app.qualifyByInterface);
    EXPECT_TRUE(app.serviceMode);
    // start must create the controller and start it exactly once.
    EXPECT_EQ(app.controllerCalls, std::vector<std::string>{"start"});

    struct Case {
        const char* name;
        std::function<void()> post;
        std::string request;  // empty: nothing sent
        bool travelsOn;
    };
    const Case cases[] = {
        {"use device", [] { appevents::post(ID_USE_DEVICE_REQUEST, QualifiedAddressPayload(1201, 3)); },
         "EVT,<QualifiedAddressPayload eventId=\"63\" address=\"1201\" connectionId=\"3\"/>\n", false},
        {"virtual port toggle is a device request too",
         [] { appevents::post(ID_TOGGLE_ASSIGN_VIRTUAL_PORT, QualifiedAddressPayload(1202, 4)); },
         "EVT,<QualifiedAddressPayload eventId=\"121\" address=\"1202\" connectionId=\"4\"/>\n", false},
        {"stop using group", [] { appevents::post(ID_STOP_USING_GROUP_REQUEST, QualifiedGroupPayload(2, 3)); },
         "EVT,<QualifiedGroupPayload eventId=\"66\" group=\"2\" connectionId=\"3\"/>\n", false},
        {"save password", [] { appevents::post(ID_SAVE_DEVICE_PASSWORD, AddressConnIdStringPayload(1201, 3, "a,b")); },
         "EVT,<AddressConnIdStringPayload eventId=\"89\" address=\"1201\" connectionId=\"3\" string=\"a,b\"/>\n",
         false},
        {"add known hub", [] { appevents::post(ID_ADD_KNOWN_HUB, HostPortPayload("127.0.0.1", 30002)); },
         "EVT,<HostPortPayload eventId=\"25\" host=\"127.0.0.1\" port=\"30002\"/>\n", false},
        {"refresh from the window", [] { appevents::post(ID_REFRESH, EmptyPayload()); },
         "EVT,<EmptyPayload eventId=\"108\"/>\n", true},
        {"refresh from a poll",
         [] {
             // Built by hand because only the int marker kPollRefresh tells a poll-posted refresh
             // from the window's. Such a refresh must pass to the local handlers without being
             // sent back to the service.
             auto* ev = new wxThreadEvent(wxEVT_THREAD, ID_REFRESH);
             ev->SetPayload(EmptyPayload());
             ev->SetInt(ServiceApplication::kPollRefresh);
             appevents::postEvent(ev);
         },
         "", true},
        {"clear log", [] { appevents::post(ID_CLEAR_LOG, EmptyPayload()); }, "EVT,<EmptyPayload eventId=\"47\"/>\n",
         true},
        {"auto-find toggle", [] { appevents::post(ID_TOGGLE_AUTO_FIND); }, "AUTOFIND", false},
        {"auto-connect toggle", [] { appevents::post(ID_AUTO_CONNECT_ALL); }, "AUTOCONNECT ALL", false},
        {"use all hub addresses toggle", [] { appevents::post(ID_TOGGLE_USE_ALL_HUB_ADDRESSES); }, "USEALLHUBADDRS",
         false},
        {"a payload of the wrong class is not sent",
         [] { appevents::post(ID_USE_DEVICE_REQUEST, HostPortPayload("h", 1)); }, "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Counting first means only the requests this case caused are compared.
        const size_t before = server.requests().size();
        bus.events.clear();
        c.post();
        // Handlers run here, on the test thread, so after this call the requests and the recorded
        // events are settled.
        bus.dispatch();
        const auto requests = server.requests();
        EXPECT_EQ(std::vector<std::string>(requests.begin() + static_cast<long>(before), requests.end()),
                  c.request.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.request});
        // The recorder sees an event only when the application's handler lets it through. In this
        // table that is the three empty-payload events, and only their ids.
        EXPECT_EQ(bus.events.size(), c.travelsOn ? 1u : 0u);
    }

    // Times the exit. The poll's hour-long pause means a prompt return proves the wait was cut
    // short.
    const auto start = std::chrono::steady_clock::now();
    appevents::post(ID_EXIT_REQUEST, AppExitRequestPayload(false));
    bus.dispatch();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_EQ(app.ended.load(), 1);
    EXPECT_EQ(app.controllerCalls, (std::vector<std::string>{"start", "stop"}));
    // After exit the controller has been stopped and released, not merely stopped.
    EXPECT_EQ(app.controller, nullptr);
    // Unbound: later requests stay here.
    const size_t sent = server.requests().size();
    appevents::post(ID_USE_DEVICE_REQUEST, QualifiedAddressPayload(1201, 3));
    appevents::post(ID_EXIT_REQUEST, AppExitRequestPayload(false));
    bus.dispatch();
    EXPECT_EQ(server.requests().size(), sent);
    EXPECT_EQ(app.ended.load(), 1);
}

// The poll posts the service's state as it changes and asks for the exit when the
// service has gone.
TEST(ServiceApplication, PollPostsChangesAndAsksForExitWhenTheServiceGoes) {
    // Guards state, which the server thread reads and the test thread replaces.
    std::mutex lock;
    std::string state =
        "<state><server><connection connectionId=\"3\" serverName=\"Hub\" state=\"4\"/>"
        "<device connectionId=\"3\" address=\"1201\" state=\"1\"/></server></state>";
    auto server = std::make_unique<TestPipeServer>(pipePath(), [&](const std::string& r, int) {
        std::lock_guard<std::mutex> g(lock);
        return TestPipeServer::reply(r == "GET FULL STATE" ? state : "");
    });
    ASSERT_EQ(server->openError(), 0);
    BusRecorder bus;
    // Polling every 50 ms keeps the waits below short.
    TestServiceApplication app(50ms);
    ASSERT_TRUE(app.start(&bus));

    // Collects device states from every recorded device event, oldest first, skipping events
    // without a DeviceEvent payload.
    auto deviceStates = [&] {
        std::vector<int> states;
        for (const auto& ev : bus.withId(ID_DEVICE_EVENT))
            if (auto d = appevents::payload<DeviceEvent>(ev)) states.push_back(d->state);
        return states;
    };
    // The first poll posts device 1201 as state 1 and the connection once.
    ASSERT_TRUE(testenv::waitFor([&] { return deviceStates() == std::vector<int>{1}; }));
    EXPECT_EQ(bus.withId(ID_CONNECTION_EVENT).size(), 1u);
    {
        std::lock_guard<std::mutex> g(lock);
        // The device disappears and the connection stays the same. The next poll must post the
        // device as state 0 and repeat nothing for the connection, so the list grows from {1} to
        // {1, 0} and the connection count stays 1.
        state = "<state><server><connection connectionId=\"3\" serverName=\"Hub\" state=\"4\"/></server></state>";
    }
    ASSERT_TRUE(testenv::waitFor([&] { return deviceStates() == std::vector<int>{1, 0}; }));
    EXPECT_EQ(bus.withId(ID_CONNECTION_EVENT).size(), 1u);
    // No exit is asked for while the service still answers.
    EXPECT_TRUE(bus.withId(ID_EXIT_REQUEST).empty());

    // Destroying the server and removing its socket makes the next poll's request fail, which is
    // the sign that the service has gone.
    server.reset();
    std::filesystem::remove(pipePath());
    // The recorder sees the request because the app's own exit handler is bound
    // first and lets nothing through; count via the app instead.
    ASSERT_TRUE(testenv::waitFor([&] { bus.dispatch(); return app.ended.load() == 1; }));
}

// Exit while the poll waits on a service that does not answer: the request is cut
// off, the join is prompt.
TEST(ServiceApplication, ExitCutsOffAPollThatWaitsForTheService) {
    std::mutex lock;
    std::condition_variable cv;
    bool release = false;
    // Set on the server thread once the poll's request arrives, so the test exits only while the
    // poll is blocked.
    std::atomic<bool> polled{false};
    TestPipeServer server(pipePath(), [&](const std::string& r, int) {
        if (r == "GET FULL STATE") {
            polled = true;
            std::unique_lock<std::mutex> g(lock);
            // The 20-second bound lets the handler return even if release is never set.
            cv.wait_for(g, 20s, [&] { return release; });
        }
        return TestPipeServer::reply("");
    });
    ASSERT_EQ(server.openError(), 0);
    BusRecorder bus;
    TestServiceApplication app(10ms);
    ASSERT_TRUE(app.start(&bus));
    // The exit is sent only once the poll is waiting inside its request.
    ASSERT_TRUE(testenv::waitFor([&] { return polled.load(); }));
    const auto start = std::chrono::steady_clock::now();
    appevents::post(ID_EXIT_REQUEST, AppExitRequestPayload(false));
    bus.dispatch();
    // Under 5 seconds, against a server that holds the request for up to 20, shows the request was
    // cut off rather than answered.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_EQ(app.ended.load(), 1);
    {
        // Releasing the held handler lets it return before the server goes out of scope.
        std::lock_guard<std::mutex> g(lock);
        release = true;
    }
    cv.notify_all();
}

// A request to a service that accepts and then says nothing fails after the
// configured time instead of blocking the window for ever.
TEST(ServiceApplication, RequestsToAHungServiceTimeOut) {
    std::mutex lock;
    std::condition_variable cv;
    bool release = false;
    // Every request is held until release or 20 seconds, so only the client's own time limit can
    // end it early.
    TestPipeServer server(pipePath(), [&](const std::string&, int) {
        std::unique_lock<std::mutex> g(lock);
        cv.wait_for(g, 20s, [&] { return release; });
        return TestPipeServer::reply("late");
    });
    ASSERT_EQ(server.openError(), 0);
    // The second argument is the request time limit, 300 ms. The hour-long poll pause keeps the
    // poll from adding requests.
    TestServiceApplication app(std::chrono::hours(1), 300ms);
    const auto start = std::chrono::steady_clock::now();
    // A request that times out gives an empty string, not the default "d".
    EXPECT_EQ(app.configReadString("/A/B", "d"), "");
    // Well under the 20-second hold, so the 300 ms limit, not the server, ended the call.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    {
        std::lock_guard<std::mutex> g(lock);
        // Lets the held handler finish before the server is destroyed.
        release = true;
    }
    cv.notify_all();
}
