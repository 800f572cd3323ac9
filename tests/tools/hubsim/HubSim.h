#pragma once
// The stand-in hub's listeners and sessions: one thread per accepted link, all
// ended and joined when the hub stops.

#include <openssl/ssl.h>

#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "tests/tools/hubsim/HubSession.h"
#include "tests/tools/hubsim/Scenario.h"

class MessageLog;

class HubSim {
public:
    HubSim(const Scenario& scenario, MessageLog& log);
    ~HubSim();
    HubSim(const HubSim&) = delete;
    HubSim& operator=(const HubSim&) = delete;

    // TLS context and listeners; false with a reason.
    bool start(std::string* error);
    int port() const { return port_; }
    int port6() const { return port6_; }

    // Accepts links until stopFd becomes readable, then ends every session.
    void run(int stopFd);

private:
    int listenOn(int family, const std::string& address, int port, int* actualPort, std::string* error);
    void accept(int listenFd);

    struct Running {
        std::unique_ptr<HubSession> session;
        std::thread thread;
    };

    const Scenario& scenario;
    MessageLog& log;
    SSL_CTX* tls = nullptr;
    int fd4 = -1;
    int fd6 = -1;
    int port_ = 0;
    int port6_ = 0;
    int nextSession = 1;
    std::list<Running> sessions;
};
