#pragma once
// One accepted hub link: the TLS handshake when the scenario asks for it, the
// scenario's messages on connect, then the hub's side of the protocol: every
// received message is logged and answered in handle() (login, keepalive, bind,
// unbind, power, and the transfers of simulated USB devices), the hub's own
// keepalives go out on their period, and the groups and devices are announced
// after the manager's login completes and whenever they change. Each session has
// its own simulated devices: a device is in its default state whenever a client
// binds it.
//
// Only the session's thread writes to the link. Other threads hand it work through
// post() (an announcement, a message to send, a misbehaviour), which wakes its wait.

#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "manager/hublink/transport/FrameCodec.h"
#include "manager/hublink/transport/GrowableBuffer.h"
#include "manager/hublink/transport/HubMessage.h"
#include "tests/tools/hubsim/LinkStream.h"
#include "tests/tools/hubsim/Scenario.h"
#include "tests/tools/hubsim/UsbDevice.h"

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
    // A switch of a simulated device (HubSim's "usb" command, checked there):
    // "<address> delay <ms>", "<address> stall <endpoint>", "<address> report".
    void usbSwitch(const std::string& command);
    // The administration start data with that document (empty: the scenario's).
    void sendAdminLater(const std::string& kind);
    // What a session sends, as fast as the link takes it, once the client's login
    // completes and the scenario's records are announced: count device records of
    // 200 further devices, round after round, or count hub messages (type 27).
    struct Flood {
        enum Kind { Records, Messages } kind = Records;
        uint64_t count = 0;  // 0: no flood
    };
    // Before run().
    void floodAfterLogin(const Flood& what) { flood = what; }

private:
    struct Work {
        enum Kind { Group, Device, Send, Misbehave, Usb } kind;
        uint32_t number = 0;
        Scenario::Message message;
        std::string misbehaviour;
    };

    void post(Work work);
    // False when the link ended.
    bool runPostedWork();
    bool misbehaveNow(const std::string& kind);
    bool announceAll();
    // The flood of floodAfterLogin, its messages written straight after one
    // another; false when the link ended.
    bool floodAfterLogin();
    // One round of an endless flood (nothing without one); false when the link ended.
    bool sendEndlessFloodRound();

    bool sendAdminStart(const std::string& kind);
    bool sendScenarioMessage(const Scenario::Message& spec);
    // logged: false for a flood's messages, which are only counted.
    bool sendMessage(const HubMessage& msg, bool logged = true);
    // False when the link ended or a frame broke the rules (logged).
    bool receive(HubMessagePtr* msg, FrameCodec::Header* frame);
    // False when an answer could not be sent.
    bool handle(const HubMessage& msg);

    // Simulated devices: made when a transfer first comes for a device whose
    // scenario line has usb= (null for one without), dropped when it is bound or
    // unbound.
    UsbDevice* usbDevice(uint32_t address);
    // Keeps a request for release_binds or release_unbinds.
    bool hold(std::deque<HubMessagePtr>& into, const HubMessage& msg);
    // The speed byte of a device's bind answer.
    uint8_t speedOf(uint32_t address);
    // Sends the answers now, or holds them for the device's delay (answers never
    // overtake held ones). False when the link ended.
    bool sendUsbAnswers(uint32_t address, std::vector<UsbDevice::Answer>& answers);
    bool sendUsbAnswer(uint32_t address, const UsbDevice::Answer& answer);
    // Sends held answers that are due and lets the devices' clocks run.
    bool serviceUsb();
    // How long the session may wait before serviceUsb has work; -1 for ever.
    int usbWaitMs() const;
    // Sends the held keepalive answers that are due; false when the link ended.
    bool sendDueKeepaliveAnswers();
    void applyUsbSwitch(const std::string& command);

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

    Flood flood;

    // The session's thread only.
    bool loggedIn = false;
    bool silent = false;
    bool stalled = false;  // nothing is read from the link
    // Bind requests (types 28, 68 and the group's 79) wait here unanswered until
    // released, in the order they came: a hub across a slow network answers them
    // that late, and answers the requests after them first.
    bool holdingBinds = false;
    std::deque<HubMessagePtr> heldBinds;
    // Unbind requests (type 38 and the group's 81) in the same way: held alone, the
    // hub answers the uses after a stop first; held with the binds and released
    // first, it answers everything late and in order.
    bool holdingUnbinds = false;
    std::deque<HubMessagePtr> heldUnbinds;
    enum class EndlessFlood { None, Records, Messages, Keepalives } endlessFlood = EndlessFlood::None;
    uint64_t endlessFloodSent = 0;
    Scenario::Binding self;  // this client as the hub records a bind
    std::chrono::steady_clock::time_point nextKeepalive;
    std::map<uint32_t, std::unique_ptr<UsbDevice>> usbDevices;
    std::map<uint32_t, uint32_t> usbDelayMs;
    struct Held {
        std::chrono::steady_clock::time_point due;
        uint32_t address;
        UsbDevice::Answer answer;
    };
    std::deque<Held> held;
    // When each held keepalive answer is due (the scenario's keepalive_delay_ms).
    std::deque<std::chrono::steady_clock::time_point> keepaliveAnswersDue;
};
