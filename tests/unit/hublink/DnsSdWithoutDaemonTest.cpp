// DNS-SD when no daemon answers: discovery says the service is not running, once
// per pass, whether there is no system bus at all or a bus without the daemon on
// it, and stays ready for the next pass; ".local." names give no address.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "manager/events/AppEvents.h"
#include "manager/hublink/discovery/WindowsLookupService.h"
#include "tests/support/BusRecorder.h"
#include "tests/support/FakeApplication.h"
#include "tests/support/LogCapture.h"
#include "tests/support/PrivateSystemBus.h"
#include "tests/support/TestEnv.h"

TEST(DnsSdWithoutDaemon, EveryBrowsePassSaysTheServiceIsNotRunningAndClearsItsStatusText) {
    for (const bool busWithoutDaemon : {false, true}) {
        SCOPED_TRACE(busWithoutDaemon ? "a system bus without the daemon" : "no system bus");
        std::unique_ptr<testenv::PrivateSystemBus> systemBus;
        if (busWithoutDaemon) {
            systemBus = std::make_unique<testenv::PrivateSystemBus>("empty-system-bus");
            ASSERT_TRUE(systemBus->ok());
        }
        BusRecorder bus;
        FakeApplication app;
        LogCapture log;
        // Auto-find is on: the first pass starts with the service.
        WindowsLookupService service(app, "Bonjour SSL", "_velmora._tcp");
        for (int pass = 1; pass <= 2; ++pass) {
            SCOPED_TRACE("pass " + std::to_string(pass));
            if (pass == 2) service.refresh();  // still running: a refresh tries again
            ASSERT_TRUE(testenv::waitFor([&] { return bus.withId(ID_STATUS_TEXT).size() == 2; },
                                         std::chrono::seconds(5)));
            ASSERT_TRUE(testenv::waitFor([&] { return !service.isBrowsing(); }));
            bus.dispatch();
            std::vector<std::string> status;
            for (const auto& e : bus.withId(ID_STATUS_TEXT)) status.push_back(e.GetString().utf8_string());
            EXPECT_EQ(status, (std::vector<std::string>{"Please wait, searching for hubs...", ""}));
            EXPECT_EQ(bus.withId(ID_DNSSD_NOT_RUNNING).size(), 1u) << log.dump();
            EXPECT_FALSE(log.contains("Failed to start DNSServiceBrowse")) << log.dump();
            bus.events.clear();
        }
    }
}

TEST(DnsSdWithoutDaemon, LocalNameGivesAnEmptyList) {
    LogCapture log;
    addrinfo hints{};
    addrinfo* list = reinterpret_cast<addrinfo*>(1);
    EXPECT_EQ(WindowsLookupService::ResolveAddress("hub.local.", "443", hints, &list, true), 0);
    EXPECT_EQ(list, nullptr);
    EXPECT_TRUE(log.contains("Resolve returned error ")) << log.dump();
}
