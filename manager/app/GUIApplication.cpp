#include "manager/app/GUIApplication.h"

#include <wx/log.h>
#include <wx/msgdlg.h>
#include <wx/textdlg.h>

#include <cstdio>
#include <cstdlib>

#include "manager/core/BestOutput.h"
#include "manager/service/PipeName.h"

namespace {

void showBox(const wxString& text, long style) { wxMessageBox(text, kProductName, style); }

}  // namespace

GUIApplication::GUIApplication(ComponentFactory& components) : ToolkitApplication<wxApp>(components) {
    // The session is about to end: no time for the stop sequence. The event type
    // is the GUI library's, so the binding lives here and not in the core.
    Bind(wxEVT_QUERY_END_SESSION, &LocalApplication::handleQueryShutdown, static_cast<LocalApplication*>(this));
}

wxString GUIApplication::noDisplayText() {
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
        const char* value = std::getenv(name);
        if (value && *value)
            return wxString::Format("ERROR: %s cannot open the display \"%s\"", kProductName,
                                    wxString::FromUTF8(value));
    }
    return wxString::Format("ERROR: %s needs a display: neither DISPLAY nor WAYLAND_DISPLAY is set", kProductName);
}

bool GUIApplication::Initialize(int& argc, wxChar** argv) {
    {
        wxLogNull quiet;
        if (ToolkitApplication<wxApp>::Initialize(argc, argv)) return true;
    }
    const wxString line = noDisplayText();
    std::fprintf(stderr, "%s\n", line.utf8_str().data());
    std::fflush(stderr);
    exitCode() = 1;
    return false;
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

bool GUIApplication::showPasswordBox(const wxString& prompt, const wxString& caption, wxString* answer) {
    wxPasswordEntryDialog dialog(nullptr, prompt, caption, wxString(), wxOK | wxCANCEL | wxCENTRE);
    if (dialog.ShowModal() != wxID_OK) return false;
    *answer = dialog.GetValue();
    return true;
}
