/*
 * Checks the XML text form of the event payload classes: `serialize(eventId)` writes one element
 * named after the class, and `deserialize` reads such text back into an existing object. The table
 * test pins the exact text of every class and then writes again from the object that was read
 * back. Further tests cover how single attributes are read, show that malformed text returns false
 * and keeps the fields, and show that code points which are not characters come back as U+FFFD. A
 * last test carries a payload through a `wxThreadEvent` and a copy of that event.
 */
#include <gtest/gtest.h>
#include <wx/event.h>

#include <cmath>
#include <functional>
#include <memory>

#include "manager/events/AddressConnIdStringPayload.h"
#include "manager/events/ConnectionLatencyStatisticPayload.h"
#include "manager/events/EmptyPayload.h"
#include "manager/events/HostPortPayload.h"
#include "manager/events/IgnoreDevicePayload.h"
#include "manager/events/QualifiedAddressPayload.h"
#include "manager/events/QualifiedGroupPayload.h"
#include "manager/events/RenameServerPayload.h"
#include "manager/events/StringPayload.h"
#include "manager/events/ToggleAutoUseGroupPayload.h"
#include "manager/events/ToggleAutoUsePayload.h"
#include "manager/events/ToggleEasyFindPayload.h"

namespace {

// `filled` builds an object holding the test values, `blank` a default-constructed one to read
// into, and `xml` is the exact expected output, trailing newline included.
struct RoundTrip {
    int eventId;
    std::function<std::unique_ptr<SerializablePayload>()> filled;
    std::function<std::unique_ptr<SerializablePayload>()> blank;
    const char* xml;  // UTF-8
};

// The constructor arguments are captured by value, so each call of `filled` builds a fresh object.
// The table casts them to the exact widths the constructors take.
template <typename T, typename... Args>
RoundTrip row(int id, const char* xml, Args... args) {
    return {id, [=] { return std::make_unique<T>(args...); }, [] { return std::make_unique<T>(); }, xml};
}

// Turns the table's UTF-8 literals into `wxString`, so they compare directly with what `serialize`
// returns.
wxString u8(const char* s) { return wxString::FromUTF8(s); }

}  // namespace

// Every serializable class, written and read back: the exact element (class name,
// "eventId" first, the fields in their order and formats), then the same element
// again from the object that was read.
TEST(PayloadXml, EveryClassRoundTripsThroughItsElement) {
    // Attribute values escape the quote, ampersand, less-than, greater-than and apostrophe as
    // entities, and every element ends with a newline. `ConnectionLatencyStatisticPayload` writes
    // no `eventId` and prints its float with six decimals.
    const RoundTrip rows[] = {
        row<EmptyPayload>(47, "<EmptyPayload eventId=\"47\"/>\n"),
        row<StringPayload>(27, "<StringPayload eventId=\"27\" string=\"hub-7 \xC3\xBC\"/>\n", u8("hub-7 \xC3\xBC")),
        row<HostPortPayload>(25, "<HostPortPayload eventId=\"25\" host=\"a&quot;b&amp;c&lt;&gt;\" port=\"-20000\"/>\n",
                             u8("a\"b&c<>"), int32_t(-20000)),
        row<IgnoreDevicePayload>(79, "<IgnoreDevicePayload eventId=\"79\" idVendor=\"4660\" idProduct=\"65535\" "
                                     "connectionId=\"3\"/>\n",
                                 uint16_t(0x1234), uint16_t(0xFFFF), uint16_t(3)),
        row<RenameServerPayload>(117, "<RenameServerPayload eventId=\"117\" hostnameColonPort=\"hub:18574\" "
                                      "serverSerial=\"SN-1\" serverName=\"B\xC3\xBCro &amp; Lab\"/>\n",
                                 u8("hub:18574"), u8("SN-1"), u8("B\xC3\xBCro & Lab")),
        row<ToggleAutoUsePayload>(54, "<ToggleAutoUsePayload eventId=\"54\" serverSerial=\"SN\" serverName=\"Hub\" "
                                      "serverInterfaceName=\"eth0\" idProduct=\"2\" idVendor=\"1\" address=\"4294967295\" "
                                      "connectionId=\"65535\" state=\"2\"/>\n",
                                  u8("SN"), u8("Hub"), u8("eth0"), uint16_t(2), uint16_t(1), uint32_t(0xFFFFFFFF),
                                  uint16_t(0xFFFF), uint8_t(2)),
        row<QualifiedGroupPayload>(65, "<QualifiedGroupPayload eventId=\"65\" group=\"5\" connectionId=\"2\"/>\n",
                                   uint32_t(5), uint16_t(2)),
        row<ToggleEasyFindPayload>(103, "<ToggleEasyFindPayload eventId=\"103\" serverSerial=\"SN\" on=\"true\"/>\n",
                                   true, u8("SN")),
        row<QualifiedAddressPayload>(63, "<QualifiedAddressPayload eventId=\"63\" address=\"7\" connectionId=\"2\"/>\n",
                                     uint32_t(7), uint16_t(2)),
        row<ToggleAutoUseGroupPayload>(112, "<ToggleAutoUseGroupPayload eventId=\"112\" serverSerial=\"SN\" "
                                            "serverName=\"\" serverInterfaceName=\"\" group=\"300\" connectionId=\"9\" "
                                            "state=\"0\"/>\n",
                                       u8("SN"), u8(""), u8(""), uint32_t(300), uint16_t(9), uint8_t(0)),
        row<AddressConnIdStringPayload>(89, "<AddressConnIdStringPayload eventId=\"89\" address=\"1201\" "
                                            "connectionId=\"4\" string=\"pa,ss w&apos;rd\"/>\n",
                                        uint32_t(1201), uint16_t(4), u8("pa,ss w'rd")),
        row<ConnectionLatencyStatisticPayload>(99, "<ConnectionLatencyStatisticPayload connectionId=\"3\" "
                                                   "latency=\"12.500000\" connectionName=\"Hub 1\"/>\n",
                                               uint16_t(3), 12.5f, u8("Hub 1")),
    };
    for (const auto& r : rows) {
        auto original = r.filled();
        SCOPED_TRACE(original->elementName());
        // The event id comes from the row, not from the payload; it is passed to `serialize`.
        const wxString xml = original->serialize(r.eventId);
        EXPECT_EQ(xml, u8(r.xml));
        auto back = r.blank();
        // After the text is read into a blank object, writing that object must give identical
        // text, so a field read into the wrong member shows up here.
        ASSERT_TRUE(back->deserialize(xml));
        EXPECT_EQ(back->serialize(r.eventId), xml);
    }
}

TEST(PayloadXml, AttributesReadByTheirRules) {
    QualifiedGroupPayload group;
    ASSERT_TRUE(group.deserialize("<QualifiedGroupPayload eventId=\"18\" group=\"258\" connectionId=\"70000\"/>"));
    EXPECT_EQ(group.group, 2u);            // only the low 8 bits of a group number
    EXPECT_EQ(group.connectionId, 4464u);  // cut to 16 bits

    // The same "258" keeps its full width in this class's `group`, so the width is set per class
    // and not by the attribute name.
    ToggleAutoUseGroupPayload wide;
    ASSERT_TRUE(wide.deserialize("<ToggleAutoUseGroupPayload group=\"258\"/>"));
    EXPECT_EQ(wide.group, 258u);

    // Each object starts with `on` set to true, so a result left unchanged would fail. Case
    // variants, "1", a leading space and the empty text all read as false.
    for (const char* on : {"True", "1", "TRUE", " true", ""}) {
        ToggleEasyFindPayload easy(true, u8("x"));
        ASSERT_TRUE(easy.deserialize(wxString::Format("<ToggleEasyFindPayload on=\"%s\"/>", on)));
        EXPECT_FALSE(easy.on) << on;
        EXPECT_EQ(easy.serverSerial, "");  // absent: empty
    }

    struct {
        const char* attrs;
        uint32_t address;
        uint16_t connectionId;
    } numbers[] = {
        {"", 0, 0},                                       // absent
        {"address=\"12abc\" connectionId=\" 7x\"", 12, 7},  // leading number
        {"address=\"abc\" connectionId=\"-1\"", 0, 65535},  // none; C conversion then cut
        {"address=\"-5\" connectionId=\"+3\"", 0, 3},       // an address is never signed
        {"address=\"99999999999\" connectionId=\"99999999999\"", 0xFFFFFFFFu, 65535},  // saturate first
    };
    // Each case starts from address 1 and `connectionId` 1, so a 0 in the result shows that the
    // attribute was read and not skipped. In the last case both fields get their type's maximum,
    // not a truncated remainder.
    for (const auto& n : numbers) {
        QualifiedAddressPayload p(1, 1);
        ASSERT_TRUE(p.deserialize(wxString::Format("<QualifiedAddressPayload %s/>", n.attrs)));
        EXPECT_EQ(p.address, n.address) << n.attrs;
        EXPECT_EQ(p.connectionId, n.connectionId) << n.attrs;
    }

    HostPortPayload hp;
    // Neither the element name "Other" nor the non-numeric `eventId` makes `deserialize` fail, and
    // an out-of-range port is still accepted.
    ASSERT_TRUE(hp.deserialize("<Other eventId=\"x\" host=\"  a&#x41;&amp;  \" port=\"99999999999\"/>"));
    EXPECT_EQ(hp.host, "  aA&  ");  // entities processed, white space kept, element name not compared

    ConnectionLatencyStatisticPayload lat;
    // Text that overflows a float gives infinity and is kept, while "nan" reads as 0.
    ASSERT_TRUE(lat.deserialize("<C latency=\"1e999\" connectionId=\"2\"/>"));
    EXPECT_TRUE(std::isinf(lat.latency));
    ASSERT_TRUE(lat.deserialize("<C latency=\"nan\"/>"));
    EXPECT_EQ(lat.latency, 0.0f);
}

// What comes in through the pipe is outside input: a text that is not a
// well-formed element with a root is an error, and the object keeps its fields.
TEST(PayloadXml, MalformedTextIsAnErrorAndChangesNothing) {
    // The cases are empty or blank text, unterminated markup, an unquoted value, a repeated
    // attribute, mismatched tags, and documents with no element at all.
    const char* bad[] = {
        "",
        "   ",
        "<",
        "<QualifiedAddressPayload address=\"7\"",
        "<QualifiedAddressPayload address=7/>",
        "<QualifiedAddressPayload address=\"7\" address=\"8\"/>",
        "<A></B>",
        "<!-- only a comment -->",
        "<?xml version=\"1.0\"?>",
        "plain text",
    };
    for (const char* text : bad) {
        // The fields start at 7 and 2, so any partial write before the failure would show in the
        // checks below.
        QualifiedAddressPayload p(7, 2);
        EXPECT_FALSE(p.deserialize(text)) << text;
        EXPECT_EQ(p.address, 7u) << text;
        EXPECT_EQ(p.connectionId, 2u) << text;
    }
}

// Outside text can name code points that are no characters: numeric character
// references to surrogates or past U+10FFFF, or a text from the pipe that already
// holds one. Each reads as U+FFFD, the rest of the value stays, and writing the
// payload again raises no toolkit assertion (whose failed conversion used to
// leave the value empty).
TEST(PayloadXml, CodePointsThatAreNoCharactersReadAsReplacement) {
    struct Case {
        const char* name;
        wxString xml;
        std::wstring host;
    };
    // The surrogate is appended as a character of the text itself, not as a character reference,
    // so the text read from the pipe already holds it.
    wxString withSurrogate = "<HostPortPayload host=\"a";
    withSurrogate += wxUniChar(0xD800);
    withSurrogate += "b\"/>";
    const Case cases[] = {
        {"lone high surrogate", "<HostPortPayload host=\"a&#xD800;b\"/>", L"a\uFFFDb"},
        {"surrogates in the wrong order", "<HostPortPayload host=\"a&#xDC00;&#xD800;b\"/>", L"a\uFFFD\uFFFDb"},
        {"just past the last code point", "<HostPortPayload host=\"a&#x110000;b\"/>", L"a\uFFFDb"},
        {"largest four-byte value", "<HostPortPayload host=\"&#x1FFFFF;\"/>", L"\uFFFD"},
        {"valid references kept", "<HostPortPayload host=\"&#xFC;&#x10FFFF;\"/>", L"\u00FC\U0010FFFF"},
        {"text that holds a surrogate", withSurrogate, L"a\uFFFDb"},
    };
    // `static` because the captureless lambda converts to the plain function pointer that
    // `wxSetAssertHandler` takes, and such a lambda can only reach a variable with static storage.
    static int assertions = 0;
    const wxAssertHandler_t previous =
        wxSetAssertHandler([](const wxString&, int, const wxString&, const wxString&, const wxString&) { ++assertions; });
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The count is reset per case, so each case counts only its own toolkit assertions.
        assertions = 0;
        HostPortPayload p;
        ASSERT_TRUE(p.deserialize(c.xml));
        EXPECT_EQ(p.host.ToStdWstring(), c.host);
        // The value is written and read a second time, to show that the U+FFFD replacement
        // survives serialization.
        const wxString written = p.serialize(25);
        HostPortPayload again;
        ASSERT_TRUE(again.deserialize(written)) << written;
        EXPECT_EQ(again.host.ToStdWstring(), c.host);
        EXPECT_EQ(assertions, 0);
    }
    wxSetAssertHandler(previous);
}

TEST(PayloadXml, TravelsByValueInAThreadEvent) {
    wxThreadEvent ev(wxEVT_THREAD, 63);
    {
        QualifiedAddressPayload p(9, 4);
        ev.SetPayload(p);
        p.address = 1;  // the event holds its own copy
    }
    // The payload is read from a copy of the event, so it travels with event copies. `GetPayload`
    // returns it by value.
    wxThreadEvent copy(ev);
    const auto got = copy.GetPayload<QualifiedAddressPayload>();
    EXPECT_EQ(got.address, 9u);
    EXPECT_EQ(got.connectionId, 4u);
}
