// The command words of the information and naming, hub list and service
// interface groups, driven through the word table as the interpreter dispatches
// them, against the local application with a real settings file. What a word
// posts is read off the event bus; the list words also run through the real
// lookup services that own the stored lists.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>
#include <wx/app.h>
#include <wx/log.h>

#include "manager/events/AddressConnIdStringPayload.h"
#include "manager/events/AppEvents.h"
#include "manager/events/ClearAutoUsePayload.h"
#include "manager/events/ConnectionEvent.h"
#include "manager/events/DeviceEvent.h"
#include "manager/events/EmptyPayload.h"
#include "manager/events/GroupEvent.h"
#include "manager/events/HostPortPayload.h"
#include "manager/events/IgnoreDevicePayload.h"
#include "manager/events/QualifiedAddressPayload.h"
#include "manager/events/QualifiedGroupPayload.h"
#include "manager/events/RenameServerPayload.h"
#include "manager/events/StringPayload.h"
#include "manager/events/ToggleAutoUseGroupPayload.h"
#include "manager/events/ToggleAutoUsePayload.h"
#include "manager/hublink/discovery/HiddenHubService.h"
#include "manager/hublink/discovery/ManualLookupService.h"
#include "manager/service/IpcCommand.h"
#include "tests/support/BusRecorder.h"
#include "tests/support/FileText.h"
#include "tests/support/TestEnv.h"
#include "tests/unit/application/TestApplication.h"

namespace {

// The local application, with the certificate operations watched: a name the
// words refuse must never reach them.
class WordsApplication : public TestApplication {
public:
    using TestApplication::TestApplication;
    // One certificate operation as it reached the application: the operation name, the certificate
    // name, and for an add the PEM text; a remove leaves the text empty.
    struct CertCall {
        std::string op;
        wxString name;
        wxString text;
    };
    // Filled in call order, each entry pushed before the base class runs. An entry here shows that
    // a word let the name through to the application.
    std::vector<CertCall> certCalls;
    // Records the call, then returns the base class's own result unchanged, so the word under test
    // still sees what the real operation answered.
    bool certAdd(const wxString& name, const wxString& text) override {
        certCalls.push_back({"add", name, text});
        return TestApplication::certAdd(name, text);
    }
    // Same as certAdd: record, then delegate, and the base result is the reply the word sees.
    bool certRemove(const wxString& name) override {
        certCalls.push_back({"remove", name, wxString()});
        return TestApplication::certRemove(name);
    }
};

// Each test gets its own folder named after the test, a fresh settings file, an application loaded
// from that file, a fake server wrapping it, and a table holding the four word groups under test.
class CommandWords : public testing::Test {
protected:
    // The order matters. The folder is wiped and recreated, the settings file is written, the path
    // is given to the application, and only then is the configuration loaded. The server is built
    // last, since it takes the loaded application.
    void SetUp() override {
        const std::string name = testing::UnitTest::GetInstance()->current_test_info()->name();
        folder = testenv::path("words-" + name);
        // Removing the folder first means a file left by an earlier run of the same test cannot
        // change what this run reads.
        std::filesystem::remove_all(folder);
        std::filesystem::create_directories(folder);
        ini = folder + "/velm.ini";
        // The temporary stream is flushed and closed at the end of this statement, so the file is
        // complete on disk before the application loads it.
        std::ofstream(ini) << "[General]\nEncryptAll=0\n";
        app = std::make_unique<WordsApplication>(components);
        app->configPath = ini;
        // Must follow the configPath assignment, otherwise the configuration would be loaded from
        // somewhere other than the test's own file.
        app->initializeAndLoadConfig();
        server = std::make_unique<FakeIpcServer>(*app, false, components.log, true);
        // All four adders fill the same table. A word that none of them registers makes run report
        // a failure instead of a reply.
        addDeviceCommands(table);
        addUseCommands(table);
        addHubListCommands(table);
        addInterfaceCommands(table);
    }

    // One request as the interpreter hands it over: the word upper case, up to
    // three arguments, each trimmed, and the whole trimmed text.
    wxString run(const wxString& request) {
        // The access level is fixed at 3 after parsing, so every word in every test runs with the
        // same access.
        IpcCommand command = IPCServer::parseRequest(request);
        command.access = 3;
        // An unknown word is a test failure, and run returns an empty string so the calling test
        // carries on rather than crashing on a missing handler.
        const auto handler = table.find(command.word);
        if (handler == table.end()) {
            ADD_FAILURE() << "no handler for " << command.word;
            return wxString();
        }
        // The handler gets the server and the parsed command. Any wait it registers is read back
        // from the command once it returns.
        const wxString reply = handler->second(*server, command);
        lastWait = command.wait;  // still the server's: it frees what no one removed
        return reply;
    }

    // Puts a live hub "RQ17-Hub" with connection id 3 into the hub table.
    void addHub() {
        // The application's handlers are bound only while this one connection event is processed,
        // and are unbound again right after.
        app->bindAppEvents();
        ConnectionEvent hub;
        hub.connectionId = 3;
        hub.state = 1;
        hub.serverName = "RQ17-Hub";
        hub.serverSerial = "RQ17000001";
        hub.host = "127.0.0.1";
        hub.port = 18574;
        // The event is queued to the running application and its pending events are processed at
        // once, so the hub is in the table before addHub returns.
        auto* ev = new wxThreadEvent(wxEVT_THREAD, ID_CONNECTION_EVENT);
        ev->SetPayload(hub);
        wxQueueEvent(wxAppConsole::GetInstance(), ev);
        wxAppConsole::GetInstance()->ProcessPendingEvents();
        app->unbindAppEvents();
        // The lookup is in lower case, so this also checks that hubs are found regardless of case.
        // Because this is a fatal assertion in a helper, a failure leaves addHub but not the
        // calling test.
        ASSERT_EQ(app->getConnectionIdForHub("rq17-hub"), 3);
    }

    // Dispatching delivers whatever the words queued to the recorder. Swapping then empties the
    // recorder, so each call returns only the events posted since the previous call.
    std::vector<wxThreadEvent> posted() {
        bus.dispatch();
        std::vector<wxThreadEvent> out;
        out.swap(bus.events);
        return out;
    }

    // Silences wx logging for the whole life of the fixture.
    wxLogNull quiet;
    BusRecorder bus;  // before the services, which bind on the bus target
    TestComponents components;
    std::string folder, ini;
    std::unique_ptr<WordsApplication> app;
    // Held through the base class; the object is the fake server built in SetUp, and run hands it
    // to every handler.
    std::unique_ptr<IPCServer> server;
    // Maps each upper-case word to its handler; run looks requests up here.
    IpcCommandTable table;
    ListenFor* lastWait = nullptr;  // the wait the last word registered
};

// If the event carries a different payload type, a non-fatal failure is recorded and a
// default-built P is returned. The caller's field checks then fail on values instead of touching
// an empty optional.
template <typename P>
P payloadOf(const wxThreadEvent& event) {
    const auto p = appevents::payload<P>(event);
    EXPECT_TRUE(p.has_value()) << "event " << event.GetId() << " carries another payload";
    return p.value_or(P());
}

// ---- information and naming -----------------------------------------------------

TEST_F(CommandWords, AddressesThatDoNotResolveGetTheirWordsTextAndPostNothing) {
    // One request and the exact reply expected for it.
    struct Case {
        const char* request;
        const char* reply;
    };
    // No hub is added in this test, so no hub name resolves. The INFO words answer with lower-case
    // "invalid" and the NAME words with "Invalid", and the comparison is exact. 4294967297 is 2^32
    // + 1 in the single-number form, yet GROUP INFO still refuses it.
    const Case cases[] = {
        {"DEVICE INFO,NoSuchHub.1201", "ERROR: invalid address"},
        {"DEVICE INFO", "ERROR: invalid address"},
        {"DEVICE INFO,abc", "ERROR: invalid address"},
        {"GROUP INFO,NoSuchHub.1", "ERROR: invalid address"},
        {"GROUP INFO,4294967297", "ERROR: invalid address"},
        {"HUB INFO,NoSuchHub", "ERROR: invalid address"},
        {"HUB INFO", "ERROR: invalid address"},
        {"DEVICE NAME,NoSuchHub.1201,Printer", "ERROR: Invalid address"},
        {"DEVICE NAME,,Printer", "ERROR: Invalid address"},
        {"GROUP NAME,NoSuchHub.2,Lab", "ERROR: Invalid address"},
        {"GROUP NAME,NoSuchHub.0,Lab", "ERROR: Invalid address"},
        {"GROUP NAME,NoSuchHub,Lab", "ERROR: Invalid address"},
    };
    // Each case also drains the bus, so a post from one case cannot be blamed on the next.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        EXPECT_EQ(run(c.request), c.reply);
        EXPECT_TRUE(posted().empty());
    }
}

// HUB NAME resolves nothing: even an unknown hub or an empty request answers OK and posts. The
// serial is always empty, the word matches in any case, and " Lab hub " arrives trimmed to "Lab
// hub".
TEST_F(CommandWords, HubNamePostsItsArgumentsAsTyped) {
    struct Case {
        const char* request;
        const char* hostnameColonPort;
        const char* serverName;
    };
    const Case cases[] = {
        {"HUB NAME,RQ17-Hub:18574, Lab hub ", "RQ17-Hub:18574", "Lab hub"},
        {"hub name,NoSuchHub", "NoSuchHub", ""},
        {"HUB NAME", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        EXPECT_EQ(run(c.request), "OK");
        const auto events = posted();
        // Fatal inside the loop, so the first case that posts the wrong number of events ends the
        // test.
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].GetId(), ID_RENAME_SERVER);
        const auto p = payloadOf<RenameServerPayload>(events[0]);
        EXPECT_EQ(p.hostnameColonPort, c.hostnameColonPort);
        EXPECT_EQ(p.serverSerial, "");
        EXPECT_EQ(p.serverName, c.serverName);
    }
}

TEST_F(CommandWords, DeviceWordsOnADeviceAddressGivenAsOneNumber) {
    // 2^32 + 1201: device 1201 on connection 1.
    EXPECT_EQ(run("DEVICE NAME,4294968497, Label printer "), "OK");
    EXPECT_EQ(run("DEVICE NAME,4294968497"), "OK");  // an empty name clears the local name
    // A single drain collects both requests, because the first one's event stays queued until
    // posted() dispatches.
    const auto events = posted();
    ASSERT_EQ(events.size(), 2u);
    // Index 0 is the request carrying a name; index 1 is the one that clears it.
    for (size_t i = 0; i < events.size(); ++i) {
        EXPECT_EQ(events[i].GetId(), ID_SET_DEVICE_NICKNAME);
        const auto p = payloadOf<AddressConnIdStringPayload>(events[i]);
        EXPECT_EQ(p.address, 1201u);
        EXPECT_EQ(p.connectionId, 1);
        EXPECT_EQ(p.string, i == 0 ? "Label printer" : "");
    }
    // The reply equals the application's text for device 1201 on connection 1. So the single
    // number is split the same way for INFO as for NAME.
    EXPECT_EQ(run("DEVICE INFO,4294968497"), app->getDeviceInfoText(1201, 1));
}

TEST_F(CommandWords, HubAndGroupWordsOnAHubFoundByName) {
    addHub();
    // After addHub the connection id is known to be 3, so later payloads can be checked against
    // it.
    const int id = app->getConnectionIdForHub("rq17-hub");
    EXPECT_EQ(id, 3);

    // The name is found without regard to case, and the text is the hub's own.
    const wxString info = run("HUB INFO,rq17-HUB");
    // Guards against getHubInfoText itself returning the error text. In that case the equality
    // check on the next line would pass without proving anything.
    EXPECT_NE(info, "ERROR: invalid address");
    EXPECT_EQ(info, app->getHubInfoText(3));
    // "RQ17" is only a prefix of the hub's name, and a prefix does not match.
    EXPECT_EQ(run("HUB INFO,RQ17"), "ERROR: invalid address");
    EXPECT_EQ(run("GROUP INFO,rq17-hub.2"), app->getGroupInfoText(2, 3));
    // Drains whatever addHub and the INFO words left queued, so the next count sees only the
    // rename.
    posted();
    // The blanks around " Bench " are trimmed before the name is posted.
    EXPECT_EQ(run("GROUP NAME,RQ17-Hub.2, Bench "), "OK");
    const auto events = posted();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].GetId(), ID_RENAME_GROUP);
    const auto p = payloadOf<AddressConnIdStringPayload>(events[0]);
    EXPECT_EQ(p.address, 2u);
    EXPECT_EQ(p.connectionId, 3);
    EXPECT_EQ(p.string, "Bench");
}

// ---- use, stop using, power cycle, auto-connect --------------------------------

TEST_F(CommandWords, UseWordsPostTheirRequestAndWaitForTheMatchingRecord) {
    // Puts RQ17-Hub in the table as connection 3, so the name-qualified cases below resolve to
    // connection 3.
    addHub();
    // Selects which payload class a case decodes; None checks only the event id.
    enum Payload { None, Address, Group, Password, Clear };
    struct Case {
        const char* request;
        const char* reply;
        int id;  // 0: nothing posted
        Payload payload;
        unsigned target;  // device address or group number
        int connectionId;
        const char* text;  // the password, or the clear target
        int waitKind;      // -1: no wait
    };
    // Group numbers 1 to 255 are accepted; 0 and 256 are refused. Device 4294967296 is refused in
    // the hub.device form. 8589934594 is 2·2^32 + 2 in single-number form and is refused.
    // DISCONNECT ALL GROUPS ignores its argument. AUTOCONNECT CLEAR ALL posts "*" whatever hub it
    // names. Only the four use and stop-using words register a wait.
    const Case cases[] = {
        {"CONNECT DEVICE,RQ17-Hub.1201", "OK", ID_USE_DEVICE_REQUEST, Address, 1201, 3, "", ListenFor::UseDevice},
        // An empty third piece is no password.
        {"connect device, rq17-hub.1201 ,", "OK", ID_USE_DEVICE_REQUEST, Address, 1201, 3, "", ListenFor::UseDevice},
        {"CONNECT DEVICE,RQ17-Hub.1201, \t ", "OK", ID_USE_DEVICE_REQUEST, Address, 1201, 3, "", ListenFor::UseDevice},
        {"CONNECT DEVICE,RQ17-Hub.1201,secret", "OK", ID_USE_DEVICE_WITH_PASSWORD, Password, 1201, 3, "secret",
         ListenFor::UseDevice},
        // The password is the rest of the request: commas and a "%" are its own.
        {"CONNECT DEVICE,RQ17-Hub.1201, se,c r%s,et, ", "OK", ID_USE_DEVICE_WITH_PASSWORD, Password, 1201, 3,
         "se,c r%s,et,", ListenFor::UseDevice},
        {"CONNECT DEVICE,4294968497,pw", "OK", ID_USE_DEVICE_WITH_PASSWORD, Password, 1201, 1, "pw",
         ListenFor::UseDevice},
        {"CONNECT DEVICE,NoSuchHub.1201,secret", "ERROR: Invalid address", 0, None, 0, 0, "", -1},
        {"CONNECT DEVICE,RQ17-Hub.x", "ERROR: Invalid address", 0, None, 0, 0, "", -1},
        {"CONNECT DEVICE", "ERROR: Invalid address", 0, None, 0, 0, "", -1},
        {"DISCONNECT DEVICE,rq17-HUB.1201", "OK", ID_STOP_USING_DEVICE_REQUEST, Address, 1201, 3, "",
         ListenFor::StopUsingDevice},
        {"DISCONNECT DEVICE,NoSuchHub.1201", "ERROR: invalid address", 0, None, 0, 0, "", -1},
        {"DISCONNECT DEVICE,RQ17-Hub.4294967296", "ERROR: invalid address", 0, None, 0, 0, "", -1},
        {"CONNECT GROUP,RQ17-Hub.2", "OK", ID_USE_GROUP_REQUEST, Group, 2, 3, "", ListenFor::UseGroup},
        {"CONNECT GROUP,RQ17-Hub.0", "ERROR: Invalid address", 0, None, 0, 0, "", -1},
        {"CONNECT GROUP,RQ17-Hub", "ERROR: Invalid address", 0, None, 0, 0, "", -1},
        {"CONNECT GROUP,RQ17-Hub.256", "ERROR: Invalid address", 0, None, 0, 0, "", -1},
        {"CONNECT GROUP,NoSuchHub.2", "ERROR: Invalid address", 0, None, 0, 0, "", -1},
        {"DISCONNECT GROUP,RQ17-Hub.255", "OK", ID_STOP_USING_GROUP_REQUEST, Group, 255, 3, "",
         ListenFor::StopUsingGroup},
        {"DISCONNECT GROUP,RQ17-Hub.0", "ERROR: invalid address", 0, None, 0, 0, "", -1},
        {"DISCONNECT GROUP,8589934594", "ERROR: invalid address", 0, None, 0, 0, "", -1},
        {"DISCONNECT ALL GROUPS,anything", "OK", ID_STOP_USING_ALL_GROUPS, None, 0, 0, "", -1},
        {"POWER CYCLE,RQ17-Hub.1201", "OK", ID_POWER_CYCLE_REQUEST, Address, 1201, 3, "", -1},
        {"POWER CYCLE,NoSuchHub.1201", "ERROR: Invalid address", 0, None, 0, 0, "", -1},
        {"AUTOCONNECT CLEAR ALL,RQ17-Hub", "OK", ID_CLEAR_AUTO_USE, Clear, 0, 0, "*", -1},
        {"AUTOCONNECT HUB,NoSuchHub", "ERROR: Invalid address", 0, None, 0, 0, "", -1},
        {"AUTOCONNECT CLEAR HUB", "ERROR: Invalid address", 0, None, 0, 0, "", -1},
        {"AUTOCONNECT GROUP,NoSuchHub.1", "ERROR: Invalid address", 0, None, 0, 0, "", -1},
        {"AUTOCONNECT CLEAR GROUP,RQ17-Hub.0", "ERROR: Invalid address", 0, None, 0, 0, "", -1},
    };
    // Every case runs against the same hub. Each case removes its own wait at the end, so lastWait
    // from the previous case never survives into the next check.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        EXPECT_EQ(run(c.request), c.reply);
        const auto events = posted();
        // A refused request must post nothing and leave no wait registered.
        if (c.id == 0) {
            EXPECT_TRUE(events.empty());
            EXPECT_EQ(lastWait, nullptr);
            continue;
        }
        // Exactly one event per accepted request. Anything more would be a stray post from the
        // word.
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].GetId(), c.id);
        switch (c.payload) {
            case None:
                break;
            case Address: {
                const auto p = payloadOf<QualifiedAddressPayload>(events[0]);
                EXPECT_EQ(p.address, c.target);
                EXPECT_EQ(p.connectionId, c.connectionId);
                break;
            }
            case Group: {
                const auto p = payloadOf<QualifiedGroupPayload>(events[0]);
                EXPECT_EQ(p.group, c.target);
                EXPECT_EQ(p.connectionId, c.connectionId);
                break;
            }
            case Password: {
                const auto p = payloadOf<AddressConnIdStringPayload>(events[0]);
                EXPECT_EQ(p.address, c.target);
                EXPECT_EQ(p.connectionId, c.connectionId);
                EXPECT_EQ(p.string, c.text);
                break;
            }
            case Clear:
                EXPECT_EQ(payloadOf<ClearAutoUsePayload>(events[0]).target, c.text);
                break;
        }
        // Words that post without waiting, such as power cycle and the auto-connect clear, must
        // leave lastWait null.
        if (c.waitKind < 0) {
            EXPECT_EQ(lastWait, nullptr);
            continue;
        }
        ASSERT_NE(lastWait, nullptr);
        EXPECT_EQ(lastWait->kind, c.waitKind);
        // The wait is live in the server: a record of another device or group leaves
        // it alone, the record the request is waiting for signals it.
        const bool device = c.waitKind == ListenFor::UseDevice || c.waitKind == ListenFor::StopUsingDevice;
        const bool use = c.waitKind == ListenFor::UseDevice || c.waitKind == ListenFor::UseGroup;
        // The wrong target goes first and the right one second. The wait's signalled flag is never
        // reset here, so the reverse order could not show that a mismatch leaves it alone.
        for (const unsigned target : {c.target + 1, c.target}) {
            wxThreadEvent record(wxEVT_THREAD, device ? ID_DEVICE_EVENT : ID_GROUP_EVENT);
            if (device) {
                DeviceEvent d;
                d.address = target;
                // Narrowed to the record's 16-bit field; the connection ids in these cases all
                // fit.
                d.connectionId = static_cast<uint16_t>(c.connectionId);
                d.state = use ? 2 : 1;
                record.SetPayload(d);
                server->handleDeviceEvent(record);
            } else {
                GroupEvent g;
                // For group 255 the wrong target is 256, which the 8-bit cast turns into 0. That
                // is still a different group from 255, so the mismatch check holds.
                g.group = static_cast<uint8_t>(target);
                g.connectionId = static_cast<uint16_t>(c.connectionId);
                g.state = use ? 2 : 1;
                record.SetPayload(g);
                server->handleGroupEvent(record);
            }
            // The flag is read under the wait's own mutex, the same lock the server's handlers use
            // when they set it.
            std::lock_guard<std::mutex> lock(lastWait->mutex);
            EXPECT_EQ(lastWait->signalled, target == c.target) << target;
        }
        // Removed here because the server frees only the waits no one removed. Leaving it would
        // keep a stale wait alive into later cases.
        server->removeListenFor(lastWait);
    }
}

// The auto-connect words read the stored flag (on only when it reads "1") and
// post a toggle only when it must change.
TEST_F(CommandWords, AutoConnectWordsPostOnlyWhenTheStoredFlagMustChange) {
    addHub();
    // The settings keys are built from the application's qualified name for the hub, not from the
    // name the client types.
    const wxString qualified = app->getQualifiedHubName(3);
    ASSERT_FALSE(qualified.empty());
    // The hub flag lives under /AutoShare and the group flag under /AutoConnect, with the group
    // number appended after a dot.
    const wxString hubKey = "/AutoShare/" + qualified;
    const wxString groupKey = "/AutoConnect/" + qualified + ".2";
    struct Step {
        wxString key;  // written before the request, when not empty
        const char* stored;
        const char* request;
        int posts;  // 0: nothing
    };
    // Steps run in order against one settings file. A step with an empty key relies on whatever
    // earlier steps left stored. A stored "true" is not "1", so the hub reads as off and
    // AUTOCONNECT HUB still posts. For AUTOCONNECT ALL, a missing argument posts in both stored
    // states, while only "on" in any case or "1" asks for on, so "no" asks for off.
    const Step steps[] = {
        {"", "", "AUTOCONNECT HUB,rq17-hub", ID_AUTO_CONNECT_HUB_REQUEST},
        {hubKey, "1", "AUTOCONNECT HUB,RQ17-Hub", 0},
        {hubKey, "1", "AUTOCONNECT CLEAR HUB,RQ17-HUB", ID_AUTO_CONNECT_HUB_REQUEST},
        {hubKey, "true", "AUTOCONNECT HUB,RQ17-Hub", ID_AUTO_CONNECT_HUB_REQUEST},
        {hubKey, "0", "AUTOCONNECT CLEAR HUB,RQ17-Hub", 0},
        // Twice: the second finds the flag set by the first's receiver.
        {"", "", "AUTOCONNECT GROUP,RQ17-Hub.2", ID_AUTO_CONNECT_GROUP_REQUEST},
        {groupKey, "1", "AUTOCONNECT GROUP,RQ17-Hub.2", 0},
        {groupKey, "1", "AUTOCONNECT CLEAR GROUP,rq17-hub.2", ID_AUTO_CONNECT_GROUP_REQUEST},
        {groupKey, "0", "AUTOCONNECT CLEAR GROUP,RQ17-Hub.2", 0},
        {groupKey, "0", "AUTOCONNECT GROUP,RQ17-Hub.2", ID_AUTO_CONNECT_GROUP_REQUEST},
        // "/AutoShare/All" against the on/off argument; none toggles.
        {"", "", "AUTOCONNECT ALL", ID_AUTO_CONNECT_ALL},
        {"", "", "AUTOCONNECT ALL,off", 0},
        {"", "", "AUTOCONNECT ALL,ON", ID_AUTO_CONNECT_ALL},
        {"/AutoShare/All", "1", "AUTOCONNECT ALL,on", 0},
        {"/AutoShare/All", "1", "AUTOCONNECT ALL,1", 0},
        {"/AutoShare/All", "1", "AUTOCONNECT ALL,no", ID_AUTO_CONNECT_ALL},
        {"/AutoShare/All", "1", "AUTOCONNECT ALL", ID_AUTO_CONNECT_ALL},
    };
    // The trace shows the request together with the value written just before it, since the
    // expected outcome depends on both.
    for (const Step& s : steps) {
        SCOPED_TRACE(wxString(s.request) + " after " + s.key + "=" + s.stored);
        if (!s.key.empty()) {
            // The flag is written straight into the settings. This stands in for the toggle
            // receivers, which are not bound in this test.
            ASSERT_TRUE(app->configWriteString(s.key, s.stored));
        }
        EXPECT_EQ(run(s.request), "OK");
        const auto events = posted();
        if (s.posts == 0) {
            EXPECT_TRUE(events.empty());
            continue;
        }
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].GetId(), s.posts);
        // The hub request carries the argument exactly as parsed from the request, case and all,
        // rather than the resolved hub.
        if (s.posts == ID_AUTO_CONNECT_HUB_REQUEST) {
            // The hub as the client named it; the receiver resolves it again.
            EXPECT_EQ(events[0].GetString(), IPCServer::parseRequest(s.request).arg1);
        } else if (s.posts == ID_AUTO_CONNECT_GROUP_REQUEST) {
            const auto p = payloadOf<QualifiedGroupPayload>(events[0]);
            EXPECT_EQ(p.group, 2u);
            EXPECT_EQ(p.connectionId, 3);
        }
    }
}

// ---- hub lists and discovery ----------------------------------------------------

TEST_F(CommandWords, HostAndHubIdArgumentsArePostedAsParsed) {
    // One request, the event id it must post, and the host and port it must carry.
    struct Case {
        const char* request;
        int id;
        const char* host;  // or the hub id of a StringPayload
        int port;          // -1 for a StringPayload
    };
    // A missing port becomes 18574. Brackets are stripped from IPv6 addresses, and a bare "::1" is
    // taken whole as the host. KNOWN HUB words treat a 22-character text as a hub id and send it
    // as a StringPayload; 21 characters is still a host. HIDDEN HUB ADD always sends a host. An
    // empty request posts an empty host with the default port, and the host keeps its case.
    const Case cases[] = {
        {"KNOWN HUB ADD,127.0.0.7", ID_ADD_KNOWN_HUB, "127.0.0.7", 18574},
        {"KNOWN HUB ADD, 127.0.0.7:9000 ", ID_ADD_KNOWN_HUB, "127.0.0.7", 9000},
        // An IPv6 address goes to the lookup bare, as the resolver and the
        // connections take it.
        {"KNOWN HUB ADD,[::1]:9001", ID_ADD_KNOWN_HUB, "::1", 9001},
        {"KNOWN HUB REMOVE,[::1]:9001", ID_REMOVE_KNOWN_HUB, "::1", 9001},
        {"HIDDEN HUB ADD,[fd00::1]", ID_ADD_HIDDEN_HUB, "fd00::1", 18574},
        {"KNOWN HUB ADD,ABCDEFGHIJKLMNOPQRSTUV", ID_ADD_KNOWN_HUB_ID, "ABCDEFGHIJKLMNOPQRSTUV", -1},
        {"KNOWN HUB ADD,ABCDEFGHIJKLMNOPQRSTU", ID_ADD_KNOWN_HUB, "ABCDEFGHIJKLMNOPQRSTU", 18574},
        {"KNOWN HUB ADD", ID_ADD_KNOWN_HUB, "", 18574},
        {"KNOWN HUB REMOVE,LocalHost:9002", ID_REMOVE_KNOWN_HUB, "LocalHost", 9002},
        {"KNOWN HUB REMOVE,ABCDEFGHIJKLMNOPQRSTUV", ID_REMOVE_KNOWN_HUB_ID, "ABCDEFGHIJKLMNOPQRSTUV", -1},
        {"HIDDEN HUB ADD,::1", ID_ADD_HIDDEN_HUB, "::1", 18574},
        {"HIDDEN HUB ADD,ABCDEFGHIJKLMNOPQRSTUV", ID_ADD_HIDDEN_HUB, "ABCDEFGHIJKLMNOPQRSTUV", 18574},
        {"HIDDEN HUB REMOVE,127.0.0.7:9000", ID_REMOVE_HIDDEN_HUB, "127.0.0.7", 9000},
    };
    // Every case answers OK: none of these words refuses its argument, and all checking is left to
    // the receivers.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        EXPECT_EQ(run(c.request), "OK");
        const auto events = posted();
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].GetId(), c.id);
        if (c.port < 0) {
            EXPECT_EQ(payloadOf<StringPayload>(events[0]).string, c.host);
        } else {
            const auto p = payloadOf<HostPortPayload>(events[0]);
            EXPECT_EQ(p.host, c.host);
            EXPECT_EQ(p.port, c.port);
        }
    }
}

// Each case writes a raw stored list, lists it, removes everything, and checks that the stored
// text is untouched.
TEST_F(CommandWords, ListAndRemoveAllReadTheStoredListPieceByPiece) {
    struct Removal {
        int id;
        const char* host;
        int port;  // -1: a hub id in a StringPayload
    };
    // The key that holds the list, its raw stored value, the list word with its expected reply,
    // and the remove-all word with the removals it must post, in order.
    struct Case {
        const char* key;
        const char* stored;
        const char* listWord;
        const char* listed;
        const char* removeWord;
        std::vector<Removal> removals;
    };
    // Pieces are split at commas and each listed piece ends with a newline. The hidden list's
    // trailing comma adds no line, and ",,," lists as a single empty line with one removal. Unlike
    // KNOWN HUB ADD, remove-all sends an empty piece as host "" with port 0. A bare "5000" becomes
    // port 5000 with no host, and "localhost:x" gets port 0.
    const Case cases[] = {
        {"/Settings/HiddenHubs", ",127.0.0.7:9000,[::1]:9001,", "HIDDEN HUB LIST", "\n127.0.0.7:9000\n[::1]:9001\n",
         "HIDDEN HUB REMOVE ALL",
         {{ID_REMOVE_HIDDEN_HUB, "", 0}, {ID_REMOVE_HIDDEN_HUB, "127.0.0.7", 9000},
          {ID_REMOVE_HIDDEN_HUB, "::1", 9001}}},
        {"/Settings/ManualHubs", "127.0.0.8:1,ABCDEFGHIJKLMNOPQRSTUV,,5000,localhost:x", "KNOWN HUB LIST",
         "127.0.0.8:1\nABCDEFGHIJKLMNOPQRSTUV\n\n5000\nlocalhost:x\n", "KNOWN HUB REMOVE ALL",
         {{ID_REMOVE_KNOWN_HUB, "127.0.0.8", 1},
          {ID_REMOVE_KNOWN_HUB_ID, "ABCDEFGHIJKLMNOPQRSTUV", -1},
          {ID_REMOVE_KNOWN_HUB, "", 0},
          {ID_REMOVE_KNOWN_HUB, "", 5000},
          {ID_REMOVE_KNOWN_HUB, "localhost", 0}}},
        {"/Settings/ManualHubs", ",,,", "KNOWN HUB LIST", "\n", "KNOWN HUB REMOVE ALL",
         {{ID_REMOVE_KNOWN_HUB, "", 0}}},
        {"/Settings/ManualHubs", "", "KNOWN HUB LIST", "", "KNOWN HUB REMOVE ALL", {}},
        {"/Settings/HiddenHubs", "", "HIDDEN HUB LIST", "", "HIDDEN HUB REMOVE ALL", {}},
    };
    // The words only post here, so each case sees exactly the list it wrote.
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " = \"" + c.stored + "\"");
        ASSERT_TRUE(app->configWriteString(c.key, c.stored));
        EXPECT_EQ(run(c.listWord), c.listed);
        // Listing is read-only and posts nothing.
        EXPECT_TRUE(posted().empty());
        EXPECT_EQ(run(c.removeWord), "OK");
        const auto events = posted();
        // One removal per listed piece, in stored order.
        ASSERT_EQ(events.size(), c.removals.size());
        for (size_t i = 0; i < events.size(); ++i) {
            const Removal& r = c.removals[i];
            EXPECT_EQ(events[i].GetId(), r.id) << i;
            if (r.port < 0) {
                EXPECT_EQ(payloadOf<StringPayload>(events[i]).string, r.host);
            } else {
                const auto p = payloadOf<HostPortPayload>(events[i]);
                EXPECT_EQ(p.host, r.host) << i;
                EXPECT_EQ(p.port, r.port) << i;
            }
        }
        // The words only ask: the stored list is the lookup services' to change.
        EXPECT_EQ(app->configReadString(c.key, "?"), c.stored);
    }
}

// Through the services that own the lists: entries are stored in lower case,
// joined without a leading or trailing comma, once each, and read back by the
// list words.
TEST_F(CommandWords, ListsKeepTheirStoredFormThroughTheLookupServices) {
    // The two services that own the lists are built on the application. Once posted() dispatches,
    // they receive the words' events through the bus.
    ManualLookupService manual(*app);
    HiddenHubService hidden(*app);
    struct Case {
        const char* addWord;
        const char* removeWord;
        const char* removeAllWord;
        const char* listWord;
        const char* key;
        const char* iniKey;
    };
    // Both lists go through the same steps; only the words and the stored key differ.
    const Case cases[] = {
        {"KNOWN HUB ADD", "KNOWN HUB REMOVE", "KNOWN HUB REMOVE ALL", "KNOWN HUB LIST", "/Settings/ManualHubs",
         "ManualHubs="},
        {"HIDDEN HUB ADD", "HIDDEN HUB REMOVE", "HIDDEN HUB REMOVE ALL", "HIDDEN HUB LIST", "/Settings/HiddenHubs",
         "HiddenHubs="},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.addWord);
        // Builds "WORD,argument" as a client would send it.
        const auto word = [](const char* w, const char* arg) { return wxString(w) + "," + arg; };
        for (const char* host : {"LocalHost:9000", "localhost:9000", "127.0.0.9", "[::1]:9001", "LOCALHOST:9000"})
            EXPECT_EQ(run(word(c.addWord, host)), "OK");
        // The stored list changes only now, when the dispatch delivers the add requests to the
        // services.
        posted();
        // The first spelling's position is kept, in lower case, with entries joined by commas and
        // nothing at either end.
        const wxString stored = "localhost:9000,127.0.0.9:18574,[::1]:9001";
        EXPECT_EQ(app->configReadString(c.key, "?"), stored);
        // The raw file holds the key=value line, so the list reached disk and did not only change
        // in memory.
        EXPECT_NE(readFile(ini).find(c.iniKey + stored.ToStdString()), std::string::npos) << readFile(ini);
        EXPECT_EQ(run(c.listWord), "localhost:9000\n127.0.0.9:18574\n[::1]:9001\n");

        EXPECT_EQ(run(word(c.removeWord, "127.0.0.9")), "OK");
        posted();
        EXPECT_EQ(app->configReadString(c.key, "?"), "localhost:9000,[::1]:9001");
        // Remove-all leaves an empty string stored rather than a list of empty pieces, so the list
        // word then answers with nothing.
        EXPECT_EQ(run(c.removeAllWord), "OK");
        posted();
        EXPECT_EQ(app->configReadString(c.key, "?"), "");
        EXPECT_EQ(run(c.listWord), "");
    }
}

TEST_F(CommandWords, OnOffWordsPostOnlyWhenTheStateMustChange) {
    // One request, the key it reads, the value stored first, the AutoFind default, and the toggle
    // it must post.
    struct Case {
        const char* request;
        const char* key;
        int stored;  // -1: not stored
        bool autoFindDefault;
        int posts;  // the toggle id, or 0 for none
    };
    // A missing argument always posts a toggle. Only "on" in any case or "1" asks for on, so "yes"
    // asks for off. An unstored AutoFind reads as the default. An unstored UseAllHubAddresses
    // reads as off, whatever the AutoFind default is.
    const Case cases[] = {
        {"AUTOFIND,on", "/General/AutoFind", 1, true, 0},
        {"AUTOFIND,ON", "/General/AutoFind", 1, true, 0},
        {"AUTOFIND,1", "/General/AutoFind", 1, true, 0},
        {"AUTOFIND,off", "/General/AutoFind", 1, true, ID_TOGGLE_AUTO_FIND},
        {"AUTOFIND,yes", "/General/AutoFind", 1, true, ID_TOGGLE_AUTO_FIND},
        {"AUTOFIND", "/General/AutoFind", 1, true, ID_TOGGLE_AUTO_FIND},
        {"AUTOFIND", "/General/AutoFind", 0, true, ID_TOGGLE_AUTO_FIND},
        {"AUTOFIND,On", "/General/AutoFind", 0, true, ID_TOGGLE_AUTO_FIND},
        {"AUTOFIND,off", "/General/AutoFind", -1, false, 0},  // "-e" turned the default off
        {"AUTOFIND,on", "/General/AutoFind", -1, false, ID_TOGGLE_AUTO_FIND},
        {"AUTOFIND,on", "/General/AutoFind", -1, true, 0},
        {"USEALLHUBADDRS,off", "/General/UseAllHubAddresses", -1, true, 0},
        {"USEALLHUBADDRS,on", "/General/UseAllHubAddresses", -1, true, ID_TOGGLE_USE_ALL_HUB_ADDRESSES},
        {"USEALLHUBADDRS", "/General/UseAllHubAddresses", -1, true, ID_TOGGLE_USE_ALL_HUB_ADDRESSES},
        {"USEALLHUBADDRS,1", "/General/UseAllHubAddresses", 1, true, 0},
        {"USEALLHUBADDRS,0", "/General/UseAllHubAddresses", 1, true, ID_TOGGLE_USE_ALL_HUB_ADDRESSES},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.request) + " stored " + std::to_string(c.stored) + " default " +
                     std::to_string(c.autoFindDefault));
        // Each case starts from a reset configuration, so what one case stores never decides the
        // next.
        app->configReset();
        // A value of -1 skips the write, leaving the key absent so the word falls back to its
        // default.
        if (c.stored >= 0) app->configWriteBool(c.key, c.stored == 1);
        // Set after the reset so the case's own default is the one in force when the word runs.
        app->autoFindDefault = c.autoFindDefault;
        EXPECT_EQ(run(c.request), "OK");
        const auto events = posted();
        if (c.posts == 0) {
            EXPECT_TRUE(events.empty());
        } else {
            ASSERT_EQ(events.size(), 1u);
            EXPECT_EQ(events[0].GetId(), c.posts);
        }
    }
}

// The id is trimmed and written straight to the settings, unlike the hub lists. Closing all
// connections and then refreshing are posted in that order.
TEST_F(CommandWords, SetClientIdWritesTheIdThenClosesAndRefreshes) {
    // A missing argument stores an empty id, replacing "old".
    const std::pair<const char*, const char*> cases[] = {{"SET CLIENTID, desk-7 ", "desk-7"}, {"SET CLIENTID", ""}};
    for (const auto& [request, stored] : cases) {
        SCOPED_TRACE(request);
        app->configWriteString("/Settings/ClientId", "old");
        EXPECT_EQ(run(request), "OK");
        EXPECT_EQ(app->configReadString("/Settings/ClientId", "?"), stored);
        const auto events = posted();
        ASSERT_EQ(events.size(), 2u);
        EXPECT_EQ(events[0].GetId(), ID_CLOSE_ALL_CONNECTIONS);
        EXPECT_EQ(events[1].GetId(), ID_REFRESH);
        // Both events carry an empty payload, so receivers get no arguments with them.
        for (const auto& e : events) EXPECT_TRUE(appevents::hasPayload<EmptyPayload>(e));
    }
}

// ---- service interface ----------------------------------------------------------

TEST_F(CommandWords, SettingsWordsConvertTheirArgumentsAndAnswerAsText) {
    struct Step {
        const char* request;
        const char* reply;
    };
    // Steps share one settings file and depend on the ones before them. A written "on" reads back
    // FALSE even with default 1. An unparsable "abc" stores 0, so the default 5 is not used. The
    // oversized default 99999999999 comes back as 2147483647. No hub is added here, so connection
    // 3 has no address, and CONFIG_RESET makes the earlier text fall back to "gone".
    const Step steps[] = {
        // The value is the rest of the request: commas and inner blanks stay.
        {"CONFIG_WRITE_STRING,/Test/Text, a,b ,, c ", "OK"},
        {"CONFIG_READ_STRING,/Test/Text", "a,b ,, c"},
        {"CONFIG_WRITE_STRING,/Test/Empty", "OK"},
        {"CONFIG_READ_STRING,/Test/Empty,dflt", ""},
        {"CONFIG_READ_STRING,/Test/Missing", ""},
        {"CONFIG_READ_STRING,/Test/Missing,dflt", "dflt"},
        // Only "TRUE" in any case and "1" are true.
        {"CONFIG_WRITE_BOOL,/Test/Flag,on", "OK"},
        {"CONFIG_READ_BOOL,/Test/Flag,1", "FALSE"},
        {"CONFIG_WRITE_BOOL,/Test/Flag,True", "OK"},
        {"CONFIG_READ_BOOL,/Test/Flag,0", "TRUE"},
        {"CONFIG_WRITE_BOOL,/Test/Flag,1", "OK"},
        {"CONFIG_READ_BOOL,/Test/Flag,0", "TRUE"},
        {"CONFIG_READ_BOOL,/Test/Missing,1", "TRUE"},
        {"CONFIG_READ_BOOL,/Test/Missing,true", "TRUE"},
        {"CONFIG_READ_BOOL,/Test/Missing,yes", "FALSE"},
        // Integers: the leading number of the text.
        {"CONFIG_WRITE_INT,/Test/Number,-42,1", "OK"},
        {"CONFIG_READ_LONG,/Test/Number,0", "-42"},
        {"CONFIG_READ_INT,/Test/Number,0", "-42"},
        {"CONFIG_WRITE_INT,/Test/Number,12abc,0", "OK"},
        {"CONFIG_READ_INT,/Test/Number,0", "12"},
        {"CONFIG_WRITE_INT,/Test/Number,abc,0", "OK"},
        {"CONFIG_READ_LONG,/Test/Number,5", "0"},
        {"CONFIG_READ_LONG,/Test/Missing,-7", "-7"},
        {"CONFIG_READ_INT,/Test/Missing,99999999999", "2147483647"},
        {"CONFIG_READ_INT,/Test/Missing", "0"},
        {"DRIVER_VERSION", "-1"},  // no driver relay runs here
        {"GET_CONNECTION_IP_AS_STRING,3", ""},
        {"CONFIG_RESET", "OK"},
        {"CONFIG_READ_STRING,/Test/Text,gone", "gone"},
    };
    // The trace names the failing request; the steps keep running after a mismatch so later ones
    // still report.
    for (const Step& s : steps) {
        SCOPED_TRACE(s.request);
        EXPECT_EQ(run(s.request), s.reply);
    }
    // Writes reach the file at once.
    EXPECT_TRUE(posted().empty());
    // A value holding a comma is written to the file as typed.
    run("CONFIG_WRITE_STRING,/Test/Text,x,y");
    EXPECT_NE(readFile(ini).find("Text=x,y"), std::string::npos) << readFile(ini);

    // The flag starts off and only this word sets it; nothing else in this test touches it.
    EXPECT_FALSE(app->deleteConfigOnExit);
    EXPECT_EQ(run("DELETE_CONFIG_ON_EXIT"), "OK");
    EXPECT_TRUE(app->deleteConfigOnExit);
}

TEST_F(CommandWords, CertificateNamesAreConfinedToTheTwoCertificatePlaces) {
    // Each entry is one variation that must be refused: parent steps, deeper or backslash paths,
    // an empty or "." stem, another extension, a trailing slash, an absolute path, a bare name,
    // upper case, or an empty name. The accepted forms below are a .pem file directly inside
    // velmcerts/ and velm_client_cert.pem in exactly that case.
    const char* const refused[] = {
        "../velm.pem",           "velmcerts/../velm.pem", "velmcerts/a/b.pem", "velmcerts/a\\b.pem",
        "velmcerts/.pem",        "velmcerts/hub.txt",     "velmcerts/hub.pem/", "/etc/hub.pem",
        "hub.pem",               "velmcerts\\hub.pem",    "VELM_CLIENT_CERT.PEM", "velmcerts/..pem",
        "velm_client_cert.pem/", "",
    };
    for (const char* name : refused) {
        SCOPED_TRACE(name);
        // Both words answer a bare "ERROR" for every refused name.
        EXPECT_EQ(run(wxString("CERT_ADD,") + name + ",-----BEGIN CERTIFICATE-----"), "ERROR");
        EXPECT_EQ(run(wxString("CERT_REMOVE,") + name), "ERROR");
    }
    // A NUL would end the path early, so the file system would see another name.
    EXPECT_EQ(run(wxString("CERT_REMOVE,velmcerts/hub") + wxUniChar(0) + ".pem"), "ERROR");
    // None of the refused names, including the one with the NUL, reached the overridden
    // certificate calls.
    EXPECT_TRUE(app->certCalls.empty());

    // The PEM text is everything after the name, commas and all.
    const wxString pem = "-----BEGIN CERTIFICATE-----\nMIIB,x,,y\n-----END CERTIFICATE-----";
    // Whether this add succeeded decides whether the file check at the end runs; the recorded
    // calls are checked either way.
    const bool added = run("CERT_ADD,velmcerts/RQ17000001.pem," + pem) == "OK";
    run("CERT_ADD,velm_client_cert.pem," + pem);
    // The blanks around the name are trimmed before it reaches certRemove.
    run("CERT_REMOVE, velmcerts/RQ17000001.pem ");
    // Exactly the three accepted requests reached the application, in the order they were sent.
    ASSERT_EQ(app->certCalls.size(), 3u);
    EXPECT_EQ(app->certCalls[0].op, "add");
    EXPECT_EQ(app->certCalls[0].name, "velmcerts/RQ17000001.pem");
    EXPECT_EQ(app->certCalls[0].text, pem);
    EXPECT_EQ(app->certCalls[1].name, "velm_client_cert.pem");
    EXPECT_EQ(app->certCalls[1].text, pem);
    EXPECT_EQ(app->certCalls[2].op, "remove");
    EXPECT_EQ(app->certCalls[2].name, "velmcerts/RQ17000001.pem");
    if (added) {
        // The client certificate file lands directly in the test folder, holding exactly the PEM
        // text that was sent.
        EXPECT_EQ(readFile(folder + "/velm_client_cert.pem"), pem.ToStdString());
    }
}

TEST_F(CommandWords, FullStateIsTheApplicationsDocument) {
    // The flag is set by hand so the first state document has to include it.
    app->clearConnections = true;
    const wxString state = run("GET FULL STATE");
    EXPECT_TRUE(state.Contains("<state")) << state;
    EXPECT_TRUE(state.Contains("clear_connections")) << state;
    // A second request no longer includes it, so the flag appears in only one state document.
    EXPECT_FALSE(run("GET FULL STATE").Contains("clear_connections"));
}

// The relay posts exactly what the desktop's forwarders serialised.
TEST_F(CommandWords, EventRelayPostsEveryForwardedRequestWithItsPayload) {
    // One event id, a function that serialises a payload for that id, and a check of the decoded
    // event.
    struct Case {
        int id;
        std::function<wxString(int)> serialize;
        std::function<void(const wxThreadEvent&)> check;
    };
    // Group 7 on connection 513, a connection id wider than one byte.
    const auto group = [](int id) { return QualifiedGroupPayload(7, 513).serialize(id); };
    const auto checkGroup = [](const wxThreadEvent& e) {
        const auto p = payloadOf<QualifiedGroupPayload>(e);
        EXPECT_EQ(p.group, 7u);
        EXPECT_EQ(p.connectionId, 513);
    };
    const auto address = [](int id) { return QualifiedAddressPayload(1201, 3).serialize(id); };
    const auto checkAddress = [](const wxThreadEvent& e) {
        const auto p = payloadOf<QualifiedAddressPayload>(e);
        EXPECT_EQ(p.address, 1201u);
        EXPECT_EQ(p.connectionId, 3);
    };
    // Commas and markup in the text survive the trip.
    const auto text = [](int id) { return AddressConnIdStringPayload(1202, 4, "a,b <&> \"c\"").serialize(id); };
    const auto checkText = [](const wxThreadEvent& e) {
        const auto p = payloadOf<AddressConnIdStringPayload>(e);
        EXPECT_EQ(p.address, 1202u);
        EXPECT_EQ(p.connectionId, 4);
        EXPECT_EQ(p.string, "a,b <&> \"c\"");
    };
    const auto hostPort = [](int id) { return HostPortPayload("127.0.0.7", 9000).serialize(id); };
    const auto checkHostPort = [](const wxThreadEvent& e) {
        const auto p = payloadOf<HostPortPayload>(e);
        EXPECT_EQ(p.host, "127.0.0.7");
        EXPECT_EQ(p.port, 9000);
    };
    const auto empty = [](int id) { return EmptyPayload().serialize(id); };
    const auto checkEmpty = [](const wxThreadEvent& e) { EXPECT_TRUE(appevents::hasPayload<EmptyPayload>(e)); };
    // Each id is paired with the payload class its forwarder sends. The relay must rebuild the
    // same class with the same fields.
    std::vector<Case> cases;
    for (int id : {ID_STOP_USING_GROUP_REQUEST, ID_STOP_USING_GROUP, ID_USE_GROUP_REQUEST})
        cases.push_back({id, group, checkGroup});
    for (int id : {ID_STOP_USING_DEVICE_REQUEST, ID_STOP_USING_DEVICE, ID_USE_DEVICE_REQUEST, ID_POWER_CYCLE_REQUEST,
                   ID_TOGGLE_ASSIGN_VIRTUAL_PORT})
        cases.push_back({id, address, checkAddress});
    for (int id : {ID_SET_DEVICE_NICKNAME, ID_RENAME_GROUP, ID_USE_DEVICE_WITH_PASSWORD, ID_SAVE_DEVICE_PASSWORD})
        cases.push_back({id, text, checkText});
    for (int id : {ID_ADD_KNOWN_HUB, ID_REMOVE_KNOWN_HUB, ID_ADD_HIDDEN_HUB, ID_REMOVE_HIDDEN_HUB})
        cases.push_back({id, hostPort, checkHostPort});
    for (int id : {ID_REFRESH, ID_CLOSE_ALL_CONNECTIONS, ID_CLEAR_LOG}) cases.push_back({id, empty, checkEmpty});
    // The vendor and product values come back as the same integers they were sent as.
    cases.push_back({ID_IGNORE_DEVICE_REQUEST, [](int id) { return IgnoreDevicePayload(0x1234, 0xabcd, 5).serialize(id); },
                     [](const wxThreadEvent& e) {
                         const auto p = payloadOf<IgnoreDevicePayload>(e);
                         EXPECT_EQ(p.idVendor, 0x1234);
                         EXPECT_EQ(p.idProduct, 0xabcd);
                         EXPECT_EQ(p.connectionId, 5);
                     }});
    cases.push_back({ID_TOGGLE_AUTO_USE,
                     [](int id) {
                         // Built with every constructor argument; the check reads back only the
                         // serial, name, address and state.
                         return ToggleAutoUsePayload("RQ17000001", "RQ17-Hub", "eth0", 0x5678, 0x1234, 1201, 3, 2)
                             .serialize(id);
                     },
                     [](const wxThreadEvent& e) {
                         const auto p = payloadOf<ToggleAutoUsePayload>(e);
                         EXPECT_EQ(p.serverSerial, "RQ17000001");
                         EXPECT_EQ(p.serverName, "RQ17-Hub");
                         EXPECT_EQ(p.address, 1201u);
                         EXPECT_EQ(p.state, 2);
                     }});
    cases.push_back({ID_TOGGLE_AUTO_USE_GROUP,
                     [](int id) {
                         // Filled field by field rather than through a constructor, so the relay
                         // must read named attributes.
                         ToggleAutoUseGroupPayload p;
                         p.serverSerial = "RQ17000001";
                         p.group = 2;
                         p.connectionId = 3;
                         p.state = 1;
                         return p.serialize(id);
                     },
                     [](const wxThreadEvent& e) {
                         const auto p = payloadOf<ToggleAutoUseGroupPayload>(e);
                         EXPECT_EQ(p.serverSerial, "RQ17000001");
                         EXPECT_EQ(p.group, 2u);
                         EXPECT_EQ(p.connectionId, 3);
                     }});
    // The comma in the server name has to survive both the request text and the payload.
    cases.push_back({ID_RENAME_SERVER,
                     [](int id) { return RenameServerPayload("rq17-hub:18574", "", "Lab, west").serialize(id); },
                     [](const wxThreadEvent& e) {
                         const auto p = payloadOf<RenameServerPayload>(e);
                         EXPECT_EQ(p.hostnameColonPort, "rq17-hub:18574");
                         EXPECT_EQ(p.serverName, "Lab, west");
                     }});
    // "EVT," followed by the serialised text must post exactly one event, with the same id, that
    // decodes back to the same fields.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        EXPECT_EQ(run("EVT," + c.serialize(c.id)), "OK");
        const auto events = posted();
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].GetId(), c.id);
        c.check(events[0]);
    }

    // The form the desktop sends for a use request, written out; attributes that
    // are missing read as zero.
    EXPECT_EQ(run("evt, <QualifiedAddressPayload eventId=\"63\" address=\"1201\" connectionId=\"1\"/> "), "OK");
    // Leading blanks and a lower-case "evt" are accepted. The group payload with no attributes
    // decodes with group 0.
    EXPECT_EQ(run("EVT,<QualifiedGroupPayload eventId=\"65\"/>"), "OK");
    const auto events = posted();
    ASSERT_EQ(events.size(), 2u);
    // Both events arrive in the order the two requests were sent.
    EXPECT_EQ(events[0].GetId(), ID_USE_DEVICE_REQUEST);
    EXPECT_EQ(payloadOf<QualifiedAddressPayload>(events[0]).address, 1201u);
    EXPECT_EQ(payloadOf<QualifiedAddressPayload>(events[0]).connectionId, 1);
    EXPECT_EQ(events[1].GetId(), ID_USE_GROUP_REQUEST);
    EXPECT_EQ(payloadOf<QualifiedGroupPayload>(events[1]).group, 0u);
}

TEST_F(CommandWords, EventRelayRefusesWhatNoForwarderSends) {
    // Each request here fails for one reason: a missing or malformed document, no element, an
    // unknown class or one in the wrong case, a missing, zero, negative or non-numeric eventId, or
    // an id sent with a class its forwarder never uses.
    const char* const refused[] = {
        "EVT",
        "EVT,",
        "EVT,not xml",
        "EVT,<QualifiedAddressPayload eventId=\"63\"",
        "EVT,<!-- a comment and no element -->",
        "EVT,<?xml version=\"1.0\"?>",
        "EVT,<EmptyPayload/>",
        "EVT,<EmptyPayload eventId=\"0\"/>",
        "EVT,<EmptyPayload eventId=\"refresh\"/>",
        "EVT,<UnknownPayload eventId=\"108\"/>",
        "EVT,<emptypayload eventId=\"108\"/>",
        // Ids no forwarder sends, or sends with another class.
        "EVT,<EmptyPayload eventId=\"33\"/>",
        "EVT,<EmptyPayload eventId=\"38\"/>",
        "EVT,<EmptyPayload eventId=\"63\"/>",
        "EVT,<AppExitRequestPayload eventId=\"33\" ask=\"false\"/>",
        "EVT,<StringPayload eventId=\"27\" string=\"ABCDEFGHIJKLMNOPQRSTUV\"/>",
        "EVT,<StringPayload eventId=\"28\" string=\"ABCDEFGHIJKLMNOPQRSTUV\"/>",
        "EVT,<QualifiedAddressPayload eventId=\"108\" address=\"1\" connectionId=\"1\"/>",
        "EVT,<QualifiedAddressPayload eventId=\"65\" address=\"1\" connectionId=\"1\"/>",
        "EVT,<HostPortPayload eventId=\"63\" host=\"127.0.0.7\" port=\"1\"/>",
        "EVT,<EmptyPayload eventId=\"73\"/>",
        "EVT,<EmptyPayload eventId=\"-108\"/>",
    };
    // Every refusal gives the same reply text, whatever the cause, and posts nothing.
    for (const char* request : refused) {
        SCOPED_TRACE(request);
        EXPECT_EQ(run(request), "ERROR:XML load failed");
        EXPECT_TRUE(posted().empty());
    }
}

}  // namespace
