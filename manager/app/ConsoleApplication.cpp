/*
 * Routes the window-less toolkit application's start-up, exit and command-line hooks into the
 * embedded local application, and reaches the toolkit's own initialisation back through
 * runToolkitInit.
 */
#include "manager/app/ConsoleApplication.h"

#include <wx/cmdline.h>

#include "manager/core/CommandLine.h"

ConsoleApplication::ConsoleApplication(ComponentFactory& components) : LocalApplication(this, components) {}

bool ConsoleApplication::OnInit() { return OnInitImpl(); }

int ConsoleApplication::OnExit() {
    teardown();
    return wxAppConsole::OnExit();
}

// A fatal exception gets no handling of its own here.
void ConsoleApplication::OnFatalException() {}

void ConsoleApplication::OnInitCmdLine(wxCmdLineParser& parser) { describeCommandLine(parser); }

bool ConsoleApplication::OnCmdLineParsed(wxCmdLineParser& parser) { return applyCommandLine(parser, *this); }

bool ConsoleApplication::OnCmdLineHelp(wxCmdLineParser& parser) { return printUsage(parser); }

// A refused command line prints the same usage text as help; printUsage returns false, so the
// start is refused.
bool ConsoleApplication::OnCmdLineError(wxCmdLineParser& parser) { return printUsage(parser); }

bool ConsoleApplication::runToolkitInit() { return wxAppConsole::OnInit(); }
