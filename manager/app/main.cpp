// Entry of velmmanager: prepares the process, hands a "-s" run to the service
// runner, and otherwise enters the toolkit with the application class the command
// line asks for.

#include <csignal>
#include <cstdlib>
#include <ctime>
#include <wx/init.h>

#include "manager/app/Components.h"
#include "manager/app/ProgramEntry.h"
#include "manager/core/BestOutput.h"
#include "manager/service/PipeName.h"

namespace {
wxAppInitializer g_initializer(createApplication);
}

int main(int argc, char** argv) {
    useUtf8ForSystemText();
    prepareEnvironment();
    ::unsetenv("TZ");  // times are taken in the system's zone, never a caller's override
    std::srand(static_cast<unsigned>(std::time(nullptr)));
    std::signal(SIGPIPE, SIG_IGN);  // a peer that goes away is an error code, not a signal
    hasConsole = detachOwnConsole();
    initPipeName();
    serviceIsRunning = askIsServiceRunning(argc);

    if (hasServiceSwitch(argc, argv)) {
        Components::instance().windowsService().run(argc, argv);
        return static_cast<int>(exitCode());
    }

    chooseApplicationKind(wantsConsoleApplication(classifyCommandLine(argc, argv), hasConsole, haveDisplay()));
    // The toolkit takes the message output over and frees it at its clean-up.
    delete wxMessageOutput::Set(new BestOutput);
    // The toolkit would decode the arguments in the locale's character set.
    wxEntry(argc, decodeArguments(argc, argv));
    return static_cast<int>(exitCode());
}
