#pragma once
// A driver host run by a test (build/velm3hc, or build/velm3hc-test with the
// tests' small driver), and a client of its test-control socket that speaks the
// text of driver/usbstack/ControlText.h: list the enumerated devices, submit
// transfers, cancel them and collect their completions.
//
// Threads: one test thread uses a process object and each client; several clients
// may talk to the same host from different threads.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "driver/usbstack/ControlText.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TestEnv.h"

namespace testenv {

// One connection to a host's test-control socket, kept for many commands.
class UsbControlClient {
public:
    explicit UsbControlClient(std::string socketPath) : path_(std::move(socketPath)) {}
    ~UsbControlClient();
    UsbControlClient(const UsbControlClient&) = delete;
    UsbControlClient& operator=(const UsbControlClient&) = delete;

    // One command and its answer line; "error client: <why>" when the socket
    // fails or no answer comes within the limit (the connection is then dropped
    // and made again by the next command).
    std::string command(const std::string& line, std::chrono::milliseconds limit = testenv::kPatience);

    std::optional<std::vector<usbstack::DeviceListing>> list(std::string* answer = nullptr);
    // The URB number, or nothing with the host's answer.
    std::optional<uint64_t> submit(const usbstack::SubmitRequest& request, std::string* answer = nullptr);
    bool cancel(uint64_t urb, std::string* answer = nullptr);
    // Waits for that URB's completion at most `limit` (the host waits, not the client).
    std::optional<usbstack::Completion> wait(uint64_t urb, std::chrono::milliseconds limit, std::string* answer = nullptr);
    std::vector<usbstack::Completion> completions(std::string* answer = nullptr);

private:
    bool connect(std::string* why);
    void drop();

    std::string path_;
    int fd_ = -1;
    std::string pending_;
};

class DriverHostProcess {
public:
    // program: "velm3hc" or "velm3hc-test" in the build folder; args go after the
    // control socket's option; env changes the child's environment.
    explicit DriverHostProcess(std::string program = "velm3hc", std::vector<std::string> args = {},
                               EnvChanges env = {});
    ~DriverHostProcess();

    // Starts the host and waits until it serves its interface and control socket.
    bool start(std::chrono::milliseconds deadline = testenv::kPatience);
    int stop() { return process.stop(); }

    const std::string& interfacePath() const { return interface_; }
    const std::string& controlPath() const { return control_; }
    std::string errText() const;
    bool waitForLog(const std::string& fragment, std::chrono::milliseconds deadline = testenv::kPatience) const;
    // One command on a connection of its own.
    std::string command(const std::string& line);

    ChildProcess process;

private:
    std::string program_;
    std::vector<std::string> args_;
    EnvChanges env_;
    std::string errPath_, control_, interface_;
};

}  // namespace testenv
