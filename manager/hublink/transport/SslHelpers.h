#pragma once
// The TLS library's callbacks and the client certificate of the hub link.

#include <openssl/ssl.h>
#include <wx/string.h>

class Application;

// What log_ssl_errors needs to name the link in its lines.
struct SslErrorContext {
    const char* direction;  // "rx" or "tx"
    int connectionId;
};

// Loads the client certificate and key into ctx. path empty: the default file
// "velm_client_cert.pem" in the settings folder, generated when it does not exist.
// Returns an error text, empty on success.
wxString load_client_cert(Application& application, SSL_CTX* ctx, const wxString& path);

// Writes a new RSA key and a self-signed certificate to path, a file that must not
// exist yet; it is created readable by the user only. True when the file was written.
bool generateClientCertificate(const wxString& commonName, const wxString& path);

// The hub's chain: self-signed certificates pass, other verification errors and
// certificates outside their validity dates do not.
int ssl_server_verify_callback(int preverified, X509_STORE_CTX* context);

// The key password, asked through SslKeyPasswordSource; copied only when its bytes
// fit the buffer. Returns the number of bytes placed, 0 for none.
int pemPasswordCallback(char* buffer, int size, int rwflag, void* userData);

// Logs one entry of the TLS library's error queue; userData is an SslErrorContext.
int log_ssl_errors(const char* text, size_t length, void* userData);
