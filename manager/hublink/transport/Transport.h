#pragma once
// One hub link's framing on top of a byte stream: readMsg returns one whole
// received message, sendMsg writes one. The stream, TLS and the read/write locking
// are the concrete transport's.

#include <sys/socket.h>
#include <wx/object.h>
#include <wx/string.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>

#include "manager/hublink/transport/GrowableBuffer.h"
#include "manager/hublink/transport/HubMessage.h"

class Application;
class TransportOwner;

class Transport : public wxObject {
public:
    using TransportId = std::array<uint8_t, 16>;

    // transportId: null gives 16 zero bytes.
    Transport(Application* application, const wxString& host, int port, bool secure,
              const TransportId* transportId = nullptr);
    ~Transport() override;

    virtual bool needsConnect() = 0;
    virtual wxString connect() = 0;
    // Ends the link in both directions. The reading and writing sides then fail,
    // and report that the manager closed the link rather than a fault of the hub.
    virtual void shutdown() = 0;
    // Wakes a reader that waits for data, so that it looks at its owner's stop
    // request again: a reader waits for data, a writer or this, never for a time.
    // Any thread.
    virtual void wakeReader() {}
    // Ends a connect() or connectSsl() in progress on another thread as soon as it
    // waits, and makes later ones fail at once. Any thread.
    virtual void abortConnect() {}
    virtual wxString connectSsl() = 0;
    virtual wxString checkServerCert(const wxString& serial) = 0;
    virtual wxString getSslPeerInfoString() = 0;
    virtual void freeSsl() = 0;
    virtual int getSslError(int result) = 0;
    virtual bool isOk() { return true; }
    virtual void safe_report_errors(int result, const char* direction);
    // Each returns the bytes moved (> 0), 0 to try again, or -1 with *errorKind set.
    virtual int recv(uint8_t* buffer, int length, int* errorKind) = 0;
    virtual int sslRecv(uint8_t* buffer, int length, int* errorKind) = 0;
    virtual int send(const uint8_t* data, int length, int* errorKind) = 0;
    virtual int sslSend(const uint8_t* data, int length, int* errorKind) = 0;
    virtual int getPeerName(sockaddr* address, socklen_t* length) = 0;
    // 1: go ahead (holding the lock), 0: try again, -1 with *errorKind set.
    virtual int lockSend(int* errorKind) = 0;
    virtual void unlockSend() = 0;
    virtual int lockRecv(int* errorKind) = 0;
    virtual void unlockRecv() = 0;

    void setOwner(TransportOwner* owner) { this->owner = owner; }

    // The next message, owned by the caller, or null when the link failed, was
    // stopped or broke the framing rules. Only the receiving thread calls it.
    HubMessage* readMsg();

    // Frames and writes one message. True when the whole frame was written; the
    // message is then freed. On false the message stays the caller's. frameBuffer is
    // the sending thread's own, reused across calls. Only the sending thread calls it.
    bool sendMsg(HubMessage* message, GrowableBuffer& frameBuffer);

    // > 0 once all n bytes are read; 0 when the owner's stop request ended the wait;
    // < 0 when the link failed (already reported).
    int readExact(uint8_t* buffer, uint32_t n);
    // > 0 once all n bytes are written; < 0 when the link failed (already reported).
    int writeAll(const uint8_t* data, uint32_t n);

    wxString getPeerAddressString();
    wxString getHost() const { return host; }
    int getPort() const { return port; }
    bool isSecure() const { return secure; }
    TransportId getTransportId() const { return transportId; }
    bool isHidden() const { return hidden; }
    // True once shutdown() was called: a failure of either side after that is the
    // end the manager asked for.
    bool wasShutDown() const { return shutDown; }

    // Frees the TLS objects and the buffers; called once every thread using the
    // transport has ended.
    void releaseResources();

protected:
    int ownerConnectionId() const;
    // Called first by shutdown(), before the link ends, so that the sides that fail
    // because of it know why.
    void markShutDown() { shutDown = true; }
    // After shutdown(): logs the end of the link as the manager's own close and
    // returns true; otherwise does nothing and returns false.
    bool reportOwnClose(const char* direction);
    void setPeerAddress(const sockaddr* address, socklen_t length);
    void clearPeerAddress();

    uint32_t compressionLimit = 384;
    GrowableBuffer rxBuffer;
    GrowableBuffer decompressBuffer;
    GrowableBuffer compressBuffer;
    const wxString host;
    const int port;
    const bool secure;
    TransportOwner* owner = nullptr;
    Application* application;
    const TransportId transportId;
    bool hidden = false;

private:
    std::atomic<bool> shutDown{false};
    // The connect thread stores the peer address while the event loop may ask for it.
    std::mutex peerLock;
    sockaddr_storage peerAddress{};
};
