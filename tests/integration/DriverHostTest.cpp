// The driver host (build/velm3hc-test: the host with the tests' small driver, see
// tests/tools/velm3hc-test/TestDriver.h) seen through the manager's own side of the
// device interface: where it publishes, how controls, cancels and closes travel,
// who may connect, and how it stops.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <memory>

#include "driver/host/TestControl.h"
#include "manager/core/Application.h"
#include "manager/core/Globals.h"
#include "platform/DeviceFrames.h"
#include "platform/DeviceInterface.h"
#include "platform/RegistryKey.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/DriverHostProcess.h"
#include "tests/support/FileText.h"
#include "tests/support/PeerControl.h"
#include "tests/support/ScopedEnv.h"
#include "tests/support/SyslogCapture.h"
#include "tests/support/TestEnv.h"
#include "tests/tools/velm3hc-test/TestDriver.h"

using namespace std::chrono_literals;

namespace {

constexpr uint32_t kStatusInvalidDeviceRequest = 0xC0000010;
const std::string kEchoPrefix = testdriver::kEchoPrefix;

std::atomic<int> g_hosts{0};

// One velm3hc-test process, its standard error in a file.
class Host {
public:
    explicit Host(std::vector<std::string> args = {}, testenv::EnvChanges env = {},
                  std::string program = "velm3hc-test")
        : args_(std::move(args)), env_(std::move(env)), program_(std::move(program)) {
        const std::string base = testenv::path("host" + std::to_string(++g_hosts));
        errPath_ = base + ".stderr";
        control_ = base + ".control";
    }

    bool start() {
        std::vector<std::string> argv = {testenv::buildDir() + "/" + program_, "--control", control_};
        argv.insert(argv.end(), args_.begin(), args_.end());
        if (!process.start(argv, testenv::ChildOptions().environment(env_).output("", errPath_))) return false;
        testenv::waitFor([&] {
            for (const auto& l : testenv::readLines(errPath_))
                if (l.find("control path=") != std::string::npos) return true;
            return !process.running();
        });
        for (const auto& l : testenv::readLines(errPath_)) {
            const auto at = l.find("listening path=");
            if (at != std::string::npos) path = l.substr(at + 15);
        }
        return process.running() && !path.empty();
    }

    std::string command(const std::string& line) { return testenv::controlCommand(control_, line); }
    const std::string& controlPath() const { return control_; }
    std::string err() { return readFile(errPath_); }
    size_t count(const std::string& text) {
        size_t n = 0;
        for (const auto& l : testenv::readLines(errPath_)) n += l.find(text) != std::string::npos;
        return n;
    }
    bool waitCount(const std::string& text, size_t n) {
        return testenv::waitFor([&] { return count(text) == n; });
    }
    bool waitStatus(const std::string& fragment) {
        return testenv::waitFor([&] { return command("status").find(fragment) != std::string::npos; });
    }

    testenv::ChildProcess process;
    std::string path;

private:
    std::vector<std::string> args_;
    testenv::EnvChanges env_;
    std::string program_;
    std::string errPath_, control_;
};

// One control through the manager's client; the output buffer lives as long as it.
struct Call {
    std::vector<uint8_t> out;
    DeviceRequestPtr request;
    std::string data() const { return std::string(out.begin(), out.begin() + std::ptrdiff_t(request->information())); }
};

std::unique_ptr<Call> issue(DeviceInterface& dev, uint32_t code, const std::string& input, uint32_t capacity) {
    auto c = std::make_unique<Call>();
    c->out.resize(capacity);
    EXPECT_EQ(dev.issue(code, input.data(), uint32_t(input.size()), c->out.data(), capacity, c->request),
              deviceerror::kIoPending);
    return c;
}

std::string echo(DeviceInterface& dev, const std::string& input) {
    auto c = issue(dev, testdriver::kEcho, input, 256);
    if (!c->request || !c->request->wait(testenv::kPatience) || c->request->error() != deviceerror::kSuccess)
        return "(failed)";
    return c->data();
}

struct DriverHostSession : ::testing::Test {
    Host host;
    DeviceInterface dev;
    void SetUp() override {
        ASSERT_TRUE(host.start()) << host.err();
        ASSERT_EQ(dev.open(host.path), 0);
    }
};

}  // namespace

// The interface is the socket the manager finds and takes (the first entry of the
// interface folder, which only this user may enter); the driver's settings come
// from its Parameters key, whether written there before or given to the host; a
// stop takes the socket and the link file away.
TEST(DriverHost, PublishesWhereTheManagerLooksAndHandsTheDriverItsSettings) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        bool writeBefore;
        std::vector<uint32_t> seen;  // USB2Ports, USB3Ports, HCD as the driver read them
    };
    const Case cases[] = {
        {"no settings", {}, false, {0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF}},
        {"written before", {}, true, {8, 4, 0xFFFFFFFF}},
        {"given to the host", {"--usb2-ports", "255", "--usb3-ports", "0", "--hcd", "2"}, false, {255, 0, 2}},
        {"given over written", {"--usb3-ports", "7"}, true, {8, 7, 0xFFFFFFFF}},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string registry = testenv::path("registry" + std::to_string(++n));
        std::filesystem::create_directories(registry);
        if (c.writeBefore) {
            ScopedEnv reg("VELM_REGISTRY_DIR", registry);
            auto key = platform::RegistryKey::create(platform::RegistryRoot::LocalMachine,
                                                     "System\\CurrentControlSet\\Services\\velm3hc-test\\Parameters");
            ASSERT_TRUE(key);
            ASSERT_TRUE(key->writeDword("USB2Ports", 8));
            ASSERT_TRUE(key->writeDword("USB3Ports", 4));
        }
        Host host(c.args, {{"VELM_REGISTRY_DIR", registry}});
        ASSERT_TRUE(host.start()) << host.err();

        std::vector<std::string> paths;
        ASSERT_EQ(DeviceInterface::enumerate(DeviceInterface::interfaceFolder(), paths), 0);
        ASSERT_EQ(paths, std::vector<std::string>{host.path});
        EXPECT_EQ(host.path, DeviceInterface::interfaceFolder() + "/0");
        struct stat st{};
        ASSERT_EQ(::stat(DeviceInterface::interfaceFolder().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        const std::string link = std::string(std::getenv("VELM_DEVICE_DIR")) + "/links/TESTHC0";
        EXPECT_EQ(readFile(link).substr(0, 15), "\\Device\\testhc\n");

        DeviceInterface dev;
        ASSERT_EQ(dev.open(host.path), 0);
        auto call = issue(dev, testdriver::kSettings, "", 12);
        ASSERT_TRUE(call->request->wait(testenv::kPatience));
        ASSERT_EQ(call->request->error(), deviceerror::kSuccess);
        ASSERT_EQ(call->request->information(), 12u);
        std::vector<uint32_t> seen(3);
        std::memcpy(seen.data(), call->out.data(), 12);
        EXPECT_EQ(seen, c.seen);
        dev.close();

        EXPECT_EQ(host.process.stop(), 0) << host.err();
        EXPECT_FALSE(std::filesystem::exists(host.path));
        EXPECT_FALSE(std::filesystem::exists(link));
    }
}

// Several controls out at once on one handle, each answered under its own tag with
// the driver's status, information and bytes; data only with success, and the size
// needed with STATUS_BUFFER_TOO_SMALL.
TEST_F(DriverHostSession, AnswersEachControlWithTheDriversStatusAndBytes) {
    struct Case {
        const char* name;
        uint32_t code;
        std::string input;
        uint32_t capacity;
        uint32_t error;
        uint32_t status;
        uint64_t information;
        std::string data;
    };
    const std::string big(1 << 20, 'x');
    const Case cases[] = {
        {"echo with room", testdriver::kEcho, "AB", 64, deviceerror::kSuccess, 0, 10, kEchoPrefix + "AB"},
        {"echo that just fits", testdriver::kEcho, "ABC", 11, deviceerror::kSuccess, 0, 11, kEchoPrefix + "ABC"},
        {"buffer one short", testdriver::kEcho, "ABC", 10, deviceerror::kInsufficientBuffer, 0xC0000023, 11, ""},
        {"no output buffer", testdriver::kEcho, "", 0, deviceerror::kInsufficientBuffer, 0xC0000023, 8, ""},
        {"a megabyte in and out", testdriver::kEcho, big, uint32_t(big.size() + 8), deviceerror::kSuccess, 0,
         big.size() + 8, kEchoPrefix + big},
        {"a code the driver refuses", 0x22FFFC, "", 16, deviceerror::kGenFailure, kStatusInvalidDeviceRequest, 0, ""},
    };
    std::vector<std::unique_ptr<Call>> calls;
    for (const Case& c : cases) calls.push_back(issue(dev, c.code, c.input, c.capacity));
    for (size_t i = 0; i < calls.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(calls[i]->request && calls[i]->request->wait(testenv::kPatience));
        EXPECT_EQ(calls[i]->request->error(), c.error);
        EXPECT_EQ(calls[i]->request->status(), c.status);
        EXPECT_EQ(calls[i]->request->information(), c.information);
        if (c.error == deviceerror::kSuccess) {
            EXPECT_TRUE(calls[i]->data() == c.data);
        }
    }
    EXPECT_EQ(dev.outstanding(), 0u);
}

// A cancel reaches the tagged request only: the driver's queue cancels it, the
// answer says so, and the handle goes on serving.
TEST_F(DriverHostSession, CancelsTheTaggedRequestAndKeepsServing) {
    auto first = issue(dev, testdriver::kPark, "", 16);
    auto second = issue(dev, testdriver::kPark, "", 16);
    ASSERT_TRUE(host.waitStatus("outstanding=2")) << host.command("status");
    ASSERT_TRUE(dev.cancel(first->request));
    ASSERT_TRUE(first->request->wait(testenv::kPatience));
    EXPECT_EQ(first->request->error(), deviceerror::kOperationAborted);
    EXPECT_EQ(first->request->status(), devframes::kStatusCancelled);
    EXPECT_EQ(host.count("[test] parked request cancelled"), 1u);
    EXPECT_FALSE(second->request->done());
    EXPECT_EQ(host.command("status").substr(0, 31), "ok connections=1 outstanding=1 ");
    EXPECT_EQ(echo(dev, "after"), kEchoPrefix + "after");
    // A cancel for a request that has completed meanwhile changes nothing.
    EXPECT_FALSE(dev.cancel(first->request));
    EXPECT_FALSE(second->request->wait(100ms));
}

// Two clients are two handles: each one's requests and close are its own, and a
// close cancels everything that client left before the driver hears of the close.
TEST_F(DriverHostSession, EachConnectionIsAHandleOfItsOwnAndItsCloseCancelsWhatItLeft) {
    DeviceInterface other;
    ASSERT_EQ(other.open(host.path), 0);
    auto mine = issue(dev, testdriver::kPark, "", 16);
    auto theirs = issue(other, testdriver::kPark, "", 16);
    auto theirsToo = issue(other, testdriver::kPark, "", 16);
    ASSERT_TRUE(host.waitStatus("ok connections=2 outstanding=3")) << host.command("status");
    EXPECT_EQ(echo(other, "B"), kEchoPrefix + "B");

    other.close();
    ASSERT_TRUE(host.waitStatus("ok connections=1 outstanding=1")) << host.command("status");
    ASSERT_TRUE(host.waitCount("[test] handle closed", 1)) << host.err();
    EXPECT_EQ(host.count("[test] parked request cancelled"), 2u);
    // The driver hears of the close only after the client's requests are done.
    const std::string log = host.err();
    EXPECT_LT(log.rfind("[test] parked request cancelled"), log.find("[test] handle closed")) << log;

    EXPECT_FALSE(mine->request->done());
    EXPECT_EQ(echo(dev, "A"), kEchoPrefix + "A");
    dev.close();
    ASSERT_TRUE(host.waitCount("[test] handle closed", 2)) << host.err();
    EXPECT_EQ(host.count("[test] parked request cancelled"), 3u);
    EXPECT_TRUE(host.waitStatus("ok connections=0 outstanding=0"));
}

// Frames that put the stream out of step end that connection alone; an unknown
// operation is skipped and the stream goes on.
TEST_F(DriverHostSession, ABadFrameEndsOnlyItsOwnConnection) {
    auto parked = issue(dev, testdriver::kPark, "", 16);
    auto frame = [](uint32_t op, uint64_t tag, uint32_t code, uint32_t capacity, const std::string& input) {
        devframes::RequestHeader h;
        h.operation = op;
        h.tag = tag;
        h.controlCode = code;
        h.inputLength = uint32_t(input.size());
        h.outputCapacity = capacity;
        std::string bytes(devframes::kRequestHeaderSize, '\0');
        devframes::encodeRequest(h, reinterpret_cast<uint8_t*>(bytes.data()));
        return bytes + input;
    };
    std::string badMagic = frame(devframes::kDeviceControl, 1, testdriver::kEcho, 16, "");
    badMagic[0] = 'X';
    std::string overLimit = frame(devframes::kDeviceControl, 1, testdriver::kEcho, 16, "");
    const uint32_t huge = devframes::kMaxFrameData + 1;
    std::memcpy(&overLimit[20], &huge, 4);
    struct Case {
        const char* name;
        std::string bytes;
        bool ends;
        const char* logged;
        size_t cancels;  // parked requests of this connection the end cancels
    };
    const Case cases[] = {
        {"bad magic", badMagic, true, "bad frame (bad magic)", 0},
        {"input over the limit", overLimit, true, "bad frame (input length", 0},
        {"a tag that is outstanding already",
         frame(devframes::kDeviceControl, 5, testdriver::kPark, 16, "") +
             frame(devframes::kDeviceControl, 5, testdriver::kEcho, 16, ""),
         true, "tag 5 is outstanding already", 1},
        {"unknown operation", frame(7, 9, 0, 0, "abc") + frame(devframes::kDeviceControl, 2, testdriver::kEcho, 16, "Z"),
         false, "unknown operation 7 with tag 9 skipped", 0},
    };
    size_t cancelled = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un sun{};
        sun.sun_family = AF_UNIX;
        std::memcpy(sun.sun_path, host.path.c_str(), host.path.size());
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sun), sizeof sun), 0);
        ASSERT_EQ(::send(fd, c.bytes.data(), c.bytes.size(), MSG_NOSIGNAL), ssize_t(c.bytes.size()));
        timeval tv{10, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        std::string got;
        char buf[256];
        for (;;) {
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            got.append(buf, size_t(n));
            if (!c.ends && got.size() >= devframes::kReplyHeaderSize + 9) break;
        }
        if (c.ends) {
            EXPECT_TRUE(got.empty()) << got.size();
        } else {
            ASSERT_EQ(got.size(), devframes::kReplyHeaderSize + 9);
            devframes::ReplyHeader h;
            ASSERT_TRUE(devframes::decodeReply(reinterpret_cast<const uint8_t*>(got.data()), h, nullptr));
            EXPECT_EQ(h.tag, 2u);
            EXPECT_EQ(got.substr(devframes::kReplyHeaderSize), kEchoPrefix + "Z");
        }
        ::close(fd);
        EXPECT_TRUE(host.waitCount(c.logged, 1)) << host.err();
        cancelled += c.cancels;
        EXPECT_TRUE(host.waitCount("[test] parked request cancelled", cancelled)) << host.err();
    }
    EXPECT_FALSE(parked->request->done());
    EXPECT_EQ(echo(dev, "still"), kEchoPrefix + "still");
}

// SIGTERM with requests outstanding on two handles: each is answered as cancelled
// by the host before it closes, the driver hears both closes, and the host ends
// with 0, taking its socket away.
TEST_F(DriverHostSession, SigtermAnswersWhatIsOutstandingAndExitsZero) {
    DeviceInterface other;
    ASSERT_EQ(other.open(host.path), 0);
    auto mine = issue(dev, testdriver::kPark, "", 16);
    auto theirs = issue(other, testdriver::kPark, "", 16);
    ASSERT_TRUE(host.waitStatus("ok connections=2 outstanding=2")) << host.command("status");

    ASSERT_EQ(::kill(host.process.pid(), SIGTERM), 0);
    EXPECT_EQ(host.process.waitExit(testenv::kPatience), std::optional<int>(0)) << host.err();
    for (Call* c : {mine.get(), theirs.get()}) {
        ASSERT_TRUE(c->request->wait(testenv::kPatience));
        // kBrokenPipe would mean the host closed without answering.
        EXPECT_EQ(c->request->error(), deviceerror::kOperationAborted);
        EXPECT_EQ(c->request->status(), devframes::kStatusCancelled);
    }
    EXPECT_EQ(host.count("[test] parked request cancelled"), 2u);
    EXPECT_EQ(host.count("[test] handle closed"), 2u);
    EXPECT_FALSE(std::filesystem::exists(host.path));
}

TEST_F(DriverHostSession, TestControlAnswersItsCommands) {
    struct Case {
        const char* line;
        std::string answer;
    };
    const Case cases[] = {
        {"status", "ok connections=1 outstanding=0 interfaces=" + host.path},
        {"list", "ok devices=0"},
        {"unplug 3", "error unknown command: unplug 3"},
        {"", "error unknown command: "},
    };
    ASSERT_TRUE(host.waitStatus("connections=1"));
    for (const Case& c : cases) EXPECT_EQ(host.command(c.line), c.answer) << c.line;
}

// The control socket keeps a connection for many commands and serves its clients
// each on its own, so one that is slow to finish its line does not hold up
// another; past the most it serves at once it says so. A line as long as the
// largest transfer is read whole; a longer one is refused.
TEST_F(DriverHostSession, TestControlServesClientsAtOnceOverLastingConnections) {
    ASSERT_TRUE(host.waitStatus("connections=1"));
    testenv::UsbControlClient client(host.controlPath());
    EXPECT_EQ(client.command("list"), "ok devices=0");
    EXPECT_EQ(client.command("status").rfind("ok connections=1 ", 0), 0u);  // the same connection
    EXPECT_EQ(client.command("wait urb=1"), "error no USB stack");

    auto rawClient = [&](const std::string& partial) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un sun{};
        sun.sun_family = AF_UNIX;
        std::strncpy(sun.sun_path, host.controlPath().c_str(), sizeof sun.sun_path - 1);
        EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sun), sizeof sun), 0);
        EXPECT_EQ(::send(fd, partial.data(), partial.size(), MSG_NOSIGNAL), ssize_t(partial.size()));
        return fd;
    };
    std::vector<int> slow;
    for (size_t i = 1; i < drvhost::TestControl::kMaxClients; ++i) slow.push_back(rawClient("sta"));
    // The lasting client is the eighth; its answers do not wait for the slow ones.
    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(client.command("list", 2s), "ok devices=0");
    EXPECT_LT(std::chrono::steady_clock::now() - before, 2s);
    testenv::UsbControlClient ninth(host.controlPath());
    EXPECT_EQ(ninth.command("list"), "error busy");
    for (int fd : slow) ::close(fd);
    EXPECT_TRUE(testenv::waitFor([&] { return ninth.command("list") == "ok devices=0"; }));

    const std::string transfer(2 * usbstack::kMaxTransferBytes, 'a');
    EXPECT_EQ(client.command("submit device=1 ep=2 data=" + transfer), "error no USB stack");
    EXPECT_EQ(client.command(std::string(usbstack::kMaxCommandLine + 1, 'a')), "error line too long");
}

// velm3hc records itself as the installed host-controller driver, with its
// version, where the manager reads it: beside another controller's entry, which
// stays as it was, and in the same entry again on the next start. The tests'
// driver is not installed and records nothing.
TEST(DriverHost, Velm3hcRecordsTheInstalledDriversVersionWhereTheManagerReadsIt) {
    const std::string registry = testenv::path("registry-installed");
    std::filesystem::create_directories(registry);
    ScopedEnv reg("VELM_REGISTRY_DIR", registry);
    const std::string classKey = "SYSTEM\\CurrentControlSet\\Control\\Class\\{36fc9e60-c465-11cf-8056-444553540000}";
    auto other = platform::RegistryKey::create(platform::RegistryRoot::LocalMachine, classKey + "\\0000");
    ASSERT_TRUE(other);
    ASSERT_TRUE(other->writeString("MatchingDeviceId", "PCI\\VEN_8086"));
    ASSERT_TRUE(other->writeString("DriverVersion", "9.9"));

    struct Case {
        const char* program;
        std::string version;
    };
    const Case cases[] = {
        {"velm3hc-test", "Unknown"},
        {"velm3hc", kProductVersion},
        {"velm3hc", kProductVersion},  // started again: the same entry
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.program);
        Host host({}, {{"VELM_REGISTRY_DIR", registry}}, c.program);
        ASSERT_TRUE(host.start()) << host.err();
        EXPECT_EQ(Globals::getInstalledDriverVersion(), c.version);
        EXPECT_EQ(host.process.stop(), 0) << host.err();
    }
    auto classEntries = platform::RegistryKey::open(platform::RegistryRoot::LocalMachine, classKey);
    ASSERT_TRUE(classEntries);
    EXPECT_EQ(classEntries->subkeyNames(), (std::vector<std::string>{"0000", "0001"}));
    std::string version;
    ASSERT_TRUE(other->readString("DriverVersion", version));
    EXPECT_EQ(version, "9.9");
}

// A second host beside the first takes the next link index and interface name (the
// manager keeps taking the first); the names of a host that died are taken over.
TEST(DriverHost, ASecondHostTakesTheNextNamesAndADeadHostsNamesAreReused) {
    const std::string links = std::string(std::getenv("VELM_DEVICE_DIR")) + "/links/";
    Host first;
    ASSERT_TRUE(first.start()) << first.err();
    Host second;
    ASSERT_TRUE(second.start()) << second.err();
    EXPECT_EQ(first.path, DeviceInterface::interfaceFolder() + "/0");
    EXPECT_EQ(second.path, DeviceInterface::interfaceFolder() + "/1");
    EXPECT_TRUE(std::filesystem::exists(links + "TESTHC0"));
    EXPECT_TRUE(std::filesystem::exists(links + "TESTHC1"));
    DeviceInterface dev;
    ASSERT_EQ(dev.open(second.path), 0);
    EXPECT_EQ(echo(dev, "2"), kEchoPrefix + "2");
    dev.close();

    // Killed: its socket and link file stay behind.
    ASSERT_EQ(::kill(first.process.pid(), SIGKILL), 0);
    ASSERT_TRUE(first.process.waitExit(testenv::kPatience));
    ASSERT_TRUE(std::filesystem::exists(first.path));
    Host third;
    ASSERT_TRUE(third.start()) << third.err();
    EXPECT_EQ(third.path, DeviceInterface::interfaceFolder() + "/0");
    EXPECT_NE(readFile(links + "TESTHC0").find(std::to_string(third.process.pid())), std::string::npos);
    ASSERT_EQ(dev.open(third.path), 0);
    EXPECT_EQ(echo(dev, "3"), kEchoPrefix + "3");
}

// Only root and the host's own user may open the device: another user's client
// is dropped before any control reaches the driver.
TEST(DriverHost, RefusesAClientOfAnotherUser) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the client as another user";
    if (std::system("command -v setpriv >/dev/null 2>&1") != 0) GTEST_SKIP() << "setpriv is not installed";
    // The other user must reach the socket: folders it may enter, outside the test
    // folder, and a socket it may connect to.
    char shared[] = "/tmp/velm-devices-XXXXXX";
    ASSERT_NE(::mkdtemp(shared), nullptr);
    ::chmod(shared, 0755);
    {
        Host host({"--device-dir", shared});
        ASSERT_TRUE(host.start()) << host.err();
        ASSERT_EQ(::chmod(std::filesystem::path(host.path).parent_path().c_str(), 0755), 0);
        ASSERT_EQ(::chmod(host.path.c_str(), 0666), 0);
        struct Case {
            const char* who;
            std::vector<std::string> prefix;
            std::string printed;  // the client's line holds this
        };
        const Case cases[] = {
            {"another user",
             {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"},
             // The host hangs up at once: the issue or the wait fails as a broken pipe.
             "=109"},
            {"root", {}, "error=0 status=0x00000000 information=8 data=76656c6d74657374\n"},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.who);
            std::vector<std::string> argv = c.prefix;
            argv.insert(argv.end(), {testenv::buildDir() + "/deviceclient", host.path, "0x222004", "64"});
            const auto r = testenv::runProgram(argv, {{"HOME", "/nonexistent"}, {"ASAN_OPTIONS", "detect_leaks=0"}}, 60s);
            EXPECT_NE(r.out.find(c.printed), std::string::npos) << r.out << r.err;
        }
        EXPECT_EQ(host.count("refused uid=65534"), 1u) << host.err();
        EXPECT_EQ(host.count("connection uid=65534"), 0u);
        // The driver hears of root's close after the client has gone.
        EXPECT_TRUE(host.waitCount("[test] handle closed", 1)) << host.err();
    }
    std::filesystem::remove_all(shared);
}

// With --syslog the driver's lines and the host's own go to syslog (daemon
// facility, the driver's error lines as errors), and nothing to standard error.
TEST(DriverHost, LogsToSyslogWhenAsked) {
    // No /dev/null for its streams: the private /dev holds only the log socket.
    const std::string errPath = testenv::path("syslog-host.stderr");
    auto records = testenv::captureSyslog([&] {
        testenv::ChildProcess host({testenv::buildDir() + "/velm3hc-test", "--syslog"},
                                   testenv::ChildOptions().output(errPath + ".out", errPath).inputPipe());
        const std::string path = DeviceInterface::interfaceFolder() + "/0";
        if (!testenv::waitFor([&] { return std::filesystem::exists(path); })) return;
        DeviceInterface dev;
        if (dev.open(path) != 0) return;
        auto refused = issue(dev, 0x22FFFC, "", 16);
        refused->request->wait(testenv::kPatience);
        dev.close();
        host.stop();
    });
    if (!records) GTEST_SKIP() << "no private mount namespace here";
    struct Case {
        const char* priority;
        const char* text;
    };
    const Case cases[] = {
        {"<30>", "listening path="},
        {"<27>", "[velm3] ERROR:DeviceControl(line "},
        {"<30>", "[test] handle closed"},
        {"<30>", "stopped"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        size_t found = 0;
        for (const auto& r : *records)
            if (r.find(c.text) != std::string::npos) {
                ++found;
                EXPECT_EQ(r.rfind(c.priority, 0), 0u) << r;
                EXPECT_NE(r.find("velm3hc-test["), std::string::npos) << r;
            }
        EXPECT_EQ(found, 1u);
    }
    EXPECT_EQ(readFile(errPath), "");
}
