/*
 * Simulates the driver end of the device interface over a Unix stream socket, so a manager can run
 * without the real driver. start makes a private folder and listens there, and also on an optional
 * control socket. run then polls a stop descriptor, both listeners and the single session until
 * the stop descriptor fires. Session frames are decoded with devframes: read requests wait as
 * pending reads, while write requests carry a message that is logged and may queue answers in
 * outbox_. deliver pairs pending reads with queued messages in order. Control commands queue more
 * messages, switch silence or holding, or drive a timed load, and each event becomes one line in
 * the log file.
 */
#include "tests/tools/driversim/DriverSim.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <random>
#include <sstream>

#include "platform/DeviceFrames.h"

namespace {

// Every message starts with this many bytes, laid out as header() writes them: type at 0, timeout
// at 1, request id at 5, request class at 17, address at 25, payload length at 29, payload from
// 33.
constexpr size_t kHeader = 33;

// Little-endian, as get32 reads it back; bytes at through at+3 must already exist in m.
void put32(std::vector<uint8_t>& m, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) m[at + i] = uint8_t(v >> (8 * i));
}
void put16(std::vector<uint8_t>& m, size_t at, uint16_t v) {
    m[at] = uint8_t(v);
    m[at + 1] = uint8_t(v >> 8);
}
// p[3] is widened before the 24-bit shift so a set top bit never lands in the sign of an int.
uint32_t get32(const uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (uint32_t(p[3]) << 24); }
uint64_t get64(const uint8_t* p) { return uint64_t(get32(p)) | (uint64_t(get32(p + 4)) << 32); }

// FNV-1a over the bytes, so the log can compare whole payloads without printing them.
uint64_t fnv1a64(const uint8_t* data, size_t size) {
    uint64_t h = 1469598103934665603ull;
    for (size_t i = 0; i < size; ++i) h = (h ^ data[i]) * 1099511628211ull;
    return h;
}

std::string hex(const uint8_t* p, size_t n) {
    static const char* digits = "0123456789abcdef";
    std::string s;
    s.reserve(n * 2);
    for (size_t i = 0; i < n; ++i) {
        s.push_back(digits[p[i] >> 4]);
        s.push_back(digits[p[i] & 15]);
    }
    return s;
}

// Needs an even length and a valid hex pair at every step: "ab01" gives 0xab, 0x01, while "zz"
// stops strtol at the first character and fails.
bool fromHex(const std::string& text, std::vector<uint8_t>& out) {
    if (text.size() % 2) return false;
    out.clear();
    for (size_t i = 0; i < text.size(); i += 2) {
        char* end = nullptr;
        const std::string byte = text.substr(i, 2);
        const long v = std::strtol(byte.c_str(), &end, 16);
        if (*end) return false;
        out.push_back(uint8_t(v));
    }
    return true;
}

// Bytes run 0, 1, ..., 255, 0, ..., so OUT data can be checked by position.
void appendPattern(std::vector<uint8_t>& m, uint32_t length) {
    for (uint32_t i = 0; i < length; ++i) m.push_back(uint8_t(i));
}

bool sendAll(int fd, const uint8_t* p, size_t n) {
    while (n > 0) {
        // MSG_NOSIGNAL turns a closed peer into an error instead of SIGPIPE; a zero return also
        // fails, so the loop cannot spin.
        const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= size_t(w);
    }
    return true;
}

int listenUnix(const std::string& path, std::string* error) {
    sockaddr_un sun{};
    sun.sun_family = AF_UNIX;
    // sun_path needs room for a terminating zero, which the zeroed struct supplies.
    if (path.size() >= sizeof sun.sun_path) {
        *error = "path too long: " + path;
        return -1;
    }
    std::memcpy(sun.sun_path, path.c_str(), path.size());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // If any step fails, the error names the path and errno, and the socket is closed.
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&sun), sizeof sun) != 0 || ::listen(fd, 4) != 0) {
        *error = path + ": " + std::strerror(errno);
        if (fd >= 0) ::close(fd);
        return -1;
    }
    return fd;
}

// True when a live server answers at path.
bool someoneAnswers(const std::string& path) {
    sockaddr_un sun{};
    sun.sun_family = AF_UNIX;
    if (path.size() >= sizeof sun.sun_path) return false;
    std::memcpy(sun.sun_path, path.c_str(), path.size());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Only a successful connect counts as live; a refused connect means a leftover socket file,
    // which start then unlinks.
    const bool live = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&sun), sizeof sun) == 0;
    if (fd >= 0) ::close(fd);
    return live;
}

bool makePrivateFolder(const std::string& path, std::string* error) {
    std::string sofar;
    std::stringstream parts(path);
    for (std::string part; std::getline(parts, part, '/');) {
        // Builds each prefix in turn: "/a/b" gives "/a", then "/a/b".
        sofar += part.empty() && sofar.empty() ? "" : "/" + part;
        if (part.empty()) continue;
        // Folders that already exist along the way are accepted; new ones are made 0700.
        if (::mkdir(sofar.c_str(), 0700) != 0 && errno != EEXIST) {
            *error = sofar + ": " + std::strerror(errno);
            return false;
        }
    }
    struct stat st{};
    // Only the last folder is forced to 0700, and it must be a folder (stat follows links).
    if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || ::chmod(path.c_str(), 0700) != 0) {
        *error = path + ": not a folder of ours";
        return false;
    }
    return true;
}

}  // namespace

// The log is opened here; start fails if this open failed.
DriverSim::DriverSim(std::string logPath, int version) : logPath_(std::move(logPath)), version_(version) {
    log_ = std::fopen(logPath_.c_str(), "w");
}

DriverSim::~DriverSim() {
    // Socket files are unlinked only for listeners this object opened, so a start refused because
    // another host answered leaves that host's socket in place.
    if (sessionFd_ >= 0) ::close(sessionFd_);
    if (listenFd_ >= 0) {
        ::close(listenFd_);
        ::unlink(path_.c_str());
    }
    if (controlFd_ >= 0) {
        ::close(controlFd_);
        ::unlink(controlPath_.c_str());
    }
    if (log_) std::fclose(log_);
}

// Each line is flushed at once, so a reader of the log sees it without waiting for the process to
// end.
void DriverSim::line(const std::string& text) {
    if (!log_) return;
    std::fputs(text.c_str(), log_);
    std::fputc('\n', log_);
    std::fflush(log_);
}

bool DriverSim::start(const std::string& folder, const std::string& name, const std::string& controlPath,
                      std::string* error) {
    if (!log_) {
        *error = "cannot write " + logPath_;
        return false;
    }
    if (!makePrivateFolder(folder, error)) return false;
    path_ = folder + "/" + name;
    // A live answer means another simulator owns the path; only a dead socket file is removed
    // before binding.
    if (someoneAnswers(path_)) {
        *error = path_ + ": another host serves it";
        return false;
    }
    ::unlink(path_.c_str());
    listenFd_ = listenUnix(path_, error);
    if (listenFd_ < 0) return false;
    // An empty controlPath means no control socket; controlFd_ stays -1.
    if (!controlPath.empty()) {
        ::unlink(controlPath.c_str());
        controlFd_ = listenUnix(controlPath, error);
        if (controlFd_ < 0) return false;
        controlPath_ = controlPath;
    }
    line("listening path=" + path_);
    return true;
}

void DriverSim::run(int stopFd) {
    for (;;) {
        // poll ignores negative descriptors (no control socket, no session); the array is rebuilt
        // each turn because sessionFd_ changes.
        pollfd fds[4] = {{stopFd, POLLIN, 0}, {listenFd_, POLLIN, 0}, {controlFd_, POLLIN, 0}, {sessionFd_, POLLIN, 0}};
        if (::poll(fds, 4, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // Any event on stopFd, hang-up included, ends the loop.
        if (fds[0].revents) return;
        // Within one round the session is read first, so data from a session that a waiting
        // connection is about to replace is still handled.
        if (fds[3].revents && !readSession()) endSession("closed");
        if (fds[2].revents & POLLIN) serveControl();
        if (fds[1].revents & POLLIN) acceptSession();
    }
}

void DriverSim::acceptSession() {
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    ucred cred{};
    socklen_t len = sizeof cred;
    // Only root or this process's effective user may connect; a failed SO_PEERCRED is refused as
    // well, and the zeroed struct logs uid 0.
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || (cred.uid != 0 && cred.uid != ::geteuid())) {
        line("refused uid=" + std::to_string(cred.uid));
        ::close(fd);
        return;
    }
    // One manager at a time, as with one device handle: a new session replaces the
    // old one, whose requests are dropped with it.
    if (sessionFd_ >= 0) endSession("replaced");
    sessionFd_ = fd;
    line("session uid=" + std::to_string(cred.uid));
}

void DriverSim::endSession(const char* why) {
    // Clears every per-session queue, held writes included, so nothing from the old session is
    // answered on a new one; a running load is dropped and logged.
    if (sessionFd_ < 0) return;
    ::close(sessionFd_);
    sessionFd_ = -1;
    inbuf_.clear();
    reads_.clear();
    outbox_.clear();
    heldWrites_.clear();
    line(std::string("session ") + why);
    if (load_.running) {
        load_ = Load{};
        line(std::string("load ended reason=session ") + why);
    }
}

bool DriverSim::readSession() {
    // Straight into the buffer, a few large transfers at a time.
    constexpr size_t kChunk = 256 * 1024;
    const size_t had = inbuf_.size();
    inbuf_.resize(had + kChunk);
    const ssize_t n = ::recv(sessionFd_, inbuf_.data() + had, kChunk, MSG_DONTWAIT);
    // Shrinks back to the bytes actually received; a failed recv adds nothing.
    inbuf_.resize(had + size_t(std::max<ssize_t>(n, 0)));
    if (n == 0) return false;
    // EAGAIN (poll woke without data) or EINTR keeps the session; any other error ends it.
    if (n < 0) return errno == EAGAIN || errno == EINTR;
    size_t at = 0;
    // Frames are taken while a whole header is buffered; a frame whose input has not fully arrived
    // stops the loop and waits for the next read.
    while (inbuf_.size() - at >= devframes::kRequestHeaderSize) {
        devframes::RequestHeader h;
        std::string why;
        if (!devframes::decodeRequest(inbuf_.data() + at, h, &why)) {
            line("bad-frame why=" + why);
            return false;
        }
        if (inbuf_.size() - at < devframes::kRequestHeaderSize + h.inputLength) break;
        handleFrame(h.operation, h.tag, h.controlCode, h.outputCapacity,
                    inbuf_.data() + at + devframes::kRequestHeaderSize, h.inputLength);
        // handleFrame may end the session through a failed reply, which clears inbuf_, so at must
        // not be used again.
        if (sessionFd_ < 0) return true;
        at += devframes::kRequestHeaderSize + h.inputLength;
    }
    // Consumed frames are dropped from the front, so a partial frame moves to the start of the
    // buffer.
    inbuf_.erase(inbuf_.begin(), inbuf_.begin() + long(at));
    // Reads and messages that these frames added are paired at once.
    deliver();
    return true;
}

void DriverSim::handleFrame(uint32_t op, uint64_t tag, uint32_t code, uint32_t capacity, const uint8_t* input,
                            uint32_t inputLength) {
    // A cancel removes at most one pending read with that tag and gets the cancelled status only
    // when one was found; a cancel for a write is logged as not found.
    if (op == devframes::kCancel) {
        bool found = false;
        for (auto it = reads_.begin(); it != reads_.end(); ++it)
            if (it->tag == tag) {
                reads_.erase(it);
                found = true;
                break;
            }
        line("cancel tag=" + std::to_string(tag) + " found=" + (found ? "1" : "0"));
        if (found) reply(tag, devframes::kStatusCancelled, 0, nullptr, 0);
        return;
    }
    if (op != devframes::kDeviceControl) {
        line("bad-frame operation=" + std::to_string(op));
        reply(tag, devframes::kStatusUnsuccessful, 0, nullptr, 0);
        return;
    }
    // Answered later, by deliver, with the next queued message.
    if (code == devframes::kIoctlUserspaceRx) {
        reads_.push_back({tag, capacity});
        return;
    }
    if (code != devframes::kIoctlUserspaceTx) {
        line("unknown-control code=" + std::to_string(code));
        reply(tag, 0xC0000010 /* STATUS_INVALID_DEVICE_REQUEST */, 0, nullptr, 0);
        return;
    }
    handleMessage(input, inputLength);
    // A silent driver takes the write and never completes it; a holding one later.
    if (holding_)
        heldWrites_.push_back({tag, input, inputLength});
    else if (!silent_)
        completeWrite({tag, input, inputLength}, devframes::kStatusSuccess);
}

void DriverSim::completeWrite(const HeldWrite& write, uint32_t status) {
    // As the driver does: a bind it takes gets its port first, and the port's
    // assignment goes to the manager before the write completes. A refused bind
    // plugs nothing.
    if (status == devframes::kStatusSuccess && write.bindAddress) {
        // A newly bound address gets one more than the highest port in use: with ports 1 and 3
        // taken, it gets 4. An address already bound keeps its port but has its assignment queued
        // again.
        uint32_t port = 0;
        for (const auto& [address, p] : ports_) port = std::max(port, p);
        auto& assigned = ports_[write.bindAddress];
        if (!assigned) assigned = port + 1;
        outbox_.push_back(portAssignment(write.bindAddress, assigned));
    }
    // Unbinding frees the address's port, so the highest port can be given out again.
    if (status == devframes::kStatusSuccess && write.unbindAddress) ports_.erase(write.unbindAddress);
    reply(write.tag, status, 0, nullptr, 0);
}

void DriverSim::handleMessage(const uint8_t* msg, uint32_t size) {
    // The length field at 29 must match exactly: size equals the 33-byte header plus that payload,
    // so a length of 13 needs a size of 46.
    if (size < kHeader || uint64_t(get32(msg + 29)) + kHeader != size) {
        line("bad-message size=" + std::to_string(size) +
             " length=" + (size >= kHeader ? std::to_string(get32(msg + 29)) : std::string("none")));
        return;
    }
    // During a load, answers to the load's own requests are counted instead of logged, so the
    // round trips do not fill the log.
    if (load_.running && takeLoadAnswer(msg)) return;
    const uint8_t type = msg[0];
    std::string text = "msg type=" + std::to_string(type) + " address=" + std::to_string(get32(msg + 25)) +
                       " length=" + std::to_string(get32(msg + 29)) + " size=" + std::to_string(size) +
                       " requestId=" + std::to_string(get32(msg + 5)) +
                       " requestClass=" + std::to_string(get64(msg + 17));
    // 65719 is the end of the last field read here (4 bytes at 65715), so shorter type-42 messages
    // skip these fields.
    if (type == 42 && size >= 65719)
        text += " connection=" + std::to_string(msg[65713] | (msg[65714] << 8)) +
                " hubaddress=" + std::to_string(get32(msg + 65715));
    text += " payloadHash=" + std::to_string(fnv1a64(msg + kHeader, size - kHeader));
    // Only the first 256 bytes are printed as hex; the hash covers the whole payload.
    text += " bytes=" + hex(msg, std::min<size_t>(size, 256));
    line(text);
    if (silent_) return;
    // Type 4 is answered with a type 5 message carrying two payload bytes, 0 and the low byte of
    // version_; type 6 gets an empty type 7.
    if (type == 4) {
        auto ack = header(5, 0, 2);
        ack[33] = 0;
        ack[34] = uint8_t(version_);
        outbox_.push_back(std::move(ack));
    } else if (type == 6) {
        outbox_.push_back(header(7, 0, 0));
    }
}

void DriverSim::reply(uint64_t tag, uint32_t status, uint64_t information, const uint8_t* data, uint32_t length) {
    // With no session the reply is dropped.
    if (sessionFd_ < 0) return;
    devframes::ReplyHeader h;
    h.tag = tag;
    h.status = status;
    h.information = information;
    h.dataLength = length;
    uint8_t raw[devframes::kReplyHeaderSize];
    devframes::encodeReply(h, raw);
    // A failed send ends the session, which clears every queue.
    if (!sendAll(sessionFd_, raw, sizeof raw) || (length && !sendAll(sessionFd_, data, length)))
        endSession("broken");
}

void DriverSim::deliver() {
    // Pairs reads and messages in arrival order until one queue runs out; silent mode keeps both
    // queued.
    while (!silent_ && sessionFd_ >= 0 && !reads_.empty() && !outbox_.empty()) {
        const PendingRead r = reads_.front();
        reads_.pop_front();
        const auto& m = outbox_.front();
        // A read that is too small gets the needed size in information, and the message stays
        // queued for the next read; e.g. a 46-byte message against a 40-byte read.
        if (m.size() > r.capacity) {
            reply(r.tag, devframes::kStatusBufferTooSmall, m.size(), nullptr, 0);
            continue;
        }
        reply(r.tag, devframes::kStatusSuccess, m.size(), m.data(), uint32_t(m.size()));
        outbox_.pop_front();
    }
}

void DriverSim::serveControl() {
    const int fd = ::accept4(controlFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    std::string command;
    char c;
    // Reads one byte at a time until a newline, 1 MiB, or 2 s without data, so a stuck client
    // cannot hold the loop for long.
    while (command.size() < 1 << 20) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 2000) <= 0 || ::read(fd, &c, 1) != 1 || c == '\n') break;
        command.push_back(c);
    }
    line("control command=" + command.substr(0, 200));
    const std::string answer = runCommand(command) + "\n";
    sendAll(fd, reinterpret_cast<const uint8_t*>(answer.data()), answer.size());
    ::close(fd);
    // A command may have queued messages or removed reads, so pending reads are served at once.
    deliver();
}

std::string DriverSim::runCommand(const std::string& command) {
    std::istringstream in(command);
    std::string verb;
    in >> verb;
    std::vector<uint64_t> n;
    // Every remaining word must parse whole (base 0, so 0x hex and leading-0 octal are accepted),
    // and the count must lie between least and most.
    auto numbers = [&](size_t least, size_t most) {
        n.clear();
        for (std::string w; in >> w;) {
            char* end = nullptr;
            n.push_back(std::strtoull(w.c_str(), &end, 0));
            if (*end) return false;
        }
        return n.size() >= least && n.size() <= most;
    };
    // Where a command takes an optional request id, a missing one becomes 1.
    auto arg = [&](size_t i, uint64_t fallback) { return i < n.size() ? n[i] : fallback; };
    if (verb == "version") {
        if (!numbers(1, 1)) return "error version <n>";
        version_ = int(n[0]);
    } else if (verb == "control") {
        if (!numbers(6, 7)) return "error control <addr> <bmRequestType> <bRequest> <wValue> <wIndex> <wLength> [<id>]";
        outbox_.push_back(controlTransfer(uint32_t(n[0]), uint8_t(n[1]), uint8_t(n[2]), uint16_t(n[3]),
                                          uint16_t(n[4]), uint16_t(n[5]), uint32_t(arg(6, 1))));
    } else if (verb == "bulk" || verb == "interrupt") {
        if (!numbers(3, 4)) return "error " + verb + " <addr> <endpoint> <length> [<id>]";
        if (n[2] > devframes::kRxBufferSize) return "error length over 9 MiB";
        outbox_.push_back(
            bulkInterrupt(uint32_t(n[0]), uint32_t(n[1]), uint32_t(n[2]), verb == "bulk", uint32_t(arg(3, 1))));
    } else if (verb == "iso") {
        if (!numbers(4, 5)) return "error iso <addr> <endpoint> <packets> <packetLength> [<id>]";
        // Limits keep packets times packetLength within 32 bits: 1024 × 65535 is 67107840.
        if (n[2] > 1024 || n[3] > 65535) return "error too many packets or too long";
        outbox_.push_back(isoTransfer(uint32_t(n[0]), uint32_t(n[1]), uint32_t(n[2]), uint32_t(n[3]),
                                      uint32_t(arg(4, 1))));
    } else if (verb == "noise") {
        if (!numbers(4, 5)) return "error noise <addr> <endpoint> <length> <seed> [<id>]";
        if (n[1] & 0x80) return "error noise is for OUT endpoints";
        // 46 is a bulk message with no data (the 33-byte header plus a 13-byte payload), so the
        // whole message fits the read buffer.
        if (n[2] > devframes::kRxBufferSize - 46) return "error length over the driver's read buffer";
        auto m = bulkInterrupt(uint32_t(n[0]), uint32_t(n[1]), 0, true, uint32_t(arg(4, 1)));
        // Offset 42 holds the transfer length and 29 the payload length, 13 plus the data; the
        // same seed repeats the same bytes.
        put32(m, 42, uint32_t(n[2]));
        put32(m, 29, 13 + uint32_t(n[2]));
        std::mt19937 gen{uint32_t(n[3])};
        m.reserve(m.size() + n[2]);
        for (uint64_t i = 0; i < n[2]; ++i) m.push_back(uint8_t(gen()));
        outbox_.push_back(std::move(m));
    } else if (verb == "isoout") {
        std::string address, endpoint, list, id;
        in >> address >> endpoint >> list >> id;
        std::vector<uint32_t> lengths;
        std::stringstream parts(list);
        uint64_t total = 0;
        for (std::string part; std::getline(parts, part, ',');) {
            char* end = nullptr;
            const unsigned long v = std::strtoul(part.c_str(), &end, 0);
            // Each length must be a plain number up to 65535; an empty piece, as in "1,,2", fails.
            if (part.empty() || *end || v > 65535) return "error bad packet length " + part;
            lengths.push_back(uint32_t(v));
            total += v;
        }
        char* e1 = nullptr;
        char* e2 = nullptr;
        const unsigned long a = std::strtoul(address.c_str(), &e1, 0);
        const unsigned long ep = std::strtoul(endpoint.c_str(), &e2, 0);
        // Also requires at least one packet, at most 1024 packets and at most 1 MiB of data in
        // total.
        if (address.empty() || endpoint.empty() || *e1 || *e2 || lengths.empty() || lengths.size() > 1024 ||
            total > (1u << 20))
            return "error isoout <addr> <endpoint> <len,len,...> [<id>]";
        const uint32_t requestId = id.empty() ? 1 : uint32_t(std::strtoul(id.c_str(), nullptr, 0));
        outbox_.push_back(isoTransfer(uint32_t(a), uint32_t(ep), lengths, requestId));
    } else if (verb == "abort" || verb == "resetpipe") {
        if (!numbers(2, 2)) return "error " + verb + " <addr> <endpoint>";
        outbox_.push_back(pipeRequest(verb == "abort" ? 33 : 31, uint32_t(n[0]), uint32_t(n[1])));
    } else if (verb == "resetport") {
        if (!numbers(1, 2)) return "error resetport <addr> [<id>]";
        outbox_.push_back(header(25, uint32_t(n[0]), 0, uint32_t(arg(1, 1)), 6));
    } else if (verb == "port") {
        if (!numbers(2, 2)) return "error port <addr> <port>";
        outbox_.push_back(portAssignment(uint32_t(n[0]), uint32_t(n[1])));
    } else if (verb == "send") {
        std::string text;
        in >> text;
        std::vector<uint8_t> bytes;
        if (!fromHex(text, bytes) || bytes.empty()) return "error send <hex>";
        outbox_.push_back(std::move(bytes));
    } else if (verb == "rx-fail") {
        std::string kind;
        in >> kind;
        // Fails the oldest pending read with the chosen status; any kind other than these three is
        // refused.
        const uint32_t status = kind == "aborted"  ? devframes::kStatusCancelled
                                : kind == "failed" ? devframes::kStatusUnsuccessful
                                : kind == "denied" ? devframes::kStatusAccessDenied
                                                   : devframes::kStatusSuccess;
        if (status == devframes::kStatusSuccess) return "error rx-fail aborted|failed|denied";
        if (reads_.empty()) return "error no read outstanding";
        const uint64_t tag = reads_.front().tag;
        reads_.pop_front();
        reply(tag, status, 0, nullptr, 0);
    } else if (verb == "stray-reply") {
        if (sessionFd_ < 0) return "error no session";
        // Sent with a fixed tag and no data, whatever requests are pending.
        reply(0xFFFFFFFF00000000ull, devframes::kStatusSuccess, 0, nullptr, 0);
    } else if (verb == "silence") {
        std::string on;
        in >> on;
        if (on != "on" && on != "off") return "error silence on|off";
        silent_ = on == "on";
    } else if (verb == "hold") {
        std::string on, how;
        in >> on >> how;
        // Accepts "on", "off" and "off denied"; "denied" after "on" is refused.
        if ((on != "on" && on != "off") || (!how.empty() && (on != "off" || how != "denied")))
            return "error hold on|off [denied]";
        holding_ = on == "on";
        if (!holding_) {
            const uint32_t status = how == "denied" ? devframes::kStatusAccessDenied : devframes::kStatusSuccess;
            // Releasing completes every held write in arrival order, with success or access
            // denied; a denied bind gets no port.
            for (const HeldWrite& write : heldWrites_) completeWrite(write, status);
            heldWrites_.clear();
        }
    } else if (verb == "close") {
        endSession("closed by command");
    } else if (verb == "load") {
        if (!numbers(5, 5)) return "error load <addr> <endpoint> <length> <outstanding> <count>";
        if (n[2] > devframes::kRxBufferSize - 46) return "error length over the driver's read buffer";
        // outstanding is how many load requests can be in flight at once.
        if (n[3] < 1 || n[3] > 4096 || n[4] < 1) return "error outstanding 1 to 4096, count at least 1";
        return startLoad(uint32_t(n[0]), uint32_t(n[1]), uint32_t(n[2]), uint32_t(n[3]), n[4]);
    } else {
        return "error unknown command " + verb;
    }
    return "ok";
}

std::string DriverSim::startLoad(uint32_t address, uint32_t endpoint, uint32_t length, uint32_t outstanding,
                                 uint64_t count) {
    if (sessionFd_ < 0) return "error no session";
    if (load_.running) return "error a load is running";
    load_ = Load{};
    load_.running = true;
    // Bit 0x80 of the endpoint marks IN: an IN request asks for length bytes, while an OUT request
    // carries length bytes of seeded data.
    load_.in = endpoint & 0x80;
    load_.length = length;
    load_.count = count;
    // Each copy of this request gets its own id in issueLoadRequest.
    load_.request = bulkInterrupt(address, endpoint, load_.in ? length : 0, true, 0);
    put32(load_.request, 42, length);
    if (!load_.in) {
        // A fixed seed, so every OUT load of one length sends the same bytes.
        std::mt19937 gen(777);
        for (uint32_t i = 0; i < length; ++i) load_.request.push_back(uint8_t(gen()));
        put32(load_.request, 29, 13 + length);
    }
    load_.roundTripsNs.reserve(count);
    load_.begin = Clock::now();
    // Queues up to outstanding requests; each answer then issues one more until count are issued.
    // With outstanding 4 and count 10, four go at once and six more follow as answers arrive.
    for (uint32_t i = 0; i < outstanding && load_.issued < count; ++i) issueLoadRequest();
    return "ok";
}

void DriverSim::issueLoadRequest() {
    // Ids count up from kLoadFirstId, so an answer can be matched to its start time.
    const uint32_t id = kLoadFirstId + uint32_t(load_.issued++);
    std::vector<uint8_t> m = load_.request;
    put32(m, 5, id);
    load_.started[id] = Clock::now();
    outbox_.push_back(std::move(m));
}

bool DriverSim::takeLoadAnswer(const uint8_t* msg) {
    // Only type 22 messages with an id that this load started are taken; all others go on to
    // normal logging.
    if (msg[0] != 22) return false;
    const uint32_t id = get32(msg + 5);
    const auto it = load_.started.find(id);
    if (it == load_.started.end()) return false;
    load_.roundTripsNs.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - it->second).count());
    load_.started.erase(it);
    // BulkInterruptAck: the result (bytes transferred), then the IN data.
    const uint32_t payload = get32(msg + 29);
    // Whole means the first payload word equals the load length and the payload is 4 bytes plus
    // any IN data; for a 512-byte IN load, that is a payload of 516 with 512 in its first word.
    const bool whole = payload >= 4 && get32(msg + 33) == load_.length &&
                       payload == 4 + (load_.in ? load_.length : 0);
    if (!whole) ++load_.failed;
    ++load_.answered;
    // Each answer issues the next request while any remain; the last answer finishes the load.
    if (load_.issued < load_.count)
        issueLoadRequest();
    else if (load_.answered == load_.count)
        finishLoad();
    return true;
}

void DriverSim::finishLoad() {
    const double seconds = std::chrono::duration<double>(Clock::now() - load_.begin).count();
    auto& v = load_.roundTripsNs;
    std::sort(v.begin(), v.end());
    const auto at = [&](double q) {
        // Nearest-rank percentile: with 10 round trips, q 0.5 picks rank 5 (index 4) and q 0.99
        // picks rank 10 (index 9); values print in microseconds.
        const size_t i = size_t(std::ceil(q * double(v.size())));
        return double(v[std::min(v.size() - 1, i ? i - 1 : 0)]) / 1000.0;
    };
    // Bytes count the requested length once per request, failed answers included.
    const double bytes = double(load_.length) * double(load_.count);
    char text[256];
    std::snprintf(text, sizeof text,
                  "load done requests=%llu failed=%llu bytes=%.0f seconds=%.6f mbps=%.1f median_us=%.1f p99_us=%.1f",
                  static_cast<unsigned long long>(load_.count), static_cast<unsigned long long>(load_.failed), bytes,
                  seconds, seconds > 0 ? bytes / seconds / 1e6 : 0.0, at(0.5), at(0.99));
    // Reset before logging, so a new load can start.
    load_ = Load{};
    line(text);
}

std::vector<uint8_t> DriverSim::header(uint8_t type, uint32_t address, uint32_t payloadLength, uint32_t requestId,
                                       uint64_t requestClass, uint32_t timeout) {
    // Zero-filled, so unset fields stay 0; the request class is written as two 32-bit halves.
    std::vector<uint8_t> m(kHeader + payloadLength, 0);
    m[0] = type;
    put32(m, 1, timeout);
    put32(m, 5, requestId);
    put32(m, 17, uint32_t(requestClass));
    put32(m, 21, uint32_t(requestClass >> 32));
    put32(m, 25, address);
    put32(m, 29, payloadLength);
    return m;
}

std::vector<uint8_t> DriverSim::controlTransfer(uint32_t address, uint8_t bmRequestType, uint8_t bRequest,
                                                uint16_t wValue, uint16_t wIndex, uint16_t wLength,
                                                uint32_t requestId) {
    // A set bit 0x80 in bmRequestType means IN; only an OUT transfer carries wLength pattern
    // bytes, which raises the payload length from 16 to 16 plus wLength.
    const bool out = !(bmRequestType & 0x80);
    auto m = header(16, address, 16, requestId, 5, 3000);
    m[41] = bmRequestType;
    m[42] = bRequest;
    put16(m, 43, wValue);
    put16(m, 45, wIndex);
    put16(m, 47, wLength);
    if (out) {
        appendPattern(m, wLength);
        put32(m, 29, 16u + wLength);
    }
    return m;
}

std::vector<uint8_t> DriverSim::bulkInterrupt(uint32_t address, uint32_t endpoint, uint32_t length, bool bulk,
                                              uint32_t requestId) {
    const bool out = !(endpoint & 0x80);
    // The 13-byte payload holds the endpoint at 33, a zero byte at 37, 3 for bulk or 1 for
    // interrupt at 38, and the length at 42.
    auto m = header(21, address, 13, requestId, 2);
    put32(m, 33, endpoint);
    m[37] = 0;
    put32(m, 38, bulk ? 3 : 1);
    put32(m, 42, length);
    if (out) {
        appendPattern(m, length);
        put32(m, 29, 13 + length);
    }
    return m;
}

std::vector<uint8_t> DriverSim::isoTransfer(uint32_t address, uint32_t endpoint, uint32_t packets,
                                            uint32_t packetLength, uint32_t requestId) {
    const bool out = !(endpoint & 0x80);
    const uint32_t total = packets * packetLength;
    // The payload is 17 bytes plus 12 per packet, with each packet's length at 50 + 12 × i and any
    // OUT data after that table; 3 packets of 100 give 53, or 353 for OUT.
    auto m = header(39, address, 17 + 12 * packets, requestId, 4);
    put32(m, 33, endpoint);
    m[37] = 4;  // start as soon as possible
    put32(m, 38, total);
    put32(m, 42, 0);
    put32(m, 46, packets);
    for (uint32_t i = 0; i < packets; ++i) put32(m, 50 + 12 * i, packetLength);
    if (out) {
        appendPattern(m, total);
        put32(m, 29, 17 + 12 * packets + total);
    }
    return m;
}

// Same layout, with a length given for each packet; offset 42 stays 0 from the zero fill in
// header().
std::vector<uint8_t> DriverSim::isoTransfer(uint32_t address, uint32_t endpoint,
                                            const std::vector<uint32_t>& packetLengths, uint32_t requestId) {
    const bool out = !(endpoint & 0x80);
    const uint32_t packets = uint32_t(packetLengths.size());
    uint32_t total = 0;
    for (uint32_t l : packetLengths) total += l;
    auto m = header(39, address, 17 + 12 * packets, requestId, 4);
    put32(m, 33, endpoint);
    m[37] = 4;  // start as soon as possible
    put32(m, 38, total);
    put32(m, 46, packets);
    for (uint32_t i = 0; i < packets; ++i) put32(m, 50 + 12 * i, packetLengths[i]);
    if (out) {
        appendPattern(m, total);
        put32(m, 29, 17 + 12 * packets + total);
    }
    return m;
}

std::vector<uint8_t> DriverSim::pipeRequest(uint8_t type, uint32_t address, uint32_t endpoint) {
    // Request id 0 and a single 4-byte payload word, the endpoint, at offset 33.
    auto m = header(type, address, 4, 0, 3);
    put32(m, 33, endpoint);
    return m;
}

std::vector<uint8_t> DriverSim::portAssignment(uint32_t address, uint32_t port) {
    // The port number is the whole 4-byte payload, at offset 33.
    auto m = header(56, address, 4);
    put32(m, 33, port);
    return m;
}
