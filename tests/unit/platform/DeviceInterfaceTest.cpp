// The manager's side of the driver's device interface against a small host served
// in the test on a real Unix socket: enumeration order, controls completing in any
// order, cancel and close, status mapping, and replies whose sizes do not fit.

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/DeviceFrames.h"
#include "platform/DeviceInterface.h"
#include "tests/support/TestEnv.h"

using namespace std::chrono_literals;

namespace {

// Removes any file left at the path first, so bind does not fail on a leftover socket. strncpy
// keeps room for the terminating zero, so a longer path is cut. A failed bind or listen is a test
// failure, but the descriptor is still returned.
int listenAt(const std::string& path) {
    ::unlink(path.c_str());
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof(a.sun_path) - 1);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd, 4), 0);
    return fd;
}

// Loops until exactly n bytes have arrived. End of stream (0) or an error returns false, which is
// how a host read sees the session end or a frame cut short.
bool readAll(int fd, void* p, size_t n) {
    auto* b = static_cast<uint8_t*>(p);
    while (n > 0) {
        ssize_t r = ::recv(fd, b, n, 0);
        if (r <= 0) return false;
        b += r;
        n -= size_t(r);
    }
    return true;
}

// MSG_NOSIGNAL turns a send to a closed peer into an error instead of a SIGPIPE that would end the
// test process. In this void function, ASSERT_GT only returns early.
void writeAll(int fd, const std::vector<uint8_t>& bytes) {
    size_t off = 0;
    while (off < bytes.size()) {
        ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
        ASSERT_GT(n, 0);
        off += size_t(n);
    }
}

// Builds one reply frame: the encoded header, then the data. A negative dataLengthField writes the
// data's real size into the header; any other value is written as given, so the header and the
// payload can disagree.
std::vector<uint8_t> replyBytes(uint64_t tag, uint32_t status, uint64_t info, const std::vector<uint8_t>& data,
                                int64_t dataLengthField = -1) {
    devframes::ReplyHeader h;
    h.tag = tag;
    h.status = status;
    h.information = info;
    h.dataLength = dataLengthField < 0 ? uint32_t(data.size()) : uint32_t(dataLengthField);
    std::vector<uint8_t> out(devframes::kReplyHeaderSize);
    devframes::encodeReply(h, out.data());
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

// The host's end of one connection.
struct TestHost {
    // The pid and the counter give each host its own socket path, across cases in one process and
    // across processes run side by side.
    std::string path = testenv::path("devif-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    // Declared after path, so path is already set when the socket is bound; the two lines depend
    // on this order.
    int listenFd = listenAt(path);
    // Stays -1 until accept. The destructor closes only a set descriptor, and a test that closes
    // it itself resets it to -1.
    int fd = -1;
    static inline int counter = 0;

    ~TestHost() {
        if (fd >= 0) ::close(fd);
        ::close(listenFd);
        ::unlink(path.c_str());
    }
    // Blocks until the interface connects, so open must come first, as SetUp does.
    void accept() { fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC); }

    struct Request {
        devframes::RequestHeader h;
        std::vector<uint8_t> input;
    };
    // Reads a header, then inputLength bytes of input. It returns false at the end of the session
    // or on a header that does not decode.
    bool read(Request& r) {
        uint8_t raw[devframes::kRequestHeaderSize];
        if (!readAll(fd, raw, sizeof raw) || !devframes::decodeRequest(raw, r.h, nullptr)) return false;
        r.input.resize(r.h.inputLength);
        return r.input.empty() || readAll(fd, r.input.data(), r.input.size());
    }
    void send(const std::vector<uint8_t>& bytes) { writeAll(fd, bytes); }
};

// The sink may be called on whichever thread reads the channel, so every access takes the lock.
// Each line's thread is kept for the test that checks who logged.
struct Logged {
    std::mutex lock;
    std::vector<std::string> lines;
    std::vector<std::thread::id> threads;  // the thread each line was logged on
    DeviceInterface::LogSink sink() {
        return [this](const std::string& l) {
            std::lock_guard<std::mutex> g(lock);
            lines.push_back(l);
            threads.push_back(std::this_thread::get_id());
        };
    }
    std::vector<std::string> get() {
        std::lock_guard<std::mutex> g(lock);
        return lines;
    }
    std::vector<std::thread::id> loggedOn() {
        std::lock_guard<std::mutex> g(lock);
        return threads;
    }
};

// Members are built in order: log for the sink, host listening before open, then dev. They are
// destroyed in reverse, so dev goes before the socket it uses.
struct Connected : ::testing::Test {
    Logged log;
    TestHost host;
    DeviceInterface dev{log.sink()};
    void SetUp() override {
        // open returns 0 on success and an errno value on failure, as the test of opening without
        // a host shows.
        ASSERT_EQ(dev.open(host.path), 0);
        host.accept();
        ASSERT_GE(host.fd, 0);
    }
};

}  // namespace

// enumerate empties the vector even when the folder is missing, and still returns 0.
TEST(DeviceInterfaceFolder, EntriesAreSocketsInNameOrderAndAMissingFolderIsEmpty) {
    std::vector<std::string> paths{"stale"};
    EXPECT_EQ(DeviceInterface::enumerate(testenv::path("no-such-folder"), paths), 0);
    EXPECT_TRUE(paths.empty());

    const std::string folder = DeviceInterface::interfaceFolder();
    // Relies on the test environment setting VELM_DEVICE_DIR; the folder's name below it is fixed.
    EXPECT_EQ(folder, std::string(std::getenv("VELM_DEVICE_DIR")) + "/{925E81BD-009B-4FA7-B732-EBBA3150A051}");
    ::mkdir(std::getenv("VELM_DEVICE_DIR"), 0700);
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    std::vector<int> fds;
    // Created out of order. The expected 1, 10, 2 is plain string order, not numeric order, and
    // the regular file is left out.
    for (const char* n : {"2", "10", "1"}) fds.push_back(listenAt(folder + "/" + n));
    std::ofstream(folder + "/0-not-a-socket") << "x";

    ASSERT_EQ(DeviceInterface::enumerate(folder, paths), 0);
    EXPECT_EQ(paths, (std::vector<std::string>{folder + "/1", folder + "/10", folder + "/2"}));
    for (int fd : fds) ::close(fd);
    for (const char* n : {"2", "10", "1", "0-not-a-socket"}) ::unlink((folder + "/" + n).c_str());
    ::rmdir(folder.c_str());
}

TEST(DeviceInterfaceOpen, NoSocketAndAStaleSocketFailWithTheirErrors) {
    DeviceInterface dev;
    // ENOENT when no file exists; ECONNREFUSED for a socket file whose listener is already closed.
    EXPECT_EQ(dev.open(testenv::path("devif-none")), ENOENT);
    const std::string stale = testenv::path("devif-stale");
    ::close(listenAt(stale));
    EXPECT_EQ(dev.open(stale), ECONNREFUSED);
    EXPECT_FALSE(dev.isOpen());
    DeviceRequestPtr r;
    // Without a session, issue fails at once with kInvalidHandle and leaves the request pointer
    // empty.
    EXPECT_EQ(dev.issue(devframes::kIoctlUserspaceTx, "x", 1, nullptr, 0, r), deviceerror::kInvalidHandle);
    EXPECT_FALSE(r);
}

TEST_F(Connected, ControlsGoOutAsFramesAndCompleteInAnyOrder) {
    const uint8_t message[5] = {4, 1, 2, 3, 9};
    // Filled with 0xEE, so any byte the reply does not write can be seen untouched.
    std::vector<uint8_t> rx(64, 0xEE);
    DeviceRequestPtr tx, read;
    // Both calls return kIoPending without waiting, so two requests are outstanding at once.
    ASSERT_EQ(dev.issue(devframes::kIoctlUserspaceTx, message, 5, nullptr, 0, tx), deviceerror::kIoPending);
    ASSERT_EQ(dev.issue(devframes::kIoctlUserspaceRx, nullptr, 0, rx.data(), 16, read), deviceerror::kIoPending);

    TestHost::Request a, b;
    ASSERT_TRUE(host.read(a));
    ASSERT_TRUE(host.read(b));
    EXPECT_EQ(a.h.operation, devframes::kDeviceControl);
    EXPECT_EQ(a.h.controlCode, 0x2A0002u);
    EXPECT_EQ(a.input, std::vector<uint8_t>(message, message + 5));
    EXPECT_EQ(a.h.outputCapacity, 0u);
    EXPECT_EQ(b.h.controlCode, 0x2A0006u);
    EXPECT_EQ(b.h.inputLength, 0u);
    // The frame carries the capacity given to issue (16), not the 64-byte size of rx.
    EXPECT_EQ(b.h.outputCapacity, 16u);
    // Replies are matched to requests by these tags alone.
    EXPECT_NE(a.h.tag, b.h.tag);
    EXPECT_EQ(dev.outstanding(), 2u);

    // The later request completes first.
    host.send(replyBytes(b.h.tag, devframes::kStatusSuccess, 3, {7, 8, 9}));
    ASSERT_TRUE(read->wait(testenv::kPatience));
    // The earlier request is still open, so completion follows the tag, not the order of issue.
    EXPECT_FALSE(tx->done());
    EXPECT_EQ(read->error(), deviceerror::kSuccess);
    EXPECT_EQ(read->information(), 3u);
    EXPECT_EQ(rx[0], 7);
    EXPECT_EQ(rx[2], 9);
    EXPECT_EQ(rx[3], 0xEE);

    host.send(replyBytes(a.h.tag, devframes::kStatusSuccess, 0, {}));
    ASSERT_TRUE(tx->wait(testenv::kPatience));
    EXPECT_EQ(tx->error(), deviceerror::kSuccess);
    EXPECT_EQ(dev.outstanding(), 0u);
    EXPECT_TRUE(log.get().empty());
}

TEST_F(Connected, StatusesMapToTheCodesTheRelayCompares) {
    struct Case {
        const char* name;
        uint32_t status;
        uint64_t information;
        uint32_t error;
    } cases[] = {
        {"success", devframes::kStatusSuccess, 0, deviceerror::kSuccess},
        {"cancelled", devframes::kStatusCancelled, 0, deviceerror::kOperationAborted},
        {"buffer too small, size needed", devframes::kStatusBufferTooSmall, 70000, deviceerror::kInsufficientBuffer},
        {"access denied", devframes::kStatusAccessDenied, 0, deviceerror::kAccessDenied},
        {"unsuccessful", devframes::kStatusUnsuccessful, 0, deviceerror::kGenFailure},
        {"device not connected", 0xC000009D, 0, deviceerror::kGenFailure},
    };
    // The replies carry no data, so information such as 70000 is reported even though it exceeds
    // the 8-byte buffer.
    uint8_t out[8];
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DeviceRequestPtr r;
        ASSERT_EQ(dev.issue(devframes::kIoctlUserspaceRx, nullptr, 0, out, sizeof out, r), deviceerror::kIoPending);
        TestHost::Request q;
        ASSERT_TRUE(host.read(q));
        host.send(replyBytes(q.h.tag, c.status, c.information, {}));
        ASSERT_TRUE(r->wait(testenv::kPatience));
        EXPECT_EQ(r->error(), c.error);
        // The host's raw status is kept next to the mapped error. A status with no mapping of its
        // own, as in the last case, falls to kGenFailure.
        EXPECT_EQ(r->status(), c.status);
        EXPECT_EQ(r->information(), c.information);
    }
    // Mapped on its own, pending gives kIoPending; as a reply's status, it is a channel error (see
    // the bad-reply test).
    EXPECT_EQ(deviceerror::fromStatus(devframes::kStatusPending), deviceerror::kIoPending);
    EXPECT_TRUE(log.get().empty());
}

TEST_F(Connected, CancelSendsTheTagAndTheHostsAnswerAbortsTheRequest) {
    uint8_t out[8];
    DeviceRequestPtr keep, gone;
    ASSERT_EQ(dev.issue(devframes::kIoctlUserspaceRx, nullptr, 0, out, sizeof out, keep), deviceerror::kIoPending);
    ASSERT_EQ(dev.issue(devframes::kIoctlUserspaceRx, nullptr, 0, out, sizeof out, gone), deviceerror::kIoPending);
    // Cancel only sends a third frame with kCancel and the request's tag. The request completes
    // when the host answers that tag, here with kStatusCancelled, read as kOperationAborted.
    ASSERT_TRUE(dev.cancel(gone));
    TestHost::Request a, b, c;
    ASSERT_TRUE(host.read(a));
    ASSERT_TRUE(host.read(b));
    ASSERT_TRUE(host.read(c));
    EXPECT_EQ(c.h.operation, devframes::kCancel);
    EXPECT_EQ(c.h.tag, gone->tag());
    host.send(replyBytes(c.h.tag, devframes::kStatusCancelled, 0, {}));
    ASSERT_TRUE(gone->wait(testenv::kPatience));
    EXPECT_EQ(gone->error(), deviceerror::kOperationAborted);
    // Once completed, the request is no longer outstanding, so a second cancel has nothing to
    // send.
    EXPECT_FALSE(dev.cancel(gone));  // no longer outstanding
    // Cancelling one tag leaves the other request waiting.
    EXPECT_FALSE(keep->done());
}

TEST_F(Connected, CloseAbortsEverythingOutstandingAndEndsTheSession) {
    uint8_t out[3][8];
    std::vector<DeviceRequestPtr> rs(3);
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(dev.issue(devframes::kIoctlUserspaceRx, nullptr, 0, out[i], 8, rs[i]), deviceerror::kIoPending);
    // close completes every outstanding request at once with kOperationAborted, with no reply from
    // the host.
    dev.close();
    for (auto& r : rs) {
        ASSERT_TRUE(r->done());
        EXPECT_EQ(r->error(), deviceerror::kOperationAborted);
    }
    TestHost::Request q;
    // The three frames sent before close still reach the host; only then does the stream end.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(host.read(q));
    EXPECT_FALSE(host.read(q));  // the host sees the end of the session
    DeviceRequestPtr r;
    // After close, issue fails with kInvalidHandle, as on an interface never opened.
    EXPECT_EQ(dev.issue(devframes::kIoctlUserspaceRx, nullptr, 0, out[0], 8, r), deviceerror::kInvalidHandle);
    EXPECT_TRUE(log.get().empty());  // our own close is no fault
}

TEST_F(Connected, AReplyForATagNotOutstandingIsDroppedAndTheChannelGoesOn) {
    uint8_t out[8] = {};
    DeviceRequestPtr r;
    ASSERT_EQ(dev.issue(devframes::kIoctlUserspaceRx, nullptr, 0, out, sizeof out, r), deviceerror::kIoPending);
    TestHost::Request q;
    ASSERT_TRUE(host.read(q));
    // 100000 bytes under an unknown tag, far beyond out's 8: they must be read past whole, or the
    // next frame would not line up. None of them reach out.
    host.send(replyBytes(q.h.tag + 1000, devframes::kStatusSuccess, 100000, std::vector<uint8_t>(100000, 0x55)));
    host.send(replyBytes(q.h.tag, devframes::kStatusSuccess, 2, {1, 2}));
    ASSERT_TRUE(r->wait(testenv::kPatience));
    EXPECT_EQ(r->error(), deviceerror::kSuccess);
    EXPECT_EQ(out[0], 1);
    // Stays 0: the real reply wrote only two bytes.
    EXPECT_EQ(out[2], 0);
    auto lines = log.get();
    // The stray reply costs exactly one line, with no broken channel.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("not outstanding"), std::string::npos) << lines[0];
}

// Every reply here does not fit its request: the request fails as a broken channel,
// one line says why, and nothing is read past the request's output buffer.
TEST(DeviceInterfaceBadReply, IsAChannelErrorWithOneLogLine) {
    struct Case {
        const char* name;
        std::function<std::vector<uint8_t>(uint64_t tag)> bytes;
        const char* logged;
    } cases[] = {
        {"bad magic",
         [](uint64_t t) {
             auto b = replyBytes(t, 0, 0, {});
             // A changed byte 3 makes the header's magic mismatch.
             b[3] = 'X';
             return b;
         },
         "bad magic"},
        {"more data than the output holds",
         [](uint64_t t) { return replyBytes(t, 0, 12, std::vector<uint8_t>(12, 1)); }, "do not fit"},
        {"information differs from the data length",
         [](uint64_t t) { return replyBytes(t, 0, 4, std::vector<uint8_t>(2, 1)); }, "do not fit"},
        {"data on a failed reply",
         [](uint64_t t) { return replyBytes(t, devframes::kStatusUnsuccessful, 0, std::vector<uint8_t>(4, 1)); },
         "data on a failed reply"},
        {"a completion still pending", [](uint64_t t) { return replyBytes(t, devframes::kStatusPending, 0, {}); },
         "still pending"},
        {"data length beyond any frame",
         [](uint64_t t) { return replyBytes(t, 0, 0, {}, int64_t(devframes::kMaxFrameData) + 1); },
         "over"},
        {"header cut short",
         [](uint64_t t) {
             auto b = replyBytes(t, 0, 0, {});
             // Twenty bytes, too few for a whole header.
             b.resize(20);
             return b;
         },
         "cut short"},
        {"data cut short",
         [](uint64_t t) {
             auto b = replyBytes(t, 0, 6, std::vector<uint8_t>(6, 1));
             // Six bytes would fit, but three are missing when the host shuts its side.
             b.resize(b.size() - 3);
             return b;
         },
         "cut short"},
        {"host closes with a request outstanding", [](uint64_t) { return std::vector<uint8_t>{}; }, "closed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Logged log;
        TestHost host;
        DeviceInterface dev(log.sink());
        ASSERT_EQ(dev.open(host.path), 0);
        host.accept();
        // A heap block of exactly the capacity: ASan reports any write past it.
        auto out = std::make_unique<uint8_t[]>(8);
        DeviceRequestPtr r;
        ASSERT_EQ(dev.issue(devframes::kIoctlUserspaceRx, nullptr, 0, out.get(), 8, r), deviceerror::kIoPending);
        TestHost::Request q;
        ASSERT_TRUE(host.read(q));
        host.send(c.bytes(q.h.tag));
        ::shutdown(host.fd, SHUT_WR);  // ends a frame cut short
        ASSERT_TRUE(r->wait(testenv::kPatience));
        // Every case, whatever its cause, completes the request with kBrokenPipe.
        EXPECT_EQ(r->error(), deviceerror::kBrokenPipe);
        auto lines = log.get();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_NE(lines[0].find(c.logged), std::string::npos) << lines[0];
        DeviceRequestPtr later;
        // The channel stays broken: later issues fail at once with the same error.
        EXPECT_EQ(dev.issue(devframes::kIoctlUserspaceRx, nullptr, 0, out.get(), 8, later), deviceerror::kBrokenPipe);
        dev.close();
        // Closing a broken channel adds no second line.
        EXPECT_EQ(log.get().size(), 1u);
    }
}

// A thread that waits for its control reads the replies itself: the line about a
// stray reply that came before its own is logged on that thread, not on another
// that would then have to wake it.
TEST_F(Connected, AWaitingThreadReadsTheRepliesItself) {
    uint8_t out[8] = {};
    DeviceRequestPtr r;
    uint32_t issued = 0;
    std::thread::id waiter;
    std::thread t([&] {
        waiter = std::this_thread::get_id();
        // Returns issue's result (kIoPending) even though it waited until the request completed.
        issued = dev.issueAndWait(devframes::kIoctlUserspaceRx, nullptr, 0, out, sizeof out, r);
    });
    TestHost::Request q;
    ASSERT_TRUE(host.read(q));
    // A stray reply ahead of the real one; its log line must come from the waiting thread.
    host.send(replyBytes(q.h.tag + 1000, devframes::kStatusSuccess, 4, {9, 9, 9, 9}));
    host.send(replyBytes(q.h.tag, devframes::kStatusSuccess, 2, {1, 2}));
    t.join();
    ASSERT_EQ(issued, deviceerror::kIoPending);
    // issueAndWait returns only once its own request is done.
    ASSERT_TRUE(r && r->done());
    EXPECT_EQ(r->error(), deviceerror::kSuccess);
    EXPECT_EQ(out[1], 2);
    const auto on = log.loggedOn();
    ASSERT_EQ(on.size(), 1u);
    EXPECT_EQ(on[0], waiter);

    // With nobody waiting on the interface, the replies are still taken.
    DeviceRequestPtr later;
    ASSERT_EQ(dev.issue(devframes::kIoctlUserspaceRx, nullptr, 0, out, sizeof out, later), deviceerror::kIoPending);
    ASSERT_TRUE(host.read(q));
    host.send(replyBytes(q.h.tag, devframes::kStatusSuccess, 1, {5}));
    ASSERT_TRUE(later->wait(testenv::kPatience));
    EXPECT_EQ(out[0], 5);
}

// Two threads each waiting for their own control, the replies in either order and
// with a pause between them: whichever reads completes the other's request or hands
// the reading on when its own is done, so both end with their own data.
TEST_F(Connected, TwoWaitersBothCompleteWhateverTheReplyOrder) {
    struct Case {
        const char* name;
        bool secondFirst;
        bool pause;
    } cases[] = {{"in order", false, false}, {"reversed", true, false}, {"in order, paused", false, true},
                 {"reversed, paused", true, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        uint8_t out[2][8] = {};
        DeviceRequestPtr rs[2];
        // Atomic, because the main thread polls them while the waiters set them.
        std::atomic<bool> returned[2] = {false, false};
        std::thread ts[2];
        TestHost::Request qs[2];
        for (int i = 0; i < 2; ++i) {
            ts[i] = std::thread([&, i] {
                dev.issueAndWait(devframes::kIoctlUserspaceRx, nullptr, 0, out[i], 8, rs[i]);
                returned[i] = true;
            });
            ASSERT_TRUE(host.read(qs[i]));  // issued; its thread is waiting or about to
        }
        for (int n = 0; n < 2; ++n) {
            // With secondFirst, n = 0 answers waiter 1 first.
            const int i = c.secondFirst ? 1 - n : n;
            // One byte, 0x40 for waiter 0 and 0x41 for waiter 1, so each can tell its own data
            // from the other's.
            host.send(replyBytes(qs[i].h.tag, devframes::kStatusSuccess, 1, {uint8_t(0x40 + i)}));
            if (c.pause && n == 0) std::this_thread::sleep_for(50ms);  // the first waiter may leave meanwhile
        }
        for (int i = 0; i < 2; ++i) {
            // A hang shows as a time-out here; closing then ends the waits.
            EXPECT_TRUE(testenv::waitFor([&] { return returned[i].load(); })) << "waiter " << i;
        }
        // A waiter still stuck is released by close, so the joins below cannot hang.
        if (HasFailure()) dev.close();
        for (auto& t : ts) t.join();
        // After a failure, a waiter may have no completed request to check.
        if (HasFailure()) return;
        for (int i = 0; i < 2; ++i) {
            EXPECT_EQ(rs[i]->error(), deviceerror::kSuccess);
            EXPECT_EQ(out[i][0], 0x40 + i);
        }
        EXPECT_EQ(dev.outstanding(), 0u);
    }
    EXPECT_TRUE(log.get().empty());
}

// A thread blocked reading for its reply is released by the end of the channel:
// our own close (aborted, nothing logged, and the interface may go as soon as
// close returns) or the host's (a broken pipe, one line).
TEST(DeviceInterfaceWaiter, TheChannelsEndReleasesAThreadReadingForItsReply) {
    struct Case {
        const char* name;
        bool hostCloses;
        uint32_t error;
        size_t lines;
    } cases[] = {{"our close", false, deviceerror::kOperationAborted, 0},
                 {"the host closes", true, deviceerror::kBrokenPipe, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Logged log;
        TestHost host;
        // On the heap, so it can be destroyed right after close while the waiter thread is still
        // being joined.
        auto dev = std::make_unique<DeviceInterface>(log.sink());
        ASSERT_EQ(dev->open(host.path), 0);
        host.accept();
        uint8_t out[8];
        DeviceRequestPtr r;
        std::atomic<bool> returned{false};
        std::thread t([&] {
            dev->issueAndWait(devframes::kIoctlUserspaceRx, nullptr, 0, out, sizeof out, r);
            returned = true;
        });
        TestHost::Request q;
        ASSERT_TRUE(host.read(q));
        // Without this pause, close could come before the waiter has started reading.
        std::this_thread::sleep_for(20ms);  // let it block reading
        if (c.hostCloses) {
            ::close(host.fd);
            // Closed here, so the host's destructor must not close it again.
            host.fd = -1;
            // In this case, the waiter must return before close, with its broken pipe already set.
            EXPECT_TRUE(testenv::waitFor([&] { return returned.load(); }));
            dev->close();
        } else {
            dev->close();
            // close() returns only once the waiter has left the interface.
            dev.reset();
        }
        t.join();
        ASSERT_TRUE(r && r->done());
        EXPECT_EQ(r->error(), c.error);
        // One line when the host ends the channel, none for our own close.
        EXPECT_EQ(log.get().size(), c.lines);
    }
}
