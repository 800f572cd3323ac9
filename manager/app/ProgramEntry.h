#pragma once
// What main decides before the toolkit starts: whether this process has a usable
// console, whether a service already runs, whether this is the service runner, and
// which toolkit application class serves the run.

#include <wx/app.h>

#include <string>
#include <vector>

#include "manager/application/CommandLine.h"

// True when a service answered the probe at start (read by createApplication).
extern bool serviceIsRunning;

// The command line, the environment and file names are UTF-8 on this system,
// whatever the locale says (a start under LC_ALL=C, or from a service manager
// that sets no locale at all). Makes the C library's character conversion (the
// toolkit's own for the environment and for texts of the C library) and the
// toolkit's file-name conversion UTF-8, for the window-less and the GUI toolkit
// alike. The rest of the locale (numbers, messages) stays "C". Called first.
void useUtf8ForSystemText();

// The process's own settings of its environment: the DNS-SD compatibility
// library's warning on standard error is not for the user. Before any DNS-SD call.
void prepareEnvironment();

// The arguments decoded as UTF-8 for the toolkit, with the file-name conversion:
// a byte that is not UTF-8 still names the same byte when the argument is used as
// a path. The result lives as long as the process (the toolkit keeps pointers
// into it and may drop arguments it consumed).
wxChar** decodeArguments(int argc, char** argv);

// True when standard output can carry messages: it is open and not the null
// device (a desktop launcher's output goes nowhere, so boxes are shown instead).
bool detachOwnConsole();

// Asks the pipe "IS SERVICE" when the program was started without arguments;
// true when the reply begins with "TRUE".
bool askIsServiceRunning(int argc);

// True when one of the arguments is exactly "-s".
bool hasServiceSwitch(int argc, char** argv);

// Whether the run is served by the window-less application: the command tool, the
// service instance, and usage or refusal texts that need no box (a console to
// print on, or no display to show a box on).
bool wantsConsoleApplication(CommandLineRun run, bool console, bool display);

// True when an X11 or Wayland display is named in the environment.
bool haveDisplay();

// Chooses the application class for this run (set by main before wxEntry).
void chooseApplicationKind(bool console);

// The toolkit's application factory.
wxAppConsole* createApplication();
