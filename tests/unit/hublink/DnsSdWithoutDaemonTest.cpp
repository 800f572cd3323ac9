// DNS-SD when no daemon answers (no system bus here): discovery says so once per
// pass and stays ready for the next, and ".local." names give no address.

#include <gtest/gtest.h>

#include "manager/events/AppEvents.h"
#include "manager/hublink/discovery/WindowsLookupService.h"
#include "tests/support/FakeApplication.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestEnv.h"
#include "tests/support/BusRecorder.h"

TEST(DnsSdWithoutDaemon, BrowsePassEndsAtOnceAndClearsItsStatusText) {
    BusRecorder bus;
    FakeApplication app;
    LogCapture log;
    WindowsLookupService service(app, "Bonjour SSL", "_velmora._tcp");
    ASSERT_TRUE(testenv::waitFor([&] { return !service.isBrowsing(); }, std::chrono::seconds(5)));
    bus.dispatch();

    std::vector<std::string> status;
    for (const auto& e : bus.withId(ID_STATUS_TEXT)) status.push_back(e.GetString().utf8_string());
    EXPECT_EQ(status, (std::vector<std::string>{"Please wait, searching for hubs...", ""}));
    // Either the library says the service is not running, or the failure is logged.
    const bool notRunning = !bus.withId(ID_DNSSD_NOT_RUNNING).empty();
    EXPECT_NE(notRunning, log.contains("Bonjour SSL, Failed to start DNSServiceBrowse, error ")) << log.dump();

    // Still running: a refresh tries again.
    bus.events.clear();
    service.refresh();
    ASSERT_TRUE(testenv::waitFor([&] { return bus.withId(ID_STATUS_TEXT).size() == 2; }, std::chrono::seconds(5)));
}

TEST(DnsSdWithoutDaemon, LocalNameGivesAnEmptyList) {
    LogCapture log;
    addrinfo hints{};
    addrinfo* list = reinterpret_cast<addrinfo*>(1);
    EXPECT_EQ(WindowsLookupService::ResolveAddress("hub.local.", "443", hints, &list, true), 0);
    EXPECT_EQ(list, nullptr);
    EXPECT_TRUE(log.contains("Resolve returned error ")) << log.dump();
}
