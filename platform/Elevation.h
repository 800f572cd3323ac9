#pragma once
// Starting a program with administrator rights (the "runas" verb of the original
// design): through $VELM_ELEVATE when it is set (tests put a recorder there),
// otherwise pkexec, otherwise sudo. The program and its arguments are handed over
// as an argument vector, never through a shell.

#include <string>
#include <vector>

namespace platform {

// The launcher that would be used, or "" when none is available.
std::string elevationLauncher();

// Starts `program` with `args` through the launcher and does not wait for it (it
// outlives the caller). False with a reason in `error` when no launcher exists or
// the process could not be created.
bool startElevated(const std::string& program, const std::vector<std::string>& args, std::string* error);

// The full path of the running executable, or "" when it cannot be read.
std::string currentExecutable();

}  // namespace platform
