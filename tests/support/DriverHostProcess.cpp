/*
 * Talks to a driver host over its test-control Unix socket and runs the host itself.
 * UsbControlClient sends one newline-terminated command at a time and returns the next answer
 * line, keeping bytes received beyond it in pending_ for later commands; list, submit, cancel,
 * wait and completions wrap command and parse its answer with the usbstack text helpers.
 * DriverHostProcess names its stderr and control-socket files from a process-wide counter, starts
 * the host with the control path as an option, and learns the interface path from the host's log.
 */
#include "tests/support/DriverHostProcess.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "tests/support/FileText.h"
#include "tests/support/PeerControl.h"
#include "tests/support/TestEnv.h"

namespace testenv {

UsbControlClient::~UsbControlClient() { drop(); }

// Also discards buffered unread bytes, so a new connection never returns answers left from the old
// one.
void UsbControlClient::drop() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    pending_.clear();
}

bool UsbControlClient::connect(std::string* why) {
    sockaddr_un sun{};
    sun.sun_family = AF_UNIX;
    // sun_path needs room for the terminating zero that the zeroed struct supplies, so a path
    // filling it entirely is refused.
    if (path_.size() >= sizeof sun.sun_path) {
        *why = "control path too long";
        return false;
    }
    std::memcpy(sun.sun_path, path_.c_str(), path_.size());
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // drop closes and resets fd_, so the next command tries to connect again.
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&sun), sizeof sun) != 0) {
        *why = std::strerror(errno);
        drop();
        return false;
    }
    return true;
}

std::string UsbControlClient::command(const std::string& line, std::chrono::milliseconds limit) {
    std::string why;
    if (fd_ < 0 && !connect(&why)) return "error client: " + why;
    const std::string request = line + "\n";
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // Milliseconds left of the one deadline shared by sending and receiving, never below 0, so
    // poll returns at once when time is up.
    auto left = [&] {
        return int(std::max<long long>(
            0, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count()));
    };
    for (size_t sent = 0; sent < request.size();) {
        pollfd p{fd_, POLLOUT, 0};
        if (::poll(&p, 1, left()) <= 0) break;
        const ssize_t n = ::send(fd_, request.data() + sent, request.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        // MSG_DONTWAIT can give EAGAIN even after poll reported the socket writable, and the loop
        // then polls again; MSG_NOSIGNAL turns a closed peer into an error instead of SIGPIPE.
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        // A host that turns the connection away ("error busy") answers and closes
        // before reading the line; its answer is still there to read.
        if (n <= 0) break;
        sent += size_t(n);
    }
    char buf[65536];
    // A line already buffered is returned before reading more; only the first line is taken and
    // the rest stays in pending_.
    for (;;) {
        const size_t eol = pending_.find('\n');
        if (eol != std::string::npos) {
            std::string answer = pending_.substr(0, eol);
            pending_.erase(0, eol + 1);
            return answer;
        }
        pollfd r{fd_, POLLIN, 0};
        if (::poll(&r, 1, left()) <= 0) break;
        const ssize_t got = ::recv(fd_, buf, sizeof buf, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        pending_.append(buf, size_t(got));
    }
    // A timeout or closed connection drops it, losing any partial line received.
    drop();
    return "error client: no answer";
}

std::optional<std::vector<usbstack::DeviceListing>> UsbControlClient::list(std::string* answer) {
    const std::string a = command("list");
    if (answer) *answer = a;
    // rfind at position 0 only matches the prefix.
    if (a.rfind("ok devices=", 0) != 0) return std::nullopt;
    std::vector<usbstack::DeviceListing> out;
    const auto items = usbstack::answerItems(a);
    // Items after the first are device listings; one that fails to parse fails the whole list.
    for (size_t i = 1; i < items.size(); ++i) {
        auto d = usbstack::parseListing(items[i], nullptr);
        if (!d) return std::nullopt;
        out.push_back(std::move(*d));
    }
    return out;
}

std::optional<uint64_t> UsbControlClient::submit(const usbstack::SubmitRequest& request, std::string* answer) {
    const std::string a = command(usbstack::formatSubmit(request));
    if (answer) *answer = a;
    if (a.rfind("ok urb=", 0) != 0) return std::nullopt;
    // Offset 7 is just past "ok urb=", e.g. "ok urb=12" gives 12.
    return std::stoull(a.substr(7));
}

bool UsbControlClient::cancel(uint64_t urb, std::string* answer) {
    const std::string a = command("cancel urb=" + std::to_string(urb));
    if (answer) *answer = a;
    return a == "ok";
}

std::optional<usbstack::Completion> UsbControlClient::wait(uint64_t urb, std::chrono::milliseconds limit,
                                                           std::string* answer) {
    // The client allows the host's wait plus ten seconds, so the host's own timeout answer arrives
    // before the client gives up.
    const std::string a = command("wait urb=" + std::to_string(urb) + " timeout=" + std::to_string(limit.count()),
                                  limit + std::chrono::seconds(10));
    if (answer) *answer = a;
    if (a.rfind("ok ", 0) != 0) return std::nullopt;
    return usbstack::parseCompletion(std::string_view(a).substr(3), nullptr);
}

std::vector<usbstack::Completion> UsbControlClient::completions(std::string* answer) {
    const std::string a = command("completions");
    if (answer) *answer = a;
    std::vector<usbstack::Completion> out;
    if (a.rfind("ok count=", 0) != 0) return out;
    const auto items = usbstack::answerItems(a);
    // Unlike in list, a completion that fails to parse is skipped, not fatal.
    for (size_t i = 1; i < items.size(); ++i)
        if (auto c = usbstack::parseCompletion(items[i], nullptr)) out.push_back(std::move(*c));
    return out;
}

namespace {
std::atomic<int> g_hostProcesses{0};
}

DriverHostProcess::DriverHostProcess(std::string program, std::vector<std::string> args, EnvChanges env)
    : program_(std::move(program)), args_(std::move(args)), env_(std::move(env)) {
    // The counter keeps the files of several hosts apart, e.g. the second velm3hc gets the base
    // path("velm3hc-2").
    const std::string base = path(program_ + "-" + std::to_string(++g_hostProcesses));
    errPath_ = base + ".stderr";
    control_ = base + ".control";
}

DriverHostProcess::~DriverHostProcess() { process.stop(); }

bool DriverHostProcess::start(std::chrono::milliseconds deadline) {
    // The host is run by its path in the build folder, not looked up in PATH.
    std::vector<std::string> argv = {buildDir() + "/" + program_, "--control", control_};
    argv.insert(argv.end(), args_.begin(), args_.end());
    if (!process.start(argv, ChildOptions().environment(env_).output("", errPath_))) return false;
    // Stops waiting early when the host exits; the result is judged afterwards, not from waitFor.
    waitFor([&] { return errText().find("control path=") != std::string::npos || !process.running(); }, deadline);
    for (const auto& l : readLines(errPath_)) {
        const auto at = l.find("listening path=");
        // 15 is the length of "listening path=", so the rest of the line is the interface path; a
        // later such line wins.
        if (at != std::string::npos) interface_ = l.substr(at + 15);
    }
    // Success needs all three together: a running host, an interface path and the control line.
    return process.running() && !interface_.empty() && errText().find("control path=") != std::string::npos;
}

std::string DriverHostProcess::errText() const { return readFile(errPath_); }

bool DriverHostProcess::waitForLog(const std::string& fragment, std::chrono::milliseconds deadline) const {
    return waitFor([&] { return errText().find(fragment) != std::string::npos; }, deadline);
}

// Goes through controlCommand with the control path, apart from any UsbControlClient's connection.
std::string DriverHostProcess::command(const std::string& line) { return controlCommand(control_, line); }

}  // namespace testenv
