// Virtual port pins: the driver's port assignment reaching the device record, the
// toggle that adds or drops a device's pin in "/General/AssignedVirtualPorts", and
// the "ASSIGN PORT" word, driven through the word table as the interpreter
// dispatches it, against the local application with a real settings file.

#include <gtest/gtest.h>

#include <climits>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>
#include <wx/app.h>

#include "manager/events/AddressConnIdStringPayload.h"
#include "manager/events/AppEvents.h"
#include "manager/events/ConnectionState.h"
#include "manager/events/QualifiedAddressPayload.h"
#include "manager/service/IpcCommand.h"
#include "tests/support/BusRecorder.h"
#include "tests/support/FileText.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestEnv.h"
#include "tests/unit/application/TestApplication.h"

namespace {

const char* const kKey = "/General/AssignedVirtualPorts";
constexpr uint16_t kHub = 3;  // "RQ17-Hub", serial number RQ17000001
constexpr uint32_t kDevice = 1201;

class VirtualPorts : public testing::Test {
protected:
    void SetUp() override {
        const std::string name = testing::UnitTest::GetInstance()->current_test_info()->name();
        const std::string folder = testenv::path("vports-" + name);
        std::filesystem::remove_all(folder);
        std::filesystem::create_directories(folder);
        ini = folder + "/velm.ini";
        std::ofstream(ini) << "[General]\nEncryptAll=0\n";
        app = std::make_unique<TestApplication>(components);
        app->configPath = ini;
        app->initializeAndLoadConfig();
        server = std::make_unique<FakeIpcServer>(*app, false, components.log, true);
        addDeviceCommands(table);

        hub(kHub, "RQ17-Hub", "RQ17000001");
        hub(4, "Other-Hub", "XRQ17000001");
        hub(5, "Blank-Hub", "");  // a hub that sent no serial number
        device(kHub, kDevice);
        device(kHub, 11201);
        device(4, kDevice);
    }

    void hub(uint16_t id, const wxString& name, const wxString& serial) {
        ConnectionEvent c;
        c.connectionId = id;
        c.state = 1;
        c.serverName = name;
        c.serverSerial = serial;
        c.host = "127.0.0.1";
        c.port = 18574;
        auto ev = eventWith(ID_CONNECTION_EVENT, c);
        app->handleConnectionEvent(ev);
    }
    // A device in use through this connection, without a port until the driver gives one.
    void device(uint16_t id, uint32_t address) {
        DeviceEvent d;
        d.connectionId = id;
        d.address = address;
        d.state = 2;
        d.connectionUUID.fill(1);
        d.boundConnectionUUID.fill(1);
        auto ev = eventWith(ID_DEVICE_EVENT, d);
        app->handleDeviceEvent(ev);
    }
    const DeviceEvent& record(uint16_t id, uint32_t address) {
        for (const DeviceEvent& d : app->hubTable.at(id)->devices)
            if (d.address == address) return d;
        throw std::runtime_error("no such device record");
    }

    // The driver relay's report of the port it gave a device; true when passed on.
    bool assigned(uint16_t id, uint32_t address, const wxString& port) {
        auto ev = eventWith(ID_ADDRESS_ASSIGNED, AddressConnIdStringPayload(address, id, port));
        app->handleAddressAssigned(ev);
        return ev.GetSkipped();
    }
    bool toggle(uint16_t id, uint32_t address) {
        auto ev = eventWith(ID_TOGGLE_ASSIGN_VIRTUAL_PORT, QualifiedAddressPayload(address, id));
        app->handleToggleAssignVirtualPort(ev);
        return ev.GetSkipped();
    }

    // One request as the interpreter hands it over: the word upper case, up to
    // three arguments, each trimmed.
    wxString run(const wxString& request) {
        IpcCommand command = IPCServer::parseRequest(request);
        command.access = 3;
        return table.at(command.word)(*server, command);
    }
    std::vector<wxThreadEvent> posted() {
        bus.dispatch();
        std::vector<wxThreadEvent> out;
        out.swap(bus.events);
        return out;
    }
    // Hands what the words posted to the application, as the event loop would.
    void deliver() {
        for (wxThreadEvent& ev : posted()) {
            ASSERT_EQ(ev.GetId(), ID_TOGGLE_ASSIGN_VIRTUAL_PORT);
            app->handleToggleAssignVirtualPort(ev);
        }
    }

    std::string stored() { return app->configReadString(kKey, "?").utf8_string(); }
    std::string fileLine() {
        const std::string text = readFile(ini);
        const size_t at = text.find("AssignedVirtualPorts=");
        return at == std::string::npos ? "(none)" : text.substr(at, text.find('\n', at) - at);
    }

    BusRecorder bus;
    TestComponents components;
    std::string ini;
    std::unique_ptr<TestApplication> app;
    std::unique_ptr<IPCServer> server;
    IpcCommandTable table;
};

TEST_F(VirtualPorts, DriversPortAssignmentReachesTheDeviceRecord) {
    struct Case {
        const char* text;
        int port;
    };
    // The port comes as decimal text from the driver: its leading number counts,
    // anything else reads as 0, and nothing overflows.
    const Case cases[] = {{"7", 7},    {"12x", 12}, {" 4", 4},   {"abc", 0},
                          {"", 0},     {"-2", -2},  {"99999999999", INT_MAX}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        LogCapture log;
        EXPECT_TRUE(assigned(kHub, kDevice, c.text));
        EXPECT_EQ(record(kHub, kDevice).virtualPort, c.port);
        EXPECT_TRUE(log.contains("Device 1201 connection 3 assigned to virtual port " + std::to_string(c.port),
                                 wxLOG_Message))
            << log.dump();
    }
    // Only that device of that connection gets it.
    EXPECT_EQ(record(kHub, 11201).virtualPort, 0);
    EXPECT_EQ(record(4, kDevice).virtualPort, 0);

    // A device or hub the table does not hold changes nothing and is passed on all the same.
    LogCapture log;
    EXPECT_TRUE(assigned(kHub, 99, "5"));
    EXPECT_TRUE(assigned(9, kDevice, "5"));
    EXPECT_FALSE(log.contains("assigned to virtual port")) << log.dump();
    EXPECT_EQ(app->getDriverAddressAssignments(),
              "2147483647=RQ17000001.1201,0=RQ17000001.11201,0=XRQ17000001.1201");
}

TEST_F(VirtualPorts, ToggleAddsOrDropsTheEntryAndKeepsTheListForm) {
    struct Case {
        const char* name;
        const char* before;
        int port;  // the driver's port of device 1201 of RQ17000001; 0: none
        const char* after;
    };
    const Case cases[] = {
        {"first pin", "", 3, "3=RQ17000001.1201"},
        {"pinned: dropped", "3=RQ17000001.1201", 3, ""},
        {"pinned under another port: dropped", "9=RQ17000001.1201", 3, ""},
        {"appended", "1=A.5,2=B.6", 3, "1=A.5,2=B.6,3=RQ17000001.1201"},
        {"middle dropped", "1=A.5,3=RQ17000001.1201,2=B.6", 3, "1=A.5,2=B.6"},
        {"first dropped", "3=RQ17000001.1201,1=A.5,2=B.6", 3, "1=A.5,2=B.6"},
        {"last dropped", "1=A.5,2=B.6,3=RQ17000001.1201", 0, "1=A.5,2=B.6"},
        {"no port, no pin: unchanged", "1=A.5,2=B.6", 0, "1=A.5,2=B.6"},
        {"no port, empty list", "", 0, ""},
        // Neither another hub whose serial number ends the same nor another
        // address that ends the same is this device's pin.
        {"similar entries are not this pin", "2=XRQ17000001.1201,4=RQ17000001.11201", 3,
         "2=XRQ17000001.1201,4=RQ17000001.11201,3=RQ17000001.1201"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(app->configWriteString(kKey, c.before));
        assigned(kHub, kDevice, std::to_string(c.port));
        LogCapture log;
        EXPECT_TRUE(toggle(kHub, kDevice));
        EXPECT_EQ(stored(), c.after);
        EXPECT_EQ(fileLine(), std::string("AssignedVirtualPorts=") + c.after);
        EXPECT_TRUE(log.contains(std::string("NEW assigned ports ") + c.after, wxLOG_Message)) << log.dump();
    }
}

TEST_F(VirtualPorts, ToggleOfADeviceTheTableLacksChangesNothing) {
    // A list in a form the toggle would never write shows whether it was rewritten.
    ASSERT_TRUE(app->configWriteString(kKey, ",1=A.5,"));
    assigned(kHub, kDevice, "3");
    LogCapture log;
    EXPECT_TRUE(toggle(kHub, 99));
    EXPECT_TRUE(toggle(9, kDevice));
    EXPECT_EQ(stored(), ",1=A.5,");
    EXPECT_FALSE(log.contains("NEW assigned ports")) << log.dump();
}

TEST_F(VirtualPorts, AssignPortAnswersByTheCurrentPin) {
    struct Case {
        const char* request;
        const char* stored;
        const char* reply;
        uint16_t postsFor;  // connection id of the posted toggle; 0: nothing posted
    };
    const Case cases[] = {
        {"ASSIGN PORT,RQ17-Hub.1201", "", "OK", kHub},
        {"ASSIGN PORT,RQ17-Hub.1201", "3=RQ17000001.1201", "OK", kHub},  // no state: always toggles
        {"assign port, rq17-hub.1201 , ON ", "", "OK", kHub},
        {"ASSIGN PORT,RQ17-Hub.1201,on", "3=RQ17000001.1201", "", 0},
        {"ASSIGN PORT,RQ17-Hub.1201,1", "1=A.5,3=RQ17000001.1201", "", 0},
        {"ASSIGN PORT,RQ17-Hub.1201,off", "3=RQ17000001.1201", "OK", kHub},
        {"ASSIGN PORT,RQ17-Hub.1201,off", "", "", 0},
        {"ASSIGN PORT,RQ17-Hub.1201,yes", "", "", 0},  // anything but "on" and "1" asks for off
        {"ASSIGN PORT,RQ17-Hub.1201,on", "3=XRQ17000001.1201,4=RQ17000001.11201", "OK", kHub},
        {"ASSIGN PORT,Other-Hub.1201,on", "3=RQ17000001.1201", "OK", 4},
        {"ASSIGN PORT,12884903089,on", "", "OK", kHub},  // connection 3, device 1201 as one number
        // Addresses that do not resolve, and a hub without a serial number to key the pin.
        {"ASSIGN PORT,NoSuchHub.1201", "", "ERROR: Invalid address", 0},
        {"ASSIGN PORT,RQ17-Hub", "", "ERROR: Invalid address", 0},
        {"ASSIGN PORT,RQ17-Hub.x,on", "", "ERROR: Invalid address", 0},
        {"ASSIGN PORT", "", "ERROR: Invalid address", 0},
        {"ASSIGN PORT,,on", "", "ERROR: Invalid address", 0},
        {"ASSIGN PORT,38654706865", "", "ERROR: Invalid address", 0},  // connection 9: no hub
        {"ASSIGN PORT,Blank-Hub.1201", "", "ERROR: Invalid address", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.request) + " with \"" + c.stored + "\"");
        ASSERT_TRUE(app->configWriteString(kKey, c.stored));
        EXPECT_EQ(run(c.request), c.reply);
        const auto events = posted();
        if (c.postsFor == 0) {
            EXPECT_TRUE(events.empty());
            continue;
        }
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].GetId(), ID_TOGGLE_ASSIGN_VIRTUAL_PORT);
        const auto p = appevents::payload<QualifiedAddressPayload>(events[0]);
        ASSERT_TRUE(p.has_value());
        EXPECT_EQ(p->address, kDevice);
        EXPECT_EQ(p->connectionId, c.postsFor);
        EXPECT_EQ(stored(), c.stored) << "the word only asks; the application changes the list";
    }
}

TEST_F(VirtualPorts, PinFromTheDriversPortThroughTheWord) {
    assigned(kHub, kDevice, "5");
    assigned(4, kDevice, "6");
    EXPECT_EQ(run("ASSIGN PORT,RQ17-Hub.1201,on"), "OK");
    deliver();
    EXPECT_EQ(run("ASSIGN PORT,Other-Hub.1201,on"), "OK");
    deliver();
    EXPECT_EQ(stored(), "5=RQ17000001.1201,6=XRQ17000001.1201");
    EXPECT_EQ(fileLine(), "AssignedVirtualPorts=5=RQ17000001.1201,6=XRQ17000001.1201");
    EXPECT_EQ(run("ASSIGN PORT,RQ17-Hub.1201,on"), "");
    EXPECT_TRUE(posted().empty());

    // Dropped by the word: the other hub's pin for the same address stays.
    EXPECT_EQ(run("ASSIGN PORT,RQ17-Hub.1201,off"), "OK");
    deliver();
    EXPECT_EQ(stored(), "6=XRQ17000001.1201");
    EXPECT_EQ(run("ASSIGN PORT,RQ17-Hub.1201,off"), "");
    EXPECT_EQ(run("ASSIGN PORT,Other-Hub.1201"), "OK");
    deliver();
    EXPECT_EQ(stored(), "");
    EXPECT_EQ(fileLine(), "AssignedVirtualPorts=");
}

}  // namespace
