#include <gtest/gtest.h>
#include <tinyxml2.h>

#include "manager/core/BuiltInFiles.h"
#include "manager/core/Globals.h"

namespace {

// A small table in the built-in format: EN-US holds every key, the other sections
// lack some, so look-ups fall through to later sections.
const wxString kTable = wxString::FromUTF8(
    "EN-US\n"
    "LONG_KEY_NAME\t=long english\n"
    "KEY\t\t=english\n"
    "ONLY_EN\t\t=only english\n"
    "IN_EN_FR\t=english one\n"
    "BREAKS\t\t=one\\ntwo\n"
    "SPACED\t\t=  padded  \n"
    "\n"
    "ZH-CN\n"
    "KEY\t\t=中文\n"
    "\n"
    "FR-FR\n"
    "KEY\t\t=français\n"
    "IN_EN_FR\t=français un\n"
    "\n"
    "ES-AR\n"
    "KEY\t\t=español\n");

struct Case {
    const char* language;
    const char* key;
    const char* expected;
};

}  // namespace

TEST(Translate, LooksUpFallsThroughAndConvertsLineBreaks) {
    const Case cases[] = {
        {"EN-US", "KEY", "english"},
        {"ZH-CN", "KEY", "中文"},
        {"ZH-CN", "IN_EN_FR", "français un"},   // missing in ZH-CN: the next section that has it
        {"ZH-CN", "ONLY_EN", "ONLY_EN"},        // no section from ZH-CN onward has it
        {"ES-AR", "IN_EN_FR", "IN_EN_FR"},      // the last section: a missing key is the key
        {"", "KEY", "english"},                 // no language chosen yet: EN-US answers
        {"XX-XX", "KEY", "KEY"},                // unknown language
        {"EN-US", "LONG_KEY", "LONG_KEY"},      // a key that starts a longer key does not match it
        {"EN-US", "NAME", "NAME"},              // nor does one inside it
        {"EN-US", "BREAKS", "one\ntwo"},
        {"EN-US", "SPACED", "  padded  "},      // taken untrimmed
        {"EN-US", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.language) + " " + c.key);
        EXPECT_EQ(Globals::translateIn(kTable, wxString::FromUTF8(c.language), c.key), wxString::FromUTF8(c.expected));
    }
}

TEST(Translate, UsesTheBuiltInTableAndTheCurrentLanguage) {
    Globals::setLanguage("DE-DE");
    EXPECT_EQ(Globals::translate("EXIT_MENU_ITEM"), "Beenden");
    EXPECT_EQ(Globals::translate("NO_SUCH_KEY"), "NO_SUCH_KEY");
    Globals::setLanguage("EN-US");
    EXPECT_EQ(Globals::translate("QUIT_WHILE_USING_MSG"),
              "You are currently using USB devices.\n\nAre you sure you want to quit?");
    EXPECT_EQ(Globals::translate("NOT_AUTHORIZED"), "You are not authorized to access this device.");
    EXPECT_EQ(Globals::translate("NOT_AUTHORIZED_GROUP"), "You are not authorized to access this group.");
}

TEST(TranslateXrc, ReplacesEveryKeyOfTheSectionAndKeepsLongerKeysWhole) {
    Globals::setLanguage("EN-US");
    // Each key next to a longer key that contains it, inside text and attributes.
    const wxString doc =
        "<label>ASSIGN_VIRTUAL_PORT_DEVICE_MENU_ITEM</label><label>UNASSIGN_VIRTUAL_PORT_DEVICE_MENU_ITEM</label>"
        "<label>NOT_AUTHORIZED</label><label>NOT_AUTHORIZED_GROUP</label>"
        "<label>USE_MENU_ITEM</label><label>DEVICE_IN_USE_MENU_ITEM</label>"
        "<object title=\"ERROR_USING_DEVICE\"/><label>AUTOCONNECT_GROUP_MENUITEM</label>";
    EXPECT_EQ(Globals::translateXrc(doc),
              "<label>Assign Port</label><label>Unassign Port</label>"
              "<label>You are not authorized to access this device.</label>"
              "<label>You are not authorized to access this group.</label>"
              "<label>Connect to Device</label><label>In use elsewhere...</label>"
              // backslash-n pairs stay as they are in the document
              "<object title=\"There was an error using this device.\\n%s\"/>"
              // a key that no section holds stays visible
              "<label>AUTOCONNECT_GROUP_MENUITEM</label>");
}

TEST(TranslateXrc, AppliesOnlyTheCurrentSection) {
    const wxString doc = "KEY IN_EN_FR ONLY_EN";
    EXPECT_EQ(Globals::translateXrcIn(kTable, "FR-FR", doc), wxString::FromUTF8("français français un ONLY_EN"));
    EXPECT_EQ(Globals::translateXrcIn(kTable, "EN-US", "SPACED"), "padded");  // trimmed here
    EXPECT_EQ(Globals::translateXrcIn(kTable, "XX-XX", doc), doc);
    // No language: the empty line that ends EN-US matches, the next line holds no
    // "=" and the document comes back unchanged.
    EXPECT_EQ(Globals::translateXrcIn(kTable, "", doc), doc);
    EXPECT_EQ(Globals::translateXrcIn(Globals::languageTable(), "", "EXIT_MENU_ITEM"), "EXIT_MENU_ITEM");
}

TEST(TranslateXrc, BuiltInDocumentStaysValidXmlInEveryLanguage) {
    const wxString xrc = getBuiltInFile("UserInterface.xrc");
    for (const char* language : {"EN-US", "ZH-CN", "FR-FR", "RU-RU", "DE-DE", "IT-IT", "ES-AR"}) {
        SCOPED_TRACE(language);
        Globals::setLanguage(language);
        const wxString translated = Globals::translateXrc(xrc);
        EXPECT_FALSE(translated.Contains(">KNOWN_HUBS_MENU_ITEM<"));
        EXPECT_FALSE(translated.Contains(">ENABLE_AUTOCONNECT_GROUP_MENUITEM<"));
        EXPECT_TRUE(translated.Contains(">AUTOCONNECT_GROUP_MENUITEM<"));  // relabelled at run time
        const wxScopedCharBuffer utf8 = translated.utf8_str();
        tinyxml2::XMLDocument parsed;
        EXPECT_EQ(parsed.Parse(utf8.data(), utf8.length()), tinyxml2::XML_SUCCESS);
    }
    Globals::setLanguage("EN-US");
}
