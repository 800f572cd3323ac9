#include "manager/app/GUIApplication.h"

#include <wx/msgdlg.h>

#include "manager/core/BestOutput.h"

namespace {

void showBox(const wxString& text, long style) { wxMessageBox(text, kProductName, style); }

}  // namespace

GUIApplication::GUIApplication(ComponentFactory& components) : ToolkitApplication<wxApp>(components) {
    // The session is about to end: no time for the stop sequence. The event type
    // is the GUI library's, so the binding lives here and not in the core.
    Bind(wxEVT_QUERY_END_SESSION, &LocalApplication::handleQueryShutdown, static_cast<LocalApplication*>(this));
}

bool GUIApplication::OnInit() {
    // The toolkit's GUI is initialised by now: messages without a console may be
    // shown in boxes from here on (the command line is parsed below).
    BestOutput::setBoxShower(&showBox);
    return ToolkitApplication<wxApp>::OnInit();
}

int GUIApplication::showQuestionBox(const wxString& question, const wxString& caption, long style) {
    return wxMessageBox(question, caption, style);
}
