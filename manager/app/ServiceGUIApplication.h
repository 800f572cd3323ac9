#pragma once
// The desktop program of a user whose manager runs as the service: the toolkit's
// GUI application around ServiceApplication. It adds what needs the toolkit: the
// start-up checks' messages, the GUI controller, the box for a state that cannot be
// read, and the end of the process.

#include <wx/app.h>

#include <functional>
#include <memory>

#include "manager/service/ServiceApplication.h"

class ServiceGUIApplication : public wxApp, public ServiceApplication {
public:
    using ControllerFactory = std::function<std::unique_ptr<Controller>(Application& application)>;

    explicit ServiceGUIApplication(ControllerFactory createController);

    bool Initialize(int& argc, wxChar** argv) override;
    // The start-up checks; false ends the program without an event loop. No
    // command line is parsed: this class serves only starts without arguments.
    bool OnInit() override;

    // The session is ending: no time for anything else.
    void handleClose(wxEvent& event);

protected:
    std::unique_ptr<Controller> createController() override;
    void reportBadState(const wxString& text) override;
    void endProcess() override;

private:
    // A box on the desktop; the text on standard output when the process has a
    // console to print on.
    static void showMessage(const wxString& text, long style);

    ControllerFactory controllerFactory_;
};
