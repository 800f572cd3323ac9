#pragma once
// Scroll bars that stay in sight. GTK draws overlay scroll bars by default: they
// show only while the pointer moves over the window, so a user who does not know
// to look for them sees long rows and log lines cut at the window's edge.

class wxWindow;

namespace scrollbars {

// Gives the window's scrolled window (its own, or the one around its text view)
// scroll bars of their own space, shown whenever the content is larger than the
// window.
void keepInSight(wxWindow* window);

}  // namespace scrollbars
