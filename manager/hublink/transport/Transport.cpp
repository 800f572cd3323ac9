/*
 * Frames hub messages over the byte stream that a concrete transport provides. readMsg and sendMsg
 * take one frame at a time through FrameCodec. They move the bytes with readExact and writeAll,
 * which loop over the subclass's lock and recv/send calls. Every failure goes through
 * safe_report_errors, which checks for the manager's own shutdown first and only then for the hub
 * closing the link or a socket error. The peer address is stored from one thread and read from
 * another under peerLock.
 */
#include "manager/hublink/transport/Transport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <wx/log.h>

#include <algorithm>
#include <cstring>

#include "manager/core/Application.h"
#include "manager/hublink/transport/FrameCodec.h"
#include "manager/hublink/transport/TransportOwner.h"
#include "platform/SocketError.h"

Transport::Transport(Application* application, const wxString& host, int port, bool secure,
                     const TransportId* transportId)
    : host(host.Clone()),
      port(port),
      secure(secure),
      application(application),
      transportId(transportId ? *transportId : TransportId{}) {
    if (application) {
        // No minimum: 0 compresses every message that shrinks.
        long limit = application->configReadLong("/Transport/CompressionLimit", 384);
        compressionLimit = static_cast<uint32_t>(limit);
    }
}

Transport::~Transport() = default;

int Transport::ownerConnectionId() const { return owner ? owner->getConnectionId() : 0; }

int Transport::readExact(uint8_t* buffer, uint32_t n) {
    // A zero-length read succeeds at once without taking the lock.
    if (n == 0) return 1;
    uint32_t count = 0;
    while (true) {
        // This is checked on every pass, so a reader woken through wakeReader (lockRecv returning
        // 0) sees a stop request and returns 0.
        if (owner && owner->isRxStopRequested()) return 0;
        int kind = 0;
        int r = lockRecv(&kind);
        if (r < 0) {
            safe_report_errors(kind, "rx");
            return r;
        }
        // On 0 the lock is not held, so the loop retries without unlocking.
        if (r == 0) continue;
        const int want = static_cast<int>(n - count);
        r = secure ? sslRecv(buffer + count, want, &kind) : recv(buffer + count, want, &kind);
        // The lock is released after each chunk, which lets a writer take both locks between
        // partial reads.
        unlockRecv();
        if (r > 0) {
            count += static_cast<uint32_t>(r);
            // This returns the size of the last chunk, not the total; callers only test for > 0.
            // Example: n=12 read as 8 then 4 returns 4.
            if (count >= n) return r;
        } else if (r < 0) {
            safe_report_errors(kind, "rx");
            return r;
        }
    }
}

int Transport::writeAll(const uint8_t* data, uint32_t n) {
    // Unlike readExact, there is no stop check: a write ends only when it completes or fails.
    if (n == 0) return 1;
    uint32_t count = 0;
    while (true) {
        int kind = 0;
        int r = lockSend(&kind);
        if (r < 0) {
            safe_report_errors(kind, "tx");
            return r;
        }
        if (r == 0) continue;
        const int want = static_cast<int>(n - count);
        r = secure ? sslSend(data + count, want, &kind) : send(data + count, want, &kind);
        unlockSend();
        if (r > 0) {
            count += static_cast<uint32_t>(r);
            if (count >= n) return r;
        } else if (r < 0) {
            safe_report_errors(kind, "tx");
            return r;
        }
    }
}

HubMessage* Transport::readMsg() {
    uint8_t headerBytes[FrameCodec::kHeaderSize];
    // A value <= 0 covers both a stop request and a failure already reported, so no log is needed
    // here.
    if (readExact(headerBytes, sizeof headerBytes) <= 0) return nullptr;
    const FrameCodec::Header h = FrameCodec::readHeader(headerBytes);
    // The limits are checked before rxBuffer grows, so a corrupt header cannot force a huge
    // allocation.
    if (!FrameCodec::withinLimits(h)) {
        wxLogError("Data stream corruption, compressedSize=%u, uncompressedSize=%u", h.compressedSize,
                   h.uncompressedSize);
        return nullptr;
    }
    const uint32_t bodySize = FrameCodec::bodySize(h);
    // An empty body ends the read the same way a failure does.
    if (bodySize == 0) return nullptr;
    rxBuffer.grow(bodySize);
    if (readExact(rxBuffer.data(), bodySize) <= 0) return nullptr;

    const FrameCodec::Decoded d = FrameCodec::decodeBody(h, rxBuffer.data(), decompressBuffer);
    switch (d.status) {
        case FrameCodec::Status::Ok:
            return HubMessage::copyOf(d.message, h.uncompressedSize);
        case FrameCodec::Status::DecompressFailed:
            wxLogError("Message decompression error (%d:%d:%d)", static_cast<int>(h.uncompressedSize),
                       static_cast<int>(h.compressedSize), d.lz4Result);
            return nullptr;
        case FrameCodec::Status::BadLength:
            wxLogError("Bad protocol message length (got %u, expected %llu)", h.uncompressedSize,
                       static_cast<unsigned long long>(d.expectedSize));
            return nullptr;
    }
    // This is reached only if status holds a value none of the cases name.
    return nullptr;
}

bool Transport::sendMsg(HubMessage* message, GrowableBuffer& frameBuffer) {
    const uint64_t size = message->totalSize();
    // The size is checked as 64 bits before it is narrowed to uint32_t for encode.
    if (size > FrameCodec::kMaxSize) {
        if (owner) owner->setError();
        wxLogError("Msg too big (%llu bytes) to send!", static_cast<unsigned long long>(size));
        return false;
    }
    const uint32_t frameLength = FrameCodec::encode(message->bytes(), static_cast<uint32_t>(size), compressionLimit,
                                                    compressBuffer, frameBuffer);
    if (writeAll(frameBuffer.data(), frameLength) <= 0) return false;
    // The message is destroyed only after the whole frame is written; on failure it stays the
    // caller's.
    HubMessage::destroy(message);
    return true;
}

bool Transport::reportOwnClose(const char* direction) {
    if (!shutDown) return false;
    // Our own shutdown reaches the reading side as an end of stream (over TLS as an
    // end without the hub's close alert) and the writing side as a broken pipe:
    // neither is the hub's doing.
    wxLogMessage("Connection %d closed by the manager (%s)", ownerConnectionId(), direction);
    return true;
}

void Transport::safe_report_errors(int result, const char* direction) {
    // The own-close check comes first, so failures caused by shutdown() are never logged as the
    // hub's doing.
    if (reportOwnClose(direction)) return;
    const int id = ownerConnectionId();
    // A non-negative kind means the stream ended without a socket error.
    if (result >= 0) {
        wxLogMessage("Connection %d remotely disconnected gracefully (%s)", id, direction);
        return;
    }
    // The error is captured before getFailureText runs, so that call cannot overwrite it.
    const int error = SocketError::last();
    const wxString failure = owner ? owner->getFailureText() : wxString();
    if (SocketError::isBadDescriptor(error)) {
        if (!failure.empty())
            wxLogMessage("Connection %d disconnected: %s, error %d", id, failure, error);
        else
            wxLogMessage("Connection %d disconnected gracefully (%s) %d", id, direction, error);
    } else if (SocketError::isResetByPeer(error)) {
        if (!failure.empty())
            wxLogMessage("Connection %d remotely disconnected: %s", id, failure);
        else
            wxLogMessage("Connection %d remotely disconnected by peer (%s)", id, direction);
    } else {
        if (!failure.empty())
            wxLogMessage("Connection %d closed: %s, error %d", id, failure, error);
        else
            wxLogMessage("Connection %d closed, (%s) error %d", id, direction, error);
    }
}

void Transport::setPeerAddress(const sockaddr* address, socklen_t length) {
    std::lock_guard<std::mutex> lock(peerLock);
    // The whole storage is zeroed first so that bytes past length are zero. The copy is clamped to
    // the storage size, so a 16-byte sockaddr_in leaves the rest zero.
    peerAddress = sockaddr_storage{};
    std::memcpy(&peerAddress, address, std::min<size_t>(length, sizeof peerAddress));
}

void Transport::clearPeerAddress() {
    std::lock_guard<std::mutex> lock(peerLock);
    peerAddress = sockaddr_storage{};
}

wxString Transport::getPeerAddressString() {
    sockaddr_storage address{};
    {
        std::lock_guard<std::mutex> lock(peerLock);
        address = peerAddress;
    }
    // Family 0 means nothing was stored (cleared or never set), so the address is asked of the
    // live connection instead.
    if (address.ss_family == 0) {
        socklen_t length = sizeof address;
        if (getPeerName(reinterpret_cast<sockaddr*>(&address), &length) != 0) return wxString();
    }
    // 64 bytes holds the longest IPv6 text form (INET6_ADDRSTRLEN is 46).
    char text[64] = {};
    if (address.ss_family == AF_INET) {
        if (!::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&address)->sin_addr, text, sizeof text))
            return wxString();
    } else if (address.ss_family == AF_INET6) {
        if (!::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&address)->sin6_addr, text, sizeof text))
            return wxString();
    } else {
        return wxString();
    }
    return wxString::FromAscii(text);
}

void Transport::releaseResources() {
    freeSsl();
    rxBuffer.release();
    decompressBuffer.release();
    compressBuffer.release();
}
