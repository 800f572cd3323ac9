/*
 * HubSim plays the hub side for tests. start() builds an optional TLS server context from the
 * scenario and opens one IPv4 listener per listen count, an optional IPv6 listener and an optional
 * Unix control socket; run() then waits on all of them until the stop descriptor is readable. Each
 * accepted link gets a HubSession on its own thread, with a hub serial derived from its listener,
 * sharing the HubState, the log and the TLS context. Control commands arrive one line per
 * connection and are checked here, then either applied to the shared state or posted to every
 * running session.
 */
#include "tests/tools/hubsim/HubSim.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "tests/tools/hubsim/MessageLog.h"

namespace {
// The hub asks for the client's certificate and takes any: the manager's pinning
// and login decide, not the stand-in.
int acceptAnyClient(int, X509_STORE_CTX*) { return 1; }
}  // namespace

HubSim::HubSim(const Scenario& scenario, MessageLog& log) : scenario(scenario), log(log), state(scenario) {}

// Sessions are stopped and joined before the sockets and the TLS context are released, because
// their threads hold the context pointer and the shared state.
HubSim::~HubSim() {
    for (auto& r : sessions) {
        r.session->stop();
        if (r.thread.joinable()) r.thread.join();
    }
    for (int fd : fds4) ::close(fd);
    if (fd6 >= 0) ::close(fd6);
    if (controlFd >= 0) {
        ::close(controlFd);
        ::unlink(controlPath.c_str());
    }
    if (tls) SSL_CTX_free(tls);
}

bool HubSim::start(const std::string& controlPath_, std::string* error) {
    if (scenario.listen.tls) {
        tls = SSL_CTX_new(TLS_server_method());
        const std::string& only = scenario.listen.tlsVersion;
        // "1.1" selects TLS 1.1, "1.3" selects TLS 1.3, and anything else, empty included, selects
        // 1.2. With an empty tlsVersion only the minimum of 1.2 is set, so newer versions stay
        // open; a named version pins both ends, so "1.3" accepts TLS 1.3 and nothing else.
        const int version = only == "1.1" ? TLS1_1_VERSION : only == "1.3" ? TLS1_3_VERSION : TLS1_2_VERSION;
        // The library refuses anything below TLS 1.2 above security level 0; a hub
        // of that age is what such a scenario plays.
        if (tls && version < TLS1_2_VERSION) SSL_CTX_set_security_level(tls, 0);
        // A null context also lands in this branch; the message then carries the first error
        // queued in the library.
        if (!tls || SSL_CTX_set_min_proto_version(tls, version) != 1 ||
            (!only.empty() && SSL_CTX_set_max_proto_version(tls, version) != 1) ||
            (!scenario.listen.ciphers.empty() &&
             SSL_CTX_set_cipher_list(tls, scenario.listen.ciphers.c_str()) != 1) ||
            SSL_CTX_use_certificate_chain_file(tls, scenario.listen.cert.c_str()) != 1 ||
            SSL_CTX_use_PrivateKey_file(tls, scenario.listen.key.c_str(), SSL_FILETYPE_PEM) != 1) {
            char buf[256] = {};
            ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
            *error = std::string("TLS set-up failed: ") + buf;
            return false;
        }
        SSL_CTX_set_verify(tls, SSL_VERIFY_PEER, acceptAnyClient);
    }
    // Only listener 0 asks for the scenario's port; the others pass 0, so the kernel picks their
    // ports, and ports_ records what each actually got.
    for (uint32_t i = 0; i < scenario.listen.count; ++i) {
        // A fixed port can be taken once; further listeners take free ones.
        int port = 0;
        const int fd = listenOn(AF_INET, scenario.listen.address, i == 0 ? scenario.listen.port : 0, &port, error);
        if (fd < 0) return false;
        fds4.push_back(fd);
        ports_.push_back(port);
    }
    port_ = ports_.front();
    if (!scenario.listen.address6.empty()) {
        fd6 = listenOn(AF_INET6, scenario.listen.address6, scenario.listen.port6, &port6_, error);
        if (fd6 < 0) return false;
    }
    if (!controlPath_.empty()) {
        sockaddr_un sun{};
        sun.sun_family = AF_UNIX;
        // sun_path must also hold the terminating zero, so a path of exactly sizeof sun_path is
        // rejected; the zeroed sockaddr supplies that terminator.
        if (controlPath_.size() >= sizeof sun.sun_path) {
            *error = "control path too long: " + controlPath_;
            return false;
        }
        std::memcpy(sun.sun_path, controlPath_.c_str(), controlPath_.size());
        controlFd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ::unlink(controlPath_.c_str());
        if (controlFd < 0 || ::bind(controlFd, reinterpret_cast<sockaddr*>(&sun), sizeof sun) != 0 ||
            ::listen(controlFd, 4) != 0) {
            *error = "control socket " + controlPath_ + ": " + std::strerror(errno);
            return false;
        }
        controlPath = controlPath_;
    }
    return true;
}

// Returns a bound, listening descriptor, or -1 with error set. When port is 0, actualPort receives
// the port the kernel chose.
int HubSim::listenOn(int family, const std::string& address, int port, int* actualPort, std::string* error) {
    int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *error = std::string("socket: ") + std::strerror(errno);
        return -1;
    }
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_storage ss{};
    socklen_t len;
    if (family == AF_INET) {
        auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
        sin->sin_family = AF_INET;
        sin->sin_port = htons(static_cast<uint16_t>(port));
        if (::inet_pton(AF_INET, address.c_str(), &sin->sin_addr) != 1) {
            *error = "bad IPv4 address " + address;
            ::close(fd);
            return -1;
        }
        len = sizeof *sin;
    } else {
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
        auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
        sin6->sin6_family = AF_INET6;
        sin6->sin6_port = htons(static_cast<uint16_t>(port));
        if (::inet_pton(AF_INET6, address.c_str(), &sin6->sin6_addr) != 1) {
            *error = "bad IPv6 address " + address;
            ::close(fd);
            return -1;
        }
        len = sizeof *sin6;
    }
    if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd, 16) != 0) {
        *error = "listen on " + address + ": " + std::strerror(errno);
        ::close(fd);
        return -1;
    }
    // Reads the address back, because the kernel only fills in the assigned port after bind.
    len = sizeof ss;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    *actualPort = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&ss)->sin_port
                                          : reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
    return fd;
}

// The listener index picks the hub serial through Scenario::serialOf. Links on the IPv6 listener
// pass 0, so they meet the same hub as the first IPv4 listener.
void HubSim::accept(int listenFd, size_t listener) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    int fd = ::accept4(listenFd, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC);
    if (fd < 0) return;
    // As a hub does: a small answer written behind a large one goes out at once
    // instead of waiting for the peer's delayed acknowledgement.
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    char text[INET6_ADDRSTRLEN] = "?";
    if (ss.ss_family == AF_INET)
        ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&ss)->sin_addr, text, sizeof text);
    else if (ss.ss_family == AF_INET6)
        ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&ss)->sin6_addr, text, sizeof text);
    // The flood is set before the thread starts, because floodAfterLogin must be called before
    // run().
    Running r;
    Scenario::Hub hub = scenario.hub;
    hub.serial = Scenario::serialOf(scenario.hub, listener);
    r.session = std::make_unique<HubSession>(fd, nextSession++, text, scenario, std::move(hub), state, tls, log);
    HubSession* s = r.session.get();
    s->floodAfterLogin(flood);
    // The thread keeps a raw pointer. The unique_ptr in sessions owns the session until HubSim
    // stops and joins it.
    r.thread = std::thread([s] { s->run(); });
    sessions.push_back(std::move(r));
}

// The fixed order lets index 3 + i stand for fds4[i]. Any event on the stop descriptor ends the
// loop, hang-up or error included, and so does a poll failure other than EINTR; all sessions are
// then stopped and joined.
void HubSim::run(int stopFd) {
    // stop, IPv6, control, then the IPv4 listeners; a negative descriptor is left
    // out of the wait.
    std::vector<pollfd> fds = {{stopFd, POLLIN, 0}, {fd6, POLLIN, 0}, {controlFd, POLLIN, 0}};
    for (int fd : fds4) fds.push_back({fd, POLLIN, 0});
    while (true) {
        for (auto& p : fds) p.revents = 0;
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (fds[0].revents) break;
        if (fds[1].revents & POLLIN) accept(fd6, 0);
        if (fds[2].revents & POLLIN) serveControl();
        for (size_t i = 0; i < fds4.size(); ++i)
            if (fds[3 + i].revents & POLLIN) accept(fds4[i], i);
    }
    for (auto& r : sessions) r.session->stop();
    for (auto& r : sessions)
        if (r.thread.joinable()) r.thread.join();
}

// Serves one command per connection. Bytes are read one at a time until a newline, 4096 characters
// or two seconds without data; whatever arrived by then is run, and one reply line is sent before
// closing.
void HubSim::serveControl() {
    const int fd = ::accept4(controlFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    std::string line;
    char c;
    while (line.size() < 4096) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 2000) <= 0 || ::read(fd, &c, 1) != 1 || c == '\n') break;
        line.push_back(c);
    }
    log.line("control command=" + line);
    const std::string reply = runCommand(line) + "\n";
    // MSG_NOSIGNAL makes a controller that has already hung up yield EPIPE instead of a SIGPIPE
    // that would end the process.
    [[maybe_unused]] ssize_t n = ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
    ::close(fd);
}

// The verb is the text before the first space and rest is everything after it, so "usb 5 delay
// 100" gives verb "usb" and rest "5 delay 100". Commands that post work reach only the sessions
// running at that moment. Every reply is "ok" or "error" followed by a reason.
std::string HubSim::runCommand(const std::string& line) {
    const auto blank = line.find(' ');
    const std::string verb = line.substr(0, blank);
    const std::string rest = blank == std::string::npos ? std::string() : line.substr(blank + 1);
    std::string error;
    if (verb == "misbehave") {
        // The kind is checked once here, so an unknown one fails with a reply instead of being
        // posted to every session.
        if (!HubSession::isMisbehaviour(rest)) return "error unknown misbehaviour " + rest;
        for (auto& r : sessions) r.session->misbehave(rest);
        return "ok";
    }
    if (verb == "group") return state.updateGroup(rest, &error) ? "ok" : "error " + error;
    if (verb == "device") return state.updateDevice(rest, &error) ? "ok" : "error " + error;
    if (verb == "send") {
        Scenario::Message m;
        if (!Scenario::parseMessage(rest, &m, &error)) return "error " + error;
        for (auto& r : sessions) r.session->sendLater(m);
        return "ok";
    }
    if (verb == "usb") {
        std::string checked;
        if (!checkUsbSwitch(rest, &checked, &error)) return "error " + error;
        for (auto& r : sessions) r.session->usbSwitch(checked);
        return "ok";
    }
    if (verb == "admin") {
        // An empty rest asks each session for the scenario's own administration document.
        if (!rest.empty() && !Scenario::isAdminDocument(rest)) return "error unknown document " + rest;
        for (auto& r : sessions) r.session->sendAdminLater(rest);
        return "ok";
    }
    return "error unknown command " + verb;
}

// Validates a usb switch and rewrites it with a decimal address for the sessions. For example,
// "0x10 delay 250" becomes "16 delay 250", because strtoul with base 0 also takes hex and octal
// prefixes ("010" is 8).
bool HubSim::checkUsbSwitch(const std::string& text, std::string* checked, std::string* error) {
    std::istringstream in(text);
    std::vector<std::string> words;
    for (std::string w; in >> w;) words.push_back(w);
    const auto number = [](const std::string& w, unsigned long max, unsigned long* out) {
        char* end = nullptr;
        errno = 0;
        *out = std::strtoul(w.c_str(), &end, 0);
        // A word counts as a number only when all of it was consumed, no overflow set errno, and
        // it does not exceed max.
        return !w.empty() && !errno && *end == 0 && *out <= max;
    };
    unsigned long address = 0, value = 0;
    if (words.size() < 2 || !number(words[0], 0xFFFFFFFFul, &address)) {
        *error = "usb <address> delay <ms> | stall <endpoint> | report";
        return false;
    }
    // The address must name a device in the shared state whose usb kind parses to a speed;
    // otherwise no session would simulate it.
    const auto device = state.device(static_cast<uint32_t>(address));
    UsbDescriptors::Speed speed;
    if (!device || !UsbDescriptors::parseKind(device->usb, &speed)) {
        *error = "no simulated device at " + words[0];
        return false;
    }
    const std::string& verb = words[1];
    if (verb == "report" && words.size() == 2) {
        *checked = std::to_string(address) + " report";
        return true;
    }
    // Delays are capped at 600000 ms, that is ten minutes.
    if (verb == "delay" && words.size() == 3 && number(words[2], 600000, &value)) {
        *checked = std::to_string(address) + " delay " + std::to_string(value);
        return true;
    }
    if (verb == "stall" && words.size() == 3 && number(words[2], 0xFF, &value)) {
        // Descriptors of the same speed are built only to ask whether the named endpoint exists;
        // the zeros and empty strings do not affect that lookup.
        const UsbDescriptors d = UsbDescriptors::build(speed, 0, 0, "", "", "");
        if (!d.endpoint(static_cast<uint8_t>(value))) {
            *error = "the device has no endpoint " + words[2];
            return false;
        }
        *checked = std::to_string(address) + " stall " + std::to_string(value);
        return true;
    }
    *error = "usb <address> delay <ms> | stall <endpoint> | report";
    return false;
}
