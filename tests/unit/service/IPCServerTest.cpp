// The command interpreter in-process: the comma rule, the address parsers, the
// access gate and dispatch, and the waits of commands that hold their reply back
// for a record, including a stop while such a wait is pending.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <future>
#include <thread>

#include "manager/events/AddressConnIdStringPayload.h"
#include "manager/events/AppExitRequestPayload.h"
#include "manager/events/DeviceEvent.h"
#include "manager/events/GroupEvent.h"
#include "manager/service/IPCServer.h"
#include "tests/support/BusRecorder.h"
#include "tests/support/FakeApplication.h"
#include "tests/support/TestEnv.h"

namespace {

// Two hubs by name, compared without regard to case; a hub name may hold dots.
class HubApplication : public FakeApplication {
public:
    int getConnectionIdForHub(const wxString& hub, int) override {
        if (hub.CmpNoCase("RQ17-Hub") == 0) return 1;
        if (hub.CmpNoCase("lab.hub.2") == 0) return 7;
        return -1;
    }
};

class TestServer : public IPCServer {
public:
    using IPCServer::IPCServer;
    bool start() override { return true; }
};

std::vector<std::string> pieces(const wxString& text) {
    std::vector<std::string> out;
    for (const wxString& p : IPCServer::splitAtCommas(text)) out.push_back(p.utf8_string());
    return out;
}

}  // namespace

TEST(IpcParsing, SplittingRule) {
    struct Case {
        const char* text;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {",a,,b,", {"", "a", "", "b"}},
        {"a,", {"a"}},
        {",,,", {""}},
        {"", {}},
        {"a", {"a"}},
        {"a,b,c,d,e", {"a", "b", "c", "d", "e"}},
        {",", {""}},
        {" , ", {" ", " "}},
        {"a,,,", {"a"}},
    };
    for (const Case& c : cases) EXPECT_EQ(pieces(c.text), c.expected) << '"' << c.text << '"';
}

TEST(IpcParsing, RequestWordsAndArguments) {
    struct Case {
        const char* request;
        const char* word;
        const char* arg1;
        const char* arg2;
        const char* arg3;
        const char* text;
    };
    const Case cases[] = {
        {"list", "LIST", "", "", "", "list"},
        {"  List full \t", "LIST FULL", "", "", "", "List full"},
        {"LIST,full", "LIST", "full", "", "", "LIST,full"},
        {"device name, RQ17-Hub.1201 ,  My Disk  ", "DEVICE NAME", "RQ17-Hub.1201", "My Disk", "",
         "device name, RQ17-Hub.1201 ,  My Disk"},
        {"a,b,c,d,e,f", "A", "b", "c", "d", "a,b,c,d,e,f"},
        {",VERSION", "", "VERSION", "", "", ",VERSION"},
        {"VERSION,,,,", "VERSION", "", "", "", "VERSION,,,,"},
        {"\r\n\v\f", "", "", "", "", ""},
        {"config_write_string,/k, a,b ", "CONFIG_WRITE_STRING", "/k", "a", "b", "config_write_string,/k, a,b"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        const IpcCommand cmd = IPCServer::parseRequest(wxString::FromUTF8(c.request));
        EXPECT_EQ(cmd.word, c.word);
        EXPECT_EQ(cmd.arg1, c.arg1);
        EXPECT_EQ(cmd.arg2, c.arg2);
        EXPECT_EQ(cmd.arg3, c.arg3);
        EXPECT_EQ(cmd.text, c.text);
    }
    // Only the ASCII blanks are trimmed: a no-break space is part of the word.
    EXPECT_EQ(IPCServer::parseRequest(wxString::FromUTF8("\xC2\xA0VERSION")).word, wxString::FromUTF8("\xC2\xA0VERSION"));
}

TEST(IpcParsing, DeviceAddresses) {
    HubApplication app;
    TestServer server(app, false);
    struct Case {
        const char* text;
        bool ok;
        unsigned address;
        int connectionId;
    };
    const Case cases[] = {
        {"RQ17-Hub.1201", true, 1201, 1},
        {"rq17-hub.1201", true, 1201, 1},
        {"lab.hub.2.5", true, 5, 7},
        {"RQ17-Hub. +9", true, 9, 1},
        {"RQ17-Hub.4294967295", true, 4294967295u, 1},
        {"RQ17-Hub.4294967296", false, 0, 0},
        {"RQ17-Hub.-1", false, 0, 0},
        {"RQ17-Hub.", false, 0, 0},
        {"RQ17-Hub.12x", false, 0, 0},
        {"RQ17-Hub.12 ", false, 0, 0},
        {"Other.12", false, 0, 0},
        {".12", false, 0, 0},
        {"4294968497", true, 1201, 1},  // 2^32 + 1201
        {"1201", true, 1201, 0},
        {"18446744073709551615", true, 4294967295u, 65535},
        {"18446744073709551616", false, 0, 0},
        {"", false, 0, 0},
        {"abc", false, 0, 0},
        {"0x10", false, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        unsigned address = 0;
        int id = 0;
        EXPECT_EQ(server.parseDeviceAddress(c.text, &address, &id), c.ok);
        if (c.ok) {
            EXPECT_EQ(address, c.address);
            EXPECT_EQ(id, c.connectionId);
        }
    }
}

TEST(IpcParsing, GroupAddresses) {
    HubApplication app;
    TestServer server(app, false);
    struct Case {
        const char* text;
        bool ok;
        int group;
        int connectionId;
    };
    const Case cases[] = {
        {"RQ17-Hub.1", true, 1, 1},
        {"LAB.HUB.2.255", true, 255, 7},
        {"RQ17-Hub.0", false, 0, 0},
        {"RQ17-Hub.256", false, 0, 0},  // would travel as group 0
        {"RQ17-Hub.4294967297", false, 0, 0},
        {"RQ17-Hub.", false, 0, 0},
        {"1", false, 0, 0},
        {"Other.1", false, 0, 0},
        {"RQ17-Hub.1.", false, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        int group = 0;
        int id = 0;
        EXPECT_EQ(server.parseGroupAddress(c.text, &group, &id), c.ok);
        if (c.ok) {
            EXPECT_EQ(group, c.group);
            EXPECT_EQ(id, c.connectionId);
        }
    }
}

TEST(IpcInterpreter, AccessGateAndDispatch) {
    FakeApplication app;
    TestServer service(app, true);
    TestServer desktop(app, false);
    struct Case {
        const char* request;
        int access;
        const char* serviceReply;
        const char* desktopReply;
    };
    const Case cases[] = {
        {"IS SERVICE", 0, "TRUE,NOAUTH", "FALSE"},
        {"is service", 1, "TRUE", "FALSE"},
        {"IS SERVICE", 2, "TRUE", "FALSE"},
        {"VERSION", 0, "ERROR: Invalid access for action", "ERROR: Invalid access for action"},
        {" version ", 2, "3.1.26.1", "3.1.26.1"},
        {"Version,,", 1, "3.1.26.1", "3.1.26.1"},
        {"SHOW", 1, "ERROR: Invalid access for action", "ERROR: Invalid access for action"},
        {"show", 2, "OK", "OK"},
        {"", 0, "ERROR: Invalid access for action", "ERROR: Invalid access for action"},
        {"", 3, "ERROR: Unknown IPC request", "ERROR: Unknown IPC request"},
        {"NO SUCH WORD", 3, "ERROR: Unknown IPC request", "ERROR: Unknown IPC request"},
        {"NO SUCH WORD", 0, "ERROR: Invalid access for action", "ERROR: Invalid access for action"},
        {"VER SION", 3, "ERROR: Unknown IPC request", "ERROR: Unknown IPC request"},
        {"EXIT", 0, "ERROR: Invalid access for action", "ERROR: Invalid access for action"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.request) + " / " + std::to_string(c.access));
        EXPECT_EQ(service.interpret(c.request, c.access), c.serviceReply);
        EXPECT_EQ(desktop.interpret(c.request, c.access), c.desktopReply);
    }
}

TEST(IpcInterpreter, InstanceWordsPostTheirRequests) {
    FakeApplication app;
    BusRecorder bus;
    TestServer service(app, true);
    TestServer desktop(app, false);
    struct Case {
        const char* word;
        bool service;
        int postedId;  // 0: nothing posted
    };
    const Case cases[] = {
        {"EXIT", false, ID_EXIT_REQUEST},   {"EXIT", true, 0},
        {"STOP_SVC", false, ID_EXIT_REQUEST}, {"STOP_SVC", true, ID_EXIT_REQUEST},
        {"SHOW", true, ID_SHOW_MAIN_FRAME},  {"CLEAR LOG", false, ID_CLEAR_LOG},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.word) + (c.service ? " service" : " desktop"));
        bus.dispatch();
        bus.events.clear();
        EXPECT_EQ((c.service ? service : desktop).interpret(c.word, 3), "OK");
        bus.dispatch();
        if (c.postedId == 0) {
            EXPECT_TRUE(bus.events.empty());
            continue;
        }
        ASSERT_EQ(bus.events.size(), 1u);
        EXPECT_EQ(bus.events[0].GetId(), c.postedId);
        if (c.postedId == ID_EXIT_REQUEST) {
            ASSERT_TRUE(appevents::hasPayload<AppExitRequestPayload>(bus.events[0]));
            EXPECT_FALSE(bus.events[0].GetPayload<AppExitRequestPayload>().ask);
        }
    }
}

TEST(IpcInterpreter, HelpAndListTexts) {
    FakeApplication app;
    TestServer service(app, true);
    TestServer desktop(app, false);
    const wxString help = service.interpret("help", 2);
    EXPECT_TRUE(help.StartsWith(wxString::FromUTF8("\nVelmora\xC2\xAE Manager (v3.1.26.1)\nCommands (<> = required, [] = optional):\n\n")))
        << help;
    EXPECT_NE(help.Find("LIST [FULL]                         List Hubs, groups and devices\n"), wxNOT_FOUND);
    EXPECT_NE(help.Find("CONNECT DEVICE,<address>[,password] Connect to a device (must already be connected to group)\n"),
              wxNOT_FOUND);
    EXPECT_TRUE(help.EndsWith("HELP EXAMPLES                       Help examples\n"));
    EXPECT_EQ(help.Freq('\n'), 4 + 31);
    const wxString examples = service.interpret("HELP EXAMPLES", 2);
    EXPECT_TRUE(examples.StartsWith("Examples:\n\n>> To get a list of Hubs:\nvelmmanager LIST\n RQ17-Hub ("));
    EXPECT_TRUE(examples.EndsWith("        USB DISK 3.0 (RQ17-Hub.1201)\n    Group 2  (RQ17-Hub.2)\n"));
    EXPECT_EQ(examples.Freq('\n'), 31 + 4);

    app.configWriteBool("/AutoShare/All", true);
    app.configWriteBool("/General/UseAllHubAddresses", false);
    EXPECT_EQ(service.interpret("LIST", 2),
              "*Velmora Manager, below are the available devices:\n\n"
              "\n* means Autoconnect enabled, + means Autoconnect inherited\n"
              "Autofind: enabled   Use All Hub Addresses: disabled\n"
              "Autoconnect All: enabled\n"
              "Velmora Manager is running as a service");
    app.configWriteBool("/AutoShare/All", false);
    app.configWriteBool("/General/AutoFind", false);
    app.configWriteBool("/General/UseAllHubAddresses", true);
    EXPECT_EQ(desktop.interpret("list,full", 2),
              " Velmora Manager, below are the available devices:\n\n"
              "\n* means Autoconnect enabled, + means Autoconnect inherited\n"
              "Autofind: disabled  Use All Hub Addresses: enabled\n"
              "Autoconnect All: disabled\n"
              "Velmora Manager not running as a service");
}

// The event loop is this test's thread: it dispatches the bus while connection
// threads block in processRequest.
class IpcWaits : public ::testing::Test {
protected:
    static wxString useDevice(IPCServer& server, IpcCommand& command) {
        unsigned address = 0;
        int id = 0;
        if (!server.parseDeviceAddress(command.arg1, &address, &id)) return "ERROR: Invalid address";
        command.wait = server.addListenFor(static_cast<int>(address), id, ListenFor::UseDevice);
        ++registered;
        return "OK";
    }
    static wxString stopUsingGroup(IPCServer& server, IpcCommand& command) {
        int group = 0;
        int id = 0;
        if (!server.parseGroupAddress(command.arg1, &group, &id)) return "ERROR: Invalid address";
        command.wait = server.addListenFor(group, id, ListenFor::StopUsingGroup);
        ++registered;
        return "OK";
    }

    void SetUp() override {
        registered = 0;
        server = std::make_unique<TestServer>(app, true);
        server->addCommand("USE", useDevice);
        server->addCommand("UNUSE GROUP", stopUsingGroup);
    }

    std::future<std::pair<bool, wxString>> request(const wxString& text) {
        return std::async(std::launch::async, [this, text] {
            bool answered = false;
            wxString reply = server->processRequest(text, 3, &answered);
            return std::make_pair(answered, reply);
        });
    }

    // Dispatches until the future is ready or the deadline passes.
    bool pump(std::future<std::pair<bool, wxString>>& f, std::chrono::milliseconds deadline) {
        return testenv::waitFor(
            [&] {
                bus.dispatch();
                return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
            },
            deadline, std::chrono::milliseconds(2));
    }

    static DeviceEvent device(uint32_t address, uint16_t connectionId, uint8_t state, bool byUs) {
        DeviceEvent d;
        d.address = address;
        d.connectionId = connectionId;
        d.state = state;
        d.connectionUUID.fill(1);
        d.boundConnectionUUID.fill(byUs ? 1 : 2);
        return d;
    }

    // Waits registered so far (handlers run on the test's thread).
    static inline int registered = 0;

    HubApplication app;
    BusRecorder bus;
    std::unique_ptr<TestServer> server;
};

TEST_F(IpcWaits, RecordsSignalOnlyTheirOwnWaits) {
    auto first = request("USE,1201");        // device 1201 on connection 0
    auto second = request("USE,RQ17-Hub.1201");  // device 1201 on connection 1
    auto third = request("USE,RQ17-Hub.1201");
    auto group = request("UNUSE GROUP,RQ17-Hub.3");
    // Let the four register their waits.
    ASSERT_TRUE(testenv::waitFor([&] {
        bus.dispatch();
        return registered == 4;
    }));
    // Records that must not end any wait: in use by another client, another
    // connection, another address, a group in use.
    for (const DeviceEvent& d : {device(1201, 1, 2, false), device(1201, 2, 2, true), device(1202, 1, 2, true)})
        appevents::post(ID_DEVICE_EVENT, d);
    GroupEvent busy;
    busy.connectionId = 1;
    busy.group = 3;
    busy.state = 2;
    appevents::post(ID_GROUP_EVENT, busy);
    bus.dispatch();
    EXPECT_EQ(second.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);

    // One record in use by us ends both waits on that device, whose bind record
    // the driver has taken; the record still reaches the other handlers.
    server->notePlugged(1201, 1);
    appevents::post(ID_DEVICE_EVENT, device(1201, 1, 2, true));
    GroupEvent freed = busy;
    freed.state = 1;
    appevents::post(ID_GROUP_EVENT, freed);
    ASSERT_TRUE(pump(second, std::chrono::seconds(10)));
    ASSERT_TRUE(pump(third, std::chrono::seconds(10)));
    ASSERT_TRUE(pump(group, std::chrono::seconds(10)));
    EXPECT_EQ(second.get(), std::make_pair(true, wxString("OK")));
    EXPECT_EQ(third.get(), std::make_pair(true, wxString("OK")));
    EXPECT_EQ(group.get(), std::make_pair(true, wxString("OK")));
    EXPECT_EQ(bus.withId(ID_DEVICE_EVENT).size(), 4u);

    // Nothing for connection 0: FAILED after the wait.
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(pump(first, std::chrono::seconds(10)));
    EXPECT_EQ(first.get(), std::make_pair(true, wxString("FAILED")));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(3000));
    // The hub never said it bound that device here: there is nothing to let go.
    EXPECT_TRUE(bus.withId(ID_DEVICE_NOT_PLACED).empty());
}

// A use whose device the hub bound here but the driver never placed on a port (a
// driver that says nothing of a bind it has no port for) fails when its wait
// ends, and the device is handed to the application to be let go at the hub;
// a use answered OK is not.
TEST_F(IpcWaits, AUseTheDriverNeverPlacedIsLetGoWhenItsWaitEnds) {
    auto neverPlaced = request("USE,RQ17-Hub.1201");
    auto placed = request("USE,RQ17-Hub.1202");
    ASSERT_TRUE(testenv::waitFor([&] {
        bus.dispatch();
        return registered == 2;
    }));
    server->notePlugged(1202, 1);
    for (const uint32_t address : {1201u, 1202u}) appevents::post(ID_DEVICE_EVENT, device(address, 1, 2, true));
    ASSERT_TRUE(pump(placed, std::chrono::seconds(10)));
    ASSERT_TRUE(pump(neverPlaced, std::chrono::seconds(10)));
    EXPECT_EQ(placed.get(), std::make_pair(true, wxString("OK")));
    EXPECT_EQ(neverPlaced.get(), std::make_pair(true, wxString("FAILED")));
    const std::vector<wxThreadEvent> letGo = bus.withId(ID_DEVICE_NOT_PLACED);
    ASSERT_EQ(letGo.size(), 1u);
    const std::optional<AddressConnIdStringPayload> device = appevents::payload<AddressConnIdStringPayload>(letGo[0]);
    ASSERT_TRUE(device);
    EXPECT_EQ(device->address, 1201u);
    EXPECT_EQ(device->connectionId, 1);
    EXPECT_EQ(device->string, "the virtual host controller placed it on no port");
}

// A use refused because nothing can carry the device (the hub bound it while no
// driver could take it, and it is let go) fails, even though the hub's record of
// the bind reaches the wait after the refusal; other waits are untouched.
TEST_F(IpcWaits, ARefusedUseFailsWhateverItsRecordSays) {
    auto refused = request("USE,RQ17-Hub.1201");
    auto other = request("USE,RQ17-Hub.1202");
    ASSERT_TRUE(testenv::waitFor([&] {
        bus.dispatch();
        return registered == 2;
    }));
    server->refuseUseWaits(ListenFor::UseDevice, 1201, 1);
    for (const uint32_t address : {1201u, 1202u}) {
        server->notePlugged(address, 1);
        appevents::post(ID_DEVICE_EVENT, device(address, 1, 2, true));
    }
    ASSERT_TRUE(pump(refused, std::chrono::seconds(10)));
    ASSERT_TRUE(pump(other, std::chrono::seconds(10)));
    EXPECT_EQ(refused.get(), std::make_pair(true, wxString("FAILED")));
    EXPECT_EQ(other.get(), std::make_pair(true, wxString("OK")));
}

// A device's use is done once the hub's record shows it in use here and the
// driver has taken its bind record, whichever comes first: either alone leaves
// the command waiting. A use whose record came but whose bind record the driver
// never took (its session was taken, and the device is let go) fails.
TEST_F(IpcWaits, ADevicesUseWaitsForTheDriverToTakeItsBindRecord) {
    auto recordFirst = request("USE,RQ17-Hub.1201");
    auto pluggedFirst = request("USE,RQ17-Hub.1202");
    auto neverPlugged = request("USE,RQ17-Hub.1203");
    ASSERT_TRUE(testenv::waitFor([&] {
        bus.dispatch();
        return registered == 3;
    }));
    appevents::post(ID_DEVICE_EVENT, device(1201, 1, 2, true));
    server->notePlugged(1202, 1);
    appevents::post(ID_DEVICE_EVENT, device(1203, 1, 2, true));
    bus.dispatch();
    for (auto* waiting : {&recordFirst, &pluggedFirst, &neverPlugged})
        EXPECT_EQ(waiting->wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);

    server->notePlugged(1201, 1);
    appevents::post(ID_DEVICE_EVENT, device(1202, 1, 2, true));
    server->refuseUseWaits(ListenFor::UseDevice, 1203, 1);
    for (auto* waiting : {&recordFirst, &pluggedFirst, &neverPlugged})
        ASSERT_TRUE(pump(*waiting, std::chrono::seconds(10)));
    EXPECT_EQ(recordFirst.get(), std::make_pair(true, wxString("OK")));
    EXPECT_EQ(pluggedFirst.get(), std::make_pair(true, wxString("OK")));
    EXPECT_EQ(neverPlugged.get(), std::make_pair(true, wxString("FAILED")));
}

// A stop while one request waits for its record and another is still queued on
// the bus: both end at once without a reply, and the queued one never reaches
// the freed server.
TEST_F(IpcWaits, StopEndsPendingRequestsWithoutAReply) {
    auto waiting = request("USE,RQ17-Hub.1201");
    ASSERT_TRUE(testenv::waitFor([&] {
        bus.dispatch();
        return registered == 1;
    }));
    auto queued = request("VERSION");
    // Taken, so it is queued on the bus or about to be: it must not wait for ever.
    ASSERT_TRUE(testenv::waitFor([&] { return server->requestsInFlight() == 1; }));
    const auto start = std::chrono::steady_clock::now();
    server->stop();
    for (auto* f : {&waiting, &queued}) {
        if (f->wait_for(std::chrono::seconds(2)) != std::future_status::ready) {
            // Its thread would block the future's destructor for ever.
            std::fprintf(stderr, "a request still waits after the stop\n");
            std::_Exit(1);
        }
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    EXPECT_FALSE(waiting.get().first);
    EXPECT_FALSE(queued.get().first);
    server.reset();
    bus.dispatch();  // the queued request finds no handler
    // Nothing new is taken after the stop.
    TestServer stopped(app, true);
    stopped.stop();
    bool answered = true;
    EXPECT_EQ(stopped.processRequest("VERSION", 3, &answered), "");
    EXPECT_FALSE(answered);
}
