#include "manager/gui/AboutController.h"

#include <gtk/gtk.h>
#include <wx/hyperlink.h>
#include <wx/log.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/xrc/xmlres.h>

#include "manager/core/Application.h"
#include "manager/core/BuiltInFiles.h"
#include "manager/core/Globals.h"

AboutController::AboutController(wxWindow* parent) {
    // If the load fails or a control is missing, the constructor logs an error and returns without
    // showing anything.
    if (!wxXmlResource::Get()->LoadDialog(&dialog, parent, "aboutDialog")) {
        wxLogError("The user interface has no About dialog");
        return;
    }
    auto* application = XRCCTRL(dialog, "applicationLabel", wxStaticText);
    auto* manager = XRCCTRL(dialog, "descriptionLabel", wxStaticText);
    auto* driver = XRCCTRL(dialog, "descriptionLabel1", wxStaticText);
    auto* installer = XRCCTRL(dialog, "descriptionLabel2", wxStaticText);
    auto* copyright = XRCCTRL(dialog, "copyrightLabel", wxStaticText);
    auto* website = XRCCTRL(dialog, "websiteLabel", wxHyperlinkCtrl);
    auto* license = XRCCTRL(dialog, "licenseTextBox", wxTextCtrl);
    if (!application || !manager || !driver || !installer || !copyright || !website || !license) {
        wxLogError("The About dialog lacks one of its controls");
        return;
    }
    application->SetLabel(wxString::FromUTF8("Velmora\u00ae Manager"));
    manager->SetLabel(wxString::Format("Manager Version %s", kProductVersion));
    driver->SetLabel(wxString::Format("Driver Version %s", Globals::getInstalledDriverVersion()));
    wxString keyName, installDate, installSource;
    // Only the returned version and installDate are shown; the key name and the source are filled
    // in but not used here.
    const wxString productVersion = Globals::getInstalledProductInfo(keyName, installDate, installSource);
    installer->SetLabel(wxString::Format("Installer Version %s Installed %s", productVersion, installDate));
    copyright->SetLabel(wxString::FromUTF8(kCopyright));
    website->SetLabel(kWebSite);
    website->SetURL(kWebSite);
    license->AppendText(getBuiltInFile("license.txt"));
    // The text is longer than its box: a scroll bar that shows only under the
    // mouse (the toolkit's overlay bars) would hide that there is more to read.
    if (GTK_IS_SCROLLED_WINDOW(license->m_widget)) {
        auto* scrolled = GTK_SCROLLED_WINDOW(license->m_widget);
        gtk_scrolled_window_set_overlay_scrolling(scrolled, FALSE);
        gtk_scrolled_window_set_policy(scrolled, GTK_POLICY_AUTOMATIC, GTK_POLICY_ALWAYS);
    }

    dialog.SetSize(450, 450);
    dialog.Centre();
    // AppendText leaves the view at the end of the licence, so this scrolls it back to the top
    // before the dialog is shown.
    license->ShowPosition(0);
    // This call blocks until the user closes the dialog.
    dialog.ShowModal();
}
