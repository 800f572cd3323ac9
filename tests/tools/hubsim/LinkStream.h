#pragma once
// The byte stream of one accepted hub link, plain or TLS, with blocking reads and
// writes of exact lengths. Another thread ends it with shutdown().

#include <openssl/ssl.h>

#include <cstddef>
#include <string>

class LinkStream {
public:
    explicit LinkStream(int fd) : fd_(fd) {}
    ~LinkStream();
    LinkStream(const LinkStream&) = delete;
    LinkStream& operator=(const LinkStream&) = delete;

    // Server side of the TLS handshake; asks for (and does not require) a client
    // certificate. On failure error holds the library's reason.
    bool acceptTls(SSL_CTX* ctx, std::string* error);

    bool readExact(void* buffer, size_t n);
    bool writeAll(const void* data, size_t n);
    void shutdown();

    int fd() const { return fd_; }
    // TLS bytes already read from the socket and waiting to be taken: a wait on
    // the socket would not see them.
    bool hasPending() const;

    std::string tlsVersion() const;
    // One-line subject of the client's certificate, or "none".
    std::string clientCertSubject() const;
    // Why the last read or write failed: "closed" for an orderly end.
    const std::string& lastError() const { return lastError_; }

private:
    int fd_;
    SSL* ssl_ = nullptr;
    std::string lastError_;
};
