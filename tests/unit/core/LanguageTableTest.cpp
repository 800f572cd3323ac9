/*
 * Checks the program's message table, read as UTF-8 from Globals::languageTable(), against the
 * rules the rest of the program relies on. parseTable splits the text into sections: each opens
 * with a language code line, holds key/text lines and closes with an empty line. The fixture
 * parses the table before every test and stops the test when parsing reports an error. The tests
 * then compare each section with kLanguages and kKeys, compare the printf-style conversions found
 * by formats with those of the English section, and check the key order and characters that the
 * XRC translation depends on.
 */
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "manager/core/Globals.h"

namespace {

// Section codes in the order the table must hold them. Every later test treats sections[0] as the
// English section, so EN-US has to stay first.
const std::vector<std::string> kLanguages = {"EN-US", "ZH-CN", "FR-FR", "RU-RU", "DE-DE", "IT-IT", "ES-AR"};

// Every message key that the program's parts translate or that labels the user
// interface, with the English text where it is fixed.
const std::map<std::string, std::string> kKeys = {
    {"ABOUT_DIALOG_TITLE", "About"},
    {"ABOUT_LICENSE_LABEL", "License"},
    {"ADDRESS_ASSIGNMENT_DIALOG_TITLE", ""},
    {"ADDRESS_ASSIGNMENT_MENU_ITEM", "Device To Port Assignment"},
    {"ADD_BUTTON_LABEL", "_Add"},
    {"ALWAYS_ON_TOP_MENU_ITEM", "Always On Top"},
    {"ASSIGN_ALL_BUTTON_LABEL", "Assign All"},
    {"ASSIGN_BUTTON_LABEL", "_Assign"},
    {"ASSIGN_DEVICE_MENU_ITEM_LABEL", "Show Assign Port In Device Menu"},
    {"ASSIGN_VIRTUAL_PORT_DEVICE_MENU_ITEM", "Assign Port"},
    {"CANCEL_BUTTON_LABEL", "Cancel"},
    {"CLEAR_SYSTEM_MESSAGES_BUTTON_LABEL", "C_lear Log"},
    {"CLOSE_BUTTON_LABEL", "_Close"},
    {"CONNECT_ONCE_GROUP_MENUITEM", "Connect to Group"},
    {"CONNECT_WEB_UI", "Open Web UI"},
    {"COPY_TO_CLIPBOARD_BUTTON_LABEL", "C_opy to Clipboard"},
    {"CREATE_SUPPORT_FILE_MENU_ITEM", "Create Support File"},
    {"DEVICES_TAB_TITLE", "Devices"},
    {"DEVICE_INUSE_ELSEWHERE", "In use elsewhere"},
    {"DEVICE_IN_USE_MENU_ITEM", "In use elsewhere..."},
    {"DISABLE_AUTOCONNECT_GROUP_MENUITEM", "Disable Auto Connect"},
    {"DISCONNECT_GROUP_MENUITEM", "Disconnect from Group"},
    {"ENABLE_AUTOCONNECT_GROUP_MENUITEM", "Enable Auto Connect"},
    {"ENTER_PASSWORD", "Please enter the password to use this device"},
    {"ERROR_USING_DEVICE", "There was an error using this device.\\n%s"},
    {"ERROR_USING_GROUP", "There was an error using this group.\\n%s"},
    {"EXIT_MENU_ITEM", "Exit"},
    {"GET_SSL_PASSWORD", ""},
    {"GROUP_INUSE_ELSEWHERE", "In use elsewhere"},
    {"GROUP_IN_USE_MENU_ITEM", "In use elsewhere..."},
    {"GROUP_NOT_OWNED", "You do not own the group containing this device."},
    {"HIDDEN_HUBS_DIALOG_TITLE", "Hidden Hubs"},
    {"HIDDEN_HUBS_MENU_ITEM", "_Hidden Hubs"},
    {"HIDE_HUB_MENU_ITEM", "Hide Hub"},
    {"HOTKEYS_EVENT_HANDLER_MENU_ITEM", "Hot-Keys..."},
    {"HUBS_TAB_TITLE", "Hubs"},
    {"IGNORE_DEVICE_QUESTION", ""},
    {"INSTALL_SERVICE_BUSY_USING_MSG",
     "You must stop using all USB devices before installing the Manager as a service"},
    {"IN_USE_BY_AT", "(In use by %s at %s)"},
    {"IN_USE_BY_YOU", "(In use by you)"},
    {"IN_USE_ELSEWHERE", "(In use elsewhere)"},
    {"KNOWN_HUBS_DIALOG_TITLE", "Known Hubs"},
    {"KNOWN_HUBS_MENU_ITEM", "_Known Hubs"},
    {"KNOWN_HUB_MENU_ITEM", "Add to Known Hubs"},
    {"LATENCY_GRAPH_TITLE", "Latency (Low & Consistent is best)"},
    {"LATENCY_NOW", "Now"},
    {"LATENCY_NSEC_AGO", "%d sec ago"},
    {"LOGFILE_OPEN_ERROR_MSG", "The log file %s cannot be opened (%d)"},
    {"LOG_REDIRECTED_MSG", "This log has been redirected to %s"},
    {"MANAGE_HUB_CREDENTIALS_DIALOG_TITLE", "Manage Hub credentials"},
    {"MANAGE_HUB_CREDENTIALS_MENU_ITEM", "Manage Hub _credentials"},
    {"NOT_AUTHORIZED", "You are not authorized to access this device."},
    {"NOT_AUTHORIZED_GROUP", "You are not authorized to access this group."},
    {"NO_ONE_IS_USING_THIS_DEVICE", "No one is using this device"},
    {"NO_ONE_IS_USING_THIS_GROUP", "No one is using this group"},
    {"OK_BUTTON_LABEL", "OK"},
    {"PLEASE_ENTER_NICKNAME_FOR_DEVICE", "Please enter a local name for this device"},
    {"PLEASE_SELECT_BEFORE_DELETE", "Please select an item from the list before clicking the Remove button."},
    {"PLEASE_WAIT_SEARCHING_HUBS", ""},
    {"POWER_CYCLE_DEVICE_MENU_ITEM", "Power Cycle Device"},
    {"QUIT_WHILE_USING_MSG", "You are currently using USB devices.\\n\\nAre you sure you want to quit?"},
    {"REMOVE_BUTTON_LABEL", "_Remove"},
    {"RENAME_DEVICE_MENU_ITEM", "Assign Local Name"},
    {"RENAME_GROUP_MENUITEM", "Assign Local Name"},
    {"RENAME_GROUP_MSG", "Please enter a local name for this group"},
    {"RENAME_SERVER_MENU_ITEM", "Assign Local Name"},
    {"RENAME_SERVER_MSG", "Please enter a local name for this USB Hub"},
    {"SAVE_BUTTON_LABEL", "Save"},
    {"SAVE_PASSWORD_LABEL", "Save Password"},
    {"SERVICE_INSTALL_SUCCESS",
     "%s service installed and started successfully. Run the Manager again to control the service"},
    {"SETTINGS_DIALOG_TITLE", "Preferences"},
    {"SHOW_MENU_ITEM", "Show"},
    {"STATISTICS_BUTTON_LABEL", "Statistics"},
    {"STOP_USING_MENU_ITEM", "Disconnect from Device"},
    {"SUCCESS_REMOVE_SERVICE", "Successfully removed the %s service"},
    {"SYSTEM_MESSAGES_DIALOG_TITLE", "System Messages"},
    {"SYSTEM_MESSAGES_MENU_ITEM", "System Messages"},
    {"TREE_ROOT_LABEL", "Velmora\xC2\xAE Plus Hubs"},
    {"UNASSIGN_ALL_BUTTON_LABEL", "Unassign All"},
    {"UNASSIGN_BUTTON_LABEL", "_Unassign"},
    {"UNASSIGN_VIRTUAL_PORT_DEVICE_MENU_ITEM", "Unassign Port"},
    {"UNAUTHORIZED_AUTO_USE_HUB_DEVICE",
     "Note, you are auto-using hub '%s' but you are not authorized to use attached device '%s'"},
    {"UNAUTHORIZED_AUTO_USE_HUB_GROUP",
     "Note, you are auto-using hub '%s' but you are not authorized to use group %d"},
    {"USE_DEVICES_ON_HUB_MENU_ITEM", "Use All on this Hub"},
    {"USE_MENU_ITEM", "Connect to Device"},
    {"YOU_ARE_USING_THIS_DEVICE", "You are using this device"},
    {"YOU_ARE_USING_THIS_GROUP", "You are using this group"},
};

// One language block: the code line that opens it and its key/text pairs in file order. Order is
// kept and duplicates are not merged, because the key-order test reads positions and the first
// test looks for repeated keys.
struct Section {
    std::string language;
    std::vector<std::pair<std::string, std::string>> lines;  // key, text in line order
};

// Walks the table one line-feed-terminated line at a time with two states. While expectCode is
// set, the next line becomes a new section's code; an empty line sets it again. Errors are written
// to *error and parsing continues, so a later error overwrites an earlier one; callers only check
// that it stays empty. Example: "EN-US\nA\t=x\n\nZH-CN\nA\t=y\n" gives two sections, each with the
// pair {A, x} or {A, y}.
std::vector<Section> parseTable(const std::string& table, std::string* error) {
    std::vector<Section> sections;
    size_t pos = 0;
    bool expectCode = true;
    while (pos < table.size()) {
        // A last line without a line feed would otherwise be lost, so the table must end with one;
        // the sections read so far are still returned.
        size_t end = table.find('\n', pos);
        if (end == std::string::npos) {
            *error = "table does not end with a line feed";
            return sections;
        }
        std::string line = table.substr(pos, end - pos);
        pos = end + 1;
        // Only a bare line feed ends a line, so a carriage return would stay inside the key or the
        // text; it is reported, and reading goes on.
        if (line.find('\r') != std::string::npos) *error = "carriage return in " + line;
        // The code line is taken as it stands, even when it is empty or malformed; the first test
        // compares it with kLanguages.
        if (expectCode) {
            sections.push_back({line, {}});
            expectCode = false;
            continue;
        }
        // An empty line closes the section. A second empty line straight after it would become the
        // code of a section whose code is empty.
        if (line.empty()) {
            expectCode = true;
            continue;
        }
        // A key of upper-case letters, digits and underscores, one or more tabs, then '='.
        // Everything after '=' is the text and may be empty here, but the first test rejects an
        // empty one. A space in place of the tabs makes the line bad.
        static const std::regex kLine("([A-Z0-9_]+)\t+=(.*)");
        std::smatch m;
        if (!std::regex_match(line, m, kLine)) {
            *error = "bad line: " + line;
            continue;
        }
        sections.back().lines.emplace_back(m[1], m[2]);
    }
    // If expectCode is still set at the end, the last line read was empty, or the table was empty;
    // the table must end right after its last key line.
    if (expectCode) *error = "the last section ends with an empty line";
    return sections;
}

// Lists the printf-style conversions in order of appearance: '%', optional flag, width and
// precision characters, then one letter or '%'. "(In use by %s at %s)" gives {"%s", "%s"}, and
// "100%% done" gives {"%%"}. Whole vectors are compared, so a translation that swaps or drops a
// conversion fails.
std::vector<std::string> formats(const std::string& text) {
    static const std::regex kConversion("%[-+ #0-9.]*[a-zA-Z%]");
    std::vector<std::string> out;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), kConversion); it != std::sregex_iterator(); ++it)
        out.push_back(it->str());
    return out;
}

// Reads and parses the table before each test. A parse error is a fatal failure in SetUp, so the
// test body does not run on a broken table.
class LanguageTable : public ::testing::Test {
protected:
    void SetUp() override {
        // The table is a wxString; it is turned into UTF-8 bytes so that the non-ASCII English
        // texts compare byte for byte with the literals in kKeys.
        const wxScopedCharBuffer utf8 = Globals::languageTable().utf8_str();
        table.assign(utf8.data(), utf8.length());
        std::string error;
        sections = parseTable(table, &error);
        ASSERT_EQ(error, "");
    }
    std::string table;
    std::vector<Section> sections;
};

}  // namespace

// Each position must hold the expected code, with no repeated key, no empty text and every key of
// kKeys. Keys that kKeys does not list are allowed.
TEST_F(LanguageTable, HasTheSevenSectionsInOrderEachWithEveryKeyOnce) {
    ASSERT_EQ(sections.size(), kLanguages.size());
    for (size_t i = 0; i < sections.size(); ++i) {
        const Section& s = sections[i];
        EXPECT_EQ(s.language, kLanguages[i]);
        std::set<std::string> seen;
        for (const auto& [key, text] : s.lines) {
            EXPECT_TRUE(seen.insert(key).second) << s.language << " repeats " << key;
            EXPECT_FALSE(text.empty()) << s.language << " " << key;
        }
        for (const auto& [key, english] : kKeys) EXPECT_TRUE(seen.count(key)) << s.language << " lacks " << key;
    }
}

// A key whose English text in kKeys is empty only has to exist. A key that kKeys does not list is
// not checked here.
TEST_F(LanguageTable, EnglishTextsAreTheFixedOnes) {
    for (const auto& [key, text] : sections[0].lines) {
        auto it = kKeys.find(key);
        if (it != kKeys.end() && !it->second.empty()) {
            EXPECT_EQ(text, it->second) << key;
        }
    }
}

// A translation whose conversions differ from the English text would read the
// wrong arguments when it is formatted.
TEST_F(LanguageTable, EveryTranslationKeepsTheFormatConversions) {
    // If a translated key is missing from the English section, english[key] inserts an empty list.
    // A text with conversions under such a key then fails.
    std::map<std::string, std::vector<std::string>> english;
    for (const auto& [key, text] : sections[0].lines) english[key] = formats(text);
    for (const Section& s : sections)
        for (const auto& [key, text] : s.lines) EXPECT_EQ(formats(text), english[key]) << s.language << " " << key;
}

TEST_F(LanguageTable, TranslationsAreWrittenOut) {
    // A key missing from English compares against an inserted empty string, which never equals a
    // text that the first test requires to be non-empty.
    std::map<std::string, std::string> english(sections[0].lines.begin(), sections[0].lines.end());
    for (size_t i = 1; i < sections.size(); ++i) {
        size_t same = 0;
        for (const auto& [key, text] : sections[i].lines) same += text == english[key];
        // names and a few short words may stay the same; the rest must not
        EXPECT_LE(same, 6u) << sections[i].language;
    }
}

// The XRC translation replaces keys in line order, so a key that lies inside a
// longer key must come after it, or it would cut the longer one apart.
TEST_F(LanguageTable, KeysInsideLongerKeysComeAfterThem) {
    // Compares every ordered pair of lines in a section: for i before j, the earlier key must not
    // occur inside the later one. Example: ASSIGN_BUTTON_LABEL before UNASSIGN_BUTTON_LABEL fails,
    // because replacing the shorter key first would leave "UN" in front of its translated text.
    for (const Section& s : sections)
        for (size_t i = 0; i < s.lines.size(); ++i)
            for (size_t j = i + 1; j < s.lines.size(); ++j)
                EXPECT_EQ(s.lines[j].first.find(s.lines[i].first), std::string::npos)
                    << s.language << ": " << s.lines[i].first << " comes before " << s.lines[j].first;
}

// Texts that label the XRC document are put into it unchanged, so they must not
// carry XML markup characters.
TEST_F(LanguageTable, TextsCarryNoXmlMarkup) {
    for (const Section& s : sections)
        for (const auto& [key, text] : s.lines) {
            if (key == "LATENCY_GRAPH_TITLE") continue;  // drawn by code, never in the document
            // Looks for '<', '>', '&' and the double quote; a single quote passes.
            EXPECT_EQ(text.find_first_of("<>&\""), std::string::npos) << s.language << " " << key;
        }
}
