#include "tests/support/DriverSimProcess.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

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

std::string DriverSimProcess::command(const std::string& line) {
    sockaddr_un sun{};
    sun.sun_family = AF_UNIX;
    if (controlPath_.size() >= sizeof sun.sun_path) return "error control path too long";
    std::memcpy(sun.sun_path, controlPath_.c_str(), controlPath_.size());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return "error socket";
    std::string reply;
    const std::string request = line + "\n";
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sun), sizeof sun) == 0 &&
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
        char c;
        while (reply.size() < 4096) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 5000) <= 0 || ::read(fd, &c, 1) != 1 || c == '\n') break;
            reply.push_back(c);
        }
    } else {
        reply = std::string("error ") + std::strerror(errno);
    }
    ::close(fd);
    return reply;
}

std::vector<std::string> DriverSimProcess::logLines() {
    std::vector<std::string> lines;
    std::ifstream in(logPath_);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

size_t DriverSimProcess::countLog(const std::vector<std::string>& fragments) {
    size_t n = 0;
    for (const auto& l : logLines()) {
        bool all = true;
        for (const auto& f : fragments) all = all && l.find(f) != std::string::npos;
        n += all;
    }
    return n;
}

bool DriverSimProcess::waitForLog(const std::vector<std::string>& fragments, std::chrono::milliseconds deadline) {
    return testenv::waitFor([&] { return countLog(fragments) > 0; }, deadline);
}

std::string DriverSimProcess::logText() {
    std::stringstream ss;
    ss << std::ifstream(logPath_).rdbuf() << "--- stderr\n" << std::ifstream(base_ + ".stderr").rdbuf();
    return ss.str();
}
