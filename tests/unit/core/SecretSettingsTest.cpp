// The settings text that leaves the machine keeps no saved password.

#include <gtest/gtest.h>

#include <wx/fileconf.h>
#include <wx/mstream.h>

#include "manager/core/PresavedPasswords.h"
#include "manager/core/SecretSettings.h"

// Each case passes a whole settings text through SecretSettings::masked and compares the UTF-8
// result byte for byte, so the cases fix which values become "***" and also that headers, other
// keys, quotes and line endings pass through unchanged.
TEST(SecretSettings, PasswordValuesAreReplaced) {
    struct Case {
        const char* name;
        std::string in;
        std::string out;
    };
    // Items in the list alternate device key and password: in "HUB1.1201,s3cret,HUB2.7,pw2" the
    // second and fourth items are masked and the first and third kept. The key is matched in any
    // letter case with blanks around it, and the blank after "=" is not kept.
    const Case cases[] = {
        {"pairs keep their device keys", "[General]\nAutoFind=1\nPresavedPasswords=HUB1.1201,s3cret,HUB2.7,pw2\nLanguage=DE\n",
         "[General]\nAutoFind=1\nPresavedPasswords=HUB1.1201,***,HUB2.7,***\nLanguage=DE\n"},
        {"escaped comma and backslash inside a password", "[General]\nPresavedPasswords=H.1,a\\\\,b\\\\\\\\c,H.2,x\n",
         "[General]\nPresavedPasswords=H.1,***,H.2,***\n"},
        {"quoted value with blanks and CRLF endings", "[General]\r\nPresavedPasswords=\"  H.1,  two words\"\r\nX=1\r\n",
         "[General]\r\nPresavedPasswords=\"  H.1,***\"\r\nX=1\r\n"},
        {"a line repeated by hand is masked too",
         "[General]\nPresavedPasswords=H.1,first\nPresavedPasswords=H.1,second\n",
         "[General]\nPresavedPasswords=H.1,***\nPresavedPasswords=H.1,***\n"},
        {"blanks around the key and another letter case", "[General]\n  presavedpasswords = H.9,pw\n",
         "[General]\n  presavedpasswords =H.9,***\n"},
        {"an odd item at the end has no password", "[General]\nPresavedPasswords=H.1,pw,H.2\n",
         "[General]\nPresavedPasswords=H.1,***,H.2\n"},
        {"empty list stays empty", "[General]\nPresavedPasswords=\n", "[General]\nPresavedPasswords=\n"},
        {"other keys, comments and odd lines untouched",
         "; PresavedPasswords are below\n[Hubs]\nSERIAL1=My hub, the big one\nno equals sign\n[General]\nSSLClientCert=/x.pem",
         "; PresavedPasswords are below\n[Hubs]\nSERIAL1=My hub, the big one\nno equals sign\n[General]\nSSLClientCert=/x.pem"},
    };
    // All cases share one expectation, so the trace names the case that failed.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(SecretSettings::masked(wxString::FromUTF8(c.in)).utf8_string(), c.out);
    }
}

// What the store writes for a list with every kind of awkward password reads back
// through the file configuration as the same keys with "***" for each password.
TEST(SecretSettings, MaskedFileReadsBackAsMaskedList) {
    // The list is built by PresavedPasswords::join so the escaping is the store's own; the odd
    // positions are keys (one with a backslash), and the even ones are passwords holding a comma,
    // quotes, variable-like text and a leading blank.
    const wxString list = PresavedPasswords::join({"H\\1.5", "a,b", "H2.6", "\"q\" \\ %PATH% $HOME", "H3.7", " lead"});
    wxMemoryInputStream empty("", 0);
    wxFileConfig written(empty, wxConvUTF8);
    written.Write("/General/PresavedPasswords", list);
    // Saving to memory and copying the bytes gives exactly the text the file configuration would
    // write to disk.
    wxMemoryOutputStream out;
    written.Save(out, wxConvUTF8);
    std::string text(out.GetSize(), '\0');
    out.CopyTo(text.data(), text.size());

    const std::string masked = SecretSettings::masked(wxString::FromUTF8(text)).utf8_string();
    // None of the password fragments may survive anywhere in the masked text.
    EXPECT_EQ(masked.find("a,b"), std::string::npos);
    EXPECT_EQ(masked.find("PATH"), std::string::npos);
    EXPECT_EQ(masked.find("lead"), std::string::npos);
    wxMemoryInputStream in(masked.data(), masked.size());
    wxFileConfig read(in, wxConvUTF8);
    // Expansion is turned off so the value reads back as stored, not with variables replaced.
    read.SetExpandEnvVars(false);
    wxString value;
    ASSERT_TRUE(read.Read("/General/PresavedPasswords", &value));
    // Splitting shows the masked text is still a well-formed list: every key is unchanged,
    // including the escaped backslash, and each password is "***".
    EXPECT_EQ(PresavedPasswords::split(value), (std::vector<wxString>{"H\\1.5", "***", "H2.6", "***", "H3.7", "***"}));
}
