/*
 * Runs a private dbus-daemon from a config file written into the test's folder and points
 * DBUS_SYSTEM_BUS_ADDRESS at its socket; the daemon counts as ready once a connection to that
 * socket succeeds. LoginManagerStandIn is a separate sd-bus client on such an address that claims
 * org.freedesktop.login1 and emits PrepareForSleep when asked.
 */
#include "tests/support/PrivateSystemBus.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "tests/support/TestEnv.h"

namespace testenv {

namespace {

// The socket's file exists from the daemon's bind on, but a connection is refused
// until it listens: ready means a connection is taken.
bool acceptsConnections(const std::string& socketPath) {
    sockaddr_un where{};
    where.sun_family = AF_UNIX;
    if (socketPath.size() >= sizeof where.sun_path) return false;
    // The size + 1 copies the terminating zero; the check above keeps it inside sun_path.
    std::memcpy(where.sun_path, socketPath.c_str(), socketPath.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&where), sizeof where) == 0;
    ::close(fd);
    return connected;
}

}  // namespace

PrivateSystemBus::PrivateSystemBus(const std::string& name) {
    const std::string folder = path(name);
    folder_ = folder;
    std::filesystem::create_directories(folder);
    const std::string socket = folder + "/bus";
    // The same address goes into the config's listen element and into the environment.
    address_ = "unix:path=" + socket;
    // Anyone may own a name and send signals: the test plays the system's services.
    std::ofstream(folder + "/bus.conf")
        << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig><type>system</type><listen>"
        << address_
        << "</listen><auth>EXTERNAL</auth><policy context=\"default\"><allow user=\"*\"/><allow own=\"*\"/>"
           "<allow send_type=\"method_call\"/><allow send_type=\"signal\"/><allow send_type=\"method_return\"/>"
           "<allow send_type=\"error\"/><allow receive_type=\"method_call\"/><allow receive_type=\"signal\"/>"
           "<allow receive_type=\"method_return\"/><allow receive_type=\"error\"/></policy></busconfig>\n";
    ok_ = startDaemon();
    // Set even when the daemon did not come up; ok() tells the difference.
    env_ = std::make_unique<ScopedEnv>("DBUS_SYSTEM_BUS_ADDRESS", address_);
}

bool PrivateSystemBus::startDaemon() {
    const std::string socket = folder_ + "/bus";
    // A socket file left by a previous daemon would make the new daemon's bind fail.
    std::filesystem::remove(socket);
    // --nofork keeps the daemon as this child, so stop ends and reaps the daemon itself; its error
    // output goes to bus.err.
    return daemon_.start({"dbus-daemon", "--config-file=" + folder_ + "/bus.conf", "--nofork"},
                         ChildOptions().output({}, folder_ + "/bus.err")) &&
           waitFor([&] { return acceptsConnections(socket); });
}

bool PrivateSystemBus::restart() {
    daemon_.stop();
    ok_ = startDaemon();
    return ok_;
}

PrivateSystemBus::~PrivateSystemBus() {
    // The variable gets its previous value back before the daemon goes.
    env_.reset();
    daemon_.stop();
}

LoginManagerStandIn::LoginManagerStandIn(const std::string& busAddress) {
    int r = sd_bus_new(&bus_);
    if (r >= 0) r = sd_bus_set_address(bus_, busAddress.c_str());
    // As a bus client the connection greets the bus first, which it needs before it can request a
    // name.
    if (r >= 0) r = sd_bus_set_bus_client(bus_, 1);
    if (r >= 0) r = sd_bus_start(bus_);
    if (r >= 0) r = sd_bus_request_name(bus_, "org.freedesktop.login1", 0);
    // sd-bus reports failures as negative errno values, hence -r.
    if (r < 0) problem_ = std::string("the login manager's name: ") + std::strerror(-r);
}

LoginManagerStandIn::~LoginManagerStandIn() { sd_bus_flush_close_unref(bus_); }

bool LoginManagerStandIn::prepareForSleep(bool start) {
    if (!ok()) return false;
    // sd-bus takes a "b" argument as an int; the flush writes the queued signal out before
    // returning.
    return sd_bus_emit_signal(bus_, "/org/freedesktop/login1", "org.freedesktop.login1.Manager", "PrepareForSleep",
                              "b", int(start)) >= 0 &&
           sd_bus_flush(bus_) >= 0;
}

}  // namespace testenv
