#pragma once
// A system bus of the test's own: a private dbus-daemon whose address is in
// $DBUS_SYSTEM_BUS_ADDRESS for as long as the object exists (children started
// meanwhile inherit it), and a stand-in for the login manager on it that owns the
// manager's bus name and emits its sleep signal on command.
//
// Threads: one test thread uses each object.

#include <memory>
#include <string>

#include "tests/support/ChildProcess.h"
#include "tests/support/ScopedEnv.h"

struct sd_bus;

namespace testenv {

class PrivateSystemBus {
public:
    // name: the folder under the test's temporary folder. Starts the daemon; ok()
    // tells whether it answers on its socket.
    explicit PrivateSystemBus(const std::string& name);
    ~PrivateSystemBus();

    bool ok() const { return ok_; }
    const std::string& address() const { return address_; }
    // Stops the daemon, which ends every connection on it, and starts it again on
    // the same address; ok() tells whether it answers again.
    bool restart();

private:
    bool startDaemon();

    std::string folder_;
    std::string address_;
    ChildProcess daemon_;
    std::unique_ptr<ScopedEnv> env_;
    bool ok_ = false;
};

// The login manager as the sleep watch sees it: org.freedesktop.login1 on the bus,
// sending PrepareForSleep from /org/freedesktop/login1.
class LoginManagerStandIn {
public:
    explicit LoginManagerStandIn(const std::string& busAddress);
    ~LoginManagerStandIn();
    LoginManagerStandIn(const LoginManagerStandIn&) = delete;
    LoginManagerStandIn& operator=(const LoginManagerStandIn&) = delete;

    // Owns the name once constructed; why not, otherwise.
    bool ok() const { return problem_.empty(); }
    const std::string& problem() const { return problem_; }
    // Sends PrepareForSleep(start) and waits until the bus has it; false on failure.
    bool prepareForSleep(bool start);

private:
    sd_bus* bus_ = nullptr;
    std::string problem_;
};

}  // namespace testenv
