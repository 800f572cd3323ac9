/*
 * Talks to a test peer's control socket and reads its line log. controlCommand connects, sends the
 * line plus a newline, and reads the reply one byte at a time until a newline, 4096 bytes, end of
 * stream or 5 s without a byte; failures come back as text starting with "error".
 */
#include "tests/support/PeerControl.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

namespace testenv {

std::string controlCommand(const std::string& socketPath, const std::string& line) {
    sockaddr_un sun{};
    sun.sun_family = AF_UNIX;
    // The path must leave room for the terminating zero, which the zeroed sun already holds.
    if (socketPath.size() >= sizeof sun.sun_path) return "error control path too long";
    std::memcpy(sun.sun_path, socketPath.c_str(), socketPath.size());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return "error socket";
    std::string reply;
    const std::string request = line + "\n";
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sun), sizeof sun) == 0 &&
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
        char c;
        while (reply.size() < 4096) {
            pollfd p{fd, POLLIN, 0};
            // The 5 s wait restarts for every byte; the newline itself is not kept.
            if (::poll(&p, 1, 5000) <= 0 || ::read(fd, &c, 1) != 1 || c == '\n') break;
            reply.push_back(c);
        }
    } else {
        reply = std::string("error ") + std::strerror(errno);
    }
    ::close(fd);
    return reply;
}

std::vector<std::string> readLines(const std::string& path) {
    std::vector<std::string> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

size_t countLinesWithAll(const std::vector<std::string>& lines, const std::vector<std::string>& fragments) {
    size_t n = 0;
    for (const auto& line : lines) {
        bool all = true;
        // An empty fragment list matches every line.
        for (const auto& f : fragments) all = all && line.find(f) != std::string::npos;
        n += all;
    }
    return n;
}

}  // namespace testenv
