/*
 * Turns script source text into a vector of tokens (identifiers, numbers, strings, characters and
 * operators) that ends in an End token, each token carrying its line and a flag telling whether it
 * starts a statement line. tokens() drives the scan: skipSpace consumes blanks and comments and
 * reports line breaks through newline_, then one character picks number, quoted, character, a
 * back-ticked name or operator matching. push keeps a stack of open brackets to set startsLine.
 * String tokens keep their text as written; unescape turns escapes into bytes and throws a
 * std::string message, which character() turns into an error with a location.
 */
#include "script/Lexer.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <limits>

#include "script/ScriptError.h"

namespace script {

namespace {

// ASCII letters only: a byte of 0x80 or more never starts a name, so it reaches operator matching
// and fails there as "unexpected byte 0x..".
bool isIdentStart(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isIdentChar(char c) { return isIdentStart(c) || isDigit(c); }
// Returns -1 for anything that is not a hex digit; number() compares the result with the base, so
// the same test serves binary ("0b102" stops before the "2") and hex.
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Tried longest first in tokens(), so "<<=" is never read as "<<" followed by "=", and "..", a
// two-character entry, wins over ".".
const char* const kOps3[] = {"<<=", ">>="};
const char* const kOps2[] = {":=", "::", "==", "!=", "<=", ">=", "&&", "||", "++", "--", "+=", "-=",
                             "*=", "/=", "%=", "<<", ">>", "&=", "|=", "^=", ".."};
const char kOps1[] = "+-*/%<>=!&|^~?:;,.()[]{}";

// Printable ASCII is shown quoted and anything else as a hex byte, so an error message never
// carries a raw control byte or half of a UTF-8 sequence.
std::string describe(char c) {
    unsigned char u = static_cast<unsigned char>(c);
    char buf[16];
    if (u >= 0x20 && u < 0x7f) std::snprintf(buf, sizeof buf, "'%c'", c);
    else std::snprintf(buf, sizeof buf, "byte 0x%02x", u);
    return buf;
}

}  // namespace

Lexer::Lexer(std::string_view source, std::string where, int firstLine, size_t budget)
    : src_(source), where_(std::move(where)), line_(firstLine), budget_(budget) {}

[[noreturn]] static void scriptTooLarge(const std::string& where, int line, size_t budget) {
    throw ScriptLimitError(where + ":" + std::to_string(line),
                           "the script is too large for the memory limit of the script run (" +
                               std::to_string(budget) + " bytes left for its text and syntax tree)");
}

void Lexer::fail(const std::string& message) const {
    throw ScriptError(where_ + ":" + std::to_string(line_), message);
}

// newline_ is only ever set here; tokens() clears it before each call, so it says whether a line
// break lay between two tokens. A "//" or "#" comment stops before its '\n', so that break is
// still counted on the next pass.
void Lexer::skipSpace() {
    while (pos_ < src_.size()) {
        char c = src_[pos_];
        if (c == '\n') {
            ++line_;
            ++pos_;
            newline_ = true;
        } else if (c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v') {
            ++pos_;
        } else if (c == '/' && pos_ + 1 < src_.size() && src_[pos_ + 1] == '/') {
            while (pos_ < src_.size() && src_[pos_] != '\n') ++pos_;
        } else if (c == '#') {
            // a line comment, as is a first line "#!..." naming the interpreter
            while (pos_ < src_.size() && src_[pos_] != '\n') ++pos_;
        } else if (c == '/' && pos_ + 1 < src_.size() && src_[pos_ + 1] == '*') {
            int startLine = line_;
            pos_ += 2;
            while (true) {
                if (pos_ + 1 >= src_.size()) {
                    line_ = startLine;
                    fail("unterminated comment");
                }
                if (src_[pos_] == '*' && src_[pos_ + 1] == '/') {
                    pos_ += 2;
                    break;
                }
                if (src_[pos_] == '\n') ++line_;
                ++pos_;
            }
        } else {
            break;
        }
    }
}

// Reads an integer or floating literal starting at pos_. A "0x" or "0b" prefix sets the base;
// decimals may take a fraction and an exponent. An exponent letter with no digits after it is
// given back, so "1e" then fails below as a bad literal.
Token Lexer::number() {
    Token t;
    t.type = Tok::Number;
    t.line = line_;
    size_t start = pos_;
    int base = 10;
    if (src_[pos_] == '0' && pos_ + 1 < src_.size() && (src_[pos_ + 1] == 'x' || src_[pos_ + 1] == 'X')) {
        base = 16;
        pos_ += 2;
    } else if (src_[pos_] == '0' && pos_ + 1 < src_.size() && (src_[pos_ + 1] == 'b' || src_[pos_ + 1] == 'B')) {
        base = 2;
        pos_ += 2;
    }
    size_t digitsStart = pos_;
    bool isFloat = false;
    if (base == 10) {
        while (pos_ < src_.size() && isDigit(src_[pos_])) ++pos_;
        // "1..5" is a range, not the number "1."
        if (pos_ + 1 < src_.size() && src_[pos_] == '.' && isDigit(src_[pos_ + 1])) {
            isFloat = true;
            ++pos_;
            while (pos_ < src_.size() && isDigit(src_[pos_])) ++pos_;
        }
        if (pos_ < src_.size() && (src_[pos_] == 'e' || src_[pos_] == 'E')) {
            size_t save = pos_;
            ++pos_;
            if (pos_ < src_.size() && (src_[pos_] == '+' || src_[pos_] == '-')) ++pos_;
            if (pos_ < src_.size() && isDigit(src_[pos_])) {
                isFloat = true;
                while (pos_ < src_.size() && isDigit(src_[pos_])) ++pos_;
            } else {
                pos_ = save;
            }
        }
    } else {
        while (pos_ < src_.size() && hexValue(src_[pos_]) >= 0 && hexValue(src_[pos_]) < base) ++pos_;
        if (pos_ == digitsStart) fail("number without digits");
    }
    std::string digits(src_.substr(digitsStart, pos_ - digitsStart));
    // a leading zero makes an integer octal, as in C++ (012 is 10)
    if (base == 10 && !isFloat && digits.size() > 1 && digits[0] == '0') {
        for (char c : digits)
            if (c > '7') fail("bad octal literal '" + digits + "'");
        base = 8;
    }
    // Suffixes: u, l, ll in any order and case; f or l after a floating number.
    bool isUnsigned = false;
    int longs = 0;
    bool floatSuffix = false;
    // Each suffix letter is taken at most as often as allowed: one 'u', never on a float; two 'l';
    // one 'f', only on a decimal and only before any 'u' or 'l'. "10f" becomes the double 10.0,
    // and "10uL" is unsigned with one long.
    while (pos_ < src_.size()) {
        char c = src_[pos_];
        if (!isFloat && (c == 'u' || c == 'U') && !isUnsigned) {
            isUnsigned = true;
        } else if ((c == 'l' || c == 'L') && longs < 2) {
            ++longs;
        } else if ((c == 'f' || c == 'F') && (isFloat || base == 10) && !floatSuffix && longs == 0 && !isUnsigned) {
            floatSuffix = true;
            isFloat = true;
        } else {
            break;
        }
        ++pos_;
    }
    // A letter, digit or '_' right after the literal, such as the second 'u' in "1uu", makes it an
    // error that quotes the text up to and including that character.
    if (pos_ < src_.size() && isIdentChar(src_[pos_]))
        fail("bad number literal '" + std::string(src_.substr(start, pos_ + 1 - start)) + "'");
    // Suffix letters are cut off before strtod: "1.5f" is read as "1.5". Every float is a double,
    // whatever its suffix.
    if (isFloat) {
        std::string text(src_.substr(start, pos_ - start));
        while (!text.empty() && !isDigit(text.back())) text.pop_back();
        t.number = Value(std::strtod(text.c_str(), nullptr));
        return t;
    }
    // Integer: the value must fit 64 bits.
    unsigned long long v = 0;
    // The test ensures v * base + d cannot pass 2^64 - 1, so "18446744073709551616" fails instead
    // of wrapping.
    for (char c : digits) {
        unsigned d = static_cast<unsigned>(hexValue(c));
        if (v > (std::numeric_limits<unsigned long long>::max() - d) / base)
            fail("integer literal too large: " + std::string(src_.substr(start, pos_ - start)).substr(0, 40));
        v = v * base + d;
    }
    // The first type that holds the value, as C++ chooses it.
    const bool decimal = base == 10;
    // A decimal without 'u' goes from int straight to long, while hex, octal, binary or 'u' may
    // stop at unsigned: 4294967295 is a long, 0xffffffff an unsigned. "1ul" skips every earlier
    // test and becomes unsigned long, as does any decimal above 0x7fffffffffffffff.
    if (!isUnsigned && longs == 0 && v <= 0x7fffffffULL) t.number = Value(static_cast<int>(v));
    else if (longs == 0 && (isUnsigned || !decimal) && v <= 0xffffffffULL) t.number = Value(static_cast<unsigned>(v));
    else if (!isUnsigned && v <= 0x7fffffffffffffffULL) t.number = Value(static_cast<long>(v));
    else t.number = Value(static_cast<unsigned long>(v));
    return t;
}

// Keeps the text between the quotes as written, escapes and "${...}" included. A backslash skips
// the next character, so \" does not end the string. t.line is the line of the opening quote and
// is restored for the error.
Token Lexer::quoted() {
    Token t;
    t.type = Tok::String;
    t.line = line_;
    ++pos_;
    size_t start = pos_;
    int braces = 0;  // inside ${...} a quote does not end the string
    while (true) {
        if (pos_ >= src_.size()) {
            line_ = t.line;
            fail("unterminated string");
        }
        char c = src_[pos_];
        if (c == '\\') {
            pos_ += 2;
            continue;
        }
        if (c == '\n') ++line_;
        // "${" opens an interpolation and each '}' closes one; while one is open, a quote starts a
        // nested string that is skipped whole, so "a${f("x")}b" is one token.
        if (c == '$' && pos_ + 1 < src_.size() && src_[pos_ + 1] == '{') {
            ++braces;
            pos_ += 2;
            continue;
        }
        if (braces > 0 && c == '}') --braces;
        if (c == '"' && braces == 0) break;
        if (c == '"' && braces > 0) {
            // a string inside an interpolation: skip it whole
            ++pos_;
            while (pos_ < src_.size() && src_[pos_] != '"') {
                if (src_[pos_] == '\\') ++pos_;
                else if (src_[pos_] == '\n') ++line_;
                ++pos_;
            }
            if (pos_ >= src_.size()) {
                line_ = t.line;
                fail("unterminated string");
            }
        }
        ++pos_;
    }
    // The text excludes both quotes; pos_ then steps past the closing one.
    t.text = std::string(src_.substr(start, pos_ - start));
    ++pos_;
    return t;
}

Token Lexer::character() {
    Token t;
    t.type = Tok::Char;
    t.line = line_;
    ++pos_;
    size_t start = pos_;
    while (pos_ < src_.size() && src_[pos_] != '\'' && src_[pos_] != '\n') {
        if (src_[pos_] == '\\') ++pos_;
        ++pos_;
    }
    if (pos_ >= src_.size() || src_[pos_] != '\'') fail("unterminated character literal");
    std::string text;
    try {
        text = unescape(src_.substr(start, pos_ - start));
    } catch (const std::string& m) {
        fail(m);
    }
    ++pos_;
    if (text.size() != 1) fail("a character literal holds one character");
    t.number = Value::character(text[0]);
    return t;
}

// With enclosed set, the outermost level counts as being inside a round bracket, so none of its
// tokens starts a line; otherwise the first token does, since fresh starts true.
std::vector<Token> Lexer::tokens(bool enclosed) {
    std::vector<Token> out;
    // The open brackets, innermost last: true for a brace, whose statements end
    // at a newline, false for a round or square bracket, inside which a
    // newline is space. One bit a bracket: far less than the tokens' own room.
    std::vector<bool> open;
    bool fresh = true;  // a line begins before the next token
    bytes_ = 0;
    size_t texts = 0;  // characters of tokens too long for a string's own room
    // Each token is checked against the budget before the vector grows: the
    // vector's next size, its old buffer and the texts must fit.
    auto room = [&](const Token& t) {
        if (t.text.size() > 15) texts += t.text.size() + 1;
        if (out.size() == out.capacity()) {
            const size_t grown = std::max<size_t>(out.capacity() * 2, 8);
            if ((grown + out.capacity()) * sizeof(Token) + texts > budget_) scriptTooLarge(where_, line_, budget_);
            out.reserve(grown);
        }
    };
    auto push = [&](Token t) {
        room(t);
        // A token starts a line only after a line break, and only if the innermost open bracket is
        // a brace. A closing bracket pops whatever opened last, and one with nothing open is
        // ignored.
        t.startsLine = fresh && (open.empty() ? !enclosed : open.back());
        fresh = false;
        if (t.type == Tok::Op && t.text.size() == 1) {
            const char c = t.text[0];
            if (c == '{' || c == '(' || c == '[') open.push_back(c == '{');
            else if ((c == '}' || c == ')' || c == ']') && !open.empty()) open.pop_back();
        }
        out.push_back(std::move(t));
    };
    while (true) {
        newline_ = false;
        skipSpace();
        fresh = fresh || newline_;
        if (pos_ >= src_.size()) break;
        char c = src_[pos_];
        if (isIdentStart(c)) {
            Token t;
            t.type = Tok::Ident;
            t.line = line_;
            size_t start = pos_;
            while (pos_ < src_.size() && isIdentChar(src_[pos_])) ++pos_;
            t.text = std::string(src_.substr(start, pos_ - start));
            push(std::move(t));
            continue;
        }
        // A leading dot begins a number only where an operand is expected: at the start or after
        // an operator other than ")" or "]". So "x = .5" holds a number, while "a.5" and "v[0].5"
        // keep "." as an operator.
        if (isDigit(c) || (c == '.' && pos_ + 1 < src_.size() && isDigit(src_[pos_ + 1]) &&
                           (out.empty() || out.back().type == Tok::Op) &&
                           !(out.size() && out.back().text == ")") && !(out.size() && out.back().text == "]"))) {
            if (c == '.') {
                // ".5"
                Token t;
                t.type = Tok::Number;
                t.line = line_;
                size_t start = pos_++;
                while (pos_ < src_.size() && isDigit(src_[pos_])) ++pos_;
                t.number = Value(std::strtod(std::string(src_.substr(start, pos_ - start)).c_str(), nullptr));
                push(std::move(t));
                continue;
            }
            push(number());
            continue;
        }
        if (c == '"') {
            push(quoted());
            continue;
        }
        if (c == '\'') {
            push(character());
            continue;
        }
        // Any one to three characters without whitespace become an Ident token with that text, for
        // example `<<=`. A missing closing back tick leaves the name empty and fails.
        if (c == '`') {
            // `+`: the operator as a function, named by its text
            size_t end = src_.find('`', pos_ + 1);
            std::string_view name = end == std::string_view::npos ? std::string_view() : src_.substr(pos_ + 1, end - pos_ - 1);
            if (name.empty() || name.size() > 3 || name.find_first_of(" \t\r\n") != std::string_view::npos)
                fail("an operator between back ticks, such as `+`, expected");
            Token t;
            t.type = Tok::Ident;
            t.line = line_;
            t.text = std::string(name);
            pos_ = end + 1;
            push(std::move(t));
            continue;
        }
        Token t;
        t.type = Tok::Op;
        t.line = line_;
        std::string_view rest = src_.substr(pos_);
        bool found = false;
        for (const char* op : kOps3)
            if (!found && rest.substr(0, 3) == op) {
                t.text.assign(rest.data(), 3);
                found = true;
            }
        for (const char* op : kOps2)
            if (!found && rest.substr(0, 2) == op) {
                t.text.assign(rest.data(), 2);
                found = true;
            }
        if (!found) {
            for (const char* p = kOps1; *p; ++p)
                if (*p == c) {
                    t.text.assign(1, c);
                    found = true;
                    break;
                }
        }
        // Characters outside every table, such as '@', '$' outside a string or any non-ASCII byte,
        // end the scan.
        if (!found) fail("unexpected " + describe(c));
        pos_ += t.text.size();
        push(std::move(t));
    }
    // The End token goes through push as well, so its room is checked against the budget too.
    Token end;
    end.type = Tok::End;
    end.line = line_;
    push(std::move(end));
    // Records the vector's real allocation plus the long texts, not just the tokens in use.
    bytes_ = out.capacity() * sizeof(Token) + texts;
    return out;
}

std::string unescape(std::string_view raw) {
    std::string out;
    out.reserve(raw.size());
    for (size_t i = 0; i < raw.size(); ++i) {
        char c = raw[i];
        if (c != '\\') {
            out += c;
            continue;
        }
        if (++i >= raw.size()) throw std::string("backslash at the end of a literal");
        char e = raw[i];
        switch (e) {
            case 'n': out += '\n'; break;
            case 't': out += '\t'; break;
            case 'r': out += '\r'; break;
            case 'a': out += '\a'; break;
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'v': out += '\v'; break;
            case '\\': out += '\\'; break;
            case '"': out += '"'; break;
            case '\'': out += '\''; break;
            case '$': out += '$'; break;
            case '?': out += '?'; break;
            // At most two hex digits are taken, so "\x41B" is 'A' then 'B', and the value is never
            // above 0xff.
            case 'x': {
                unsigned v = 0;
                size_t n = 0;
                while (i + 1 < raw.size() && n < 2 && hexValue(raw[i + 1]) >= 0) {
                    v = v * 16 + static_cast<unsigned>(hexValue(raw[++i]));
                    ++n;
                }
                if (n == 0) throw std::string("\\x without hexadecimal digits");
                out += static_cast<char>(v);
                break;
            }
            case 'u':
            case 'U': {
                size_t want = e == 'u' ? 4 : 8;
                uint32_t cp = 0;
                for (size_t n = 0; n < want; ++n) {
                    if (i + 1 >= raw.size() || hexValue(raw[i + 1]) < 0)
                        throw std::string("\\") + e + " needs " + std::to_string(want) + " hexadecimal digits";
                    cp = cp * 16 + static_cast<uint32_t>(hexValue(raw[++i]));
                }
                if (cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) throw std::string("bad code point in \\u escape");
                if (cp < 0x80) {
                    out += static_cast<char>(cp);
                } else if (cp < 0x800) {
                    out += static_cast<char>(0xc0 | (cp >> 6));
                    out += static_cast<char>(0x80 | (cp & 0x3f));
                } else if (cp < 0x10000) {
                    out += static_cast<char>(0xe0 | (cp >> 12));
                    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
                    out += static_cast<char>(0x80 | (cp & 0x3f));
                } else {
                    out += static_cast<char>(0xf0 | (cp >> 18));
                    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
                    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
                    out += static_cast<char>(0x80 | (cp & 0x3f));
                }
                break;
            }
            default:
                // One to three octal digits; "\101" is 'A', and "\777" (511) is masked to the byte
                // 0xff.
                if (e >= '0' && e <= '7') {
                    unsigned v = static_cast<unsigned>(e - '0');
                    size_t n = 1;
                    while (i + 1 < raw.size() && n < 3 && raw[i + 1] >= '0' && raw[i + 1] <= '7') {
                        v = v * 8 + static_cast<unsigned>(raw[++i] - '0');
                        ++n;
                    }
                    out += static_cast<char>(v & 0xff);
                    break;
                }
                // A printable unknown escape is named in the message, and any other byte is shown
                // as "?".
                throw std::string("unknown escape \\") + (static_cast<unsigned char>(e) >= 0x20 && e != 0x7f ? std::string(1, e) : std::string("?"));
        }
    }
    return out;
}

}  // namespace script
