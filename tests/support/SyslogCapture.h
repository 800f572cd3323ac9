#pragma once
// Captures what a piece of code sends to syslog, through the real C library calls:
// the code runs in a child process whose /dev is a private folder holding a
// datagram socket "log" that this process reads. Needs a private mount namespace
// (root, or unprivileged user namespaces).

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace testenv {

// The raw records ("<PRI>timestamp ident[pid]: text"), or nothing when the machine
// does not allow a private mount namespace.
std::optional<std::vector<std::string>> captureSyslog(const std::function<void()>& action);

}  // namespace testenv
