#pragma once
// The stand-in hub's listeners and sessions: one thread per accepted link, all
// ended and joined when the hub stops. An optional control socket (a Unix stream
// socket) takes one command line per connection and answers "ok" or
// "error <reason>":
//
//   misbehave <kind>        every live session: oversized_frame, corrupt_lz4,
//                           wrong_length, close_mid_frame, silence, or
//                           stall_reading (stop reading the link) and
//                           resume_reading, or flood (255 groups and 50,000
//                           devices, sent as fast as the link takes them), or
//                           hold_binds (device and group bind requests wait
//                           unanswered, while later requests are answered) and
//                           release_binds (they are handled now, in order), or
//                           hold_unbinds and release_unbinds (the same for
//                           device and group unbind requests), or
//                           flood_records / flood_messages (200 device records,
//                           or hub messages of type 27, sent again and again as
//                           fast as the link takes them until the link ends;
//                           the count sent is logged as "endless_flood ... sent=N")
//   group <fields>          change (or add) a group and announce it
//   device <fields>         change (or add) a device and announce it
//   send <message>          send a message (the scenario's "send" form) on every
//                           live session
//   usb <address> delay <ms>        hold the answers of a simulated device's
//                                   transfers (0: answer at once)
//   usb <address> stall <endpoint>  halt an endpoint: what waits on it and what
//                                   comes later is answered stalled until
//                                   CLEAR_FEATURE(ENDPOINT_HALT) or a reset pipe
//   usb <address> report            the interrupt endpoint reports now
//   admin [document]        send the administration start data (the scenario's
//                           document, or the one named; see HubAdmin.h) on every
//                           live session

#include <openssl/ssl.h>

#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/tools/hubsim/HubSession.h"
#include "tests/tools/hubsim/HubState.h"
#include "tests/tools/hubsim/Scenario.h"

class MessageLog;

class HubSim {
public:
    HubSim(const Scenario& scenario, MessageLog& log);
    ~HubSim();
    HubSim(const HubSim&) = delete;
    HubSim& operator=(const HubSim&) = delete;

    // TLS context, listeners and the control socket (when controlPath is not
    // empty); false with a reason.
    bool start(const std::string& controlPath, std::string* error);
    int port() const { return port_; }
    // Every IPv4 listener's port, the first one's first.
    const std::vector<int>& ports() const { return ports_; }
    int port6() const { return port6_; }

    // What every session sends after the login (HubSession::floodAfterLogin).
    void floodAfterLogin(const HubSession::Flood& what) { flood = what; }

    // Accepts links until stopFd becomes readable, then ends every session.
    void run(int stopFd);

private:
    int listenOn(int family, const std::string& address, int port, int* actualPort, std::string* error);
    // listener: the IPv4 listener's index (its hub identity), or 0 for IPv6.
    void accept(int listenFd, size_t listener);
    void serveControl();
    std::string runCommand(const std::string& line);
    // A "usb" command's words checked and put in the form the sessions take.
    bool checkUsbSwitch(const std::string& text, std::string* checked, std::string* error);

    struct Running {
        std::unique_ptr<HubSession> session;
        std::thread thread;
    };

    const Scenario& scenario;
    MessageLog& log;
    HubState state;
    SSL_CTX* tls = nullptr;
    std::vector<int> fds4;  // one per IPv4 listener
    int fd6 = -1;
    int controlFd = -1;
    std::string controlPath;
    int port_ = 0;
    std::vector<int> ports_;
    int port6_ = 0;
    int nextSession = 1;
    HubSession::Flood flood;
    std::list<Running> sessions;
};
