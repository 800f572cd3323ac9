// The manager channel through the default queue: writes refused or dispatched,
// login and logout with their replies, reads parked and offered again, the order
// of delivery, and the requests that wait for the hub.

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>

#include "tests/support/TestEnv.h"
#include "tests/unit/driver/DriverFixture.h"

namespace {

const Bytes kLoginReply = managerMsg(MSG_HUB_LOGIN_ACK, 0, 0, 0, {0x00, 0x03});
const Bytes kLogoutReply = managerMsg(MSG_HUB_LOGOUT_ACK, 0, 0, 0);

NTSTATUS statusOf(const std::shared_ptr<kmodel::IoCall>& call) {
    EXPECT_TRUE(call->wait(5s));
    return call->result().status;
}

// Removes the device (unloads the driver) as the host does at a stop. A removal
// that hangs cannot be unwound: the test program ends, saying Hangs.
void removeDevice(kmodel::Framework& fw, const char* hangs) {
    // Shared with the remover, which may still be in set_value as this returns.
    auto removed = std::make_shared<std::promise<void>>();
    auto done = removed->get_future();
    std::thread([&fw, removed] {
        fw.unload();
        removed->set_value();
    }).detach();
    if (done.wait_for(testenv::kPatience) != std::future_status::ready) {
        ADD_FAILURE() << hangs;
        std::fflush(nullptr);
        std::_Exit(1);
    }
}

TEST_F(DriverTest, LoginAndLogoutAreAnsweredByteExactAndTheSessionFollowsTheReplies) {
    ASSERT_EQ(start(), STATUS_SUCCESS);
    const long objectsBefore = kmodel::Framework::liveObjects(kmodel::ObjectKind::Plain);

    EXPECT_EQ(writeAndWait(managerMsg(MSG_HUB_LOGIN, 0, 0, 0)), STATUS_SUCCESS);
    EXPECT_EQ(readOne(), kLoginReply);
    EXPECT_EQ(writeAndWait(managerMsg(MSG_HUB_LOGIN, 0, 0, 0)), STATUS_SUCCESS);
    EXPECT_EQ(readOne(), kLoginReply) << "a second login is answered again";
    EXPECT_NE(ctx->LoginObject, nullptr);
    EXPECT_EQ(kmodel::Framework::liveObjects(kmodel::ObjectKind::Plain), objectsBefore + 1) << "one login object";

    EXPECT_EQ(writeAndWait(managerMsg(MSG_HUB_LOGOUT, 0, 0, 0)), STATUS_SUCCESS);
    EXPECT_NE(ctx->LoginObject, nullptr) << "the session ends only when the reply is delivered";
    EXPECT_EQ(readOne(), kLogoutReply);
    // It ends once the read that carried the reply has completed.
    EXPECT_TRUE(testenv::waitFor([&] {
        return !InterlockedCompareExchangePointer(&ctx->LoginObject, nullptr, nullptr) &&
               kmodel::Framework::liveObjects(kmodel::ObjectKind::Plain) == objectsBefore;
    }));
    EXPECT_TRUE(logged("[velm3] INFO :ProcessHubLogin(line "));
    EXPECT_TRUE(logged("[velm3] INFO :ProcessHubLogout(line "));
}

TEST_F(DriverTest, WritesWhoseLengthDisagreesWithTheirHeaderAreRefusedBeforeDispatch) {
    ASSERT_EQ(start(), STATUS_SUCCESS);
    Bytes login = managerMsg(MSG_HUB_LOGIN, 0, 0, 0);
    struct Case {
        const char* name;
        Bytes bytes;
    } cases[] = {
        {"32 bytes", Bytes(login.begin(), login.end() - 1)},
        {"L = 10 on 45 bytes", managerMsg(MSG_HUB_LOGIN, 0, 0, 0, Bytes(12, 0), 10)},
        {"one byte more than announced", managerMsg(MSG_HUB_LOGIN, 0, 0, 0, Bytes(1, 0), 0)},
        {"L that wraps 33 + L", managerMsg(MSG_HUB_LOGIN, 0, 0, 0, {}, 0xFFFFFFFFu)},
        {"L = 0xFFFFFFDF, as if 33 + L wrapped to 0", managerMsg(MSG_HUB_LOGIN, 0, 0, 0, {}, 0xFFFFFFDFu)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fw->clearDebugLines();
        EXPECT_EQ(writeAndWait(c.bytes), STATUS_BUFFER_TOO_SMALL);
        auto lines = linesWith(") 0xc0000023");
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].rfind("[velm3] ERROR:HandleUserspaceTx(line ", 0), 0u) << lines[0];
        EXPECT_FALSE(logged("ProcessHubLogin"));
    }
    EXPECT_EQ(ctx->LoginObject, nullptr);
    // Nothing was posted by the refused writes: the first message is the reply to this login.
    EXPECT_EQ(writeAndWait(login), STATUS_SUCCESS);
    EXPECT_EQ(readOne(), kLoginReply);
}

// An unknown message fails the waiting request its id names only when it comes
// from the manager that holds the session: from anyone else it gets the same
// answer and line, and the request stays in the pending queue (the debug
// level's listing still shows it).
TEST_F(DriverTest, MessagesWithoutAHandlerFailTheirWriteAndTheRequestTheyName) {
    ASSERT_EQ(start(), STATUS_SUCCESS);
    login();
    auto waiting = pendingRequest(5, 7);

    EXPECT_EQ(writeAndWait(managerMsg(MSG_TEXT_COMMAND, 0, 0, 7, {'h', 'i'})), STATUS_INVALID_PARAMETER);
    auto lines = linesWith("Device at address 7 unknown msg->type 55");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("[velm3] ERROR:ProcessUserspaceTxMsg(line ", 0), 0u) << lines[0];
    EXPECT_FALSE(waiting->done()) << "request id 0 names no waiting request";

    kmodel::FileHandle stray(device);
    EXPECT_EQ(writeThrough(stray.object(), managerMsg(21, 9, 5, 7)), STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(logged("Device at address 7 unknown msg->type 21 handler 9"));
    EXPECT_EQ(writeAndWait(managerMsg(MSG_SET_DEBUG_LEVEL, 0, 0, 0)), STATUS_SUCCESS);
    EXPECT_EQ(linesWith(") ep81, attr 2").size(), 1u) << "a stray's message leaves the request waiting";

    EXPECT_EQ(writeAndWait(managerMsg(21, 9, 5, 7)), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(linesWith("Device at address 7 unknown msg->type 21 handler 9").size(), 2u);
    EXPECT_EQ(statusOf(waiting), STATUS_INTERNAL_ERROR);
}

TEST_F(DriverTest, AcknowledgementsThatNameNoWaitingRequestAreTakenWhateverTheirLength) {
    ASSERT_EQ(start(), STATUS_SUCCESS);
    login();
    // A URB submission without a URB: no acknowledgement may take it.
    auto waiting = pendingRequest(1, 1);
    struct Case {
        uint64_t handlerClass;
        size_t minimum;
    } cases[] = {{1, 4}, {2, 4}, {3, 4}, {4, 12}, {5, 16}, {6, 4}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.handlerClass);
        EXPECT_EQ(writeAndWait(managerMsg(0, c.handlerClass, 1, 1, Bytes(c.minimum - 1, 0))), STATUS_SUCCESS);
        EXPECT_EQ(writeAndWait(managerMsg(0, c.handlerClass, 1, 1, Bytes(c.minimum, 0))), STATUS_SUCCESS);
        EXPECT_FALSE(waiting->done());
    }
}

TEST_F(DriverTest, AReadTooSmallLearnsTheSizeAndTheMessageIsOfferedAgain) {
    ASSERT_EQ(start(), STATUS_SUCCESS);
    EXPECT_EQ(writeAndWait(managerMsg(MSG_HUB_LOGIN, 0, 0, 0)), STATUS_SUCCESS);
    auto small = read(20);
    ASSERT_TRUE(small->wait(5s));
    EXPECT_EQ(small->result().status, STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(small->result().information, 35u);

    // A logout reply is offered again too, and the session stays until it is taken.
    EXPECT_EQ(writeAndWait(managerMsg(MSG_HUB_LOGOUT, 0, 0, 0)), STATUS_SUCCESS);
    EXPECT_EQ(readOne(), kLoginReply);
    auto tiny = read(10);
    ASSERT_TRUE(tiny->wait(5s));
    EXPECT_EQ(tiny->result().status, STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(tiny->result().information, 33u);
    EXPECT_EQ(readOne(), kLogoutReply);
}

TEST_F(DriverTest, ACancelledReadDoesNotLoseTheNextMessage) {
    ASSERT_EQ(start(), STATUS_SUCCESS);
    auto parked = read();
    ASSERT_TRUE(parked->cancel());
    EXPECT_EQ(statusOf(parked), STATUS_CANCELLED);
    EXPECT_EQ(writeAndWait(managerMsg(MSG_HUB_LOGIN, 0, 0, 0)), STATUS_SUCCESS);
    EXPECT_EQ(readOne(), kLoginReply);
}

TEST_F(DriverTest, MessagesReachTheManagerInTheOrderTheyWerePosted) {
    ASSERT_EQ(start(), STATUS_SUCCESS);
    login();
    // Reads parked before anything is posted: their signals may have merged into one.
    std::vector<std::shared_ptr<kmodel::IoCall>> early;
    for (int i = 0; i < 3; ++i) early.push_back(read());

    constexpr int kThreads = 4, kEach = 100;
    std::vector<std::thread> posters;
    for (int t = 0; t < kThreads; ++t)
        posters.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                DRIVER_MSG m = BuildPortAssignmentMsg(static_cast<ULONG>(t), static_cast<ULONG>(i));
                ASSERT_EQ(PostMsg(&m, device), STATUS_SUCCESS);
            }
        });
    for (auto& p : posters) p.join();

    std::vector<int> next(kThreads, 0);
    auto check = [&](const Bytes& m) {
        ASSERT_EQ(m.size(), 37u);
        const int thread = m[25];
        const int seq = m[33] | m[34] << 8;
        ASSERT_LT(thread, kThreads);
        EXPECT_EQ(seq, next[thread]) << "poster " << thread;
        next[thread] = seq + 1;
    };
    // The early reads reached the read queue in no fixed order (the default queue
    // dispatches in parallel): together they hold the first messages.
    std::vector<Bytes> first;
    for (auto& e : early) {
        ASSERT_TRUE(e->wait(5s)) << "a read parked early was left waiting";
        first.push_back(delivered(*e));
    }
    std::sort(first.begin(), first.end(), [](const Bytes& a, const Bytes& b) {
        return std::make_pair(a.at(25), a.at(33) | a.at(34) << 8) < std::make_pair(b.at(25), b.at(33) | b.at(34) << 8);
    });
    for (auto& m : first) check(m);
    for (int i = 3; i < kThreads * kEach; ++i) check(readOne());
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next[t], kEach);
}

TEST_F(DriverTest, ANewLoginOrAClosedHandleFailsEveryPendingRequest) {
    ASSERT_EQ(start(), STATUS_SUCCESS);
    EXPECT_EQ(writeAndWait(managerMsg(MSG_HUB_LOGIN, 0, 0, 0)), STATUS_SUCCESS);
    EXPECT_EQ(readOne(), kLoginReply);
    std::vector<std::shared_ptr<kmodel::IoCall>> waiting = {pendingRequest(1, 3), pendingRequest(2, 4),
                                                             pendingRequest(3, 3)};
    EXPECT_EQ(writeAndWait(managerMsg(MSG_HUB_LOGIN, 0, 0, 0)), STATUS_SUCCESS);
    for (auto& w : waiting) EXPECT_EQ(statusOf(w), STATUS_NO_SUCH_DEVICE);
    EXPECT_EQ(readOne(), kLoginReply);
    EXPECT_NE(ctx->LoginObject, nullptr);

    auto left = pendingRequest(4, 9);
    EndManagerSession(device);
    EXPECT_EQ(statusOf(left), STATUS_NO_SUCH_DEVICE);
    EXPECT_EQ(ctx->LoginObject, nullptr);
}

TEST_F(DriverTest, WhatTheLastManagerLeftUnreadNeverReachesTheNextOne) {
    ASSERT_EQ(start(), STATUS_SUCCESS);
    EXPECT_EQ(writeAndWait(managerMsg(MSG_HUB_LOGIN, 0, 0, 0)), STATUS_SUCCESS);
    EXPECT_EQ(readOne(), kLoginReply);
    // Posted while the first manager is logged in, never read: it closes its handle.
    DRIVER_MSG unread = BuildPortAssignmentMsg(7, 3);
    ASSERT_EQ(PostMsg(&unread, device), STATUS_SUCCESS);
    EndManagerSession(device);
    // Posted after it left, before anyone logged in again: nobody asked for it.
    DRIVER_MSG orphan = BuildPortAssignmentMsg(8, 4);
    EXPECT_EQ(PostMsg(&orphan, device), STATUS_NO_SUCH_DEVICE);
    FreeDriverMsg(&orphan);

    // The next manager's first message is its own login reply.
    EXPECT_EQ(writeAndWait(managerMsg(MSG_HUB_LOGIN, 0, 0, 0)), STATUS_SUCCESS);
    EXPECT_EQ(readOne(), kLoginReply);
}

TEST_F(DriverTest, OnlyTheCloseOfTheHandleThatLoggedInEndsTheSession) {
    ASSERT_EQ(start(), STATUS_SUCCESS);
    kmodel::FileHandle first(device), second(device), bystander(device);
    auto through = [&](kmodel::FileHandle& h, ULONG code, const Bytes& in, size_t out) {
        return kmodel::IoCall::deviceControl(device, code, in, out, {}, h.object());
    };
    EXPECT_EQ(statusOf(through(first, IOCTL_HCD_USERSPACE_TX, managerMsg(MSG_HUB_LOGIN, 0, 0, 0), 0)), STATUS_SUCCESS);
    auto reply = through(first, IOCTL_HCD_USERSPACE_RX, {}, 4096);
    ASSERT_EQ(statusOf(reply), STATUS_SUCCESS);
    EXPECT_EQ(delivered(*reply), kLoginReply);

    // A client that sent no login opens and closes the interface.
    auto waiting = pendingRequest(1, 3);
    bystander.close();
    EXPECT_NE(ctx->LoginObject, nullptr);
    EXPECT_FALSE(waiting->wait(50ms)) << "the manager's request still waits for its answer";

    // The next manager logs in before the first one's close is handled.
    EXPECT_EQ(statusOf(through(second, IOCTL_HCD_USERSPACE_TX, managerMsg(MSG_HUB_LOGIN, 0, 0, 0), 0)), STATUS_SUCCESS);
    EXPECT_EQ(statusOf(waiting), STATUS_NO_SUCH_DEVICE) << "a new login ends the earlier session";
    reply = through(second, IOCTL_HCD_USERSPACE_RX, {}, 4096);
    ASSERT_EQ(statusOf(reply), STATUS_SUCCESS);
    EXPECT_EQ(delivered(*reply), kLoginReply);
    auto secondWaiting = pendingRequest(2, 4);
    first.close();
    EXPECT_NE(ctx->LoginObject, nullptr) << "the late close of the earlier manager";
    EXPECT_FALSE(secondWaiting->wait(50ms));
    DRIVER_MSG posted = BuildPortAssignmentMsg(9, 2);
    ASSERT_EQ(PostMsg(&posted, device), STATUS_SUCCESS);
    reply = through(second, IOCTL_HCD_USERSPACE_RX, {}, 4096);
    ASSERT_EQ(statusOf(reply), STATUS_SUCCESS) << "messages still reach the live manager";
    EXPECT_EQ(delivered(*reply), managerMsg(MSG_PORT_ASSIGNMENT, 0, 0, 9, {2, 0, 0, 0}));

    second.close();
    EXPECT_EQ(statusOf(secondWaiting), STATUS_NO_SUCH_DEVICE);
    EXPECT_EQ(ctx->LoginObject, nullptr);
}

TEST_F(DriverTest, AReadTheNextManagerParksBeforeItsLoginTakesNothingOfTheSessionBefore) {
    ASSERT_EQ(start(), STATUS_SUCCESS);
    kmodel::FileHandle first(device), second(device);
    auto through = [&](kmodel::FileHandle& h, ULONG code, const Bytes& in, size_t out) {
        return kmodel::IoCall::deviceControl(device, code, in, out, {}, h.object());
    };
    EXPECT_EQ(statusOf(through(first, IOCTL_HCD_USERSPACE_TX, managerMsg(MSG_HUB_LOGIN, 0, 0, 0), 0)), STATUS_SUCCESS);
    auto reply = through(first, IOCTL_HCD_USERSPACE_RX, {}, 4096);
    ASSERT_EQ(statusOf(reply), STATUS_SUCCESS);

    auto early = through(second, IOCTL_HCD_USERSPACE_RX, {}, 4096);
    DRIVER_MSG unread = BuildPortAssignmentMsg(7, 3);
    ASSERT_EQ(PostMsg(&unread, device), STATUS_SUCCESS);
    EXPECT_FALSE(early->wait(50ms)) << "the first manager's message waits for the first manager";
    EXPECT_EQ(statusOf(through(second, IOCTL_HCD_USERSPACE_TX, managerMsg(MSG_HUB_LOGIN, 0, 0, 0), 0)), STATUS_SUCCESS);
    ASSERT_EQ(statusOf(early), STATUS_SUCCESS);
    EXPECT_EQ(delivered(*early), kLoginReply);
}

TEST_F(DriverTest, WhatIsPostedAfterAManagerLeftNeverReachesAReadTheNextOneParksBeforeItsLogin) {
    ASSERT_EQ(start(), STATUS_SUCCESS);
    kmodel::FileHandle first(device), second(device);
    auto through = [&](kmodel::FileHandle& h, ULONG code, const Bytes& in, size_t out) {
        return kmodel::IoCall::deviceControl(device, code, in, out, {}, h.object());
    };
    EXPECT_EQ(statusOf(through(first, IOCTL_HCD_USERSPACE_TX, managerMsg(MSG_HUB_LOGIN, 0, 0, 0), 0)), STATUS_SUCCESS);
    auto reply = through(first, IOCTL_HCD_USERSPACE_RX, {}, 4096);
    ASSERT_EQ(statusOf(reply), STATUS_SUCCESS);
    first.close();

    // The first manager's device is torn down after it left: the abort names
    // no device anyone uses. The next manager's read is parked already.
    auto early = through(second, IOCTL_HCD_USERSPACE_RX, {}, 4096);
    DRIVER_MSG teardown = BuildPipeRequestMsg(MSG_ABORT_PIPE, 0, 0x81);
    const NTSTATUS posted = PostMsg(&teardown, device);
    if (!NT_SUCCESS(posted)) FreeDriverMsg(&teardown);
    ASSERT_TRUE(testenv::waitFor(
        [&] { return !NT_SUCCESS(posted) || early->done() || logged("dropped message type 33"); }));
    EXPECT_EQ(statusOf(through(second, IOCTL_HCD_USERSPACE_TX, managerMsg(MSG_HUB_LOGIN, 0, 0, 0), 0)), STATUS_SUCCESS);
    ASSERT_EQ(statusOf(early), STATUS_SUCCESS);
    EXPECT_EQ(delivered(*early), kLoginReply) << "the next manager's first message is its login answer";
}

TEST_F(DriverTest, ALoginWhoseObjectCannotBeMadeIsAnsweredWithAFailure) {
    Settings settings;
    settings.failCalls = {"WdfObjectCreate"};
    ASSERT_EQ(start(settings), STATUS_SUCCESS);
    EXPECT_EQ(writeAndWait(managerMsg(MSG_HUB_LOGIN, 0, 0, 0)), STATUS_SUCCESS);
    EXPECT_EQ(readOne(), managerMsg(MSG_HUB_LOGIN_ACK, 0, 0, 0, {0xFF, 0x03})) << "the caller learns the login failed";
    EXPECT_EQ(ctx->LoginObject, nullptr);
    EXPECT_FALSE(logged("dropped message type 5"));
    // Asked again, it succeeds.
    EXPECT_EQ(writeAndWait(managerMsg(MSG_HUB_LOGIN, 0, 0, 0)), STATUS_SUCCESS);
    EXPECT_EQ(readOne(), kLoginReply);
    EXPECT_NE(ctx->LoginObject, nullptr);
}

TEST_F(DriverTest, MessagesPostedWhileNoManagerIsLoggedInWaitForNobody) {
    ASSERT_EQ(start(), STATUS_SUCCESS);
    auto refused = [&](const char* when) {
        SCOPED_TRACE(when);
        DRIVER_MSG m = BuildPortAssignmentMsg(7, 1);
        EXPECT_EQ(PostMsg(&m, device), STATUS_NO_SUCH_DEVICE);
        EXPECT_NE(m.bytes, nullptr) << "the caller keeps what was refused";
        FreeDriverMsg(&m);
    };
    // Before the first login (a client that binds without one), and after a
    // manager logged out, also with a read parked.
    refused("before the first login");
    login();
    EXPECT_EQ(writeAndWait(managerMsg(MSG_HUB_LOGOUT, 0, 0, 0)), STATUS_SUCCESS);
    EXPECT_EQ(readOne(), kLogoutReply);
    auto parked = read();
    refused("after the logout");
    // The next login's answer takes the read parked before it.
    EXPECT_EQ(writeAndWait(managerMsg(MSG_HUB_LOGIN, 0, 0, 0)), STATUS_SUCCESS);
    ASSERT_TRUE(parked->wait(5s));
    EXPECT_EQ(delivered(*parked), kLoginReply);
}

TEST_F(DriverTest, TheDeviceGoesWhileADeliveryWaitsForARead) {
    ASSERT_EQ(start(), STATUS_SUCCESS);
    login();
    // The manager is logged in and reads nothing: the delivery waits for a read.
    // Only once it does is this the moment the test is about: a removal that
    // comes before the delivery has run frees the message with the device, and
    // nobody drops it.
    DRIVER_MSG unread = BuildPortAssignmentMsg(7, 1);
    ASSERT_EQ(PostMsg(&unread, device), STATUS_SUCCESS);
    ASSERT_TRUE(testenv::waitFor([&] { return kmodel::eventWaiterCount(&ctx->RxAvailable) == 1; }))
        << "the delivery never waited for a read";
    // The removal, as the host runs it at a stop: it must not wait for that read.
    removeDevice(*fw, "the device's removal waits for a read that never comes");
    EXPECT_TRUE(logged("dropped message type 56"));
    const auto inUse = fw->poolInUse();
    EXPECT_EQ(inUse.count("kq11") + inUse.count("kq01"), 0u) << "the message or its list node outlived the device";
}

// A logout reply delivered as the device goes: the delivery work item then
// ends the session (its waiting requests failed, its ports unplugged) while
// the removal begins, and that work item goes only after the queues, the DPC
// and the port locks the end uses. The removal waits for the end before any of
// them goes; the request is completed once.
TEST_F(DriverTest, ALogoutReplyDeliveredAsTheDeviceGoesEndsItsSessionBeforeTheObjectsItUsesGo) {
    ASSERT_EQ(start(), STATUS_SUCCESS);
    login();
    auto waiting = pendingRequest(1, 3);
    ASSERT_EQ(writeAndWait(managerMsg(MSG_HUB_LOGOUT, 0, 0, 0)), STATUS_SUCCESS);
    // The end is held at the completion of the request it fails, until the
    // removal has begun and waits for it.
    std::promise<void> held;
    fw->beforeCall("WdfDpcEnqueue", [&] {
        held.set_value();
        EXPECT_TRUE(testenv::waitFor([&] { return kmodel::eventWaiterCount(&ctx->ReleasesDone) == 1; }))
            << "the removal does not wait for the session's end";
    });
    EXPECT_EQ(readOne(), kLogoutReply);
    ASSERT_EQ(held.get_future().wait_for(testenv::kPatience), std::future_status::ready) << "the logout failed nothing";
    removeDevice(*fw, "the device's removal never ended");
    ASSERT_TRUE(waiting->done());
    EXPECT_EQ(waiting->completions(), 1);
    EXPECT_EQ(waiting->result().status, STATUS_NO_SUCH_DEVICE);
}

TEST_F(DriverTest, AMessagePostedAsTheNextManagerLogsInNeverReachesIt) {
    ASSERT_EQ(start(), STATUS_SUCCESS);
    login();
    // The next manager logs in while a message posted in this session is on its
    // way into the outbound list, once it was found open: the message stays
    // this session's and is dropped with it.
    fw->beforeCall("pool:kq01", [&] { EXPECT_EQ(writeAndWait(managerMsg(MSG_HUB_LOGIN, 0, 0, 0)), STATUS_SUCCESS); });
    DRIVER_MSG late = BuildPortAssignmentMsg(7, 1);
    const NTSTATUS posted = PostMsg(&late, device);
    if (!NT_SUCCESS(posted)) FreeDriverMsg(&late);
    EXPECT_EQ(readOne(), kLoginReply);
    DRIVER_MSG marker = BuildPortAssignmentMsg(9, 2);
    ASSERT_EQ(PostMsg(&marker, device), STATUS_SUCCESS);
    EXPECT_EQ(readOne(), managerMsg(MSG_PORT_ASSIGNMENT, 0, 0, 9, {2, 0, 0, 0}))
        << "the next manager reads nothing of the session before its login";
}

TEST_F(DriverTest, PendingRequestsAreListedFoundByAddressAndCancelledWithAnAbort) {
    ASSERT_EQ(start(), STATUS_SUCCESS);
    login();
    auto a = pendingRequest(1, 4, 0x81, 2);
    auto b = pendingRequest(2, 5, 0x02, 2);
    auto c = pendingRequest(3, 4, 0x83, 3);

    fw->clearDebugLines();
    EXPECT_EQ(writeAndWait(managerMsg(MSG_SET_DEBUG_LEVEL, 0, 0, 0, {1, 'x', 0})), STATUS_SUCCESS);
    std::vector<std::string> listed;
    for (auto& l : fw->debugLines())
        if (l.find("HandleSetDebugLevel") != std::string::npos) listed.push_back(l.substr(l.find(") ") + 2));
    EXPECT_EQ(listed, (std::vector<std::string>{"BEGIN - List of outstanding pending requests", "ep81, attr 2",
                                                "ep02, attr 2", "ep83, attr 3",
                                                "END - List of outstanding pending requests"}));
    EXPECT_FALSE(a->done());

    FailPendingForAddress(device, 4);
    EXPECT_EQ(statusOf(a), STATUS_NO_SUCH_DEVICE);
    EXPECT_EQ(statusOf(c), STATUS_NO_SUCH_DEVICE);
    EXPECT_FALSE(b->done());

    ASSERT_TRUE(b->cancel());
    EXPECT_EQ(statusOf(b), STATUS_CANCELLED);
    EXPECT_EQ(readOne(), managerMsg(MSG_ABORT_PIPE, 3, 0, 5, {0x02, 0, 0, 0})) << "the hub is told to give it up";
}

TEST_F(DriverTest, ACompletionWhoseDpcIsQueuedAlreadyIsNeitherLostNorStopsTheOnesAfterIt) {
    ASSERT_EQ(start(), STATUS_SUCCESS);
    auto first = pendingRequest(1, 4);
    {
        // The completion DPC waits to run already, as on a system where every
        // processor is busy: the enqueue that comes with the completion is refused.
        DpcProcessorsHeld held(device);
        ASSERT_TRUE(WdfDpcEnqueue(ctx->CompletionDpc));
        FailPendingForAddress(device, 4);
        EXPECT_FALSE(first->done()) << "it waits for the DPC";
    }
    EXPECT_EQ(statusOf(first), STATUS_NO_SUCH_DEVICE) << "completed once, with its own status";
    EXPECT_EQ(first->completions(), 1);

    auto second = pendingRequest(2, 5);
    FailPendingForAddress(device, 5);
    EXPECT_EQ(statusOf(second), STATUS_NO_SUCH_DEVICE) << "the completion DPC runs again";
}

TEST_F(DriverTest, ControlCodesTheDriverDoesNotServeAreRefused) {
    ASSERT_EQ(start(), STATUS_SUCCESS);
    struct Case {
        ULONG code;
        const char* line;
    } cases[] = {
        {IOCTL_USB_GET_TRANSPORT_CHARACTERISTICS, "***USB-MA-> IOCTL_USB_GET_TRANSPORT_CHARACTERISTICS"},
        {IOCTL_USB_REGISTER_FOR_TRANSPORT_CHARACTERISTICS_CHANGE,
         "***USB-MA-> IOCTL_USB_REGISTER_FOR_TRANSPORT_CHARACTERISTICS_CHANGE"},
        {IOCTL_USB_UNREGISTER_FOR_TRANSPORT_CHARACTERISTICS_CHANGE,
         "***USB-MA-> IOCTL_USB_UNREGISTER_FOR_TRANSPORT_CHARACTERISTICS_CHANGE"},
        {0x2A000A, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        fw->clearDebugLines();
        EXPECT_EQ(statusOf(kmodel::IoCall::deviceControl(device, c.code, {}, 0)), STATUS_INVALID_DEVICE_REQUEST);
        if (c.line) {
            EXPECT_TRUE(logged(c.line));
        }
        char unsupported[64];
        std::snprintf(unsupported, sizeof(unsupported), "Unsupported IoControlCode 0x%08x", c.code);
        auto lines = linesWith(unsupported);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].rfind("[velm3] ERROR:EvtIoDeviceControl(line ", 0), 0u) << lines[0];
    }
}

}  // namespace

namespace {

TEST_F(DriverTest, RequestsStillWaitingWhenTheDeviceGoesAreCompletedOnce) {
    ASSERT_EQ(start(), STATUS_SUCCESS);
    login();
    auto waiting = pendingRequest(1, 2);
    auto parked = read();
    DRIVER_MSG undelivered = BuildPortAssignmentMsg(1, 1);
    ASSERT_EQ(PostMsg(&undelivered, device), STATUS_SUCCESS);
    DRIVER_MSG queued = BuildPortAssignmentMsg(1, 2);
    ASSERT_EQ(PostMsg(&queued, device), STATUS_SUCCESS);
    fw.reset();
    for (auto& call : {waiting, parked}) {
        EXPECT_TRUE(call->done());
        EXPECT_EQ(call->completions(), 1);
    }
}

// The RX and pending queues and the completion path serve no hardware: while the
// controller is out of D0 a message still reaches the manager's parked read, and
// the end of a session still fails the requests waiting for the hub and
// completes them.
TEST_F(DriverTest, TheChannelAndTheCompletionsGoOnWhileTheControllerIsOutOfD0) {
    ASSERT_EQ(start(), STATUS_SUCCESS);
    login();
    auto parked = read();
    ASSERT_TRUE(testenv::waitFor([&] {
        WDFREQUEST found = nullptr;
        if (!NT_SUCCESS(WdfIoQueueFindRequest(ctx->RxQueue, nullptr, nullptr, nullptr, &found))) return false;
        WdfObjectDereference(found);
        return true;
    })) << "the read is parked";
    auto waiting = pendingRequest(1, 3);

    kmodel::setDevicePower(device, false);
    DRIVER_MSG posted = BuildPortAssignmentMsg(9, 2);
    ASSERT_EQ(PostMsg(&posted, device), STATUS_SUCCESS);
    ASSERT_TRUE(parked->wait(10s)) << "the message reaches the parked read";
    EXPECT_EQ(delivered(*parked), managerMsg(MSG_PORT_ASSIGNMENT, 0, 0, 9, {2, 0, 0, 0}));
    EndManagerSession(device);
    EXPECT_EQ(statusOf(waiting), STATUS_NO_SUCH_DEVICE);
    kmodel::setDevicePower(device, true);
}

}  // namespace
