// The hub table of a started local application against two stand-in hubs, and the
// texts the command channel renders from it: the device list with its markers and
// in-use texts, the info texts of hubs, groups and devices, and the full-state
// document. One hub has a name, a nickname, groups in use by this machine and by
// another client, devices without product text or without serial; the other has
// no name, so its groups and devices are numbered by connection id.

#include <gtest/gtest.h>
#include <tinyxml2.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <wx/app.h>
#include <wx/log.h>

#include "manager/events/AppEvents.h"
#include "manager/events/ConnectionState.h"
#include "manager/events/LookupStateChangePayload.h"
#include "manager/events/MessageBoxEvent.h"
#include "manager/events/QualifiedAddressPayload.h"
#include "manager/events/QualifiedGroupPayload.h"
#include "manager/hublink/connection/Connection.h"
#include "manager/hublink/transport/TCPTransport.h"
#include "tests/support/EventPump.h"
#include "tests/support/HubSimProcess.h"
#include "tests/support/TestEnv.h"
#include "tests/unit/application/TestApplication.h"

namespace {

// Alpha's scenario gives every case the texts check: a named hub with a version and an empty
// build, a group with portmask 13 (ports 1, 3 and 4), a group bound to the other client PC-7, a
// group with portmask 0, and devices with a nickname, without product text, hidden behind
// hide_client_info, and with neither texts nor serial.
const char* const kAlpha =
    "[hub]\nserial = ALPHA001\nname = alpha\nmodel = alpha-model\ninterface = eth7\nversion = 2.6.3\nbuild = \n"
    "[groups]\n"
    "group = number=1 flags=1 portmask=13 nickname=Desk\n"
    "group = number=2 flags=3 portmask=2 nickname=Lab client_id=PC-7 bound_ip=10.0.0.5 hostname=otherpc "
    "bound_uuid=0102030405060708090a0b0c0d0e0f10\n"
    "group = number=3 flags=1 portmask=0 nickname=Spare\n"
    "[devices]\n"
    "device = address=11234 vendor_id=0x1234 product_id=0x5678 vendor=Acme product=Widget group=1 serial=SN1 "
    "nickname=W1\n"
    "device = address=20071 vendor_id=0x0403 product_id=0x6001 vendor=Ftdi group=1 serial=A1B2\n"
    "device = address=30002 vendor_id=1 product_id=2 product=Camera group=2 flags=3 client_id=PC-7 "
    "bound_ip=10.0.0.5 hostname=otherpc hide_client_info=1 bound_uuid=0102030405060708090a0b0c0d0e0f10\n"
    "device = address=40001 vendor_id=0x0a0b product_id=0x0c0d group=3\n";

// Beta has an empty name and no version, so its info shows the build text as VERSION; device 77
// names group 9, which the hub never reports, so it is missing from the device list but present in
// the full-state document and the driver assignments.
const char* const kBeta =
    "[hub]\nserial = BETA0002\nname = \nmodel = beta-model\ninterface = eth0\nbuild = beta-build\n"
    "[groups]\n"
    "group = number=1 flags=1 portmask=1 nickname=Ports\n"
    "[devices]\n"
    "device = address=5 vendor_id=1 product_id=1 product=Pad group=1\n"
    "device = address=77 vendor_id=1 product_id=1 product=Orphan group=9\n";

using testenv::pumpEvents;
using testenv::pumpUntil;

// The connected time changes from second to second.
std::string withoutConnectedTime(const wxString& text) {
    // Only the seconds count is replaced, so the rest of each info text can still be compared byte
    // for byte.
    return std::regex_replace(text.utf8_string(), std::regex("CONNECTED FOR: [0-9]+ sec"), "CONNECTED FOR: N sec");
}

// Each test gets a fresh application on a fresh config, with alpha and beta both connected and
// active before the test body runs.
class HubTableText : public ::testing::Test {
protected:
    void SetUp() override {
        // Removing a path that does not exist returns false rather than throwing, so a run with no
        // leftover pipe also passes.
        std::filesystem::remove(std::getenv("VELM_PIPE_PATH"));
        folder = testenv::path("hub-table-text");
        std::filesystem::create_directories(folder);
        // The local names are keyed by alpha's serial, by group ALPHA001.1, and for the device by
        // its decimal ids and serial: 0x0403 is 1027 and 0x6001 is 24577, so device 20071 with
        // serial A1B2 gets "my serial".
        std::ofstream(folder + "/velm.ini") << "[General]\nAutoFind=0\n"
                                            << "[Settings]\nClientId=this-pc\n"
                                            << "[Hubs]\nALPHA001=front desk\n"
                                            << "[Group]\nALPHA001.1=my desk\n"
                                            << "[Device]\n1027.24577.A1B2=my serial\n";
        ASSERT_TRUE(alpha.start());
        ASSERT_TRUE(beta.start());
        // The stand-in relay carries what the hub binds to this machine: without a
        // driver session the manager lets a bound device go at once, and "in use"
        // would only flash by in the table.
        components.driverDevices = 0;
        app = std::make_unique<TestApplication>(components,
                                                std::vector<std::string>{"-c", folder + "/velm.ini", "-l",
                                                                         folder + "/velm.log"});
        // OnInitImpl is run directly, so the application is up without entering a main loop; the
        // tests move its events along with pumpEvents and pumpUntil.
        ASSERT_TRUE(app->OnInitImpl());
        // One after the other, so that alpha is connection 1 and beta connection 2.
        ASSERT_TRUE(connect(alpha, 1, 4)) << alpha.logText();
        ASSERT_TRUE(connect(beta, 2, 2)) << beta.logText();
        // Auto-use choices for the markers, set once the groups are known: set
        // before, they would have the manager use the groups by itself.
        app->configWriteString("/AutoConnect/ALPHA001.1", "1");
        // After these writes alpha's group 1 carries its own flag and beta carries a hub-wide one,
        // which the list shows as '*' on the flagged item and '+' on what inherits from it.
        app->configWriteString("/AutoShare/BETA0002", "1");
    }

    // The application's parts are released while it still exists, and the events they leave queued
    // are pumped out after it is gone.
    void TearDown() override {
        if (app) app->releaseParts();
        app.reset();
        pumpEvents();
    }

    // Connects as a completed lookup would: an event carrying a transport with no socket yet,
    // which the application opens itself; it then waits until connection id holds state 1 (shown
    // as Active) with the given number of devices.
    bool connect(HubSimProcess& hub, int id, size_t devices) {
        appevents::post(ID_LOOKUP_STATE_CHANGE,
                        LookupStateChangePayload(std::make_shared<TCPTransport>(TCPTransport::kInvalidSocket,
                                                                                app.get(), "127.0.0.1", hub.port(),
                                                                                false),
                                                 nullptr, wxString::Format("127.0.0.1:%d", hub.port())));
        return pumpUntil([&] {
            // The table is read under hubTableLock; the guard ends with each call of the lambda,
            // so the lock is not held while pumpUntil pumps events.
            NestableLock guard(app->hubTableLock);
            const auto it = app->hubTable.find(id);
            return it != app->hubTable.end() && it->second->connectionEvent &&
                   it->second->connectionEvent->state == 1 && it->second->devices.size() == devices;
        });
    }

    // The stored record of a device, or of its state, once the hub has announced it.
    bool waitForDeviceState(int id, uint32_t address, int state) {
        // Returns false while the device has not yet been announced, and keeps waiting until its
        // record holds the asked state.
        return pumpUntil([&] {
            NestableLock guard(app->hubTableLock);
            for (const DeviceEvent& d : app->hubTable.at(id)->devices)
                if (d.address == address) return d.state == state;
            return false;
        });
    }

    // The per-test directory that holds the config and log files.
    std::string folder;
    HubSimProcess alpha{kAlpha};
    HubSimProcess beta{kBeta};
    // Passed to TestApplication by reference, so driverDevices must be set before the application
    // is built.
    TestComponents components;
    std::unique_ptr<TestApplication> app;
};

// Pins the exact plain device list, then spot-checks the full list, where each item is followed by
// its info text.
TEST_F(HubTableText, DeviceListShowsMarkersNamesNumbersAndWhoUsesWhat) {
    // This machine uses the widget, asked as the user asks (the request opens the
    // relay before the hub is asked).
    appevents::post(ID_USE_DEVICE_REQUEST, QualifiedAddressPayload(11234, 1));
    // State 2 is the in-use state, the same one that device 30002, bound to PC-7, carries in the
    // full-state document.
    ASSERT_TRUE(waitForDeviceState(1, 11234, 2));
    // The hub tells of the device in use before it answers the bind; once the relay
    // carries the device, nothing lets it go while the texts are read.
    ASSERT_TRUE(pumpUntil([&] {
        // The relay pointer is copied into a shared_ptr once, so the null check and the call act
        // on the same object.
        const std::shared_ptr<ClientDriver> relay = app->clientDriver.get();
        return relay && relay->carriesDevices();
    }));

    const std::string a = std::to_string(alpha.port()), b = std::to_string(beta.port());
    // Devices without product text show vendor:product ids with their serial (empty for 40001);
    // the unnamed hub's items are numbered as connection id times 2^32 plus the number: 2 *
    // 4294967296 + 1 = 8589934593, and plus 5 gives 8589934597.
    EXPECT_EQ(app->getDeviceListText(false).utf8_string(),
              " alpha \"front desk\" (127.0.0.1:" + a + ")\n"
              "*   Desk \"my desk\" (alpha.1) \n"
              "+       W1 (alpha.11234) (In-use by you)\n"
              "+       0403:6001, s/n: A1B2 \"my serial\" (alpha.20071) \n"
              "    Lab (alpha.2) (In-use by:PC-7 at 10.0.0.5)\n"
              "        Camera (alpha.30002) (In-use by someone)\n"
              "    Spare (alpha.3) \n"
              "        0a0b:0c0d, s/n:  (alpha.40001) \n"
              "* (127.0.0.1:" + b + ")\n"
              "+   Ports (8589934593) \n"
              "+       Pad (8589934597) \n");

    // The full list: each item followed by its info text, indented by 2, 6 and 10.
    const std::string full = withoutConnectedTime(app->getDeviceListText(true));
    // The hub line is followed by its info, indented by 2.
    EXPECT_NE(full.find(" alpha \"front desk\" (127.0.0.1:" + a + ")\n  NAME: alpha\n  LOCALNAME: front desk\n"),
              std::string::npos)
        << full;
    // A blank line ends each info block before the next item; group info is indented by 6.
    EXPECT_NE(full.find("  AUTOCONNECT: disabled\n\n*   Desk \"my desk\" (alpha.1) \n      ADDRESS: alpha.1\n"),
              std::string::npos)
        << full;
    // Device info is indented by 10.
    EXPECT_NE(full.find("+       W1 (alpha.11234) (In-use by you)\n          ADDRESS: alpha.11234\n"),
              std::string::npos)
        << full;
    EXPECT_NE(full.find("          IN USE BY: YOU\n\n"), std::string::npos) << full;
    // Device 77 belongs to group 9, which beta never reports, so it appears nowhere in the list.
    EXPECT_EQ(full.find("Orphan"), std::string::npos) << "a device outside every group is not listed";
}

TEST_F(HubTableText, InfoTextsOfHubsGroupsAndDevices) {
    // Using group 3 makes it "in use by you" even though its portmask is 0, which the group cases
    // below rely on.
    appevents::post(ID_USE_GROUP, QualifiedGroupPayload(3, 1));
    ASSERT_TRUE(pumpUntil([&] { return app->getGroupInfoText(3, 1).Contains("IN USE BY: YOU"); }));

    const std::string a = std::to_string(alpha.port()), b = std::to_string(beta.port());
    // Alpha's local name comes from the config's [Hubs] section; AUTOCONNECT is disabled because
    // only its group 1 is flagged.
    EXPECT_EQ(withoutConnectedTime(app->getHubInfoText(1)),
              "NAME: alpha\nLOCALNAME: front desk\nMODEL: alpha-model\nVERSION: 2.6.3\n"
              "STATE: Active (unencrypted)\nADDRESS: 127.0.0.1 (127.0.0.1)\nPORT: " + a + "\n"
              "CONNECTED FOR: N sec\nCONNECTION ID: 1\nINTERFACE: eth7\nSERIAL NUMBER: ALPHA001\n"
              "AUTOCONNECT: disabled\n");
    // Beta has no name, so no LOCALNAME line, and no version, so its build text fills VERSION; its
    // AutoShare flag makes AUTOCONNECT enabled.
    EXPECT_EQ(withoutConnectedTime(app->getHubInfoText(2)),
              "NAME: \nMODEL: beta-model\nVERSION: beta-build\n"
              "STATE: Active (unencrypted)\nADDRESS: 127.0.0.1 (127.0.0.1)\nPORT: " + b + "\n"
              "CONNECTED FOR: N sec\nCONNECTION ID: 2\nINTERFACE: eth0\nSERIAL NUMBER: BETA0002\n"
              "AUTOCONNECT: enabled\n");

    // Each case names what it checks, renders one text when run, and gives the exact text
    // expected.
    struct Case {
        const char* name;
        std::function<wxString()> render;
        std::string expected;
    };
    // Portmask 13 is binary 1101, so the ports are 1, 3 and 4; group 2 names its client, IP and
    // host, while device 30002 of the same client only says SOMEONE because of hide_client_info;
    // each unknown lookup renders as an empty text.
    const Case cases[] = {
        {"group with local name and auto-connect", [&] { return app->getGroupInfoText(1, 1); },
         "ADDRESS: alpha.1\nGROUP: 1\nNAME: Desk\nLOCALNAME: my desk\nPORTS: 1 3 4\nAUTOCONNECT: enabled\n"
         "IN USE BY: NO ONE\n"},
        {"group used by another client", [&] { return app->getGroupInfoText(2, 1); },
         "ADDRESS: alpha.2\nGROUP: 2\nNAME: Lab\nPORTS: 2\nAUTOCONNECT: disabled\n"
         "IN USE BY: PC-7 AT 10.0.0.5 (otherpc)\n"},
        {"group used here, no ports", [&] { return app->getGroupInfoText(3, 1); },
         "ADDRESS: alpha.3\nGROUP: 3\nNAME: Spare\nPORTS: \nAUTOCONNECT: disabled\nIN USE BY: YOU\n"},
        {"group of a hub without name", [&] { return app->getGroupInfoText(1, 2); },
         "ADDRESS: 8589934593\nGROUP: 1\nNAME: Ports\nPORTS: 1\nAUTOCONNECT: inherited\nIN USE BY: NO ONE\n"},
        {"device with nickname and serial", [&] { return app->getDeviceInfoText(11234, 1); },
         "ADDRESS: alpha.11234\nNAME: W1\nVENDOR: Acme\nVENDOR ID: 0x1234\nPRODUCT: Widget\nPRODUCT ID: 0x5678\n"
         "SERIAL: SN1\nPORT ON HUB: 23\nAUTOCONNECT: inherited\nIN USE BY: NO ONE\n"},
        {"device without product text, with local name", [&] { return app->getDeviceInfoText(20071, 1); },
         "ADDRESS: alpha.20071\nLOCALNAME: my serial\nVENDOR: Ftdi\nVENDOR ID: 0x0403\nPRODUCT: \n"
         "PRODUCT ID: 0x6001\nSERIAL: A1B2\nPORT ON HUB: 7\nAUTOCONNECT: inherited\nIN USE BY: NO ONE\n"},
        {"device used by a hidden client", [&] { return app->getDeviceInfoText(30002, 1); },
         "ADDRESS: alpha.30002\nVENDOR: \nVENDOR ID: 0x0001\nPRODUCT: Camera\nPRODUCT ID: 0x0002\n"
         "PORT ON HUB: 0\nAUTOCONNECT: disabled\nIN USE BY: SOMEONE\n"},
        {"device of a hub without name", [&] { return app->getDeviceInfoText(5, 2); },
         "ADDRESS: 8589934597\nVENDOR: \nVENDOR ID: 0x0001\nPRODUCT: Pad\nPRODUCT ID: 0x0001\n"
         "PORT ON HUB: 5\nAUTOCONNECT: inherited\nIN USE BY: NO ONE\n"},
        {"unknown group", [&] { return app->getGroupInfoText(7, 1); }, ""},
        {"unknown device", [&] { return app->getDeviceInfoText(11234, 2); }, ""},
        {"unknown hub", [&] { return app->getHubInfoText(9); }, ""},
    };
    // Texts are rendered inside the loop, after group 3 is in use, and the case name is printed
    // with each failure.
    for (const Case& c : cases) EXPECT_EQ(c.render().utf8_string(), c.expected) << c.name;

    // Lookups by name and by connection id.
    EXPECT_EQ(app->getConnectionIdForHub("ALPHA"), 1);
    // When a port is given it must also match: alpha's name with beta's port finds no connection.
    EXPECT_EQ(app->getConnectionIdForHub("alpha", alpha.port()), 1);
    EXPECT_EQ(app->getConnectionIdForHub("alpha", beta.port()), -1);
    EXPECT_EQ(app->getConnectionIdForHub("gamma"), -1);
    // Beta's serial is found from its connection id even though the hub has no name.
    EXPECT_EQ(app->getHubSerialForConnection(2), "BETA0002");
    // By default the qualified name is the hub serial.
    EXPECT_EQ(app->getQualifiedHubName(1), "ALPHA001");
    app->qualifyByName = app->qualifyByInterface = true;
    // With both switches set it becomes name and interface joined by '|'; connection 3 does not
    // exist and gives an empty text.
    EXPECT_EQ(app->getQualifiedHubName(1), "alpha|eth7");
    EXPECT_EQ(app->getQualifiedHubName(3), "");
    // Every device of both hubs is listed with 0, in table order, including device 77, which has
    // no known group.
    EXPECT_EQ(app->getDriverAddressAssignments(),
              "0=ALPHA001.11234,0=ALPHA001.20071,0=ALPHA001.30002,0=ALPHA001.40001,0=BETA0002.5,0=BETA0002.77");
}

// Checks the document's shape with an XML parser; the test after this one pins its exact text.
TEST_F(HubTableText, FullStateDocument) {
    // clearConnections is read by the next getFullState and reset by it, which the check on the
    // next line and the later search rely on.
    app->clearConnections = true;
    const std::string text = app->getFullState().utf8_string();
    // The text starts straight with <state>, with no XML declaration, and nests by four spaces.
    EXPECT_EQ(text.rfind("<state>\n    <clear_connections/>\n    <server>\n        <connection ", 0), 0u)
        << "no declaration, indented:\n" << text;
    EXPECT_FALSE(app->clearConnections);

    tinyxml2::XMLDocument doc;
    ASSERT_EQ(doc.Parse(text.c_str()), tinyxml2::XML_SUCCESS);
    const tinyxml2::XMLElement* root = doc.RootElement();
    ASSERT_STREQ(root->Name(), "state");
    std::vector<std::string> children;
    for (const auto* e = root->FirstChildElement(); e; e = e->NextSiblingElement()) children.push_back(e->Name());
    // clear_connections comes first, then one server element for each connected hub, in connection
    // order.
    EXPECT_EQ(children, (std::vector<std::string>{"clear_connections", "server", "server"}));

    const tinyxml2::XMLElement* server = root->FirstChildElement("server");
    std::vector<std::string> items;
    for (const auto* e = server->FirstChildElement(); e; e = e->NextSiblingElement()) {
        std::string item = e->Name();
        // Only groups carry autoUse: the flagged group 1 shows "group", the others "not-set";
        // devices carry none.
        if (const char* autoUse = e->Attribute("autoUse")) item += std::string(":") + autoUse;
        items.push_back(item);
    }
    EXPECT_EQ(items, (std::vector<std::string>{"connection", "group:group", "group:not-set", "group:not-set",
                                               "device", "device", "device", "device"}));
    // "ip" comes after the record's own attributes.
    const tinyxml2::XMLElement* connection = server->FirstChildElement("connection");
    // Walks to the connection's last attribute to check that ip is written after all the others.
    const tinyxml2::XMLAttribute* last = connection->FirstAttribute();
    while (last->Next()) last = last->Next();
    EXPECT_STREQ(last->Name(), "ip");
    EXPECT_STREQ(last->Value(), "127.0.0.1");
    EXPECT_STREQ(connection->Attribute("localName"), "front desk");
    const tinyxml2::XMLElement* betaServer = server->NextSiblingElement("server");
    // Beta's group inherits the hub flag and is marked "server".
    EXPECT_STREQ(betaServer->FirstChildElement("group")->Attribute("autoUse"), "server");

    // The mark goes into one document only.
    EXPECT_EQ(app->getFullState().utf8_string().find("clear_connections"), std::string::npos);
    // With the hub-wide AutoShare/All flag set, items are marked "all".
    app->configWriteString("/AutoShare/All", "1");
    EXPECT_NE(app->getFullState().utf8_string().find("autoUse=\"all\""), std::string::npos);
}

// The desktop compares each poll's document with the last one as text, so the
// same state must render to the same bytes: the whole document is pinned, with
// text that needs escaping and characters beyond ASCII, which the rendering
// takes through wide characters and back, and a negative virtual port, which is
// written as its unsigned 32-bit value.
TEST_F(HubTableText, FullStateDocumentText) {
    {
        // The table is edited directly under its lock; the guard is released at the end of the
        // block, before the document is rendered.
        NestableLock guard(app->hubTableLock);
        for (DeviceEvent& d : app->hubTable.at(1)->devices)
            if (d.address == 20071)
                d.product = wxString::FromUTF8("Kamera \"<5>\" & Gr\xC3\xBC\xC3\x9F\xE2\x82\xAC \xF0\x9F\x98\x80");
            else if (d.address == 40001)
                d.virtualPort = -1;
    }
    // What changes from run to run: the hubs' ports and the connected times.
    std::string text = app->getFullState().utf8_string();
    // Each hub's port is written both as port="N" and as ":N\""; either form becomes PORT, and the
    // captured prefix is kept.
    for (const HubSimProcess* hub : {&alpha, &beta})
        text = std::regex_replace(text, std::regex("(port=\"|:)" + std::to_string(hub->port()) + "\""), "$1PORT\"");
    // connectedTime grows between runs, so its value is masked as T.
    text = std::regex_replace(text, std::regex("connectedTime=\"[^\"]*\""), "connectedTime=\"T\"");
    // Ids are written in decimal (0x1234 is 4660, 0x0a0b is 2571), virtualPort -1 appears as 2^32
    // - 1 = 4294967295, the product is escaped once and keeps its UTF-8 bytes, and the orphan
    // device 77 is still written with group 9.
    EXPECT_EQ(text,
        "<state>\n"
        "    <server>\n"
        "        <connection connectionId=\"1\" secure=\"false\" serverMajor=\"2\" serverMinor=\"6\" serverRevision=\"3\" remoteAdmin=\"false\" serverName=\"alpha\" interfaceName=\"eth7\" modelName=\"alpha-model\" serverSerial=\"ALPHA001\" state=\"1\" connectedTime=\"T\" host=\"127.0.0.1\" port=\"PORT\" error=\"false\" uuid=\"AQAAAKWlpaWlpaWlpaWlpQ==\" transportId=\"AAAAAAAAAAAAAAAAAAAAAA==\" easyFindEnabled=\"false\" easyFindAvailable=\"false\" easyFindId=\"AAAAAAAAAAAAAAAAAAAAAA==\" serverError=\"0\" clientError=\"0\" buildstring=\"\" peer=\"127.0.0.1\" localName=\"front desk\" ip=\"127.0.0.1\"/>\n"
        "        <group connectionId=\"1\" group=\"1\" state=\"1\" portmask=\"13\" serverSerial=\"ALPHA001\" serverName=\"alpha\" serverInterfaceName=\"eth7\" connectionUUID=\"AQAAAKWlpaWlpaWlpaWlpQ==\" boundConnectionUUID=\"AAAAAAAAAAAAAAAAAAAAAA==\" boundConnectionIp=\"AAAAAA==\" boundConnectionIp6=\"AAAAAAAAAAAAAAAAAAAAAA==\" boundClientHostname=\"\" nickname=\"Desk\" localName=\"my desk\" clientId=\"\" hideClientInfo=\"false\" autoUse=\"group\"/>\n"
        "        <group connectionId=\"1\" group=\"2\" state=\"2\" portmask=\"2\" serverSerial=\"ALPHA001\" serverName=\"alpha\" serverInterfaceName=\"eth7\" connectionUUID=\"AQAAAKWlpaWlpaWlpaWlpQ==\" boundConnectionUUID=\"AQIDBAUGBwgJCgsMDQ4PEA==\" boundConnectionIp=\"CgAABQ==\" boundConnectionIp6=\"AAAAAAAAAAAAAAAAAAAAAA==\" boundClientHostname=\"otherpc\" nickname=\"Lab\" localName=\"\" clientId=\"PC-7\" hideClientInfo=\"false\" autoUse=\"not-set\"/>\n"
        "        <group connectionId=\"1\" group=\"3\" state=\"1\" portmask=\"0\" serverSerial=\"ALPHA001\" serverName=\"alpha\" serverInterfaceName=\"eth7\" connectionUUID=\"AQAAAKWlpaWlpaWlpaWlpQ==\" boundConnectionUUID=\"AAAAAAAAAAAAAAAAAAAAAA==\" boundConnectionIp=\"AAAAAA==\" boundConnectionIp6=\"AAAAAAAAAAAAAAAAAAAAAA==\" boundClientHostname=\"\" nickname=\"Spare\" localName=\"\" clientId=\"\" hideClientInfo=\"false\" autoUse=\"not-set\"/>\n"
        "        <device vendor=\"Acme\" product=\"Widget\" idVendor=\"4660\" idProduct=\"22136\" address=\"11234\" connectionId=\"1\" group=\"1\" state=\"1\" portOnHub=\"23\" serverSerial=\"ALPHA001\" serverName=\"alpha\" serverInterfaceName=\"eth7\" deviceSerial=\"SN1\" connectionUUID=\"AQAAAKWlpaWlpaWlpaWlpQ==\" boundConnectionUUID=\"AAAAAAAAAAAAAAAAAAAAAA==\" boundConnectionIp=\"AAAAAA==\" boundConnectionIp6=\"AAAAAAAAAAAAAAAAAAAAAA==\" boundClientHostname=\"\" nickname=\"W1\" localName=\"\" clientId=\"\" numConfigurations=\"1\" numInterfacesInFirstConfiguration=\"1\" firstInterfaceClass=\"0\" firstInterfaceSubClass=\"0\" firstInterfaceProtocol=\"0\" hideClientInfo=\"false\" virtualPort=\"0\"/>\n"
        "        <device vendor=\"Ftdi\" product=\"Kamera &quot;&lt;5&gt;&quot; &amp; Gr\xC3\xBC\xC3\x9F\xE2\x82\xAC \xF0\x9F\x98\x80\" idVendor=\"1027\" idProduct=\"24577\" address=\"20071\" connectionId=\"1\" group=\"1\" state=\"1\" portOnHub=\"7\" serverSerial=\"ALPHA001\" serverName=\"alpha\" serverInterfaceName=\"eth7\" deviceSerial=\"A1B2\" connectionUUID=\"AQAAAKWlpaWlpaWlpaWlpQ==\" boundConnectionUUID=\"AAAAAAAAAAAAAAAAAAAAAA==\" boundConnectionIp=\"AAAAAA==\" boundConnectionIp6=\"AAAAAAAAAAAAAAAAAAAAAA==\" boundClientHostname=\"\" nickname=\"\" localName=\"my serial\" clientId=\"\" numConfigurations=\"1\" numInterfacesInFirstConfiguration=\"1\" firstInterfaceClass=\"0\" firstInterfaceSubClass=\"0\" firstInterfaceProtocol=\"0\" hideClientInfo=\"false\" virtualPort=\"0\"/>\n"
        "        <device vendor=\"\" product=\"Camera\" idVendor=\"1\" idProduct=\"2\" address=\"30002\" connectionId=\"1\" group=\"2\" state=\"2\" portOnHub=\"0\" serverSerial=\"ALPHA001\" serverName=\"alpha\" serverInterfaceName=\"eth7\" deviceSerial=\"\" connectionUUID=\"AQAAAKWlpaWlpaWlpaWlpQ==\" boundConnectionUUID=\"AQIDBAUGBwgJCgsMDQ4PEA==\" boundConnectionIp=\"CgAABQ==\" boundConnectionIp6=\"AAAAAAAAAAAAAAAAAAAAAA==\" boundClientHostname=\"otherpc\" nickname=\"\" localName=\"\" clientId=\"PC-7\" numConfigurations=\"1\" numInterfacesInFirstConfiguration=\"1\" firstInterfaceClass=\"0\" firstInterfaceSubClass=\"0\" firstInterfaceProtocol=\"0\" hideClientInfo=\"true\" virtualPort=\"0\"/>\n"
        "        <device vendor=\"\" product=\"\" idVendor=\"2571\" idProduct=\"3085\" address=\"40001\" connectionId=\"1\" group=\"3\" state=\"1\" portOnHub=\"0\" serverSerial=\"ALPHA001\" serverName=\"alpha\" serverInterfaceName=\"eth7\" deviceSerial=\"\" connectionUUID=\"AQAAAKWlpaWlpaWlpaWlpQ==\" boundConnectionUUID=\"AAAAAAAAAAAAAAAAAAAAAA==\" boundConnectionIp=\"AAAAAA==\" boundConnectionIp6=\"AAAAAAAAAAAAAAAAAAAAAA==\" boundClientHostname=\"\" nickname=\"\" localName=\"\" clientId=\"\" numConfigurations=\"1\" numInterfacesInFirstConfiguration=\"1\" firstInterfaceClass=\"0\" firstInterfaceSubClass=\"0\" firstInterfaceProtocol=\"0\" hideClientInfo=\"false\" virtualPort=\"4294967295\"/>\n"
        "    </server>\n"
        "    <server>\n"
        "        <connection connectionId=\"2\" secure=\"false\" serverMajor=\"2\" serverMinor=\"5\" serverRevision=\"0\" remoteAdmin=\"false\" serverName=\"\" interfaceName=\"eth0\" modelName=\"beta-model\" serverSerial=\"BETA0002\" state=\"1\" connectedTime=\"T\" host=\"127.0.0.1\" port=\"PORT\" error=\"false\" uuid=\"AQAAAKWlpaWlpaWlpaWlpQ==\" transportId=\"AAAAAAAAAAAAAAAAAAAAAA==\" easyFindEnabled=\"false\" easyFindAvailable=\"false\" easyFindId=\"AAAAAAAAAAAAAAAAAAAAAA==\" serverError=\"0\" clientError=\"0\" buildstring=\"beta-build\" peer=\"127.0.0.1\" localName=\"\" ip=\"127.0.0.1\"/>\n"
        "        <group connectionId=\"2\" group=\"1\" state=\"1\" portmask=\"1\" serverSerial=\"BETA0002\" serverName=\"\" serverInterfaceName=\"eth0\" connectionUUID=\"AQAAAKWlpaWlpaWlpaWlpQ==\" boundConnectionUUID=\"AAAAAAAAAAAAAAAAAAAAAA==\" boundConnectionIp=\"AAAAAA==\" boundConnectionIp6=\"AAAAAAAAAAAAAAAAAAAAAA==\" boundClientHostname=\"\" nickname=\"Ports\" localName=\"\" clientId=\"\" hideClientInfo=\"false\" autoUse=\"server\"/>\n"
        "        <device vendor=\"\" product=\"Pad\" idVendor=\"1\" idProduct=\"1\" address=\"5\" connectionId=\"2\" group=\"1\" state=\"1\" portOnHub=\"5\" serverSerial=\"BETA0002\" serverName=\"\" serverInterfaceName=\"eth0\" deviceSerial=\"\" connectionUUID=\"AQAAAKWlpaWlpaWlpaWlpQ==\" boundConnectionUUID=\"AAAAAAAAAAAAAAAAAAAAAA==\" boundConnectionIp=\"AAAAAA==\" boundConnectionIp6=\"AAAAAAAAAAAAAAAAAAAAAA==\" boundClientHostname=\"\" nickname=\"\" localName=\"\" clientId=\"\" numConfigurations=\"1\" numInterfacesInFirstConfiguration=\"1\" firstInterfaceClass=\"0\" firstInterfaceSubClass=\"0\" firstInterfaceProtocol=\"0\" hideClientInfo=\"false\" virtualPort=\"0\"/>\n"
        "        <device vendor=\"\" product=\"Orphan\" idVendor=\"1\" idProduct=\"1\" address=\"77\" connectionId=\"2\" group=\"9\" state=\"1\" portOnHub=\"77\" serverSerial=\"BETA0002\" serverName=\"\" serverInterfaceName=\"eth0\" deviceSerial=\"\" connectionUUID=\"AQAAAKWlpaWlpaWlpaWlpQ==\" boundConnectionUUID=\"AAAAAAAAAAAAAAAAAAAAAA==\" boundConnectionIp=\"AAAAAA==\" boundConnectionIp6=\"AAAAAAAAAAAAAAAAAAAAAA==\" boundClientHostname=\"\" nickname=\"\" localName=\"\" clientId=\"\" numConfigurations=\"1\" numInterfacesInFirstConfiguration=\"1\" firstInterfaceClass=\"0\" firstInterfaceSubClass=\"0\" firstInterfaceProtocol=\"0\" hideClientInfo=\"false\" virtualPort=\"0\"/>\n"
        "    </server>\n"
        "</state>\n");
}

// Once AutoShare/All is set, every line carries '+' except beta's, which keeps its own flag, and
// alpha's group 1, set to "0" here, still shows '+' in the list and "inherited" in its info.
TEST_F(HubTableText, AllHubsFlagMarksEverythingInherited) {
    app->configWriteString("/AutoShare/All", "1");
    app->configWriteString("/AutoConnect/ALPHA001.1", "0");
    const std::string list = app->getDeviceListText(false).utf8_string();
    std::istringstream lines(list);
    for (std::string line; std::getline(lines, line);) {
        if (line.find("(127.0.0.1:" + std::to_string(beta.port()) + ")") != std::string::npos)
            EXPECT_EQ(line[0], '*') << line;  // beta's own flag
        else
            EXPECT_EQ(line[0], '+') << line;
    }
    EXPECT_TRUE(app->getHubInfoText(1).Contains("AUTOCONNECT: inherited\n"));
    EXPECT_TRUE(app->getGroupInfoText(1, 1).Contains("AUTOCONNECT: inherited\n"));
    EXPECT_TRUE(app->getDeviceInfoText(11234, 1).Contains("AUTOCONNECT: inherited\n"));
}

// Asking for debug mode with two hubs connected only shows a message: the mode stays off and no
// question is queued.
TEST_F(HubTableText, DebugModeWithTwoHubsOnlyTellsTheUser) {
    std::vector<wxString> boxes;
    // Skip lets the application's own handlers still receive the message-box event after it is
    // recorded.
    auto record = [&](wxThreadEvent& e) {
        boxes.push_back(e.GetPayload<MessageBoxEvent>().text);
        e.Skip();
    };
    wxAppConsole::GetInstance()->Bind(wxEVT_THREAD, record, ID_SINGLE_MESSAGE_BOX);
    appevents::post(ID_TOGGLE_DEBUG_MODE);
    // Not asserted: if no box ever arrives, the comparison of boxes below fails anyway.
    pumpUntil([&] { return !boxes.empty(); });
    // The handler captures the local vector by reference, so it is unbound before the vector goes
    // out of scope.
    wxAppConsole::GetInstance()->Unbind(wxEVT_THREAD, record, ID_SINGLE_MESSAGE_BOX);
    EXPECT_EQ(boxes, (std::vector<wxString>{"Please connect to only *one* server before using Debug Mode"}));
    EXPECT_FALSE(app->debugMode);
    EXPECT_TRUE(app->questions.empty());
}

}  // namespace
