// The TCP transport against the stand-in hub: reaching it by name, by address and
// by hardware address, failing within its time limits, and the lock protocol that
// lets a writer through while the reader waits for a silent hub.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <thread>

#include "manager/hublink/transport/LocalNameResolver.h"
#include "manager/hublink/transport/TCPTransport.h"
#include "tests/support/FakeApplication.h"
#include "tests/support/HubSimProcess.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestCertificates.h"
#include "tests/support/TestEnv.h"
#include "tests/support/TestTransportOwner.h"

namespace {

using Clock = std::chrono::steady_clock;

// Elapsed whole milliseconds since start, truncated; the steady clock keeps the time-limit checks
// below unaffected by changes to the wall clock.
long long msSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Builds a message whose payload is exactly the bytes of text, with no terminator, so "hello"
// gives a 5-byte payload. The caller owns the result until a send succeeds.
HubMessagePtr textMessage(uint8_t type, uint32_t address, const std::string& text) {
    HubMessagePtr m(HubMessage::create(type, static_cast<uint32_t>(text.size())));
    m->address = address;
    std::memcpy(m->payload(), text.data(), text.size());
    return m;
}

// Copies payloadLength bytes rather than reading up to a zero, so payloads with embedded zero
// bytes compare whole.
std::string payloadText(const HubMessage& m) {
    return std::string(reinterpret_cast<const char*>(m.payload()), m.payloadLength);
}

// Two lower-case hex digits per byte, high nibble first; 'A' (0x41) becomes "41". This matches how
// the hub's log writes its payload field.
std::string hexOf(const std::string& s) {
    static const char d[] = "0123456789abcdef";
    std::string h;
    for (unsigned char c : s) h += {d[c >> 4], d[c & 15]};
    return h;
}

// A TCP socket bound to a free port of 127.0.0.1, its address in *sin; -1 on failure.
int boundLoopbackSocket(sockaddr_in* sin) {
    // The port is left at 0 in *sin, so bind lets the kernel pick a free port; getsockname then
    // reads the chosen port back into *sin.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    *sin = sockaddr_in{};
    sin->sin_family = AF_INET;
    sin->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof *sin;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(sin), len) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(sin), &len) != 0) {
        // When the socket was created but bind or getsockname failed, it is closed here so the
        // caller only has to handle -1.
        if (fd >= 0) ::close(fd);
        return -1;
    }
    return fd;
}

// Fixture for the transport tests: each test's transports use this application, owner and log
// capture, and these outlive every transport the test body creates.
class HubLinkTransport : public ::testing::Test {
protected:
    static std::string plainScenario() {
        return "[listen]\naddress6 = ::1\n[on_connect]\nsend = type=20 address=7 payload=text:hello\n";
    }

    // Builds a transport with no socket yet, so the test drives connect() itself. The owner is set
    // before any connect call.
    std::unique_ptr<TCPTransport> transportTo(const wxString& host, int port, bool secure = false) {
        auto t = std::make_unique<TCPTransport>(TCPTransport::kInvalidSocket, &app, host, port, secure);
        t->setOwner(&owner);
        return t;
    }

    FakeApplication app;
    TestTransportOwner owner;
    LogCapture log;
};

// One way of naming the hub, together with the peer address string the transport must report once
// connected.
struct Route {
    std::string name;
    std::string host;  // "$MAC" for the hardware-address route
    bool ipv6;
    std::string peer;
};

// Lets gtest print the route's name in failure messages instead of raw bytes.
void PrintTo(const Route& r, std::ostream* os) { *os << r.name; }

class ReachesHubsim : public HubLinkTransport, public ::testing::WithParamInterface<Route> {};

// For each route: connect, read the hub's greeting, send one message, and check from the hub's log
// that exactly one connection arrived from the expected peer.
TEST_P(ReachesHubsim, ExchangesMessages) {
    const Route& r = GetParam();
    HubSimProcess hub(plainScenario());
    ASSERT_TRUE(hub.start()) << hub.logText();
    // A hub with no IPv6 listener reports port6() as 0, and the IPv6 route is then skipped rather
    // than failed.
    if (r.ipv6 && hub.port6() == 0) GTEST_SKIP() << "no IPv6 loopback here";
    std::string host = r.host;
    if (host == "$MAC") {
        // The hub's hardware address as the kernel's neighbour table would list it.
        const std::string table = testenv::path("arp");
        std::ofstream(table) << "IP address       HW type     Flags       HW address            Mask     Device\n"
                             << "127.0.0.2        0x1         0x0         02:00:5e:10:00:09     *        lo\n"
                             << "127.0.0.1        0x1         0x2         02:00:5e:10:00:01     *        lo\n";
        // The last argument 1 overwrites any earlier value, so each run uses the table just
        // written; it is set before the transport is built.
        setenv("VELM_NEIGHBOUR_TABLE", table.c_str(), 1);
        host = "02:00:5e:10:00:01";
    }
    const int port = r.ipv6 ? hub.port6() : hub.port();

    auto t = transportTo(wxString::FromUTF8(host), port);
    // Before connect the transport asks to be connected and knows no peer; both change only
    // through a successful connect().
    EXPECT_TRUE(t->needsConnect());
    EXPECT_EQ(t->getPeerAddressString(), "") << "no address before the connect step";
    // An empty string is success; any other text is the error line.
    ASSERT_EQ(t->connect(), "");
    EXPECT_FALSE(t->needsConnect());
    EXPECT_EQ(t->getPeerAddressString(), r.peer);

    // The greeting comes from the [on_connect] section of plainScenario: type 20, address 7,
    // payload "hello".
    HubMessagePtr greeting(t->readMsg());
    ASSERT_TRUE(greeting) << log.dump();
    EXPECT_EQ(int(greeting->type), 20);
    EXPECT_EQ(uint32_t(greeting->address), 7u);
    EXPECT_EQ(payloadText(*greeting), "hello");

    // The frame buffer is handed to every send and may be reused across them.
    GrowableBuffer frame;
    HubMessagePtr msg = textMessage(9, 42, "from the manager");
    ASSERT_TRUE(t->sendMsg(msg.get(), frame));
    msg.release();  // freed by a successful send
    // Each fragment must appear in one hub log line; the payload is compared in the hex form the
    // hub logs.
    EXPECT_TRUE(hub.waitForLog({"rx ", "type=9 ", "address=42 ", "payload=" + hexOf("from the manager")}))
        << hub.logText();
    // Exactly one connect from the expected peer shows the transport did not retry or try a second
    // address.
    EXPECT_EQ(hub.countLog({"connect ", "peer=" + r.peer + " "}), 1u) << hub.logText();
    // Shutdown comes before releaseResources, the same order the other tests use.
    t->shutdown();
    t->releaseResources();
}

// The lambda names each instance after its route, e.g. ReachesHubsim/HardwareAddress.
INSTANTIATE_TEST_SUITE_P(Routes, ReachesHubsim,
                         ::testing::Values(Route{"HostName", "localhost", false, "127.0.0.1"},
                                           Route{"IPv4", "127.0.0.1", false, "127.0.0.1"},
                                           Route{"IPv6", "::1", true, "::1"},
                                           Route{"HardwareAddress", "$MAC", false, "127.0.0.1"}),
                         [](const auto& info) { return info.param.name; });

// The table lists the hardware address in lower case. Asking for it in capitals resolves to
// nothing, connect reports the resolution failure with host and port, and the transport still
// needs a connect.
TEST_F(HubLinkTransport, HardwareAddressInCapitalsMatchesNoEntry) {
    const std::string table = testenv::path("arp-upper");
    std::ofstream(table) << "IP address       HW type     Flags       HW address            Mask     Device\n"
                         << "127.0.0.1        0x1         0x2         02:00:5e:10:00:01     *        lo\n";
    setenv("VELM_NEIGHBOUR_TABLE", table.c_str(), 1);
    // Port 4000 is never contacted, because the failure comes from address resolution.
    auto t = transportTo("02:00:5E:10:00:01", 4000);
    EXPECT_EQ(t->connect(), "Error 'MAC error' getaddrinfo failed for 02:00:5E:10:00:01:4000");
    EXPECT_TRUE(t->needsConnect());
}

// A refused connection must fail in well under a second and leave the transport unconnected, with
// no peer address.
TEST_F(HubLinkTransport, ClosedPortFailsAtOnce) {
    // A bound socket that does not listen: the port is ours and refuses connections.
    sockaddr_in sin{};
    const int fd = boundLoopbackSocket(&sin);
    ASSERT_GE(fd, 0);
    // sin_port is in network order; ntohs gives the number used in the expected error text.
    const int port = ntohs(sin.sin_port);

    auto t = transportTo("127.0.0.1", port);
    const auto start = Clock::now();
    EXPECT_EQ(t->connect(), wxString::Format("Could not connect to 127.0.0.1:%d", port));
    EXPECT_LT(msSince(start), 1000);
    EXPECT_TRUE(t->needsConnect());
    EXPECT_EQ(t->getPeerAddressString(), "");
    ::close(fd);
}

// One way of leaving the transport unanswered. text is a format string whose %d receives the
// listener's port.
struct Silent {
    std::string name;
    bool secure;
    std::string text;
};

void PrintTo(const Silent& s, std::ostream* os) { *os << s.name; }

class NeverAccepts : public HubLinkTransport, public ::testing::WithParamInterface<Silent> {};

// A listener that never accepts: with its queue full the kernel drops the TCP
// handshake; with room in the queue the TCP connect completes and the TLS
// handshake gets no answer. Either way the transport gives up after 7 seconds.
TEST_P(NeverAccepts, FailsWithinTheConnectTimeLimit) {
    // For TCP the test fills the listener's queue; for TLS it configures a client certificate so
    // the transport gets as far as the TLS handshake.
    const Silent& s = GetParam();
    sockaddr_in sin{};
    const int listener = boundLoopbackSocket(&sin);
    ASSERT_GE(listener, 0);
    // A backlog of 0 lets the single filler connection below take up the whole queue.
    ASSERT_EQ(::listen(listener, 0), 0);
    const int port = ntohs(sin.sin_port);
    int filler = -1;
    if (!s.secure) {
        filler = ::socket(AF_INET, SOCK_STREAM, 0);
        // This connect has to succeed first; only then is the queue full when the transport tries.
        ASSERT_EQ(::connect(filler, reinterpret_cast<sockaddr*>(&sin), sizeof sin), 0);
    } else {
        const auto client = TestCertificates::selfSigned("client", "client");
        app.configWriteString("/General/SSLClientCert", wxString::FromUTF8(client.combined));
    }

    auto t = transportTo("127.0.0.1", port, s.secure);
    const auto start = Clock::now();
    wxString error = t->connect();
    // connectSsl is reached only in the TLS case and only after the TCP connect succeeded, so both
    // limits are measured from the same start.
    if (s.secure && error.empty()) error = t->connectSsl();
    const long long took = msSince(start);
    EXPECT_EQ(error, wxString::Format(wxString::FromUTF8(s.text), port));
    // The lower bound shows the transport waited near its 7-second limit instead of failing early;
    // the upper bound leaves room for a slow machine.
    EXPECT_GE(took, 6500);
    EXPECT_LE(took, 10000);
    t->releaseResources();
    if (filler >= 0) ::close(filler);
    ::close(listener);
}

// The TCP case expects the plain connect error, and the TLS case expects the handshake time-out
// naming host and port.
INSTANTIATE_TEST_SUITE_P(Links, NeverAccepts,
                         ::testing::Values(Silent{"Tcp", false, "Could not connect to 127.0.0.1:%d"},
                                           Silent{"Tls", true, "SSL_connect timed out while connecting to 127.0.0.1:%d"}),
                         [](const auto& info) { return info.param.name; });

TEST_F(HubLinkTransport, HiddenAddressIsRefusedBeforeAnyConnect) {
    HubSimProcess hub(plainScenario());
    ASSERT_TRUE(hub.start()) << hub.logText();
    app.hideByAddress(wxString::Format("127.0.0.1:%d", hub.port()));
    auto t = transportTo("localhost", hub.port());
    EXPECT_EQ(t->connect(), wxString::Format("Hub localhost:%d is hidden", hub.port()));
    EXPECT_TRUE(t->isHidden());
    EXPECT_TRUE(t->needsConnect());
    // This pause gives any stray connection time to reach the hub's log before the count is taken.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(hub.countLog({"connect "}), 0u) << hub.logText();
}

// Answers every name with the loopback address and records what it was asked.
class LoopbackResolver : public LocalNameResolver {
public:
    // Builds one addrinfo with its sockaddr_in in the same zero-filled block, so ai_next and every
    // unset field are null or zero. The port comes from portText through std::stoi, which throws
    // on text that is not a number. It returns 0 for every host, so the transport always connects
    // to loopback on the asked port.
    int resolveAddress(const std::string& host, const std::string& portText, const addrinfo& hints,
                       addrinfo** result, bool useAll) override {
        asked.push_back(host);
        useAllFlag = useAll;
        auto* block = new char[sizeof(addrinfo) + sizeof(sockaddr_in)]();
        auto* ai = reinterpret_cast<addrinfo*>(block);
        auto* sin = reinterpret_cast<sockaddr_in*>(block + sizeof(addrinfo));
        sin->sin_family = AF_INET;
        sin->sin_port = htons(static_cast<uint16_t>(std::stoi(portText)));
        sin->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ai->ai_family = AF_INET;
        ai->ai_socktype = hints.ai_socktype;
        ai->ai_protocol = hints.ai_protocol;
        ai->ai_addrlen = sizeof(sockaddr_in);
        ai->ai_addr = reinterpret_cast<sockaddr*>(sin);
        *result = ai;
        return 0;
    }
    // Every host name passed in, in call order; the test uses it to see which names took this
    // route.
    std::vector<std::string> asked;
    // The useAll value of the latest call.
    bool useAllFlag = false;
};

// Only names ending in ".local." go to the installed resolver, whatever their case. Without the
// final dot, or with no resolver installed, each fails with its own error text.
TEST_F(HubLinkTransport, LocalDomainNamesGoThroughDnsSdWhateverTheirCase) {
    HubSimProcess hub(plainScenario());
    ASSERT_TRUE(hub.start()) << hub.logText();
    LoopbackResolver resolver;
    // The resolver is installed globally for transports created after this point; it is removed
    // again further down.
    LocalNameResolver::set(&resolver);
    // With this setting on, the resolver is asked with useAll set, as checked below.
    app.configWriteBool("/General/UseAllHubAddresses", true);

    auto t = transportTo("Hub-One.LOCAL.", hub.port());
    EXPECT_EQ(t->connect(), "");
    // Asked exactly once, with the name unchanged, not lower-cased and with its dot kept.
    ASSERT_EQ(resolver.asked, std::vector<std::string>{"Hub-One.LOCAL."});
    EXPECT_TRUE(resolver.useAllFlag);
    HubMessagePtr greeting(t->readMsg());
    EXPECT_TRUE(greeting);

    // Without the final dot the name is an ordinary one.
    auto other = transportTo("hub-one.local", hub.port());
    // The name without the dot went through ordinary resolution and failed with its "Error '"
    // text. The resolver's list is still one entry long.
    EXPECT_TRUE(other->connect().StartsWith("Error '"));
    EXPECT_EQ(resolver.asked.size(), 1u);

    // The stand-in resolver finds nothing, so such a hub cannot be reached yet.
    LocalNameResolver::set(nullptr);
    // With no resolver, a name ending in ".local." gives the plain connect error rather than a
    // resolution error.
    auto unresolved = transportTo("hub-two.local.", hub.port());
    EXPECT_EQ(unresolved->connect(), wxString::Format("Could not connect to hub-two.local.:%d", hub.port()));
    t->shutdown();
}

// Once the hub process stops, the next read returns no message and the graceful remote close is
// logged.
TEST_F(HubLinkTransport, HubClosingTheLinkIsReportedOnce) {
    HubSimProcess hub(plainScenario());
    ASSERT_TRUE(hub.start()) << hub.logText();
    auto t = transportTo("127.0.0.1", hub.port());
    ASSERT_EQ(t->connect(), "");
    HubMessagePtr greeting(t->readMsg());
    ASSERT_TRUE(greeting);
    hub.stop();
    HubMessagePtr none(t->readMsg());
    EXPECT_FALSE(none);
    EXPECT_TRUE(log.contains("Connection 7 remotely disconnected gracefully (rx)")) << log.dump();
}

// The lock protocol: the receive thread waits for a hub that sends nothing while
// the send thread writes. Each write must get through at once, not after the
// reader's one-second wait; the close then ends the waiting reader.
class LockProtocol : public HubLinkTransport, public ::testing::WithParamInterface<bool> {};

// The reader blocks in readMsg while this thread sends 20 messages. Each send must finish quickly.
// Shutdown must then wake the reader, which returns no message.
TEST_P(LockProtocol, WriterInterruptsWaitingReader) {
    const bool secure = GetParam();
    // This scenario has no [on_connect] section, so the hub never sends anything and the reader
    // stays waiting.
    std::string scenario = "[listen]\n";
    if (secure) {
        const auto hubCert = TestCertificates::selfSigned("hub", "hubsim");
        const auto client = TestCertificates::selfSigned("client", "client");
        app.configWriteString("/General/SSLClientCert", wxString::FromUTF8(client.combined));
        // The hub gets its own certificate and key, while the transport presents the client
        // certificate configured just above.
        scenario += "tls = 1\ncert = " + hubCert.cert + "\nkey = " + hubCert.key + "\n";
    }
    HubSimProcess hub(scenario);
    ASSERT_TRUE(hub.start()) << hub.logText();
    auto t = transportTo("127.0.0.1", hub.port(), secure);
    ASSERT_EQ(t->connect(), "");
    if (secure) {
        ASSERT_EQ(t->connectSsl(), "") << log.dump();
    }

    // Atomic because the reader thread writes it while this thread reads it. received is read only
    // after join.
    std::atomic<bool> readerDone{false};
    HubMessage* received = nullptr;
    std::thread reader([&] {
        received = t->readMsg();
        readerDone = true;
    });
    // Let the reader reach its wait for data.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));

    // Each send under 300 ms and all 20 under 1 s: a send that waited out the reader's one-second
    // wait would break both limits.
    constexpr int kMessages = 20;
    GrowableBuffer frame;
    long long slowest = 0;
    const auto all = Clock::now();
    for (int i = 0; i < kMessages; ++i) {
        HubMessagePtr m = textMessage(30, static_cast<uint32_t>(i), "keep going");
        const auto start = Clock::now();
        ASSERT_TRUE(t->sendMsg(m.get(), frame));
        m.release();
        slowest = std::max(slowest, msSince(start));
    }
    const long long total = msSince(all);
    EXPECT_LT(slowest, 300) << "a write waited for the reader";
    EXPECT_LT(total, 1000);
    // The hub must log all 20 messages of type 30 before the reader is checked.
    EXPECT_TRUE(testenv::waitFor([&] { return hub.countLog({"rx ", "type=30 "}) == kMessages; }))
        << hub.logText();
    // The reader is still blocked after every write got through.
    EXPECT_FALSE(readerDone);

    // Closing the link (with its TLS close alert under the locks) ends the reader.
    const auto closing = Clock::now();
    // Shutdown must wake the reader: join returns within 3 s, the reader got no message, and the
    // hub logs a closed disconnect.
    t->shutdown();
    reader.join();
    EXPECT_LT(msSince(closing), 3000);
    EXPECT_EQ(received, nullptr);
    EXPECT_TRUE(hub.waitForLog({"disconnect ", "reason=closed"})) << hub.logText();
    t->releaseResources();
}

// The boolean parameter selects TLS; instances are named Plain and Tls.
INSTANTIATE_TEST_SUITE_P(Links, LockProtocol, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Tls" : "Plain"; });

}  // namespace
