// The About dialog opened by its application event: versions, copyright, link
// and the licence, read-only from its first line.

#include <gtest/gtest.h>
#include <wx/hyperlink.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include "manager/core/Application.h"
#include "manager/core/BuiltInFiles.h"
#include "manager/gui/AboutController.h"
#include "tests/gui/DialogDriving.h"
#include "tests/gui/GuiHarness.h"

TEST(AboutDialog, ShowsTheVersionsCopyrightLinkAndLicence) {
    GuiHarness h("about-dialog");
    ASSERT_TRUE(h.start());
    std::map<std::string, wxString> labels;
    wxString url, licence;
    bool editable = true;
    int opened = 0;
    h.modal.answer = [&](wxDialog* d) -> int {
        if (d->GetName() != "aboutDialog") return wxID_OK;
        ++opened;
        for (const char* name : {"applicationLabel", "descriptionLabel", "descriptionLabel1", "descriptionLabel2",
                                 "copyrightLabel"})
            labels[name] = control<wxStaticText>(d, name)->GetLabel();
        url = control<wxHyperlinkCtrl>(d, "websiteLabel")->GetURL();
        auto* box = control<wxTextCtrl>(d, "licenseTextBox");
        licence = box->GetValue();
        editable = box->IsEditable();
        return wxID_OK;
    };
    appevents::post(ID_SHOW_ABOUT);
    ASSERT_TRUE(h.pumpUntil([&] { return opened == 1; }));
    EXPECT_EQ(labels["applicationLabel"], wxString::FromUTF8("Velmora\u00ae Manager"));
    EXPECT_EQ(labels["descriptionLabel"], "Manager Version 3.1.26.1");
    // The test's registry holds neither the driver nor the product.
    EXPECT_EQ(labels["descriptionLabel1"], "Driver Version Unknown");
    EXPECT_EQ(labels["descriptionLabel2"], "Installer Version Unknown Installed Unknown");
    EXPECT_EQ(labels["copyrightLabel"], wxString::FromUTF8(AboutController::kCopyright));
    EXPECT_EQ(url, AboutController::kWebSite);
    EXPECT_FALSE(licence.empty());
    EXPECT_EQ(licence, getBuiltInFile("license.txt"));
    EXPECT_FALSE(editable);
}
