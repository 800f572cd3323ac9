#pragma once
// Figures of a running process from /proc, for the whole-process benchmarks.

#include <sys/types.h>

#include <fstream>
#include <string>

// A field of /proc/<pid>/status in KiB ("VmRSS:", "VmHWM:"), or -1.
inline long statusKiB(pid_t pid, const std::string& field) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind(field, 0) == 0) return std::stol(line.substr(field.size()));
    return -1;
}
