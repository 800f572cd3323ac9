#pragma once
// Running a diagnostic program and keeping its output: the program and its
// arguments go to exec as an argument vector, never through a shell, so no path
// or argument is ever parsed as shell text.

#include <string>
#include <vector>

namespace platform {

// Runs argv[0] (looked up on PATH) with the rest as its arguments, its standard
// output written to `outputPath` (created 0600, or emptied when it exists; a
// symbolic link there is refused), its standard input and error on /dev/null, and
// waits for it to end. The result is the program's exit status, 127 when it could
// not be started, 128 plus the signal number when a signal ended it, and -1 when
// the output file could not be opened (nothing is run then).
int runWithOutputToFile(const std::vector<std::string>& argv, const std::string& outputPath);

}  // namespace platform
