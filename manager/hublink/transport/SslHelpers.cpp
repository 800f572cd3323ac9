/*
 * Sets up the client side of the hub link's TLS. load_client_cert picks the certificate file, has
 * generateClientCertificate write a new self-signed RSA key and certificate when the default file
 * is absent, and loads both into the context under one process-wide lock. The other functions are
 * callbacks handed to the TLS library: server chain checking, the key password prompt through
 * SslKeyPasswordSource, and logging of the error queue with the connection's id and direction.
 */
#include "manager/hublink/transport/SslHelpers.h"

#include <fcntl.h>
#include <openssl/bn.h>
#include <openssl/encoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>
#include <wx/log.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "manager/core/Application.h"
#include "manager/core/VisibleText.h"
#include "manager/events/Utf8Text.h"
#include "manager/hublink/transport/SslKeyPasswordSource.h"

namespace {

// Connections that start together must not generate the file twice.
std::mutex g_clientCertLock;

// lstat looks at a link itself, so a dangling symbolic link counts as present. Any error other
// than ENOENT also counts as present, which leaves the load to report the problem.
bool fileMissing(const std::string& path) {
    struct stat st{};
    return ::lstat(path.c_str(), &st) != 0 && errno == ENOENT;
}

bool loadCertificateAndKey(SSL_CTX* ctx, const std::string& path, wxString* reason) {
    ERR_clear_error();
    // One PEM file holds both the chain and the key. The last check fails when the key does not
    // belong to the certificate.
    const bool ok = SSL_CTX_use_certificate_chain_file(ctx, path.c_str()) == 1 &&
                    SSL_CTX_use_PrivateKey_file(ctx, path.c_str(), SSL_FILETYPE_PEM) == 1 &&
                    SSL_CTX_check_private_key(ctx) == 1;
    if (!ok) {
        const char* r = ERR_reason_error_string(ERR_peek_last_error());
        *reason = r ? Utf8Text::decode(r) : wxString("unusable file");
    }
    ERR_clear_error();
    return ok;
}

}  // namespace

wxString load_client_cert(Application& application, SSL_CTX* ctx, const wxString& configuredPath) {
    wxString path = configuredPath;
    bool isDefault = false;
    if (path.empty()) {
        const wxString config = application.getConfigPath();
        // This is the last slash of the settings path, and no slash or a slash at index 0 leaves
        // path empty. Example: "/a/b.conf" gives sep 2 and "/a/velm_client_cert.pem", while
        // "/b.conf" gives sep 0 and the "No certificate filename" error.
        const int sep = config.Find('/', true);
        if (sep != wxNOT_FOUND && sep > 0) {
            path = config.Left(static_cast<size_t>(sep)) + "/velm_client_cert.pem";
            isDefault = true;
        }
    }
    // The lock is held from the existence check through the load, so a second connect only ever
    // sees the finished file.
    std::lock_guard<std::mutex> lock(g_clientCertLock);
    if (path.empty()) return "No certificate filename, unable to generate.";
    // The callback is installed before the key is read, so an encrypted key is asked for through
    // pemPasswordCallback.
    SSL_CTX_set_default_passwd_cb(ctx, pemPasswordCallback);
    const std::string file = path.utf8_string();
    // Only a default file that is not there is made anew: an existing file that
    // cannot be used may be the user's, and is reported rather than replaced.
    if (isDefault && fileMissing(file)) {
        wxLogMessage("Client certificate not found, generating self-signed cert");
        if (!generateClientCertificate("CN", path)) return "Error in certificate generation";
    }
    wxString reason;
    if (loadCertificateAndKey(ctx, file, &reason)) {
        wxLogMessage("Using client cert %s", path);
        return wxString();
    }
    const wxString text = wxString::Format("Unable to use client certificate %s, %s", path, reason);
    wxLogError("%s", text);
    return text;
}

bool generateClientCertificate(const wxString& commonName, const wxString& path) {
    const std::string file = path.utf8_string();
    // O_EXCL together with O_NOFOLLOW refuses any existing file or link at path, and mode 0600
    // keeps the new key readable by its owner only.
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) std::printf("Unable to create file %s %lu\n", file.c_str(), static_cast<unsigned long>(errno));
    std::printf("Creating cert in %s\n", file.c_str());
    std::fflush(stdout);

    // With BIO_CLOSE the BIO closes the descriptor when it is freed. If the BIO cannot be made,
    // the descriptor is closed by hand instead.
    BIO* bio = fd >= 0 ? BIO_new_fd(fd, BIO_CLOSE) : nullptr;
    if (fd >= 0 && !bio) ::close(fd);
    X509* x509 = X509_new();
    BIGNUM* exponent = BN_new();
    EVP_PKEY_CTX* keyContext = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    EVP_PKEY* key = nullptr;
    OSSL_ENCODER_CTX* encoder = nullptr;
    const bool created = fd >= 0;

    // Every exit goes through finish. The library's free functions accept null, so finish works
    // whichever step failed.
    auto finish = [&](bool result) {
        OSSL_ENCODER_CTX_free(encoder);
        EVP_PKEY_free(key);
        EVP_PKEY_CTX_free(keyContext);
        BN_free(exponent);
        X509_free(x509);
        if (bio) BIO_free_all(bio);
        // A half-written file would be taken for the user's own and refused ever after.
        if (!result && created) ::unlink(file.c_str());
        ERR_clear_error();
        std::fflush(stdout);
        return result;
    };

    if (!x509 || !exponent || !keyContext || !bio) {
        std::printf("Certificate allocation failure\r");
        return finish(false);
    }
    if (BN_set_word(exponent, RSA_F4) != 1) {
        std::printf("Big number setup failure\r");
        return finish(false);
    }
    // Makes a 4096-bit RSA key pair with exponent RSA_F4. Any failing step ends the generation.
    if (EVP_PKEY_keygen_init(keyContext) != 1 || EVP_PKEY_CTX_set_rsa_keygen_bits(keyContext, 4096) != 1 ||
        EVP_PKEY_CTX_set1_rsa_keygen_pubexp(keyContext, exponent) != 1 ||
        EVP_PKEY_generate(keyContext, &key) != 1) {
        std::printf("RSA allocation failure\r");
        return finish(false);
    }

    X509_NAME* name = X509_get_subject_name(x509);
    // The name is cut to 46 characters before conversion, so its UTF-8 form may take more bytes
    // than that.
    const std::string cn = commonName.Left(46).utf8_string();
    // Version value 2 is X.509 version 3. The issuer is set to the certificate's own subject name,
    // and signing with its own key under SHA-256 makes the certificate self-signed.
    const bool built =
        X509_set_version(x509, 2) == 1 && ASN1_INTEGER_set(X509_get_serialNumber(x509), 5) == 1 &&
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.c_str()), -1,
                                   -1, 0) == 1 &&
        X509_set_issuer_name(x509, name) == 1 && ASN1_TIME_set_string(X509_getm_notBefore(x509), "020630120000Z") == 1 &&
        ASN1_TIME_set_string(X509_getm_notAfter(x509), "320630120000Z") == 1 && X509_set_pubkey(x509, key) == 1 &&
        X509_sign(x509, key, EVP_sha256()) > 0;
    if (!built) return finish(false);

    // The key in its PKCS#1 form ("RSA PRIVATE KEY"), without encryption.
    encoder = OSSL_ENCODER_CTX_new_for_pkey(key, OSSL_KEYMGMT_SELECT_KEYPAIR, "PEM", "type-specific", nullptr);
    // The key is written first and the certificate after it, into the one file that
    // loadCertificateAndKey later reads both from. The flush makes a failed final write count as a
    // failure.
    if (!encoder || OSSL_ENCODER_to_bio(encoder, bio) != 1 || PEM_write_bio_X509(bio, x509) != 1 ||
        BIO_flush(bio) != 1)
        return finish(false);
    std::printf("Certificate %s generation complete.\n", file.c_str());
    return finish(true);
}

// preverified is ignored; the decision rests on the context's error and on the dates checked here.
int ssl_server_verify_callback(int, X509_STORE_CTX* context) {
    X509* cert = X509_STORE_CTX_get_current_cert(context);
    const int error = X509_STORE_CTX_get_error(context);
    // Self-signed errors are let through, because TCPTransport::checkServerCert compares the hub's
    // certificate with its stored pin instead.
    if (error != X509_V_OK && error != X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT &&
        error != X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN) {
        wxLogError("SSL Server verification (passed in) error: (%d) %s", error,
                   Utf8Text::decode(X509_verify_cert_error_string(error)));
        return 0;
    }
    if (!cert) return 1;
    bool accept = true;
    // A date that cannot be compared (result 0) counts as valid.
    if (X509_cmp_current_time(X509_get0_notBefore(cert)) > 0) {
        wxLogError("SSL Server Certificate not yet valid!");
        accept = false;
    }
    // Expiry is checked even after a not-yet-valid finding, so both problems can be logged; expiry
    // rejects at once.
    if (X509_cmp_current_time(X509_get0_notAfter(cert)) < 0) {
        wxLogError("SSL Server Certificate has expired!");
        return 0;
    }
    return accept ? 1 : 0;
}

int pemPasswordCallback(char* buffer, int size, int, void*) {
    wxString answer;
    if (!SslKeyPasswordSource::instance().askPassword("GET_SSL_PASSWORD", &answer)) return 0;
    // Converted first: the buffer's size counts bytes, and a character may take several.
    const std::string bytes = answer.utf8_string();
    // An empty answer, or a buffer with no room, passes no password.
    if (bytes.empty() || size <= 0) return 0;
    // Equal length is accepted because the library takes the returned count, not a terminator.
    // Example: a buffer of size 1024 with a password of 1025 bytes is refused with a warning.
    if (bytes.size() > static_cast<size_t>(size)) {
        wxLogWarning("The key password is longer than %d bytes and was not used", size);
        return 0;
    }
    std::memcpy(buffer, bytes.data(), bytes.size());
    return static_cast<int>(bytes.size());
}

int log_ssl_errors(const char* text, size_t length, void* userData) {
    const auto* context = static_cast<const SslErrorContext*>(userData);
    // The queue's texts may carry what the peer sent.
    wxString line = Utf8Text::decode(text, length);
    line.Trim();
    line = VisibleText::of(line);
    wxLogMessage("Connection %d SSL error (%s): %s", context ? context->connectionId : 0,
                 context ? context->direction : "", line);
    // A positive return lets ERR_print_errors_cb go on to the next entry.
    return 1;
}
