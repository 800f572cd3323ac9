// The pipe server in-process on the real pipe socket, with this test's thread as
// the event loop: requests in sequence on one connection, a second server on a
// live socket, and a stop while a client waits for a device's record.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>

#include "manager/service/WindowsIPCClient.h"
#include "manager/service/WindowsIPCServer.h"
#include "platform/PipeSocket.h"
#include "tests/support/BusRecorder.h"
#include "tests/support/FakeApplication.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestEnv.h"

namespace {

const std::string& pipePath() {
    static const std::string p = std::getenv("VELM_PIPE_PATH");
    return p;
}

// Waits registered so far (the handler runs on the test's thread).
int registered = 0;

wxString useDevice(IPCServer& server, IpcCommand& command) {
    unsigned address = 0;
    int id = 0;
    if (!server.parseDeviceAddress(command.arg1, &address, &id)) return "ERROR: Invalid address";
    command.wait = server.addListenFor(static_cast<int>(address), id, ListenFor::UseDevice);
    ++registered;
    return "OK";
}

// Dispatches the bus until `done` holds or the deadline passes.
bool pumpUntil(BusRecorder& bus, const std::function<bool()>& done,
               std::chrono::milliseconds deadline = testenv::kPatience) {
    return testenv::waitFor(
        [&] {
            bus.dispatch();
            return done();
        },
        deadline, std::chrono::milliseconds(2));
}

}  // namespace

TEST(WindowsIPCServer, AnswersRequestsInSequenceOnOneConnection) {
    std::filesystem::remove(pipePath());
    FakeApplication app;
    BusRecorder bus;
    WindowsIPCServer server(app, true);
    ASSERT_TRUE(server.start());
    registered = 0;

    auto client = std::async(std::launch::async, [] {
        int err = 0;
        PipeSocket s = PipeSocket::connectTo(pipePath(), err);
        std::vector<std::string> replies;
        for (const char* request : {"VERSION", "IS SERVICE", "nonsense", "version"}) {
            std::string reply;
            if (!s.writeMessage(request, err) ||
                s.readMessage(reply, PipeSocket::kMessageLimit, err) != PipeSocket::ReadResult::Complete)
                break;
            replies.push_back(reply);
        }
        return replies;
    });
    ASSERT_TRUE(pumpUntil(bus, [&] { return client.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
    // The same user as the server: bit 1.
    EXPECT_EQ(client.get(),
              (std::vector<std::string>{"3.1.26.1", "TRUE", "ERROR: Unknown IPC request", "3.1.26.1"}));
    server.stop();
    EXPECT_EQ(server.connectionCount(), 0u);
}

TEST(WindowsIPCServer, SecondServerOnALiveSocketFailsToStart) {
    std::filesystem::remove(pipePath());
    FakeApplication app;
    BusRecorder bus;
    WindowsIPCServer first(app, false);
    ASSERT_TRUE(first.start());
    LogCapture log;
    WindowsIPCServer second(app, false);
    EXPECT_FALSE(second.start());
    second.stop();
    EXPECT_TRUE(log.contains("Create pipe failed, error 98 (Address already in use)")) << log.dump();
    // The first one still answers.
    auto reply = std::async(std::launch::async, [] {
        wxString text, error;
        WindowsIPCClient::sendRequest("VERSION", text, error);
        return text;
    });
    ASSERT_TRUE(pumpUntil(bus, [&] { return reply.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
    EXPECT_EQ(reply.get(), "3.1.26.1");
    first.stop();
}

// A client waits for a device's record when the server stops: the stop returns at
// once with every thread joined, the client gets no reply, and a second client that
// hangs in the middle of a frame does not hold the stop either.
TEST(WindowsIPCServer, StopWhileAClientWaitsForARecord) {
    std::filesystem::remove(pipePath());
    FakeApplication app;
    BusRecorder bus;
    auto server = std::make_unique<WindowsIPCServer>(app, true);
    server->addCommand("USE", useDevice);
    ASSERT_TRUE(server->start());

    int err = 0;
    PipeSocket hanging = PipeSocket::connectTo(pipePath(), err);
    ASSERT_TRUE(hanging.writeRaw("\x10\x00", 2, err));
    auto waiting = std::async(std::launch::async, [] {
        wxString reply, error;
        const bool ok = WindowsIPCClient::sendRequest("USE,1201", reply, error);
        return std::make_pair(ok, error);
    });
    // Dispatched, and its thread waits for the record.
    registered = 0;
    ASSERT_TRUE(pumpUntil(bus, [&] { return registered == 1 && server->connectionCount() == 2; }));
    EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);

    const auto start = std::chrono::steady_clock::now();
    server->stop();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    EXPECT_EQ(server->connectionCount(), 0u);
    server.reset();
    ASSERT_EQ(waiting.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    const auto [ok, error] = waiting.get();
    EXPECT_FALSE(ok);
    EXPECT_TRUE(error.StartsWith("ERROR: IPC client ReadFile failed")) << error;
}
