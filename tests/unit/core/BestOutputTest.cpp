/*
 * Checks how BestOutput shows a message: chooseBox derives a box style and the shown text from an
 * upper-case prefix, and Output on a console ends each text with exactly one line feed.
 */
#include <gtest/gtest.h>

#include <wx/defs.h>

#include "manager/core/BestOutput.h"

// Without a console a message becomes a box whose icon its prefix chooses.
TEST(BestOutput, BoxStyleAndTextFromThePrefix) {
    struct Case {
        const char* text;
        long style;
        const char* shown;
    };
    const Case cases[] = {
        {"ERROR: word", wxOK | wxICON_ERROR, "word"},
        {"ERROR:word", wxOK | wxICON_ERROR, "word"},
        {"WARN:  careful", wxOK | wxICON_WARNING, "careful"},
        {"WARNING: careful: twice", wxOK | wxICON_WARNING, "careful: twice"},
        {"INFO:", wxOK | wxICON_INFORMATION, ""},
        {"Error: mixed case", wxOK | wxICON_NONE, "Error: mixed case"},
        {"plain text", wxOK | wxICON_NONE, "plain text"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // Only upper-case prefixes count; the prefix and the spaces after its colon are dropped,
        // so "WARN:  careful" shows "careful".
        long style = 0;
        wxString shown;
        BestOutput::chooseBox(c.text, style, shown);
        EXPECT_EQ(style, c.style);
        EXPECT_EQ(shown, c.shown);
    }
}

// On a console the text is printed with exactly one line end.
TEST(BestOutput, ConsoleOutputEndsWithOneLineEnd) {
    // hasConsole is global state, so it is restored at the end.
    const bool saved = hasConsole;
    hasConsole = true;
    BestOutput out;
    testing::internal::CaptureStdout();
    out.Output("one");
    out.Output("two\n");
    out.Output(wxString::FromUTF8("drei ü"));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "one\ntwo\ndrei ü\n");
    hasConsole = saved;
}
