// The hub state records' elements of the full-state document: the attribute order
// and forms they are written in, and how each is read back, including elements
// that another writer made.

#include <gtest/gtest.h>
#include <tinyxml2.h>

#include <cstdlib>
#include <ctime>
#include <functional>

#include "manager/events/ConnectionEvent.h"
#include "manager/events/DeviceEvent.h"
#include "manager/events/GroupEvent.h"

namespace {

// Prints the element in compact mode with no file (`XMLPrinter(nullptr, true)`), so the expected
// strings hold no indentation or line breaks.
std::string print(const tinyxml2::XMLElement* e) {
    tinyxml2::XMLPrinter out(nullptr, true);
    e->Accept(&out);
    return out.CStr();
}

// Parses one element; the document keeps it alive.
const tinyxml2::XMLElement& parse(tinyxml2::XMLDocument& doc, const std::string& xml) {
    // On a parse failure the XML text is added to the failure message, so the failing case can be
    // seen in the test output.
    EXPECT_EQ(doc.Parse(xml.c_str()), tinyxml2::XML_SUCCESS) << xml;
    return *doc.RootElement();
}

// Runs body with the process's time zone set to zone.
void inTimeZone(const char* zone, const std::function<void()>& body) {
    // The text from `getenv` is copied into `saved` before `setenv` runs, because `setenv` may
    // change what that pointer shows; `old` is kept only to tell an unset TZ from a set one when
    // restoring.
    const char* old = std::getenv("TZ");
    const std::string saved = old ? old : "";
    setenv("TZ", zone, 1);
    // `tzset` makes the C library read TZ again, so local time conversions inside `body` use the
    // new zone; the second call does the same for the restored value.
    tzset();
    body();
    if (old)
        setenv("TZ", saved.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

// Every field that is written gets a value that stands out. The name holds a multibyte UTF-8
// character plus `&`, `<` and `>`, `connectionId` is the 16-bit maximum, the minor version is 255,
// the uuid bytes run 1 through 16, `easyFindId` is all 0xFF and `serverError` is negative, so
// order, escaping and encoding are all checked at once.
ConnectionEvent sampleConnection() {
    ConnectionEvent c;
    c.serverName = wxString::FromUTF8("B\xC3\xBCro & <Lab>");
    c.interfaceName = "eth0";
    c.modelName = "model";
    c.host = "hub.local.";
    c.serverSerial = "SN-1";
    c.serverMajor = 2;
    c.serverMinor = 255;
    c.serverRevision = 7;
    c.remoteAdmin = true;
    c.port = 18574;
    c.error = false;
    c.secure = true;
    c.connectionId = 65535;
    c.state = 6;
    c.connectedTime = 1709647629;  // 2024-03-05 14:07:09 UTC
    for (int i = 0; i < 16; ++i) c.uuid[i] = static_cast<uint8_t>(i + 1);
    c.easyFindAvailable = true;
    c.easyFindEnabled = false;
    c.easyFindId.fill(0xFF);
    c.serverError = -3;
    c.clientError = 2;
    c.buildstring = "build 7";
    c.peer = "::1";
    c.localName = "desk hub";
    return c;
}

// Booleans are written as true/false, `connectedTime` as local time with no zone suffix (hence the
// UTC wrapper), and special characters as entities. Byte arrays are written as padded Base64, and
// a `transportId` attribute that the sample never sets is written as well.
TEST(HubRecordsXml, ConnectionElementHasItsAttributesInOrderAndFormat) {
    inTimeZone("UTC", [] {
        tinyxml2::XMLDocument doc;
        EXPECT_EQ(print(sampleConnection().toXml(doc)),
                  "<connection connectionId=\"65535\" secure=\"true\" serverMajor=\"2\" serverMinor=\"255\" "
                  "serverRevision=\"7\" remoteAdmin=\"true\" serverName=\"B\xC3\xBCro &amp; &lt;Lab&gt;\" "
                  "interfaceName=\"eth0\" modelName=\"model\" serverSerial=\"SN-1\" state=\"6\" "
                  "connectedTime=\"2024-03-05T14:07:09\" host=\"hub.local.\" port=\"18574\" error=\"false\" "
                  "uuid=\"AQIDBAUGBwgJCgsMDQ4PEA==\" transportId=\"AAAAAAAAAAAAAAAAAAAAAA==\" "
                  "easyFindEnabled=\"false\" easyFindAvailable=\"true\" easyFindId=\"/////////////////////w==\" "
                  "serverError=\"-3\" clientError=\"2\" buildstring=\"build 7\" peer=\"::1\" "
                  "localName=\"desk hub\"/>");
    });
}

TEST(HubRecordsXml, EveryRecordReadsBackEqualToWhatWasWritten) {
    DeviceEvent d;
    d.vendor = wxString::FromUTF8("V\xC3\xA9ndor");
    d.product = "Prod \"x\"";
    d.idVendor = 0xFFFF;
    d.idProduct = 1;
    d.address = 0xFFFFFFFF;
    d.connectionId = 9;
    d.group = 255;
    d.state = 2;
    d.portOnHub = 23;
    d.serverSerial = "SN";
    d.serverName = "hub";
    d.serverInterfaceName = "wlan0";
    d.deviceSerial = "DS/1";
    d.connectionUUID.fill(1);
    d.boundConnectionUUID.fill(2);
    d.boundConnectionIp = {192, 168, 0, 9};
    d.boundConnectionIp6.fill(0xFE);
    d.boundClientHostname = "pc";
    d.nickname = "nick";
    d.localName = "local";
    d.clientId = "client";
    d.numConfigurations = 1;
    d.numInterfacesInFirstConfiguration = 2;
    d.firstInterfaceClass = 3;
    d.firstInterfaceSubClass = 4;
    d.firstInterfaceProtocol = 5;
    d.hideClientInfo = true;
    d.virtualPort = 12;

    GroupEvent g;
    g.connectionId = 3;
    g.group = 7;
    g.state = 1;
    g.portmask = 0xFFFFFFFF;
    g.serverSerial = "SN";
    g.nickname = "Desk";
    g.boundConnectionIp = {1, 2, 3, 4};
    g.hideClientInfo = true;

    // Writes the record, builds a new record of the same type from that element, and writes the
    // new one into a second document. Equal printed text means every written field is also read
    // back into the right member.
    const auto roundTrip = [](const auto& record) {
        using Record = std::decay_t<decltype(record)>;
        tinyxml2::XMLDocument doc;
        tinyxml2::XMLElement* e = record.toXml(doc);
        // The element is made the document's root before it is read back.
        doc.InsertEndChild(e);
        const Record back(*e);
        tinyxml2::XMLDocument again;
        return std::make_pair(print(e), print(back.toXml(again)));
    };
    for (const auto& [written, reread] : {roundTrip(d), roundTrip(g), roundTrip(sampleConnection())})
        EXPECT_EQ(reread, written);

    tinyxml2::XMLDocument doc;
    // Besides the text comparison, four fields are checked directly after reading: the 32-bit
    // maximum address, the four IP bytes, `virtualPort`, and a vendor name holding a multibyte
    // character.
    const DeviceEvent back(*d.toXml(doc));
    EXPECT_EQ(back.address, 0xFFFFFFFFu);
    EXPECT_EQ(back.boundConnectionIp, d.boundConnectionIp);
    EXPECT_EQ(back.virtualPort, 12);
    EXPECT_EQ(back.vendor, d.vendor);
}

// `connectedTime` is read as local time. "1970-01-01T01:00:00" read under CET-1 (POSIX notation
// for one hour east of UTC) gives 0, the same instant as midnight read under UTC.
TEST(HubRecordsXml, ConnectedTimeIsReadInTheLocalTimeZone) {
    struct Case {
        const char* zone;
        const char* text;  // null: attribute missing
        int64_t seconds;
    };
    // Text that is missing, empty, not in the exact YYYY-MM-DDTHH:MM:SS form (a space in place of
    // T included), before the epoch, or at 2^31 - 1 seconds or later reads as -1. The largest
    // accepted value shown here is 2147483646.
    const Case cases[] = {
        {"UTC", "1970-01-01T00:00:00", 0},
        {"UTC", "2024-03-05T14:07:09", 1709647629},
        {"UTC", nullptr, -1},
        {"UTC", "", -1},
        {"UTC", "yesterday", -1},
        {"UTC", "2024-03-05 14:07:09", -1},
        {"UTC", "1969-12-31T23:59:59", -1},
        {"UTC", "2038-01-19T03:14:07", -1},  // 2^31 - 1 seconds: beyond the range
        {"UTC", "2038-01-19T03:14:06", 2147483646},
        {"CET-1", "1970-01-01T01:00:00", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.zone) + " " + (c.text ? c.text : "(missing)"));
        inTimeZone(c.zone, [&] {
            tinyxml2::XMLDocument doc;
            const std::string xml =
                c.text ? std::string("<connection connectedTime=\"") + c.text + "\"/>" : "<connection/>";
            EXPECT_EQ(ConnectionEvent(parse(doc, xml)).connectedTime, c.seconds);
        });
    }
    // A record without a start time writes no text, which reads back as none.
    ConnectionEvent none;
    // Writing -1 gives an attribute that is present but empty: `Attribute` returns "" here, not
    // null.
    none.connectedTime = -1;
    tinyxml2::XMLDocument doc;
    EXPECT_STREQ(none.toXml(doc)->Attribute("connectedTime"), "");
}

// A flag reads as true only for the exact lowercase text "true", so "TRUE" and "1" both read as
// false.
TEST(HubRecordsXml, ForeignElementsReadByTheStrictRules) {
    tinyxml2::XMLDocument doc;
    const ConnectionEvent flags(parse(doc, "<connection secure=\"TRUE\" error=\"1\" remoteAdmin=\"true\"/>"));
    EXPECT_FALSE(flags.secure);
    EXPECT_FALSE(flags.error);
    EXPECT_TRUE(flags.remoteAdmin);

    // "x12" has no leading number and reads as 0. The group field is 8 bits wide, so 261 is kept
    // as 261 - 256 = 5.
    const GroupEvent withIp(parse(doc, "<group boundConnectionIp=\"AQIDBA==\" portmask=\"x12\" group=\"261\"/>"));
    EXPECT_EQ(withIp.boundConnectionIp, (std::array<uint8_t, 4>{1, 2, 3, 4}));
    EXPECT_EQ(withIp.portmask, 0u) << "not a number";
    EXPECT_EQ(withIp.group, 5) << "kept in the field's width";
    // Attributes that are absent leave the defaults: four zero IP bytes and an empty nickname.
    const GroupEvent withoutIp(parse(doc, "<group/>"));
    EXPECT_EQ(withoutIp.boundConnectionIp, (std::array<uint8_t, 4>{}));
    EXPECT_EQ(withoutIp.nickname, "");

    // Identifiers of another length or not strict Base64 are left zero.
    const DeviceEvent odd(parse(doc, "<device connectionUUID=\"AQID\" boundConnectionUUID=\"AQIDBA=\" "
                                     "boundConnectionIp6=\"AQIDBAUGBwgJCgsMDQ4PEBES\" address=\"12abc\" "
                                     "idVendor=\"70000\" state=\" 2\"/>"));
    EXPECT_EQ(odd.connectionUUID, (std::array<uint8_t, 16>{}));
    EXPECT_EQ(odd.boundConnectionUUID, (std::array<uint8_t, 16>{}));
    EXPECT_EQ(odd.boundConnectionIp6, (std::array<uint8_t, 16>{}));
    // Numbers are read from their leading digits, so "12abc" gives 12. An `idVendor` of 70000 is
    // cut to 16 bits the way a `static_cast` does it (70000 - 65536 = 4464), and the leading space
    // in " 2" is skipped.
    EXPECT_EQ(odd.address, 12u);
    EXPECT_EQ(odd.idVendor, static_cast<uint16_t>(70000));
    EXPECT_EQ(odd.state, 2);
}

}  // namespace
