// A user drives the real window-less instance from the command tool against a real
// stand-in hub over TLS: gives the machine a client id, adds the hub to the known
// list, reads the device list, the info texts and the state document, names the hub
// and stops the instance. Each reply is the command tool's own output.

#include <gtest/gtest.h>
#include <tinyxml2.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/ChildProcess.h"
#include "tests/support/FileText.h"
#include "tests/support/HubSimProcess.h"
#include "tests/support/ServiceInstance.h"
#include "tests/support/TestCertificates.h"
#include "tests/support/TestEnv.h"
#include "tests/support/ZipCheck.h"

namespace {

testenv::RunResult tool(const std::string& request) { return testenv::commandTool({"-t", request}); }

std::string scenario(const TestCertificates::Pair& cert) {
    return "[hub]\nserial = RQ17000001\nname = RQ17-Hub\n"
           "[listen]\naddress = 127.0.0.1\nport = 0\ntls = 1\ncert = " +
           cert.cert + "\nkey = " + cert.key +
           "\n[groups]\n"
           "group = number=1 flags=1 portmask=3 nickname=Desk\n"
           "group = number=2 flags=3 portmask=4 client_id=PC-7 bound_ip=10.0.0.5 hostname=otherpc "
           "bound_uuid=0102030405060708090a0b0c0d0e0f10\n"
           "[devices]\n"
           "device = address=1201 vendor_id=0x1234 product_id=0x5678 vendor=Acme product=Disk group=1 serial=SN1\n"
           "device = address=1202 vendor_id=0x0a0b product_id=0x0c0d group=1\n"
           "device = address=1301 vendor_id=1 product_id=2 product=Camera group=2 flags=3 client_id=PC-7 "
           "bound_ip=10.0.0.5 hostname=otherpc bound_uuid=0102030405060708090a0b0c0d0e0f10\n";
}

TEST(CommandToolWithAHub, AUserAddsAHubAndReadsWhatItOffers) {
    const auto cert = TestCertificates::selfSigned("tool-hub", "RQ17-Hub");
    HubSimProcess hub(scenario(cert));
    ASSERT_TRUE(hub.start()) << hub.logText();

    testenv::ServiceInstance manager("tool-hubs");
    ASSERT_TRUE(manager.ready()) << manager.log();
    const std::string ini = manager.settingsPath();

    const std::string hostPort = "127.0.0.1:" + std::to_string(hub.port());
    EXPECT_EQ(tool("SET CLIENTID,tool-pc").out, "OK\n");
    EXPECT_EQ(tool("KNOWN HUB ADD, " + hostPort + " ").out, "OK\n");
    EXPECT_EQ(tool("KNOWN HUB LIST").out, hostPort + "\n");

    // The hub is listed once the manager has logged in and the hub has announced
    // its groups and devices.
    std::string list;
    ASSERT_TRUE(testenv::waitFor(
        [&] {
            list = tool("LIST").out;
            return list.find("Camera") != std::string::npos;
        }))
        << list << manager.log() << hub.logText();
    const std::string expectedBody = " RQ17-Hub (" + hostPort +
                                     ")\n"
                                     "    Desk (RQ17-Hub.1) \n"
                                     "        Disk (RQ17-Hub.1201) \n"
                                     "        0a0b:0c0d, s/n:  (RQ17-Hub.1202) \n"
                                     "     (RQ17-Hub.2) (In-use by:PC-7 at 10.0.0.5)\n"
                                     "        Camera (RQ17-Hub.1301) (In-use by:PC-7 at 10.0.0.5)\n";
    EXPECT_EQ(list, " Velmora Manager, below are the available devices:\n\n" + expectedBody +
                        "\n* means Autoconnect enabled, + means Autoconnect inherited\n"
                        "Autofind: disabled  Use All Hub Addresses: disabled\n"
                        "Autoconnect All: disabled\n"
                        "Velmora Manager is running as a service\n");

    // A device named by hub name and address, or by one number: connection 1's
    // id times 2^32 plus the address.
    const auto byName = tool("DEVICE INFO,rq17-hub.1201");
    EXPECT_EQ(byName.exitCode, 0);
    EXPECT_NE(byName.out.find("PRODUCT: Disk\n"), std::string::npos) << byName.out;
    EXPECT_NE(byName.out.find("SERIAL: SN1\n"), std::string::npos) << byName.out;
    EXPECT_EQ(tool("DEVICE INFO,4294968497").out, byName.out);
    const auto group = tool("GROUP INFO,RQ17-Hub.1");
    EXPECT_EQ(group.out, "ADDRESS: RQ17-Hub.1\nGROUP: 1\nNAME: Desk\nPORTS: 1 2\nAUTOCONNECT: disabled\n"
                         "IN USE BY: NO ONE\n")
        << group.out;
    const auto hubInfo = tool("HUB INFO,RQ17-Hub");
    EXPECT_NE(hubInfo.out.find("SERIAL NUMBER: RQ17000001\n"), std::string::npos) << hubInfo.out;
    // A hub that is not there, or an address without a number, is an error; a
    // device the hub does not offer has no text.
    for (const char* invalid : {"HUB INFO,nohub", "GROUP INFO,RQ17-Hub", "DEVICE INFO,nohub.1201"}) {
        SCOPED_TRACE(invalid);
        const auto r = tool(invalid);
        EXPECT_EQ(r.exitCode, 2) << r.out;
        EXPECT_EQ(r.out, "ERROR: invalid address\n");
    }
    const auto unknown = tool("DEVICE INFO,RQ17-Hub.99");
    EXPECT_EQ(unknown.exitCode, 0);
    EXPECT_EQ(unknown.out, "\n");

    // The state document: one server with its connection first, then its groups
    // and devices.
    const auto state = tool("GET FULL STATE");
    tinyxml2::XMLDocument doc;
    ASSERT_EQ(doc.Parse(state.out.c_str()), tinyxml2::XML_SUCCESS) << state.out;
    const tinyxml2::XMLElement* root = doc.FirstChildElement("state");
    ASSERT_NE(root, nullptr) << state.out;
    const tinyxml2::XMLElement* server = root->FirstChildElement("server");
    ASSERT_NE(server, nullptr) << state.out;
    EXPECT_EQ(server->NextSiblingElement("server"), nullptr);
    std::vector<std::string> children;
    for (const auto* e = server->FirstChildElement(); e; e = e->NextSiblingElement()) children.push_back(e->Name());
    EXPECT_EQ(children, (std::vector<std::string>{"connection", "group", "group", "device", "device", "device"}));

    // A local name for the hub is kept in the settings and shown from then on.
    EXPECT_EQ(tool("HUB NAME,RQ17-Hub,Bench hub").out, "OK\n");
    ASSERT_TRUE(testenv::waitFor([&] { return tool("LIST").out.find("Bench hub") != std::string::npos; }))
        << tool("LIST").out;
    EXPECT_NE(readFile(ini).find("RQ17000001=Bench hub"), std::string::npos) << readFile(ini);

    EXPECT_EQ(tool("STOP_SVC").out, "OK\n");
    EXPECT_EQ(manager.process().waitExit(testenv::kPatience), std::optional<int>(0)) << manager.log();
}

// The hub's texts hold ESC, BEL, CR, LF and a C1 control: the name would set a
// terminal's title, the group's name and the product text would start lines that
// look like the manager's own. The texts the command tool prints show each as
// U+FFFD, and the state document is well-formed XML 1.0 for a strict reader.
TEST(CommandToolWithAHub, HubControlCharactersReachNoTerminal) {
    const auto cert = TestCertificates::selfSigned("tool-hub-controls", "RQ17-Hub");
    // "Evil" ESC "]0;pwned" BEL "Hub"; "Desk" CR LF "ERROR :INJECTED LINE"; "Disk" ESC "[2J" U+009B "A".
    HubSimProcess hub("[hub]\nserial = RQ17000002\nname = hex:4576696c1b5d303b70776e656407487562\n"
                      "model = hex:6d6f64656c0d0a4552524f52203a494e4a4543544544204c494e45\n"
                      "[listen]\naddress = 127.0.0.1\nport = 0\ntls = 1\ncert = " +
                      cert.cert + "\nkey = " + cert.key +
                      "\n[groups]\n"
                      "group = number=1 flags=1 portmask=3 nickname=hex:4465736b0d0a4552524f52203a494e4a4543544544204c494e45\n"
                      "[devices]\n"
                      "device = address=1201 vendor_id=0x1234 product_id=0x5678 vendor=Acme "
                      "product=hex:4469736b1b5b324ac29b41 group=1 serial=SN1\n");
    ASSERT_TRUE(hub.start()) << hub.logText();
    testenv::ServiceInstance manager("tool-hub-controls");
    ASSERT_TRUE(manager.ready()) << manager.log();
    const std::string hostPort = "127.0.0.1:" + std::to_string(hub.port());
    EXPECT_EQ(tool("SET CLIENTID,tool-pc").out, "OK\n");
    EXPECT_EQ(tool("KNOWN HUB ADD," + hostPort).out, "OK\n");

    const std::string r = "\xEF\xBF\xBD";  // U+FFFD
    std::string list;
    ASSERT_TRUE(testenv::waitFor([&] {
        list = tool("LIST").out;
        return list.find(".1201)") != std::string::npos;
    })) << list << manager.log() << hub.logText();
    // Nothing but line ends below U+0020, no DEL, no C1 control in UTF-8.
    auto harmless = [](const std::string& text) {
        for (size_t i = 0; i < text.size(); ++i) {
            const auto b = static_cast<unsigned char>(text[i]);
            if ((b < 0x20 && b != '\n') || b == 0x7F) return false;
            if (b == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) < 0xA0) return false;
        }
        return true;
    };
    const std::string name = "Evil" + r + "]0;pwned" + r + "Hub";
    EXPECT_TRUE(harmless(list)) << list;
    EXPECT_NE(list.find(" " + name + " (" + hostPort + ")\n"), std::string::npos) << list;
    EXPECT_NE(list.find("    Desk" + r + r + "ERROR :INJECTED LINE (" + name + ".1) \n"), std::string::npos) << list;
    EXPECT_NE(list.find("        Disk" + r + "[2J" + r + "A (" + name + ".1201) \n"), std::string::npos) << list;
    EXPECT_EQ(list.find("\nERROR :INJECTED"), std::string::npos) << list;

    const std::string rawName = "Evil\x1b]0;pwned\x07Hub";
    const auto info = tool("HUB INFO," + rawName);
    EXPECT_EQ(info.exitCode, 0) << info.out;
    EXPECT_TRUE(harmless(info.out)) << info.out;
    EXPECT_NE(info.out.find("NAME: " + name + "\n"), std::string::npos) << info.out;
    EXPECT_NE(info.out.find("MODEL: model" + r + r + "ERROR :INJECTED LINE\n"), std::string::npos) << info.out;
    for (const std::string& request :
         std::vector<std::string>{"LIST FULL", "GROUP INFO," + rawName + ".1", "DEVICE INFO," + rawName + ".1201"}) {
        const auto out = tool(request);
        EXPECT_TRUE(harmless(out.out)) << request << ": " << out.out;
        EXPECT_NE(out.out.find(r), std::string::npos) << request << ": " << out.out;
    }

    // A strict XML 1.0 reader (expat, through Python) takes the state document,
    // and reads the texts with the same replacement.
    const std::string state = tool("GET FULL STATE").out;
    const std::string file = manager.folder() + "/state.xml";
    writeFile(file, state);
    std::string parsed;
    EXPECT_EQ(zipcheck::python("import sys, xml.dom.minidom\n"
                               "d = xml.dom.minidom.parse(sys.argv[1])\n"
                               "for e in d.getElementsByTagName('*'):\n"
                               "    for k, v in sorted(e.attributes.items()):\n"
                               "        sys.stdout.buffer.write((k + '=' + v + '\\n').encode())\n",
                               {file}, &parsed),
              0)
        << parsed << state;
    EXPECT_NE(parsed.find("=" + name + "\n"), std::string::npos) << parsed;
    EXPECT_NE(parsed.find("=Desk" + r + r + "ERROR :INJECTED LINE\n"), std::string::npos) << parsed;

    EXPECT_EQ(tool("STOP_SVC").out, "OK\n");
    EXPECT_EQ(manager.process().waitExit(testenv::kPatience), std::optional<int>(0)) << manager.log();
}

std::string hexOf(const std::string& bytes) {
    static const char* const digits = "0123456789abcdef";
    std::string out;
    for (unsigned char b : bytes) out += std::string{digits[b >> 4], digits[b & 15]};
    return out;
}

// A hub's words reach the log: its messages (types 27 and 48) and a serial number
// the manager refuses. Their CR and LF would write a line that reads as the
// manager's own, and their ESC and BEL would reach the terminal of whoever reads
// the log through SHOW LOG. Each shows as U+FFFD; the manager's own multi-line
// message keeps its line breaks.
TEST(CommandToolWithAHub, HubTextsWriteNoLinesOfTheirOwnIntoTheLog) {
    const std::string forged = "\r\n2001-02-03 04:05:06 ERROR :INJECTED";
    const auto cert = TestCertificates::selfSigned("log-text-hub", "RQ17-Hub");
    // An older hub: a request it cannot take is refused with the manager's own
    // two-paragraph message.
    HubSimProcess hub("[hub]\nserial = RQ17000003\nname = RQ17-Hub\nversion = 2.4.2\n"
                      "[listen]\naddress = 127.0.0.1\nport = 0\ntls = 1\ncert = " +
                      cert.cert + "\nkey = " + cert.key +
                      "\n[groups]\ngroup = number=1 flags=1 portmask=3 nickname=Desk\n"
                      "[devices]\ndevice = address=1201 vendor_id=0x1234 product_id=0x5678 product=Disk group=1\n");
    ASSERT_TRUE(hub.start()) << hub.logText();
    const auto badCert = TestCertificates::selfSigned("log-text-serial", "RQ17-Serial");
    // 36 bytes, the whole serial field but its end.
    const std::string badSerial = "S\r\n2001-02-03 04:05:06 ERROR :SERIAL";
    HubSimProcess serialHub("[hub]\nserial = hex:" + hexOf(badSerial) +
                            "\n[listen]\naddress = 127.0.0.1\nport = 0\ntls = 1\ncert = " + badCert.cert +
                            "\nkey = " + badCert.key + "\n");
    ASSERT_TRUE(serialHub.start()) << serialHub.logText();

    testenv::ServiceInstance manager("log-text");
    ASSERT_TRUE(manager.ready()) << manager.log();
    EXPECT_EQ(tool("SET CLIENTID,tool-pc").out, "OK\n");
    EXPECT_EQ(tool("KNOWN HUB ADD,127.0.0.1:" + std::to_string(hub.port())).out, "OK\n");
    ASSERT_TRUE(testenv::waitFor([&] { return tool("LIST").out.find("Disk") != std::string::npos; }))
        << manager.log() << hub.logText();
    std::smatch id;
    const std::string info = tool("HUB INFO,RQ17-Hub").out;
    ASSERT_TRUE(std::regex_search(info, id, std::regex("CONNECTION ID: (\\d+)\n"))) << info;
    EXPECT_EQ(tool("KNOWN HUB ADD,127.0.0.1:" + std::to_string(serialHub.port())).out, "OK\n");

    ASSERT_EQ(hub.command("send type=27 payload=hex:" + hexOf("Hello" + forged + " BY MESSAGE\x1b]0;pwned\x07") +
                          "00"),
              "ok");
    ASSERT_EQ(hub.command("send type=48 payload=hex:" + std::string(64, 'a') +
                          hexOf("Notice" + forged + " BY TEXT\x1b[2J\x07") + "00"),
              "ok");
    // The hub's version is too old to ignore a device (event 79, answered YES by a
    // service instance).
    EXPECT_EQ(tool("EVT,<IgnoreDevicePayload eventId=\"79\" idVendor=\"4660\" idProduct=\"22136\" "
                   "connectionId=\"" + id[1].str() + "\"/>")
                  .out,
              "OK\n");

    const std::string r = "\xEF\xBF\xBD";  // U+FFFD
    const std::string visibleForged = r + r + "2001-02-03 04:05:06 ERROR :INJECTED";
    const std::string own = "Only supported with server version 2.4.3 or later.\n\nThis server is version 2.4.2\r\n";
    const std::vector<std::string> expected = {
        "INFO  :Hello" + visibleForged + " BY MESSAGE" + r + "]0;pwned" + r + " (127.0.0.1:" +
            std::to_string(hub.port()) + ")\r\n",
        "INFO  :Notice" + visibleForged + " BY TEXT" + r + "[2J" + r + "\r\n",
        "reports an unusable serial number \"S" + r + r + "2001-02-03 04:05:06 ERROR :SERIAL\", closing connection",
        "INFO  :" + own,
    };
    std::string log;
    EXPECT_TRUE(testenv::waitFor([&] {
        log = manager.log();
        for (const std::string& line : expected)
            if (log.find(line) == std::string::npos) return false;
        return true;
    })) << log;

    // Every record begins with the manager's own stamp; only its own message goes
    // on over further lines, and no record comes from the hub.
    const std::string shown = tool("SHOW LOG").out;
    const std::string ownRecord = "INFO  :" + own.substr(0, own.size() - 2);
    const std::string* const texts[] = {&log, &shown};
    for (const std::string* text : texts) {
        SCOPED_TRACE(*text);
        EXPECT_EQ(text->find('\x1b'), std::string::npos);
        EXPECT_EQ(text->find('\x07'), std::string::npos);
        EXPECT_NE(text->find(own), std::string::npos);
        const size_t last = text->rfind("\r\n");
        ASSERT_NE(last, std::string::npos);
        size_t records = 0;
        for (size_t at = 0; at < last + 2; ++records) {
            const size_t end = text->find("\r\n", at);
            const std::string record = text->substr(at, end - at);
            EXPECT_TRUE(std::regex_search(record, std::regex("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d "
                                                             "(FATAL|ERROR|WARN |INFO ) :")))
                << record;
            EXPECT_NE(record.rfind("2001-02-03 04:05:06", 0), 0u) << "a record the hub wrote: " << record;
            if (record.find_first_of("\r\n") != std::string::npos) {
                EXPECT_EQ(record.substr(20), ownRecord);
            }
            at = end + 2;
        }
        EXPECT_GT(records, 3u);
    }

    EXPECT_EQ(tool("STOP_SVC").out, "OK\n");
    EXPECT_EQ(manager.process().waitExit(testenv::kPatience), std::optional<int>(0)) << manager.log();
}

// A known hub added by its IPv6 address: the connect that the addition starts
// resolves the address without its brackets and reaches the hub at once, not at
// the next refresh (which this instance would make only after an hour). Removing
// it closes that connection.
TEST(CommandToolWithAHub, AHubAddedByItsIpv6AddressIsConnectedAtOnce) {
    HubSimProcess hub("[hub]\nserial = RQ17000006\nname = Six-Hub\n[listen]\naddress6 = ::1\n"
                      "[groups]\ngroup = number=1 flags=1 portmask=1\n"
                      "[devices]\ndevice = address=1201 vendor_id=0x1234 product_id=0x5678 product=Disk group=1\n");
    ASSERT_TRUE(hub.start()) << hub.logText();
    if (hub.port6() == 0) GTEST_SKIP() << "no IPv6 loopback here: " << hub.logText();

    const std::string folder = testenv::path("tool-ipv6");
    std::filesystem::create_directories(folder);
    writeFile(folder + "/velm.ini",
              "[General]\nAutoFind=0\nEncryptAll=0\nAutoRefreshLookupPeriod=3600\n[Settings]\nClientId=six-pc\n");
    std::filesystem::permissions(folder + "/velm.ini",
                                 std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                                 std::filesystem::perm_options::replace);
    testenv::ServiceInstance manager("tool-ipv6");
    ASSERT_TRUE(manager.ready()) << manager.log();

    const std::string entry = "[::1]:" + std::to_string(hub.port6());
    EXPECT_EQ(tool("KNOWN HUB ADD," + entry).out, "OK\n");
    EXPECT_EQ(tool("KNOWN HUB LIST").out, entry + "\n");
    EXPECT_TRUE(hub.waitForLog({"connect session=1 "}, std::chrono::seconds(60))) << manager.log() << hub.logText();
    EXPECT_TRUE(testenv::waitFor([&] { return tool("LIST").out.find("Disk (Six-Hub.1201)") != std::string::npos; }))
        << tool("LIST").out << manager.log();
    EXPECT_EQ(manager.log().find("getaddrinfo failed"), std::string::npos) << manager.log();

    EXPECT_EQ(tool("KNOWN HUB REMOVE," + entry).out, "OK\n");
    EXPECT_EQ(tool("KNOWN HUB LIST").out.find(entry), std::string::npos);
    EXPECT_TRUE(hub.waitForLog({"disconnect session=1 "})) << manager.log() << hub.logText();

    EXPECT_EQ(tool("STOP_SVC").out, "OK\n");
    EXPECT_EQ(manager.process().waitExit(testenv::kPatience), std::optional<int>(0)) << manager.log();
}

}  // namespace
