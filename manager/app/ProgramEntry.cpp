/*
 * Holds what main settles before the toolkit starts: UTF-8 conversion, environment, console and
 * display checks, the service probe and the application class. main sets g_consoleApplication and
 * serviceIsRunning, and createApplication reads them when the toolkit calls its factory, so both
 * must be set before wxEntry.
 */
#include "manager/app/ProgramEntry.h"

#include <clocale>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <wx/strconv.h>

#include "manager/app/Components.h"
#include "manager/app/ConsoleApplication.h"
#include "manager/app/GUIApplication.h"
#include "manager/service/WindowsIPCClient.h"

bool serviceIsRunning = false;

namespace {
bool g_consoleApplication = false;
}

void useUtf8ForSystemText() {
    // Only the character type: "%f" in texts that other programs read must keep
    // its decimal point whatever the user's locale is.
    if (!std::setlocale(LC_CTYPE, "C.UTF-8")) std::setlocale(LC_CTYPE, "C.utf8");
    // The GUI toolkit chooses its file-name conversion (and GTK's) from this
    // variable when it starts, and from the locale when it is not set.
    ::setenv("G_FILENAME_ENCODING", "UTF-8", 1);
    // Static so that the conversion outlives every use of wxConvFileName, which holds only a
    // pointer to it.
    static wxConvBrokenFileNames utf8FileNames("UTF-8");
    wxConvFileName = &utf8FileNames;
}

void prepareEnvironment() { ::setenv("AVAHI_COMPAT_NOWARN", "1", 1); }

wxChar** decodeArguments(int argc, char** argv) {
    // Both vectors are static so that the returned array stays valid after the call. texts is
    // filled completely before any pointer is taken, since its growth could move the strings. A
    // later call clears both and so invalidates the array returned before.
    static std::vector<std::wstring> texts;
    static std::vector<wxChar*> pointers;
    texts.clear();
    pointers.clear();
    for (int i = 0; i < argc; ++i) {
        const wxWCharBuffer wide = wxConvFileName->cMB2WC(argv[i] ? argv[i] : "");
        texts.emplace_back(wide.data() ? wide.data() : L"");
    }
    for (auto& t : texts) pointers.push_back(t.data());
    pointers.push_back(nullptr);
    return pointers.data();
}

bool detachOwnConsole() {
    struct stat out{};
    if (::fstat(STDOUT_FILENO, &out) != 0) return false;
    struct stat null{};
    // Output on a character device with the same device number as /dev/null counts as no console,
    // and so does a failed fstat.
    if (S_ISCHR(out.st_mode) && ::stat("/dev/null", &null) == 0 && out.st_rdev == null.st_rdev) return false;
    return true;
}

bool askIsServiceRunning(int argc) {
    if (argc != 1) return false;
    wxString reply, error;
    if (!WindowsIPCClient::sendRequest("IS SERVICE", reply, error)) return false;
    return reply.StartsWith("TRUE");
}

bool hasServiceSwitch(int argc, char** argv) {
    for (int i = 1; i < argc; ++i)
        if (argv[i] && std::strcmp(argv[i], "-s") == 0) return true;
    return false;
}

bool haveDisplay() {
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
        const char* v = std::getenv(name);
        if (v && *v) return true;
    }
    return false;
}

bool wantsConsoleApplication(CommandLineRun run, bool console, bool display) {
    switch (run) {
        case CommandLineRun::CommandTool:
        case CommandLineRun::ServiceInstance:
            return true;
        case CommandLineRun::Help:
        case CommandLineRun::Error:
            // A console prints the text; without one, the window-less application still serves
            // when no display could show a box.
            return console || !display;
        case CommandLineRun::Desktop:
            return false;
    }
    return false;
}

void chooseApplicationKind(bool console) { g_consoleApplication = console; }

wxAppConsole* createApplication() {
    Components& components = Components::instance();
    if (g_consoleApplication) return new ConsoleApplication(components);
    if (serviceIsRunning) return components.createServiceModeApplication();
    return new GUIApplication(components);
}
