#pragma once
// One accepted hub link: the TLS handshake when the scenario asks for it, the
// scenario's messages on connect, then the hub's side of the protocol: every
// received message is logged and answered in handle() (login, keepalive, bind,
// unbind, power), the hub's own keepalives go out on their period, and the groups
// and devices are announced after the manager's login completes and whenever they
// change.
//
// Only the session's thread writes to the link. Other threads hand it work through
// post() (an announcement, a message to send, a misbehaviour), which wakes its wait.

#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <string>

#include "manager/hublink/transport/FrameCodec.h"
#include "manager/hublink/transport/GrowableBuffer.h"
#include "manager/hublink/transport/HubMessage.h"
#include "tests/tools/hubsim/LinkStream.h"
#include "tests/tools/hubsim/Scenario.h"

class HubState;
class MessageLog;

class HubSession {
public:
    // The misbehaviours a session can be told to show, by name.
    static bool isMisbehaviour(const std::string& kind);

    // hub: who this hub is (the listener's identity; see Scenario::serialOf).
    HubSession(int fd, int id, std::string peer, const Scenario& scenario, Scenario::Hub hub, HubState& state,
               SSL_CTX* tls, MessageLog& log);
    ~HubSession();
    HubSession(const HubSession&) = delete;
    HubSession& operator=(const HubSession&) = delete;

    // The session's thread body; returns when the link ends.
    void run();
    // Ends the link from another thread.
    void stop();

    // Work for the session's thread, from any thread.
    void announceGroup(uint8_t number);
    void announceDevice(uint32_t address);
    void sendLater(const Scenario::Message& message);
    void misbehave(const std::string& kind);
    // The administration start data with that document (empty: the scenario's).
    void sendAdminLater(const std::string& kind);

private:
    struct Work {
        enum Kind { Group, Device, Send, Misbehave } kind;
        uint32_t number = 0;
        Scenario::Message message;
        std::string misbehaviour;
    };

    void post(Work work);
    // False when the link ended.
    bool runPostedWork();
    bool misbehaveNow(const std::string& kind);
    bool announceAll();

    bool sendAdminStart(const std::string& kind);
    bool sendScenarioMessage(const Scenario::Message& spec);
    bool sendMessage(const HubMessage& msg);
    // False when the link ended or a frame broke the rules (logged).
    bool receive(HubMessagePtr* msg, FrameCodec::Header* frame);
    // False when an answer could not be sent.
    bool handle(const HubMessage& msg);

    LinkStream stream;
    const int id;
    const std::string peer;
    const Scenario& scenario;
    const Scenario::Hub hub;
    HubState& state;
    SSL_CTX* tls;
    MessageLog& log;
    std::atomic<bool> stopping{false};
    GrowableBuffer rxBuffer, decompressBuffer, compressBuffer, frameBuffer;

    int wakeFd = -1;
    std::mutex workLock;
    std::deque<Work> work;

    // The session's thread only.
    bool loggedIn = false;
    bool silent = false;
    bool stalled = false;  // nothing is read from the link
    Scenario::Binding self;  // this client as the hub records a bind
    std::chrono::steady_clock::time_point nextKeepalive;
};
