#pragma once
// Splits script text into tokens. A pure function of the text: any bytes give
// tokens or a ScriptError naming the line, never more.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "script/Value.h"

namespace script {

enum class Tok : uint8_t {
    End,
    Ident,
    Number,  // `number` holds the value with its kind (int, long, double...)
    String,  // `text` holds the raw text between the quotes (escapes undone later)
    Char,    // `number` holds the character
    Op,      // `text` holds the operator or punctuation
};

struct Token {
    Tok type = Tok::End;
    // The first token of its line, outside any ( ) or [ ]: a statement that is
    // complete before it ends there.
    bool startsLine = false;
    int line = 1;
    std::string text;
    Value number;
};

class Lexer {
public:
    // `where` names the evaluation in error texts.
    // `budget` bounds the memory of the tokens: a larger script is refused while
    // it is read, before its tokens fill the memory.
    Lexer(std::string_view source, std::string where, int firstLine = 1, size_t budget = SIZE_MAX);
    // The memory the tokens of the last tokens() hold.
    size_t bytes() const { return bytes_; }
    // `enclosed`: the text stands inside brackets (the expression of a string's
    // ${...}), where a newline ends nothing.
    std::vector<Token> tokens(bool enclosed = false);

private:
    [[noreturn]] void fail(const std::string& message) const;
    void skipSpace();
    Token number();
    Token quoted();
    Token character();

    std::string_view src_;
    std::string where_;
    size_t pos_ = 0;
    int line_;
    size_t budget_;
    size_t bytes_ = 0;
    // skipSpace passed a line's end; one inside a /* */ comment ends no line
    bool newline_ = false;
};

// Undoes the escapes of a string or character literal's raw text.
// Throws a message (without place) on a bad escape.
std::string unescape(std::string_view raw);

}  // namespace script
