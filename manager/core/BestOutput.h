#pragma once
// The program's single sink for user-facing text that is not a dialog: command
// replies, usage and parser errors, install results, refusals at start-up.
// Printed on the console when the process has one; otherwise shown in a message
// box whose icon the text's prefix chooses.

#include <wx/msgout.h>
#include <wx/string.h>

// True when standard output is usable for messages (set by main).
extern bool hasConsole;

class BestOutput : public wxMessageOutput {
public:
    // Shows a message box (text, style). The GUI application installs one; without
    // it (no display) a message goes to standard output after all.
    using BoxShower = void (*)(const wxString& text, long style);
    static void setBoxShower(BoxShower shower);

    void Output(const wxString& text) override;

    // The style and the text of the box for `text`: "ERROR:", "WARN:",
    // "WARNING:" and "INFO:" choose the icon and are cut off with the blanks after
    // them; any other text is shown whole without an icon.
    static void chooseBox(const wxString& text, long& style, wxString& shown);

    // Prints `text` and a line end unless it ends with one.
    static void printToConsole(const wxString& text);
};
