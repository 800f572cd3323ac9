#include "tests/tools/hubsim/HubSession.h"

#include <cstring>

#include "tests/tools/hubsim/MessageLog.h"

HubSession::HubSession(int fd, int id, std::string peer, const Scenario& scenario, SSL_CTX* tls, MessageLog& log)
    : stream(fd), id(id), peer(std::move(peer)), scenario(scenario), tls(tls), log(log) {}

void HubSession::stop() {
    stopping = true;
    stream.shutdown();
}

void HubSession::run() {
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
    for (const auto& m : scenario.onConnect) {
        if (!sendScenarioMessage(m)) {
            log.line("disconnect " + tag + " reason=" + stream.lastError());
            return;
        }
    }
    while (true) {
        HubMessagePtr msg;
        FrameCodec::Header frame;
        if (!receive(&msg, &frame)) break;
        log.received(id, *msg, frame);
        handle(*msg);
    }
    log.line("disconnect " + tag + " reason=" + (stopping ? std::string("stopped") : stream.lastError()));
}

bool HubSession::receive(HubMessagePtr* msg, FrameCodec::Header* frame) {
    uint8_t headerBytes[FrameCodec::kHeaderSize];
    if (!stream.readExact(headerBytes, sizeof headerBytes)) return false;
    *frame = FrameCodec::readHeader(headerBytes);
    const std::string tag = "error session=" + std::to_string(id) + " text=";
    if (!FrameCodec::withinLimits(*frame)) {
        log.line(tag + "frame over the limit compressedSize=" + std::to_string(frame->compressedSize) +
                 " uncompressedSize=" + std::to_string(frame->uncompressedSize));
        return false;
    }
    const uint32_t bodySize = FrameCodec::bodySize(*frame);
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

bool HubSession::sendMessage(const HubMessage& msg) {
    const uint64_t size = msg.totalSize();
    if (size > FrameCodec::kMaxSize) return false;
    const uint32_t length = FrameCodec::encode(msg.bytes(), static_cast<uint32_t>(size),
                                               scenario.listen.compressionLimit, compressBuffer, frameBuffer);
    if (!stream.writeAll(frameBuffer.data(), length)) return false;
    log.sent(id, msg, FrameCodec::readHeader(frameBuffer.data()));
    return true;
}

void HubSession::handle(const HubMessage&) {
    // The hub's answers (login, keepalive, binds) are added here as the scenario grows.
}
