// A user uses devices and groups of a real stand-in hub (over TLS) through the real
// window-less instance and the real command tool, with the real driver in its host
// and with the stand-in driver host: what the hub receives, what reaches the
// driver, the replies of the command tool, the messages the instance logs and the
// client hooks it runs.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "manager/service/WindowsIPCClient.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/DriverHostProcess.h"
#include "tests/support/DriverPeer.h"
#include "tests/support/FileText.h"
#include "tests/support/HubSimProcess.h"
#include "tests/support/ScopedEnv.h"
#include "tests/support/ServiceInstance.h"
#include "tests/support/TestCertificates.h"
#include "tests/support/TestEnv.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

const std::string kSerial = "E2E0000001";
const std::string kHub = "E2E-Hub";

// Free devices 1201 and 1202 in group 1 and 1206 in group 5; 1203 needs the password
// "secret"; 1204 (group 3) is in use by another client; 1205 answers binds as the
// test sets it.
const char* const kDevices =
    "[groups]\n"
    "group = number=1 flags=1 portmask=3 nickname=Desk\n"
    "group = number=2 flags=1 portmask=4\n"
    "group = number=3 flags=3 portmask=8 client_id=other-pc bound_ip=10.0.0.5 hostname=otherpc "
    "bound_uuid=0102030405060708090a0b0c0d0e0f10\n"
    "group = number=4 flags=1 portmask=16\n"
    "group = number=5 flags=1 portmask=32\n"
    "[devices]\n"
    "device = address=1201 vendor_id=0x1234 product_id=0x5678 vendor=Acme product=Disk group=1 serial=SN1\n"
    "device = address=1202 vendor_id=0x1234 product_id=0x5679 vendor=Acme product=Camera group=1\n"
    "device = address=1203 vendor_id=0x2222 product_id=0x0001 product=Vault group=2 password=secret\n"
    "device = address=1204 vendor_id=0x3333 product_id=0x0001 product=Printer group=3 flags=3 "
    "client_id=other-pc bound_ip=10.0.0.5 hostname=otherpc bound_uuid=0102030405060708090a0b0c0d0e0f10\n"
    "device = address=1205 vendor_id=0x4444 product_id=0x0001 product=Fragile group=4\n"
    "device = address=1206 vendor_id=0x5555 product_id=0x0001 product=Scanner group=5\n";

// The md5 of a text as lower-case hex, as the hub expects a password: these are
// fixed values so that the test does not compute them the way the program does.
const std::string kMd5Secret = "5ebe2294ecd0e0f08eab7690d2a6ee69";
const std::string kMd5Nope = "4101bef8794fed986e95dfb54850c68b";
const std::string kMd5Wrong = "2bda2998d9b0ee197da142a0447f6725";
const std::string kMd5Empty = "d41d8cd98f00b204e9800998ecf8427e";

std::string hexOf(const std::string& text) {
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned char c : text) hex += {digits[c >> 4], digits[c & 15]};
    return hex;
}

testenv::RunResult tool(const std::string& request) { return testenv::commandTool({"-t", request}); }

// The command tool reading its command from standard input ("-t -"), as a user
// passes a password that the process list must not show.
testenv::RunResult toolFromStdin(const std::string& request) {
    const std::string out = testenv::path("stdin-tool.out");
    testenv::EnvChanges env = testenv::headless();
    testenv::ChildProcess child({testenv::buildDir() + "/velmmanager", "-t", "-"},
                                testenv::ChildOptions().environment(env).output(out, "").inputPipe());
    child.writeStdin(request.data(), request.size());
    child.closeStdin();
    testenv::RunResult r;
    const auto status = child.waitExit(testenv::kPatience);
    r.exitCode = status ? *status : -1;
    r.out = readFile(out);
    return r;
}

// A command tool run in the background, for a request whose reply waits; each of
// those running at once needs a name of its own. One started ahead of its command
// reads it from standard input ("-t -"): by the time the test sends the command,
// the tool has long started, so the command reaches the instance at once however
// busy the machine is, and no tool's start lies inside another command's wait.
class PendingTool {
public:
    struct Ahead {};
    explicit PendingTool(const std::string& request, const std::string& name = "pending-tool")
        : PendingTool(name, {"-t", request}) {}
    PendingTool(Ahead, const std::string& name) : PendingTool(name, {"-t", "-"}, true) {}
    void send(const std::string& request) {
        child_.writeStdin(request.data(), request.size());
        child_.closeStdin();
    }
    bool running() { return child_.running(); }
    std::optional<int> waitExit(std::chrono::milliseconds deadline) { return child_.waitExit(deadline); }
    std::string out() const { return readFile(out_); }

private:
    PendingTool(const std::string& name, const std::vector<std::string>& args, bool fromStdin = false)
        : out_(testenv::path(name + ".out")) {
        std::vector<std::string> argv{testenv::buildDir() + "/velmmanager"};
        argv.insert(argv.end(), args.begin(), args.end());
        testenv::ChildOptions options = testenv::ChildOptions().environment(testenv::headless()).output(out_, "");
        if (fromStdin) options.inputPipe();
        child_.start(argv, options);
    }

    std::string out_;
    testenv::ChildProcess child_;
};
constexpr PendingTool::Ahead kAhead{};

// The instance, the hub and the driver host of one test.
class DeviceUseEndToEnd : public ::testing::TestWithParam<DriverPeer::Kind> {
protected:
    // The hub named hubName with the devices above (or others), the driver host, and
    // an instance whose settings file holds the hub's address and iniText; returns
    // once the instance has the hub's devices.
    void start(const std::string& name, const std::string& iniText = "", const std::string& hubName = kHub,
               const std::string& devices = kDevices) {
        cert = TestCertificates::selfSigned("e2e-" + name, "e2e-hub");
        hub = std::make_unique<HubSimProcess>("[hub]\nserial = " + kSerial + "\nname = " + hubName +
                                              "\n[listen]\naddress = 127.0.0.1\nport = 0\ntls = 1\ncert = " +
                                              cert.cert + "\nkey = " + cert.key + "\n" + devices);
        ASSERT_TRUE(hub->start()) << hub->logText();
        ASSERT_TRUE(driver->start()) << driver->text();

        const std::string folder = testenv::path("e2e-" + name);
        fs::create_directories(folder);
        ini = folder + "/velm.ini";
        writeFile(ini, "[Settings]\nClientId=e2e-pc\nManualHubs=" + hub->manualHubList() + "\n" + iniText);
        fs::permissions(ini, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
        // A client certificate in place: generating the instance's own RSA key takes
        // seconds under the sanitizers.
        const std::string clientCert = folder + "/velm_client_cert.pem";
        writeFile(clientCert, readFile(cert.combined));
        fs::permissions(clientCert, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
        manager = std::make_unique<testenv::ServiceInstance>("e2e-" + name);
        ASSERT_EQ(manager->settingsPath(), ini);
        ASSERT_TRUE(manager->ready()) << manager->log();

        std::string state;
        ASSERT_TRUE(testenv::waitFor(
            [&] {
                state = tool("GET FULL STATE").out;
                return state.find("1206") != std::string::npos;
            }))
            << state << manager->log() << hub->logText();
        std::smatch m;
        ASSERT_TRUE(std::regex_search(state, m, std::regex("connectionId=\"(\\d+)\""))) << state;
        connectionId = std::stoi(m[1]);
    }

    // hubsim's log lines of one message type received for one address.
    size_t received(int type, uint32_t address) {
        return hub->countLog(
            {"rx ", " type=" + std::to_string(type) + " ", " address=" + std::to_string(address) + " "});
    }
    bool waitReceived(int type, uint32_t address, size_t count = 1,
                      std::chrono::milliseconds deadline = testenv::kPatience) {
        return testenv::waitFor([&] { return received(type, address) >= count; }, deadline);
    }
    // Bind answers (type 42) hubsim sent for the address.
    size_t bindAnswers(uint32_t address) {
        return hub->countLog({"tx ", " type=42 ", " address=" + std::to_string(address) + " "});
    }
    // The payloads of hubsim's received messages of one type for one address.
    std::vector<std::string> payloads(int type, uint32_t address) {
        std::vector<std::string> out;
        for (const auto& l : hub->logLines())
            if (l.rfind("rx ", 0) == 0 && l.find(" type=" + std::to_string(type) + " ") != std::string::npos &&
                l.find(" address=" + std::to_string(address) + " ") != std::string::npos)
                out.push_back(HubSimProcess::field(l, "payload"));
        return out;
    }
    // The driver's local address of a hub device once its bind record reached the
    // driver host, or empty.
    std::string localAddress(uint32_t hubAddress) {
        static const std::regex re("^msg type=42 address=(\\d+) .* hubaddress=(\\d+)");
        std::smatch m;
        for (const auto& l : driver->messages())
            if (std::regex_search(l, m, re) && m[2] == std::to_string(hubAddress)) return m[1];
        return "";
    }
    bool waitBound(uint32_t hubAddress) {
        return testenv::waitFor([&] { return !localAddress(hubAddress).empty(); });
    }
    // The driver host's line numbers of the unbinds (type 8) of a local address.
    std::vector<size_t> unbindLines(const std::string& local) {
        std::vector<size_t> at;
        const auto lines = driver->messages();
        for (size_t i = 0; i < lines.size(); ++i)
            if (lines[i].rfind("msg type=8 address=" + local + " ", 0) == 0) at.push_back(i);
        return at;
    }
    // The hub addresses of the devices the driver carries: bound and not unbound
    // since.
    std::set<uint32_t> carried() {
        static const std::regex bind("^msg type=42 address=(\\d+) .* hubaddress=(\\d+)");
        static const std::regex unbind("^msg type=8 address=(\\d+) ");
        std::map<std::string, uint32_t> byLocal;
        std::set<uint32_t> out;
        std::smatch m;
        for (const auto& l : driver->messages()) {
            if (std::regex_search(l, m, bind)) {
                byLocal[m[1]] = uint32_t(std::stoul(m[2]));
                out.insert(byLocal[m[1]]);
            } else if (std::regex_search(l, m, unbind) && byLocal.count(m[1])) {
                out.erase(byLocal[m[1]]);
            }
        }
        return out;
    }
    // The devices on velm3hc's root-hub ports (its USB stack's own list); the
    // stand-in driver has no ports, and shows what it carries.
    size_t devicesOnThePorts() {
        if (!driver->host()) return carried().size();
        testenv::UsbControlClient control(driver->host()->controlPath());
        const auto devices = control.list();
        return devices ? devices->size() : size_t(-1);
    }
    // The UUID the hub gave this client's link, in the hex form of the hub's
    // control lines: hubsim makes it of the session's number and 0xA5 bytes.
    std::string ourUuid() {
        int session = 0;
        for (const auto& l : hub->logLinesStartingWith("rx "))
            if (HubSimProcess::field(l, "type") == "1") session = std::stoi(HubSimProcess::field(l, "session"));
        std::string bytes(16, char(0xA5));
        for (int i = 0; i < 4; ++i) bytes[size_t(i)] = char((session >> (8 * i)) & 0xFF);
        return hexOf(bytes);
    }
    bool listHas(const std::string& line) { return tool("LIST").out.find(line) != std::string::npos; }
    // The same, asked from this process: a command tool takes seconds to start on a
    // busy machine, more than a use's wait leaves for a poll of its list.
    bool listedNow(const std::string& line) {
        std::string reply;
        wxString error;
        WindowsIPCClient::Options options;
        options.timeout = testenv::kPatience;
        return WindowsIPCClient::sendRequestBytes("LIST", reply, error, options) &&
               (reply + "\n").find(line) != std::string::npos;
    }
    bool logHas(const std::string& text) { return manager->log().find(text) != std::string::npos; }
    size_t logCount(const std::string& text) {
        const std::string log = manager->log();
        size_t n = 0;
        for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
        return n;
    }
    bool waitLog(const std::string& text, std::chrono::milliseconds deadline = testenv::kPatience) {
        return testenv::waitFor([&] { return logHas(text); }, deadline);
    }
    // A request event relayed through the pipe as the service-mode desktop sends it:
    // it answers at once, so a use whose outcome the test reads elsewhere costs no
    // 4 s wait.
    std::string postUse(uint32_t address) {
        return tool("EVT,<QualifiedAddressPayload eventId=\"63\" address=\"" + std::to_string(address) +
                    "\" connectionId=\"" + std::to_string(connectionId) + "\"/>")
            .out;
    }
    std::string postStop(uint32_t address) {
        return tool("EVT,<QualifiedAddressPayload eventId=\"64\" address=\"" + std::to_string(address) +
                    "\" connectionId=\"" + std::to_string(connectionId) + "\"/>")
            .out;
    }
    std::string postUseWithPassword(uint32_t address, const std::string& password) {
        return tool("EVT,<AddressConnIdStringPayload eventId=\"88\" address=\"" + std::to_string(address) +
                    "\" connectionId=\"" + std::to_string(connectionId) + "\" string=\"" + password + "\"/>")
            .out;
    }
    std::string setting(const std::string& key) { return tool("CONFIG_READ_STRING," + key).out; }
    // Switches a misbehaviour of the hub, and waits until its session has it.
    void misbehave(const std::string& kind) {
        const std::vector<std::string> line{"misbehave ", " kind=" + kind};
        const size_t before = hub->countLog(line);
        ASSERT_EQ(hub->command("misbehave " + kind), "ok");
        ASSERT_TRUE(testenv::waitFor([&] { return hub->countLog(line) > before; })) << hub->logText();
    }

    TestCertificates::Pair cert;
    std::unique_ptr<HubSimProcess> hub;
    std::unique_ptr<DriverPeer> driver = DriverPeer::make(GetParam());
    std::unique_ptr<testenv::ServiceInstance> manager;
    std::string ini;
    int connectionId = 0;
};

// Use and stop using a free device: the hub's requests, the bind record and the
// unbind at the driver, the list, and the four client hooks in their three key forms,
// in order, with a failing hook's status in the log.
TEST_P(DeviceUseEndToEnd, AFreeDeviceIsUsedAndGivenBackWithItsHooks) {
    const std::string hooks = testenv::path("e2e-hooks.out");
    start("free", "[Events]\n"
                  "onClientBeforeBind." + kSerial + "=echo before-bind >> " + hooks + "\n"
                  "onClientAfterBind.1234.5678=echo after-bind >> " + hooks + "\n"
                  "onClientBeforeUnbind.1234.5678.1201." + kSerial + "=echo before-unbind >> " + hooks + "\n"
                  "onClientAfterUnbind.1234.5678.1201." + kSerial + "=echo after-unbind 1201 >> " + hooks +
                  "; exit 3\n");

    const auto use = tool("CONNECT DEVICE," + kHub + ".1201");
    EXPECT_EQ(use.out, "OK\n");
    EXPECT_EQ(use.exitCode, 0);
    EXPECT_EQ(received(28, 1201), 1u) << hub->logText();
    ASSERT_TRUE(waitBound(1201)) << driver->text();
    EXPECT_NE(driver->count({"msg type=42 ", "connection=" + std::to_string(connectionId) + " hubaddress=1201"}), 0u);
    const std::string list = tool("LIST").out;
    EXPECT_NE(list.find("Disk (" + kHub + ".1201) (In-use by you)\n"), std::string::npos) << list;
    EXPECT_NE(list.find("Camera (" + kHub + ".1202) \n"), std::string::npos) << list;

    const std::string local = localAddress(1201);
    const auto stop = tool("DISCONNECT DEVICE," + kHub + ".1201");
    EXPECT_EQ(stop.out, "OK\n");
    EXPECT_EQ(stop.exitCode, 0);
    EXPECT_EQ(received(38, 1201), 1u) << hub->logText();
    EXPECT_TRUE(testenv::waitFor([&] { return unbindLines(local).size() == 1; })) << driver->text();
    EXPECT_TRUE(testenv::waitFor([&] { return tool("LIST").out.find("In-use by you") == std::string::npos; }));

    ASSERT_TRUE(waitLog("returned 3")) << manager->log();
    EXPECT_EQ(readFile(hooks), "before-bind\nafter-bind\nbefore-unbind\nafter-unbind 1201\n");
    EXPECT_TRUE(logHas("Executed /Events/onClientAfterUnbind.1234.5678.1201." + kSerial +
                       " \"echo after-unbind 1201 >> " + hooks + "; exit 3\" returned 3"))
        << manager->log();
}

// Passwords: typed through standard input, saved in the settings, wrong, refused and
// empty. The hub gets the md5 text of the password; a password the hub refused is
// never sent again on its own.
TEST_P(DeviceUseEndToEnd, PasswordsReachTheHubAsTheirMd5Text) {
    start("password");

    // Typed: the command tool reads the command from standard input.
    const auto typed = toolFromStdin("CONNECT DEVICE," + kHub + ".1203,secret\n");
    EXPECT_EQ(typed.out, "OK\n") << manager->log();
    EXPECT_EQ(typed.exitCode, 0);
    EXPECT_EQ(received(28, 1203), 0u);
    ASSERT_EQ(payloads(68, 1203).size(), 1u) << hub->logText();
    EXPECT_EQ(payloads(68, 1203)[0].substr(0, 64), hexOf(kMd5Secret));
    EXPECT_TRUE(waitBound(1203)) << driver->text();
    EXPECT_EQ(tool("DISCONNECT DEVICE," + kHub + ".1203").out, "OK\n");

    // Saved: a plain use is answered "password needed", and the saved one goes out.
    EXPECT_EQ(tool("CONFIG_WRITE_STRING,/General/PresavedPasswords," + kSerial + ".1203,secret").out, "OK\n");
    EXPECT_EQ(tool("CONNECT DEVICE," + kHub + ".1203").out, "OK\n") << manager->log() << hub->logText();
    EXPECT_EQ(received(28, 1203), 1u);
    ASSERT_EQ(payloads(68, 1203).size(), 2u) << hub->logText();
    EXPECT_EQ(payloads(68, 1203)[1].substr(0, 64), hexOf(kMd5Secret));
    EXPECT_TRUE(logHas("Sending presaved password for device 1203 on connection " + std::to_string(connectionId)))
        << manager->log();
    EXPECT_TRUE(testenv::waitFor([&] { return driver->count({"msg type=42 ", "hubaddress=1203"}) == 2; }))
        << driver->text();
    EXPECT_EQ(tool("DISCONNECT DEVICE," + kHub + ".1203").out, "OK\n");

    struct Case {
        const char* name;
        std::string saved;               // "/General/PresavedPasswords"
        std::string wrongResult;         // what the hub answers a wrong password
        bool typed;                      // a typed password, else a plain use
        std::string password;            // the typed password
        std::string md5;                 // what goes out as type 68
        size_t answers;                  // bind answers the hub sends in all
        std::string logged;              // a text the instance logs, or empty
    };
    const Case cases[] = {
        {"a wrong typed password is not authorised", "", "-3", true, "wrong", kMd5Wrong, 1,
         "You are not authorized to access this device."},
        {"a saved password the hub refuses is not sent again", kSerial + ".1203,nope", "-7", false, "", kMd5Nope, 2,
         ""},
        {"an empty typed password is sent as the md5 of nothing", "", "-3", true, "", kMd5Empty, 1, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(hub->command("device address=1203 wrong_password_result=" + c.wrongResult), "ok");
        ASSERT_EQ(tool("CONFIG_WRITE_STRING,/General/PresavedPasswords," + c.saved).out, "OK\n");
        const size_t sent = payloads(68, 1203).size();
        const size_t answered = bindAnswers(1203);
        EXPECT_EQ(c.typed ? postUseWithPassword(1203, c.password) : postUse(1203), "OK\n");
        ASSERT_TRUE(testenv::waitFor([&] { return bindAnswers(1203) >= answered + c.answers; }))
            << hub->logText() << manager->log();
        if (!c.logged.empty()) {
            EXPECT_TRUE(waitLog(c.logged)) << manager->log();
        }
        // Nothing more goes out by itself.
        EXPECT_FALSE(testenv::waitFor([&] { return payloads(68, 1203).size() > sent + 1; }, 1500ms))
            << hub->logText();
        const auto all = payloads(68, 1203);
        ASSERT_EQ(all.size(), sent + 1) << hub->logText();
        EXPECT_EQ(all.back().substr(0, 64), hexOf(c.md5));
        EXPECT_EQ(bindAnswers(1203), answered + c.answers) << hub->logText();
    }
    // Bound only by the two accepted passwords.
    EXPECT_EQ(driver->count({"msg type=42 ", "hubaddress=1203"}), 2u) << driver->text();
}

// A device in use by another client: the command answers "FAILED" after its wait
// (exit code 1) while other requests are still answered, the use waits, and the
// device is used by itself once the hub reports it free. Stopping the whole program
// with devices in use unbinds them at the driver before it logs out.
TEST_P(DeviceUseEndToEnd, ABusyDeviceIsUsedOnceFreeAndTheStopUnbindsBeforeTheLogout) {
    start("busy");
    ASSERT_EQ(tool("CONNECT DEVICE," + kHub + ".1201").out, "OK\n") << manager->log();

    const auto asked = std::chrono::steady_clock::now();
    PendingTool waiting("CONNECT DEVICE," + kHub + ".1204");
    ASSERT_TRUE(waitReceived(28, 1204)) << hub->logText();
    // The wait holds only its own connection: EXIT is answered meanwhile, and the
    // service's instance goes on running. EXIT goes straight from this process: a
    // second command tool's start under the sanitizers on a busy machine can take
    // longer than the whole wait.
    std::string exitReply;
    wxString exitError;
    WindowsIPCClient::Options options;
    options.timeout = testenv::kPatience;
    EXPECT_TRUE(WindowsIPCClient::sendRequestBytes("EXIT", exitReply, exitError, options)) << exitError;
    EXPECT_EQ(exitReply, "OK");
    EXPECT_TRUE(waiting.running());
    const auto code = waiting.waitExit(testenv::kPatience);
    EXPECT_EQ(code, std::optional<int>(1));
    EXPECT_EQ(waiting.out(), "FAILED\n");
    EXPECT_GE(std::chrono::steady_clock::now() - asked, 3900ms);
    EXPECT_TRUE(manager->process().running());
    EXPECT_TRUE(localAddress(1204).empty());

    // Freed by its user: the manager asks again by itself.
    ASSERT_EQ(hub->command("device address=1204 flags=1"), "ok");
    ASSERT_TRUE(waitReceived(28, 1204, 2)) << hub->logText() << manager->log();
    ASSERT_TRUE(waitBound(1204)) << driver->text();
    EXPECT_EQ(received(28, 1204), 2u);

    const std::string first = localAddress(1201), second = localAddress(1204);
    EXPECT_EQ(tool("STOP_SVC").out, "OK\n");
    EXPECT_EQ(manager->process().waitExit(testenv::kPatience), std::optional<int>(0)) << manager->log();
    const auto lines = driver->messages();
    size_t logout = lines.size();
    for (size_t i = 0; i < lines.size(); ++i)
        if (lines[i].rfind("msg type=6 ", 0) == 0) logout = std::min(logout, i);
    ASSERT_LT(logout, lines.size()) << driver->text();
    for (const std::string& local : {first, second}) {
        SCOPED_TRACE(local);
        const auto unbinds = unbindLines(local);
        ASSERT_EQ(unbinds.size(), 1u) << driver->text();
        EXPECT_LT(unbinds[0], logout) << driver->text();
    }
}

// The user's last request wins. A use of a device or group this machine already
// holds is answered "OK" and never waits for it to become free (the hub answers
// "busy"), and a stop drops the use that waits for a busy device: nothing takes
// back what the user has just given up. Each free record posts its waiting use
// before a later request is read, so the sentinel use at the end reaches the hub
// after any use that should not have gone.
TEST_P(DeviceUseEndToEnd, TheUsersLastRequestWins) {
    start("last-request");
    const std::string boundLine = "Device 1201 BOUND to connection " + std::to_string(connectionId);
    const auto bounds = [&] {
        const std::string log = manager->log();
        size_t n = 0;
        for (size_t at = log.find(boundLine); at != std::string::npos; at = log.find(boundLine, at + 1)) ++n;
        return n;
    };

    // A device: used, asked for again, given back.
    ASSERT_EQ(tool("CONNECT DEVICE," + kHub + ".1201").out, "OK\n") << manager->log();
    ASSERT_TRUE(waitBound(1201)) << driver->text();
    const auto second = tool("CONNECT DEVICE," + kHub + ".1201");
    EXPECT_EQ(second.out, "OK\n") << manager->log();
    EXPECT_EQ(second.exitCode, 0);
    EXPECT_EQ(tool("DISCONNECT DEVICE," + kHub + ".1201").out, "OK\n");
    // A use with a password goes to the hub as it is, and its "busy" finds the
    // device held here.
    ASSERT_EQ(toolFromStdin("CONNECT DEVICE," + kHub + ".1203,secret\n").out, "OK\n") << manager->log();
    EXPECT_EQ(toolFromStdin("CONNECT DEVICE," + kHub + ".1203,secret\n").out, "OK\n") << manager->log();
    EXPECT_EQ(tool("DISCONNECT DEVICE," + kHub + ".1203").out, "OK\n");

    // A group: the same.
    ASSERT_EQ(tool("CONNECT GROUP," + kHub + ".5").out, "OK\n") << manager->log();
    ASSERT_TRUE(waitBound(1206)) << driver->text();
    EXPECT_EQ(tool("CONNECT GROUP," + kHub + ".5").out, "OK\n") << manager->log();
    EXPECT_EQ(tool("DISCONNECT GROUP," + kHub + ".5").out, "OK\n");

    // Another client's device: the use waits for it, then the user stops it (the
    // service instance takes it from the other client, as the user asked). The
    // use of 1202 is answered after the hub's "busy", so the use waits by then.
    EXPECT_EQ(postUse(1204), "OK\n");
    ASSERT_EQ(tool("CONNECT DEVICE," + kHub + ".1202").out, "OK\n") << manager->log();
    ASSERT_EQ(bindAnswers(1204), 1u) << hub->logText();
    EXPECT_EQ(tool("DISCONNECT DEVICE," + kHub + ".1204").out, "OK\n") << manager->log() << hub->logText();

    // The sentinel.
    ASSERT_EQ(tool("CONNECT DEVICE," + kHub + ".1205").out, "OK\n") << manager->log();
    EXPECT_EQ(received(28, 1201), 1u) << hub->logText();
    EXPECT_EQ(bounds(), 1u) << manager->log();
    EXPECT_EQ(received(79, 5), 1u) << hub->logText();
    EXPECT_EQ(received(28, 1204), 1u) << hub->logText();
    EXPECT_EQ(payloads(68, 1203).size(), 2u) << hub->logText();
    EXPECT_EQ(received(28, 1203), 0u) << hub->logText();
    const std::string list = tool("LIST").out;
    for (const std::string& device :
         {"Disk (" + kHub + ".1201) \n", "Printer (" + kHub + ".1204) \n", "Fragile (" + kHub + ".1205) (In-use by you)\n"})
        EXPECT_NE(list.find(device), std::string::npos) << device << list;
}

// The hub is slow to answer uses: it holds every bind, and answers the requests
// after it first. A stop of a device or group whose use is still on its way wins:
// the stop answers "OK" and the use "FAILED", and the bind the hub then makes is
// undone at once, with the log lines and the hooks of any stop, and with one
// unbind. A use after such a stop wins in turn, and its bind stands.
TEST_P(DeviceUseEndToEnd, AStopWinsOverAUseStillOnItsWay) {
    const std::string hooks = testenv::path("e2e-late-hooks.out");
    start("late-bind", "[Events]\n"
                       "onClientBeforeBind.1234.5678=echo before-bind >> " + hooks + "\n"
                       "onClientAfterBind.1234.5678=echo after-bind >> " + hooks + "\n"
                       "onClientBeforeUnbind.1234.5678=echo before-unbind >> " + hooks + "\n"
                       "onClientAfterUnbind.1234.5678=echo after-unbind >> " + hooks + "\n");
    const std::string id = std::to_string(connectionId);
    // The hub holds the bind of a use, and the user stops it: the stop answers "OK"
    // at once, the use "FAILED".
    const auto stopWhileTheHubBinds = [&](const std::string& what, int bindType, uint32_t target) {
        const size_t held = hub->countLog({"misbehave ", " kind=hold_binds"});
        ASSERT_EQ(hub->command("misbehave hold_binds"), "ok");
        ASSERT_TRUE(testenv::waitFor([&] { return hub->countLog({"misbehave ", " kind=hold_binds"}) > held; }));
        // Started ahead: the stop, not the use's own wait, ends the use.
        PendingTool stop(kAhead, "late-stop");
        PendingTool use("CONNECT " + what, "late-use");
        ASSERT_TRUE(waitReceived(bindType, target)) << hub->logText();
        stop.send("DISCONNECT " + what);
        EXPECT_EQ(stop.waitExit(testenv::kPatience), std::optional<int>(0)) << manager->log();
        EXPECT_EQ(stop.out(), "OK\n");
        EXPECT_EQ(use.waitExit(testenv::kPatience), std::optional<int>(1));
        EXPECT_EQ(use.out(), "FAILED\n");
    };

    // A device.
    stopWhileTheHubBinds("DEVICE," + kHub + ".1201", 28, 1201);
    ASSERT_EQ(hub->command("misbehave release_binds"), "ok");
    const std::string why = " is released: its use was stopped before the hub bound it";
    EXPECT_TRUE(waitLog("Device 1201 of connection " + id + why)) << manager->log();
    EXPECT_TRUE(waitLog("Device 1201 UNBOUND from connection " + id)) << manager->log();
    EXPECT_TRUE(testenv::waitFor([&] { return listHas("Disk (" + kHub + ".1201) \n"); })) << tool("LIST").out;
    EXPECT_TRUE(testenv::waitFor([&] { return carried().empty() && devicesOnThePorts() == 0; })) << driver->text();
    const std::string everyHook = "before-bind\nafter-bind\nbefore-unbind\nafter-unbind\n";
    EXPECT_TRUE(testenv::waitFor([&] { return readFile(hooks) == everyHook; })) << readFile(hooks) << manager->log();
    EXPECT_EQ(received(38, 1201), 1u) << hub->logText();
    // The stop leaves no trace on the machine: the driver was never given the
    // device to plug in, nor an unbind of it.
    EXPECT_EQ(driver->count({"msg type=42 "}), 0u) << driver->text();
    EXPECT_EQ(driver->count({"msg type=8 "}), 0u) << driver->text();
    EXPECT_EQ(driver->text().find("PortOperation"), std::string::npos) << driver->text();

    // Stopped, then used again before the hub answers: the last request is the use.
    stopWhileTheHubBinds("DEVICE," + kHub + ".1202", 28, 1202);
    PendingTool again("CONNECT DEVICE," + kHub + ".1202", "late-again");
    ASSERT_TRUE(waitReceived(28, 1202, 2)) << hub->logText();
    ASSERT_EQ(hub->command("misbehave release_binds"), "ok");
    EXPECT_EQ(again.waitExit(testenv::kPatience), std::optional<int>(0)) << manager->log();
    EXPECT_EQ(again.out(), "OK\n");
    ASSERT_TRUE(testenv::waitFor([&] { return bindAnswers(1202) == 2; })) << hub->logText();

    // A group: it is given back, and none of its devices is used.
    stopWhileTheHubBinds("GROUP," + kHub + ".5", 79, 5);
    ASSERT_EQ(hub->command("misbehave release_binds"), "ok");
    EXPECT_TRUE(waitLog("Group 5 of connection " + id + why)) << manager->log();
    ASSERT_TRUE(waitReceived(81, 5)) << hub->logText();

    // The sentinel: a use asked now reaches the hub after anything the answers
    // above set going (a wrong unbind of 1202, a use of the group's device).
    ASSERT_EQ(tool("CONNECT DEVICE," + kHub + ".1205").out, "OK\n") << manager->log();
    EXPECT_EQ(received(38, 1202), 0u) << hub->logText();
    EXPECT_EQ(received(28, 1206), 0u) << hub->logText();
    EXPECT_EQ(received(81, 5), 1u) << hub->logText();
    EXPECT_TRUE(testenv::waitFor([&] { return carried() == std::set<uint32_t>{1202, 1205}; })) << driver->text();
    EXPECT_TRUE(testenv::waitFor([&] { return devicesOnThePorts() == 2; })) << driver->text();
    const std::string list = tool("LIST").out;
    for (const std::string& line : {"Disk (" + kHub + ".1201) \n", "Camera (" + kHub + ".1202) (In-use by you)\n",
                                    "Scanner (" + kHub + ".1206) \n", "(" + kHub + ".5) \n"})
        EXPECT_NE(list.find(line), std::string::npos) << line << list;
}

// The hub closes its link while this machine uses a device and a group of it. The
// connection stays in the list until the keepalive watch closes it, with records
// that show both in use here, but nothing is held through a link that has ended:
// a use asked then answers "FAILED" at once and asks nobody. Once the hub is back
// on a new link, a use binds the device once, on that link.
TEST_P(DeviceUseEndToEnd, AUseThroughALinkThatHasEndedIsNoUseOfWhatItHeld) {
    // The watch looks at the link a whole period after its last keepalive: long
    // enough for the test to ask while the ended link is still listed.
    start("ended-link", "[Transport]\nKeepAlivePeriod=6\n");
    ASSERT_EQ(tool("CONNECT DEVICE," + kHub + ".1201").out, "OK\n") << manager->log();
    ASSERT_EQ(tool("CONNECT GROUP," + kHub + ".5").out, "OK\n") << manager->log();
    ASSERT_TRUE(waitBound(1201) && waitBound(1206)) << driver->text();
    PendingTool device(kAhead, "ended-device"), group(kAhead, "ended-group");

    const auto keepalives = [&] { return hub->countLog({"rx ", " type=12 "}); };
    const size_t before = keepalives();
    ASSERT_TRUE(testenv::waitFor([&] { return keepalives() > before; }, 30s)) << hub->logText();
    ASSERT_EQ(hub->command("misbehave close_mid_frame"), "ok");
    const std::string id = std::to_string(connectionId);
    // A plain link ends gracefully, a TLS one with the stream's unexpected end.
    ASSERT_TRUE(testenv::waitFor([&] {
        return logHas("Connection " + id + " remotely disconnected gracefully (rx)") ||
               logHas("Connection " + id + " SSL error (rx)");
    }))
        << manager->log();
    device.send("CONNECT DEVICE," + kHub + ".1201");
    group.send("CONNECT GROUP," + kHub + ".5");
    EXPECT_EQ(device.waitExit(testenv::kPatience), std::optional<int>(1)) << manager->log();
    EXPECT_EQ(device.out(), "FAILED\n");
    EXPECT_EQ(group.waitExit(testenv::kPatience), std::optional<int>(1)) << manager->log();
    EXPECT_EQ(group.out(), "FAILED\n");
    EXPECT_TRUE(logHas("Device 1201 of connection " + id + " is not used: the link to its hub has ended"))
        << manager->log();
    EXPECT_TRUE(logHas("Group 5 of connection " + id + " is not used: the link to its hub has ended"))
        << manager->log();

    // The hub frees what the ended link held, as a hub does when its client goes;
    // once the watch has closed the ended link, the instance looks for the hub
    // again and finds it on a new link.
    const std::string nobody = " client_id= bound_ip=0.0.0.0 bound_uuid=" + std::string(32, '0');
    ASSERT_EQ(hub->command("device address=1201 flags=1" + nobody), "ok");
    ASSERT_EQ(hub->command("device address=1206 flags=1" + nobody), "ok");
    ASSERT_EQ(hub->command("group number=5 flags=1" + nobody), "ok");
    ASSERT_TRUE(testenv::waitFor([&] { return !listHas(kHub); }, 30s)) << tool("LIST").out << manager->log();
    EXPECT_TRUE(testenv::waitFor([&] { return carried().empty() && devicesOnThePorts() == 0; })) << driver->text();
    // A refresh (as the window's) finds the hub again once the ended link has gone
    // from the connection list as well.
    ASSERT_TRUE(testenv::waitFor(
        [&] {
            if (listHas("Disk (" + kHub + ".1201) \n")) return true;
            tool("EVT,<EmptyPayload eventId=\"108\"/>");
            return false;
        },
        30s))
        << tool("LIST").out << manager->log();
    ASSERT_EQ(tool("CONNECT DEVICE," + kHub + ".1201").out, "OK\n") << manager->log() << hub->logText();
    EXPECT_EQ(received(28, 1201), 2u) << hub->logText();
    EXPECT_EQ(hub->countLog({"rx ", " session=2 ", " type=28 ", " address=1201 "}), 1u) << hub->logText();
    EXPECT_TRUE(testenv::waitFor([&] { return carried() == std::set<uint32_t>{1201}; })) << driver->text();
    EXPECT_TRUE(listHas("Disk (" + kHub + ".1201) (In-use by you)\n")) << tool("LIST").out;
}

// A record of the hub that shows a device or group in use by this client, when no
// bind of ours made it (the hub never answered one, or the record outlived the
// link that did): nothing is in use, so a use goes to the hub as any use, and it
// fails while the hub holds the device. Freed, the device and group are used.
TEST_P(DeviceUseEndToEnd, TheHubsRecordAloneHoldsNothingHere) {
    start("record-alone");
    const std::string us = " client_id=e2e-pc bound_ip=127.0.0.1 bound_uuid=" + ourUuid();
    ASSERT_EQ(hub->command("device address=1201 flags=3" + us), "ok");
    ASSERT_EQ(hub->command("group number=5 flags=3" + us), "ok");
    ASSERT_TRUE(testenv::waitFor([&] {
        return listHas("Disk (" + kHub + ".1201) (In-use by you)\n") && listHas("(" + kHub + ".5) (In-use by you)\n");
    }))
        << tool("LIST").out << hub->logText();

    PendingTool device("CONNECT DEVICE," + kHub + ".1201", "alone-device");
    PendingTool group("CONNECT GROUP," + kHub + ".5", "alone-group");
    EXPECT_EQ(device.waitExit(testenv::kPatience), std::optional<int>(1));
    EXPECT_EQ(device.out(), "FAILED\n");
    EXPECT_EQ(group.waitExit(testenv::kPatience), std::optional<int>(1));
    EXPECT_EQ(group.out(), "FAILED\n");
    EXPECT_EQ(received(28, 1201), 1u) << hub->logText();
    EXPECT_EQ(received(79, 5), 1u) << hub->logText();
    EXPECT_TRUE(carried().empty()) << driver->text();
    EXPECT_EQ(devicesOnThePorts(), 0u) << driver->text();

    // Freed at the hub, both are used as the uses that waited for them.
    const std::string nobody = " client_id= bound_ip=0.0.0.0 bound_uuid=" + std::string(32, '0');
    ASSERT_EQ(hub->command("device address=1201 flags=1" + nobody), "ok");
    ASSERT_EQ(hub->command("group number=5 flags=1" + nobody), "ok");
    ASSERT_TRUE(waitBound(1201) && waitBound(1206)) << driver->text() << manager->log() << hub->logText();
    EXPECT_TRUE(testenv::waitFor([&] { return carried() == std::set<uint32_t>{1201, 1206}; })) << driver->text();
    EXPECT_TRUE(testenv::waitFor([&] {
        return listHas("Disk (" + kHub + ".1201) (In-use by you)\n") && listHas("(" + kHub + ".5) (In-use by you)\n");
    }))
        << tool("LIST").out;
}

// A use right after a stop of a device or group this machine holds, before the hub
// answered the stop: the stop lets it go, so the use is no use of something held
// here; it goes to the hub after the stop, and it is the last word. The hub
// answers late, either in order (it holds the stop and the use, and answers the
// stop first) or the use first ("busy": the use waits until the stop frees it); a
// stop it refuses leaves the device held, and the use finds it so.
TEST_P(DeviceUseEndToEnd, AUseRightAfterAStopWins) {
    start("use-after-stop");
    ASSERT_EQ(tool("CONNECT DEVICE," + kHub + ".1201").out, "OK\n") << manager->log();
    ASSERT_EQ(tool("CONNECT GROUP," + kHub + ".5").out, "OK\n") << manager->log();
    ASSERT_TRUE(waitBound(1201) && waitBound(1206)) << driver->text();
    const std::string kRefusedStop = "There was an error unsharing this device";

    struct Case {
        const char* name;
        bool group;     // group 5, else device 1201
        bool inOrder;   // else the hub answers the use before the stop
        bool refused;   // the hub refuses the stop
    };
    const Case cases[] = {
        {"device, in order", false, true, false},
        {"device, the use answered first", false, false, false},
        {"device, the stop refused, in order", false, true, true},
        {"device, the stop refused after the use's busy", false, false, true},
        {"group, in order", true, true, false},
        {"group, the use answered first", true, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string what = c.group ? "GROUP," + kHub + ".5" : "DEVICE," + kHub + ".1201";
        const uint32_t target = c.group ? 5 : 1201;
        const int stopType = c.group ? 81 : 38, useType = c.group ? 79 : 28;
        const auto useAnswers = [&] {
            return c.group ? hub->countLog({"tx ", " type=80 "}) : bindAnswers(1201);
        };
        if (c.refused) {
            ASSERT_EQ(hub->command("device address=1201 unbind_result=-1"), "ok");
        }
        const size_t stops = received(stopType, target), uses = received(useType, target);
        const size_t answered = useAnswers(), refusals = logCount(kRefusedStop);
        // Both command tools are started before the hub holds anything: between
        // the stop and the hub's late answer, which the stop's command waits for,
        // lie only the steps of the test, not a command tool's start.
        PendingTool use(kAhead, "use-after");
        std::optional<PendingTool> stop;
        if (!c.refused) stop.emplace(kAhead, "stop-first");
        misbehave("hold_unbinds");
        if (c.inOrder) misbehave("hold_binds");

        // A refused stop never answers its command: it is posted as the
        // service-mode desktop posts it.
        if (c.refused) {
            EXPECT_EQ(postStop(1201), "OK\n");
        } else {
            stop->send("DISCONNECT " + what);
        }
        ASSERT_TRUE(waitReceived(stopType, target, stops + 1)) << hub->logText();
        use.send("CONNECT " + what);
        ASSERT_TRUE(waitReceived(useType, target, uses + 1)) << hub->logText() << manager->log();
        if (!c.inOrder) {
            ASSERT_TRUE(testenv::waitFor([&] { return useAnswers() > answered; })) << hub->logText();
        }
        EXPECT_TRUE(use.running()) << use.out();

        misbehave("release_unbinds");
        if (c.inOrder) misbehave("release_binds");
        EXPECT_EQ(use.waitExit(testenv::kPatience), std::optional<int>(0)) << manager->log() << hub->logText();
        EXPECT_EQ(use.out(), "OK\n");
        if (stop) {
            EXPECT_EQ(stop->waitExit(testenv::kPatience), std::optional<int>(0));
            EXPECT_EQ(stop->out(), "OK\n");
        }
        if (c.refused) {
            EXPECT_TRUE(testenv::waitFor([&] { return logCount(kRefusedStop) > refusals; })) << manager->log();
            ASSERT_EQ(hub->command("device address=1201 unbind_result=0"), "ok");
        }
        EXPECT_TRUE(listHas(c.group ? "(" + kHub + ".5) (In-use by you)\n" : "Disk (" + kHub + ".1201) (In-use by you)\n"))
            << tool("LIST").out;
        EXPECT_EQ(received(stopType, target), stops + 1) << hub->logText();
        EXPECT_TRUE(testenv::waitFor([&] { return carried() == std::set<uint32_t>{1201, 1206}; })) << driver->text();
        EXPECT_TRUE(testenv::waitFor([&] { return devicesOnThePorts() == 2; })) << driver->text();
    }
}

// A stop posted straight to the hub link (as the service-mode desktop may relay
// it) while the hub still holds the bind of a use: the hub reads the bind first
// and then the stop, which lets the device go; nothing more is sent, and the use
// answers "FAILED".
TEST_P(DeviceUseEndToEnd, AStopPostedStraightAcrossAUseUnbindsOnce) {
    start("straight-stop");
    misbehave("hold_binds");
    misbehave("hold_unbinds");
    PendingTool stop(kAhead, "crossed-stop");
    PendingTool use("CONNECT DEVICE," + kHub + ".1202", "crossed-use");
    ASSERT_TRUE(waitReceived(28, 1202)) << hub->logText();
    stop.send("EVT,<QualifiedAddressPayload eventId=\"17\" address=\"1202\" connectionId=\"" +
              std::to_string(connectionId) + "\"/>");
    EXPECT_EQ(stop.waitExit(testenv::kPatience), std::optional<int>(0));
    EXPECT_EQ(stop.out(), "OK\n");
    ASSERT_TRUE(waitReceived(38, 1202)) << hub->logText();
    misbehave("release_binds");
    misbehave("release_unbinds");
    EXPECT_EQ(use.waitExit(testenv::kPatience), std::optional<int>(1));
    EXPECT_EQ(use.out(), "FAILED\n");
    EXPECT_TRUE(waitLog("Device 1202 UNBOUND from connection " + std::to_string(connectionId))) << manager->log();

    // The sentinel: a use asked now reaches the hub after any unbind the answers
    // above set going.
    ASSERT_EQ(tool("CONNECT DEVICE," + kHub + ".1205").out, "OK\n") << manager->log();
    EXPECT_EQ(received(38, 1202), 1u) << hub->logText();
    EXPECT_TRUE(listHas("Camera (" + kHub + ".1202) \n")) << tool("LIST").out;
    EXPECT_TRUE(testenv::waitFor([&] { return carried() == std::set<uint32_t>{1205}; })) << driver->text();
    EXPECT_TRUE(testenv::waitFor([&] { return devicesOnThePorts() == 1; })) << driver->text();
}

// Without a driver a use with a password asks nothing of the hub, as a use without
// one: the hub would bind the device with nothing to carry it.
TEST_P(DeviceUseEndToEnd, WithoutADriverAUseWithAPasswordAsksTheHubNothing) {
    start("password-no-driver");
    driver->stop();
    EXPECT_EQ(postUseWithPassword(1203, "secret"), "OK\n");
    ASSERT_TRUE(waitLog("driver is not available")) << manager->log();
    // The sentinel: a power cycle goes to the hub after anything the use sent.
    EXPECT_EQ(tool("POWER CYCLE," + kHub + ".1201").out, "OK\n");
    ASSERT_TRUE(waitReceived(51, 1201)) << hub->logText();
    EXPECT_TRUE(payloads(68, 1203).empty()) << hub->logText();
    EXPECT_EQ(bindAnswers(1203), 0u) << hub->logText();
    EXPECT_FALSE(logHas("is released")) << manager->log();
    EXPECT_TRUE(listHas("Vault (" + kHub + ".1203) \n")) << tool("LIST").out;
}

// The hub's refusals come back as the user's messages (the window-less instance logs
// them) and none of them reaches the driver; a kick-off is logged with the device's
// name.
TEST_P(DeviceUseEndToEnd, RefusalsAreLoggedAndNeverReachTheDriver) {
    start("refusals");
    struct Case {
        const char* name;
        bool group;          // group 4, else its device 1205
        std::string result;  // hubsim's answer to the bind
        std::string message;
    };
    const Case cases[] = {
        {"device: error", false, "-1", "There was an error using this device.\n"},
        {"device: group not owned", false, "-8", "You do not own the group containing this device."},
        {"device: not authorised", false, "-3", "You are not authorized to access this device."},
        {"group: error", true, "-1", "There was an error using this group.\n"},
        {"group: not authorised", true, "-3", "You are not authorized to access this group."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A group's answer carries the group in its payload; only group 4 is asked for here.
        const auto answers = [&] {
            return c.group ? hub->countLog({"tx ", " type=80 "}) : bindAnswers(1205);
        };
        ASSERT_EQ(hub->command((c.group ? "group number=4" : "device address=1205") + std::string(" bind_result=") +
                               c.result),
                  "ok");
        const size_t answered = answers();
        EXPECT_EQ(c.group ? tool("EVT,<QualifiedGroupPayload eventId=\"65\" group=\"4\" connectionId=\"" +
                                 std::to_string(connectionId) + "\"/>")
                                .out
                          : postUse(1205),
                  "OK\n");
        ASSERT_TRUE(testenv::waitFor([&] { return answers() > answered; })) << hub->logText();
        EXPECT_TRUE(waitLog(c.message)) << manager->log();
    }
    // An unbind the hub refuses.
    ASSERT_EQ(hub->command("device address=1206 unbind_result=-1"), "ok");
    EXPECT_EQ(postUse(1206), "OK\n");
    ASSERT_TRUE(waitBound(1206)) << driver->text() << manager->log();
    EXPECT_EQ(postStop(1206), "OK\n");
    ASSERT_TRUE(waitReceived(38, 1206)) << hub->logText();
    EXPECT_TRUE(waitLog("There was an error unsharing this device")) << manager->log();
    // Kicked off by the hub: the unbind (result 2) unplugs the device and is logged.
    ASSERT_EQ(tool("CONNECT DEVICE," + kHub + ".1201").out, "OK\n");
    ASSERT_TRUE(waitBound(1201));
    ASSERT_EQ(hub->command("send type=8 address=1201 payload=hex:02000000"), "ok");
    EXPECT_TRUE(waitLog("You were just kicked off 'Disk'")) << manager->log();
    EXPECT_TRUE(testenv::waitFor([&] { return unbindLines(localAddress(1201)).size() == 1; })) << driver->text();

    EXPECT_TRUE(localAddress(1205).empty()) << driver->text();
    EXPECT_TRUE(unbindLines(localAddress(1206)).empty()) << driver->text();
}

// Groups: the group is used, then each of its devices in order; the use words' exact
// replies, invalid addresses among them.
TEST_P(DeviceUseEndToEnd, AGroupIsUsedThenItsDevicesInOrder) {
    start("groups");
    EXPECT_EQ(tool("CONNECT GROUP," + kHub + ".1").out, "OK\n") << manager->log();
    ASSERT_TRUE(waitReceived(79, 1)) << hub->logText();
    ASSERT_TRUE(waitBound(1201) && waitBound(1202)) << driver->text() << manager->log();
    std::vector<std::string> uses;
    static const std::regex re("^rx .* type=28 .* address=(\\d+) ");
    std::smatch m;
    for (const auto& l : hub->logLines())
        if (std::regex_search(l, m, re)) uses.push_back(m[1]);
    EXPECT_EQ(uses, (std::vector<std::string>{"1201", "1202"}));

    EXPECT_EQ(tool("CONNECT GROUP," + kHub + ".5").out, "OK\n");
    ASSERT_TRUE(waitBound(1206)) << driver->text();
    EXPECT_EQ(tool("DISCONNECT GROUP," + kHub + ".5").out, "OK\n");
    EXPECT_EQ(received(81, 5), 1u);
    EXPECT_EQ(tool("DISCONNECT ALL GROUPS").out, "OK\n");
    ASSERT_TRUE(waitReceived(81, 1)) << hub->logText();
    // Only the groups in use here are given back: not 5 again, not the other client's 3.
    EXPECT_FALSE(testenv::waitFor([&] { return received(81, 5) > 1 || received(81, 3) > 0; }, 500ms));

    struct Case {
        std::string request;
        std::string reply;
        int exitCode;
    };
    const Case cases[] = {
        {"CONNECT GROUP," + kHub + ".0", "ERROR: Invalid address\n", 2},
        {"CONNECT GROUP," + kHub, "ERROR: Invalid address\n", 2},
        {"DISCONNECT GROUP,nohub.1", "ERROR: invalid address\n", 2},
        {"CONNECT DEVICE,nohub.1201", "ERROR: Invalid address\n", 2},
        {"DISCONNECT DEVICE,nohub.1201", "ERROR: invalid address\n", 2},
        {"DISCONNECT ALL GROUPS,whatever", "OK\n", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        const auto r = tool(c.request);
        EXPECT_EQ(r.out, c.reply);
        EXPECT_EQ(r.exitCode, c.exitCode);
    }
}

// Automatic use of a group, a hub and all hubs with the delay from the settings; a
// freed group that is used automatically is used again; clearing stops it.
TEST_P(DeviceUseEndToEnd, AutoUseOfAGroupAHubAndAllHubs) {
    // Only free groups, so that automatic use meets no refusal here.
    const std::string devices =
        "[groups]\n"
        "group = number=1 flags=1 portmask=3\n"
        "group = number=5 flags=1 portmask=32\n"
        "[devices]\n"
        "device = address=1201 vendor_id=0x1234 product_id=0x5678 product=Disk group=1\n"
        "device = address=1202 vendor_id=0x1234 product_id=0x5679 product=Camera group=1\n"
        "device = address=1206 vendor_id=0x5555 product_id=0x0001 product=Scanner group=5\n";
    start("autouse", "[General]\nAutoUseDelaySec=1\n", kHub, devices);

    const auto asked = std::chrono::steady_clock::now();
    EXPECT_EQ(tool("AUTOCONNECT GROUP," + kHub + ".1").out, "OK\n");
    ASSERT_TRUE(waitReceived(79, 1)) << hub->logText() << manager->log();
    EXPECT_GE(std::chrono::steady_clock::now() - asked, 900ms);
    EXPECT_EQ(setting("/AutoConnect/" + kSerial + ".1"), "1\n");
    ASSERT_TRUE(waitBound(1201) && waitBound(1202)) << driver->text();
    EXPECT_EQ(received(79, 5), 0u);

    // Given back, the group is free again and used again by itself.
    EXPECT_EQ(tool("DISCONNECT GROUP," + kHub + ".1").out, "OK\n");
    EXPECT_TRUE(waitReceived(79, 1, 2)) << hub->logText();

    // Cleared: given back, it stays free.
    EXPECT_EQ(tool("AUTOCONNECT CLEAR ALL").out, "OK\n");
    EXPECT_TRUE(testenv::waitFor([&] { return setting("/AutoConnect/" + kSerial + ".1") == "\n"; }));
    EXPECT_EQ(tool("DISCONNECT ALL GROUPS").out, "OK\n");
    ASSERT_TRUE(waitReceived(81, 1, 2)) << hub->logText();
    EXPECT_FALSE(testenv::waitFor([&] { return received(79, 1) > 2; }, 2500ms)) << hub->logText();

    // The hub: every free group of it.
    EXPECT_EQ(tool("AUTOCONNECT HUB," + kHub).out, "OK\n");
    EXPECT_TRUE(waitReceived(79, 1, 3) && waitReceived(79, 5)) << hub->logText();
    EXPECT_EQ(setting("/AutoShare/" + kSerial), "1\n");
    EXPECT_EQ(tool("AUTOCONNECT CLEAR HUB," + kHub).out, "OK\n");
    EXPECT_TRUE(testenv::waitFor([&] { return setting("/AutoShare/" + kSerial) != "1\n"; }));
    EXPECT_EQ(tool("DISCONNECT ALL GROUPS").out, "OK\n");
    ASSERT_TRUE(waitReceived(81, 1, 3) && waitReceived(81, 5, 1)) << hub->logText();

    // All hubs.
    EXPECT_EQ(tool("AUTOCONNECT ALL").out, "OK\n");
    EXPECT_TRUE(waitReceived(79, 1, 4) && waitReceived(79, 5, 2)) << hub->logText();
    EXPECT_EQ(setting("/AutoShare/All"), "1\n");
    EXPECT_EQ(tool("AUTOCONNECT CLEAR ALL").out, "OK\n");
    EXPECT_TRUE(testenv::waitFor([&] { return setting("/AutoShare/All") == "\n"; }));
}

// A device of an automatically used group whose bind fails with an error is tried
// again after the retry delay, without a message; a refusal switches the group's
// automatic use off and tells the user.
TEST_P(DeviceUseEndToEnd, AutoUseRetriesAnErrorAndStopsAtARefusal) {
    start("autoretry", "[General]\nRetryAutoUseDelaySec=1\n");
    ASSERT_EQ(hub->command("device address=1206 bind_result=-1"), "ok");
    EXPECT_EQ(tool("AUTOCONNECT GROUP," + kHub + ".5").out, "OK\n");
    ASSERT_TRUE(waitReceived(79, 5)) << hub->logText() << manager->log();
    ASSERT_TRUE(waitLog("Retrying to use device at address 1206, as the previous bind failed with an error"))
        << manager->log();
    ASSERT_TRUE(waitReceived(28, 1206, 2)) << hub->logText();
    EXPECT_FALSE(logHas("There was an error using this device.")) << manager->log();

    ASSERT_EQ(hub->command("device address=1206 bind_result=-3"), "ok");
    ASSERT_TRUE(waitLog("You are not authorized to access this device.")) << manager->log();
    EXPECT_EQ(setting("/AutoConnect/" + kSerial + ".5"), "0\n");
    const size_t uses = received(28, 1206);
    EXPECT_FALSE(testenv::waitFor([&] { return received(28, 1206) > uses; }, 2500ms)) << hub->logText();
    EXPECT_TRUE(localAddress(1206).empty()) << driver->text();
}

// A hub whose name climbs out of its settings keys: with names qualifying the keys,
// "../General/QualifyByName" would read the qualify flag itself ("1") as the hub's
// automatic use. Such a hub has no keys of its own: nothing is used by itself, and
// neither the user's switches nor a failed bind touch any other setting.
TEST_P(DeviceUseEndToEnd, AHubNameThatClimbsOutOfItsKeysReachesNoOtherSetting) {
    const std::string name = "../General/QualifyByName";
    start("climb", "[General]\nQualifyByName=1\n", name);
    const std::string settingsBefore = readFile(ini);
    auto groupUses = [&] { return hub->countLog({"rx ", " type=79 "}); };
    EXPECT_FALSE(testenv::waitFor([&] { return groupUses() > 0; }, 2s)) << hub->logText();

    // The user's switches for this hub and one of its groups have no key to set.
    EXPECT_EQ(tool("AUTOCONNECT CLEAR HUB," + name).out, "ERROR: Invalid address\n");
    EXPECT_EQ(tool("AUTOCONNECT GROUP," + name + ".1").out, "ERROR: Invalid address\n");
    EXPECT_EQ(tool("AUTOCONNECT HUB," + name).out, "ERROR: Invalid address\n");
    EXPECT_EQ(setting("/General/QualifyByName"), "1\n");

    // Every hub used automatically; a failed bind switches off what it may (the
    // switch for all hubs), and nothing else.
    ASSERT_EQ(hub->command("device address=1205 bind_result=-8"), "ok");
    EXPECT_EQ(tool("AUTOCONNECT ALL").out, "OK\n");
    ASSERT_TRUE(waitLog("You do not own the group containing this device.")) << manager->log() << hub->logText();
    EXPECT_TRUE(testenv::waitFor([&] { return setting("/AutoShare/All") == "0\n"; })) << readFile(ini);
    EXPECT_EQ(setting("/General/QualifyByName"), "1\n");
    // The file holds what it held, apart from the switch for all hubs.
    std::string settingsAfter = readFile(ini);
    const std::string switched = "[AutoShare]\nAll=0\n";
    const size_t at = settingsAfter.find(switched);
    ASSERT_NE(at, std::string::npos) << settingsAfter;
    settingsAfter.erase(at, switched.size());
    EXPECT_EQ(settingsAfter, settingsBefore);
}

// A saved password that the hub answers with an error (not a refusal) stays good:
// the retry sends it again, nobody is asked and automatic use stays on.
TEST_P(DeviceUseEndToEnd, AnErrorAfterASavedPasswordIsNoRefusal) {
    start("pwerror", "[General]\nRetryAutoUseDelaySec=1\nPresavedPasswords=" + kSerial + ".1203,secret\n");
    ASSERT_EQ(hub->command("device address=1203 bind_result=-1"), "ok");
    EXPECT_EQ(tool("AUTOCONNECT GROUP," + kHub + ".2").out, "OK\n");
    // The saved password went out and was answered with the error.
    ASSERT_TRUE(testenv::waitFor([&] { return !payloads(68, 1203).empty() && bindAnswers(1203) >= 2; }))
        << hub->logText() << manager->log();
    ASSERT_EQ(hub->command("device address=1203 bind_result=1"), "ok");

    ASSERT_TRUE(waitBound(1203)) << hub->logText() << manager->log() << driver->text();
    const auto sent = payloads(68, 1203);
    ASSERT_GE(sent.size(), 2u) << hub->logText();
    for (const auto& p : sent) EXPECT_EQ(p.substr(0, 64), hexOf(kMd5Secret));
    EXPECT_EQ(setting("/AutoConnect/" + kSerial + ".2"), "1\n");
}

// A hook found by a hub name full of shell syntax runs as written; the name itself
// never reaches the shell.
TEST_P(DeviceUseEndToEnd, AHubNameWithShellSyntaxNeverRuns) {
    const std::string dir = testenv::path("e2e-names");
    fs::create_directories(dir);
    // The name must fit the hub record's 128 bytes, hence the short variable.
    ScopedEnv env("HOOKDIR", dir);
    const std::string go = "cd $HOOKDIR&&touch p";
    const std::string name = "hub;" + go + "1|" + go + "2 `" + go + "3` $(" + go + "4)'\"" + go + "5";
    const std::string ran = dir + "/ran";
    start("names", "[General]\nQualifyByName=1\n", name);
    ASSERT_EQ(tool("CONFIG_WRITE_STRING,/Events/onClientAfterBind." + name + ",echo ran >> " + ran).out, "OK\n");

    const std::string address = std::to_string((uint64_t(connectionId) << 32) + 1201);
    EXPECT_EQ(tool("CONNECT DEVICE," + address).out, "OK\n") << manager->log();
    ASSERT_TRUE(waitBound(1201)) << driver->text();
    EXPECT_TRUE(testenv::waitFor([&] { return readFile(ran) == "ran\n"; })) << manager->log();
    for (int i = 1; i <= 5; ++i) EXPECT_FALSE(fs::exists(dir + "/p" + std::to_string(i))) << i;
}

INSTANTIATE_TEST_SUITE_P(Peers, DeviceUseEndToEnd,
                         ::testing::Values(DriverPeer::Kind::StandIn, DriverPeer::Kind::RealDriver),
                         [](const auto& info) { return DriverPeer::name(info.param); });

// What only the stand-in driver host can play: the driver holding a write of the
// manager while its session is taken. (velm3hc tells the holder at once, and a
// second manager cannot time its login into the few microseconds of a write; a
// takeover before the hub's answer is played with velm3hc and two managers in
// ManagerWithDriverHostTest.)
class DeviceUseAcrossATakeover : public DeviceUseEndToEnd {
protected:
    // The stand-in's word that another login took the session, at the manager's
    // parked read; the read is parked again soon after each message, so the word
    // waits for one.
    bool sessionTaken() {
        const bool told = testenv::waitFor([&] { return driver->standIn()->command("rx-fail denied") == "ok"; });
        return told && waitLog("Another manager holds the virtual host controller now");
    }
};

// Another manager's login takes the driver's session while the hub has bound
// device 1201 for a use: while its bind record waits in the relay's queue behind a
// write the driver holds, or while the driver holds the record's own write, which
// it then refuses. The hub's record shows the device in use here first, which
// alone used to answer "OK" though the device was never plugged in. Now the use
// answers "FAILED", the manager's log has the line of a use asked after the
// takeover, and the hub lets the device go; device 1202, plugged in before, is let
// go as released.
TEST_P(DeviceUseAcrossATakeover, AUseWhoseBindRecordTheDriverNeverTookFails) {
    enum class Order { InTheRelaysQueue, WriteRefused };
    const struct {
        const char* name;
        Order order;
    } cases[] = {{"in-queue", Order::InTheRelaysQueue}, {"write-refused", Order::WriteRefused}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        driver = DriverPeer::make(GetParam());
        ASSERT_NO_FATAL_FAILURE(start(std::string("takeover-") + c.name));
        DriverSimProcess& sim = *driver->standIn();
        const std::string disk = "Disk (" + kHub + ".1201) ";
        // The first use logs the relay in; the driver takes its bind at once.
        ASSERT_EQ(tool("CONNECT DEVICE," + kHub + ".1202").out, "OK\n") << manager->log();
        // Asked while the use waits: the held write must go before its wait ends.
        const auto usedHere = [&] { return listedNow(disk + "(In-use by you)\n"); };

        std::unique_ptr<PendingTool> use;
        const auto useDisk = [&] { use = std::make_unique<PendingTool>("CONNECT DEVICE," + kHub + ".1201", c.name); };
        switch (c.order) {
            case Order::InTheRelaysQueue:
                // The unbind of 1202 is the write the driver holds.
                ASSERT_EQ(sim.command("hold on"), "ok");
                ASSERT_EQ(tool("DISCONNECT DEVICE," + kHub + ".1202").out, "OK\n") << manager->log();
                ASSERT_TRUE(sim.waitForLog({"msg type=8 "})) << sim.logText();
                useDisk();
                ASSERT_TRUE(testenv::waitFor(usedHere)) << tool("LIST").out << manager->log();
                ASSERT_TRUE(sessionTaken()) << manager->log() << sim.logText();
                ASSERT_EQ(sim.command("hold off"), "ok");
                break;
            case Order::WriteRefused:
                ASSERT_EQ(sim.command("hold on"), "ok");
                useDisk();
                ASSERT_TRUE(waitBound(1201)) << sim.logText();
                ASSERT_TRUE(testenv::waitFor(usedHere)) << tool("LIST").out << manager->log();
                ASSERT_EQ(sim.command("hold off denied"), "ok");
                break;
        }

        EXPECT_EQ(use->waitExit(testenv::kPatience), std::optional<int>(1)) << manager->log();
        EXPECT_EQ(use->out(), "FAILED\n") << manager->log();
        const std::string id = std::to_string(connectionId);
        EXPECT_TRUE(waitLog("Device 1201 of connection " + id +
                            " is not used: another manager holds the virtual host controller"))
            << manager->log();
        EXPECT_TRUE(waitReceived(38, 1201)) << hub->logText() << manager->log();
        EXPECT_TRUE(testenv::waitFor([&] { return listHas(disk + "\n"); })) << tool("LIST").out;
        if (c.order == Order::WriteRefused) {
            EXPECT_TRUE(waitLog("Device 1202 of connection " + id +
                                " is released: another manager holds the virtual host controller"))
                << manager->log();
        }

        EXPECT_EQ(tool("STOP_SVC").out, "OK\n");
        EXPECT_EQ(manager->process().waitExit(testenv::kPatience), std::optional<int>(0)) << manager->log();
        // Only the refused write reached the driver.
        EXPECT_EQ(driver->count({"msg type=42 ", "hubaddress=1201"}), c.order == Order::WriteRefused ? 1u : 0u)
            << driver->text();
        EXPECT_EQ(logCount("ERROR :"), 0u) << manager->log();
        EXPECT_EQ(logCount("WARN  :"), 1u) << manager->log();
        manager.reset();
        hub.reset();
        driver->stop();
    }
}

INSTANTIATE_TEST_SUITE_P(StandIn, DeviceUseAcrossATakeover, ::testing::Values(DriverPeer::Kind::StandIn),
                         [](const auto& info) { return DriverPeer::name(info.param); });

}  // namespace
