#pragma once
// The desktop application and the command tool: the toolkit's GUI application
// with the local application embedded.

#include <wx/app.h>

#include "manager/core/LocalApplication.h"

class GUIApplication : public wxApp, public LocalApplication {
public:
    explicit GUIApplication(ComponentFactory& components);

    bool OnInit() override;
    int OnExit() override;
    void OnFatalException() override;
    void OnInitCmdLine(wxCmdLineParser& parser) override;
    bool OnCmdLineParsed(wxCmdLineParser& parser) override;
    bool OnCmdLineHelp(wxCmdLineParser& parser) override;
    bool OnCmdLineError(wxCmdLineParser& parser) override;

protected:
    bool runToolkitInit() override;
    int showQuestionBox(const wxString& question, const wxString& caption, long style) override;
};
