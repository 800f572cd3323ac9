// The hub's answers to bind requests: the after-bind hook and the held-back
// password save on success; on failure the silent retry of automatic use, which
// keys a failure switches off, the password request or the saved password, and
// the message the user sees. Group failures never switch automatic use off.

#include <gtest/gtest.h>

#include <chrono>
#include <wx/log.h>

#include "manager/events/AddressConnIdStringPayload.h"
#include "manager/events/BindAckEvent.h"
#include "manager/events/GroupBindAckEvent.h"
#include "manager/events/MessageBoxEvent.h"
#include "manager/events/RequestDevicePasswordPayload.h"
#include "tests/support/FileText.h"
#include "tests/support/LogCapture.h"
#include "tests/unit/application/AutoUseApp.h"

namespace {

using namespace std::chrono_literals;

constexpr uint16_t kHub = 3;
constexpr uint32_t kDevice = 1201;
constexpr int kGroup = 2;
// The style every user message in these tests must carry, checked inside messages().
constexpr int kErrorStyle = 0x204;

// Hub 3 "Hub3" at 127.0.0.1 with group 2 and device 1201 ("Camera") in it. The
// serial number is the test's own: refused passwords are remembered for the
// process by hub and device.
struct OneHub : AutoUseApp {
    // The serial is SN- plus the test name, so refused passwords, remembered for the process by
    // hub and device, do not carry over between tests or cases with different names.
    explicit OneHub(const std::string& name, const std::string& ini = "")
        : AutoUseApp(name, ini), serial("SN-" + name) {
        hub(kHub, "Hub3", serial);
        group(kHub, kGroup, 1);
        device(kHub, kDevice, kGroup);
        // A one-second retry delay, which the retried cases wait out.
        app->configWriteString("/General/RetryAutoUseDelaySec", "1");
    }
    void bindAck(uint32_t address, int code) {
        auto ev = eventWith(ID_BIND_ACK, BindAckEvent(address, kHub, code));
        app->handleBindAck(ev);
    }
    void groupBindAck(int group, int code) {
        auto ev = eventWith(ID_GROUP_BIND_ACK, GroupBindAckEvent(group, kHub, code));
        app->handleGroupBindAck(ev);
    }
    wxString allKey() const { return "/AutoShare/All"; }
    wxString hubKey() const { return "/AutoShare/" + serial; }
    // For the test name success this gives /AutoConnect/SN-success.2.
    wxString groupKey() const { return wxString::Format("/AutoConnect/%s.%d", serial, kGroup); }
    void switchOn(bool all, bool hubOn, bool groupOn) {
        if (all) app->configWriteString(allKey(), "1");
        if (hubOn) app->configWriteString(hubKey(), "1");
        if (groupOn) app->configWriteString(groupKey(), "1");
    }
    // Ordered all, hub, group, matching keysAfter in the cases.
    std::vector<std::string> keys() { return {setting(allKey()), setting(hubKey()), setting(groupKey())}; }

    wxString serial;
};

// The texts of the user messages among `events`, each checked for its style.
std::vector<std::string> messages(const std::vector<wxThreadEvent>& events) {
    std::vector<std::string> out;
    for (const auto& e : events)
        if (e.GetId() == ID_COALESCABLE_MESSAGE_BOX) {
            const auto m = e.GetPayload<MessageBoxEvent>();
            EXPECT_EQ(m.style, kErrorStyle);
            out.push_back(m.text.utf8_string());
        }
    return out;
}

std::vector<int> requestIds(const std::vector<wxThreadEvent>& events) {
    std::vector<int> out;
    for (const auto& e : events)
        if (e.GetId() != ID_COALESCABLE_MESSAGE_BOX) out.push_back(e.GetId());
    return out;
}

using Strings = std::vector<std::string>;

TEST(BindAck, DeviceFailureByCodeAndAutoUse) {
    const std::string none = "(none)";
    struct Case {
        const char* name;
        uint32_t address;
        int code;
        bool all, hub, group;  // keys switched on before
        bool saved;            // a saved password for the device
        Strings keysAfter;     // all, hub, group
        Strings shown;
        std::vector<int> posted;  // requests posted at once
        std::string logged;       // a line that must be logged, "" for none
        bool retried;             // a delayed use request follows
    };
    const std::string errorText = "There was an error using this device.\n";
    const std::string notAuthorised = "You are not authorized to access this device.";
    const std::string notOwned = "You do not own the group containing this device.";
    // For an auto-used device, code 1 is retried silently; code 4 writes "0" to the group key and
    // logs a note, shown instead when only the group key was on; codes 7 and 9 write "0" to all
    // three keys; code 6 sends a saved password and keeps the keys, or turns them off and asks.
    // Address 0 and a device the table lacks are not treated as auto-used.
    const Case cases[] = {
        {"error, auto-used by its hub: retried silently", kDevice, 1, false, true, false, false, {none, "1", none},
         {}, {}, "Retrying to use device at address 1201, as the previous bind failed with an error", true},
        {"error, not auto-used", kDevice, 1, false, false, false, false, {none, none, none}, {errorText}, {}, "",
         false},
        {"error for address 0", 0, 1, true, false, false, false, {"1", none, none}, {errorText}, {}, "", false},
        {"error for a device the table lacks: never automatic", 999, 1, true, false, false, false, {"1", none, none},
         {errorText}, {}, "", false},
        {"not authorised, hub key on: a note, the group key off", kDevice, 4, false, true, false, false,
         {none, "1", "0"}, {}, {},
         "Note, you are auto-using hub '127.0.0.1' but you are not authorized to use attached device 'Camera'", false},
        {"not authorised, all hubs on", kDevice, 4, true, false, false, false, {"1", none, "0"}, {}, {},
         "Note, you are auto-using hub", false},
        {"not authorised, group key only: shown", kDevice, 4, false, false, true, false, {none, none, "0"},
         {notAuthorised}, {}, "", false},
        {"not authorised, not auto-used", kDevice, 4, false, false, false, false, {none, none, none}, {notAuthorised},
         {}, "", false},
        {"group not owned, all three on: all off", kDevice, 7, true, true, true, false, {"0", "0", "0"}, {notOwned},
         {}, "", false},
        {"group not owned, not auto-used", kDevice, 7, false, false, false, false, {none, none, none}, {notOwned}, {},
         "", false},
        {"password needed, none saved, auto-used: off, and asked", kDevice, 6, false, false, true, false,
         {"0", "0", "0"}, {}, {ID_REQUEST_DEVICE_PASSWORD}, "", false},
        {"password needed, saved, auto-used: sent, keys kept", kDevice, 6, false, true, false, true, {none, "1", none},
         {}, {ID_USE_DEVICE_WITH_PASSWORD}, "Sending presaved password for device 1201 on connection 3", false},
        {"password needed, none saved, not auto-used", kDevice, 6, false, false, false, false, {none, none, none}, {},
         {ID_REQUEST_DEVICE_PASSWORD}, "", false},
        {"unknown code, auto-used: off, nothing shown", kDevice, 9, false, true, false, false, {"0", "0", "0"}, {},
         {}, "", false},
        {"unknown code, not auto-used", kDevice, 9, false, false, false, false, {none, none, none}, {}, {}, "", false},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh name per case gives a fresh serial, so a password refusal remembered in one case
        // cannot change the next.
        OneHub t("device-failures-" + std::to_string(++index));
        t.switchOn(c.all, c.hub, c.group);
        // A stored pair reads serial.address,password.
        if (c.saved) t.app->configWriteString("/General/PresavedPasswords", t.serial + ".1201,secret");
        LogCapture log;
        const auto start = std::chrono::steady_clock::now();
        t.bindAck(c.address, c.code);
        const auto events = t.posted();
        EXPECT_EQ(t.keys(), c.keysAfter);
        EXPECT_EQ(messages(events), c.shown);
        EXPECT_EQ(requestIds(events), c.posted);
        if (!c.logged.empty()) {
            EXPECT_TRUE(log.contains(c.logged)) << log.dump();
        } else {
            // With no expected line, neither a retry nor a note may be logged.
            EXPECT_FALSE(log.contains("Retrying") || log.contains("Note, you are")) << log.dump();
        }
        for (const auto& e : events) {
            if (e.GetId() == ID_REQUEST_DEVICE_PASSWORD) {
                const auto p = e.GetPayload<RequestDevicePasswordPayload>();
                EXPECT_EQ(p.address, kDevice);
                EXPECT_EQ(p.connectionId, kHub);
            } else if (e.GetId() == ID_USE_DEVICE_WITH_PASSWORD) {
                const auto p = e.GetPayload<AddressConnIdStringPayload>();
                EXPECT_EQ(p.address, kDevice);
                EXPECT_EQ(p.connectionId, kHub);
                EXPECT_EQ(p.string, "secret");
            }
        }
        // One pending delayed post means the silent retry was scheduled; no other case may leave
        // one.
        EXPECT_EQ(t.app->delayedPosts.pending(), c.retried ? 1u : 0u);
        if (c.retried) {
            ASSERT_TRUE(testenv::waitFor([&] { return !t.bus.withId(ID_USE_DEVICE_REQUEST).empty(); }));
            // At least the one-second retry delay set in the constructor must have passed.
            EXPECT_GE(std::chrono::steady_clock::now() - start, 1s);
            const auto use = t.bus.withId(ID_USE_DEVICE_REQUEST)[0].GetPayload<QualifiedAddressPayload>();
            EXPECT_EQ(use.address, kDevice);
            EXPECT_EQ(use.connectionId, kHub);
        }
    }
}

// A saved password that the hub refused is not sent again by itself: the user is
// asked instead, and an automatically used device stops asking the hub. The
// stored pair stays; a successful bind lifts the refusal.
TEST(BindAck, RefusedSavedPasswordIsNotResent) {
    struct Step {
        int code;
        std::vector<int> posted;
        std::string hubKey;  // afterwards
    };
    const int send = ID_USE_DEVICE_WITH_PASSWORD, ask = ID_REQUEST_DEVICE_PASSWORD;
    // Step 1 sends the saved password; a second 6 straight after means it was refused, so the user
    // is asked and the hub key goes off. It stays refused until a success (code 0); the next 6
    // sends again, and a 4 after that send counts as a refusal once more, so the last 6 asks.
    const Step steps[] = {
        {6, {send}, "1"},
        {6, {ask}, "0"},  // refused: asked, and automatic use is off
        {6, {ask}, "0"},
        {0, {}, "0"},
        {6, {send}, "0"},
        {4, {ID_COALESCABLE_MESSAGE_BOX}, "0"},  // refused again, this time as not authorised
        {6, {ask}, "0"},
    };
    OneHub t("refused");
    t.app->configWriteString(t.hubKey(), "1");
    // The stored pair is checked after every step: a refusal never removes it.
    const std::string stored = (t.serial + ".1201,secret").utf8_string();
    t.app->configWriteString("/General/PresavedPasswords", stored);
    int step = 0;
    for (const Step& s : steps) {
        SCOPED_TRACE("step " + std::to_string(++step));
        t.bindAck(kDevice, s.code);
        EXPECT_EQ(AutoUseApp::ids(t.posted()), s.posted);
        EXPECT_EQ(t.setting(t.hubKey()), s.hubKey);
        EXPECT_EQ(t.setting("/General/PresavedPasswords"), stored);
    }
}

TEST(BindAck, SuccessRunsTheAfterBindHookAndStoresTheHeldBackPassword) {
    const std::string out = testenv::path("autouse-after-bind.out");
    std::filesystem::remove(out);
    // The after-bind hook is keyed by this test's serial and appends "bound" to out each time it
    // runs.
    OneHub t("success", "[Events]\nonClientAfterBind.SN-success=echo bound >> " + out + "\n");
    t.device(kHub, 1300, kGroup);  // another device of the same hub
    auto save = [&](uint32_t address, uint16_t id, const wxString& password) {
        auto ev = eventWith(ID_SAVE_DEVICE_PASSWORD, AddressConnIdStringPayload(address, id, password));
        t.app->handleSaveDevicePassword(ev);
    };
    save(kDevice, kHub, "first");
    // The replacement for 1201 takes the place of the held one, so the four saves leave three
    // pending, the one for connection 9 included.
    save(kDevice, kHub, "pa,ss");  // replaces the one not yet used
    save(1300, kHub, "other");
    save(77, 9, "nowhere");  // a connection the table lacks
    ASSERT_EQ(t.app->pendingPasswordSaves.size(), 3u);

    // Address 0 runs no hook and stores nothing; only the success for 1201 runs the hook and
    // stores its held password.
    t.bindAck(0, 0);
    t.bindAck(kDevice, 0);
    EXPECT_EQ(readFile(out), "bound\n");
    // The comma in the password is escaped with a backslash in the stored list; the lookup returns
    // it unescaped.
    EXPECT_EQ(t.setting("/General/PresavedPasswords"), (t.serial + ".1201,pa\\,ss").utf8_string());
    EXPECT_EQ(t.app->getPresavedPassword(kDevice, kHub), "pa,ss");

    // A second success finds nothing pending; a device without a table entry runs
    // no hook and its save is dropped unstored.
    t.bindAck(kDevice, 0);
    // A success for connection 9, which the table lacks, drops its pending save without storing it
    // or running a hook.
    auto ev = eventWith(ID_BIND_ACK, BindAckEvent(77, 9, 0));
    t.app->handleBindAck(ev);
    EXPECT_EQ(readFile(out), "bound\nbound\n");
    // 1201's save was used at its first success and connection 9's was dropped, leaving only
    // 1300's, which has had no success.
    ASSERT_EQ(t.app->pendingPasswordSaves.size(), 1u);
    EXPECT_EQ(t.app->pendingPasswordSaves.front()->address, 1300u);
    EXPECT_EQ(t.setting("/General/PresavedPasswords"), (t.serial + ".1201,pa\\,ss").utf8_string());

    // The same password again leaves the list alone; another one is appended, and
    // the first pair still answers.
    save(kDevice, kHub, "pa,ss");
    // The same password again adds nothing to the list.
    t.bindAck(kDevice, 0);
    save(kDevice, kHub, "new");
    t.bindAck(kDevice, 0);
    EXPECT_EQ(t.setting("/General/PresavedPasswords"),
              (t.serial + ".1201,pa\\,ss," + t.serial + ".1201,new").utf8_string());
    // The lookup answers with the first matching pair, so the older pa,ss still wins over new.
    EXPECT_EQ(t.app->getPresavedPassword(kDevice, kHub), "pa,ss");
    // Successes and saves post nothing to the bus.
    EXPECT_TRUE(t.posted().empty());
}

TEST(BindAck, GroupFailureNeverSwitchesAutoUseOff) {
    const std::string none = "(none)";
    struct Case {
        const char* name;
        int group;
        int code;
        bool all, hub, groupOn;
        Strings shown;
        std::string logged;
        bool retried;
    };
    // Code 1 is retried silently when auto-used; code 4 logs a note when the hub key covers the
    // group, but shows a message when only the group key is on or the table lacks the group; other
    // codes are only logged. The keys never change.
    const Case cases[] = {
        {"error, auto-used: retried silently", kGroup, 1, false, true, false, {},
         "Retrying to use group 2, as the previous bind failed with an error", true},
        {"error, not auto-used", kGroup, 1, false, false, false, {"There was an error using this group.\n"}, "", false},
        {"not authorised, hub key on: a note", kGroup, 4, false, true, false, {},
         "Note, you are auto-using hub 'Hub3' but you are not authorized to use group 2", false},
        {"not authorised, group key only: shown", kGroup, 4, false, false, true,
         {"You are not authorized to access this group."}, "Group 2 bind failed with error 4", false},
        {"not authorised, group the table lacks", 9, 4, true, true, false,
         {"You are not authorized to access this group."}, "", false},
        {"other code, all on", kGroup, 7, true, true, true, {}, "Group 2 bind failed with error 7", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OneHub t("group-failures");
        t.switchOn(c.all, c.hub, c.groupOn);
        const Strings keysBefore = t.keys();
        LogCapture log;
        const auto start = std::chrono::steady_clock::now();
        t.groupBindAck(c.group, c.code);
        const auto events = t.posted();
        // The keys must match the snapshot taken before the ack.
        EXPECT_EQ(t.keys(), keysBefore);
        EXPECT_EQ(messages(events), c.shown);
        // A group failure posts no request at once; a retry comes only through the delayed path.
        EXPECT_TRUE(requestIds(events).empty());
        if (!c.logged.empty()) {
            EXPECT_TRUE(log.contains(c.logged)) << log.dump();
        } else {
            EXPECT_FALSE(log.contains("Retrying") || log.contains("Note, you are")) << log.dump();
        }
        EXPECT_EQ(t.app->delayedPosts.pending(), c.retried ? 1u : 0u);
        if (c.retried) {
            ASSERT_TRUE(testenv::waitFor([&] { return !t.bus.withId(ID_USE_GROUP_REQUEST).empty(); }));
            EXPECT_GE(std::chrono::steady_clock::now() - start, 1s);
            // The retry uses group 2 of hub 3.
            EXPECT_EQ(AutoUseApp::groupUses(t.posted()), (std::vector<std::pair<int, int>>{{kGroup, kHub}}));
        }
    }
}

}  // namespace
