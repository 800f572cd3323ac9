// TLS on the hub link against the stand-in hub and against openssl s_server as an
// independent peer: the client certificate, and pinning each hub's certificate by
// its serial number.

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "manager/hublink/transport/FrameCodec.h"
#include "manager/hublink/transport/TCPTransport.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/FakeApplication.h"
#include "tests/support/FileText.h"
#include "tests/support/HubSimProcess.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestCertificates.h"
#include "tests/support/TestEnv.h"
#include "tests/support/TestTransportOwner.h"

namespace fs = std::filesystem;

namespace {

// True when the kernel lists a listening TCP socket on 127.0.0.1:port.
bool isListening(int port) {
    char wanted[32];
    std::snprintf(wanted, sizeof wanted, "0100007F:%04X", port);
    std::ifstream in("/proc/net/tcp");
    std::string line;
    while (std::getline(in, line))
        if (line.find(wanted) != std::string::npos && line.find(" 0A ") != std::string::npos) return true;
    return false;
}

class HubLinkTls : public ::testing::Test {
protected:
    void SetUp() override {
        TCPTransport::initSslLibrary();
        // Each test keeps its settings folder apart, so that no pin or client
        // certificate of another test is seen.
        settingsFolder = testenv::path(std::string("settings-") +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(settingsFolder);
        app.setConfigPath(wxString::FromUTF8(settingsFolder + "/velm.ini"));
        pinFolder = settingsFolder + "/velmcerts";
    }

    void useTestClientCertificate() {
        const auto client = TestCertificates::selfSigned("client", "test-client");
        app.configWriteString("/General/SSLClientCert", wxString::FromUTF8(client.combined));
    }

    // A TLS hub with its own certificate, greeting every link with one message.
    std::unique_ptr<HubSimProcess> startHub(const std::string& certName) {
        const auto cert = TestCertificates::selfSigned(certName, certName);
        auto hub = std::make_unique<HubSimProcess>("[listen]\ntls = 1\ncert = " + cert.cert + "\nkey = " + cert.key +
                                                   "\n[on_connect]\nsend = type=20 payload=text:secure-hello\n");
        EXPECT_TRUE(hub->start()) << hub->logText();
        return hub;
    }

    // A transport through the TLS handshake, or null with the failure recorded.
    std::unique_ptr<TCPTransport> secureLink(int port, wxString* error = nullptr) {
        auto t = std::make_unique<TCPTransport>(TCPTransport::kInvalidSocket, &app, "127.0.0.1", port, true);
        t->setOwner(&owner);
        wxString e = t->connect();
        if (e.empty()) e = t->connectSsl();
        if (error) *error = e;
        if (!e.empty()) {
            t->releaseResources();
            return nullptr;
        }
        return t;
    }

    FakeApplication app;
    TestTransportOwner owner;
    LogCapture log;
    std::string settingsFolder;
    std::string pinFolder;
};

TEST_F(HubLinkTls, ExchangesMessagesAndPinsTheHubOnFirstSight) {
    useTestClientCertificate();
    auto hub = startHub("hub-a");
    auto t = secureLink(hub->port());
    ASSERT_TRUE(t) << log.dump();
    EXPECT_EQ(t->getSslPeerInfoString(), "SSL Subject:/CN=hub-a ,Issuer:/CN=hub-a");
    EXPECT_TRUE(hub->waitForLog({"tls ", "client_cert=/CN=test-client"})) << hub->logText();

    HubMessagePtr greeting(t->readMsg());
    ASSERT_TRUE(greeting) << log.dump();
    EXPECT_EQ(std::string(reinterpret_cast<char*>(greeting->payload()), greeting->payloadLength), "secure-hello");
    // A large compressible message crosses TLS compressed.
    HubMessagePtr big(HubMessage::create(31, 100000));
    std::memset(big->payload(), 'z', 100000);
    GrowableBuffer frame;
    ASSERT_TRUE(t->sendMsg(big.get(), frame));
    big.release();
    EXPECT_TRUE(hub->waitForLog({"rx ", "type=31 ", "payloadLength=100000 ", "uncompressedSize=100033 "}))
        << hub->logText();
    EXPECT_EQ(hub->countLog({"rx ", "type=31 ", "compressedSize=0 "}), 0u);

    EXPECT_EQ(t->checkServerCert("HUB0001"), "");
    const std::string pin = pinFolder + "/HUB0001.pem";
    ASSERT_TRUE(fs::exists(pin));
    EXPECT_EQ(readFile(pin), readFile(testenv::path("hub-a.crt")));
    EXPECT_EQ(fs::status(pinFolder).permissions() & fs::perms::all, fs::perms::owner_all);

    // The same hub again matches its pin.
    auto again = secureLink(hub->port());
    ASSERT_TRUE(again);
    EXPECT_EQ(again->checkServerCert("HUB0001"), "");
    t->shutdown();
    again->shutdown();
}

TEST_F(HubLinkTls, ChangedCertificateIsRefused) {
    useTestClientCertificate();
    {
        auto first = startHub("hub-first");
        auto t = secureLink(first->port());
        ASSERT_TRUE(t);
        ASSERT_EQ(t->checkServerCert("HUB0002"), "");
    }
    const std::string pin = pinFolder + "/HUB0002.pem";
    const std::string pinned = readFile(pin);

    auto impostor = startHub("hub-second");
    auto t = secureLink(impostor->port());
    ASSERT_TRUE(t);
    EXPECT_EQ(t->checkServerCert("HUB0002"), "Cert DOES NOT match previous connection cert");
    EXPECT_EQ(readFile(pin), pinned) << "the pin stays as it was";
}

TEST_F(HubLinkTls, SerialNumbersThatAreNoPlainFileNameAreRefused) {
    useTestClientCertificate();
    auto hub = startHub("hub-serial");
    auto t = secureLink(hub->port());
    ASSERT_TRUE(t);
    for (const wxString& serial : {wxString(""), wxString("."), wxString(".hidden"), wxString(".."),
                                  wxString("../outside"), wxString("a/b"), wxString("a\\b"), wxString("/etc/x"),
                                  wxString("hub 1"), wxString::FromUTF8("h\xc3\xbc" "b"), wxString("x\ny")}) {
        SCOPED_TRACE(serial.utf8_string());
        const wxString error = t->checkServerCert(serial);
        EXPECT_FALSE(error.empty());
        EXPECT_TRUE(error.Contains("cannot name a certificate file")) << error;
    }
    EXPECT_FALSE(fs::exists(pinFolder) && !fs::is_empty(pinFolder)) << "nothing was pinned";
    EXPECT_FALSE(fs::exists(settingsFolder + "/outside.pem"));
    // A plain serial with dots, dashes and underscores is fine.
    EXPECT_EQ(t->checkServerCert("VH-8.2_x"), "");
}

TEST_F(HubLinkTls, UnreadablePinRefusesTheHub) {
    useTestClientCertificate();
    fs::create_directories(pinFolder);
    const std::string pin = pinFolder + "/HUB0003.pem";
    std::ofstream(pin) << "-----BEGIN CERTIFICATE-----\nnot a certificate\n-----END CERTIFICATE-----\n";
    const std::string before = readFile(pin);

    auto hub = startHub("hub-c");
    auto t = secureLink(hub->port());
    ASSERT_TRUE(t);
    EXPECT_EQ(t->checkServerCert("HUB0003"), "Unable to read cert for server HUB0003");
    EXPECT_EQ(readFile(pin), before) << "an unreadable pin is never replaced by what the hub presents";
}

TEST_F(HubLinkTls, WithoutAutoRegisterAnUnknownHubIsRefused) {
    useTestClientCertificate();
    app.configWriteBool("/General/AutoRegisterHubCert", false);
    auto hub = startHub("hub-d");
    auto t = secureLink(hub->port());
    ASSERT_TRUE(t);
    EXPECT_EQ(t->checkServerCert("HUB0004"), "No cert for server HUB0004");
    EXPECT_FALSE(fs::exists(pinFolder + "/HUB0004.pem"));
}

TEST_F(HubLinkTls, ClientCertificateIsGeneratedOnceAndReused) {
    auto hub = startHub("hub-e");
    const std::string file = settingsFolder + "/velm_client_cert.pem";
    ASSERT_FALSE(fs::exists(file));

    auto first = secureLink(hub->port());
    ASSERT_TRUE(first) << log.dump();
    EXPECT_TRUE(log.contains("Client certificate not found, generating self-signed cert"));
    EXPECT_TRUE(log.contains("Using client cert " + file));
    ASSERT_TRUE(fs::exists(file));
    struct stat st{};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const std::string generated = readFile(file);
    EXPECT_NE(generated.find("-----BEGIN RSA PRIVATE KEY-----"), std::string::npos);
    EXPECT_NE(generated.find("-----BEGIN CERTIFICATE-----"), std::string::npos);
    EXPECT_TRUE(hub->waitForLog({"tls ", "client_cert=/CN=CN"})) << hub->logText();

    log.clear();
    auto second = secureLink(hub->port());
    ASSERT_TRUE(second);
    EXPECT_FALSE(log.contains("generating"));
    EXPECT_TRUE(log.contains("Using client cert " + file));
    EXPECT_EQ(readFile(file), generated);
    EXPECT_TRUE(testenv::waitFor([&] { return hub->countLog({"tls ", "client_cert=/CN=CN"}) == 2u; }))
        << hub->logText();
}

TEST_F(HubLinkTls, UnusableClientCertificateIsAnErrorAndIsKept) {
    const std::string file = settingsFolder + "/velm_client_cert.pem";
    std::ofstream(file) << "left here by the user\n";
    auto hub = startHub("hub-f");
    wxString error;
    auto t = secureLink(hub->port(), &error);
    EXPECT_FALSE(t);
    EXPECT_TRUE(error.StartsWith("Unable to use client certificate " + file)) << error;
    EXPECT_TRUE(log.contains("Unable to use client certificate", wxLOG_Error));
    EXPECT_EQ(readFile(file), "left here by the user\n");
}

// openssl s_server as a hub of somebody else's making: handshake, frames both
// ways through its standard streams, and pinning its certificate.
TEST_F(HubLinkTls, OpensslServerAsIndependentPeer) {
    useTestClientCertificate();
    const auto cert = TestCertificates::selfSigned("sserver", "s-server");
    const std::string out = testenv::path("s_server.out");
    const int port = testenv::freeLoopbackPort();
    testenv::ChildProcess server;
    ASSERT_TRUE(server.start({"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port), "-cert",
                              cert.cert, "-key", cert.key, "-naccept", "1", "-brief", "-Verify", "1"},
                             testenv::ChildOptions().output(out, testenv::path("s_server.err")).inputPipe()));
    // s_server buffers its own notices, so its listening socket is looked for instead.
    ASSERT_TRUE(testenv::waitFor([&] { return isListening(port); })) << readFile(testenv::path("s_server.err"));

    auto t = secureLink(port);
    ASSERT_TRUE(t) << log.dump() << readFile(testenv::path("s_server.err"));

    // Manager to server: the frame appears on the server's output as it was sent.
    HubMessagePtr m(HubMessage::create(12, 6));
    std::memcpy(m->payload(), "abcdef", 6);
    const std::string expected = std::string("\0\0\0\0\x27\0\0\0\x0c", 9);
    GrowableBuffer frame;
    ASSERT_TRUE(t->sendMsg(m.get(), frame));
    m.release();
    EXPECT_TRUE(testenv::waitFor([&] {
        const std::string text = readFile(out);
        return text.find(expected) != std::string::npos && text.find("abcdef") != std::string::npos;
    })) << readFile(out);

    // Server to manager: a frame typed into the server's input arrives whole.
    HubMessagePtr reply(HubMessage::create(21, 5));
    reply->address = 3;
    std::memcpy(reply->payload(), "world", 5);
    GrowableBuffer compress, wire;
    const uint32_t length = FrameCodec::encode(reply->bytes(), 38, 384, compress, wire);
    ASSERT_TRUE(server.writeStdin(wire.data(), length));
    HubMessagePtr got(t->readMsg());
    ASSERT_TRUE(got) << log.dump();
    EXPECT_EQ(int(got->type), 21);
    EXPECT_EQ(uint32_t(got->address), 3u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(got->payload()), 5), "world");

    EXPECT_EQ(t->checkServerCert("SSERVER1"), "");
    EXPECT_EQ(readFile(pinFolder + "/SSERVER1.pem"), readFile(cert.cert));
    t->shutdown();
}

}  // namespace
