#pragma once
// The local application embedded in one of the toolkit's application classes:
// the toolkit's start-up hooks lead into the local application's start-up and its
// command line. GUIApplication uses the GUI class, ConsoleApplication the
// window-less one; both behave the same otherwise.

#include <wx/app.h>
#include <wx/cmdline.h>

#include "manager/application/CommandLine.h"
#include "manager/application/LocalApplication.h"

template <typename ToolkitBase>
class ToolkitApplication : public ToolkitBase, public LocalApplication {
public:
    explicit ToolkitApplication(ComponentFactory& components) : LocalApplication(this, components) {}

    bool OnInit() override { return OnInitImpl(); }
    int OnExit() override {
        // The parts' threads must not outlive the toolkit's clean-up (nothing is
        // left when the stop sequence ran).
        releaseParts();
        return ToolkitBase::OnExit();
    }
    void OnFatalException() override {}
    void OnInitCmdLine(wxCmdLineParser& parser) override { describeCommandLine(parser); }
    bool OnCmdLineParsed(wxCmdLineParser& parser) override { return applyCommandLine(parser, *this); }
    bool OnCmdLineHelp(wxCmdLineParser& parser) override { return printUsage(parser); }
    bool OnCmdLineError(wxCmdLineParser& parser) override { return printUsage(parser); }

protected:
    bool runToolkitInit() override { return ToolkitBase::OnInit(); }
};
