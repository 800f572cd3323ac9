#include "manager/app/GUIApplication.h"

#include <wx/cmdline.h>
#include <wx/msgdlg.h>

#include "manager/core/BestOutput.h"
#include "manager/core/CommandLine.h"

namespace {

void showBox(const wxString& text, long style) { wxMessageBox(text, kProductName, style); }

}  // namespace

GUIApplication::GUIApplication(ComponentFactory& components) : LocalApplication(this, components) {
    // Messages of this process may be shown in boxes now that the toolkit's GUI
    // is there to show them.
    BestOutput::setBoxShower(&showBox);
}

bool GUIApplication::OnInit() { return OnInitImpl(); }

int GUIApplication::OnExit() {
    teardown();
    return wxApp::OnExit();
}

void GUIApplication::OnFatalException() {}

void GUIApplication::OnInitCmdLine(wxCmdLineParser& parser) { describeCommandLine(parser); }

bool GUIApplication::OnCmdLineParsed(wxCmdLineParser& parser) { return applyCommandLine(parser, *this); }

bool GUIApplication::OnCmdLineHelp(wxCmdLineParser& parser) { return printUsage(parser); }

bool GUIApplication::OnCmdLineError(wxCmdLineParser& parser) { return printUsage(parser); }

bool GUIApplication::runToolkitInit() { return wxApp::OnInit(); }

int GUIApplication::showQuestionBox(const wxString& question, const wxString& caption, long style) {
    return wxMessageBox(question, caption, style);
}
