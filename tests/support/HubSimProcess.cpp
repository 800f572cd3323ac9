/*
 * Runs the hubsim binary as a child process. The constructor fixes the file paths for this
 * instance. start writes the scenario, launches hubsim with those paths plus the test's extra
 * arguments, and reads the ports hubsim reports in its ready file. The other methods read its log
 * back or send lines to its control socket. Each log helper re-reads the whole file, so its counts
 * cover everything logged so far.
 */
#include "tests/support/HubSimProcess.h"

#include <atomic>
#include <fstream>
#include <sstream>

#include "tests/support/PeerControl.h"
#include "tests/support/TestEnv.h"

namespace {
std::atomic<int> g_counter{0};
}  // namespace

std::string HubSimProcess::simulatedDevicesOverTls(const std::string& cert, const std::string& key) {
    std::ifstream in(testenv::sourceDir() + "/tests/tools/hubsim/simulated-devices.scenario");
    std::stringstream text;
    text << in.rdbuf();
    std::string scenario = text.str();
    const size_t listen = scenario.find("[listen]\n");
    // The TLS lines go right after the "[listen]" header; 9 is that header's length including its
    // newline. A scenario without that section comes back unchanged.
    if (listen != std::string::npos)
        scenario.insert(listen + 9, "tls = 1\ncert = " + cert + "\nkey = " + key + "\n");
    return scenario;
}

HubSimProcess::HubSimProcess(std::string scenario, std::vector<std::string> arguments)
    : scenario_(std::move(scenario)), arguments_(std::move(arguments)) {
    base_ = testenv::path("hubsim" + std::to_string(++g_counter));
    scenarioPath_ = base_ + ".scenario";
    logPath_ = base_ + ".log";
    readyPath_ = base_ + ".ready";
    controlPath_ = base_ + ".control";
}

HubSimProcess::~HubSimProcess() { stop(); }

bool HubSimProcess::start(std::chrono::milliseconds deadline) {
    std::ofstream(scenarioPath_) << scenario_;
    std::vector<std::string> command = {testenv::buildDir() + "/hubsim", "--scenario", scenarioPath_, "--log",
                                        logPath_, "--ready", readyPath_, "--control", controlPath_};
    command.insert(command.end(), arguments_.begin(), arguments_.end());
    if (!process_.start(command, testenv::ChildOptions().output(base_ + ".stdout", base_ + ".stderr")))
        return false;
    bool ready = testenv::waitFor(
        [&] {
            std::ifstream in(readyPath_);
            std::string line;
            bool any = false;
            while (std::getline(in, line)) {
                // The whole ready file is re-read on each poll. Only a "port=" line marks
                // readiness, while "port6=" and a comma list such as "ports=4001,4002" just fill
                // in the other fields.
                if (line.rfind("port=", 0) == 0) port_ = std::stoi(line.substr(5)), any = true;
                if (line.rfind("port6=", 0) == 0) port6_ = std::stoi(line.substr(6));
                if (line.rfind("ports=", 0) == 0) {
                    ports_.clear();
                    std::stringstream list(line.substr(6));
                    for (std::string p; std::getline(list, p, ',');) ports_.push_back(std::stoi(p));
                }
            }
            // The wait also ends when hubsim has exited, which the check below reports as failure.
            return any || !process_.running();
        },
        deadline);
    // When no "ports=" line came, the single IPv4 port stands for the list, so ports() and
    // manualHubList() still cover it.
    if (ports_.empty() && port_ > 0) ports_.push_back(port_);
    return ready && process_.running() && port_ > 0;
}

void HubSimProcess::stop() { process_.stop(); }

std::string HubSimProcess::command(const std::string& line) { return testenv::controlCommand(controlPath_, line); }

std::vector<std::string> HubSimProcess::logLines() { return testenv::readLines(logPath_); }

std::vector<std::string> HubSimProcess::logLinesStartingWith(const std::string& prefix) {
    std::vector<std::string> out;
    for (auto& l : logLines())
        if (l.rfind(prefix, 0) == 0) out.push_back(l);
    return out;
}

bool HubSimProcess::waitForLog(const std::vector<std::string>& fragments, std::chrono::milliseconds deadline) {
    return testenv::waitFor([&] { return countLog(fragments) > 0; }, deadline);
}

size_t HubSimProcess::countLog(const std::vector<std::string>& fragments) {
    return testenv::countLinesWithAll(logLines(), fragments);
}

size_t HubSimProcess::waitForCount(const std::vector<std::string>& fragments, size_t expected,
                                   std::chrono::milliseconds deadline) {
    size_t n = 0;
    // n keeps the count from the last poll, so on timeout the caller sees how many lines had
    // arrived.
    testenv::waitFor([&] { return (n = countLog(fragments)) >= expected; }, deadline);
    return n;
}

std::string HubSimProcess::logText() {
    std::ifstream in(logPath_);
    std::stringstream ss;
    ss << in.rdbuf();
    std::ifstream err(base_ + ".stderr");
    ss << "--- stderr\n" << err.rdbuf();
    return ss.str();
}

std::string HubSimProcess::field(const std::string& line, const std::string& key) {
    const std::string wanted = " " + key + "=";
    // A space goes before the line so that a key at its very start matches like the others. For
    // line "a=1 key=5 b=2" and key "key", " key=" is found at 4 in " a=1 key=5 b=2". start is then
    // 4+5-1 = 8 in the line, and the value runs to the next space, giving "5".
    const size_t at = (" " + line).find(wanted);
    if (at == std::string::npos) return {};
    const size_t start = at + wanted.size() - 1;
    const size_t end = line.find(' ', start);
    return line.substr(start, end == std::string::npos ? std::string::npos : end - start);
}
