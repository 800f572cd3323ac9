#pragma once
// One connected end of the command pipe (a Unix stream socket).
//
// Every pipe message travels as a 4-byte little-endian length followed by that many
// bytes. Above this framing the reader keeps the message-pipe behaviour the callers
// were written for: it reads in 512-byte chunks (a caller that expects large
// replies may ask for larger reads), knows whether the current message has more
// bytes, and refuses a message longer than the caller's limit; such a message is
// read to its end and dropped, so the connection stays usable for the next one.

#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/types.h>

class PipeSocket {
public:
    static constexpr size_t kChunkSize = 512;
    static constexpr size_t kInitialBuffer = 1024;
    static constexpr size_t kMessageLimit = 1048576;

    enum class ReadResult {
        Complete,  // a whole message is in `out`
        TooLarge,  // the message passed the limit; it was read to its end and dropped
        Closed,    // the peer closed between messages
        Broken,    // the peer closed inside a message; `out` holds what arrived
        Failed,    // a socket error; `err` holds errno, `out` what arrived
    };

    PipeSocket() = default;
    explicit PipeSocket(int fd) : fd_(fd) {}
    ~PipeSocket();
    PipeSocket(PipeSocket&& other) noexcept;
    PipeSocket& operator=(PipeSocket&& other) noexcept;
    PipeSocket(const PipeSocket&) = delete;
    PipeSocket& operator=(const PipeSocket&) = delete;

    bool valid() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    void close();

    // Connects to the socket at `path`. On failure returns an invalid socket and
    // sets `err` (ENOENT: no socket file; ECONNREFUSED: nobody listens; EAGAIN:
    // every accept slot is taken).
    static PipeSocket connectTo(const std::string& path, int& err);

    // Writes one whole message. False with `err` set when the socket failed or the
    // message cannot be framed (over 4 GiB - 1).
    bool writeMessage(const std::string& bytes, int& err);

    // Writes raw bytes without framing (test peers use it to misbehave).
    bool writeRaw(const void* data, size_t size, int& err);

    // Reads the next message. `limit` is the largest message accepted. `chunk` is
    // the most one read takes from the socket: larger reads make fewer system
    // calls for a large message; the message and its outcome are the same.
    ReadResult readMessage(std::string& out, size_t limit, int& err, size_t chunk = kChunkSize);

    // Credentials of the process at the other end, taken when the connection was
    // made. False with `err` set when the kernel cannot tell.
    bool peerCredentials(uid_t& uid, pid_t& pid, int& err) const;

    // Access flags of the peer: bit 0 when it runs as root, bit 1 when it runs as
    // `serverEuid`. 0 when the credentials cannot be read.
    int peerAccessFlags(uid_t serverEuid) const;

    // Makes every later send and receive on this socket fail with EAGAIN once it
    // has waited `ms` milliseconds without progress (0: wait for ever). False with
    // `err` set when the socket refuses the option.
    bool setTimeout(long ms, int& err);

    // Ends both directions, waking a thread blocked in a read on this socket.
    void shutdownBoth();

private:
    // One read of at most `chunk` bytes of the current message, appended to
    // `buffer`. The states mirror a message pipe: Complete when the message has no
    // bytes left, MoreData while it has.
    enum class ChunkResult { Complete, MoreData, Closed, Broken, Failed };
    ChunkResult readChunk(std::string& buffer, size_t chunk, int& err);
    // Reads the length of the next message: MoreData when it has bytes, Complete
    // when it is empty.
    ChunkResult readHeader(int& err);
    bool readExact(void* data, size_t size, bool& sawAny, int& err);

    int fd_ = -1;
    bool inMessage_ = false;
    uint64_t remaining_ = 0;  // bytes of the current message not read yet
};
