#pragma once
// The service's registered command line in its two written forms: the Windows
// form the callers build (the program path in double quotes, then the options,
// quotes around option values) and the form a systemd unit's ExecStart= takes.

#include <optional>
#include <string>
#include <vector>

namespace platform::scm {

// Splits a Windows-form command line into the words a started program receives,
// by the Windows rules: the program name runs to the next double quote when it
// begins with one (no escapes in it), otherwise to the first blank; in the other
// words blanks outside quotes separate, a double quote starts or ends a quoted
// part of the word (so --log="a b" is one word, --log=a b), 2n backslashes before
// a quote give n and the quote acts, 2n+1 give n and a literal quote, and
// backslashes elsewhere are literal.
std::vector<std::string> splitCommandLine(const std::string& commandLine);

// The value of ExecStart= for these words: every word in double quotes, so blanks
// stay inside the word; "%" is written "%%" everywhere (unit specifiers), and in
// the arguments "$" becomes "$$" (systemd expands variables in arguments, not in
// the program path) and backslashes, quotes and control characters are escaped.
// Nothing when systemd cannot run it: no words, a program path that is not
// absolute, or one holding a quote, a backslash or a control character.
std::optional<std::string> systemdExecStart(const std::vector<std::string>& words);

}  // namespace platform::scm
