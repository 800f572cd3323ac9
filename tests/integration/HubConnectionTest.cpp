// Hub connections against the stand-in hub: the login message and the states of a
// link, keepalive both ways, the hubs the manager refuses, a hub that falls
// silent, a link whose send side fails, connect failures, closing a connection at
// every point of its life, and who the log says ended a link.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <wx/utils.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <thread>
#include <vector>

#include "manager/core/Application.h"
#include "manager/core/FileCustomLog.h"
#include "manager/events/AppEvents.h"
#include "manager/events/ConnectionLatencyStatisticPayload.h"
#include "manager/events/QualifiedAddressPayload.h"
#include "manager/events/SetDebugLevelPayload.h"
#include "manager/hublink/transport/TCPTransport.h"
#include "tests/support/HubLinkBench.h"
#include "tests/support/HubSimProcess.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestCertificates.h"
#include "tests/support/TestEnv.h"

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;
using State = Connection::State;

std::string hexOf(const std::string& bytes) {
    static const char d[] = "0123456789abcdef";
    std::string h;
    for (unsigned char c : bytes) h += {d[c >> 4], d[c & 15]};
    return h;
}

// A field of n bytes holding text cut to n - 1 bytes, zero-filled.
std::string field(const std::string& text, size_t n) {
    std::string f = text.substr(0, n - 1);
    f.resize(n, '\0');
    return f;
}

std::string tlsListen(const std::string& certName) {
    const auto cert = TestCertificates::selfSigned(certName, certName);
    return "[listen]\ntls = 1\ncert = " + cert.cert + "\nkey = " + cert.key + "\n";
}

// The descriptor of this process's socket whose peer is 127.0.0.1:port, or -1.
int socketConnectedTo(int port) {
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        const int fd = std::atoi(entry.path().filename().c_str());
        sockaddr_in peer{};
        socklen_t len = sizeof peer;
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0 && peer.sin_family == AF_INET &&
            peer.sin_addr.s_addr == htonl(INADDR_LOOPBACK) && ntohs(peer.sin_port) == port)
            return fd;
    }
    return -1;
}

// The voluntary context switches of each thread of this process, by thread id: a
// thread that sleeps counts one each time it goes to sleep again.
std::map<int, long> sleepsByThread() {
    std::map<int, long> out;
    for (const auto& entry : fs::directory_iterator("/proc/self/task")) {
        std::ifstream status(entry.path() / "status");
        for (std::string line; std::getline(status, line);)
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0)
                out[std::atoi(entry.path().filename().c_str())] = std::atol(line.c_str() + line.find(':') + 1);
    }
    return out;
}

// The hubsim log lines of one session that start with prefix ("rx", "tx").
std::vector<std::string> linesOf(HubSimProcess& hub, const std::string& prefix, int type) {
    std::vector<std::string> out;
    for (const auto& l : hub.logLinesStartingWith(prefix + " "))
        if (HubSimProcess::field(l, "type") == std::to_string(type)) out.push_back(l);
    return out;
}

class HubConnection : public ::testing::Test {
protected:
    void SetUp() override {
        bench.app.configWriteString("/Settings/ClientId", "bench-client");
        bench.app.configWriteInt("/Transport/KeepAlivePeriod", 1, true);
    }

    void useClientCertificate() {
        const auto client = TestCertificates::selfSigned("client", "bench-client");
        bench.app.configWriteString("/General/SSLClientCert", wxString::FromUTF8(client.combined));
    }

    std::unique_ptr<HubSimProcess> startHub(const std::string& scenario) {
        auto hub = std::make_unique<HubSimProcess>(scenario);
        EXPECT_TRUE(hub->start()) << hub->logText();
        return hub;
    }

    LogCapture log;
    HubLinkBench bench;
};

// ---------------------------------------------------------------------------
// Login, states and keepalive

class LoginAndKeepalive : public HubConnection, public ::testing::WithParamInterface<bool> {};

TEST_P(LoginAndKeepalive, LogsInThroughEveryStateAndKeepsTheLinkAlive) {
    const bool secure = GetParam();
    if (secure) useClientCertificate();
    // A client id longer than its field is cut to 63 bytes.
    const std::string clientId = "client-" + std::string(70, 'x');
    bench.app.configWriteString("/Settings/ClientId", wxString::FromUTF8(clientId));
    auto hub = startHub("[hub]\nname = bench-hub\n" + (secure ? tlsListen("hub-login") : std::string()));
    bench.app.configWriteString("/Hubs/HUBSIM0001", "hub on my desk");
    const int baseline = HubLinkBench::threadCount();

    Connection& c = bench.connect(hub->port(), secure);
    const uint16_t id = static_cast<uint16_t>(c.getConnectionId());
    ASSERT_TRUE(bench.waitForState(id, State::CONNECTION_LOGGED_IN)) << log.dump() << hub->logText();
    EXPECT_EQ(bench.states(id), (std::vector<int>{3, 4, 1}));
    EXPECT_EQ(bench.records(id).front().connectedTime, -1) << "not yet connected";
    const ConnectionEvent active = bench.records(id).back();
    EXPECT_EQ(active.serverName, "bench-hub");
    EXPECT_EQ(active.serverSerial, "HUBSIM0001");
    EXPECT_EQ(active.secure, secure);
    EXPECT_EQ(active.peer, "127.0.0.1");
    EXPECT_EQ(active.port, hub->port());
    EXPECT_EQ(active.serverMajor, 2);
    EXPECT_EQ(active.serverMinor, 5);
    EXPECT_EQ(active.buildstring, "hubsim-build");
    EXPECT_GT(active.connectedTime, 0);
    EXPECT_EQ(active.localName, "hub on my desk");
    const std::string port = std::to_string(hub->port());
    EXPECT_TRUE(c.isSameHub("127.0.0.1", hub->port()));
    EXPECT_FALSE(c.isSameHub("127.0.0.1 ", hub->port()));
    EXPECT_TRUE(c.isSameHubText("127.0.0.1:" + port));
    EXPECT_TRUE(c.isSameHubText("127.0.0.1: +" + port + "x")) << "read as the C library reads a number";
    EXPECT_FALSE(c.isSameHubText("LOCALHOST:" + port));
    EXPECT_FALSE(c.isSameHubText(port)) << "no ':' compares an empty host";
    EXPECT_TRUE(c.hasServerSerial("HUBSIM0001"));
    EXPECT_FALSE(c.hasServerSerial("HUBSIM000"));
    EXPECT_TRUE(log.contains("127.0.0.1:" + std::to_string(hub->port()) + " connected as connection 1 " +
                             (secure ? "(secure)" : "")));

    // The login message is the link's first message: 193 bytes, laid out exactly.
    ASSERT_TRUE(hub->waitForLog({"rx ", "type=11 "})) << hub->logText();
    const auto rx = hub->logLinesStartingWith("rx ");
    ASSERT_FALSE(rx.empty());
    const std::string& login = rx.front();
    EXPECT_EQ(HubSimProcess::field(login, "type"), "1");
    EXPECT_EQ(HubSimProcess::field(login, "uncompressedSize"), "193");
    EXPECT_EQ(HubSimProcess::field(login, "payloadLength"), "160");
    for (const char* zero : {"controlTimeout", "requestId", "requestClass", "address"})
        EXPECT_EQ(HubSimProcess::field(login, zero), "0") << zero;
    EXPECT_EQ(HubSimProcess::field(login, "reserved"), "0000000000000000");
    const std::string expected =
        field(clientId, 64) + field(wxGetHostName().utf8_string(), 64) + field(kProductVersion, 32);
    EXPECT_EQ(HubSimProcess::field(login, "payload"), hexOf(expected));

    // Login complete (type 11) follows the accepted answer.
    const auto all = hub->logLines();
    size_t answerAt = all.size(), completeAt = all.size();
    for (size_t i = 0; i < all.size(); ++i) {
        if (all[i].rfind("tx ", 0) == 0 && HubSimProcess::field(all[i], "type") == "2") answerAt = i;
        if (all[i].rfind("rx ", 0) == 0 && HubSimProcess::field(all[i], "type") == "11") completeAt = i;
    }
    EXPECT_LT(answerAt, completeAt);

    // Keepalive requests once a second (the first one right after the login), and
    // one latency sample for every answer. A request falls due when the clock's
    // whole second moves on, so one that a busy machine sends late shortens the
    // gap to the next: the period shows in the mean gap over several requests.
    ASSERT_TRUE(testenv::waitFor([&] { return linesOf(*hub, "rx", 12).size() >= 6; }));
    const auto pings = linesOf(*hub, "rx", 12);
    const auto at = [&](size_t i) { return std::stol(HubSimProcess::field(pings[i], "time_ms")); };
    const long meanGap = (at(pings.size() - 1) - at(1)) / long(pings.size() - 2);
    EXPECT_GE(meanGap, 700);
    EXPECT_LE(meanGap, 1500);
    EXPECT_TRUE(bench.waitFor([&] {
        return bench.count(ID_LATENCY_STATISTIC) >= 4 &&
               bench.count(ID_LATENCY_STATISTIC) == linesOf(*hub, "tx", 13).size();
    })) << bench.count(ID_LATENCY_STATISTIC) << " samples";
    const auto samples = bench.payloads<ConnectionLatencyStatisticPayload>(ID_LATENCY_STATISTIC);
    for (const auto& sample : samples) {
        EXPECT_EQ(sample.connectionId, id);
        EXPECT_EQ(sample.connectionName, "bench-hub");
        EXPECT_GT(sample.latency, 0.0f);
    }
    const auto prompt = std::count_if(samples.begin(), samples.end(), [](const auto& s) { return s.latency < 1000.0f; });
    EXPECT_GE(2 * static_cast<size_t>(prompt), samples.size());

    ASSERT_TRUE(bench.close(id));
    EXPECT_EQ(bench.states(id), (std::vector<int>{3, 4, 1, 5}));
    EXPECT_EQ(HubLinkBench::threadCount(), baseline);
}

INSTANTIATE_TEST_SUITE_P(Links, LoginAndKeepalive, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Tls" : "Plain"; });

// A hub that holds each keepalive answer (milliseconds): every sample, the first
// one after the login included, is measured from the request it answers, so none
// is below the hold, also when the hold outlasts the period and each answer comes
// after the next request went out.
class DelayedKeepaliveAnswers : public HubConnection, public ::testing::WithParamInterface<int> {};

TEST_P(DelayedKeepaliveAnswers, AreMeasuredFromTheRequestTheyAnswer) {
    const int hold = GetParam();
    auto hub = startHub("[hub]\nkeepalive_delay_ms = " + std::to_string(hold) + "\n");
    ASSERT_EQ(bench.logIn(hub->port()), 1) << log.dump();
    ASSERT_TRUE(bench.waitFor([&] { return bench.count(ID_LATENCY_STATISTIC) >= 4; }))
        << bench.count(ID_LATENCY_STATISTIC) << " samples";
    const auto samples = bench.payloads<ConnectionLatencyStatisticPayload>(ID_LATENCY_STATISTIC);
    size_t near = 0;
    for (const auto& sample : samples) {
        EXPECT_GE(sample.latency, static_cast<float>(hold));
        if (sample.latency <= hold + 500.0f) ++near;
    }
    // A busy machine may hold up single answers, but a sample measured from an
    // earlier request than its own would be a whole period too long every time.
    EXPECT_GE(2 * near, samples.size());
}

INSTANTIATE_TEST_SUITE_P(Holds, DelayedKeepaliveAnswers, ::testing::Values(250, 1600),
                         [](const auto& info) { return std::to_string(info.param) + "ms"; });

TEST_F(HubConnection, IdleLinkSleepsUntilItsNextKeepalive) {
    bench.app.configWriteInt("/Transport/KeepAlivePeriod", 10, true);
    auto hub = startHub("");
    const auto before = sleepsByThread();
    ASSERT_EQ(bench.logIn(hub->port()), 1) << log.dump();
    // The first keepalive goes out with the login; once it is answered and the
    // login's traffic has settled, nothing is due for the next nine seconds.
    ASSERT_TRUE(bench.waitFor([&] { return bench.count(ID_LATENCY_STATISTIC) >= 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto start = sleepsByThread();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const auto end = sleepsByThread();
    long wakeUps = 0;
    for (const auto& [thread, sleeps] : end)
        if (!before.count(thread) && start.count(thread)) wakeUps += sleeps - start.at(thread);
    EXPECT_LE(wakeUps, 1) << "the connection's threads woke up without anything to do";
    EXPECT_EQ(linesOf(*hub, "rx", 12).size(), 1u);
}

TEST_F(HubConnection, LoginAnswerOf802BytesIsTheShortestAccepted) {
    auto hub = startHub("[hub]\nlogin_length = 802\nbuild = b\n");
    Connection& c = bench.connect(hub->port());
    ASSERT_TRUE(bench.waitForState(1, State::CONNECTION_LOGGED_IN)) << log.dump();
    EXPECT_EQ(c.getClientError(), 0);
    // The build text ends with the message.
    EXPECT_EQ(bench.records(1).back().buildstring, "b");
}

TEST_F(HubConnection, AnswersTheHubsKeepalivesWithItsClock) {
    bench.app.configWriteInt("/Transport/ConnectionDebug", 1, true);
    auto hub = startHub("[hub]\nkeepalive_ms = 200\n");
    bench.connect(hub->port());
    ASSERT_TRUE(testenv::waitFor([&] { return linesOf(*hub, "rx", 18).size() >= 3; })) << hub->logText();
    const std::string answer = linesOf(*hub, "rx", 18).front();
    EXPECT_EQ(HubSimProcess::field(answer, "payloadLength"), "4");
    const std::string hex = HubSimProcess::field(answer, "payload");
    ASSERT_EQ(hex.size(), 8u);
    uint32_t seconds = 0;
    for (int i = 3; i >= 0; --i) seconds = seconds * 256 + std::stoul(hex.substr(2 * i, 2), nullptr, 16);
    EXPECT_NEAR(static_cast<double>(seconds), static_cast<double>(std::time(nullptr)), 5.0);
    EXPECT_TRUE(log.contains("Client keepalive " + std::to_string(seconds)));
}

TEST_F(HubConnection, DebugFlagsLogEveryMessageAndTheClose) {
    bench.app.configWriteInt("/Transport/ConnectionDebug", 2, true);
    auto hub = startHub("");
    bench.connect(hub->port());
    ASSERT_TRUE(bench.waitForState(1, State::CONNECTION_LOGGED_IN));
    // The request that follows the login may leave after the state changed.
    EXPECT_TRUE(log.waitFor("tx 11 0"));
    ASSERT_TRUE(bench.close(1));
    EXPECT_TRUE(log.contains("tx 1 160"));
    EXPECT_TRUE(log.contains("rx 2 900"));
    EXPECT_TRUE(log.contains("Closing connection 1"));
}

// The connection's threads log straight into the log file: each record is there
// as soon as it is logged, while nothing flushes the toolkit's held records (no
// event loop runs here), and the file keeps the order of logging.
TEST_F(HubConnection, RecordsOfTheConnectionThreadsAreInTheLogFileAtOnce) {
    bench.app.configWriteInt("/Transport/ConnectionDebug", 2, true);
    const std::string path = testenv::path("connection-threads.log");
    auto file = std::make_unique<FileCustomLog>(path, path);
    wxLog* capture = wxLog::SetActiveTarget(file.get());
    auto hub = startHub("");
    bench.connect(hub->port());
    auto inFile = [&](const std::string& text) {
        std::ifstream in(path, std::ios::binary);
        const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        return all.find(text);
    };
    EXPECT_TRUE(testenv::waitFor([&] { return inFile(" connected as connection 1 ") != std::string::npos; }));
    EXPECT_TRUE(testenv::waitFor([&] { return inFile("INFO  :rx 2 900\r\n") != std::string::npos; }));
    ASSERT_TRUE(bench.close(1));
    EXPECT_TRUE(testenv::waitFor([&] { return inFile("INFO  :Closing connection 1\r\n") != std::string::npos; }));
    EXPECT_LT(inFile("INFO  :tx 1 160\r\n"), inFile("INFO  :rx 2 900\r\n"));  // login, then its answer
    EXPECT_LT(inFile("INFO  :rx 2 900\r\n"), inFile("INFO  :Closing connection 1\r\n"));
    wxLog::SetActiveTarget(capture);
}

// ---------------------------------------------------------------------------
// Refused hubs

struct Refusal {
    std::string name;
    std::string hubLines;  // [hub] section lines
    bool tls;
    bool pinOtherCertificate;
    std::string logLine;
    wxLogLevel level;
    int clientError;
    int serverError;
};

void PrintTo(const Refusal& r, std::ostream* os) { *os << r.name; }

class Refused : public HubConnection, public ::testing::WithParamInterface<Refusal> {};

TEST_P(Refused, GivesItsLineStateAndErrorAndCloses) {
    const Refusal& r = GetParam();
    if (r.tls) useClientCertificate();
    auto hub = startHub("[hub]\n" + r.hubLines + (r.tls ? tlsListen("hub-refused") : std::string()));
    if (r.pinOtherCertificate) {
        const auto other = TestCertificates::selfSigned("other-hub", "other-hub");
        fs::create_directories(bench.settingsFolder() + "/velmcerts");
        fs::copy_file(other.cert, bench.settingsFolder() + "/velmcerts/HUBSIM0001.pem");
    }
    const int baseline = HubLinkBench::threadCount();
    bench.connect(hub->port(), r.tls);

    ASSERT_TRUE(bench.waitFor([&] { return bench.isGone(1); })) << log.dump();
    EXPECT_EQ(bench.states(1), (std::vector<int>{3, 4, 6, 5}));
    const ConnectionEvent refused = bench.records(1)[2];
    EXPECT_EQ(refused.clientError, r.clientError);
    EXPECT_EQ(refused.serverError, r.serverError);
    EXPECT_TRUE(log.contains(r.logLine, static_cast<int>(r.level))) << log.dump();
    // The refusal shuts the link down here: its end is not the hub's.
    EXPECT_FALSE(log.contains("remotely disconnected")) << log.dump();
    EXPECT_FALSE(log.contains("SSL error")) << log.dump();
    // The hub has read all the link carried once it has seen the link end.
    ASSERT_TRUE(hub->waitForLog({"disconnect session=1 "})) << hub->logText();
    EXPECT_EQ(hub->countLog({"rx ", "type=11 "}), 0u) << "no login completed";
    EXPECT_EQ(HubLinkBench::threadCount(), baseline);
}

const std::string kIncompatible =
    "This Manager is not compatible with the Hub at 127.0.0.1. Please visit https://www.orvanto.example/support";

INSTANTIATE_TEST_SUITE_P(
    Hubs, Refused,
    ::testing::Values(
        Refusal{"ProtocolVersion7", "protocol = 7\n", false, false, kIncompatible, wxLOG_Error, 3, 0},
        Refusal{"ProtocolVersion9", "protocol = 9\n", false, false, kIncompatible, wxLOG_Error, 3, 0},
        Refusal{"ShortLoginAnswer", "login_length = 801\n", false, false, kIncompatible, wxLOG_Error, 3, 0},
        Refusal{"ServerError", "server_error = 2\n", false, false, "Server error 2, closing connection 1",
                wxLOG_Error, 0, 2},
        Refusal{"ChangedCertificate", "", true, true,
                "Invalid certificate provided by server HUBSIM0001. (Cert DOES NOT match previous connection cert)",
                wxLOG_Message, 1, 0},
        Refusal{"SerialThatIsNoPlainName", "serial = ../HUB\n", false, false,
                "The Hub at 127.0.0.1 reports an unusable serial number \"../HUB\", closing connection 1",
                wxLOG_Error, 3, 0}),
    [](const auto& info) { return info.param.name; });

TEST_F(HubConnection, SecondConnectionWithTheSameSerialIsRefusedAndTheFirstGoesOn) {
    auto first = startHub("");
    auto second = startHub("");
    bench.connect(first->port());
    ASSERT_TRUE(bench.waitForState(1, State::CONNECTION_LOGGED_IN));
    bench.connect(second->port());
    ASSERT_TRUE(bench.waitFor([&] { return bench.isGone(2); })) << log.dump();
    EXPECT_EQ(bench.states(2), (std::vector<int>{3, 4, 6, 5}));
    EXPECT_EQ(bench.records(2)[2].clientError, Connection::CLIENT_ERROR_DUPLICATE);
    EXPECT_TRUE(log.contains("Duplicate connection 2 to HUBSIM0001, closing.", wxLOG_Message));
    EXPECT_EQ(bench.states(1), (std::vector<int>{3, 4, 1})) << "the first connection is untouched";
    ASSERT_NE(bench.find(1), nullptr);
    EXPECT_EQ(bench.find(1)->getFailureText(), "");
}

// ---------------------------------------------------------------------------
// Compression on the wire

// "/Transport/CompressionLimit" decides, as the hub sees the frames: a message
// longer than the limit goes LZ4-compressed when that makes it smaller, one of the
// limit's length or shorter goes as it is.
TEST_F(HubConnection, CompressionLimitDecidesWhichMessagesGoCompressed) {
    auto hub = startHub("");
    struct Case {
        long limit;     // -1: the setting is absent
        uint32_t size;  // of the whole message
        bool compressible;
        bool compressed;
    };
    const Case cases[] = {
        {-1, 384, true, false},  // the default limit is 384
        {-1, 385, true, true},
        {100, 100, true, false},
        {100, 101, true, true},
        {100, 5000, false, false},  // noise that LZ4 cannot shrink
        {0, 200, true, true},
        {4096, 4096, true, false},
        {4096, 4097, true, true},
    };
    std::mt19937 noise(3);
    uint8_t type = 90;
    for (const long limit : {-1L, 100L, 0L, 4096L}) {
        SCOPED_TRACE("limit " + std::to_string(limit));
        // The transport reads the setting when it is made, so each limit gets a link.
        if (limit >= 0) bench.app.configWriteInt("/Transport/CompressionLimit", static_cast<int>(limit), true);
        const uint16_t id = bench.logIn(hub->port());
        ASSERT_NE(id, 0) << log.dump();
        for (const Case& c : cases) {
            if (c.limit != limit) continue;
            HubMessage* m = HubMessage::create(type, c.size - HubMessage::kHeaderSize);
            for (uint32_t i = 0; i < m->payloadLength; ++i)
                m->payload()[i] = c.compressible ? 'v' : static_cast<uint8_t>(noise());
            if (!c.compressible) {
                // Header fields of noise too: the zeros of an empty header would let
                // LZ4 save a byte or two.
                m->controlTimeout = static_cast<uint32_t>(noise());
                m->requestId = static_cast<uint32_t>(noise());
                m->requestClass = (uint64_t(noise()) << 32) | noise();
                m->address = static_cast<uint32_t>(noise());
                for (auto& byte : m->reserved) byte = static_cast<uint8_t>(noise());
            }
            bench.find(id)->send(m);
            ASSERT_TRUE(hub->waitForLog({"rx ", "type=" + std::to_string(type) + " "})) << hub->logText();
            const auto lines = linesOf(*hub, "rx", type);
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_EQ(HubSimProcess::field(lines[0], "uncompressedSize"), std::to_string(c.size));
            const std::string compressedSize = HubSimProcess::field(lines[0], "compressedSize");
            if (c.compressed) {
                EXPECT_NE(compressedSize, "0") << "size " << c.size;
                EXPECT_LT(std::stoul(compressedSize), c.size);
            } else {
                EXPECT_EQ(compressedSize, "0") << "size " << c.size;
            }
            ++type;
        }
        ASSERT_TRUE(bench.close(id));
    }
}

// ---------------------------------------------------------------------------
// A hub that falls silent

TEST_F(HubConnection, SilentHubIsMissedFromTwiceThePeriodAndClosedAtTheTimeout) {
    // The shortest values the settings allow: a 1 s period and a 15 s time-out.
    bench.app.configWriteInt("/Transport/KeepAliveTimeout", 1, true);
    auto hub = startHub("[hub]\nanswer_keepalive = 0\n");
    bench.connect(hub->port());
    ASSERT_TRUE(bench.waitForState(1, State::CONNECTION_LOGGED_IN));
    const auto loggedIn = Clock::now();

    ASSERT_TRUE(bench.waitFor([&] { return log.contains("Server keepalive miss on connection 1: 2 > 1"); }))
        << log.dump();
    EXPECT_GE(Clock::now() - loggedIn, std::chrono::milliseconds(900));
    EXPECT_FALSE(log.contains("Server keepalive timeout"));

    ASSERT_TRUE(bench.waitFor([&] { return bench.isGone(1); })) << log.dump();
    const auto silence = Clock::now() - loggedIn;
    EXPECT_GE(silence, std::chrono::seconds(14));
    EXPECT_LT(silence, std::chrono::seconds(18));
    EXPECT_TRUE(log.contains("Server keepalive timeout, shutting down connection 1... (", wxLOG_Warning));
    EXPECT_TRUE(log.contains(") 1/15"));
    EXPECT_EQ(bench.states(1), (std::vector<int>{3, 4, 1, 5}));
}

// ---------------------------------------------------------------------------
// A link whose send side fails

TEST_F(HubConnection, DeadSendSideIsFlaggedAndClosedWhileTheHubKeepsTalking) {
    // The hub's own keepalives (every 200 ms) keep the receive side fresh throughout.
    auto hub = startHub("[hub]\nkeepalive_ms = 200\n");
    bench.connect(hub->port());
    ASSERT_TRUE(bench.waitForState(1, State::CONNECTION_LOGGED_IN));
    ASSERT_TRUE(hub->waitForLog({"rx ", "type=11 "})) << hub->logText();
    // A hub that has stopped reading does not take the end of our writing for the end of the link.
    ASSERT_EQ(hub->command("misbehave stall_reading"), "ok");
    ASSERT_TRUE(hub->waitForLog({"misbehave ", "kind=stall_reading"})) << hub->logText();
    const int fd = socketConnectedTo(hub->port());
    ASSERT_GE(fd, 0);
    // From now on every write of the manager fails (a broken pipe); reads go on.
    ASSERT_EQ(::shutdown(fd, SHUT_WR), 0);
    const auto failed = Clock::now();
    const size_t hubKeepalives = linesOf(*hub, "tx", 14).size();

    ASSERT_TRUE(bench.waitFor([&] { return bench.isGone(1); })) << log.dump() << hub->logText();
    // At the keepalive check after the failure: within one 1 s period, far
    // inside the 15 s time-out that the hub's keepalives would never reach.
    EXPECT_LT(Clock::now() - failed, std::chrono::seconds(3));
    // The hub writes a keepalive's line after the keepalive: every line is there
    // once its next write has met the closed link.
    ASSERT_TRUE(hub->waitForLog({"disconnect session=1 "})) << hub->logText();
    EXPECT_GT(linesOf(*hub, "tx", 14).size(), hubKeepalives) << "the hub went on talking";
    EXPECT_TRUE(log.contains("Connection 1 closed, (tx) error 32")) << log.dump();
    EXPECT_FALSE(log.contains("Server keepalive timeout"));
    // The record with the error flag, then the close.
    EXPECT_EQ(bench.states(1), (std::vector<int>{3, 4, 1, 1, 5}));
    const auto records = bench.records(1);
    EXPECT_FALSE(records[2].error);
    EXPECT_TRUE(records[3].error);
    EXPECT_TRUE(records[4].error);
}

// ---------------------------------------------------------------------------
// Connect failures

struct ConnectFailure {
    std::string name;
    enum Kind { ClosedPort, SelfConnect, HiddenHub, HandshakeFails } kind;
    int clientError;
};

// A connect to a free port of this machine whose socket the kernel happened to
// give that same port: the socket is bound to it before the connect, so the
// connect meets itself (TCP's simultaneous open) every time instead of once in
// thousands of tries.
class SelfMeetingTransport : public TCPTransport {
public:
    using TCPTransport::TCPTransport;
    std::atomic<int> bound{0};

protected:
    int openSocket(const addrinfo* ai) override {
        const int fd = TCPTransport::openSocket(ai);
        const int one = 1;
        if (fd < 0 || ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
            ::bind(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
            if (fd >= 0) ::close(fd);
            return -1;
        }
        ++bound;
        return fd;
    }
};

void PrintTo(const ConnectFailure& f, std::ostream* os) { *os << f.name; }

class ConnectFails : public HubConnection, public ::testing::WithParamInterface<ConnectFailure> {};

TEST_P(ConnectFails, IsLoggedOnceAndClosesThreeSecondsLater) {
    const ConnectFailure& f = GetParam();
    std::unique_ptr<HubSimProcess> hub;
    int port;
    std::string line;
    std::shared_ptr<SelfMeetingTransport> selfMeeting;
    if (f.kind == ConnectFailure::ClosedPort || f.kind == ConnectFailure::SelfConnect) {
        port = testenv::freeLoopbackPort();
        line = "Could not connect to 127.0.0.1:" + std::to_string(port);
        if (f.kind == ConnectFailure::SelfConnect)
            selfMeeting = std::make_shared<SelfMeetingTransport>(TCPTransport::kInvalidSocket, &bench.app,
                                                                 "127.0.0.1", port, false);
    } else {
        hub = startHub("");
        port = hub->port();
        if (f.kind == ConnectFailure::HiddenHub) {
            bench.app.hideByName(wxString::Format("127.0.0.1:%d", port));
            line = "Hub 127.0.0.1:" + std::to_string(port) + " is hidden";
        } else {
            useClientCertificate();
            line = "SSL_connect";  // a plain hub answers no TLS handshake
        }
    }
    const auto start = Clock::now();
    if (selfMeeting)
        bench.connect(selfMeeting);
    else
        bench.connect(port, f.kind == ConnectFailure::HandshakeFails);
    ASSERT_TRUE(bench.waitForState(1, State::CONNECTION_CONNECTING));
    ASSERT_TRUE(bench.waitFor([&] { return bench.isGone(1); })) << log.dump();
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(2900));
    EXPECT_EQ(bench.states(1), (std::vector<int>{3, 5}));
    EXPECT_TRUE(bench.records(1).back().error);
    EXPECT_EQ(bench.records(1).back().clientError, f.clientError);
    size_t lines = 0;
    for (const auto& r : log.records())
        if (r.text.find(line) != std::string::npos) ++lines;
    EXPECT_EQ(lines, 1u) << log.dump();
    if (f.kind == ConnectFailure::HiddenHub) {
        EXPECT_EQ(hub->countLog({"connect "}), 0u) << "never reached";
    }
    if (selfMeeting) {
        EXPECT_EQ(selfMeeting->bound.load(), 1) << "the connect met itself";
    }
    // A link that talks to itself takes its own messages for the hub's.
    EXPECT_FALSE(log.contains("no handler function")) << log.dump();
}

INSTANTIATE_TEST_SUITE_P(Links, ConnectFails,
                         ::testing::Values(ConnectFailure{"ClosedPort", ConnectFailure::ClosedPort, 0},
                                           ConnectFailure{"SelfConnect", ConnectFailure::SelfConnect, 0},
                                           ConnectFailure{"HiddenHub", ConnectFailure::HiddenHub, 4},
                                           ConnectFailure{"HandshakeFails", ConnectFailure::HandshakeFails, 0}),
                         [](const auto& info) { return info.param.name; });

// Hubs whose TLS the manager does not take: the handshake fails with the library's
// reason, the certificate check logs its own line when it is what refused, and
// nothing crosses the link.
struct TlsRefusal {
    std::string name;
    enum Kind { ExpiredCertificate, NotYetValidCertificate, OnlyTls11, OnlyForeignCipher } kind;
    std::string reason;                   // in the "SSL_connect error" line
    std::vector<std::string> errorLines;  // logged at error level
    std::vector<std::string> absentLines;
};

void PrintTo(const TlsRefusal& r, std::ostream* os) { *os << r.name; }

class TlsRefused : public HubConnection, public ::testing::WithParamInterface<TlsRefusal> {};

TEST_P(TlsRefused, HandshakeFailsWithItsLinesAndNoLoginIsSent) {
    const TlsRefusal& r = GetParam();
    useClientCertificate();
    TestCertificates::Pair cert;
    std::string offer;
    switch (r.kind) {
        case TlsRefusal::ExpiredCertificate:
            cert = TestCertificates::dated("hub-expired", "hub-expired", "20200101000000Z", "20210101000000Z");
            break;
        case TlsRefusal::NotYetValidCertificate:
            cert = TestCertificates::dated("hub-early", "hub-early", "20900101000000Z", "20910101000000Z");
            break;
        case TlsRefusal::OnlyTls11:
            cert = TestCertificates::selfSigned("hub-tls11", "hub-tls11");
            offer = "tls_version = 1.1\n";
            break;
        case TlsRefusal::OnlyForeignCipher:
            // An old CBC cipher with a SHA-1 MAC, and no TLS 1.3 to fall back on.
            cert = TestCertificates::selfSigned("hub-cbc", "hub-cbc");
            offer = "tls_version = 1.2\nciphers = ECDHE-ECDSA-AES256-SHA\n";
            break;
    }
    auto hub = startHub("[listen]\ntls = 1\ncert = " + cert.cert + "\nkey = " + cert.key + "\n" + offer);
    bench.connect(hub->port(), true);
    ASSERT_TRUE(bench.waitFor([&] { return bench.isGone(1); })) << log.dump();
    EXPECT_EQ(bench.states(1), (std::vector<int>{3, 5}));
    EXPECT_TRUE(bench.records(1).back().error);

    const std::string connectLine =
        "SSL_connect error 1(-1) when connecting to 127.0.0.1:" + std::to_string(hub->port()) + ", " + r.reason;
    EXPECT_TRUE(log.contains(connectLine, wxLOG_Message)) << log.dump();
    for (const auto& line : r.errorLines) EXPECT_TRUE(log.contains(line, wxLOG_Error)) << line << "\n" << log.dump();
    for (const auto& line : r.absentLines) EXPECT_FALSE(log.contains(line)) << line;
    EXPECT_TRUE(hub->waitForLog({"error session=1 text=tls handshake failed"})) << hub->logText();
    EXPECT_EQ(hub->countLog({"rx "}), 0u) << "nothing crossed the link";
}

INSTANTIATE_TEST_SUITE_P(
    Hubs, TlsRefused,
    ::testing::Values(TlsRefusal{"ExpiredCertificate",
                                 TlsRefusal::ExpiredCertificate,
                                 "certificate verify failed",
                                 {"SSL Server Certificate has expired!"},
                                 {"not yet valid"}},
                      TlsRefusal{"NotYetValidCertificate",
                                 TlsRefusal::NotYetValidCertificate,
                                 "certificate verify failed",
                                 {"SSL Server Certificate not yet valid!"},
                                 {"has expired"}},
                      // The hub turns the manager's offer down with its alert.
                      TlsRefusal{"OnlyTls11",
                                 TlsRefusal::OnlyTls11,
                                 "tlsv1 alert protocol version",
                                 {},
                                 {"SSL Server"}},
                      TlsRefusal{"OnlyForeignCipher",
                                 TlsRefusal::OnlyForeignCipher,
                                 "sslv3 alert handshake failure",
                                 {},
                                 {"SSL Server"}}),
    [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------------------
// Closing

// A TCP listener that never accepts: the kernel completes the TCP connect, and a
// TLS handshake then waits for an answer that never comes.
class SilentListener {
public:
    SilentListener() {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof sin;
        ::bind(fd, reinterpret_cast<sockaddr*>(&sin), len);
        ::listen(fd, 4);
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&sin), &len);
        port = ntohs(sin.sin_port);
    }
    ~SilentListener() { ::close(fd); }
    int fd;
    int port;
};

struct ClosePoint {
    std::string name;
    enum Point { RightAway, WhileConnecting, DuringConnectErrorPause, WhileLoggingIn, WhileBound } point;
};

void PrintTo(const ClosePoint& p, std::ostream* os) { *os << p.name; }

class ClosedAt : public HubConnection, public ::testing::WithParamInterface<ClosePoint> {};

TEST_P(ClosedAt, EndsWithEveryThreadJoined) {
    const ClosePoint& p = GetParam();
    SilentListener silent;
    std::unique_ptr<HubSimProcess> hub;
    const int baseline = HubLinkBench::threadCount();
    std::vector<int> statesBeforeClose;
    switch (p.point) {
        case ClosePoint::RightAway:
            hub = startHub("");
            bench.connect(hub->port());
            break;
        case ClosePoint::WhileConnecting:
            useClientCertificate();
            bench.connect(silent.port, true);
            ASSERT_TRUE(bench.waitForState(1, State::CONNECTION_CONNECTING));
            ASSERT_TRUE(testenv::waitFor([&] { return HubLinkBench::threadCount() > baseline; }));
            std::this_thread::sleep_for(std::chrono::milliseconds(200));  // into the handshake's wait
            statesBeforeClose = {3};
            break;
        case ClosePoint::DuringConnectErrorPause:
            hub = startHub("");
            bench.app.hideByName(wxString::Format("127.0.0.1:%d", hub->port()));
            bench.connect(hub->port());
            ASSERT_TRUE(bench.waitFor([&] { return log.contains("is hidden"); }));
            statesBeforeClose = {3};
            break;
        case ClosePoint::WhileLoggingIn:
            hub = startHub("[hub]\nanswer_login = 0\n");
            bench.connect(hub->port());
            ASSERT_TRUE(hub->waitForLog({"rx ", "type=1 "}));
            statesBeforeClose = {3, 4};
            break;
        case ClosePoint::WhileBound:
            hub = startHub("[devices]\ndevice = address=11234 vendor_id=1 product_id=2\n");
            bench.connect(hub->port());
            ASSERT_TRUE(bench.waitForState(1, State::CONNECTION_LOGGED_IN));
            appevents::post(ID_USE_DEVICE, QualifiedAddressPayload(11234, 1));
            ASSERT_TRUE(bench.waitFor([&] { return bench.count(ID_BIND_ACK) == 1; })) << hub->logText();
            statesBeforeClose = {3, 4, 1};
            break;
    }
    const auto start = Clock::now();
    ASSERT_TRUE(bench.close(1, std::chrono::seconds(5))) << log.dump();
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(3)) << "no wait for a time-out";
    if (!statesBeforeClose.empty()) {
        statesBeforeClose.push_back(5);
        EXPECT_EQ(bench.states(1), statesBeforeClose);
    } else {
        EXPECT_EQ(bench.states(1).back(), 5);
    }
    EXPECT_EQ(HubLinkBench::threadCount(), baseline);
}

INSTANTIATE_TEST_SUITE_P(
    Lifetime, ClosedAt,
    ::testing::Values(ClosePoint{"RightAway", ClosePoint::RightAway},
                      ClosePoint{"WhileConnecting", ClosePoint::WhileConnecting},
                      ClosePoint{"DuringConnectErrorPause", ClosePoint::DuringConnectErrorPause},
                      ClosePoint{"WhileLoggingIn", ClosePoint::WhileLoggingIn},
                      ClosePoint{"WhileBound", ClosePoint::WhileBound}),
    [](const auto& info) { return info.param.name; });

TEST_F(HubConnection, CloseRequestsReachEveryConnectionAndMinusOneClosesAll) {
    auto a = startHub("[hub]\nserial = HUB-A\n");
    auto b = startHub("[hub]\nserial = HUB-B\n");
    ASSERT_EQ(bench.logIn(a->port()), 1);
    ASSERT_EQ(bench.logIn(b->port()), 2);

    ASSERT_TRUE(bench.close(2));
    EXPECT_NE(bench.find(1), nullptr) << "another connection's close leaves this one";
    EXPECT_EQ(bench.states(1).back(), State::CONNECTION_LOGGED_IN);

    ASSERT_EQ(bench.logIn(b->port()), 3);
    appevents::postInt(ID_CLOSE_CONNECTION, -1);
    EXPECT_TRUE(bench.waitFor([&] { return bench.isGone(1) && bench.isGone(3); }));
}

// The send thread is still at work when the close runs: the hub has stopped
// reading, so the link's buffers are full and the rest waits in the send queue.
// The close shuts the link first, so nothing of the queue goes out afterwards (not
// even once the hub reads again), and the close does not wait for the hub.
TEST_F(HubConnection, MessagesStillQueuedWhenTheCloseRunsAreNeverSentAndAreFreed) {
    // Keepalive requests go unanswered, so that nothing waits unread on the
    // manager's side when its socket closes: a reset would drop what is in flight.
    auto hub = startHub("[hub]\nanswer_keepalive = 0\n");
    const uint16_t id = bench.logIn(hub->port());
    ASSERT_EQ(id, 1);
    ASSERT_EQ(hub->command("misbehave stall_reading"), "ok");
    ASSERT_TRUE(hub->waitForLog({"misbehave session=1 kind=stall_reading"}));

    // More than the socket buffers of both ends take, in messages that LZ4 cannot
    // shrink; then the marked ones behind them.
    std::mt19937 noise(7);
    Connection* c = bench.find(id);
    ASSERT_NE(c, nullptr);
    for (int i = 0; i < 48; ++i) {
        HubMessage* m = HubMessage::create(98, 1u << 20);
        for (uint32_t b = 0; b < m->payloadLength; ++b) m->payload()[b] = static_cast<uint8_t>(noise());
        c->send(m);
    }
    // The sanitizer build reports a leak if these are not freed.
    for (int i = 0; i < 20; ++i) c->send(HubMessage::create(99, 16));

    appevents::postInt(ID_CLOSE_CONNECTION, id);
    const bool closedWhileStalled = bench.waitFor([&] { return bench.isGone(id); });
    // Whatever the manager still had to give goes out now.
    EXPECT_EQ(hub->command("misbehave resume_reading"), "ok");
    ASSERT_TRUE(bench.waitFor([&] { return bench.isGone(id); }));
    ASSERT_TRUE(hub->waitForLog({"disconnect session=1"})) << hub->logText();
    EXPECT_TRUE(closedWhileStalled) << "the close waited until the hub read again\n" << log.dump();
    EXPECT_EQ(hub->countLog({"rx ", "type=99 "}), 0u);
    EXPECT_LT(hub->countLog({"rx ", "type=98 "}), 48u);
}

// A hub that asks for keepalive answers as fast as it can and reads none of them:
// once the link's buffers are full the answers wait in the send queue, and at its
// bound the receive thread reads nothing more, so the hub's flood waits in the
// socket instead of in the manager's memory. Both sides then wait for each
// other: the close ends that at once, and so does the silence time-out once the
// hub's own writes are held back. Each end is a test of its own, as the time-out
// alone can take minutes on a busy machine.
struct HeldBackEnd {
    std::string name;
    bool byTimeout;  // else the close is asked for
};

void PrintTo(const HeldBackEnd& e, std::ostream* os) { *os << e.name; }

class HeldBackHub : public HubConnection, public ::testing::WithParamInterface<HeldBackEnd> {};

TEST_P(HeldBackHub, AHubThatReadsNoAnswersIsHeldBackAtTheSendQueuesBound) {
    const HeldBackEnd& c = GetParam();
    // The shortest time-out the settings allow (15 s), or one that a busy machine
    // cannot reach before the close is asked for. The connection reads it as it
    // is made.
    bench.app.configWriteInt("/Transport/KeepAliveTimeout", c.byTimeout ? 1 : 3600, true);
    auto hub = startHub("[hub]\nanswer_keepalive = 0\n");
    const uint16_t id = bench.logIn(hub->port());
    ASSERT_NE(id, 0);
    // The connection goes once its end is handled, which happens only in the
    // bench's dispatch on this thread: looked up afresh after each.
    const auto queued = [&](size_t (HubMessageQueue::*what)() const) -> size_t {
        const Connection* connection = bench.find(id);
        EXPECT_NE(connection, nullptr) << "the link ended before its check";
        return connection ? (connection->sendQueue().*what)() : 0;
    };
    const auto size = [&] { return queued(&HubMessageQueue::size); };
    // The hub reads nothing more once it is asked to flood, and floods only once
    // it has read the login complete, which may still be on its way when the
    // manager counts itself logged in: asked sooner, it would wait for ever.
    ASSERT_TRUE(hub->waitForLog({"rx session=1 type=11 "})) << hub->logText();
    ASSERT_EQ(hub->command("misbehave flood_keepalives"), "ok");
    if (!c.byTimeout) {
        // The answers pile up in the queue while the link's buffers are full, up
        // to the bound, unless the transport's reader is already held behind a
        // write that waits for the hub (then the hub is held back all the same;
        // on a busy machine that can come first, before the queue holds much).
        bench.waitFor([&] { return size() >= Connection::kMaxSendMessages; }, std::chrono::seconds(10));
        // Held there while the hub goes on sending: at most the answer to the
        // message read last, and the keepalive thread's own requests (one every
        // 3 s), which never wait, go past it.
        const auto most = [&] { return queued(&HubMessageQueue::mostMessages); };
        EXPECT_FALSE(bench.waitFor([&] { return most() > Connection::kMaxSendMessages + 2; }, std::chrono::seconds(1)))
            << most();
        appevents::postInt(ID_CLOSE_CONNECTION, id);
        EXPECT_TRUE(bench.waitFor([&] { return bench.isGone(id); })) << log.dump();
    } else {
        // The time-out comes 15 s after the manager last read from the hub, and it
        // reads until the queue is at its bound: once the link's buffers are
        // full, the receive thread still gets past the write that waits for the
        // hub (between its tries) and reads a burst of requests now and then,
        // whose answers fill the queue. A sanitizer build alone takes a minute
        // for all that, a busy machine minutes.
        EXPECT_TRUE(bench.waitFor([&] { return bench.isGone(id); }, std::chrono::seconds(250)))
            << size() << " queued\n" << log.dump();
    }
    EXPECT_EQ(log.contains("Server keepalive timeout, shutting down connection " + std::to_string(id)), c.byTimeout);
    ASSERT_TRUE(hub->waitForLog({"endless_flood session=1"})) << hub->logText().substr(0, 4000);
}

INSTANTIATE_TEST_SUITE_P(Ends, HeldBackHub,
                         ::testing::Values(HeldBackEnd{"TheClose", false}, HeldBackEnd{"TheSilenceTimeOut", true}),
                         [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------------------
// Who ended the link

struct LinkEnd {
    std::string name;
    bool tls;
    bool hubEnds;                      // the hub ends the link, otherwise the manager closes it
    std::vector<std::string> present;  // lines the end gives
    std::vector<std::string> absent;   // lines it must not give
};

void PrintTo(const LinkEnd& e, std::ostream* os) { *os << e.name; }

class LinkEndedBy : public HubConnection, public ::testing::WithParamInterface<LinkEnd> {};

TEST_P(LinkEndedBy, IsLoggedAsTheEndOfWhoEndedIt) {
    const LinkEnd& e = GetParam();
    if (e.tls) useClientCertificate();
    auto hub = startHub(e.tls ? tlsListen("hub-end") : std::string());
    ASSERT_EQ(bench.logIn(hub->port(), e.tls), 1) << log.dump();
    if (e.hubEnds) {
        hub->stop();
        ASSERT_TRUE(bench.waitFor([&] { return bench.isGone(1); })) << log.dump();
    } else {
        ASSERT_TRUE(bench.close(1)) << log.dump();
    }
    for (const auto& line : e.present) EXPECT_TRUE(log.contains(line)) << line << "\n" << log.dump();
    for (const auto& line : e.absent) EXPECT_FALSE(log.contains(line)) << line << "\n" << log.dump();
    if (!e.hubEnds) {
        // A close the manager asked for is no fault of anyone's.
        for (const auto& r : log.records()) EXPECT_GT(r.level, wxLOG_Warning) << r.text;
    }
}

const std::vector<std::string> kHubFaultLines = {"remotely disconnected", "SSL error", "disconnected by peer"};

INSTANTIATE_TEST_SUITE_P(
    Links, LinkEndedBy,
    ::testing::Values(LinkEnd{"PlainClosedHere", false, false, {}, kHubFaultLines},
                      LinkEnd{"TlsClosedHere", true, false, {}, kHubFaultLines},
                      LinkEnd{"PlainEndedByHub",
                              false,
                              true,
                              {"Connection 1 remotely disconnected gracefully (rx)"},
                              {"closed by the manager"}},
                      // The hub ends without its close alert, which the TLS library reports as such.
                      LinkEnd{"TlsEndedByHub",
                              true,
                              true,
                              {"Connection 1 SSL error (rx): ", "unexpected eof while reading"},
                              {"closed by the manager"}}),
    [](const auto& info) { return info.param.name; });

TEST_F(HubConnection, HubDebugLevelGoesToOneConnection) {
    auto a = startHub("[hub]\nserial = HUB-A\n");
    auto b = startHub("[hub]\nserial = HUB-B\n");
    ASSERT_EQ(bench.logIn(a->port()), 1);
    ASSERT_EQ(bench.logIn(b->port()), 2);
    appevents::post(ID_SET_HUB_DEBUG_LEVEL, SetDebugLevelPayload(3, wxString(40, 'd')));
    const auto sent = [&] { return a->countLog({"rx ", "type=49 "}) + b->countLog({"rx ", "type=49 "}); };
    ASSERT_TRUE(bench.waitFor([&] { return sent() == 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(sent(), 1u);
    // The newest binding runs first and takes it.
    const auto line = linesOf(*b, "rx", 49).front();
    EXPECT_EQ(HubSimProcess::field(line, "payloadLength"), "33");
    EXPECT_EQ(HubSimProcess::field(line, "payload"), "03" + hexOf(std::string(31, 'd')) + "00");
}

}  // namespace
