#include <gtest/gtest.h>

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
