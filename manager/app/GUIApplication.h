#pragma once
// The desktop application and the command tool: the toolkit's GUI application
// with the local application embedded.

#include <wx/app.h>

#include "manager/app/ToolkitApplication.h"

class GUIApplication : public ToolkitApplication<wxApp> {
public:
    explicit GUIApplication(ComponentFactory& components);
    bool OnInit() override;

protected:
    int showQuestionBox(const wxString& question, const wxString& caption, long style) override;
};
