#include "tests/tools/hubsim/HubSession.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <sstream>

#include "tests/tools/hubsim/HubReplies.h"
#include "tests/tools/hubsim/HubState.h"
#include "tests/tools/hubsim/MessageLog.h"

namespace {

// The kinds isMisbehaviour accepts. misbehaveNow handles each one; the frame-level ones are
// handled by writing raw bytes.
const char* const kMisbehaviours[] = {"oversized_frame", "corrupt_lz4", "wrong_length", "close_mid_frame",
                                      "silence", "stall_reading", "resume_reading", "flood",
                                      "hold_binds", "release_binds", "hold_unbinds", "release_unbinds", "flood_records", "flood_messages",
                                      "flood_keepalives"};

// What "flood" reports: more groups and devices than any hub has, as fast as the
// link takes them.
constexpr int kFloodGroups = 255;
// "flood" uses addresses 1000000 to 1049999, spread over groups 1 to 255.
constexpr uint32_t kFloodDevices = 50000;

// What the endless floods send, round after round, for as long as the link lasts:
// the same devices announced again and again (a hub that repeats itself passes
// any bound on distinct devices), hub messages (type 27), or keepalives (type 14)
// from a hub that reads nothing, so that every answer stays with the manager.
constexpr uint32_t kEndlessFloodDevices = 200;
// The repeated devices take addresses 2000001 to 2000200, apart from the 1000000 range of "flood"
// and the 7000001 range of the login flood.
constexpr uint32_t kEndlessFloodFirstAddress = 2000001;

// Returns the zero-terminated text in a fixed field. When the message ends before the field does
// it returns an empty text, so a short login gives empty names rather than a read past the
// message.
std::string textAt(const HubMessage& msg, size_t offset, size_t size) {
    if (msg.totalSize() < offset + size) return {};
    const char* p = reinterpret_cast<const char*>(msg.bytes() + offset);
    return std::string(p, strnlen(p, size));
}

}  // namespace

bool HubSession::isMisbehaviour(const std::string& kind) {
    for (const char* k : kMisbehaviours)
        if (kind == k) return true;
    return false;
}

HubSession::HubSession(int fd, int id, std::string peer, const Scenario& scenario, Scenario::Hub hub,
                       HubState& state, SSL_CTX* tls, MessageLog& log)
    : stream(fd), id(id), peer(std::move(peer)), scenario(scenario), hub(std::move(hub)), state(state), tls(tls),
      log(log) {
    // post and stop write this to wake the poll in run. The counter lets several wake-ups collapse
    // into one read.
    wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // Each link gets a UUID of its own: a device bound through it carries it back.
    self.uuid.fill(0xA5);
    // Example: session 3 gets a UUID of 0xA5 bytes except the first sizeof(int) bytes, which hold
    // the id, so sessions with different ids differ.
    std::memcpy(self.uuid.data(), &id, sizeof id);
    in_addr loopback{};
    ::inet_pton(AF_INET, "127.0.0.1", &loopback);
    std::memcpy(self.ip.data(), &loopback, 4);
}

HubSession::~HubSession() {
    if (wakeFd >= 0) ::close(wakeFd);
}

void HubSession::stop() {
    // The shutdown ends a read or write blocked on the link, and the eventfd write ends a poll
    // that leaves the link out while stalled.
    stopping = true;
    stream.shutdown();
    // A stalled session does not wait on the link: the wake-up ends its wait.
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wakeFd, &one, sizeof one);
}

// Only the queue is locked; the work itself runs later on the session's thread, in runPostedWork.
void HubSession::post(Work w) {
    {
        std::lock_guard<std::mutex> g(workLock);
        work.push_back(std::move(w));
    }
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wakeFd, &one, sizeof one);
}

// These helpers only queue work. A record queued before the login completes still reaches the
// loop, and runPostedWork then skips it.
void HubSession::announceGroup(uint8_t number) { post({Work::Group, number, {}, {}}); }

void HubSession::announceDevice(uint32_t address) { post({Work::Device, address, {}, {}}); }

void HubSession::sendLater(const Scenario::Message& message) { post({Work::Send, 0, message, {}}); }

void HubSession::misbehave(const std::string& kind) { post({Work::Misbehave, 0, {}, kind}); }

void HubSession::usbSwitch(const std::string& command) { post({Work::Usb, 0, {}, command}); }

void HubSession::run() {
    // However the session ends, the peer sees the end now, not when the hub stops.
    struct EndLink {
        // EndLink shuts the link down on every return from run, including the early ones after a
        // failed handshake or a failed onConnect message.
        LinkStream& stream;
        ~EndLink() { stream.shutdown(); }
    } endLink{stream};
    const std::string tag = "session=" + std::to_string(id);
    log.line("connect " + tag + " peer=" + peer + " tls=" + (tls ? "1" : "0"));
    if (tls) {
        std::string error;
        if (!stream.acceptTls(tls, &error)) {
            log.line("error " + tag + " text=tls handshake failed: " + error);
            log.line("disconnect " + tag + " reason=handshake");
            return;
        }
        log.line("tls " + tag + " version=" + stream.tlsVersion() + " client_cert=" + stream.clientCertSubject());
    }
    // Scenario messages for the connect go out before any login. A failed send ends the session
    // before a listener is registered.
    for (const auto& m : scenario.onConnect) {
        if (!sendScenarioMessage(m)) {
            log.line("disconnect " + tag + " reason=" + stream.lastError());
            return;
        }
    }
    // The listener lambdas capture this and only post work. removeListener at the end of run drops
    // them before run returns.
    const int listener = state.addListener(
        {[this](uint8_t group) { announceGroup(group); }, [this](uint32_t address) { announceDevice(address); }});
    std::string reason;
    using Clock = std::chrono::steady_clock;
    const auto keepalivePeriod = std::chrono::milliseconds(hub.keepaliveMs);
    while (!stopping) {
        // Keepalives start only after the login completes and stop while silent; a keepaliveMs of
        // 0 turns them off.
        const bool keepalives = loggedIn && !silent && hub.keepaliveMs > 0;
        // The wait starts from the next USB deadline (-1 for none), and each pending deadline
        // below can only shorten it. Example: no USB work, a delayed keepalive answer due in 30 ms
        // and a keepalive due in 120 ms give a 30 ms poll.
        int timeoutMs = usbWaitMs();
        if (!keepaliveAnswersDue.empty()) {
            // Rounding up keeps the poll from ending a fraction of a millisecond before the answer
            // is due and then spinning.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(keepaliveAnswersDue.front() - Clock::now());
            const int answerMs = left.count() > 0 ? static_cast<int>(left.count()) : 0;
            timeoutMs = timeoutMs < 0 ? answerMs : std::min(timeoutMs, answerMs);
        }
        if (keepalives) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(nextKeepalive - Clock::now());
            const int keepaliveMs = left.count() > 0 ? static_cast<int>(left.count()) : 0;
            timeoutMs = timeoutMs < 0 ? keepaliveMs : std::min(timeoutMs, keepaliveMs);
        }
        // An endless flood only looks at the link and the posted work in passing.
        if (endlessFlood != EndlessFlood::None && loggedIn) timeoutMs = 0;
        // Input the stream already reports as pending is read without polling, since poll sees
        // only the socket.
        bool readable = !stalled && stream.hasPending();
        if (!readable) {
            // A stalled hub leaves the link out of its wait: what the manager sends
            // piles up in the socket buffers until they are full.
            pollfd fds[2] = {{stalled ? -1 : stream.fd(), POLLIN, 0}, {wakeFd, POLLIN, 0}};
            const int n = ::poll(fds, 2, timeoutMs);
            // A signal that interrupts poll just restarts the pass.
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                reason = std::strerror(errno);
                break;
            }
            if (fds[1].revents) {
                uint64_t count;
                // The read resets the eventfd counter, so one read covers every post since the
                // last wake-up.
                [[maybe_unused]] ssize_t r = ::read(wakeFd, &count, sizeof count);
                if (!runPostedWork()) {
                    // A misbehaviour that ends the link itself, such as close_mid_frame, may leave
                    // no stream error; hence the fallback reason.
                    reason = stream.lastError().empty() ? "misbehaved" : stream.lastError();
                    break;
                }
            }
            readable = fds[0].revents != 0;
        }
        if (readable) {
            HubMessagePtr msg;
            FrameCodec::Header frame;
            if (!receive(&msg, &frame)) {
                reason = stream.lastError();
                break;
            }
            // Bulk transfers (type 21) are logged only when the hub logs transfers.
            if (hub.logTransfers || msg->type != 21) log.received(id, *msg, frame);
            if (!handle(*msg)) {
                reason = stream.lastError();
                break;
            }
        }
        // On every pass, due held USB answers, device ticks and delayed keepalive answers are
        // sent, whether or not a message came in.
        if (!serviceUsb() || !sendDueKeepaliveAnswers()) {
            reason = stream.lastError();
            break;
        }
        if (keepalives && Clock::now() >= nextKeepalive) {
            if (!sendMessage(*HubReplies::empty(14))) {
                reason = stream.lastError();
                break;
            }
            // Advancing from the previous deadline rather than from now keeps a steady period.
            // After a long pause the loop sends one keepalive per pass until it catches up.
            nextKeepalive += keepalivePeriod;
        }
        if (!sendEndlessFloodRound()) {
            reason = stream.lastError();
            break;
        }
    }
    if (endlessFlood != EndlessFlood::None)
        log.line("endless_flood " + tag + " sent=" + std::to_string(endlessFloodSent));
    state.removeListener(listener);
    log.line("disconnect " + tag + " reason=" + (stopping ? std::string("stopped") : reason));
}

bool HubSession::runPostedWork() {
    // Swapping the queue out lets posters add work while this batch runs. Their eventfd writes
    // wake the loop again for the next batch.
    std::deque<Work> batch;
    {
        std::lock_guard<std::mutex> g(workLock);
        batch.swap(work);
    }
    for (const Work& w : batch) {
        switch (w.kind) {
            case Work::Group:
                // Before the login completes, the whole list follows it anyway.
                if (loggedIn && !silent)
                    if (auto g = state.group(static_cast<uint8_t>(w.number)))
                        if (!sendMessage(*HubReplies::groupInfo(*g))) return false;
                break;
            case Work::Device:
                if (loggedIn && !silent)
                    if (auto d = state.device(w.number))
                        if (!sendMessage(*HubReplies::deviceInfo(*d))) return false;
                break;
            case Work::Send:
                // A failure returns at once, and the rest of the batch is dropped along with the
                // session.
                if (!sendScenarioMessage(w.message)) return false;
                break;
            case Work::Misbehave:
                if (!misbehaveNow(w.misbehaviour)) return false;
                break;
            case Work::Usb:
                applyUsbSwitch(w.misbehaviour);
                break;
        }
    }
    return true;
}

bool HubSession::misbehaveNow(const std::string& kind) {
    log.line("misbehave session=" + std::to_string(id) + " kind=" + kind);
    // The kinds up to the flood branch only change flags that the loop and handle read, and each
    // returns true.
    if (kind == "silence") {
        silent = true;
        return true;
    }
    if (kind == "stall_reading" || kind == "resume_reading") {
        stalled = kind == "stall_reading";
        return true;
    }
    if (kind == "hold_binds") {
        holdingBinds = true;
        return true;
    }
    if (kind == "hold_unbinds") {
        holdingUnbinds = true;
        return true;
    }
    if (kind == "release_binds" || kind == "release_unbinds") {
        // Handled now in the order they came, as a slow link delivers them late.
        const bool binds = kind == "release_binds";
        (binds ? holdingBinds : holdingUnbinds) = false;
        std::deque<HubMessagePtr> due;
        // Swapping the held queue out first lets handle see holding switched off and answer each
        // request now. Three held binds, for example, are answered in the order they came.
        due.swap(binds ? heldBinds : heldUnbinds);
        for (const HubMessagePtr& request : due)
            if (!handle(*request)) return false;
        return true;
    }
    if (kind == "flood_records" || kind == "flood_messages") {
        // These take effect in sendEndlessFloodRound, once the login has completed.
        endlessFlood = kind == "flood_records" ? EndlessFlood::Records : EndlessFlood::Messages;
        return true;
    }
    if (kind == "flood_keepalives") {
        endlessFlood = EndlessFlood::Keepalives;
        // The hub also stops reading, so every keepalive answer the manager sends stays in the
        // socket buffers.
        stalled = true;
        return true;
    }
    if (kind == "flood") {
        // Example: group 32 gets portmask 1 << 0 = 1, and group 33 gets 2.
        for (int n = 1; n <= kFloodGroups; ++n) {
            Scenario::Group g;
            g.number = static_cast<uint8_t>(n);
            g.portmask = 1u << (n % 32);
            g.nickname = "Flood" + std::to_string(n);
            if (!sendMessage(*HubReplies::groupInfo(g))) return false;
        }
        for (uint32_t i = 0; i < kFloodDevices; ++i) {
            Scenario::Device d;
            d.address = 1000000 + i;
            d.vendorId = 0x1234;
            d.productId = 0x5678;
            d.product = "Flood";
            // Device 0 lands in group 1, device 254 in group 255, and device 255 back in group 1.
            d.group = static_cast<uint8_t>(i % kFloodGroups + 1);
            if (!sendMessage(*HubReplies::deviceInfo(d))) return false;
        }
        log.line("flood_sent session=" + std::to_string(id));
        return true;
    }
    // The remaining kinds write raw frame bytes that bypass FrameCodec::encode. The header's first
    // field is the compressed size; 0 means the body follows uncompressed.
    std::vector<uint8_t> bytes(FrameCodec::kHeaderSize, 0);
    if (kind == "oversized_frame") {
        // An uncompressed size one byte over the limit, and nothing after it.
        FrameCodec::writeHeader(bytes.data(), {0, FrameCodec::kMaxSize + 1});
    } else if (kind == "corrupt_lz4") {
        // A compressed body that is no LZ4 block.
        FrameCodec::writeHeader(bytes.data(), {64, 1000});
        bytes.resize(bytes.size() + 64, 0xFF);
    } else if (kind == "wrong_length") {
        // A 40-byte message whose header claims 100 payload bytes.
        FrameCodec::writeHeader(bytes.data(), {0, 40});
        HubMessagePtr m(HubMessage::create(27, 7));
        // The message is 33 header bytes plus 7 payload bytes, 40 in all, while its length field
        // now claims 100.
        m->payloadLength = 100;
        bytes.insert(bytes.end(), m->bytes(), m->bytes() + 40);
    } else if (kind == "close_mid_frame") {
        // Half a frame, then the end of the link.
        HubMessagePtr m(HubMessage::create(27, 60));
        // The frame announces all 93 bytes of a message with 60 payload bytes, but only the first
        // 40 are written before the link closes.
        FrameCodec::writeHeader(bytes.data(), {0, 93});
        bytes.insert(bytes.end(), m->bytes(), m->bytes() + 40);
        stream.writeAll(bytes.data(), bytes.size());
        stream.shutdown();
        // Returning false ends the session through runPostedWork.
        return false;
    }
    // The manager drops the link on these frames; the session ends when it does.
    return stream.writeAll(bytes.data(), bytes.size());
}

bool HubSession::sendEndlessFloodRound() {
    // Rounds start only after the login completes, so a flood ordered earlier waits for it.
    if (endlessFlood == EndlessFlood::None || !loggedIn) return true;
    if (endlessFlood == EndlessFlood::Keepalives) {
        // The round's frames in one write, as fast as a hub can ask for answers.
        const HubMessagePtr msg = HubReplies::empty(14);
        // Encoded once per round and copied 200 times, so a whole round costs one write.
        const uint32_t length = FrameCodec::encode(msg->bytes(), static_cast<uint32_t>(msg->totalSize()),
                                                   scenario.listen.compressionLimit, compressBuffer, frameBuffer);
        std::vector<uint8_t> round;
        round.reserve(size_t(length) * kEndlessFloodDevices);
        for (uint32_t i = 0; i < kEndlessFloodDevices; ++i)
            round.insert(round.end(), frameBuffer.data(), frameBuffer.data() + length);
        if (!stream.writeAll(round.data(), round.size())) return false;
        endlessFloodSent += kEndlessFloodDevices;
        return true;
    }
    for (uint32_t i = 0; i < kEndlessFloodDevices; ++i) {
        HubMessagePtr msg;
        if (endlessFlood == EndlessFlood::Records) {
            // The same 200 addresses go out every round, so the manager sees the same devices
            // again, not new ones.
            Scenario::Device d;
            d.address = kEndlessFloodFirstAddress + i;
            d.vendorId = 0x1234;
            d.productId = 0x5678;
            d.vendor = "Flood";
            d.product = "Repeated";
            d.group = 1;
            msg = HubReplies::deviceInfo(d);
        } else {
            // The running count makes each message's text different.
            const std::string text = "Flood message " + std::to_string(endlessFloodSent) + " from the stand-in hub";
            msg.reset(HubMessage::create(27, static_cast<uint32_t>(text.size() + 1)));
            std::memcpy(msg->payload(), text.c_str(), text.size() + 1);
        }
        // Counted, not logged one by one: the log would outgrow the test.
        if (!sendMessage(*msg, false)) return false;
        ++endlessFloodSent;
    }
    return true;
}

bool HubSession::announceAll() {
    for (const auto& g : state.groups())
        if (!sendMessage(*HubReplies::groupInfo(g))) return false;
    for (const auto& d : state.devices())
        if (!sendMessage(*HubReplies::deviceInfo(d))) return false;
    return true;
}

bool HubSession::floodAfterLogin() {
    // Framed once, then written again and again: the hub's own work must not be
    // what limits the rate.
    std::vector<uint8_t> round;
    std::vector<size_t> frameEnds;
    const auto frame = [&](const HubMessage& m) {
        const uint32_t length = FrameCodec::encode(m.bytes(), static_cast<uint32_t>(m.totalSize()),
                                                   scenario.listen.compressionLimit, compressBuffer, frameBuffer);
        round.insert(round.end(), frameBuffer.data(), frameBuffer.data() + length);
        frameEnds.push_back(round.size());
    };
    if (flood.kind == Flood::Records) {
        // 200 devices of their own addresses, each with every text field filled,
        // so that the manager decodes and keys them as it would a real hub's.
        for (uint32_t i = 0; i < 200; ++i) {
            Scenario::Device d;
            d.address = 7000001 + i;
            d.vendorId = 0x1234;
            d.productId = static_cast<uint16_t>(0x7000 + i);
            d.vendor = "Flood Vendor";
            d.product = "Flood Device " + std::to_string(i);
            d.serial = "FLOOD" + std::to_string(100000 + i);
            d.group = 1;
            frame(*HubReplies::deviceInfo(d));
        }
    } else {
        const std::string text = "Hub notice " + hub.serial;
        HubMessagePtr m(HubMessage::create(27, static_cast<uint32_t>(text.size() + 1)));
        std::memcpy(m->payload(), text.c_str(), text.size() + 1);
        frame(*m);
    }
    const auto started = std::chrono::steady_clock::now();
    // Example: a count of 450 records writes two full rounds of 200 frames, then the first 50
    // frames, using frameEnds[49] as the byte count.
    const uint64_t perRound = frameEnds.size();
    uint64_t left = flood.count;
    // stop() ends this loop between writes. The log then reports how many were sent, and the false
    // result ends the session.
    while (left > 0 && !stopping) {
        const uint64_t messages = std::min(left, perRound);
        if (!stream.writeAll(round.data(), frameEnds[messages - 1])) return false;
        left -= messages;
    }
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    log.line(std::string(flood.kind == Flood::Records ? "flood_records_sent" : "flood_messages_sent") +
             " session=" + std::to_string(id) + " count=" + std::to_string(flood.count - left) +
             " ms=" + std::to_string(ms.count()));
    return left == 0;
}

bool HubSession::receive(HubMessagePtr* msg, FrameCodec::Header* frame) {
    uint8_t headerBytes[FrameCodec::kHeaderSize];
    // A link that ends before a whole header arrives ends the session here.
    if (!stream.readExact(headerBytes, sizeof headerBytes)) return false;
    *frame = FrameCodec::readHeader(headerBytes);
    const std::string tag = "error session=" + std::to_string(id) + " text=";
    // The header is checked before any body is read, so an announced size over the limit is
    // refused without reading it.
    if (!FrameCodec::withinLimits(*frame)) {
        log.line(tag + "frame over the limit compressedSize=" + std::to_string(frame->compressedSize) +
                 " uncompressedSize=" + std::to_string(frame->uncompressedSize));
        return false;
    }
    const uint32_t bodySize = FrameCodec::bodySize(*frame);
    // An empty frame ends the session.
    if (bodySize == 0) {
        log.line(tag + "empty frame");
        return false;
    }
    rxBuffer.grow(bodySize);
    if (!stream.readExact(rxBuffer.data(), bodySize)) return false;
    const FrameCodec::Decoded d = FrameCodec::decodeBody(*frame, rxBuffer.data(), decompressBuffer);
    if (d.status == FrameCodec::Status::DecompressFailed) {
        log.line(tag + "decompression failed result=" + std::to_string(d.lz4Result));
        return false;
    }
    if (d.status == FrameCodec::Status::BadLength) {
        log.line(tag + "bad message length got=" + std::to_string(frame->uncompressedSize) +
                 " expected=" + std::to_string(d.expectedSize));
        return false;
    }
    msg->reset(HubMessage::copyOf(d.message, frame->uncompressedSize));
    return *msg != nullptr;
}

bool HubSession::sendAdminStart(const std::string& kind) {
    Scenario::Message start;
    start.type = 58;
    // The start data is enciphered with the administrator password in force at this moment.
    start.payload = state.admin.startData(kind);
    return sendScenarioMessage(start);
}

// Queues the same start message for the loop instead of writing it from here.
void HubSession::sendAdminLater(const std::string& kind) {
    Scenario::Message start;
    start.type = 58;
    start.payload = state.admin.startData(kind);
    sendLater(start);
}

bool HubSession::sendScenarioMessage(const Scenario::Message& spec) {
    HubMessagePtr msg(HubMessage::create(spec.type, static_cast<uint32_t>(spec.payload.size())));
    if (!msg) return false;
    msg->controlTimeout = spec.controlTimeout;
    msg->requestId = spec.requestId;
    msg->requestClass = spec.requestClass;
    msg->address = spec.address;
    if (!spec.payload.empty()) std::memcpy(msg->payload(), spec.payload.data(), spec.payload.size());
    return sendMessage(*msg);
}

bool HubSession::sendMessage(const HubMessage& msg, bool logged) {
    const uint64_t size = msg.totalSize();
    // A message larger than a frame holds is refused before encoding, and nothing is written.
    if (size > FrameCodec::kMaxSize) return false;
    const uint32_t length = FrameCodec::encode(msg.bytes(), static_cast<uint32_t>(size),
                                               scenario.listen.compressionLimit, compressBuffer, frameBuffer);
    if (!stream.writeAll(frameBuffer.data(), length)) return false;
    // Bulk answers (type 22) join the log only when transfers are logged; logged = false keeps
    // endless floods out of it.
    if (logged && (hub.logTransfers || msg.type != 22))
        log.sent(id, msg, FrameCodec::readHeader(frameBuffer.data()));
    return true;
}

bool HubSession::handle(const HubMessage& msg) {
    // A silent hub takes everything in and answers nothing.
    if (silent) return true;
    const uint32_t address = msg.address;
    // A USB message goes to the simulated device when its address has one. For a plain device
    // usbDevice returns null and the message falls through to the switch, so a bulk transfer there
    // gets bulkAnswer's reply.
    if (UsbDevice::handles(msg.type)) {
        if (UsbDevice* device = usbDevice(address)) {
            std::vector<UsbDevice::Answer> answers;
            device->handle(msg, std::chrono::steady_clock::now(), answers);
            return sendUsbAnswers(address, answers);
        }
    }
    switch (msg.type) {
        case 1:  // login
            // The client id and hostname come from fixed fields at offsets 33 and 97. They are
            // stored in self, which bindDevice and bindGroup receive for what this link binds.
            self.clientId = textAt(msg, 33, 64);
            self.hostname = textAt(msg, 97, 64);
            // With answerLogin off, the login is taken in and left unanswered.
            if (!hub.answerLogin) return true;
            return sendMessage(*HubReplies::loginAnswer(hub, self.uuid));
        case 11:  // login complete
            loggedIn = true;
            // The first keepalive falls keepaliveMs after the login completes.
            nextKeepalive = std::chrono::steady_clock::now() + std::chrono::milliseconds(hub.keepaliveMs);
            if (!announceAll()) return false;
            if (flood.count > 0 && !floodAfterLogin()) return false;
            // The administration document follows the records and any flood, and only when the
            // scenario asks for it on login.
            return !scenario.admin.onLogin || sendAdminStart("");
        case 59: {  // administration request
            std::string text;
            const std::vector<uint8_t> answer = state.admin.request(msg.payload(), msg.payloadLength, &text);
            // A request that fails its length checks is logged as an error and left unanswered,
            // and the session goes on.
            if (answer.empty()) {
                log.line("error session=" + std::to_string(id) + " " + text);
                return true;
            }
            log.line("admin_request session=" + std::to_string(id) + " " + text);
            Scenario::Message reply;
            reply.type = 60;
            reply.payload = answer;
            return sendScenarioMessage(reply);
        }
        case 71:  // administrator password change
            log.line("admin_password session=" + std::to_string(id) + " " +
                     state.admin.passwordChange(msg.payload(), msg.payloadLength));
            return true;
        case 12:  // keepalive request
            if (!hub.answerKeepalive) return true;
            // With a delay, answers queue in arrival order and go out from the loop when due; with
            // 500 ms, a request at t is answered at t + 500 ms.
            if (hub.keepaliveDelayMs == 0) return sendMessage(*HubReplies::empty(13));
            keepaliveAnswersDue.push_back(std::chrono::steady_clock::now() +
                                          std::chrono::milliseconds(hub.keepaliveDelayMs));
            return true;
        case 28:    // bind
        case 68: {  // bind with password
            if (holdingBinds) return hold(heldBinds, msg);
            // For type 68, the first 32 payload bytes are passed as the password text; a shorter
            // payload passes an empty text.
            const std::string hex =
                msg.payloadLength >= 32 ? std::string(reinterpret_cast<const char*>(msg.payload()), 32) : "";
            const int32_t result = state.bindDevice(address, self, msg.type == 68 ? &hex : nullptr);
            // A device plugged in anew starts in its default state.
            if (result == 1) usbDevices.erase(address);
            return sendMessage(*HubReplies::deviceBindAnswer(address, result, hub.serial, speedOf(address)));
        }
        case 38: {  // unbind
            if (holdingUnbinds) return hold(heldUnbinds, msg);
            const int32_t result = state.unbindDevice(address);
            // What the device still had waiting goes with it, unanswered.
            if (result >= 0) usbDevices.erase(address);
            return sendMessage(*HubReplies::deviceUnbindAnswer(address, result));
        }
        case 79:  // group bind
            if (holdingBinds) return hold(heldBinds, msg);
            // The group number is the low byte of the message's address field: address 0x105 names
            // group 5.
            return sendMessage(*HubReplies::groupBindAnswer(static_cast<uint8_t>(address),
                                                            state.bindGroup(static_cast<uint8_t>(address), self)));
        case 81:  // group unbind
            if (holdingUnbinds) return hold(heldUnbinds, msg);
            return sendMessage(*HubReplies::groupUnbindAnswer(static_cast<uint8_t>(address),
                                                              state.unbindGroup(static_cast<uint8_t>(address))));
        case 51:  // port power
            // Power requests are answered with the scenario's fixed powerResult, whatever they
            // ask.
            return sendMessage(*HubReplies::resultAnswer(52, address, hub.powerResult));
        case 21: {  // bulk or interrupt transfer
            if (!hub.answerBulk) return true;
            std::string why;
            HubMessagePtr answer = HubReplies::bulkAnswer(msg, &why);
            // The request stays unanswered, but the session continues.
            if (!answer) {
                log.line("error session=" + std::to_string(id) + " text=" + why);
                return true;
            }
            return sendMessage(*answer);
        }
        default:
            // Everything else (keepalive answers, ignore, easy-find, administration)
            // is only logged.
            return true;
    }
}

// The message is copied because the caller's copy is freed once the loop moves on to its next
// message.
bool HubSession::hold(std::deque<HubMessagePtr>& into, const HubMessage& msg) {
    into.emplace_back(HubMessage::copyOf(msg.bytes(), static_cast<uint32_t>(msg.totalSize())));
    return true;
}

uint8_t HubSession::speedOf(uint32_t address) {
    // High is the speed reported when the address names no known device.
    UsbDescriptors::Speed speed = UsbDescriptors::Speed::High;
    if (const auto d = state.device(address)) UsbDescriptors::parseKind(d->usb, &speed);
    return static_cast<uint8_t>(speed);
}

UsbDevice* HubSession::usbDevice(uint32_t address) {
    const auto it = usbDevices.find(address);
    if (it != usbDevices.end()) return it->second.get();
    const auto d = state.device(address);
    UsbDescriptors::Speed speed;
    std::unique_ptr<UsbDevice> device;
    // A device whose usb text parseKind accepts gets a simulated device built from its descriptors
    // and identity fields.
    if (d && UsbDescriptors::parseKind(d->usb, &speed))
        device = std::make_unique<UsbDevice>(
            UsbDescriptors::build(speed, d->vendorId, d->productId, d->vendor, d->product, d->serial));
    // Remembered either way: a benchmark's transfers to a plain device do not look
    // it up every time.
    return usbDevices.emplace(address, std::move(device)).first->second.get();
}

bool HubSession::sendUsbAnswer(uint32_t address, const UsbDevice::Answer& answer) {
    if (!sendMessage(*answer.message)) return false;
    if (hub.logTransfers)
        log.line("usb session=" + std::to_string(id) + " address=" + std::to_string(address) + " " + answer.summary);
    return true;
}

bool HubSession::sendUsbAnswers(uint32_t address, std::vector<UsbDevice::Answer>& answers) {
    const auto now = std::chrono::steady_clock::now();
    // operator[] adds a zero delay for an address first seen here.
    const auto delay = std::chrono::milliseconds(usbDelayMs[address]);
    for (auto& a : answers) {
        // An answer goes out at once only when there is no delay and nothing is held, so a later
        // answer cannot overtake an earlier one.
        if (delay.count() == 0 && held.empty()) {
            if (!sendUsbAnswer(address, a)) return false;
            continue;
        }
        // Taking the later of now + delay and the last held due time keeps held sorted by due
        // time. With an answer for address 1 held until t + 50 ms, an undelayed answer for address
        // 2 at t also waits until t + 50 ms.
        const auto due = held.empty() ? now + delay : std::max(now + delay, held.back().due);
        held.push_back({due, address, std::move(a)});
    }
    return true;
}

bool HubSession::serviceUsb() {
    const auto now = std::chrono::steady_clock::now();
    // held is in due order, so sending stops at the first answer not yet due.
    while (!held.empty() && held.front().due <= now) {
        const Held h = std::move(held.front());
        held.pop_front();
        if (!sendUsbAnswer(h.address, h.answer)) return false;
    }
    // Devices whose next tick has come give their periodic answers, which pass through the same
    // delay and order rules.
    for (auto& [address, device] : usbDevices) {
        // Null entries are plain devices that usbDevice remembered.
        if (!device) continue;
        const auto tick = device->nextTick();
        if (!tick || *tick > now) continue;
        std::vector<UsbDevice::Answer> answers;
        device->tick(now, answers);
        if (!sendUsbAnswers(address, answers)) return false;
    }
    return true;
}

bool HubSession::sendDueKeepaliveAnswers() {
    const auto now = std::chrono::steady_clock::now();
    while (!keepaliveAnswersDue.empty() && keepaliveAnswersDue.front() <= now) {
        keepaliveAnswersDue.pop_front();
        if (!sendMessage(*HubReplies::empty(13))) return false;
    }
    return true;
}

// Returns -1 when nothing is held and no device has a tick pending; poll then waits without limit
// unless keepalives shorten it.
int HubSession::usbWaitMs() const {
    std::optional<std::chrono::steady_clock::time_point> next;
    if (!held.empty()) next = held.front().due;
    for (const auto& entry : usbDevices)
        if (const auto tick = entry.second ? entry.second->nextTick() : std::nullopt) next = next ? std::min(*next, *tick) : *tick;
    if (!next) return -1;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*next - std::chrono::steady_clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

void HubSession::applyUsbSwitch(const std::string& command) {
    // A command reads "ADDRESS VERB [ARG]". "7 delay 250" delays answers for address 7 by 250 ms,
    // "7 stall 129" halts endpoint 129 (0x81), and "7 report" asks for a report now.
    std::istringstream in(command);
    uint32_t address = 0;
    std::string verb;
    in >> address >> verb;
    std::vector<UsbDevice::Answer> answers;
    if (verb == "delay") {
        uint32_t ms = 0;
        in >> ms;
        // The delay is stored without needing a simulated device, so it applies to whatever
        // answers that address gives later.
        usbDelayMs[address] = ms;
        return;
    }
    UsbDevice* device = usbDevice(address);
    // Addresses without a simulated device ignore stall and report.
    if (!device) return;
    if (verb == "stall") {
        unsigned endpoint = 0;
        in >> endpoint;
        device->halt(static_cast<uint8_t>(endpoint), answers);
    } else if (verb == "report") {
        device->reportNow(answers);
    }
    // A failed send ends the link; the session's loop sees that at its next read.
    sendUsbAnswers(address, answers);
}
