#pragma once
// The program's command line: the options of the toolkit's parser, how the parsed
// values are stored in the application object, and which kind of run a command
// line asks for (decided before the toolkit starts, so that the command tool and
// the usage text never need a display).

#include <wx/string.h>

#include <cstdio>

class wxCmdLineParser;
class LocalApplication;

// Defines the banner, the options, the positional words and the switch characters.
void describeCommandLine(wxCmdLineParser& parser);

// Stores the parsed values in `application`; always true.
bool applyCommandLine(const wxCmdLineParser& parser, LocalApplication& application);

// The command to send: the value of "-t" when given, else the positional words
// joined by blanks with trailing white space removed.
wxString commandFromCommandLine(const wxCmdLineParser& parser);

// The value of "-t" that makes the command tool read its command from standard
// input, so that a password in it never shows in the process list.
inline constexpr const char* kCommandFromStdin = "-";

// Reads one command from `in` to its end: the text less one trailing line end
// ("\n" or "\r\n"). False with an error text (starting "ERROR") when nothing is
// left, when the text is longer than one pipe message or is not UTF-8.
bool readCommandText(std::FILE* in, wxString& command, wxString& error);

enum class CommandLineRun {
    Help,             // "-h": usage only
    Error,            // the parser refuses the command line: its error and the usage
    CommandTool,      // install, uninstall or send one command, then end
    ServiceInstance,  // "-n": the window-less instance the service runs
    Desktop,          // everything else: the desktop application
};

// Parses the command line the way the application will, without printing
// anything, and says what kind of run it is.
CommandLineRun classifyCommandLine(int argc, char** argv);

// Writes the parser's usage text and a line end to standard output; returns false
// so that the start is refused (help shown, or the command line was refused).
bool printUsage(const wxCmdLineParser& parser);
