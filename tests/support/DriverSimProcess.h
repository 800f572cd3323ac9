#pragma once
// The stand-in driver host (build/driversim) run by a test: it serves the device
// interface in the test's $VELM_DEVICE_DIR and logs what it receives to a file
// that the test reads. Commands go to its control socket (see
// tests/tools/driversim/DriverSim.h).

#include <chrono>
#include <string>
#include <vector>

#include "tests/support/ChildProcess.h"
#include "tests/support/TestEnv.h"

class DriverSimProcess {
public:
    // version: the driver version its login answers carry.
    explicit DriverSimProcess(int version = 3, std::string name = "0");

    // Starts driversim and waits until it serves the interface.
    bool start(std::chrono::milliseconds deadline = testenv::kPatience);
    void stop() { process_.stop(); }

    // The interface socket it serves.
    const std::string& path() const { return path_; }
    const std::string& logPath() const { return logPath_; }

    // One line on the control socket; its answer, "ok" on success.
    std::string command(const std::string& line);

    std::vector<std::string> logLines();
    size_t countLog(const std::vector<std::string>& fragments);
    bool waitForLog(const std::vector<std::string>& fragments,
                    std::chrono::milliseconds deadline = testenv::kPatience);
    std::string logText();

private:
    int version_;
    std::string name_;
    std::string base_, logPath_, controlPath_, path_;
    testenv::ChildProcess process_;
};
