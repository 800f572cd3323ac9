#pragma once
// The desktop application and the command tool: the toolkit's GUI application
// with the local application embedded.

#include <wx/app.h>

#include "manager/app/ToolkitApplication.h"

class GUIApplication : public ToolkitApplication<wxApp> {
public:
    explicit GUIApplication(ComponentFactory& components);
    // A desktop start that cannot open a display ends with one line on standard
    // error and exit code 1 (the toolkit's own text would name its internals, and
    // the run would end as a success).
    bool Initialize(int& argc, wxChar** argv) override;
    bool OnInit() override;

    // The line of a failed start: the display named by the environment, or none.
    static wxString noDisplayText();

protected:
    int showQuestionBox(const wxString& question, const wxString& caption, long style) override;
    bool showPasswordBox(const wxString& prompt, const wxString& caption, wxString* answer) override;
};
