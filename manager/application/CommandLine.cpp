/*
 * Defines the options, stores parsed values in the local application, and classifies a command
 * line before the toolkit starts by parsing it silently with the same description.
 * describeCommandLine serves both the pre-parse and the toolkit's own parse, so both accept the
 * same options. readCommandText serves the command tool's standard-input mode and caps the input
 * at one pipe message.
 */
#include "manager/application/CommandLine.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <wx/cmdline.h>
#include <wx/msgout.h>

#include "manager/application/LocalApplication.h"
#include "manager/events/Utf8Text.h"
#include "platform/PipeSocket.h"

void describeCommandLine(wxCmdLineParser& parser) {
    parser.SetLogo(wxString::Format("%s, ver %s", kProductName, kProductVersion));
    parser.AddSwitch("h", "help", "Display this help", wxCMD_LINE_OPTION_HELP);
    parser.AddOption("c", "config", "Configuration file to use");
    parser.AddOption("t", "control", "Issue command (in quotes) to running client");
    parser.AddSwitch("e", "autofind-off", "Start with auto-find off");
    parser.AddSwitch("g", "start-minimized", "Start the Manager minimized");
    parser.AddOption("r", "redirect", "When used with option t, redirect output to file instead of console");
    parser.AddOption("l", "log",
                     "Log file (or \"OSEventLog\" for Windows Event Log, \"MemoryLog\" for Memory log)");
    parser.AddSwitch("i", "install-service", "Install Manager as a service");
    parser.AddSwitch("u", "uninstall-service", "Uninstall service");
    parser.AddSwitch("q", "quiet", "Quiet output and no popups");
    // The service passes this in place of "-s" when it starts its instance.
    parser.AddSwitch("n", wxEmptyString, wxEmptyString);
    parser.AddParam("command...", wxCMD_LINE_VAL_STRING, wxCMD_LINE_PARAM_OPTIONAL | wxCMD_LINE_PARAM_MULTIPLE);
    // Both "/" and "-" start a switch, so "/h" and "-h" are the same.
    parser.SetSwitchChars("/-");
}

wxString commandFromCommandLine(const wxCmdLineParser& parser) {
    wxString value;
    if (parser.Found("t", &value)) return value;
    wxString joined;
    // Example: the words "send" and "x" give "send x ", which the right trim turns into "send x".
    for (size_t i = 0; i < parser.GetParamCount(); ++i) joined << parser.GetParam(i) << ' ';
    return joined.Trim(true);
}

bool readCommandText(std::FILE* in, wxString& command, wxString& error) {
    // One byte past the limit and a line end more tell a text that is too long
    // from one that only ends in a line end.
    const size_t cap = PipeSocket::kMessageLimit + 3;
    std::string bytes;
    char buffer[65536];
    while (bytes.size() < cap) {
        const size_t n = std::fread(buffer, 1, std::min(sizeof buffer, cap - bytes.size()), in);
        // Zero bytes means end of file or an error; ferror below tells them apart.
        if (n == 0) break;
        bytes.append(buffer, n);
    }
    if (std::ferror(in)) {
        error = "ERROR: the command could not be read from standard input";
        return false;
    }
    // Only one line end is removed: an input of just "\n" becomes empty and is refused as no
    // command.
    if (!bytes.empty() && bytes.back() == '\n') {
        bytes.pop_back();
        if (!bytes.empty() && bytes.back() == '\r') bytes.pop_back();
    }
    if (bytes.size() > PipeSocket::kMessageLimit) {
        error = wxString::Format("ERROR: the command on standard input is longer than %lu bytes",
                                 static_cast<unsigned long>(PipeSocket::kMessageLimit));
        return false;
    }
    if (bytes.empty()) {
        error = "ERROR: no command on standard input";
        return false;
    }
    // Read leniently, and refused when that changed anything: the toolkit's own
    // decoder would let a value above U+10FFFF through to assert later.
    command = Utf8Text::decode(bytes);
    if (Utf8Text::encode(command) != bytes) {
        error = "ERROR: the command on standard input is not UTF-8 text";
        return false;
    }
    return true;
}

bool applyCommandLine(const wxCmdLineParser& parser, LocalApplication& a) {
    wxString value;
    // Every field but the auto-find default is rewritten, so values an earlier parse left are
    // cleared; "-e" only ever turns auto-find off.
    a.logTarget = parser.Found("l", &value) ? value : wxString();
    a.configPath = parser.Found("c", &value) ? value : wxString();
    a.command = commandFromCommandLine(parser);
    a.redirectFile = parser.Found("r", &value) ? value : wxString();
    const bool autofindOff = parser.Found("e");
    if (autofindOff) a.autoFindDefault = false;
    a.installService = parser.Found("i");
    // Auto-find off is kept for the installed service only when "-e" comes with "-i".
    a.installAutoFindOff = a.installService && autofindOff;
    a.uninstallService = parser.Found("u");
    a.quiet = parser.Found("q");
    a.startMinimized = parser.Found("g");
    a.serviceInstance = parser.Found("n");
    return true;
}

namespace {

// Swallows the parser's messages during the silent pre-parse.
class SilentOutput : public wxMessageOutput {
public:
    void Output(const wxString&) override {}
};

}  // namespace

CommandLineRun classifyCommandLine(int argc, char** argv) {
    SilentOutput silent;
    // The previous output is restored right after parsing, before anything else may print.
    wxMessageOutput* previous = wxMessageOutput::Set(&silent);
    wxCmdLineParser parser(argc, argv);
    describeCommandLine(parser);
    // Parse(false) shows no usage on an error; a negative result means help was asked for, a
    // positive one a refused command line.
    const int rc = parser.Parse(false);
    wxMessageOutput::Set(previous);

    if (rc < 0) return CommandLineRun::Help;
    if (rc > 0) return CommandLineRun::Error;
    // The same precedence as the start-up: install, uninstall, command, then the
    // instance kinds.
    if (parser.Found("i") || parser.Found("u")) return CommandLineRun::CommandTool;
    if (!commandFromCommandLine(parser).empty()) return CommandLineRun::CommandTool;
    if (parser.Found("n")) return CommandLineRun::ServiceInstance;
    return CommandLineRun::Desktop;
}

bool printUsage(const wxCmdLineParser& parser) {
    const std::string usage = parser.GetUsageString().utf8_string();
    std::fprintf(stdout, "%s\n", usage.c_str());
    std::fflush(stdout);
    return false;
}
