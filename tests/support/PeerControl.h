#pragma once
// What the test peers (hubsim, driversim) share with the tests that drive them: a
// control socket that takes one line and answers one line, and a log of lines.

#include <cstddef>
#include <string>
#include <vector>

namespace testenv {

// Sends one command line to a peer's control socket and returns its one-line reply
// ("error ..." when the socket cannot be reached; waits at most 5 s for the reply).
std::string controlCommand(const std::string& socketPath, const std::string& line);

// The lines of a text file as they are now (none when it does not exist yet).
std::vector<std::string> readLines(const std::string& path);

// How many of the lines hold every one of the fragments.
size_t countLinesWithAll(const std::vector<std::string>& lines, const std::vector<std::string>& fragments);

}  // namespace testenv
