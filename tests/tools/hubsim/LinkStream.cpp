/*
 * Wraps one accepted socket, which it owns and closes on destruction. Once acceptTls has run, it
 * reads and writes through OpenSSL; otherwise it uses the socket directly. Reads and writes block
 * and loop until the full length has moved, and a failure leaves its reason in lastError_.
 */
#include "tests/tools/hubsim/LinkStream.h"

#include <openssl/err.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {
// Takes the oldest queued OpenSSL error and clears the rest, so a later failure does not report a
// stale reason.
std::string sslReason() {
    char buf[256] = {};
    ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
    ERR_clear_error();
    return buf;
}
}  // namespace

LinkStream::~LinkStream() {
    if (ssl_) SSL_free(ssl_);
    ::close(fd_);
}

// After a failed handshake ssl_ stays set, and the destructor frees it.
bool LinkStream::acceptTls(SSL_CTX* ctx, std::string* error) {
    ssl_ = SSL_new(ctx);
    if (!ssl_ || SSL_set_fd(ssl_, fd_) != 1) {
        *error = sslReason();
        return false;
    }
    if (SSL_accept(ssl_) != 1) {
        *error = sslReason();
        return false;
    }
    return true;
}

// A single SSL_read or recv may return fewer bytes than asked, hence the loop. On failure any
// bytes already taken are lost.
bool LinkStream::readExact(void* buffer, size_t n) {
    auto* p = static_cast<char*>(buffer);
    while (n > 0) {
        ssize_t r;
        if (ssl_) {
            r = SSL_read(ssl_, p, static_cast<int>(n));
            if (r <= 0) {
                const int err = SSL_get_error(ssl_, static_cast<int>(r));
                lastError_ = err == SSL_ERROR_ZERO_RETURN ? "closed" : "tls error " + std::to_string(err);
                ERR_clear_error();
                return false;
            }
        } else {
            r = ::recv(fd_, p, n, 0);
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) {
                lastError_ = r == 0 ? "closed" : std::strerror(errno);
                return false;
            }
        }
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

bool LinkStream::writeAll(const void* data, size_t n) {
    const auto* p = static_cast<const char*>(data);
    while (n > 0) {
        ssize_t r;
        if (ssl_) {
            r = SSL_write(ssl_, p, static_cast<int>(n));
            if (r <= 0) {
                lastError_ = "tls error " + std::to_string(SSL_get_error(ssl_, static_cast<int>(r)));
                ERR_clear_error();
                return false;
            }
        } else {
            // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a signal
            // that would end the process.
            r = ::send(fd_, p, n, MSG_NOSIGNAL);
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) {
                lastError_ = std::strerror(errno);
                return false;
            }
        }
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

// Shuts the socket down without closing it. A read or write blocked in another thread then returns
// with an error, while the descriptor stays valid until destruction.
void LinkStream::shutdown() { ::shutdown(fd_, SHUT_RDWR); }

bool LinkStream::hasPending() const { return ssl_ && SSL_pending(ssl_) > 0; }

std::string LinkStream::tlsVersion() const { return ssl_ ? SSL_get_version(ssl_) : "none"; }

std::string LinkStream::clientCertSubject() const {
    if (!ssl_) return "none";
    // The get1 call adds a reference, which X509_free drops. A subject longer than the buffer is
    // cut to 511 characters.
    X509* cert = SSL_get1_peer_certificate(ssl_);
    if (!cert) return "none";
    char buf[512] = {};
    X509_NAME_oneline(X509_get_subject_name(cert), buf, sizeof buf - 1);
    X509_free(cert);
    return buf;
}
