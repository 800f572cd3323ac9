#pragma once
// The TCP transport: one non-blocking TCP connection to one hub, plain or TLS.
//
// A reader and a writer share the socket (or the TLS connection) through a lock
// protocol: a writer holds sendLock and recvLock for one write; a reader holds
// recvLock for one read and, while it waits for data, can be woken through
// wakeEvent, whereupon it gives recvLock up and lets the writer finish first.
// Lock order: sendLock before recvLock.

#include <openssl/ssl.h>

#include <atomic>
#include <mutex>

#include "manager/hublink/transport/Transport.h"
#include "platform/WakeEvent.h"

struct addrinfo;

class TCPTransport : public Transport {
public:
    static constexpr int kInvalidSocket = -1;

    // socket: a connected socket to take over, or kInvalidSocket (the lookups).
    TCPTransport(int socket, Application* application, const wxString& host, int port, bool secure);
    ~TCPTransport() override;

    // Once per process, before the first connection.
    static void initSslLibrary();

    bool needsConnect() override;
    wxString connect() override;
    void shutdown() override;
    void wakeReader() override;
    void abortConnect() override;
    wxString connectSsl() override;
    wxString checkServerCert(const wxString& serial) override;
    wxString getSslPeerInfoString() override;
    void freeSsl() override;
    int getSslError(int result) override;
    bool isOk() override;
    void safe_report_errors(int result, const char* direction) override;
    int recv(uint8_t* buffer, int length, int* errorKind) override;
    int sslRecv(uint8_t* buffer, int length, int* errorKind) override;
    int send(const uint8_t* data, int length, int* errorKind) override;
    int sslSend(const uint8_t* data, int length, int* errorKind) override;
    int getPeerName(sockaddr* address, socklen_t* length) override;
    int lockSend(int* errorKind) override;
    void unlockSend() override;
    int lockRecv(int* errorKind) override;
    void unlockRecv() override;

    // 0, or an error code (getaddrinfo's, or -1 for a hardware address not in the
    // neighbour table, with *isMac set).
    static int resolveHost(const wxString& host, const wxString& portText, const addrinfo& hints,
                           addrinfo** result, bool* isMac);
    static void freeMacAddressList(addrinfo* list);

    void closeSocket();

    // How long connect waits for the TCP connection and for each TLS handshake step.
    static constexpr int kConnectTimeoutMs = 7000;
    // How long one write waits for room in the socket before the caller comes back.
    static constexpr int kIoWaitMs = 1000;

protected:
    // The socket for one address of the hub (a test takes the hub's own address
    // and port for it, to meet its own connect).
    virtual int openSocket(const addrinfo* ai);

private:
    wxString connectToAddresses(const addrinfo* list);
    bool tryAddress(const addrinfo* ai);
    void logSslErrorQueue(const char* direction);

    std::atomic<int> socket;
    SSL* ssl = nullptr;
    SSL_CTX* sslContext = nullptr;
    int recvFlags;
    std::mutex sendLock;
    std::mutex recvLock;
    std::atomic<bool> waitForReadable{false};
    std::atomic<bool> tlsFailed{false};
    std::atomic<bool> connectAborted{false};
    bool constructedOk = true;
    WakeEvent wakeEvent;
};
