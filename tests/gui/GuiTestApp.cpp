// The GUI tests run inside the toolkit's GUI application: the test main's
// initialisation creates this object and with it the display connection, so
// windows, menus, timers and the clipboard work as in the program.

#include <wx/app.h>

class GuiTestApp : public wxApp {
public:
    bool OnInit() override { return true; }
};

wxIMPLEMENT_APP_NO_MAIN(GuiTestApp);
