// The client certificate file and the key password: which files are loaded,
// generated or refused, and how a password reaches the TLS library.

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>

#include "manager/hublink/transport/SslHelpers.h"
#include "manager/hublink/transport/SslKeyPasswordSource.h"
#include "manager/hublink/transport/TCPTransport.h"
#include "tests/support/FakeApplication.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestCertificates.h"
#include "tests/support/TestEnv.h"

namespace fs = std::filesystem;

namespace {

// Answers every prompt with the same text and records the prompt key and the number of calls, so
// tests see whether and how the callback asked.
class FixedPassword : public SslKeyPasswordSource {
public:
    explicit FixedPassword(wxString answer) : answer(std::move(answer)) {}
    bool askPassword(const wxString& promptKey, wxString* out) override {
        ++asked;
        lastPrompt = promptKey;
        *out = answer;
        return true;
    }
    wxString answer;
    wxString lastPrompt;
    int asked = 0;
};

// Installs the password source for a scope and sets it back to null on destruction, so no source
// is left over for later code.
struct SourceGuard {
    explicit SourceGuard(SslKeyPasswordSource* s) { SslKeyPasswordSource::set(s); }
    ~SourceGuard() { SslKeyPasswordSource::set(nullptr); }
};

struct CtxFree {
    void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
using Ctx = std::unique_ptr<SSL_CTX, CtxFree>;

// The TLS library is set up before each client context is made, and `CtxFree` frees the context
// when the `Ctx` goes out of scope.
Ctx newContext() {
    TCPTransport::initSslLibrary();
    return Ctx(SSL_CTX_new(TLS_client_method()));
}

struct PasswordCase {
    std::string name;
    bool answered;
    wxString answer;
    int bufferSize;
    // The callback's return value, counting bytes written; 0 means refused.
    int expected;  // bytes placed
};

void PrintTo(const PasswordCase& c, std::ostream* os) { *os << c.name; }

class KeyPassword : public ::testing::TestWithParam<PasswordCase> {};

TEST_P(KeyPassword, CopiedOnlyWhenItsBytesFit) {
    const PasswordCase& c = GetParam();
    FixedPassword source(c.answer);
    SourceGuard guard(c.answered ? &source : nullptr);
    // The buffer has 16 extra bytes past `bufferSize`, all set to '#', so any write beyond the
    // declared size can be seen.
    std::vector<char> buffer(static_cast<size_t>(c.bufferSize) + 16, '#');
    // Called in OpenSSL's `pem_password_cb` order: buffer, size, rwflag 0, no user data.
    const int n = pemPasswordCallback(buffer.data(), c.bufferSize, 0, nullptr);
    EXPECT_EQ(n, c.expected);
    const std::string bytes = c.answer.utf8_string();
    if (n > 0) {
        EXPECT_EQ(std::string(buffer.data(), static_cast<size_t>(n)), bytes);
    }
    // Nothing is written past what was placed, and nothing at all when refused.
    for (size_t i = static_cast<size_t>(n); i < buffer.size(); ++i) ASSERT_EQ(buffer[i], '#') << "byte " << i;
    if (c.answered) {
        EXPECT_EQ(source.lastPrompt, "GET_SSL_PASSWORD");
    }
}

// Two 2-byte characters need 4 bytes, so they fit a 4-byte buffer exactly and are refused in a
// 3-byte one. 600 characters of 2 bytes each need 1200 bytes, more than 1024, so the result is 0.
INSTANTIATE_TEST_SUITE_P(
    Answers, KeyPassword,
    ::testing::Values(PasswordCase{"NoAnswer", false, "", 1024, 0},
                      PasswordCase{"Ascii", true, "secret", 1024, 6},
                      PasswordCase{"ExactFitMultibyte", true, wxString::FromUTF8("\xc3\xa4\xc3\xa4"), 4, 4},
                      // Two characters fit a 3-byte buffer by count, not by bytes.
                      PasswordCase{"CharactersFitBytesDoNot", true, wxString::FromUTF8("\xc3\xa4\xc3\xa4"), 3, 0},
                      PasswordCase{"LongerThanBuffer", true, wxString(wxUniChar(0xe4), 600), 1024, 0}),
    [](const auto& info) { return info.param.name; });

class ClientCertificateFile : public ::testing::Test {
protected:
    FakeApplication app;
    LogCapture log;
};

// The same encrypted file is loaded three times. The right password gives an empty error string,
// while the wrong password and a missing source both give the "Unable to use" prefix.
TEST_F(ClientCertificateFile, EncryptedKeyLoadsWithTheUsersPassword) {
    const auto pair = TestCertificates::selfSigned("enc", "encrypted-client");
    const std::string file = TestCertificates::encryptedClientFile(pair, "enc-client", "correct horse");

    {
        FixedPassword right("correct horse");
        SourceGuard guard(&right);
        Ctx ctx = newContext();
        EXPECT_EQ(load_client_cert(app, ctx.get(), wxString::FromUTF8(file)), "");
        // "At least once", because the TLS library may ask for the password more than once.
        EXPECT_GE(right.asked, 1);
        EXPECT_TRUE(log.contains("Using client cert " + file));
    }
    {
        FixedPassword wrong("battery staple");
        SourceGuard guard(&wrong);
        Ctx ctx = newContext();
        EXPECT_TRUE(load_client_cert(app, ctx.get(), wxString::FromUTF8(file)).StartsWith("Unable to use client certificate"));
    }
    // Nobody to ask (a window-less instance): no password, at once.
    Ctx ctx = newContext();
    // No guard is active here, since the previous guard has already set the source back to null.
    EXPECT_TRUE(load_client_cert(app, ctx.get(), wxString::FromUTF8(file)).StartsWith("Unable to use client certificate"));
}

TEST_F(ClientCertificateFile, MissingConfiguredFileIsAnErrorAndNothingIsGenerated) {
    const std::string file = testenv::path("configured/missing.pem");
    Ctx ctx = newContext();
    // A configured path that does not exist is reported as an error and does not lead to
    // generating a file.
    const wxString error = load_client_cert(app, ctx.get(), wxString::FromUTF8(file));
    EXPECT_TRUE(error.StartsWith("Unable to use client certificate " + file)) << error;
    EXPECT_FALSE(fs::exists(file));
    EXPECT_FALSE(log.contains("generating"));
}

TEST_F(ClientCertificateFile, NoSettingsFolderMeansNoDefaultFile) {
    // This config path has no folder part, so with an empty filename there is no place for a
    // default file.
    app.setConfigPath("velm.ini");
    Ctx ctx = newContext();
    EXPECT_EQ(load_client_cert(app, ctx.get(), ""), "No certificate filename, unable to generate.");
}

TEST_F(ClientCertificateFile, GenerationRefusesToOverwrite) {
    const std::string file = testenv::path("already-there.pem");
    std::ofstream(file) << "keep me\n";
    // The file already exists, so generation returns false and leaves the first line as it was.
    EXPECT_FALSE(generateClientCertificate("CN", wxString::FromUTF8(file)));
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    EXPECT_EQ(line, "keep me");
}

}  // namespace
