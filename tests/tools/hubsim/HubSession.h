#pragma once
// One accepted hub link: the TLS handshake when the scenario asks for it, the
// scenario's messages on connect, then every received message logged and handed to
// handle(), where the hub's answers belong.

#include <openssl/ssl.h>

#include <atomic>
#include <string>

#include "manager/hublink/FrameCodec.h"
#include "manager/hublink/GrowableBuffer.h"
#include "manager/hublink/HubMessage.h"
#include "tests/tools/hubsim/LinkStream.h"
#include "tests/tools/hubsim/Scenario.h"

class MessageLog;

class HubSession {
public:
    HubSession(int fd, int id, std::string peer, const Scenario& scenario, SSL_CTX* tls, MessageLog& log);

    // The session's thread body; returns when the link ends.
    void run();
    // Ends the link from another thread.
    void stop();

private:
    bool sendScenarioMessage(const Scenario::Message& spec);
    bool sendMessage(const HubMessage& msg);
    // False when the link ended or a frame broke the rules (logged).
    bool receive(HubMessagePtr* msg, FrameCodec::Header* frame);
    void handle(const HubMessage& msg);

    LinkStream stream;
    const int id;
    const std::string peer;
    const Scenario& scenario;
    SSL_CTX* tls;
    MessageLog& log;
    std::atomic<bool> stopping{false};
    GrowableBuffer rxBuffer, decompressBuffer, compressBuffer, frameBuffer;
};
