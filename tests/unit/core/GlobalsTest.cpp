/*
 * Tests helpers of Globals and the free function isToggleNeeded: Blowfish in CFB64 mode against a
 * known vector and as a fixed-vector wrapper, host and port parsing, the toggle decision, text
 * helpers, decoding text files, and reading driver and product versions from registry keys the
 * tests create.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "manager/core/Globals.h"
#include "platform/RegistryKey.h"
#include "tests/support/FileText.h"
#include "tests/support/TestEnv.h"

using platform::RegistryKey;
using platform::RegistryRoot;

namespace {

// Turns pairs of hex digits into bytes; an odd trailing digit is ignored, and a pair std::stoi
// cannot read makes it throw.
std::vector<unsigned char> fromHex(const std::string& hex) {
    std::vector<unsigned char> out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

}  // namespace

TEST(Blowfish, Cfb64MatchesThePublishedTestVector) {
    const auto key = fromHex("0123456789ABCDEFF0E1D2C3B4A59687");
    const auto iv = fromHex("FEDCBA9876543210");
    // The length is given so that the closing NUL is part of the 29-byte plain text.
    const std::string plain("7654321 Now is the time for \0", 29);
    const auto expected = fromHex("E73214A2822139CAF26ECF6D2EB9E76E3DA3DE04D1517200519D57A6C3");

    std::vector<unsigned char> cipher(plain.size());
    // The last argument chooses the direction: true encrypts, false decrypts with the same key and
    // vector.
    Globals::blowfishCfb64(key.data(), int(key.size()), iv.data(), reinterpret_cast<const unsigned char*>(plain.data()),
                           cipher.data(), long(plain.size()), true);
    EXPECT_EQ(cipher, expected);

    std::vector<unsigned char> back(cipher.size());
    Globals::blowfishCfb64(key.data(), int(key.size()), iv.data(), cipher.data(), back.data(), long(back.size()), false);
    EXPECT_EQ(std::string(back.begin(), back.end()), plain);
}

TEST(Blowfish, FixedVectorRoundTripsAndStartsAfreshEachCall) {
    const std::string key = "admin password";
    const auto* k = reinterpret_cast<const unsigned char*>(key.data());
    std::vector<unsigned char> data(1000);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>(i * 7);

    std::vector<unsigned char> a(data.size()), b(data.size());
    Globals::blowfishEncrypt(k, int(key.size()), data.data(), a.data(), long(data.size()));
    Globals::blowfishEncrypt(k, int(key.size()), data.data(), b.data(), long(data.size()));
    // Equal output from two calls shows that no cipher state carries over from one call to the
    // next.
    EXPECT_EQ(a, b);  // nothing carries over between calls
    EXPECT_NE(a, data);

    // the program's own vector, not the published one or zero
    const auto fixedIv = fromHex("5a17c3e90b4d6f28");
    std::vector<unsigned char> c(data.size());
    Globals::blowfishCfb64(k, int(key.size()), fixedIv.data(), data.data(), c.data(), long(data.size()), true);
    // So blowfishEncrypt is CFB64 encryption under fixedIv, and its output can be read back by
    // CFB64 decryption with that vector.
    EXPECT_EQ(a, c);

    std::vector<unsigned char> inPlace = a;
    // Input and output may be the same buffer.
    Globals::blowfishDecrypt(k, int(key.size()), inPlace.data(), inPlace.data(), long(inPlace.size()));
    EXPECT_EQ(inPlace, data);

    std::vector<unsigned char> other(data.size());
    Globals::blowfishEncrypt(reinterpret_cast<const unsigned char*>("other"), 5, data.data(), other.data(),
                             long(data.size()));
    EXPECT_NE(other, a);
}

TEST(Blowfish, EmptyKeyAndEmptyOrNegativeLengthsAreSafe) {
    unsigned char in[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9}, out[9] = {}, withZero[9] = {};
    const unsigned char zero = 0;
    Globals::blowfishEncrypt(nullptr, 0, in, out, 9);
    Globals::blowfishEncrypt(&zero, 1, in, withZero, 9);
    // An empty key must not crash and must encrypt as the one-byte key with value zero does.
    EXPECT_EQ(std::vector<unsigned char>(out, out + 9), std::vector<unsigned char>(withZero, withZero + 9));

    unsigned char untouched[4] = {0xAA, 0xAA, 0xAA, 0xAA};
    Globals::blowfishEncrypt(&zero, 1, in, untouched, 0);
    Globals::blowfishEncrypt(&zero, 1, in, untouched, -5);
    // A length of zero or below writes nothing; only the first byte is checked.
    EXPECT_EQ(untouched[0], 0xAA);
}

TEST(ParseHostPort, Cases) {
    struct Case {
        const char* text;
        const char* host;
        int port;
    } cases[] = {
        {"hub1", "hub1", 18574},
        {"  hub1:20000 ", "hub1", 20000},
        // An IPv6 address is resolved and compared bare: its brackets go.
        {"[fe80::1]:20000", "fe80::1", 20000},
        {"[::1]:47667", "::1", 47667},
        {" [fd00::1:2]:18575 ", "fd00::1:2", 18575},
        {"[fe80::1]", "fe80::1", 18574},
        {"fe80::1", "fe80::1", 18574},
        {"[fe80::1]x:20", "[fe80::1]x", 20},  // not a bracketed address: kept whole
        {"10.0.0.7: 42x", "10.0.0.7", 42},
        {"host:-3", "host", -3},
        {"host:", "host", 0},
        {"host:99999999999999", "host", 2147483647},  // saturates instead of overflowing
        {"", "", 18574},
    };
    for (const auto& c : cases) {
        wxString host;
        int port = -1;
        // The last argument is the port used when the text has none; port starts at -1 so that a
        // call which never writes it fails.
        Globals::parseHostPort(c.text, host, port, 18574);
        EXPECT_EQ(host, c.host) << c.text;
        EXPECT_EQ(port, c.port) << c.text;
    }
}

TEST(IsToggleNeeded, Cases) {
    struct Case {
        const char* current;
        const char* requested;
        bool toggle;
    } cases[] = {
        {"1", "ON", false}, {"1", "on", false}, {"1", "1", false},  {"1", "off", true},  {"1", "0", true},
        {"1", "yes", true}, {"1", "", true},    {"0", "on", true},  {"", "on", true},    {"0", "off", false},
        {"", "", true},     {"true", "1", true}, {"0", "On", true},
    };
    // Only an exact "1" counts as on: with it "ON", "on" and "1" need no toggle; with "0" only
    // "off" needs none, so "On" still toggles; any other current value toggles.
    for (const auto& c : cases) EXPECT_EQ(isToggleNeeded(c.current, c.requested), c.toggle) << c.current << "/" << c.requested;
}

TEST(TextHelpers, IndentLinesAndPortOnHub) {
    // Blank lines are dropped, leading spaces and tabs are replaced by the indent, and every kept
    // line ends in a line feed.
    EXPECT_EQ(Globals::indentLines("a\n\n   b\n\tc", 2), "  a\n  b\n  c\n");
    EXPECT_EQ(Globals::indentLines("", 4), "");
    // The expectations fit taking the first four digits of a longer address, then its last two:
    // 1234567 gives 1234, then 34; 305 gives 5.
    EXPECT_EQ(Globals::portOnHubFromAddress(1234567), 34u);
    EXPECT_EQ(Globals::portOnHubFromAddress(305), 5u);
    EXPECT_EQ(Globals::portOnHubFromAddress(9999), 99u);
    EXPECT_EQ(Globals::portOnHubFromAddress(0xFFFFFFFFu), 94u);  // 4294967295 -> 4294
    EXPECT_EQ(Globals::adjustFileOwnership("/nonexistent"), 0);
}

TEST(ReadTextFile, DetectsTheEncoding) {
    const std::string dir = testenv::path("");
    writeFile(dir + "utf8.txt", "caf\xC3\xA9");
    writeFile(dir + "latin1.txt", "caf\xE9");
    // The UTF-16 text holds NUL bytes, so its length of 10 is given: a little-endian byte order
    // mark and four two-byte characters.
    writeFile(dir + "utf16.txt", std::string("\xFF\xFE" "c\0a\0f\0\xE9\0", 10));
    writeFile(dir + "bom8.txt", "\xEF\xBB\xBF" "caf\xC3\xA9");
    for (const char* name : {"utf8.txt", "latin1.txt", "utf16.txt", "bom8.txt"})
        EXPECT_EQ(Globals::readTextFile(dir + name), wxString::FromUTF8("caf\xC3\xA9")) << name;
    EXPECT_EQ(Globals::readTextFile(dir + "missing.txt"), "");
}

TEST(RegistryHelpers, DriverVersionComesFromTheMatchingClassSubkey) {
    const std::string classKey =
        "SYSTEM\\CurrentControlSet\\Control\\Class\\{36fc9e60-c465-11cf-8056-444553540000}";
    // The version is read only from a class subkey whose MatchingDeviceId string matches; until
    // one exists the answer is Unknown.
    EXPECT_EQ(Globals::getInstalledDriverVersion(), "Unknown");  // no class key

    auto other = RegistryKey::create(RegistryRoot::LocalMachine, classKey + "\\0000");
    ASSERT_TRUE(other);
    other->writeString("MatchingDeviceId", "PCI\\VEN_8086");
    other->writeString("DriverVersion", "9.9");
    auto noVersion = RegistryKey::create(RegistryRoot::LocalMachine, classKey + "\\0001");
    noVersion->writeDword("MatchingDeviceId", 5);  // not a string: skipped
    EXPECT_EQ(Globals::getInstalledDriverVersion(), "Unknown");

    auto ours = RegistryKey::create(RegistryRoot::LocalMachine, classKey + "\\0002");
    ours->writeString("MatchingDeviceId", "root\\velm3hc");  // compared in upper case
    EXPECT_EQ(Globals::getInstalledDriverVersion(), "Unknown");  // matched, but no version value
    ours->writeString("DriverVersion", "3.1.26.1");
    EXPECT_EQ(Globals::getInstalledDriverVersion(), "3.1.26.1");
}

TEST(RegistryHelpers, ProductInfoComesFromTheUninstallEntry) {
    wxString key = "x", date = "x", source = "x";
    EXPECT_EQ(Globals::getInstalledProductInfo(key, date, source), "Unknown");
    EXPECT_EQ(key, "Unknown");

    const std::string uninstall = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall";
    RegistryKey::create(RegistryRoot::LocalMachine, uninstall + "\\Other")->writeString("DisplayName", "Something");
    auto ours = RegistryKey::create(RegistryRoot::LocalMachine, uninstall + "\\{ABC}");
    ours->writeString("DisplayName", "Orvanto Velmora Manager");
    ours->writeString("DisplayVersion", "3.1.26.1");
    ours->writeString("InstallDate", "20240105");
    // Only the entry with the display name the function looks for is used: its version is
    // returned, its subkey name and install date go to the outputs.
    EXPECT_EQ(Globals::getInstalledProductInfo(key, date, source), "3.1.26.1");
    EXPECT_EQ(key, "{ABC}");
    EXPECT_EQ(date, "20240105");
    // No source value is written for this entry, so source ends as Unknown.
    EXPECT_EQ(source, "Unknown");  // a value that cannot be read keeps its output
}
