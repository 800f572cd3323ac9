// The dialog scripts' tokenizer against the toolkit's own, side by side: the same
// answers and tokens, call for call, over a table of texts and delimiter lists,
// in the C locale and in the program's own (C.UTF-8), where more characters are
// white space; and each character of the text looked at once, however long the
// run of delimiters before a token or the list of delimiters.

#include <gtest/gtest.h>
#include <wx/tokenzr.h>

#include <clocale>
#include <functional>
#include <string>
#include <vector>

#include "manager/admin/AdminText.h"
#include "manager/admin/ScriptTokenizer.h"

namespace {

struct Row {
    const char* name;
    std::string text;  // UTF-8, as the script hands it over
    std::string delimiters;
};

const std::vector<Row> kRows = {
    {"empty text", "", ":"},
    {"empty text, white-space delimiter", "", " "},
    {"empty text, no delimiters", "", ""},
    {"one delimiter", ":", ":"},
    {"two delimiters", "::", ":"},
    {"three delimiters", ":::", ":"},
    {"one space", " ", " "},
    {"spaces only", "    ", " "},
    {"one character", "x", ":"},
    {"leading, doubled and trailing", ":a::b:", ":"},
    {"empty tokens inside", "a,b,,c,", ","},
    {"two trailing delimiters", "a,,", ","},
    {"spaces around and between", "  a  b  ", " "},
    {"white-space list", "a\tb\r\n c\n\nd ", " \t\r\n"},
    {"lines", "\n\nline1\n\nline2\n", "\n"},
    {"CRLF lines", "one\r\ntwo\r\n\r\nthree", "\r\n"},
    {"tab alone", "\ta\t\tb", "\t"},
    {"white space mixed with a comma", "a, b ,, c ", " ,"},
    {"comma list on spaced text", " a , b ", ","},
    {"a delimiter named twice", "a;b:c;;", ":;:"},
    {"no delimiters", "a b:c", ""},
    {"no delimiters, empty text", "", ""},
    {"two-byte delimiter", "a\xc3\xa9" "b\xc3\xa9\xc3\xa9", "\xc3\xa9"},
    {"four-byte delimiter", "x\xf0\x9f\x98\x80y\xf0\x9f\x98\x80\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
    {"multibyte text, ASCII delimiter", "h\xc3\xa9llo,w\xc3\xb6rld,\xf0\x9f\x98\x80,", ","},
    {"arrows as delimiters", "a\xe2\x86\x92" "b\xe2\x86\x90" "c\xe2\x86\x90", "\xe2\x86\x90\xe2\x86\x92"},
    {"Latin-1 and higher mixed", "1\xc2\xa7" "2\xe2\x82\xac" "3\xc2\xa7\xe2\x82\xac" "4", "\xe2\x82\xac\xc2\xa7"},
    {"no-break space", "a\xc2\xa0\xc2\xa0" "b", "\xc2\xa0"},
    {"ideographic space", "\xe3\x80\x80" "a\xe3\x80\x80\xe3\x80\x80" "b", "\xe3\x80\x80"},
    {"ideographic space and ASCII space", " a\xe3\x80\x80 b ", " \xe3\x80\x80"},
    {"line separator", "a\xe2\x80\xa8\xe2\x80\xa8" "b", "\xe2\x80\xa8"},
    {"NUL delimiter", std::string("a\0b\0\0c", 7), std::string("\0", 1)},
    {"NUL in text", std::string("a\0b:c", 5), ":"},
    {"replacement of a bad byte", "a\xff:b", "\xff"},
};

// A script's calls, recorded as "H1"/"H0" for an answer and "[token]" for a token.
struct Calls {
    std::function<bool()> has;
    std::function<wxString()> next;
};

using Pattern = std::vector<std::string> (*)(Calls&, size_t);

// The tokens while it says there are more (as the dialogs' scripts loop).
std::vector<std::string> askingFirst(Calls& c, size_t limit) {
    std::vector<std::string> out;
    for (size_t i = 0; i <= limit; ++i) {
        const bool more = c.has();
        out.push_back(more ? "H1" : "H0");
        if (!more) break;
        out.push_back("[" + AdminText::toText(c.next()) + "]");
    }
    return out;
}

// Tokens taken without asking, past the end, then the answer.
std::vector<std::string> takingOnly(Calls& c, size_t limit) {
    std::vector<std::string> out;
    for (size_t i = 0; i < limit + 2; ++i) out.push_back("[" + AdminText::toText(c.next()) + "]");
    out.push_back(c.has() ? "H1" : "H0");
    return out;
}

// Asked twice before each token, past the end.
std::vector<std::string> askingTwice(Calls& c, size_t limit) {
    std::vector<std::string> out;
    for (size_t i = 0; i < limit + 2; ++i) {
        out.push_back(c.has() ? "H1" : "H0");
        out.push_back(c.has() ? "H1" : "H0");
        out.push_back("[" + AdminText::toText(c.next()) + "]");
    }
    return out;
}

// Sets LC_CTYPE for the scope, as the program sets it.
class CharacterLocale {
public:
    explicit CharacterLocale(const char* name) : before_(std::setlocale(LC_CTYPE, nullptr)) {
        ok_ = std::setlocale(LC_CTYPE, name) != nullptr;
    }
    ~CharacterLocale() { std::setlocale(LC_CTYPE, before_.c_str()); }
    bool ok() const { return ok_; }

private:
    std::string before_;
    bool ok_ = false;
};

}  // namespace

TEST(ScriptTokenizer, GivesTheToolkitsTokensCallForCall) {
    for (const char* locale : {"C", "C.UTF-8"}) {
        CharacterLocale scope(locale);
        ASSERT_TRUE(scope.ok()) << locale;
        for (const Row& row : kRows) {
            for (const Pattern pattern : {askingFirst, takingOnly, askingTwice}) {
                SCOPED_TRACE(std::string(locale) + ": " + row.name);
                const wxString text = AdminText::fromUtf8(row.text), delimiters = AdminText::fromUtf8(row.delimiters);
                wxStringTokenizer theirs(text, delimiters);
                ScriptTokenizer ours(text, delimiters);
                Calls theirCalls{[&] { return theirs.HasMoreTokens(); }, [&] { return theirs.GetNextToken(); }};
                Calls ourCalls{[&] { return ours.hasMoreTokens(); }, [&] { return ours.nextToken(); }};
                const std::vector<std::string> expected = pattern(theirCalls, text.length());
                EXPECT_EQ(pattern(ourCalls, text.length()), expected);
                EXPECT_LE(ours.examined(), text.length());
            }
        }
    }
}

// The toolkit's tokenizer took a second for one token after 40,000 spaces, and
// compared each character with every delimiter: here each character is looked at
// once, whatever the length of the run or of the list.
TEST(ScriptTokenizer, LooksAtEachCharacterOnce) {
    const size_t n = 200'000;
    std::wstring manyDelimiters;  // as many distinct characters past U+FFFF, and a comma
    for (size_t i = 0; i < n; ++i) manyDelimiters.push_back(static_cast<wchar_t>(0x10000 + i));
    manyDelimiters.push_back(L',');
    struct Case {
        const char* name;
        wxString text;
        wxString delimiters;
        size_t tokens;
        wxString last;
    };
    const std::vector<Case> cases = {
        {"spaces before a token", wxString(' ', n) + "x", " ", 1, "x"},
        {"spaces before and after a token", wxString(' ', n) + "x" + wxString(' ', n), " \t", 1, "x"},
        {"colons before a token", wxString(':', n) + "x", ":", n + 1, "x"},
        {"a long list of delimiters", wxString('9', n) + "," + wxString('9', n), manyDelimiters, 2, wxString('9', n)},
        {"a long list, one far delimiter", wxString('9', n) + wxString(manyDelimiters[n - 1]) + "9", manyDelimiters,
         2, "9"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptTokenizer t(c.text, c.delimiters);
        size_t tokens = 0;
        wxString last;
        while (t.hasMoreTokens()) {
            last = t.nextToken();
            ++tokens;
            ASSERT_LE(tokens, c.tokens);
            // checked as it goes: a tokenizer that looks again fails here, not after
            // minutes of looking
            ASSERT_LE(t.examined(), c.text.length());
        }
        EXPECT_EQ(tokens, c.tokens);
        EXPECT_TRUE(last == c.last);
        EXPECT_EQ(t.examined(), c.text.length());
        for (int i = 0; i < 3; ++i) {
            EXPECT_FALSE(t.hasMoreTokens());
            EXPECT_TRUE(t.nextToken().empty());
        }
        EXPECT_EQ(t.examined(), c.text.length());
    }
}
