/*
 * Implements one framed end of the pipe: connectTo and the listener's accept hand over a
 * descriptor that the object then owns and closes once. Writes put a 4-byte length before the
 * bytes. Reads go through readHeader, which sets remaining_ and inMessage_, then readChunk, which
 * counts remaining_ down and clears inMessage_ when the message ends or the connection fails.
 * readMessage strings these together and compares the announced length with the caller's limit
 * before keeping any payload.
 */
#include "platform/PipeSocket.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

PipeSocket::~PipeSocket() { close(); }

// The moved-from object is left invalid and outside any message, so only one destructor closes the
// descriptor.
PipeSocket::PipeSocket(PipeSocket&& other) noexcept
    : fd_(other.fd_), inMessage_(other.inMessage_), remaining_(other.remaining_) {
    other.fd_ = -1;
    other.inMessage_ = false;
    other.remaining_ = 0;
}

PipeSocket& PipeSocket::operator=(PipeSocket&& other) noexcept {
    if (this != &other) {
        close();
        fd_ = other.fd_;
        inMessage_ = other.inMessage_;
        remaining_ = other.remaining_;
        other.fd_ = -1;
        other.inMessage_ = false;
        other.remaining_ = 0;
    }
    return *this;
}

void PipeSocket::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    inMessage_ = false;
    remaining_ = 0;
}

PipeSocket PipeSocket::connectTo(const std::string& path, int& err) {
    err = 0;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof(addr.sun_path)) {
        err = ENAMETOOLONG;
        return {};
    }
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);

    // Non-blocking connect: a Unix socket whose backlog is full answers EAGAIN at
    // once instead of blocking, which is how the caller learns the pipe is busy.
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        err = errno;
        return {};
    }
    // Owning the descriptor from here on means every early return below closes it through the
    // destructor.
    PipeSocket s(fd);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        err = errno;
        return {};
    }
    // Only the connect is non-blocking; clearing O_NONBLOCK makes later sends and receives wait,
    // bounded only by setTimeout.
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        err = errno;
        return {};
    }
    return s;
}

bool PipeSocket::writeRaw(const void* data, size_t size, int& err) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE; a
        // short send is continued from where it stopped.
        ssize_t n = ::send(fd_, p, size, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            err = errno;
            return false;
        }
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

bool PipeSocket::writeMessage(const std::string& bytes, int& err) {
    err = 0;
    if (fd_ < 0) {
        err = EBADF;
        return false;
    }
    if (bytes.size() > 0xFFFFFFFFu) {
        err = EMSGSIZE;
        return false;
    }
    const uint32_t len = static_cast<uint32_t>(bytes.size());
    // Little-endian length: a 300-byte message gets the header 2C 01 00 00.
    const unsigned char header[4] = {static_cast<unsigned char>(len), static_cast<unsigned char>(len >> 8),
                                     static_cast<unsigned char>(len >> 16), static_cast<unsigned char>(len >> 24)};
    return writeRaw(header, sizeof(header), err) && writeRaw(bytes.data(), bytes.size(), err);
}

bool PipeSocket::readExact(void* data, size_t size, bool& sawAny, int& err) {
    char* p = static_cast<char*>(data);
    while (size > 0) {
        ssize_t n = ::recv(fd_, p, size, 0);
        // End of stream reports err 0, which callers use to tell an orderly close from a socket
        // error.
        if (n == 0) {
            err = 0;
            return false;
        }
        if (n < 0) {
            if (errno == EINTR) continue;
            err = errno;
            return false;
        }
        sawAny = true;
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

PipeSocket::ChunkResult PipeSocket::readHeader(int& err) {
    unsigned char header[4];
    bool sawAny = false;
    if (!readExact(header, sizeof(header), sawAny, err)) {
        if (err != 0) return ChunkResult::Failed;
        // No header byte at all means the peer closed between messages; one to three bytes mean it
        // closed mid-header.
        return sawAny ? ChunkResult::Broken : ChunkResult::Closed;
    }
    remaining_ =
        uint64_t(header[0]) | uint64_t(header[1]) << 8 | uint64_t(header[2]) << 16 | uint64_t(header[3]) << 24;
    inMessage_ = remaining_ > 0;
    return inMessage_ ? ChunkResult::MoreData : ChunkResult::Complete;
}

PipeSocket::ChunkResult PipeSocket::readChunk(std::string& buffer, size_t chunk, int& err) {
    err = 0;
    if (!inMessage_) {
        const ChunkResult header = readHeader(err);
        if (header != ChunkResult::MoreData) return header;
    }
    // For a 1300-byte message read in 512-byte chunks this takes 512, then 512, then 276.
    const size_t want = remaining_ < chunk ? static_cast<size_t>(remaining_) : chunk;
    // Received straight into the caller's buffer; its capacity grows by doubling,
    // and never by more than what has arrived, whatever length the peer announced.
    const size_t held = buffer.size();
    buffer.resize(held + want);
    ssize_t n;
    do {
        n = ::recv(fd_, buffer.data() + held, want, 0);
    } while (n < 0 && errno == EINTR);
    // Shrinks back to what was actually received, so after a failure or close the buffer holds
    // only real bytes.
    buffer.resize(held + static_cast<size_t>(n > 0 ? n : 0));
    if (n < 0) {
        err = errno;
        inMessage_ = false;
        return ChunkResult::Failed;
    }
    if (n == 0) {
        inMessage_ = false;
        return ChunkResult::Broken;
    }
    remaining_ -= static_cast<uint64_t>(n);
    if (remaining_ == 0) {
        inMessage_ = false;
        return ChunkResult::Complete;
    }
    return ChunkResult::MoreData;
}

PipeSocket::ReadResult PipeSocket::readMessage(std::string& out, size_t limit, int& err, size_t chunk) {
    out.clear();
    out.reserve(kInitialBuffer);
    err = 0;
    if (chunk == 0) chunk = kChunkSize;
    if (!inMessage_) {
        switch (readHeader(err)) {
            case ChunkResult::MoreData:
                break;
            case ChunkResult::Complete:  // an empty message
                return ReadResult::Complete;
            case ChunkResult::Closed:
                return ReadResult::Closed;
            case ChunkResult::Broken:
                return ReadResult::Broken;
            case ChunkResult::Failed:
                return ReadResult::Failed;
        }
    }
    // Compared against the length the header announced, before any payload is stored; TooLarge
    // leaves err at 0.
    if (remaining_ > limit) {
        // Too large, as its length says: read the rest of this message away, in
        // chunks, without keeping it; the next read starts at the next message.
        std::string sink;
        ChunkResult rest = ChunkResult::MoreData;
        while (rest == ChunkResult::MoreData) {
            // Cleared each round, so dropping an oversized message holds at most one chunk in
            // memory.
            sink.clear();
            rest = readChunk(sink, chunk, err);
        }
        if (rest == ChunkResult::Broken) return ReadResult::Broken;
        if (rest == ChunkResult::Failed) return ReadResult::Failed;
        return ReadResult::TooLarge;
    }
    while (true) {
        switch (readChunk(out, chunk, err)) {
            case ChunkResult::MoreData:
                continue;
            case ChunkResult::Complete:
                return ReadResult::Complete;
            case ChunkResult::Closed:  // not inside a message; cannot happen here
            case ChunkResult::Broken:
                return ReadResult::Broken;
            case ChunkResult::Failed:
                return ReadResult::Failed;
        }
    }
}

bool PipeSocket::peerCredentials(uid_t& uid, pid_t& pid, int& err) const {
    ucred cred{};
    socklen_t len = sizeof(cred);
    // SO_PEERCRED reports the identity the peer had when the connection was set up.
    if (::getsockopt(fd_, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
        err = errno;
        return false;
    }
    uid = cred.uid;
    pid = cred.pid;
    err = 0;
    return true;
}

int PipeSocket::peerAccessFlags(uid_t serverEuid) const {
    uid_t uid = 0;
    pid_t pid = 0;
    int err = 0;
    if (!peerCredentials(uid, pid, err)) return 0;
    int flags = 0;
    // The bits are independent: a root peer talking to a server whose euid is 0 gets 3.
    if (uid == 0) flags |= 1;
    if (uid == serverEuid) flags |= 2;
    return flags;
}

bool PipeSocket::setTimeout(long ms, int& err) {
    timeval tv{};
    // 1500 ms becomes 1 s plus 500000 µs; sending and receiving get the same limit.
    tv.tv_sec = ms / 1000;
    tv.tv_usec = (ms % 1000) * 1000;
    if (::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv)) != 0 ||
        ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv)) != 0) {
        err = errno;
        return false;
    }
    err = 0;
    return true;
}

void PipeSocket::shutdownBoth() {
    // The descriptor stays open and owned; only close() releases it.
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}
