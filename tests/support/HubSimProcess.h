#pragma once
// The stand-in hub (build/hubsim) run by a test: it gets a scenario, listens on
// 127.0.0.1 (and ::1 when asked) on ports of its choosing, and writes what it
// receives to a log that the test reads.

#include <chrono>
#include <string>
#include <vector>

#include "tests/support/ChildProcess.h"
#include "tests/support/TestEnv.h"

class HubSimProcess {
public:
    // scenario: the text of the scenario file; its [listen] section's ports should
    // be 0 so that hubsim picks free ones.
    // arguments: further options of hubsim's command line ("--flood-records", "N").
    explicit HubSimProcess(std::string scenario, std::vector<std::string> arguments = {});
    // The scenario of tests/tools/hubsim/simulated-devices.scenario, listening with
    // TLS on this certificate and key (files).
    static std::string simulatedDevicesOverTls(const std::string& cert, const std::string& key);
    ~HubSimProcess();

    // Starts hubsim and waits until it listens.
    bool start(std::chrono::milliseconds deadline = testenv::kPatience);
    void stop();

    int port() const { return port_; }
    int port6() const { return port6_; }
    // Every IPv4 listener's port (the scenario's "count"), port() first.
    const std::vector<int>& ports() const { return ports_; }
    // Every IPv4 listener as "127.0.0.1:<port>", joined by commas: the form of
    // "/Settings/ManualHubs".
    std::string manualHubList() const {
        std::string list;
        for (int p : ports_) list += (list.empty() ? "" : ",") + std::string("127.0.0.1:") + std::to_string(p);
        return list;
    }
    const std::string& logPath() const { return logPath_; }

    // One line on hubsim's control socket (see tests/tools/hubsim/HubSim.h);
    // returns its answer, "ok" on success.
    std::string command(const std::string& line);

    std::vector<std::string> logLines();
    // The value of key=value in a log line, or empty.
    static std::string field(const std::string& line, const std::string& key);
    std::vector<std::string> logLinesStartingWith(const std::string& prefix);
    // True once a log line contains every one of the fragments.
    bool waitForLog(const std::vector<std::string>& fragments,
                    std::chrono::milliseconds deadline = testenv::kPatience);
    size_t countLog(const std::vector<std::string>& fragments);
    // The count of such lines once it has reached `expected`, or at the deadline:
    // hubsim writes the line of a message it sends after the message, so what the
    // test has already seen arrive may not have its line yet.
    size_t waitForCount(const std::vector<std::string>& fragments, size_t expected,
                        std::chrono::milliseconds deadline = testenv::kPatience);
    std::string logText();

private:
    std::string scenario_;
    std::vector<std::string> arguments_;
    std::string base_;
    std::string scenarioPath_, logPath_, readyPath_, controlPath_;
    int port_ = 0;
    int port6_ = 0;
    std::vector<int> ports_;
    testenv::ChildProcess process_;
};
