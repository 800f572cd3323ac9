// The test-control text: commands as the host reads them (each malformed line
// refused with its reason, every length bounded), and completions and device
// listings written by the host and read back by the tests' client unchanged.

#include <gtest/gtest.h>

#include <cctype>

#include "driver/usbstack/ControlText.h"

using namespace usbstack;

// Each line goes through parseCommand. A refused line must give no command and a reason that
// contains the case's fragment.
TEST(ControlText, ReadsEachCommandAndRefusesMalformedLines) {
    using K = Command::Kind;
    struct Case {
        const char* line;
        std::optional<K> kind;  // nullopt: refused
        const char* why = "";
    };
    // From the table: a trailing space is trimmed from the echoed unknown command. An ep above
    // 0xff, or one with stray characters, is refused, and so is an oversized device number. An
    // 8-digit setup is refused while the 16-digit one is read. data needs an even count of hex
    // digits. A field given twice, or an unknown field, is refused. "reset" alone needs a device,
    // while "reset controller" is its own kind.
    const Case cases[] = {
        {"status", K::Status},
        {"list", K::List},
        {"submit device=1 ep=0 setup=8006000100001200", K::Submit},
        {"submit device=1 ep=0x81 length=512", K::Submit},
        {"submit device=1 ep=2 data=0001feff", K::Submit},
        {"submit device=1 ep=0x84 packets=192,192,0 length=384", K::Submit},
        {"cancel urb=7", K::Cancel},
        {"wait urb=7 timeout=2000", K::Wait},
        {"reset device=3", K::ResetDevice},
        {"reset controller", K::ResetController},
        {"completions", K::Completions},
        {"completions max=4", K::Completions},
        {"altsetting device=1 interface=1 setting=1", K::AlternateSetting},
        {"controls", K::Controls},
        {"", std::nullopt, "unknown command: "},
        {"launch now ", std::nullopt, "unknown command: launch now"},
        {"submit ep=1", std::nullopt, "missing device"},
        {"submit device=1", std::nullopt, "missing ep"},
        {"submit device=1 ep=0x100", std::nullopt, "bad ep"},
        {"submit device=1 ep=1x", std::nullopt, "bad ep"},
        {"submit device=99999999999999999999999 ep=1", std::nullopt, "bad device"},
        {"submit device=1 ep=0 setup=80060001", std::nullopt, "bad setup"},
        {"submit device=1 ep=2 data=abc", std::nullopt, "bad data"},
        {"submit device=1 ep=2 data=zz", std::nullopt, "bad data"},
        {"submit device=1 ep=1 length=1048577", std::nullopt, "bad length"},
        {"submit device=1 ep=4 packets=", std::nullopt, "bad packets"},
        {"submit device=1 ep=4 packets=1,x", std::nullopt, "bad packets"},
        {"submit device=1 ep=1 length=1 length=2", std::nullopt, "twice"},
        {"submit device=1 ep=1 colour=red", std::nullopt, "unknown field: colour"},
        {"cancel", std::nullopt, "missing urb"},
        {"wait urb=1 timeout=600001", std::nullopt, "bad timeout"},
        {"reset", std::nullopt, "missing device"},
        {"altsetting interface=1 setting=1", std::nullopt, "missing device"},
        {"altsetting device=1 setting=1", std::nullopt, "missing interface"},
        {"altsetting device=1 interface=1", std::nullopt, "missing setting"},
        {"altsetting device=1 interface=256 setting=0", std::nullopt, "bad interface"},
        {"altsetting device=1 interface=1 setting=0x100", std::nullopt, "bad setting"},
    };
    for (const Case& c : cases) {
        std::string why;
        const auto cmd = parseCommand(c.line, &why);
        // A mismatch in acceptance stops the test here, so the kind is compared only when both
        // sides accept the line.
        ASSERT_EQ(cmd.has_value(), c.kind.has_value()) << c.line << ": " << why;
        if (cmd) EXPECT_EQ(cmd->kind, *c.kind) << c.line;
        else EXPECT_NE(why.find(c.why), std::string::npos) << c.line << ": " << why;
    }

    std::string why;
    const auto alternate = parseCommand("altsetting device=3 interface=1 setting=2", &why);
    ASSERT_TRUE(alternate) << why;
    EXPECT_EQ(alternate->device, 3u);
    EXPECT_EQ(alternate->interfaceNumber, 1);
    EXPECT_EQ(alternate->alternateSetting, 2);
    // The 16 setup digits are eight bytes whose two-byte fields read low byte first: "0001" gives
    // wValue 0x0100 and "1200" gives wLength 18.
    const auto control = parseCommand("submit device=2 ep=0 setup=8006000100001200 length=8", &why);
    ASSERT_TRUE(control) << why;
    EXPECT_EQ(control->submit.device, 2u);
    ASSERT_TRUE(control->submit.setup);
    EXPECT_EQ(control->submit.setup->bRequest, 6);
    EXPECT_EQ(control->submit.setup->wValue, 0x0100);
    EXPECT_EQ(control->submit.setup->wLength, 18);
    EXPECT_EQ(control->submit.length, 8u);
    // What the tests' client writes is what the host reads.
    SubmitRequest written;
    written.device = 1;
    written.endpoint = 0x05;
    written.packets = {3, 1};
    written.data = {0x0a, 0x0b, 0x0c, 0x0d};
    EXPECT_EQ(formatSubmit(written), "submit device=1 ep=0x05 data=0a0b0c0d packets=3,1");
    // Parsing the written line gives back the packets and the data, and length stays unset.
    const auto iso = parseCommand(formatSubmit(written), &why);
    ASSERT_TRUE(iso) << why;
    EXPECT_EQ(iso->submit.packets, (std::vector<uint32_t>{3, 1}));
    EXPECT_EQ(iso->submit.data, (Bytes{0x0a, 0x0b, 0x0c, 0x0d}));
    EXPECT_FALSE(iso->submit.length);

    // The largest transfer fits a line; one byte more does not.
    const std::string big(2 * kMaxTransferBytes, 'a');
    // There are two hex digits per byte, so big is kMaxTransferBytes bytes, the largest accepted.
    // Adding "aa" makes one byte too many.
    EXPECT_TRUE(parseCommand("submit device=1 ep=2 data=" + big, &why)) << why;
    EXPECT_FALSE(parseCommand("submit device=1 ep=2 data=" + big + "aa", &why));
    // Even with the widest device number and ep, the longest data line stays within
    // kMaxCommandLine.
    EXPECT_LE(std::string("submit device=65535 ep=0xff data=" + big).size(), kMaxCommandLine);
    // A list of kMaxIsoPackets entries is accepted; the appended ",1" makes one too many.
    std::string packets = "1";
    for (size_t i = 1; i < kMaxIsoPackets; ++i) packets += ",1";
    EXPECT_TRUE(parseCommand("submit device=1 ep=4 packets=" + packets, &why)) << why;
    EXPECT_FALSE(parseCommand("submit device=1 ep=4 packets=" + packets + ",1", &why));
}

TEST(ControlText, HexDataTakesEveryDigitOfEitherCaseAndNothingElse) {
    // Every byte value survives the round trip, in lower case and in upper.
    Bytes all(256);
    // A buffer holding each byte value from 0 to 255 once, in order.
    for (unsigned b = 0; b < 256; ++b) all[b] = uint8_t(b);
    const std::string lower = toHex(all);
    // toHex writes two lower-case digits per byte, so 256 bytes give 512 digits, starting with
    // 00010203 and ending with fcfdfeff.
    ASSERT_EQ(lower.size(), 512u);
    EXPECT_EQ(lower.substr(0, 8), "00010203");
    EXPECT_EQ(lower.substr(504), "fcfdfeff");
    std::string upper = lower;
    for (char& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(fromHex(lower), all);
    EXPECT_EQ(fromHex(upper), all);
    // Any other character, in either place of a pair and anywhere in the data,
    // refuses the whole: the neighbours of the digit ranges and bytes over 0x7F too.
    const std::string digits = "0123456789abcdefABCDEF";
    // Each of the 256 character values that is not a digit is planted at index 300, the first
    // digit of pair 150, and at index 301, its second digit. fromHex must refuse the whole string
    // in both places.
    for (unsigned c = 0; c < 256; ++c) {
        if (digits.find(char(c)) != std::string::npos) continue;
        std::string first = lower, second = lower;
        first[300] = char(c);
        second[301] = char(c);
        EXPECT_FALSE(fromHex(first)) << "character " << c << " taken as a digit";
        EXPECT_FALSE(fromHex(second)) << "character " << c << " taken as a digit";
    }
    // An empty string is valid and gives no bytes. A lone digit, half a pair, is refused.
    EXPECT_EQ(fromHex(""), Bytes{});
    EXPECT_FALSE(fromHex("0"));
}

TEST(ControlText, CompletionsAndListingsReadBackAsWritten) {
    Completion in;
    in.urb = 12;
    in.device = 1;
    in.endpoint = 0x84;
    in.status = 0xC0000001;
    in.usbd = 0xC0000004;
    in.length = 3;
    in.data = {1, 2, 0xff};
    in.packets = {{2, 0}, {1, 0xC0000011}};
    // status and usbd are written as 0x with eight lower-case digits, and each packet as
    // length:status.
    const std::string line = formatCompletion(in);
    EXPECT_EQ(line,
              "urb=12 device=1 ep=0x84 status=0xc0000001 usbd=0xc0000004 length=3 data=0102ff "
              "packets=2:0x00000000,1:0xc0000011");
    std::string why;
    const auto out = parseCompletion(line, &why);
    ASSERT_TRUE(out) << why;
    EXPECT_EQ(out->urb, in.urb);
    EXPECT_EQ(out->status, in.status);
    EXPECT_EQ(out->usbd, in.usbd);
    EXPECT_EQ(out->data, in.data);
    ASSERT_EQ(out->packets.size(), 2u);
    EXPECT_EQ(out->packets[1].status, 0xC0000011u);
    // length is required: this line has every other field up to usbd and is still refused.
    EXPECT_FALSE(parseCompletion("urb=1 device=1 ep=1 status=0 usbd=0", &why));  // no length
    // A packets entry in the bare form 3, without the :status part that formatCompletion writes,
    // is refused.
    EXPECT_FALSE(parseCompletion("urb=1 device=1 ep=1 status=0 usbd=0 length=0 packets=3", &why));

    DeviceListing d;
    d.id = 4;
    d.port = 9;
    d.speed = Speed::Super;
    d.state = "configured";
    d.device = {18, 1};
    d.config = {9, 2};
    d.bos = {5, 15};
    // An answer is a list of items joined by " ; ". answerItems splits it back into the head and
    // each listing, including the listing of a default DeviceListing.
    const std::string answer = "ok devices=2 ; " + formatListing(d) + " ; " + formatListing(DeviceListing{});
    const auto items = answerItems(answer);
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(items[0], "ok devices=2");
    const auto back = parseListing(items[1], &why);
    ASSERT_TRUE(back) << why;
    EXPECT_EQ(back->port, 9u);
    EXPECT_EQ(back->speed, Speed::Super);
    EXPECT_EQ(back->state, "configured");
    EXPECT_EQ(back->bos, d.bos);
    // The default listing, whose bos is empty, still parses and gives an empty bos back.
    const auto empty = parseListing(items[2], &why);
    ASSERT_TRUE(empty) << why;
    EXPECT_TRUE(empty->bos.empty());
}
