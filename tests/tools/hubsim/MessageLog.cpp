/*
 * Writes one text line per hub message or event to a file opened for appending. A mutex keeps
 * lines from different session threads from interleaving. If the file cannot be opened, file_
 * stays null and every line is dropped; isOk reports that.
 */
#include "tests/tools/hubsim/MessageLog.h"

#include <algorithm>
#include <chrono>

#include "manager/hublink/transport/HubMessage.h"

namespace {
// The system-wide monotonic clock in milliseconds, so that a test can measure the
// spacing of the messages it sees here.
std::string monotonicMs() {
    using namespace std::chrono;
    return std::to_string(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

// The 64-bit FNV-1a hash over the whole payload, so a test can compare bodies longer than the 1024
// bytes the log shows.
uint64_t fnv1a64(const uint8_t* data, size_t size) {
    uint64_t h = 1469598103934665603ull;
    for (size_t i = 0; i < size; ++i) h = (h ^ data[i]) * 1099511628211ull;
    return h;
}
}  // namespace

MessageLog::MessageLog(const std::string& path) : file_(std::fopen(path.c_str(), "a")) {}

MessageLog::~MessageLog() {
    if (file_) std::fclose(file_);
}

void MessageLog::line(const std::string& text) {
    std::lock_guard<std::mutex> g(lock_);
    if (!file_) return;
    std::fputs(text.c_str(), file_);
    std::fputc('\n', file_);
    std::fflush(file_);
}

// Two lowercase digits per byte, high half first: 0xAB becomes "ab".
std::string MessageLog::hex(const uint8_t* data, size_t size) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    s.reserve(size * 2);
    for (size_t i = 0; i < size; ++i) {
        s.push_back(digits[data[i] >> 4]);
        s.push_back(digits[data[i] & 15]);
    }
    return s;
}

void MessageLog::received(int session, const HubMessage& msg, FrameCodec::Header frame) {
    // A 3000-byte payload logs its first 1024 bytes as 2048 hex characters, while payloadHash
    // still covers all 3000.
    const size_t shown = std::min<size_t>(msg.payloadLength, 1024);
    line("rx session=" + std::to_string(session) + " type=" + std::to_string(msg.type) +
         " controlTimeout=" + std::to_string(msg.controlTimeout) + " requestId=" + std::to_string(msg.requestId) +
         " reserved=" + hex(msg.reserved, sizeof msg.reserved) + " requestClass=" + std::to_string(msg.requestClass) +
         " address=" + std::to_string(msg.address) + " payloadLength=" + std::to_string(msg.payloadLength) +
         " compressedSize=" + std::to_string(frame.compressedSize) +
         " uncompressedSize=" + std::to_string(frame.uncompressedSize) + " time_ms=" + monotonicMs() +
         " payloadHash=" + std::to_string(fnv1a64(msg.payload(), msg.payloadLength)) +
         " payload=" + hex(msg.payload(), shown));
}

// Outgoing lines leave out the payload, its hash and the request fields.
void MessageLog::sent(int session, const HubMessage& msg, FrameCodec::Header frame) {
    line("tx session=" + std::to_string(session) + " type=" + std::to_string(msg.type) +
         " address=" + std::to_string(msg.address) + " payloadLength=" + std::to_string(msg.payloadLength) +
         " compressedSize=" + std::to_string(frame.compressedSize) +
         " uncompressedSize=" + std::to_string(frame.uncompressedSize) + " time_ms=" + monotonicMs());
}
