#pragma once
// Figures of a running process from /proc, for the whole-process benchmarks.

#include <sys/types.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/FileText.h"

// A field of /proc/<pid>/status in KiB ("VmRSS:", "VmHWM:"), or -1.
inline long statusKiB(pid_t pid, const std::string& field) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind(field, 0) == 0) return std::stol(line.substr(field.size()));
    return -1;
}

// User and system processor time of every thread of the process in seconds, or -1.
inline double cpuSeconds(pid_t pid) {
    const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    const size_t name = stat.rfind(')');
    if (name == std::string::npos) return -1;
    // The fields after the command name, which is in parentheses and may hold blanks.
    std::istringstream rest(stat.substr(name + 1));
    std::vector<std::string> f;
    for (std::string x; rest >> x;) f.push_back(x);
    if (f.size() < 13) return -1;
    return (std::stod(f[11]) + std::stod(f[12])) / static_cast<double>(::sysconf(_SC_CLK_TCK));  // utime, stime
}
