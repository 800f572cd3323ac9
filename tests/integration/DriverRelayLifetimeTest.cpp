// The driver relay's lifetime against the threads that read it: a started local
// application with a live hub connection, whose relay start fails while the
// connection's threads are handing it messages. The relay must stay usable until
// the last of them lets it go (the sanitizer builds report any use after it was
// freed, and any unguarded read of the application's relay slot).

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <wx/app.h>
#include <wx/log.h>

#include "manager/events/AppEvents.h"
#include "manager/events/LookupStateChangePayload.h"
#include "manager/hublink/connection/Connection.h"
#include "manager/hublink/transport/HubMessage.h"
#include "manager/hublink/transport/TCPTransport.h"
#include "tests/support/EventPump.h"
#include "tests/support/HubSimProcess.h"
#include "tests/support/TestEnv.h"
#include "tests/unit/application/TestApplication.h"

namespace {

using namespace std::chrono_literals;

// What the relays of one test share: how many were made, freed and handed a
// message, and what sets a message on its way to the driver.
struct RelayCounts {
    std::atomic<int> made{0}, freed{0}, handed{0};
    std::function<void()> sendTowardsDriver;
};

// A relay whose start fails once a connection thread is inside queueToDriver, as a
// driver that stops answering at its login would; that thread is still inside,
// and about to touch the relay, when the application lets the relay go.
class RelayFailingUnderTraffic : public ClientDriver {
public:
    RelayFailingUnderTraffic(Application& a, RelayCounts& counts) : ClientDriver(a), counts_(counts) {
        ++counts_.made;
    }
    ~RelayFailingUnderTraffic() override { ++counts_.freed; }

    bool start(Application&) override {
        // The relay is in the application's slot by now.
        counts_.sendTowardsDriver();
        std::unique_lock<std::mutex> g(lock_);
        entered_.wait_for(g, 5s, [this] { return inside_; });
        return false;
    }
    void stop() override {}
    int getBoundDeviceCount() override { return 0; }

    void queueToDriver(HubMessage* message, int) override {
        HubMessage::destroy(message);
        {
            std::lock_guard<std::mutex> g(lock_);
            inside_ = true;
        }
        entered_.notify_all();
        // The application takes the relay out of its slot meanwhile.
        std::this_thread::sleep_for(20ms);
        std::lock_guard<std::mutex> g(lock_);
        ++queued_;
        ++counts_.handed;
    }

private:
    RelayCounts& counts_;
    std::mutex lock_;
    std::condition_variable entered_;
    bool inside_ = false;
    int queued_ = 0;
};

class FailingRelayComponents : public TestComponents {
public:
    std::unique_ptr<ClientDriver> createClientDriver(LocalApplication& a) override {
        return std::make_unique<RelayFailingUnderTraffic>(a, counts);
    }
    RelayCounts counts;
};

using testenv::pumpEvents;
using testenv::pumpUntil;

// An isochronous output transfer of one 64-byte packet, which the connection
// answers itself a few milliseconds after sending it.
HubMessage* isoOutTransfer() {
    std::string body(62, '\0');
    body[0] = 0x02;  // endpoint 2, output
    body[13] = 1;    // one packet
    body[17] = 64;   // of 64 bytes
    HubMessage* m = HubMessage::create(39, static_cast<uint32_t>(body.size()));
    std::memcpy(m->payload(), body.data(), body.size());
    return m;
}

}  // namespace

TEST(DriverRelayLifetime, ARelayWhoseStartFailsOutlivesTheConnectionThreadsUsingIt) {
    std::filesystem::remove(std::getenv("VELM_PIPE_PATH"));
    const std::string folder = testenv::path("relay-lifetime");
    std::filesystem::create_directories(folder);
    std::ofstream(folder + "/velm.ini") << "[General]\nAutoFind=0\nOptimizeIsoOut=1\n"
                                        << "[Settings]\nClientId=relay-test\n";
    HubSimProcess hub("");
    ASSERT_TRUE(hub.start());

    wxLogNull quiet;  // every failed start logs and posts its message box
    FailingRelayComponents components;
    TestApplication app(components, {"-c", folder + "/velm.ini", "-l", folder + "/velm.log"});
    ASSERT_TRUE(app.OnInitImpl());
    appevents::post(ID_LOOKUP_STATE_CHANGE,
                    LookupStateChangePayload(std::make_shared<TCPTransport>(TCPTransport::kInvalidSocket, &app,
                                                                            "127.0.0.1", hub.port(), false),
                                             nullptr, wxString::Format("127.0.0.1:%d", hub.port())));
    std::shared_ptr<Connection> connection;
    ASSERT_TRUE(pumpUntil([&] {
        connection = app.connectionManager->findConnection(1);
        return connection && connection->getState() == Connection::CONNECTION_LOGGED_IN;
    }));

    // Each round one message on its way to the driver meets a relay that is being
    // started: a local answer (the connection's answer thread) or a hub message
    // forwarded unchanged (the protocol handler's thread).
    const int rounds = 20;
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE(round);
        components.counts.sendTowardsDriver = [&] {
            if (round % 2 == 0)
                connection->send(isoOutTransfer());
            else
                EXPECT_EQ(hub.command("send type=62"), "ok");
        };
        app.bindClientDriver();
        EXPECT_FALSE(app.clientDriver);
        ASSERT_TRUE(testenv::waitFor([&] { return components.counts.handed.load() == round + 1; }));
        pumpEvents();
    }
    connection.reset();
    EXPECT_EQ(components.counts.made.load(), rounds);
    // Every relay was freed, each by whichever thread let it go last.
    EXPECT_TRUE(testenv::waitFor([&] { return components.counts.freed.load() == rounds; }));
}
