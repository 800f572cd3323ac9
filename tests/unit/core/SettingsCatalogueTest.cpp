#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>

#include "manager/core/SettingsCatalogue.h"
#include "manager/core/SettingsStore.h"
#include "tests/support/TestEnv.h"

namespace {

using T = SettingsCatalogue::Type;

struct Expected {
    const char* key;
    T type;
    const char* def;  // "" for empty strings; "autofind" for the application's default
    int minimum;      // 0: none
};

// The catalogue as the file format documents it.
const Expected kExpected[] = {
    {"/General/AdminMode", T::Bool, "0", 0},
    {"/General/AlwaysOnTop", T::Bool, "0", 0},
    {"/General/AssignDeviceMenuItem", T::Bool, "0", 0},
    {"/General/AssignedVirtualPorts", T::String, "", 0},
    {"/General/AutoFind", T::Bool, "autofind", 0},
    {"/General/AutoMinimize", T::Bool, "0", 0},
    {"/General/AutoRefreshLookupPeriod", T::Int, "30", 30},
    {"/General/AutoRegisterHubCert", T::Bool, "1", 0},
    {"/General/AutoUseDelaySec", T::String, "0", 0},
    {"/General/BonjourLookupTimeout", T::Int, "4", 4},
    {"/General/BonjourResolverTimeout", T::Int, "2", 2},
    {"/General/EncryptAll", T::Bool, "1", 0},
    {"/General/HideMenuItems", T::String, "", 0},
    {"/General/HideUnathorized", T::Bool, "0", 0},
    {"/General/HotKeys", T::String, "", 0},
    {"/General/Language", T::String, "EN-US", 0},
    {"/General/MainFrameX", T::Int, "-1", 0},
    {"/General/MainFrameY", T::Int, "-1", 0},
    {"/General/MainFrameWidth", T::Int, "640", 0},
    {"/General/MainFrameHeight", T::Int, "480", 0},
    {"/General/OptimizeIsoOut", T::Bool, "0", 0},
    {"/General/PortPowerCycleTime", T::Int, "3", 1},
    {"/General/PresavedPasswords", T::String, "", 0},
    {"/General/QualifyByInterface", T::Bool, "0", 0},
    {"/General/QualifyByName", T::Bool, "0", 0},
    {"/General/RetryAutoUseDelaySec", T::String, "2", 0},
    {"/General/SSLCAFile", T::String, "", 0},
    {"/General/SSLClientCert", T::String, "", 0},
    {"/General/SetAddressInstanceId", T::Bool, "0", 0},
    {"/General/ShowMenuItems", T::String, "", 0},
    {"/General/SupportFileSkip", T::Int, "31", 0},
    {"/General/UseAllHubAddresses", T::Bool, "0", 0},
    {"/Settings/ClientId", T::String, "", 0},
    {"/Settings/HiddenHubs", T::String, "", 0},
    {"/Settings/ManualHubs", T::String, "", 0},
    {"/Transport/KeepAlivePeriod", T::Int, "3", 1},
    {"/Transport/KeepAliveTimeout", T::Int, "20", 15},
    {"/Transport/ConnectionDebug", T::Int, "0", 0},
    {"/Transport/CompressionLimit", T::Int, "384", 0},
};

}  // namespace

// Each key read from an empty file gives its default; each key with a minimum,
// stored below it, reads as the minimum.
TEST(SettingsCatalogue, EveryKeyReadsItsDefaultAndMinimum) {
    ASSERT_EQ(SettingsCatalogue::keys().size(), std::size(kExpected));
    SettingsStore store;
    store.open(testenv::path("catalogue/velm.ini"));
    for (const auto& x : kExpected) {
        SCOPED_TRACE(x.key);
        const auto* e = SettingsCatalogue::find(x.key);
        ASSERT_TRUE(e);
        EXPECT_EQ(e->type, x.type);
        EXPECT_EQ(e->hasMinimum, x.minimum != 0);
        switch (x.type) {
            case T::Int:
                EXPECT_EQ(store.readIntAtLeast(x.key, SettingsCatalogue::intDefault(x.key), SettingsCatalogue::minimum(x.key)),
                          std::atoi(x.def));
                if (x.minimum) {
                    store.writeInt(x.key, x.minimum - 1, false);
                    EXPECT_EQ(store.readIntAtLeast(x.key, SettingsCatalogue::intDefault(x.key),
                                                   SettingsCatalogue::minimum(x.key)),
                              x.minimum);
                }
                break;
            case T::Bool:
                if (std::string(x.def) == "autofind") {
                    EXPECT_TRUE(store.readBool(x.key, SettingsCatalogue::boolDefault(x.key, true)));
                    EXPECT_FALSE(store.readBool(x.key, SettingsCatalogue::boolDefault(x.key, false)));
                } else {
                    EXPECT_EQ(store.readBool(x.key, SettingsCatalogue::boolDefault(x.key, true)), std::string(x.def) == "1");
                }
                break;
            default:
                EXPECT_EQ(store.readString(x.key, SettingsCatalogue::stringDefault(x.key)), x.def);
        }
        EXPECT_EQ(SettingsCatalogue::expandsEnvironment(x.key), std::string(x.key) != "/General/PresavedPasswords");
    }
}

TEST(SettingsCatalogue, PerObjectKeyFormatsCoverEveryGroup) {
    std::set<std::string> groups;
    for (const auto& e : SettingsCatalogue::keyFormats()) {
        std::string k = e.key;
        groups.insert(k.substr(1, k.find('/', 1) - 1));
    }
    EXPECT_EQ(groups, (std::set<std::string>{"Hubs", "Group", "Device", "AutoShare", "AutoConnect", "Events"}));
    EXPECT_EQ(SettingsCatalogue::keyFormats().size(), 18u);  // 6 fixed forms + 3 for each of the 4 hooks
}

// The index answers for exactly the table's keys: each fixed key finds its own
// entry, whichever way the text was made; anything that is only close to a key,
// and every per-object key, finds nothing.
TEST(SettingsCatalogue, LookupByKeyFindsExactlyTheTablesKeys) {
    for (const auto& e : SettingsCatalogue::keys()) {
        SCOPED_TRACE(e.key);
        EXPECT_EQ(SettingsCatalogue::find(wxString::FromUTF8(e.key)), &e);
        EXPECT_EQ(SettingsCatalogue::find(wxString(e.key).Clone()), &e);
    }
    const wxString misses[] = {
        "",
        "/",
        "/General",
        "/General/",
        "/general/AdminMode",     // keys are case-sensitive
        "/General/AdminMod",      // a prefix of a key
        "/General/AdminModeX",    // a key as a prefix
        "/General/AdminMode ",    // trailing blank
        "General/AdminMode",      // without the leading separator
        "/Transport/CompressionLimit/x",
        wxString("/General/AdminMode\0x", 20),  // a key, then a zero and more
        wxString::FromUTF8("/General/Langu\xc3\xa4ge"),
        "/Hubs/%s",                // the per-object formats are not fixed keys
        "/Device/4660.22136.SN1",  // nor the keys made from them
        "/AutoShare/All",
    };
    for (const wxString& key : misses) {
        SCOPED_TRACE(key.utf8_string());
        EXPECT_EQ(SettingsCatalogue::find(key), nullptr);
        EXPECT_TRUE(SettingsCatalogue::expandsEnvironment(key));
        EXPECT_EQ(SettingsCatalogue::minimum(key), INT_MIN);
    }
}

// What the store reads through the catalogue (defaults, minimums, and whether a
// value is expanded) follows its keys through every change of the file: a value
// added, changed, removed, and the file read again.
TEST(SettingsCatalogue, StoreReadsFollowTheCatalogueAcrossChanges) {
    setenv("VELM_CATALOGUE_VAR", "expanded", 1);
    struct Case {
        const char* key;
        const char* added;
        const char* changed;
        const char* readAdded;    // what the store gives after each step
        const char* readChanged;
        const char* readRemoved;  // the catalogue's default
    };
    const Case cases[] = {
        // holds passwords: never expanded
        {"/General/PresavedPasswords", "SN.1,$VELM_CATALOGUE_VAR", "SN.2,%VELM_CATALOGUE_VAR%",
         "SN.1,$VELM_CATALOGUE_VAR", "SN.2,%VELM_CATALOGUE_VAR%", ""},
        // an ordinary fixed key: expanded
        {"/Settings/ClientId", "pc-$VELM_CATALOGUE_VAR", "pc-${VELM_CATALOGUE_VAR}2", "pc-expanded", "pc-expanded2",
         ""},
        {"/General/Language", "DE-DE", "FR-$VELM_CATALOGUE_VAR", "DE-DE", "FR-expanded", "EN-US"},
        // a per-object key, not in the catalogue: expanded, default empty
        {"/Hubs/SN1", "hub $VELM_CATALOGUE_VAR", "hub %VELM_CATALOGUE_VAR%", "hub expanded", "hub expanded", ""},
    };
    const std::string dir = testenv::path("catalogue-changes");
    std::filesystem::create_directories(dir);
    const std::string ini = dir + "/velm.ini";
    std::filesystem::remove(ini);
    SettingsStore store;
    store.open(ini);
    const auto read = [&](const char* key) {
        return store.readString(key, SettingsCatalogue::stringDefault(key)).utf8_string();
    };
    for (const Case& c : cases) ASSERT_TRUE(store.writeString(c.key, c.added));
    for (const Case& c : cases) EXPECT_EQ(read(c.key), c.readAdded) << c.key << " added";
    for (const Case& c : cases) ASSERT_TRUE(store.writeString(c.key, c.changed));
    for (const Case& c : cases) EXPECT_EQ(read(c.key), c.readChanged) << c.key << " changed";
    store.close();
    store.open(ini);
    for (const Case& c : cases) EXPECT_EQ(read(c.key), c.readChanged) << c.key << " read again";
    store.deleteGroups({"/General", "/Settings", "/Hubs"});
    for (const Case& c : cases) EXPECT_EQ(read(c.key), c.readRemoved) << c.key << " removed";
    store.close();
    store.open(ini);
    for (const Case& c : cases) EXPECT_EQ(read(c.key), c.readRemoved) << c.key << " removed, read again";

    // Integer keys: a value below the minimum reads as the minimum, a removed one
    // as the default, before and after the file is read again.
    const char* key = "/Transport/KeepAliveTimeout";
    const auto readInt = [&] {
        return store.readIntAtLeast(key, SettingsCatalogue::intDefault(key), SettingsCatalogue::minimum(key));
    };
    ASSERT_TRUE(store.writeInt(key, 5, true));
    EXPECT_EQ(readInt(), 15);
    ASSERT_TRUE(store.writeInt(key, 40, true));
    store.close();
    store.open(ini);
    EXPECT_EQ(readInt(), 40);
    store.reset();
    EXPECT_EQ(readInt(), 20);
    unsetenv("VELM_CATALOGUE_VAR");
}
