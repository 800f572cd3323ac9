#pragma once
// The string tokenizer of the dialog scripts (their "wxStringTokenizer"): the
// tokens the toolkit's tokenizer gives in its default mode, found in time linear in
// the text and the delimiters. The toolkit's own compares each character with
// every delimiter, and between two tokens looks over the whole run of delimiters
// ahead once for each of them: a hub's text held the desktop for hours inside one
// call, where the run's step bound could not stop it.
//
// Default mode: when every delimiter is white space (none counts as all), runs of
// delimiters separate tokens and no token is empty (as strtok does); otherwise each
// delimiter ends a token, empty ones included, and a trailing delimiter gives no
// empty token after it (a text of delimiters alone gives one empty token).
//
// Used on the run's thread only, held as a handle of the run; its copy of the text
// counts against the run's memory bound for as long as it is held.

#include <wx/string.h>

#include <bitset>
#include <cstdint>
#include <string>
#include <vector>

class ScriptTokenizer {
public:
    ScriptTokenizer(const wxString& text, const wxString& delimiters);

    // Whether nextToken has a token to give. Looks ahead once per token however
    // often it is asked.
    bool hasMoreTokens();
    // The next token; empty when there is none.
    wxString nextToken();

    // The characters of the text looked at so far, each at most once: what the run
    // counts as read.
    uint64_t examined() const { return examined_; }

    // What it holds beyond its own size (its copy of the text above all): what the
    // run's memory bound counts while the script holds it.
    size_t heldBytes() const { return text_.capacity() * sizeof(wchar_t) + high_.capacity() * sizeof(uint32_t); }

private:
    bool isDelimiter(wchar_t c);

    std::wstring text_;
    // Delimiters below 256 by bit; the others sorted, each once.
    std::bitset<256> low_;
    std::vector<uint32_t> high_;
    bool strtok_ = false;
    size_t pos_ = 0;
    // Every character in [pos_, skipped_) is a delimiter; when `found_`, the one at
    // skipped_ is not.
    size_t skipped_ = 0;
    bool found_ = false;
    uint64_t examined_ = 0;
};
