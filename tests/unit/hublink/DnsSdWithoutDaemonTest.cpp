// DNS-SD when no daemon answers: discovery says the service is not running, once
// per pass, whether there is no system bus at all or a bus without the daemon on
// it, and stays ready for the next pass; ".local." names give no address.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "manager/events/AppEvents.h"
#include "manager/hublink/discovery/WindowsLookupService.h"
#include "tests/support/BusRecorder.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/FakeApplication.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestEnv.h"

namespace {

// A system bus of the test's own with nobody on it, in place of the process's bus
// for as long as it exists.
class EmptySystemBus {
public:
    EmptySystemBus() {
        const std::string folder = testenv::path("empty-system-bus");
        std::filesystem::create_directories(folder);
        const std::string socket = folder + "/bus";
        std::ofstream(folder + "/bus.conf")
            << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
               " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
               "<busconfig><type>system</type><listen>unix:path="
            << socket
            << "</listen><auth>EXTERNAL</auth><policy context=\"default\"><allow user=\"*\"/>"
               "<allow send_type=\"method_call\"/><allow receive_type=\"method_return\"/>"
               "<allow receive_type=\"error\"/><allow receive_type=\"signal\"/></policy></busconfig>\n";
        ok = daemon.start({"dbus-daemon", "--config-file=" + folder + "/bus.conf", "--nofork"},
                          testenv::ChildOptions().output({}, folder + "/bus.err")) &&
             testenv::waitFor([&] { return std::filesystem::exists(socket); }, std::chrono::seconds(5));
        if (const char* v = std::getenv("DBUS_SYSTEM_BUS_ADDRESS")) previous = v;
        setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + socket).c_str(), 1);
    }
    ~EmptySystemBus() {
        if (previous)
            setenv("DBUS_SYSTEM_BUS_ADDRESS", previous->c_str(), 1);
        else
            unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
        daemon.stop();
    }
    bool ok = false;

private:
    testenv::ChildProcess daemon;
    std::optional<std::string> previous;
};

}  // namespace

TEST(DnsSdWithoutDaemon, EveryBrowsePassSaysTheServiceIsNotRunningAndClearsItsStatusText) {
    for (const bool busWithoutDaemon : {false, true}) {
        SCOPED_TRACE(busWithoutDaemon ? "a system bus without the daemon" : "no system bus");
        std::unique_ptr<EmptySystemBus> systemBus;
        if (busWithoutDaemon) {
            systemBus = std::make_unique<EmptySystemBus>();
            ASSERT_TRUE(systemBus->ok);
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
