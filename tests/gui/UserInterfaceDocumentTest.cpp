// The user-interface document: the language table's texts reach it without
// breaking it, and every window of the program loads from it in every language.

#include <gtest/gtest.h>
#include <wx/dialog.h>
#include <wx/frame.h>
#include <wx/menu.h>
#include <wx/notebook.h>
#include <wx/xrc/xmlres.h>

#include <memory>

#include "manager/core/Globals.h"
#include "manager/gui/UserInterfaceDocument.h"

namespace {

// A two-language table: each block opens with a language name, then lines of key, tabs, "=" and
// text. EN-US is first, so it is the fallback; FR-FR lacks ONLY_EN to exercise that fallback, and
// LATENCY carries "&", "<" and ">" to check escaping.
const wxString kTable =
    "EN-US\n"
    "USE_MENU_ITEM\t\t=Connect\n"
    "DEVICE_IN_USE_MENU_ITEM\t=In use elsewhere...\n"
    "LATENCY\t=Low & <fast>\n"
    "ONLY_EN\t=English only\n"
    "\n"
    "FR-FR\n"
    "USE_MENU_ITEM\t=Connecter\n"
    "LATENCY\t=Faible & rapide\n"
    "\n";

}  // namespace

// Each case compares the whole translated string, so any change outside the replaced texts fails
// too.
TEST(UserInterfaceDocument, TranslatesOnlyWholeKeysInTextsAndEscapesWhatXmlReserves) {
    struct Case {
        const char* name;
        const char* language;
        const char* document;
        const char* expected;
    };
    // "USE_MENU_ITEM" is the tail of "DEVICE_IN_USE_MENU_ITEM": the first case expects the longer
    // key replaced whole, never "DEVICE_IN_Connect".
    const Case cases[] = {
        {"a key inside a longer key is not replaced within it", "EN-US",
         "<label>DEVICE_IN_USE_MENU_ITEM</label><label>USE_MENU_ITEM</label>",
         "<label>In use elsewhere...</label><label>Connect</label>"},
        {"ampersand and angle brackets become entities", "EN-US", "<title>LATENCY</title>",
         "<title>Low &amp; &lt;fast&gt;</title>"},
        {"names, attributes and comments stay", "EN-US",
         "<!-- USE_MENU_ITEM --><object name=\"USE_MENU_ITEM\">USE_MENU_ITEM</object>",
         "<!-- USE_MENU_ITEM --><object name=\"USE_MENU_ITEM\">Connect</object>"},
        {"a key that is only part of a word stays", "EN-US", "<a>XUSE_MENU_ITEM USE_MENU_ITEMS</a>",
         "<a>XUSE_MENU_ITEM USE_MENU_ITEMS</a>"},
        {"a key the language lacks takes the first language's text", "FR-FR",
         "<a>USE_MENU_ITEM</a><b>ONLY_EN</b><c>LATENCY</c>",
         "<a>Connecter</a><b>English only</b><c>Faible &amp; rapide</c>"},
        {"a key no language has stays", "FR-FR", "<a>NO_SUCH_KEY</a>", "<a>NO_SUCH_KEY</a>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(UserInterfaceDocument::translate(kTable, c.language, c.document), wxString(c.expected));
    }
}

TEST(UserInterfaceDocument, EveryWindowLoadsInEveryLanguage) {
    const char* const languages[] = {"EN-US", "ZH-CN", "FR-FR", "RU-RU", "DE-DE", "IT-IT", "ES-AR"};
    const char* const dialogs[] = {"ListMsgBox",       "customLogViewer",       "aboutDialog",
                                   "specifyHubsDialog", "hideHubsDialog",        "saveablePasswordDialog",
                                   "settingsDialog",    "restoreDefaultsDialog", "addHubCredentials",
                                   "addressAssignmentDialog"};
    const char* const menus[] = {"ServerMenu", "GroupMenu", "DeviceMenu"};
    // The language is process-wide state: it is saved here, restored at the end, and the document
    // reloaded, so later tests see the usual resources.
    const wxString before = Globals::currentLanguage();
    for (const char* language : languages) {
        SCOPED_TRACE(language);
        Globals::setLanguage(language);
        // Every key of the document's texts has a text in every language but the
        // one relabelled at run time.
        const wxString text = UserInterfaceDocument::translate(Globals::languageTable(), language,
                                                               UserInterfaceDocument::builtInText());
        // A translated text sits between ">" and "<", so a key with one of these suffixes still
        // directly before "<" had no text in this language.
        EXPECT_FALSE(text.Contains("_LABEL<") || text.Contains("_MENU_ITEM<") || text.Contains("_TITLE<"));
        // The frame, dialogs and menus below are all loaded through wxXmlResource::Get(), so they
        // see the document as this load left it for the current language.
        ASSERT_TRUE(UserInterfaceDocument::load());

        wxFrame* frame = wxXmlResource::Get()->LoadFrame(nullptr, "mainFrame");
        ASSERT_NE(frame, nullptr);
        ASSERT_NE(frame->GetMenuBar(), nullptr);
        EXPECT_EQ(frame->GetMenuBar()->GetMenuCount(), 3u);
        // The language's text for the known-hubs item, with its accelerator.
        wxMenuItem* known = frame->GetMenuBar()->FindItem(XRCID("menuSpecifyHubs"));
        ASSERT_NE(known, nullptr);
        wxString expected = Globals::translate("KNOWN_HUBS_MENU_ITEM");
        // Only the first "_" is replaced; for example "_Hubs" becomes "&Hubs", and after Trim,
        // wxStrip_Menu leaves the plain label "Hubs" for comparison.
        expected.Replace("_", "&", false);  // the document's mnemonic mark
        EXPECT_EQ(known->GetItemLabelText(), wxStripMenuCodes(expected.Trim(), wxStrip_Menu));
        // The frame is a top-level window, so it is removed with Destroy rather than held in a
        // unique_ptr like the dialogs.
        frame->Destroy();
        for (const char* name : dialogs) {
            SCOPED_TRACE(name);
            std::unique_ptr<wxDialog> dialog(wxXmlResource::Get()->LoadDialog(nullptr, name));
            // EXPECT rather than ASSERT: a dialog that fails to load is reported and the remaining
            // dialogs are still tried.
            EXPECT_NE(dialog, nullptr);
        }
        // The known hubs' page speaks the language; the hidden hubs' page reads
        // "Hubs" in every language.
        for (const auto& [name, page] : {std::pair<const char*, wxString>{"specifyHubsDialog",
                                                                          Globals::translate("HUBS_TAB_TITLE")},
                                         {"hideHubsDialog", "Hubs"}}) {
            SCOPED_TRACE(name);
            std::unique_ptr<wxDialog> dialog(wxXmlResource::Get()->LoadDialog(nullptr, name));
            ASSERT_NE(dialog, nullptr);
            auto* notebook = XRCCTRL(*dialog, "notebook", wxNotebook);
            ASSERT_NE(notebook, nullptr);
            // wxStripMenuCodes drops the mnemonic mark, so the comparison is against the plain
            // page title.
            EXPECT_EQ(wxStripMenuCodes(notebook->GetPageText(0)), page);
        }
        for (const char* name : menus) {
            SCOPED_TRACE(name);
            std::unique_ptr<wxMenu> menu(wxXmlResource::Get()->LoadMenu(name));
            ASSERT_NE(menu, nullptr);
            // More than two items shows each menu loaded with its entries rather than empty.
            EXPECT_GT(menu->GetMenuItemCount(), 2u);
        }
    }
    Globals::setLanguage(before);
    // Reloading in the restored language leaves the document as other tests expect it.
    ASSERT_TRUE(UserInterfaceDocument::load());
}
