// A started local application whose client key is enciphered, against a TLS
// stand-in hub: the connect thread asks for the password through the event loop
// (ID_GET_SSL_PASSWORD), the application's dialog answers, and the link logs in
// with that certificate. A window-less instance answers "no password" at once and
// the connect fails instead of waiting.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <wx/app.h>
#include <wx/log.h>

#include "manager/events/AppEvents.h"
#include "manager/events/ConnectionState.h"
#include "manager/events/GetPasswordPayload.h"
#include "manager/events/LookupStateChangePayload.h"
#include "manager/hublink/transport/TCPTransport.h"
#include "tests/support/EventPump.h"
#include "tests/support/HubSimProcess.h"
#include "tests/support/TestCertificates.h"
#include "tests/support/TestEnv.h"
#include "tests/unit/application/TestApplication.h"

namespace {

using namespace std::chrono_literals;

using testenv::pumpEvents;

// The key password's way through the event loop may take a TLS connect or two.
bool pumpUntil(const std::function<bool()>& cond) { return testenv::pumpUntil(cond); }

// A desktop application whose password dialog answers with `password`.
class AnsweringApplication : public TestApplication {
public:
    using TestApplication::TestApplication;
    // The answer every password question gets, set before the application starts.
    std::string password;
    // Each question in the order it was asked; the first test checks entry 0.
    std::vector<std::pair<wxString, wxString>> asked;  // prompt and caption

protected:
    // Answers without a window by recording the question and returning the stored password with
    // true.
    bool showPasswordBox(const wxString& prompt, const wxString& caption, wxString* answer) override {
        asked.emplace_back(prompt, caption);
        *answer = wxString::FromUTF8(password);
        return true;
    }
};

class ClientKeyPassword : public ::testing::Test {
protected:
    void SetUp() override {
        // The instance starts with nothing at the pipe path left by an earlier run.
        std::filesystem::remove(std::getenv("VELM_PIPE_PATH"));
        // A folder per test name keeps the two tests' ini, log and key files apart.
        folder = testenv::path(std::string("key-password-") +
                               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(folder);
        const auto client = TestCertificates::selfSigned("enc-client-pair", "encrypted-client");
        // The key is enciphered with "correct horse", the same password the first test answers.
        const std::string file = TestCertificates::encryptedClientFile(client, "enc-client", "correct horse");
        // With AutoFind=0, the hub is reached only through connect(), and SSLClientCert points the
        // connect at the enciphered key file.
        std::ofstream(folder + "/velm.ini") << "[General]\nAutoFind=0\nSSLClientCert=" << file << "\n"
                                            << "[Settings]\nClientId=this-pc\n";
        const auto cert = TestCertificates::selfSigned("key-password-hub", "key-password-hub");
        // The hub speaks TLS with its own self-signed certificate and logs the client
        // certificate's subject, which the first test looks for.
        hub = std::make_unique<HubSimProcess>("[listen]\ntls = 1\ncert = " + cert.cert + "\nkey = " + cert.key + "\n");
        ASSERT_TRUE(hub->start()) << hub->logText();
    }
    void TearDown() override {
        // The handler is bound to this fixture, so it is removed before the fixture is destroyed.
        wxAppConsole::GetInstance()->Unbind(wxEVT_THREAD, &ClientKeyPassword::record, this, ID_GET_SSL_PASSWORD);
        if (app) app->releaseParts();
        // Events still queued by the released parts are handled here rather than in the next test.
        pumpEvents();
    }
    void record(wxThreadEvent& e) {
        ++requests;
        // Skip passes the request on to the application's handler, so counting does not keep the
        // password question from being answered.
        e.Skip();
    }
    // The log named here is the file logText() reads.
    std::vector<std::string> args() { return {"-c", folder + "/velm.ini", "-l", folder + "/velm.log"}; }
    void connect() {
        // Bound after the application's handler, so that it sees each request first.
        wxAppConsole::GetInstance()->Bind(wxEVT_THREAD, &ClientKeyPassword::record, this, ID_GET_SSL_PASSWORD);
        appevents::post(ID_LOOKUP_STATE_CHANGE,
                        LookupStateChangePayload(std::make_shared<TCPTransport>(TCPTransport::kInvalidSocket,
                                                                                app.get(), "127.0.0.1",
                                                                                hub->port(), true),
                                                 nullptr, wxString::Format("127.0.0.1:%d", hub->port())));
    }
    int hubState(int id) {
        NestableLock guard(app->hubTableLock);
        const auto it = app->hubTable.find(id);
        // No entry or no connection event gives -1, which never matches the state 1 the tests wait
        // for.
        return it == app->hubTable.end() || !it->second->connectionEvent ? -1 : it->second->connectionEvent->state;
    }
    std::string logText() {
        std::ifstream in(folder + "/velm.log");
        // A missing log file reads as an empty string.
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    std::string folder;
    std::unique_ptr<HubSimProcess> hub;
    TestComponents components;
    std::unique_ptr<TestApplication> app;
    // Counts the ID_GET_SSL_PASSWORD events that record() saw.
    int requests = 0;
};

TEST_F(ClientKeyPassword, TheUsersAnswerUnlocksTheKeyAndTheLinkLogsIn) {
    auto answering = std::make_unique<AnsweringApplication>(components, args());
    answering->password = "correct horse";
    // Kept so the test can read asked after ownership moves into app.
    AnsweringApplication& a = *answering;
    app = std::move(answering);
    ASSERT_TRUE(app->OnInitImpl());
    connect();
    ASSERT_TRUE(pumpUntil([&] { return hubState(1) == 1; })) << logText() << hub->logText();
    EXPECT_GE(requests, 1);
    ASSERT_FALSE(a.asked.empty());
    EXPECT_EQ(a.asked[0].first, "Please enter the password of the client certificate key");
    EXPECT_EQ(a.asked[0].second, "Velmora Manager");
    // The hub saw a TLS client certificate with the encrypted-client subject, so the answered
    // password unlocked the key.
    EXPECT_TRUE(hub->waitForLog({"tls ", "client_cert=/CN=encrypted-client"})) << hub->logText();
}

TEST_F(ClientKeyPassword, AWindowLessInstanceAnswersNoPasswordAtOnce) {
    // A plain TestApplication has no answering dialog, so its password question gets "no
    // password".
    app = std::make_unique<TestApplication>(components, args());
    ASSERT_TRUE(app->OnInitImpl());
    const auto start = std::chrono::steady_clock::now();
    connect();
    ASSERT_TRUE(pumpUntil([&] { return logText().find("Unable to use client certificate") != std::string::npos; }))
        << logText();
    // The failure has to come within 10 seconds, without waiting on an answer.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    EXPECT_GE(requests, 1);
    EXPECT_NE(logText().find("no window can ask for it"), std::string::npos);
    EXPECT_NE(hubState(1), 1) << "no link without the certificate";
}

}  // namespace
