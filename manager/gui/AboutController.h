#pragma once
// The About dialog: product name, the manager's, driver's and installed
// product's versions, copyright, web site and licence. It runs in the
// constructor; create it as a local object, it returns when the user closes it.

#include <wx/dialog.h>

class AboutController {
public:
    explicit AboutController(wxWindow* parent);

    AboutController(const AboutController&) = delete;
    AboutController& operator=(const AboutController&) = delete;

    static constexpr const char* kWebSite = "https://www.orvanto.example";
    static constexpr const char* kCopyright = "Copyright \u00a9 2026 Orvanto. All rights reserved.";

private:
    wxDialog dialog;
};
