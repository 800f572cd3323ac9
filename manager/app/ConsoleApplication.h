#pragma once
// The window-less application: the service instance ("-n"), and every run that
// needs no window at all (the command tool, the usage text, a refused command
// line), so that those work without a display.

#include <wx/app.h>

#include "manager/core/LocalApplication.h"

class ConsoleApplication : public wxAppConsole, public LocalApplication {
public:
    explicit ConsoleApplication(ComponentFactory& components);

    bool OnInit() override;
    int OnExit() override;
    void OnFatalException() override;
    void OnInitCmdLine(wxCmdLineParser& parser) override;
    bool OnCmdLineParsed(wxCmdLineParser& parser) override;
    bool OnCmdLineHelp(wxCmdLineParser& parser) override;
    bool OnCmdLineError(wxCmdLineParser& parser) override;

protected:
    bool runToolkitInit() override;
};
