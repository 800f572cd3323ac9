// The About dialog opened by its application event: versions, copyright, link
// and the licence, read-only from its first line, with its scroll bar in sight.

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <wx/hyperlink.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include "manager/core/Application.h"
#include "manager/core/BuiltInFiles.h"
#include "manager/gui/AboutController.h"
#include "manager/gui/MainFrame.h"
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

// The licence is longer than its box, and the box says so: its vertical scroll
// bar shows beside the text (not only under the mouse), opened at the top, with
// more below to scroll to.
TEST(AboutDialog, TheLicenceBoxShowsItsScrollBar) {
    GuiHarness h("about-scroll");
    ASSERT_TRUE(h.start());
    h.gui()->frame()->Show();
    bool checked = false;
    h.modal.answer = [&](wxDialog* d) -> int {
        if (d->GetName() != "aboutDialog") return wxID_OK;
        d->CallAfter([&, d] {
            // Once drawn: the scroll bar's room and the text's length are known.
            EXPECT_TRUE(testenv::waitFor([&] {
                wxTheApp->Yield(true);
                return gtk_widget_get_mapped(static_cast<GtkWidget*>(d->GetHandle()));
            }, std::chrono::seconds(10)));
            auto* box = control<wxTextCtrl>(d, "licenseTextBox");
            ASSERT_TRUE(GTK_IS_SCROLLED_WINDOW(box->m_widget));
            auto* scrolled = GTK_SCROLLED_WINDOW(box->m_widget);
            EXPECT_FALSE(gtk_scrolled_window_get_overlay_scrolling(scrolled));
            GtkWidget* bar = gtk_scrolled_window_get_vscrollbar(scrolled);
            ASSERT_NE(bar, nullptr);
            EXPECT_TRUE(gtk_widget_get_mapped(bar));
            EXPECT_GT(gtk_widget_get_allocated_width(bar), 1);
            GtkAdjustment* adjustment = gtk_scrolled_window_get_vadjustment(scrolled);
            EXPECT_EQ(gtk_adjustment_get_value(adjustment), 0.0);
            EXPECT_GT(gtk_adjustment_get_upper(adjustment), gtk_adjustment_get_page_size(adjustment));
            checked = true;
            d->EndModal(wxID_OK);
        });
        return wxID_NONE;
    };
    appevents::post(ID_SHOW_ABOUT);
    ASSERT_TRUE(h.pumpUntil([&] { return checked; }));
}
