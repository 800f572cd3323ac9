/*
 * Translates the built-in user-interface document and loads it, with its images, into the
 * toolkit's resources through the memory file system. translate gathers the language's key=value
 * entries from the table, with the first language filling the gaps. It then passes only the texts
 * between tags to translateRun, which swaps whole-word keys, longest first. Two file-scope flags
 * carry over between load calls: whether the memory handler is registered, and whether a loaded
 * document must be unloaded first.
 */
#include "manager/gui/UserInterfaceDocument.h"

#include <wx/filesys.h>
#include <wx/fs_mem.h>
#include <wx/image.h>
#include <wx/log.h>
#include <wx/xrc/xmlres.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "manager/core/BuiltInFiles.h"
#include "manager/core/Globals.h"

namespace {

using Entries = std::vector<std::pair<wxString, wxString>>;

// The key=value lines of one language's section (the section's name on a line of
// its own, its entries up to the first line without "=").
Entries sectionEntries(const wxString& table, const wxString& language) {
    // The table is read line by line, and each line loses its trailing blanks, so "de  " still
    // names the section "de". For the table "en\nk=Yes\n\nde\nk=Ja", the language "de" gives {k,
    // Ja}, and "en" gives {k, Yes} because the blank line ends its section. Values keep their
    // blanks here; translate trims them.
    Entries entries;
    bool inSection = false;
    size_t start = 0;
    while (start < table.length()) {
        size_t end = table.find('\n', start);
        wxString line = table.substr(start, end == wxString::npos ? wxString::npos : end - start);
        line.Trim(true);
        if (!inSection) {
            if (line == language) inSection = true;
        } else {
            const size_t eq = line.find('=');
            if (eq == wxString::npos) break;
            wxString key = line.substr(0, eq);
            key.Trim(true).Trim(false);
            if (!key.empty()) entries.emplace_back(key, line.substr(eq + 1));
        }
        if (end == wxString::npos) break;
        start = end + 1;
    }
    return entries;
}

wxString firstLanguage(const wxString& table) {
    // Without a newline, find gives npos and the whole table counts as the first line.
    const size_t end = table.find('\n');
    wxString name = table.substr(0, end);
    return name.Trim(true).Trim(false);
}

bool isWordChar(wxUniChar c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

wxString escapeText(const wxString& text) {
    // Quotes stay as they are, since the result is only placed between tags and never in an
    // attribute.
    wxString out;
    out.reserve(text.length());
    for (wxUniChar c : text) {
        if (c == '&') out += "&amp;";
        else if (c == '<') out += "&lt;";
        else if (c == '>') out += "&gt;";
        else out += c;
    }
    return out;
}

// Replaces the keys in one text between tags.
wxString translateRun(const wxString& run, const Entries& byLength) {
    // A key is tried only where a word starts, and it must end at the run's end or at a non-word
    // character. With the keys "OK_BTN" and "OK", the run "OK_BTN x" becomes the first key's text
    // plus " x". The run "OKAY" stays as it is, because "OK" is followed by "A". An unmatched word
    // is copied one character at a time, and its later characters are not word starts.
    wxString out;
    size_t i = 0;
    const size_t n = run.length();
    while (i < n) {
        bool replaced = false;
        if (isWordChar(run[i]) && (i == 0 || !isWordChar(run[i - 1]))) {
            for (const auto& [key, value] : byLength) {
                const size_t k = key.length();
                if (i + k > n || run.compare(i, k, key) != 0) continue;
                if (i + k < n && isWordChar(run[i + k])) continue;
                out += value;
                i += k;
                replaced = true;
                break;
            }
        }
        if (!replaced) out += run[i++];
    }
    return out;
}

// The memory handler must be registered only once per process. documentLoaded says whether the
// resource system holds the memory document, so that a reload unloads it before replacing it.
bool fsHandlerAdded = false;
bool documentLoaded = false;

void putMemoryFile(const wxString& name, const wxCharBuffer& bytes) {
    {
        wxLogNull quiet;  // not there yet the first time
        wxMemoryFSHandler::RemoveFile(name);
    }
    wxMemoryFSHandler::AddFile(name, bytes.data(), bytes.length());
}

// A built-in byte file as bytes (its text holds one character per byte).
wxCharBuffer builtInBytes(const wxString& name) {
    const wxString text = getBuiltInFile(name);
    // Each character becomes one byte, its low eight bits: U+00E9 becomes 0xE9.
    wxCharBuffer bytes(text.length());
    size_t i = 0;
    for (wxUniChar c : text) bytes.data()[i++] = static_cast<char>(c.GetValue() & 0xFF);
    return bytes;
}

}  // namespace

namespace UserInterfaceDocument {

wxString translate(const wxString& table, const wxString& language, const wxString& document) {
    Entries entries = sectionEntries(table, language);
    const wxString first = firstLanguage(table);
    if (first != language) {
        // Keys this language lacks take the first language's text.
        for (auto& e : sectionEntries(table, first)) {
            // The current language's entries were gathered first, so any key it has keeps its own
            // text.
            const bool present =
                std::any_of(entries.begin(), entries.end(), [&](const auto& x) { return x.first == e.first; });
            if (!present) entries.push_back(std::move(e));
        }
    }
    // Values are trimmed and escaped here, once, so translateRun copies them in unchanged.
    for (auto& e : entries) e.second = escapeText(e.second.Trim(true).Trim(false));
    // Longest key first, so translateRun's first hit is the longest match. The sort is stable, so
    // among keys of equal length the earlier entry wins; for a key repeated within a section, that
    // is its first line.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const auto& a, const auto& b) { return a.first.length() > b.first.length(); });

    wxString out;
    out.reserve(document.length() + document.length() / 4);
    size_t i = 0;
    const size_t n = document.length();
    while (i < n) {
        size_t end;
        // A comment runs through its "-->" and a tag through its ">", and each is copied
        // unchanged; an unclosed one runs to the end. Text runs up to the next "<": in
        // "<b>Save</b>", only "Save" is translated.
        if (document.compare(i, 4, "<!--") == 0) {
            end = document.find("-->", i);
            end = end == wxString::npos ? n : end + 3;
            out += document.substr(i, end - i);
        } else if (document[i] == '<') {
            end = document.find('>', i);
            end = end == wxString::npos ? n : end + 1;
            out += document.substr(i, end - i);
        } else {
            end = document.find('<', i);
            if (end == wxString::npos) end = n;
            out += translateRun(document.substr(i, end - i), entries);
        }
        i = end;
    }
    return out;
}

wxString builtInText() {
    const wxCharBuffer bytes = builtInBytes("UserInterface.xrc");
    return wxString::FromUTF8(bytes.data(), bytes.length());
}

bool load() {
    wxXmlResource* resources = wxXmlResource::Get();
    resources->InitAllHandlers();
    // The document's images are PNG files; the handler may be there already.
    if (!wxImage::FindHandler(wxBITMAP_TYPE_PNG)) wxImage::AddHandler(new wxPNGHandler);
    if (!fsHandlerAdded) {
        wxFileSystem::AddHandler(new wxMemoryFSHandler);
        fsHandlerAdded = true;
    }
    const wxString text = translate(Globals::languageTable(), Globals::currentLanguage(), builtInText());
    const wxString path = "memory:UserInterface.xrc";
    // The previous document is unloaded before its memory file is replaced and loaded again.
    if (documentLoaded) resources->Unload(path);
    putMemoryFile("UserInterface.xrc", text.utf8_str());
    for (const char* image : {"usb.png", "question-mark-48.png"}) putMemoryFile(image, builtInBytes(image));
    // A failed load leaves documentLoaded false, so the next call does not unload it.
    documentLoaded = resources->Load(path);
    if (!documentLoaded) wxLogError("The user interface document could not be loaded");
    return documentLoaded;
}

}  // namespace UserInterfaceDocument
