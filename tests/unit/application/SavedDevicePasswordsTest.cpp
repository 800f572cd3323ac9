// Saved device passwords as the application keeps them: stored under the hub's
// qualified name and the device address, found only for that exact device,
// forgotten one at a time or all at once, in a settings file private to the user.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "manager/events/AddressConnIdStringPayload.h"
#include "tests/unit/application/AutoUseApp.h"

namespace {

const char* const kKey = "/General/PresavedPasswords";

struct Passwords : AutoUseApp {
    explicit Passwords(const std::string& name) : AutoUseApp(name) {
        hub(3, "Hub3", "SN3");
        hub(4, "Hub4", "SN4");
        hub(5, "", "");  // a hub without any name to key by
    }
    void save(uint32_t address, uint16_t id, const wxString& password) {
        auto ev = eventWith(ID_SAVE_DEVICE_PASSWORD, AddressConnIdStringPayload(address, id, password));
        app->handleSaveDevicePassword(ev);
    }
    std::vector<std::pair<uint32_t, int>> pending() {
        std::vector<std::pair<uint32_t, int>> out;
        for (const auto& p : app->pendingPasswordSaves) out.emplace_back(p->address, p->connectionId);
        return out;
    }
};

TEST(SavedDevicePasswords, StoredUnderTheQualifiedHubNameAndFoundExactly) {
    Passwords t("store");
    t.app->storePresavedPassword(1201, "pw", "SN3");
    EXPECT_EQ(t.setting(kKey), "SN3.1201,pw");
    t.app->storePresavedPassword(1201, "pw", "SN3");
    t.app->storePresavedPassword(7, "a\\b,c", "SN4");
    t.app->storePresavedPassword(8, "x", "");  // no name: nothing to store under
    EXPECT_EQ(t.setting(kKey), "SN3.1201,pw,SN4.7,a\\\\b\\,c");

    struct Case {
        uint32_t address;
        uint16_t id;
        const char* found;
    };
    const Case cases[] = {
        {1201, 3, "pw"}, {7, 4, "a\\b,c"}, {120, 3, ""}, {12011, 3, ""}, {1201, 4, ""},
        {1201, 9, ""},  // no table entry
        {1201, 5, ""},  // no qualified name
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.address) + "/" + std::to_string(c.id));
        EXPECT_EQ(t.app->getPresavedPassword(c.address, c.id), c.found);
    }

    // Keys follow the hub's qualified name: pairs stored by serial number are not
    // found once hubs are named by their names.
    t.app->qualifyByName = true;
    EXPECT_EQ(t.app->getPresavedPassword(1201, 3), "");
    t.app->qualifyByName = false;

    // The file holding them is the user's alone.
    struct stat st {};
    ASSERT_EQ(stat(t.ini.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(SavedDevicePasswords, ForgettingOneKeepsTheOthersJoined) {
    struct Case {
        const char* name;
        const char* before;
        uint32_t address;
        uint16_t id;
        const char* after;
    };
    const Case cases[] = {
        {"the middle pair", "SN4.1,a,SN3.1201,pw,SN4.2,b", 1201, 3, "SN4.1,a,SN4.2,b"},
        {"the only pair", "SN3.1201,pw", 1201, 3, ""},
        {"the first pair", "SN3.1201,pw,SN4.2,b", 1201, 3, "SN4.2,b"},
        {"the last pair", "SN4.1,a,SN3.1201,pw", 1201, 3, "SN4.1,a"},
        {"commas in the neighbours' passwords", "SN4.1,a\\,1201,SN3.1201,p\\,w,SN4.2,\\,b", 1201, 3,
         "SN4.1,a\\,1201,SN4.2,\\,b"},
        {"the first of two pairs of the device", "SN3.1201,old,SN3.1201,new", 1201, 3, "SN3.1201,new"},
        {"a longer address is another device", "SN3.12011,pw", 1201, 3, "SN3.12011,pw"},
        {"another hub's device", "SN3.1201,pw", 1201, 4, "SN3.1201,pw"},
        {"a connection the table lacks", "SN3.1201,pw", 1201, 9, "SN3.1201,pw"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Passwords t("forget");
        t.app->configWriteString(kKey, c.before);
        t.save(c.address, c.id, "queued");
        t.save(1300, c.id, "queued");
        t.save(c.address, c.id, "");
        EXPECT_EQ(t.setting(kKey), c.after);
        EXPECT_EQ(t.pending(), (std::vector<std::pair<uint32_t, int>>{{1300, c.id}}))
            << "only that device's pending save goes";
    }
}

TEST(SavedDevicePasswords, ForgettingAllEmptiesTheListAndThePendingSaves) {
    Passwords t("forget-all");
    t.app->configWriteString(kKey, "SN3.1201,pw,SN4.7,x");
    t.save(1201, 3, "a");
    t.save(7, 9, "b");
    t.save(0, 3, "");  // one of the two not 0: one device
    EXPECT_EQ(t.setting(kKey), "SN3.1201,pw,SN4.7,x");
    t.save(0, 0, "");
    EXPECT_EQ(t.setting(kKey), "");
    EXPECT_TRUE(t.pending().empty());
}

}  // namespace
