/*
 * Sends user-facing text either to standard output or to the message-box shower that the GUI
 * installs. The shower is held atomically, so any thread may set or read it. Output uses the
 * console whenever the process has one or no shower is set.
 */
#include "manager/core/BestOutput.h"

#include <atomic>
#include <cstdio>
#include <wx/defs.h>

bool hasConsole = false;

namespace {
std::atomic<BestOutput::BoxShower> g_shower{nullptr};
}

void BestOutput::setBoxShower(BoxShower shower) { g_shower.store(shower); }

void BestOutput::printToConsole(const wxString& text) {
    const std::string utf8 = text.utf8_string();
    std::fwrite(utf8.data(), 1, utf8.size(), stdout);
    // A line end is added only when the text lacks one, so each message ends exactly one line.
    if (!text.EndsWith("\n")) std::fputs("\n", stdout);
    std::fflush(stdout);
}

void BestOutput::chooseBox(const wxString& text, long& style, wxString& shown) {
    static const struct {
        const char* prefix;
        long icon;
    } kPrefixes[] = {
        {"ERROR:", wxICON_ERROR},
        {"WARN:", wxICON_WARNING},
        {"WARNING:", wxICON_WARNING},
        {"INFO:", wxICON_INFORMATION},
    };
    for (const auto& p : kPrefixes) {
        if (text.StartsWith(p.prefix)) {
            style = wxOK | p.icon;
            // For example, "WARN:  disk full" gets the warning icon and shows "disk full": the
            // text after the first colon, with its leading blanks trimmed.
            shown = text.AfterFirst(':');
            shown.Trim(false);
            return;
        }
    }
    style = wxOK | wxICON_NONE;
    shown = text;
}

void BestOutput::Output(const wxString& text) {
    BoxShower shower = g_shower.load();
    if (hasConsole || !shower) {
        printToConsole(text);
        return;
    }
    long style = 0;
    wxString shown;
    chooseBox(text, style, shown);
    shower(shown, style);
}
