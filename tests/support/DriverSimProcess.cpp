/*
 * Runs the driversim binary as a child process and reads back what it writes. Each instance gets
 * its own file base under the test folder, from which its log, control and output paths are
 * derived. start launches the binary with those paths and waits for its listening line. The log
 * helpers re-read the whole file on every call.
 */
#include "tests/support/DriverSimProcess.h"

#include <atomic>
#include <fstream>
#include <sstream>

#include "tests/support/PeerControl.h"
#include "tests/support/TestEnv.h"

namespace {
std::atomic<int> g_counter{0};
}

DriverSimProcess::DriverSimProcess(int version, std::string name) : version_(version), name_(std::move(name)) {
    base_ = testenv::path("driversim" + std::to_string(++g_counter));
    logPath_ = base_ + ".log";
    controlPath_ = base_ + ".control";
}

bool DriverSimProcess::start(std::chrono::milliseconds deadline) {
    if (!process_.start({testenv::buildDir() + "/driversim", "--log", logPath_, "--control", controlPath_,
                         "--version", std::to_string(version_), "--name", name_},
                        testenv::ChildOptions().output(base_ + ".stdout", base_ + ".stderr")))
        return false;
    const bool ready = testenv::waitFor(
        [&] {
            // Polls the log for a line "listening path=<socket>"; 15 is that prefix's length, so
            // the rest is the socket path. The wait also ends when the process has exited, which
            // the return below then reports as failure.
            for (const auto& l : logLines())
                if (l.rfind("listening path=", 0) == 0) {
                    path_ = l.substr(15);
                    return true;
                }
            return !process_.running();
        },
        deadline);
    return ready && process_.running() && !path_.empty();
}

std::string DriverSimProcess::command(const std::string& line) { return testenv::controlCommand(controlPath_, line); }

std::vector<std::string> DriverSimProcess::logLines() { return testenv::readLines(logPath_); }

size_t DriverSimProcess::countLog(const std::vector<std::string>& fragments) {
    return testenv::countLinesWithAll(logLines(), fragments);
}

bool DriverSimProcess::waitForLog(const std::vector<std::string>& fragments, std::chrono::milliseconds deadline) {
    return testenv::waitFor([&] { return countLog(fragments) > 0; }, deadline);
}

std::string DriverSimProcess::logText() {
    std::stringstream ss;
    // The log and the process's stderr are joined under a separator line, so a failure message
    // shows both.
    ss << std::ifstream(logPath_).rdbuf() << "--- stderr\n" << std::ifstream(base_ + ".stderr").rdbuf();
    return ss.str();
}
