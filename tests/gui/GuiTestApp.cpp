// The test process's toolkit object is a GUI application: the windows of the
// in-process GUI tests need the toolkit's GUI initialised (under Xvfb in make
// test). The shared test main creates it through the toolkit's initializer.

#include <wx/app.h>

class GuiTestApp : public wxApp {
public:
    bool OnInit() override { return true; }
};

wxIMPLEMENT_APP_NO_MAIN(GuiTestApp);
