// The discovery side's handlers given an event without its payload, or with a
// payload of another class: each handler says so in one line and does nothing.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "manager/events/AppEvents.h"
#include "manager/events/HostPortPayload.h"
#include "manager/events/LookupStateControlEvent.h"
#include "manager/hublink/discovery/ConnectionManager.h"
#include "manager/hublink/driver/DriverRelaySlot.h"
#include "tests/support/BusRecorder.h"
#include "tests/support/FakeApplication.h"
#include "tests/support/LogCapture.h"

namespace {

size_t linesOf(LogCapture& log, const std::string& handler, int id) {
    const std::string text = handler + ": event " + std::to_string(id) + " carries ";
    size_t n = 0;
    for (const auto& r : log.records())
        if (r.text.rfind(text, 0) == 0 && r.level == wxLOG_Warning) ++n;
    return n;
}

}  // namespace

TEST(PayloadClass, HandlersGivenNoPayloadOrAnotherClassLogOnceAndChangeNothing) {
    BusRecorder bus;
    FakeApplication app;
    app.configWriteBool("/General/AutoFind", false);
    app.configWriteString("/Settings/ManualHubs", "a:1");
    app.configWriteString("/Settings/HiddenHubs", "h:2");
    DriverRelaySlot relay;
    ConnectionManager manager(app, relay);
    LogCapture log;

    struct Case {
        const char* name;
        int id;
        // The handlers bound to the id that need its payload, each as often as it
        // is bound (both lookup services share the base's handler).
        std::vector<std::string> handlers;
        bool wantsHostPort;
    };
    const Case cases[] = {
        {"lookup control",
         ID_LOOKUP_STATE_CONTROL,
         {"LookupService::handleLookupStateControl", "LookupService::handleLookupStateControl",
          "HiddenHubService::handleLookupStateControl"},
         false},
        {"hub reported", ID_LOOKUP_STATE_CHANGE, {"ConnectionManager::handleLookupStateChange"}, false},
        {"connection record", ID_CONNECTION_EVENT, {"ConnectionManager::handleConnectionEvent"}, false},
        {"add known hub", ID_ADD_KNOWN_HUB, {"ManualLookupService::handleAddKnownHub"}, true},
        {"remove known hub",
         ID_REMOVE_KNOWN_HUB,
         {"ManualLookupService::handleRemoveKnownHub", "ConnectionManager::handleRemoveKnownHub"},
         true},
        {"add hidden hub",
         ID_ADD_HIDDEN_HUB,
         {"HiddenHubService::handleAddHiddenHub", "ConnectionManager::handleAddHiddenHub"},
         true},
        {"remove hidden hub", ID_REMOVE_HIDDEN_HUB, {"HiddenHubService::handleRemoveHiddenHub"}, true},
    };
    for (const Case& c : cases) {
        for (const bool missing : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (missing ? ", no payload" : ", another class"));
            log.clear();
            if (missing) {
                appevents::post(c.id);
            } else if (c.wantsHostPort) {
                // Read as a host and port, this would be the hub "a:1".
                appevents::post(c.id, LookupStateControlEvent("a", 1));
            } else {
                // Read as a control event, this would stop every lookup service.
                appevents::post(c.id, HostPortPayload("", 1));
            }
            bus.dispatch();
            size_t expected = 0;
            for (const std::string& h : c.handlers) {
                const size_t times = static_cast<size_t>(std::count(c.handlers.begin(), c.handlers.end(), h));
                EXPECT_EQ(linesOf(log, h, c.id), times) << h << "\n" << log.dump();
                ++expected;
            }
            size_t all = 0;
            for (const auto& r : log.records())
                if (r.text.find(": event " + std::to_string(c.id) + " carries ") != std::string::npos) ++all;
            EXPECT_EQ(all, expected) << log.dump();
        }
    }
    // Nothing was added, removed, connected or stopped.
    EXPECT_EQ(app.configReadString("/Settings/ManualHubs", ""), "a:1");
    EXPECT_EQ(app.configReadString("/Settings/HiddenHubs", ""), "h:2");
    EXPECT_EQ(manager.getConnectionCount(), 0u);
}
