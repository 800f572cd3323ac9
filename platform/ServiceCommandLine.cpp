/*
 * Converts a Windows-form service command line into the argument vector a started program
 * receives, and an argument vector into a systemd ExecStart= value. systemdExecStart takes words
 * in the shape splitCommandLine returns, with the first word treated as the program path. Neither
 * function keeps any state.
 */
#include "platform/ServiceCommandLine.h"

#include <cstdio>

namespace platform::scm {

std::vector<std::string> splitCommandLine(const std::string& commandLine) {
    std::vector<std::string> words;
    const size_t n = commandLine.size();
    size_t i = 0;
    auto blank = [](char c) { return c == ' ' || c == '\t'; };
    while (i < n && blank(commandLine[i])) ++i;
    // An empty or all-blank line gives no words at all, not an empty program name.
    if (i == n) return words;

    // The program name: no escapes, a leading quote runs to the next quote.
    std::string program;
    if (commandLine[i] == '"') {
        ++i;
        while (i < n && commandLine[i] != '"') program += commandLine[i++];
        // Without a closing quote, the name runs to the end of the line.
        if (i < n) ++i;  // the closing quote
        // Anything glued to the closing quote still belongs to the name.
        while (i < n && !blank(commandLine[i])) program += commandLine[i++];
    } else {
        while (i < n && !blank(commandLine[i])) program += commandLine[i++];
    }
    // The name is pushed even when empty, so a line starting with "" still yields one word.
    words.push_back(program);

    std::string word;
    // inWord records that a word has begun even if it holds nothing yet, so a lone "" between
    // blanks yields one empty word.
    bool inWord = false;
    bool quoted = false;
    while (i < n) {
        const char c = commandLine[i];
        if (c == '\\') {
            size_t slashes = 0;
            while (i < n && commandLine[i] == '\\') ++slashes, ++i;
            if (i < n && commandLine[i] == '"') {
                // Three backslashes before a quote give one backslash and a literal quote; four
                // give two backslashes and leave the quote to toggle quoting.
                word.append(slashes / 2, '\\');
                if (slashes % 2 == 1) {
                    word += '"';
                    ++i;
                }
                // An even count leaves the quote to act below.
            } else {
                word.append(slashes, '\\');
            }
            inWord = true;
            // continue skips the ++i below, because the inner loop has already moved i past the
            // backslashes and any escaped quote.
            continue;
        }
        if (c == '"') {
            quoted = !quoted;
            inWord = true;
        } else if (blank(c) && !quoted) {
            if (inWord) words.push_back(word);
            word.clear();
            inWord = false;
        } else {
            word += c;
            inWord = true;
        }
        ++i;
    }
    // A trailing word is pushed even when a quote is still open at the end.
    if (inWord) words.push_back(word);
    return words;
}

namespace {

bool isControl(unsigned char c) { return c < 0x20 || c == 0x7f; }

}  // namespace

std::optional<std::string> systemdExecStart(const std::vector<std::string>& words) {
    if (words.empty() || words[0].empty() || words[0][0] != '/') return std::nullopt;
    std::string out;
    bool first = true;
    for (const std::string& word : words) {
        if (!first) out += ' ';
        out += '"';
        for (const char ch : word) {
            const auto c = static_cast<unsigned char>(ch);
            // In the program path these characters are refused instead of escaped, so the whole
            // result is nullopt.
            if (first && (ch == '"' || ch == '\\' || ch == '\'' || isControl(c))) return std::nullopt;
            if (ch == '%') {
                out += "%%";
            } else if (ch == '$' && !first) {
                out += "$$";
            } else if (ch == '\\' || ch == '"') {
                out += '\\';
                out += ch;
            } else if (ch == '\n') {
                out += "\\n";
            } else if (ch == '\t') {
                out += "\\t";
            } else if (isControl(c)) {
                char hex[8];
                std::snprintf(hex, sizeof hex, "\\x%02x", c);
                out += hex;
            } else {
                out += ch;
            }
        }
        out += '"';
        first = false;
    }
    return out;
}

}  // namespace platform::scm
