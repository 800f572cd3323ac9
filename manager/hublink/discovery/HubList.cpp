/*
 * Builds, parses and edits the comma-separated host:port lists as plain text, without any name
 * lookup. Entries are compared whole by wrapping both the list and the entry in commas, so "a:1"
 * never matches inside "ba:1". Parsing takes the port after the last colon. whyNotStorable checks
 * host text before it goes into a list, and printable prepares it for a log line.
 */
#include "manager/hublink/discovery/HubList.h"

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "manager/core/Globals.h"

wxString HubList::entryText(const wxString& host, long port) {
    // Brackets are stripped first, so a bracketed host ends up with exactly one pair: "[fd00::1]"
    // with 18574 gives "[fd00::1]:18574", and "hub.local" gives "hub.local:18574".
    const wxString bare = Globals::unbracketedHost(host);
    if (bare.Find(':') == wxNOT_FOUND) return wxString::Format("%s:%ld", bare, port);
    return wxString::Format("[%s]:%ld", bare, port);
}

wxString HubList::bareEntryText(const wxString& host, long port) {
    return wxString::Format("%s:%ld", Globals::unbracketedHost(host), port);
}

std::vector<wxString> HubList::split(const wxString& list) {
    std::vector<wxString> out;
    size_t start = 0;
    // Each comma ends one piece, so "a:1,,b:2" gives three pieces with an empty middle one, and an
    // empty list gives one empty piece.
    while (true) {
        const size_t comma = list.find(',', start);
        if (comma == wxString::npos) {
            out.push_back(list.substr(start));
            return out;
        }
        out.push_back(list.substr(start, comma - start));
        start = comma + 1;
    }
}

bool HubList::parseEntry(const wxString& entry, wxString* host, long* port) {
    if (entry.length() == 22 && entry.Find(':') == wxNOT_FOUND && entry.Find('.') == wxNOT_FOUND) return false;
    // Searching from the right leaves an IPv6 host its own colons: "[fd00::1]:18574" splits just
    // before "18574".
    const int colon = entry.Find(':', true);
    if (colon == wxNOT_FOUND) return false;
    const std::string portText = entry.Mid(static_cast<size_t>(colon) + 1).utf8_string();
    const char* begin = portText.c_str();
    char* end = nullptr;
    errno = 0;
    const long value = std::strtol(begin, &end, 10);
    // strtol accepts leading blanks and a sign; a text without numerals leaves end
    // at begin, a text with anything after the numerals leaves end short of the end.
    if (end == begin || *end != '\0' || errno == ERANGE || value < INT_MIN || value > INT_MAX) return false;
    *host = Globals::unbracketedHost(entry.Left(static_cast<size_t>(colon)));
    *port = value;
    return true;
}

bool HubList::containsEntry(const wxString& list, const wxString& entry) {
    // For example, "a:1,b:2" becomes ",a:1,b:2," and the entry "b:2" is searched for as ",b:2,".
    return ("," + list + ",").Contains("," + entry + ",");
}

wxString HubList::appendEntry(const wxString& list, const wxString& entry) {
    return list.empty() ? entry : list + "," + entry;
}

bool HubList::removeEntry(const wxString& list, const wxString& entry, wxString* result) {
    const wxString text = "," + list + ",";
    const wxString pattern = "," + entry + ",";
    wxString out;
    bool replaced = false;
    size_t pos = 0;
    while (true) {
        // Each search starts after the closing comma of the previous hit, so for ",x,x," and x the
        // second x, which shares that comma, stays.
        const size_t hit = text.find(pattern, pos);
        if (hit == wxString::npos) break;
        out += text.substr(pos, hit - pos);
        // The pattern's two commas become one: removing "b" from "a,b,c" turns ",a,b,c," into
        // ",a," and then appends "c,", and the trim leaves "a,c".
        out += ",";
        pos = hit + pattern.length();
        replaced = true;
    }
    if (!replaced) return false;
    out += text.substr(pos);
    // The two added end commas are dropped; a list that held only the entry becomes empty.
    if (out.EndsWith(",")) out.RemoveLast();
    if (out.StartsWith(",")) out = out.Mid(1);
    *result = out;
    return true;
}

namespace {
// C0 controls, DEL and the C1 range.
bool isControl(wxUint32 v) { return v < 0x20 || (v >= 0x7f && v < 0xa0); }
}  // namespace

wxString HubList::whyNotStorable(const wxString& host, long port) {
    if (host.empty()) return "the host is empty";
    for (wxUniChar c : host) {
        const wxUint32 v = c.GetValue();
        if (v == ',') return "the host holds a comma";
        if (isControl(v)) return "the host holds a control character";
    }
    if (port < 1 || port > 65535) return "the port is outside 1 to 65535";
    return wxString();
}

wxString HubList::printable(const wxString& host) {
    wxString out;
    for (wxUniChar c : host) {
        const wxUint32 v = c.GetValue();
        if (isControl(v))
            out += wxString::Format("\\x%02X", static_cast<unsigned>(v));
        else
            out += c;
    }
    return out;
}
