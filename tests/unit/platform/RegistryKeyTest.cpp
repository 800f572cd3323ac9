/*
 * Tests the on-disk registry: keys are created or opened under a folder chosen per root, values
 * are written and read back by kind, and subkeys are listed. Names match without regard to letter
 * case. The later tests also look at the folder tree directly. Each key there is a folder with a
 * keys subfolder for its children and a values file for its values.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "platform/RegistryKey.h"
#include "tests/support/TestEnv.h"

using platform::RegistryKey;
using platform::RegistryRoot;

TEST(RegistryKey, RootsFollowTheirVariables) {
    EXPECT_EQ(RegistryKey::rootFolder(RegistryRoot::LocalMachine), testenv::path("registry"));
    // CurrentUser lives under the data folder with a fixed suffix, while LocalMachine is the
    // registry folder itself, so the two roots never share keys.
    EXPECT_EQ(RegistryKey::rootFolder(RegistryRoot::CurrentUser), testenv::path("data") + "/velm/registry");
}

TEST(RegistryKey, ValuesSurviveReopeningAndNamesIgnoreLetterCase) {
    auto key = RegistryKey::create(RegistryRoot::LocalMachine, "SOFTWARE\\Orvanto\\Test");
    ASSERT_TRUE(key);
    EXPECT_EQ(key->name(), "Test");
    ASSERT_TRUE(key->writeDword("USB3Ports", 4));
    ASSERT_TRUE(key->writeString("Path", "C:\\a=b\n%line two"));
    ASSERT_TRUE(key->writeDword("USB3Ports", 8));  // replaces, does not add

    // Every part of the path is written in a different letter case from the one used to create it,
    // yet the same key must be found.
    auto again = RegistryKey::open(RegistryRoot::LocalMachine, "software\\ORVANTO\\test");
    ASSERT_TRUE(again);
    uint32_t n = 0;
    EXPECT_TRUE(again->readDword("usb3ports", n));
    EXPECT_EQ(n, 8u);
    std::string s;
    EXPECT_TRUE(again->readString("PATH", s));
    EXPECT_EQ(s, "C:\\a=b\n%line two");

    // a value of the other kind does not read
    EXPECT_FALSE(again->readString("USB3Ports", s));
    EXPECT_FALSE(again->readDword("Path", n));
    EXPECT_FALSE(again->readDword("Missing", n));

    // Deleting uses the same case-insensitive match, and it removes only the named value, as the
    // dword read below shows.
    EXPECT_TRUE(again->deleteValue("path"));
    EXPECT_FALSE(again->readString("Path", s));
    EXPECT_TRUE(again->readDword("USB3Ports", n));
}

TEST(RegistryKey, OpenFailsForMissingKeysAndCreateMakesParents) {
    EXPECT_FALSE(RegistryKey::open(RegistryRoot::LocalMachine, "SYSTEM\\Nowhere"));
    EXPECT_TRUE(RegistryKey::create(RegistryRoot::CurrentUser, "A\\B\\C"));
    EXPECT_TRUE(RegistryKey::open(RegistryRoot::CurrentUser, "A\\B"));
    EXPECT_FALSE(RegistryKey::open(RegistryRoot::LocalMachine, "A\\B"));  // roots are apart
}

TEST(RegistryKey, SubkeysEnumerateInNameOrderAndOddNamesStayInside) {
    auto parent = RegistryKey::create(RegistryRoot::LocalMachine, "Enum");
    ASSERT_TRUE(parent);
    for (const char* name : {"0002", "0000", "beta", "Alpha", "..", "a/b"})
        ASSERT_TRUE(RegistryKey::create(RegistryRoot::LocalMachine, std::string("Enum\\") + name)) << name;
    // The order compares names without regard to case: "." sorts before digits, digits before
    // letters, and "a/b" comes before "Alpha" because '/' sorts below 'l'.
    EXPECT_EQ(parent->subkeyNames(), (std::vector<std::string>{"..", "0000", "0002", "a/b", "Alpha", "beta"}));
    auto odd = parent->openSubkey("a/b");
    ASSERT_TRUE(odd);
    EXPECT_EQ(odd->name(), "a/b");
    // The name is taken relative to the parent, so this would be Enum\Enum\0000, and the open must
    // fail.
    EXPECT_FALSE(parent->openSubkey("Enum\\0000"));
    // nothing escaped the root folder
    EXPECT_FALSE(std::filesystem::exists(testenv::path("registry") + "/keys/a"));
    // The slash in the key name is stored escaped as %2F, so "a/b" becomes one folder and not a
    // nested folder a.
    EXPECT_TRUE(std::filesystem::exists(testenv::path("registry") + "/keys/Enum/keys/a%2Fb"));
}

TEST(RegistryKey, DamagedValueLinesAreSkipped) {
    auto key = RegistryKey::create(RegistryRoot::LocalMachine, "Damaged");
    ASSERT_TRUE(key);
    ASSERT_TRUE(key->writeDword("Good", 7));
    {
        // The file is opened in append mode, so the good line written above stays first and the
        // damaged lines follow it.
        std::FILE* f = std::fopen((testenv::path("registry") + "/keys/Damaged/values").c_str(), "a");
        ASSERT_TRUE(f);
        // The lines are: one with no kind prefix, one with no '=', a qword line, and a dword whose
        // number does not fit in 32 bits.
        std::fputs("garbage\nsz:NoEquals\nqword:X=1\ndword:Big=99999999999\n", f);
        std::fclose(f);
    }
    uint32_t n = 0;
    EXPECT_TRUE(key->readDword("Good", n));
    EXPECT_EQ(n, 7u);
    // A dword whose number overflows 32 bits reads as absent, not as a truncated value.
    EXPECT_FALSE(key->readDword("Big", n));
    EXPECT_TRUE(key->writeString("New", "x"));  // rewriting drops the damaged lines
    std::string s;
    // The rewrite must keep a file that still parses, so the new value reads back.
    EXPECT_TRUE(key->readString("New", s));
}
